/*
 * Checks how the end of a programming run becomes a verdict, and how verdict and figures become a
 * text line or JSON. The tests fill a TargetReport by hand, so no port or board takes part.
 * JudgeTarget weighs that report against what was asked, how the run ended and why, and writes ok
 * and error into it; ReportLine and ReportJson then render the same report. A report is judged
 * before it is rendered, and judging it again replaces the earlier verdict.
 */
#include "RunReport.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace tarvex {
namespace {

// A report keeps its counts, finished marks and refusal texts in one slot per memory; these are
// the indexes of the slots.
constexpr int kFlash = static_cast<int>(Memory::Flash);
constexpr int kEeprom = static_cast<int>(Memory::Eeprom);
constexpr int kLock = static_cast<int>(Memory::LockBits);

// Flash and EEPROM asked for, both sent to their end.
TargetReport Complete() {
  // The lock bits' finished mark is left alone here, and the lock bits test needs it unset for its
  // first verdict. The 10 counts flash pages, the 4 EEPROM bytes.
  TargetReport r;
  r.number = 1;
  r.items[kFlash] = 10;
  r.items[kEeprom] = 4;
  r.finished[kFlash] = r.finished[kEeprom] = true;
  return r;
}

struct EndCase {
  const char* name;
  RunEnd end;
  const char* why;
  // A plain function pointer, so the lambdas in the tables can capture nothing: a case works on
  // the report handed to it.
  void (*change)(TargetReport&);
  bool ok;
  const char* errorHas;  // a part of the error text ("" when ok)
};

TEST(JudgeTarget, EveryWayARunCanEnd) {
  const RunRequest asked{true, true, false};
  // An end other than ApplicationRunning fails the target even with both memories sent. The why
  // text goes into the error; where it is empty, the verdict supplies words of its own.
  const EndCase cases[] = {
      {"app runs, all sent", RunEnd::ApplicationRunning, "", [](TargetReport&) {}, true, ""},
      {"app runs, lock bits not asked", RunEnd::ApplicationRunning, "", [](TargetReport& r) { r.finished[kLock] = false; },
       true, ""},
      {"silent after everything", RunEnd::Silent, "the target went silent for 30 s", [](TargetReport&) {}, false,
       "went silent"},
      {"vanished after everything", RunEnd::Vanished, "/dev/x vanished (the line was hung up)", [](TargetReport&) {},
       false, "vanished"},
      {"interrupted after everything", RunEnd::Interrupted, "interrupted", [](TargetReport&) {}, false,
       "interrupted"},
      {"ended without a reason", RunEnd::Silent, "", [](TargetReport&) {}, false, "never said its application runs"},
      {"flash stopped", RunEnd::ApplicationRunning, "", [](TargetReport& r) { r.finished[kFlash] = false; }, false,
       "flash stopped after 10 pages"},
      {"eeprom refused", RunEnd::ApplicationRunning, "",
       [](TargetReport& r) {
         // Unfinished with nothing sent would read as never asked for, as in the next case; the
         // refusal text is what changes the error.
         r.finished[kEeprom] = false;
         r.items[kEeprom] = 0;
         r.refused[kEeprom] = "its file is gone";
       },
       false, "EEPROM not sent: its file is gone"},
      {"eeprom never asked", RunEnd::ApplicationRunning, "",
       [](TargetReport& r) {
         r.finished[kEeprom] = false;
         r.items[kEeprom] = 0;
       },
       false, "never asked for the EEPROM (-e given)"},
      {"vanished mid-flash", RunEnd::Vanished, "gone", [](TargetReport& r) { r.finished[kFlash] = false; }, false,
       "gone; flash stopped after 10 pages"},
  };
  for (const EndCase& c : cases) {
    // A fresh report for each case, so one case's change cannot reach the next.
    TargetReport r = Complete();
    c.change(r);
    r.error = "left over";  // a verdict never keeps an earlier text
    JudgeTarget(asked, c.end, c.why, r);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.error, "") << c.name;
    } else {
      EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << c.name << ": " << r.error;
    }
  }
}

