// The page's link, natively: what the page shows after each kind of failure, with
// our target scripted and an STK500v1 board behind the page's port.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "HexFile.h"
#include "Processes.h"
#include "PageLink.h"
#include "ScriptedTarget.h"
#include "Stk500v1Codec.h"
#include "TempDir.h"

namespace tarvex::web {
namespace {

using stk500::test::ScriptedTarget;
using test::Pattern;

std::string HexText(const std::vector<uint8_t>& bytes, const std::string& dir) {
  const std::string path = dir + "/image.hex";
  test::WriteHexFrom0(path, bytes);
  return test::ReadText(path);
}

class PageLinkTest : public ::testing::Test {
 protected:
  PageLinkTest() : link(folder.Path() + "/page") {}

  bool Choose(ImageKind kind, const std::string& name, const std::string& text) {
    return link.SetFile(kind, name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  QJsonObject View() { return QJsonDocument::fromJson(QByteArray::fromStdString(link.TakeView())).object(); }
  std::string Status() { return link.Outputs().Status(); }
  bool StatusAlert() { return !link.Outputs().StatusDefaultColor(); }
  std::string Log() {
    std::string all;
    for (const std::string& m : link.Outputs().Messages()) all += m + "\n";
    return all;
  }

  // Our target: its codes, then it asks for the flash and takes every page until
  // 0xFF 0xFF, then says its application runs.
  void ServeOurs(const std::string& codes) {
    const std::string asks = codes + "(?";
    link.Receive(reinterpret_cast<const uint8_t*>(asks.data()), asks.size());
    for (int guard = 0; guard < 2000; ++guard) {
      const std::vector<uint8_t> written = link.Port().Written();
      link.Port().TakeWritten();
      if (written.empty()) break;
      const bool none = written.size() >= 2 && written[0] == 0xFF && written[1] == 0xFF;
      const uint8_t answer = none ? '@' : '~';
      link.Receive(&answer, 1);
      if (none) break;
    }
  }

  // An STK500v1 board behind the port, served in real time until the board is
  // judged (or the time is up).
  void ServeBoard(ScriptedTarget& board, bool pulseRefused = false, int forMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    while (std::chrono::steady_clock::now() < until) {
      const std::string phase = link.Phase();
      if (phase == "done" || phase == "failed" || phase == "closed") return;
      uint32_t ms = 0;
      if (link.TakePulse(ms)) link.PulseDone(!pulseRefused, pulseRefused ? "the adapter refused DTR" : "");
      for (uint8_t b : link.Port().Written()) board.WriteByte(b);
      link.Port().TakeWritten();
      board.Flush();
      uint8_t buffer[256];
      const int n = board.HasOutput() ? board.Read(buffer, sizeof buffer) : 0;
      if (n > 0) {
        link.Receive(buffer, static_cast<size_t>(n));
        continue;
      }
      const int32_t wait = link.NextTimerMs();
      std::this_thread::sleep_for(std::chrono::milliseconds(wait < 0 ? 1 : std::min<int32_t>(wait, 20)));
      link.OnTimer();
    }
  }

  test::TempDir folder{"tarvex-page", &::testing::Test::HasFailure};
  PageLink link;
};

// A file that cannot be used says so on the status line, in its error colour, when it is chosen.
TEST_F(PageLinkTest, AFileThatCannotBeUsedIsRefusedWhenChosen) {
  const std::string dir = folder.Path();
  struct Case {
    const char* what;
    ImageKind kind;
    std::string text;
    std::string status;  // how it starts; empty: the file is taken
  };
  for (const Case& c : {
           Case{"good flash", ImageKind::Flash, HexText(Pattern(300, 1), dir), ""},
           Case{"broken flash", ImageKind::Flash, ":10000000ZZ\n:00000001FF\n", "Error in HEX File Line #1"},
           Case{"good EEPROM", ImageKind::Eeprom, HexText(Pattern(100, 2), dir), ""},
           Case{"EEPROM larger than any chip's", ImageKind::Eeprom, HexText(Pattern(5000, 3), dir),
                "Error in EEPROM HEX File Line #257: "},
       }) {
    SCOPED_TRACE(c.what);
    const bool taken = Choose(c.kind, c.kind == ImageKind::Flash ? "app.hex" : "data.hex", c.text);
    EXPECT_EQ(taken, c.status.empty()) << Log();
    if (c.status.empty()) continue;
    EXPECT_EQ(Status().rfind(c.status, 0), 0u) << Status();
    EXPECT_TRUE(StatusAlert());
    EXPECT_EQ(link.Outputs().Messages().back(), Status());
  }
  // A good file chosen after them: ready, and not in their colour.
  EXPECT_TRUE(Choose(ImageKind::Flash, "app.hex", HexText(Pattern(300, 1), dir)));
  EXPECT_EQ(Status(), "Ready, Waiting for target");
  EXPECT_FALSE(StatusAlert());
}

// Once a board has said what it is, a file too large for it is refused at once;
// one chosen before is refused when the board asks, and the status line says so.
TEST_F(PageLinkTest, AnImageTooLargeForTheChipIsNeverProgrammedInSilence) {
  const std::string big = HexText(Pattern(20 * 1024, 4), folder.Path());
  ASSERT_TRUE(Choose(ImageKind::Flash, "big.hex", big)) << "no board yet: it fits the largest chip";
  link.SetOptions(true, false, false, 1, 1);
  link.Open(Protocol::Tarvex, 115200, "serial port");
  ServeOurs("HScm1");  // ATmega168: 128-byte pages, 16 KB
  const QJsonObject view = View();
  EXPECT_EQ(view["failed"].toInt(), 1) << Log();
  EXPECT_TRUE(StatusAlert()) << Status();
  EXPECT_EQ(Status().rfind("serial port: target 1: FAILED: ATmega168", 0), 0u) << Status();

  EXPECT_FALSE(Choose(ImageKind::Flash, "big.hex", big));
  EXPECT_EQ(Status(), "The flash file big.hex reaches 20480 bytes, more than the ATmega168's 16384 bytes of flash");
  EXPECT_TRUE(StatusAlert());
  EXPECT_FALSE(Choose(ImageKind::Eeprom, "data.hex", HexText(Pattern(1000, 8), folder.Path())));
  EXPECT_EQ(Status(), "The EEPROM file data.hex reaches 1000 bytes, more than the ATmega168's 512 bytes of EEPROM");
}

// A run of ours that passed leaves the bar full, as its figures say.
TEST_F(PageLinkTest, TheBarStaysFullAtTheEndOfARun) {
  ASSERT_TRUE(Choose(ImageKind::Flash, "app.hex", HexText(Pattern(1000, 5), folder.Path())));
  link.SetOptions(true, false, false, 1, 1);
  link.Open(Protocol::Tarvex, 115200, "serial port");
  ServeOurs("HScm1");
  const QJsonObject view = View();
  ASSERT_EQ(view["served"].toInt(), 1) << Log();
  EXPECT_EQ(view["bar"].toInt(), 100);
  EXPECT_EQ(view["progress"].toObject()["text"].toString().toStdString().rfind("flash: 8/8 pages", 0), 0u)
      << view["progress"].toObject()["text"].toString().toStdString();
  EXPECT_FALSE(StatusAlert()) << Status();
}

// Lock bits ticked with no file: said as the port is connected, and a board of ours
// gets 0xFF 0xFF for them as for the rest, since our bootloader takes none without a
// page or a record first.
TEST_F(PageLinkTest, LockBitsWithNoFileAreRefused) {
  const std::string text =
      "lock bits alone (the Lock bits box) are refused by our bootloader: it takes lock bits only from a host that "
      "has sent it a flash page or an EEPROM byte first, since a lock byte on its own is what noise on the line can "
      "make, so it would take nothing and start its application. Give the flash or EEPROM image with the lock bits "
      "(tick Flash or EEPROM and name its file)";
  link.SetOptions(true, false, true, 1, 1);
  link.Open(Protocol::Tarvex, 115200, "serial port");
  link.OnTimer();
  EXPECT_EQ(Status(), text);
  EXPECT_TRUE(StatusAlert());
  EXPECT_EQ(View()["notice"].toString().toStdString(), "serial port: " + text);
  std::vector<uint8_t> sent;
  for (const std::string asks : {"HScm1(?", ")?", "&", "@"}) {
    link.Receive(reinterpret_cast<const uint8_t*>(asks.data()), asks.size());
    const std::vector<uint8_t> written = link.Port().Written();
    sent.insert(sent.end(), written.begin(), written.end());
    link.Port().TakeWritten();
  }
  EXPECT_EQ(sent, std::vector<uint8_t>(6, 0xFF));
  const QJsonObject view = View();
  EXPECT_EQ(view["failed"].toInt(), 1) << Log();
  EXPECT_NE(view["verdict"].toString().toStdString().find("lock bits not sent: " + text), std::string::npos)
      << view["verdict"].toString().toStdString();
  EXPECT_TRUE(StatusAlert());
}

// Disconnect while waiting for a target is no failure.
TEST_F(PageLinkTest, ADisconnectWhileWaitingIsNoFailure) {
  link.Open(Protocol::Tarvex, 115200, "serial port");
  link.Close("");
  EXPECT_FALSE(StatusAlert()) << Status();
  EXPECT_EQ(link.Outputs().Messages().back(), "Close Serial Port......");
}

// The page's own failures (no port chosen, an open refused) are said as the session's are.
TEST_F(PageLinkTest, ThePagesOwnFailuresGoOnTheStatusLine) {
  link.Failed("No port chosen.");
  EXPECT_EQ(Status(), "No port chosen.");
  EXPECT_TRUE(StatusAlert());
  EXPECT_EQ(link.Outputs().Messages().back(), "No port chosen.");
}

// STK500v1: a refused pulse is noticed while the board starts and cleared once it
// passes; its BootSize is said unknown; the port lost after it is logged.
TEST_F(PageLinkTest, AStk500v1BoardThatPassesThenAPortLost) {
  ASSERT_TRUE(Choose(ImageKind::Flash, "app.hex", HexText(Pattern(300, 6), folder.Path())));
  link.SetOptions(true, false, false, 1, 1);
  ScriptedTarget board(*FindChip("m328p"));
  link.Open(Protocol::Stk500v1, 115200, "serial port");
  ServeBoard(board, true);
  QJsonObject view = View();
  ASSERT_EQ(std::string(link.Phase()), "done") << Log();
  EXPECT_EQ(view["served"].toInt(), 1);
  EXPECT_EQ(view["verdict"].toString().toStdString().rfind("serial port: target 1: OK: ATmega328P", 0), 0u);
  EXPECT_EQ(view["notice"].toString(), "") << "the refused pulse's notice outlived the board";
  EXPECT_EQ(view["fields"].toArray()[static_cast<int>(TargetField::BootSize)].toString(), "unknown");
  EXPECT_EQ(view["bar"].toInt(), 100);
  EXPECT_NE(Log().find("the adapter refused DTR: the DTR pulse reset nothing"), std::string::npos) << Log();

  link.Close("The serial port is gone: the adapter was unplugged");
  EXPECT_NE(Log().find("The serial port is gone: the adapter was unplugged\n"), std::string::npos) << Log();
  EXPECT_EQ(Status(), "The serial port is gone: the adapter was unplugged");
  EXPECT_TRUE(StatusAlert());
  EXPECT_EQ(std::string(link.Phase()), "closed");

  // Connected again: the counts and the status line's colour are this connection's.
  link.Open(Protocol::Stk500v1, 115200, "serial port");
  EXPECT_FALSE(StatusAlert()) << Status();
  view = View();
  EXPECT_EQ(view["served"].toInt(), 0);
  EXPECT_EQ(view["verdict"].toString(), "");
}

// The wait for the chip's start-up counts from the pulse's end, as the page gives it
// after its turn.
TEST_F(PageLinkTest, TheStartUpWaitCountsFromThePulsesEnd) {
  link.Open(Protocol::Stk500v1, 115200, "serial port");
  uint32_t ms = 0;
  std::optional<ResetLine> pulse;
  for (int turn = 0; turn < 100 && !(pulse = link.TakePulse(ms)); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int32_t>(link.NextTimerMs(), 1)));
    link.OnTimer();
  }
  ASSERT_TRUE(pulse.has_value());
  EXPECT_EQ(link.NextTimerMs(), -1) << "no wait while the pulse is given";
  std::this_thread::sleep_for(std::chrono::milliseconds(ms + 40));
  link.PulseDone(true, "");
  EXPECT_GT(link.NextTimerMs(), static_cast<int32_t>(Session::kResetSettleMs) / 2);
}

// A board that answers but fails (a page that reads back wrong) ends failed, said
// on the status line in its error colour.
TEST_F(PageLinkTest, AStk500v1BoardThatFailsEndsFailed) {
  ASSERT_TRUE(Choose(ImageKind::Flash, "app.hex", HexText(Pattern(300, 9), folder.Path())));
  link.SetOptions(true, false, false, 1, 1);
  ScriptedTarget board(*FindChip("m328p"));
  board.corruptFlashAt = 5;
  link.Open(Protocol::Stk500v1, 115200, "serial port");
  ServeBoard(board);
  const QJsonObject view = View();
  ASSERT_EQ(std::string(link.Phase()), "failed") << Log();
  EXPECT_EQ(view["failed"].toInt(), 1);
  EXPECT_EQ(Status().rfind("serial port: target 1: FAILED: ATmega328P", 0), 0u) << Status();
  EXPECT_TRUE(StatusAlert());
}

// A board that never answers the sync is judged failed, with the reason, and
// "Program next board" serves the next.
TEST_F(PageLinkTest, AStk500v1BoardThatNeverAnswersIsCountedFailed) {
  ASSERT_TRUE(Choose(ImageKind::Flash, "app.hex", HexText(Pattern(300, 7), folder.Path())));
  link.SetOptions(true, false, false, 1, 1);
  ScriptedTarget board(*FindChip("m328p"));
  board.ignoreSyncs = 1000;
  link.Open(Protocol::Stk500v1, 115200, "serial port");
  ServeBoard(board, false, 15000);
  const QJsonObject view = View();
  ASSERT_EQ(std::string(link.Phase()), "failed") << Log();
  EXPECT_EQ(view["failed"].toInt(), 1);
  EXPECT_EQ(view["served"].toInt(), 0);
  const std::string verdict = view["verdict"].toString().toStdString();
  EXPECT_NE(verdict.find("does the board carry an STK500v1 bootloader"), std::string::npos) << verdict;
  EXPECT_EQ(Status(), verdict);
  EXPECT_TRUE(StatusAlert());
  EXPECT_TRUE(view["nextBoard"].isUndefined());
}

// "Program next board" with host-led boards: each is counted, good or failed, and a
// failed one leaves the next to be served.
TEST_F(PageLinkTest, Stk500v1BoardsServedOneAfterAnotherAreCountedGoodAndFailed) {
  ASSERT_TRUE(Choose(ImageKind::Flash, "app.hex", HexText(Pattern(300, 8), folder.Path())));
  link.SetOptions(true, false, false, 1, 1);
  link.Open(Protocol::Stk500v1, 115200, "serial port");
  struct Turn {
    bool good;
    int served, failed;
  };
  bool first = true;
  for (const Turn& turn : {Turn{true, 1, 0}, Turn{false, 1, 1}, Turn{true, 2, 1}}) {
    SCOPED_TRACE(std::to_string(turn.served) + " good, " + std::to_string(turn.failed) + " failed");
    if (!first) link.NextBoard();
    first = false;
    ScriptedTarget board(*FindChip("m328p"));
    if (!turn.good) board.corruptFlashAt = 5;
    ServeBoard(board);
    const QJsonObject view = View();
    ASSERT_EQ(std::string(link.Phase()), turn.good ? "done" : "failed") << Log();
    EXPECT_EQ(view["served"].toInt(), turn.served);
    EXPECT_EQ(view["failed"].toInt(), turn.failed);
    EXPECT_EQ(StatusAlert(), !turn.good) << Status();
    EXPECT_EQ(board.CountOf(hostled::stk500v1::kProgPage), 3);
  }
}

}  // namespace
}  // namespace tarvex::web