TEST(JudgeTarget, LockBitsAskedMustHaveBeenSent) {
  TargetReport r = Complete();
  JudgeTarget({false, false, true}, RunEnd::ApplicationRunning, "", r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the target never asked for the lock bits (-l given): does its bootloader program it?");
  // Only the finished mark changes, with no lock item counted: the mark alone turns the verdict.
  r.finished[kLock] = true;
  JudgeTarget({false, false, true}, RunEnd::ApplicationRunning, "", r);
  EXPECT_TRUE(r.ok);
}

TEST(Report, LineAndJsonCarryTheFigures) {
  TargetReport r = Complete();
  r.device = "ATmega16";
  r.pageSize = 128;
  // 1310 is not 10 pages x 128 = 1280, and the 16 below is not 4, so the checks can tell bytes
  // from items: the line prints 10 pages and 4 bytes from items, the JSON 1310 and 16 from bytes.
  r.bytes[kFlash] = 1310;
  r.bytes[kEeprom] = 16;
  r.lockByte = 0xEF;
  r.repeats = 2;
  r.ms = 812;
  JudgeTarget({true, true, false}, RunEnd::ApplicationRunning, "", r);
  EXPECT_EQ(ReportLine("ttyUSB0", r),
            "ttyUSB0: target 1: OK: ATmega16, flash 10 pages of 128 bytes, EEPROM 4 bytes, lock 0xEF, 2 repeats, 812 ms");
  // Text that does not parse gives an empty object, so the port check below would fail.
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(ReportJson("ttyUSB0", r))).object();
  EXPECT_EQ(o["port"].toString(), "ttyUSB0");
  EXPECT_EQ(o["target"].toInt(), 1);
  EXPECT_EQ(o["device"].toString(), "ATmega16");
  EXPECT_EQ(o["page_size"].toInt(), 128);
  EXPECT_EQ(o["bytes"].toObject()["flash"].toInt(), 1310);
  EXPECT_EQ(o["bytes"].toObject()["eeprom"].toInt(), 16);
  EXPECT_EQ(o["bytes"].toObject()["lock"].toInt(), 0);
  EXPECT_EQ(o["lock_byte"].toInt(), 0xEF);
  EXPECT_EQ(o["repeats"].toInt(), 2);
  EXPECT_EQ(o["milliseconds"].toInt(), 812);
  EXPECT_EQ(o["result"].toString(), "ok");
  EXPECT_FALSE(o.contains("error"));
  // No protocol was set in this report, so the JSON leaves out both keys; the STK500v1 report
  // further down has them.
  EXPECT_FALSE(o.contains("protocol"));
  EXPECT_FALSE(o.contains("verified"));

  // The figures stay and only the verdict turns. Both memories are finished, so the error is the
  // reason with nothing added.
  JudgeTarget({true, true, false}, RunEnd::Vanished, "ttyUSB0 vanished", r);
  const QJsonObject failed = QJsonDocument::fromJson(QByteArray::fromStdString(ReportJson("ttyUSB0", r))).object();
  EXPECT_EQ(failed["result"].toString(), "failed");
  EXPECT_EQ(failed["error"].toString(), "ttyUSB0 vanished");
  EXPECT_NE(ReportLine("ttyUSB0", r).find("FAILED: ATmega16"), std::string::npos);
}

// An STK500v1 board: the host leads, so nothing goes unasked; when the engine
// stopped on an answer, its reason alone says what and where.
TEST(JudgeTarget, AnStk500BoardByWhatWasWrittenAndReadBack) {
  const RunRequest asked{true, true, false, true};
  const EndCase cases[] = {
      {"left programming mode", RunEnd::ApplicationRunning, "", [](TargetReport&) {}, true, ""},
      {"stopped on a read-back", RunEnd::Stopped, "flash verify failed at 0x00205: wrote 0x12, read 0xED",
       [](TargetReport& r) { r.verified = false; }, false, "flash verify failed at 0x00205: wrote 0x12, read 0xED"},
      {"stopped before the flash", RunEnd::Stopped, "wrong signature: the chip answers 1E 95 0F",
       [](TargetReport& r) {
         // Nothing was sent, yet the error names no memory, because Stopped passes on its reason
         // alone. Vanished, in the next case, does list what each memory lacks.
         r.items = {};
         r.finished = {};
       },
       false, "wrong signature: the chip answers 1E 95 0F"},
      {"vanished mid-flash", RunEnd::Vanished, "gone",
       [](TargetReport& r) {
         r.finished = {};
         r.items[kEeprom] = 0;
       },
       false, "gone; flash stopped after 10 pages; EEPROM not written"},
      {"left programming mode unverified", RunEnd::ApplicationRunning, "", [](TargetReport& r) { r.verified = false; },
       false, "the pages written were not all read back"},
  };
  for (const EndCase& c : cases) {
    TargetReport r = Complete();
    // Set before judging, since the protocol picks the wording: an EEPROM without items is "not
    // written" here, but "never asked for" in the first table.
    r.protocol = Protocol::Stk500v1;
    r.verified = true;
    c.change(r);
    JudgeTarget(asked, c.end, c.why, r);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // The whole text is compared here, not a part, so anything added to the reason fails the case.
    EXPECT_EQ(r.error, c.errorHas) << c.name;
  }
}

TEST(Report, AnStk500BoardsLineSaysVerifiedInsteadOfRepeats) {
  TargetReport r = Complete();
  r.protocol = Protocol::Stk500v1;
  r.device = "ATmega168";
  r.pageSize = 128;
  r.bytes[kFlash] = 1280;
  r.verified = true;
  r.ms = 900;
  JudgeTarget({true, true, false, true}, RunEnd::ApplicationRunning, "", r);
  EXPECT_EQ(ReportLine("ttyACM0", r),
            "ttyACM0: target 1: OK: ATmega168, flash 10 pages of 128 bytes, EEPROM 4 bytes, verified, 900 ms");
  QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(ReportJson("ttyACM0", r))).object();
  EXPECT_EQ(o["protocol"].toString(), "stk500v1");
  EXPECT_TRUE(o["verified"].toBool());
  EXPECT_EQ(o["repeats"].toInt(), 0);

  r.verified = false;  // --no-verify
  // The fourth value asks for the read-back; with it false, the missing read-back is reported as
  // "not verified".
  JudgeTarget({true, true, false, false}, RunEnd::ApplicationRunning, "", r);
  EXPECT_NE(ReportLine("ttyACM0", r).find(", EEPROM 4 bytes, not verified, 900 ms"), std::string::npos);

  // A failed line drops the word on verifying and ends in the error, while the JSON still carries
  // verified as false.
  JudgeTarget({true, true, false, true}, RunEnd::Stopped, "no answer", r);
  EXPECT_EQ(ReportLine("ttyACM0", r),
            "ttyACM0: target 1: FAILED: ATmega168, flash 10 pages of 128 bytes, EEPROM 4 bytes, 900 ms: no answer");
  o = QJsonDocument::fromJson(QByteArray::fromStdString(ReportJson("ttyACM0", r))).object();
  EXPECT_FALSE(o["verified"].toBool());
  EXPECT_EQ(o["result"].toString(), "failed");
}

TEST(Report, OneOfAnythingIsSaidInTheSingular) {
  TargetReport r;
  r.number = 1;
  r.device = "ATmega8";
  r.pageSize = 64;
  r.items[kFlash] = 1;
  r.items[kEeprom] = 1;
  // One item but 4 bytes: "EEPROM 1 byte" and "stopped after 1 byte" both count items. The
  // EEPROM's finished mark stays unset, which fails this run although the application runs.
  r.bytes[kEeprom] = 4;
  r.finished[kFlash] = true;
  r.repeats = 1;
  r.ms = 5;
  JudgeTarget({true, true, false}, RunEnd::ApplicationRunning, "", r);
  EXPECT_EQ(ReportLine("ttyS0", r),
            "ttyS0: target 1: FAILED: ATmega8, flash 1 page of 64 bytes, EEPROM 1 byte, 1 repeat, 5 ms: "
            "EEPROM stopped after 1 byte");
}

TEST(Report, PortFailureIsOneJsonLine) {
  // The quotes in the message must be escaped in the JSON and come back unchanged when it is
  // parsed.
  const std::string line = PortFailureJson("ttyUSB9", "not-found", "Error Opening ttyUSB9 (\"quoted\")");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
  EXPECT_EQ(o["port"].toString(), "ttyUSB9");
  EXPECT_EQ(o["result"].toString(), "failed");
  EXPECT_EQ(o["kind"].toString(), "not-found");
  EXPECT_EQ(o["error"].toString(), "Error Opening ttyUSB9 (\"quoted\")");
}

}  // namespace
}  // namespace tarvex
