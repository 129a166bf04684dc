// tarvex-cli --protocol stk500v1|auto against the scripted STK500v1 bootloader on
// pseudo-terminals: what the board ends up holding is compared with the files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "CliFixture.h"
#include "HexFile.h"
#include "Processes.h"
#include "ScriptedTarget.h"
#include "RawStk500.h"

namespace tarvex {
namespace {

using test::Process;
using test::ReadBytes;
using test::ReadText;

const std::string kStkTarget = TARVEX_STK500_TARGET_EXE;

using Bytes = std::vector<uint8_t>;

using test::Pattern;

// Intel HEX, 16 data bytes a line, from address 0 (or start).
void WriteHex(const std::string& path, const Bytes& bytes, uint32_t start = 0) {
  test::WriteHexFrom0(path, bytes, start);
}

// Runs the command-line program against board processes. A board's name is also its folder under
// dir, where it keeps flash.bin and eeprom.bin, so a test checks what the board holds and not only
// what the program claims.
class Stk500Cli : public test::CliFixture {
 protected:
  // pty is an output: it receives the path of the new board's terminal, replacing that of an
  // earlier board when a test starts two.
  std::unique_ptr<Process> StartBoard(const std::string& name, std::vector<std::string> options, std::string& pty) {
    return StartPtyProgram(kStkTarget, name, std::move(options), pty);
  }

  std::unique_ptr<Process> Program(std::vector<std::string> args) {
    args.insert(args.begin(), "program");
    return RunCli(std::move(args));
  }

  // The flash as the board holds it must be the image, the rest erased up to the
  // scripted bootloader.
  void ExpectFlash(const std::string& board, const Bytes& image, size_t flashBytes) {
    // Callers wait for the board process to end first, so that this file is final when it is read.
    const Bytes flash = ReadBytes(dir + "/" + board + "/flash.bin");
    // A short file would make the comparisons below run past its end, so a wrong size ends the
    // check at once.
    ASSERT_EQ(flash.size(), flashBytes);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    uint32_t boot = 0;
    // The chip is found by flash size alone, and where several share a size the last one in the
    // table counts, so they must agree on the boot section. With no match boot stays 0 and the
    // whole tail must be erased.
    for (const Chip& chip : AllChips()) {
      if (chip.flashBytes == flashBytes) boot = stk500::test::ScriptedBootBytes(chip);
    }
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(image.size()), flash.end() - boot,
                            [](uint8_t b) { return b == 0xFF; }));
  }

};

TEST_F(Stk500Cli, ProgramsAndVerifiesFlashAndEepromAndReportsInJson) {
  std::string pty;
  auto board = StartBoard("m168", {"--part", "m168"}, pty);
  // 14436 bytes fill 112 pages of 128 and part of another, so the report below counts 113 pages,
  // 14464 bytes, for the flash. The EEPROM's 300 bytes are reported as they are, with no rounding.
  const Bytes image = Pattern(14 * 1024 + 100, 1);
  const Bytes eeprom = Pattern(300, 2);
  WriteHex(dir + "/app.hex", image);
  WriteHex(dir + "/data.hex", eeprom);
  auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-p", "m168", "-f", dir + "/app.hex", "-e",
                     dir + "/data.hex", "--json"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  ASSERT_TRUE(board->Wait(5.0));
  ExpectFlash("m168", image, 16 * 1024);
  const Bytes held = ReadBytes(dir + "/m168/eeprom.bin");
  ASSERT_EQ(held.size(), 512u);
  EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), held.begin()));

  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  EXPECT_EQ(o["protocol"].toString(), "stk500v1");
  EXPECT_EQ(o["device"].toString(), "ATmega168");
  EXPECT_EQ(o["page_size"].toInt(), 128);
  EXPECT_EQ(o["bytes"].toObject()["flash"].toInt(), 113 * 128);
  EXPECT_EQ(o["bytes"].toObject()["eeprom"].toInt(), 300);
  EXPECT_EQ(o["verified"].toBool(), true);
  EXPECT_EQ(o["result"].toString(), "ok");
  // A pseudo-terminal has no DTR: the user is told instead of a silent non-reset.
  EXPECT_NE(cli->Err().find("has no DTR line to pulse"), std::string::npos) << cli->Err();
}

TEST_F(Stk500Cli, TheSignaturePicksTheChipAndNoVerifyReadsNothing) {
  std::string pty;
  auto board = StartBoard("m328p", {"--part", "m328p"}, pty);
  // 20000 / 128 is 156.25, hence 157 pages in the result line.
  const Bytes image = Pattern(20000, 3);
  WriteHex(dir + "/app.hex", image);
  // No -p is given, so the ATmega328P named in the output can only come from the signature the
  // board answers.
  auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex", "--no-verify", "-q"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  ASSERT_TRUE(board->Wait(5.0));
  ExpectFlash("m328p", image, 32 * 1024);
  const std::string out = cli->Out();
  EXPECT_NE(out.find(pty + ": target 1: OK: ATmega328P, flash 157 pages of 128 bytes, not verified, "),
            std::string::npos)
      << out;
}

// A board that does not hold what it was sent, and a board that is not the chip
// named, fail with exit 1 and say what and where.
TEST_F(Stk500Cli, VerifyMismatchAndWrongSignatureFailWithWhatAndWhere) {
  // 1000 bytes take up eight pages, 0x000 to 0x3FF, so both fault addresses used below, 0x180 and
  // 0x205, lie in pages that get written.
  const Bytes image = Pattern(1000, 4);
  const std::string hex = dir + "/app.hex";
  WriteHex(hex, image);
  struct Case {
    std::vector<std::string> board;
    std::string message;
  };
  char mismatch[128];
  // The board inverts the byte it reads back, so the expected value is the complement of the
  // image's, whatever the pattern holds. 0x205 lies in the page 0x200 to 0x27F, which the message
  // names by its start.
  std::snprintf(mismatch, sizeof mismatch,
                "flash verify failed at 0x00205: wrote 0x%02X, read 0x%02X (1 of the 128 bytes at 0x00200 differ)",
                image[0x205], static_cast<uint8_t>(~image[0x205]));
  for (const Case& c : {Case{{"--part", "m168", "--corrupt-at", "0x205"}, mismatch},
                        Case{{"--part", "m328p"},
                             "wrong signature: the chip answers 1E 95 0F (ATmega328P), -p m168 is the ATmega168 "
                             "(1E 94 06)"},
                        Case{{"--part", "m168", "--fail-page", "0x180"},
                             "the bootloader answered FAILED (0x11) to the write of the flash page at 0x00180"}}) {
    SCOPED_TRACE(c.message);
    std::string pty;
    auto board = StartBoard("board", c.board, pty);
    auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-p", "m168", "-f", hex});
    EXPECT_EQ(cli->ExitCode(), 1);
    EXPECT_NE(cli->Out().find(pty + ": target 1: FAILED"), std::string::npos) << cli->Out();
    EXPECT_NE(cli->Out().find(c.message), std::string::npos) << cli->Out();
  }
}

// Our scripted bootloader answers a 256-byte read whole, and the engine reads it
// back so; made to answer as bootloaders that cannot, it is read page by page and
// the board still ends up verified.
TEST_F(Stk500Cli, FlashIsReadBack256BytesAtATimeWhereTheBoardAnswersSuchReadsWhole) {
  {
    // In a scope of its own: the raw line is closed first, being declared last, and then the board
    // goes, before any run of the program.
    std::string pty;
    auto board = StartBoard("raw", {"--part", "m328p"}, pty);
    stk500::test::RawLine line(pty);
    ASSERT_TRUE(line.IsOpen());
    ASSERT_TRUE(line.Sync());
    // 128 is the one page size the helper accepts, as it asks for exactly two pages in 256 bytes.
    stk500::test::ExpectA256ByteReadAnsweredWhole(line, 128);
  }
  const Bytes image = Pattern(3000, 6);
  WriteHex(dir + "/app.hex", image);
  // A cut answer is 130 bytes and a late one 256, both short of the 258 for INSYNC, 256 bytes and
  // OK, so length gives them away. A repeated page has the full length and shows only when
  // compared with reads of single pages.
  const std::string pageByPage = "Reading the flash a page at a time: the bootloader's answer to a 256-byte read ";
  for (const auto& [mode, line] :
       {std::pair<std::string, std::string>{"",
                                            "Reading the flash 256 bytes at a time: the bootloader answers such reads rightly"},
        {"cut", pageByPage + "was not whole"},
        {"late", pageByPage + "was not whole"},
        {"repeat-page", pageByPage + "differs from its page reads"}}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> options = {"--part", "m168"};
    // The empty mode passes no option, which leaves the board answering long reads whole.
    if (!mode.empty()) options.insert(options.end(), {"--long-reads", mode});
    std::string pty;
    auto board = StartBoard("m168", options, pty);
    auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-p", "m168", "-f", dir + "/app.hex", "-v"});
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    EXPECT_NE(cli->Err().find(pty + ": " + line), std::string::npos) << cli->Err();
    EXPECT_NE(cli->Out().find(pty + ": target 1: OK: ATmega168, flash 24 pages of 128 bytes, verified, "),
              std::string::npos)
        << cli->Out();
    ASSERT_TRUE(board->Wait(5.0));
    ExpectFlash("m168", image, 16 * 1024);
  }
}

TEST_F(Stk500Cli, ABoardThatVanishesOrCannotTakeWhatIsAskedFailsAndSaysSo) {
  WriteHex(dir + "/data.hex", Pattern(10, 9));
  struct Case {
    std::vector<std::string> board;
    size_t imageBytes;
    std::vector<std::string> more;
    std::string message;
  };
  // 20000 bytes end at 0x4E1F, but the message gives 0x4E7F: the image is counted in whole pages,
  // and 157 x 128 = 20096 bytes end there. The ATmega168's 16384 bytes of flash end at 0x3FFF.
  for (const Case& c :
       {Case{{"--part", "m168", "--vanish-after", "20"}, 4000, {}, " vanished ("},
        Case{{"--part", "m168"}, 20000, {}, "the flash image reaches 0x04E7F, beyond the ATmega168's 16384 bytes of flash"},
        Case{{"--part", "m168", "--no-eeprom"}, 1000, {"-e", dir + "/data.hex"},
             "the bootloader does not program the EEPROM"}}) {
    SCOPED_TRACE(c.message);
    WriteHex(dir + "/app.hex", Pattern(c.imageBytes, 8));
    std::string pty;
    auto board = StartBoard("board", c.board, pty);
    std::vector<std::string> args = {"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    auto cli = Program(args);
    EXPECT_EQ(cli->ExitCode(), 1);
    EXPECT_NE(cli->Out().find(pty + ": target 1: FAILED"), std::string::npos) << cli->Out();
    EXPECT_NE(cli->Out().find(c.message), std::string::npos) << cli->Out() << cli->Err();
  }
}

TEST_F(Stk500Cli, ABoardThatNeverAnswersTheSyncFailsWithAdvice) {
  std::string pty;
  auto board = StartBoard("silent", {"--silent"}, pty);
  WriteHex(dir + "/app.hex", Pattern(200, 5));
  auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex"});
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find("tarvex-cli: " + pty +
                            ": no answer to the STK500v1 sync after 6 tries: does the board carry an STK500v1 "
                            "bootloader (Optiboot), did the DTR pulse reset it, is 115200 baud its rate?"),
            std::string::npos)
      << cli->Err();

  // With --json the port gets its failure line with a kind; --reset-line rts is the line pulsed (a pty has none).
  auto again = StartBoard("silent2", {"--silent"}, pty);
  // pty now names the second board's terminal; the first board keeps its own process object until
  // the test ends.
  cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex", "--json", "--reset-line", "rts"});
  EXPECT_EQ(cli->ExitCode(), 1);
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  EXPECT_EQ(o["port"].toString().toStdString(), pty);
  EXPECT_EQ(o["result"].toString(), "failed");
  EXPECT_EQ(o["kind"].toString(), "timeout");
  // The advice names the line that was chosen, so a user who pulses RTS is not sent looking at
  // DTR.
  EXPECT_NE(o["error"].toString().toStdString().find("did the RTS pulse reset it"), std::string::npos) << cli->Out();
  EXPECT_NE(cli->Err().find("has no RTS line to pulse"), std::string::npos) << cli->Err();
}

// A file without an end-of-file record may have been cut short: refused before the
// board is touched, programmed with --allow-no-eof.
TEST_F(Stk500Cli, AFileWithoutAnEndOfFileRecordNeedsAllowNoEof) {
  const Bytes image = Pattern(700, 11);
  const std::string hex = dir + "/cut.hex";
  WriteHex(hex, image);
  std::string text = ReadText(hex);
  // Cuts from the last record to the end of the text. The data records stay whole, which is why
  // the second run can still be held to the complete image.
  text.erase(text.rfind(":00000001FF"));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program opens it.
  std::ofstream(hex, std::ios::trunc) << text;

  std::string pty;
  auto board = StartBoard("board", {"--part", "m168"}, pty);
  auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", hex});
  EXPECT_EQ(cli->ExitCode(), 2);
  EXPECT_NE(cli->Err().find("(--allow-no-eof programs it anyway)"), std::string::npos) << cli->Err();
  // The same board serves this run, so the refused one must not have used up its session.
  cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", hex, "--allow-no-eof"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->Wait(5.0));
  ExpectFlash("board", image, 16 * 1024);
}

// auto: a target of ours speaks first and is served as ever; a board that keeps
// quiet gets the STK500v1 sync. Both at once, on two ports.
TEST_F(Stk500Cli, AutoServesOurTargetAndAnStk500BoardSideBySide) {
  std::string stkPty;
  auto board = StartBoard("optiboot", {"--part", "m168"}, stkPty);
  std::string ourPty;
  // --noise: a ping and bytes outside the code table come before the chip's codes.
  auto target = StartTarget("ours", {"--device", "ATmega168", "--wants", "flash", "--noise"}, ourPty);

  const Bytes image = Pattern(3000, 6);
  WriteHex(dir + "/app.hex", image);
  auto cli = Program({"-P", ourPty, "-P", stkPty, "--protocol", "auto", "-f", dir + "/app.hex"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->Wait(5.0));
  ExpectFlash("optiboot", image, 16 * 1024);
  ASSERT_TRUE(target->Wait(5.0));
  const Bytes theirs = ReadBytes(dir + "/ours/flash.bin");
  // Guards the comparison below, which walks the whole image; what our target holds beyond it is
  // not checked here.
  ASSERT_GE(theirs.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), theirs.begin()));
  // 3000 bytes make 24 pages on both boards. The "found" text shows which protocol each port
  // settled on.
  EXPECT_NE(cli->Out().find(stkPty + ": target 1: OK: ATmega168, found STK500v1 at 115200 baud, flash 24 pages of "
                            "128 bytes, verified"),
            std::string::npos)
      << cli->Out();
  EXPECT_NE(cli->Out().find(ourPty + ": target 1: OK: ATmega168, found Tarvex at 115200 baud, flash 24 pages"),
            std::string::npos)
      << cli->Out();
}

TEST_F(Stk500Cli, AutoSaysSoWhenATargetOfOursSpeaksTooLate) {
  std::string pty;
  // 600 ms puts the target's first words 100 ms past the half second that auto listens, while the
  // STK500v1 tries are under way.
  auto target = StartTarget("late", {"--device", "ATmega168", "--wants", "flash", "--start-delay-ms", "600"}, pty);
  WriteHex(dir + "/app.hex", Pattern(500, 10));
  auto cli = Program({"-P", pty, "--protocol", "auto", "-f", dir + "/app.hex"});
  EXPECT_EQ(cli->ExitCode(), 1);
  // Heard during the tries at its rate: they stop there, as more would only reset it again.
  EXPECT_NE(cli->Err().find(pty + ": no bootloader answered --protocol auto's tries (ours listened for at 115200 "
                            "baud for 0.5 s, STK500v1 at 115200 baud"),
            std::string::npos)
      << cli->Err();
  EXPECT_NE(cli->Err().find(" baud): a target of ours spoke after the half second --protocol auto listens; reset it "
                            "sooner or use --protocol tarvex"),
            std::string::npos)
      << cli->Err();
  // 57600 would show that the tries had gone on to a further rate after the target was heard.
  EXPECT_EQ(cli->Err().find("57600"), std::string::npos) << cli->Err();
}

// auto with -l: the board turns out to speak STK500v1, which cannot set lock bits.
TEST_F(Stk500Cli, AutoRefusesLockBitsForAnStk500Board) {
  std::string pty;
  auto board = StartBoard("board", {"--part", "m168"}, pty);
  WriteHex(dir + "/app.hex", Pattern(300, 12));
  auto cli = Program({"-P", pty, "--protocol", "auto", "-f", dir + "/app.hex", "-l", "1,1", "--json"});
  // Exit 1 and not 2: with auto the protocol is known only once the board has answered, so this
  // counts as a failed board. With --protocol stk500v1 the same -l is refused as a usage error.
  EXPECT_EQ(cli->ExitCode(), 1);
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  EXPECT_EQ(o["kind"].toString(), "unsupported") << cli->Out();
  EXPECT_NE(cli->Err().find("lock bits (-l) cannot be set through an STK500v1 bootloader"), std::string::npos)
      << cli->Err();
}

// The JSON's bytes are the image bytes the target took, whichever protocol framed
// them and however often ours asked again.
TEST_F(Stk500Cli, JsonBytesAreTheImageBytesForEveryProtocol) {
  WriteHex(dir + "/app.hex", Pattern(300, 31));  // three 128-byte pages
  WriteHex(dir + "/data.hex", Pattern(5, 32));
  std::string pty;
  auto ours = StartTarget("ours", {"--device", "ATmega168", "--wants", "flash,eeprom", "--nak-every", "2"}, pty);
  // No --protocol here: our own is what the program speaks by default.
  auto cli = Program({"-P", pty, "-f", dir + "/app.hex", "-e", dir + "/data.hex", "--json", "--timeout", "10"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  const QJsonObject tarvex = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  // Without at least one repeat the byte counts below would say nothing about pages sent twice.
  EXPECT_GT(tarvex["repeats"].toInt(), 0) << cli->Out();

  auto board = StartBoard("m168", {"--part", "m168"}, pty);
  cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex", "-e", dir + "/data.hex", "--json"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  const QJsonObject stk = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  for (const QJsonObject& o : {tarvex, stk}) {
    // Three pages of 128 are 384, though the file has 300 bytes, and repeated pages add nothing.
    // The EEPROM's count is its five bytes, unpadded.
    EXPECT_EQ(o["bytes"].toObject()["flash"].toInt(), 384) << QJsonDocument(o).toJson().toStdString();
    EXPECT_EQ(o["bytes"].toObject()["eeprom"].toInt(), 5) << QJsonDocument(o).toJson().toStdString();
  }
}

// read and verify: what was programmed reads back byte for byte, in HEX and raw,
// and the files read are equal to the board.
class Stk500ReadCli : public Stk500Cli {
 protected:
  std::unique_ptr<Process> Read(std::vector<std::string> args) {
    args.insert(args.begin(), "read");
    return RunCli(std::move(args));
  }
  std::unique_ptr<Process> Verify(std::vector<std::string> args) {
    args.insert(args.begin(), "verify");
    return RunCli(std::move(args));
  }
  // The flash a HEX file gives, as the product's own reader lays it out.
  Bytes FlashOf(const std::string& hex) {
    // Flattens the file into a raw image beside it, with gaps filled as erased flash. 128 is the
    // page size of the boards used here.
    auto cli = RunCli({"inspect", "-f", hex, "--page-size", "128", "--bin", hex + ".img"});
    // EXPECT and not ASSERT, since ASSERT returns without a value and this method has to return
    // one. After a failure the read below goes on with whatever is there.
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    return ReadBytes(hex + ".img");
  }
};

TEST_F(Stk500ReadCli, WhatWasProgrammedReadsBackAndVerifies) {
  std::string pty;
  // Four sessions for the four runs that open the board: one program, two reads and one verify.
  auto board = StartBoard("m328p", {"--part", "m328p", "--sessions", "4"}, pty);
  Bytes image = Pattern(9000, 21);
  // 4000 to 4499 covers the pages at 4096, 4224 and 4352 whole and touches those at 3968 and 4480
  // only in part, so just three pages turn out erased.
  std::fill(image.begin() + 4000, image.begin() + 4500, 0xFF);  // erased runs inside the program
  const Bytes eeprom = Pattern(700, 22);
  WriteHex(dir + "/app.hex", image);
  WriteHex(dir + "/data.hex", eeprom);
  auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex", "-e", dir + "/data.hex", "-q"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();

  cli = Read({"-P", pty, "-o", dir + "/flash.hex", "--eeprom-out", dir + "/eeprom.hex", "--json"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  EXPECT_EQ(o["action"].toString(), "read");
  EXPECT_EQ(o["device"].toString(), "ATmega328P");
  // The counts are of bytes read from the chip, whole memories, and not of what the HEX file ends
  // up holding.
  EXPECT_EQ(o["bytes"].toObject()["flash"].toInt(), 32 * 1024);
  EXPECT_EQ(o["bytes"].toObject()["eeprom"].toInt(), 1024);
  EXPECT_EQ(o["result"].toString(), "ok");

  // The HEX file holds the image and the bootloader at the top of the flash, and
  // leaves the erased flash between them out.
  const Bytes fromHex = FlashOf(dir + "/flash.hex");
  const uint32_t boot = stk500::test::ScriptedBootBytes(*FindChip("m328p"));
  // The size is the full 32 KiB only because the bootloader's records sit at the very top; an
  // image cut at the end of the program would be shorter.
  ASSERT_EQ(fromHex.size(), 32u * 1024);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), fromHex.begin()));
  EXPECT_TRUE(std::all_of(fromHex.begin() + static_cast<long>(image.size()), fromHex.end() - boot,
                          [](uint8_t b) { return b == 0xFF; }));

  // Raw by the name: every byte of both memories, as the board holds them.
  cli = Read({"-P", pty, "-o", dir + "/flash.bin", "--eeprom-out", dir + "/eeprom.bin", "-q"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  // rfind from position 0 matches only at the very start, so this line must be the first thing
  // printed.
  EXPECT_EQ(cli->Out().rfind(pty + ": target 1: OK: ATmega328P, read flash 256 pages of 128 bytes, EEPROM 1024 bytes, ",
                             0),
            0u)
      << cli->Out();
  // Reads the board's own file while the board still has one session to go, so it must have been
  // written by now and not just at the board's end.
  EXPECT_EQ(ReadBytes(dir + "/flash.bin"), ReadBytes(dir + "/m328p/flash.bin"));
  const Bytes eepromRead = ReadBytes(dir + "/eeprom.bin");
  ASSERT_EQ(eepromRead, ReadBytes(dir + "/m328p/eeprom.bin"));
  EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), eepromRead.begin()));

  // The 9000-byte image spans 71 pages; less the three erased ones and plus the bootloader's four,
  // that makes the 72 compared.
  cli = Verify({"-P", pty, "-f", dir + "/flash.hex", "-e", dir + "/eeprom.hex"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  // The three pages the erased run covers whole are not in the file; the bootloader's
  // four at the top are.
  EXPECT_NE(cli->Out().find(pty + ": target 1: OK: ATmega328P, compared flash 72 pages of 128 bytes, EEPROM 1024 "
                            "bytes, "),
            std::string::npos)
      << cli->Out();
  ASSERT_TRUE(board->Wait(5.0));
  ExpectFlash("m328p", image, 32 * 1024);
}

TEST_F(Stk500ReadCli, VerifyNamesTheFirstDifferenceAndWritesNothing) {
  std::string pty;
  auto board = StartBoard("m168", {"--part", "m168", "--sessions", "3"}, pty);
  const Bytes image = Pattern(2000, 23);
  WriteHex(dir + "/app.hex", image);
  auto cli = Program({"-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex", "--no-verify", "-q"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();

  Bytes planted = image;
  // 0x7CF is 1999, the last byte of the image, so a comparison that stopped early would count
  // fewer than three. Inverting makes sure that each byte really differs.
  for (size_t a : {0x123u, 0x124u, 0x7CFu}) planted[a] = static_cast<uint8_t>(~planted[a]);
  WriteHex(dir + "/planted.hex", planted);
  char expected[128];
  std::snprintf(expected, sizeof expected, "flash differs at 0x0123: board 0x%02X, file 0x%02X (3 bytes differ)",
                image[0x123], planted[0x123]);
  for (const char* format : {"planted.hex", "planted.bin"}) {
    SCOPED_TRACE(format);
    // The raw file has no addresses, so its first byte is taken as flash address 0 and the same
    // message is expected from both formats.
    if (std::string(format).ends_with(".bin")) {
      std::ofstream(dir + "/planted.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(planted.data()), static_cast<std::streamsize>(planted.size()));
    }
    cli = Verify({"-P", pty, "-f", dir + "/" + format, "--json"});
    EXPECT_EQ(cli->ExitCode(), 1) << cli->Err();
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
    EXPECT_EQ(o["result"].toString(), "failed");
    EXPECT_EQ(o["error"].toString().toStdString(), expected) << cli->Out();
  }
  ASSERT_TRUE(board->Wait(5.0));
  // The board still holds the image and not the planted bytes, which shows that verify wrote
  // nothing.
  ExpectFlash("m168", image, 16 * 1024);
}

// Nothing is read when the output cannot be written, and nothing is asked of a
// board that cannot be read.
TEST_F(Stk500ReadCli, UsageErrorsComeBeforeTheBoardIsTouched) {
  std::filesystem::create_directories(dir + "/folder");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // f.hex is the output in two cases, the one with equal names and the one for our protocol, so
  // the check at the end of the loop finds out whether a refused run had already created it.
  for (const Case& c :
       {Case{{"read", "-o", dir + "/missing/flash.hex"}, "tarvex-cli: cannot write " + dir + "/missing/flash.hex: No such file"},
        Case{{"read", "-o", dir + "/folder"}, "cannot write " + dir + "/folder: it is a folder"},
        Case{{"read", "-o", dir + "/f.hex", "--eeprom-out", dir + "/f.hex"}, "name the same file"},
        Case{{"read", "-o", dir + "/f.elf"}, "not as ELF"},
        Case{{"verify", "-f", dir + "/absent.hex"}, "the flash file " + dir + "/absent.hex does not exist"},
        Case{{"verify"}, "nothing to compare: give -f, -e or both"},
        Case{{"read", "-o", dir + "/f.hex", "--protocol", "tarvex"},
             "tarvex-cli read: our bootloader cannot read memory back: "}}) {
    SCOPED_TRACE(c.message);
    std::string pty;
    ::setenv("STK500_TRACE", "1", 1);  // the board then says every byte it gets
    // A process takes its environment when it starts, so the variable is set just around this
    // call; the program under test runs without it.
    auto board = StartBoard("board", {"--part", "m168"}, pty);
    ::unsetenv("STK500_TRACE");
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-P", pty});
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 2);
    EXPECT_NE(cli->Err().find(c.message), std::string::npos) << cli->Err();
    // With the trace on, a single byte sent to the board would show up here.
    EXPECT_EQ(board->Err(), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/f.hex"));
  }
}

TEST_F(Stk500ReadCli, ABoardThatStopsMidReadLeavesNoFileAndTheOldOneAsItWas) {
  std::string pty;
  auto board = StartBoard("board", {"--part", "m168", "--vanish-after", "60"}, pty);
  std::ofstream(dir + "/flash.hex") << "the old file\n";
  auto cli = Read({"-P", pty, "-o", dir + "/flash.hex", "--eeprom-out", dir + "/eeprom.hex"});
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find(" vanished ("), std::string::npos) << cli->Err();
  EXPECT_EQ(ReadText(dir + "/flash.hex"), "the old file\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/eeprom.hex"));
  // The trailing dot matters: it lets flash.hex itself pass and catches a temporary file named
  // after it, such as flash.hex.tmp.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find("flash.hex."), std::string::npos) << entry.path();
  }
}

// A full disk shows only when the file is flushed: the board fails with the system's
// reason, exit 2 as for any output that cannot be written, and no file is left.
// /dev/full always; a full tmpfs where this test may mount one.
TEST_F(Stk500ReadCli, AFullDiskFailsTheBoardAndLeavesNoFile) {
  const std::string small = dir + "/small";
  std::filesystem::create_directories(small);
  // Mounts as it is initialized: the braces give the path and the default initializer of the next
  // member does the mount, so at must stay declared first. The destructor unmounts when the test
  // returns, early or not, and only what was mounted.
  struct Mount {
    std::string at;
    bool mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16k") == 0;
    ~Mount() {
      if (mounted) ::umount(at.c_str());
    }
  } tmpfs{small};
  const bool mounted = tmpfs.mounted;
  if (mounted) {
    std::ofstream fill(small + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    // Flushing after each block makes the full disk show at once instead of staying in a buffer;
    // 16 KiB hold at most four blocks. The file is left in place, as removing it would free the
    // space again.
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  // Linux answers every write to this device with the no-space error, so this case needs no right
  // to mount.
  std::vector<std::string> outputs{"/dev/full"};
  if (mounted) outputs.push_back(small + "/flash.hex");
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    std::string pty;
    auto board = StartBoard("board", {"--part", "m168"}, pty);
    auto cli = Read({"-P", pty, "-o", out, "--json"});
    EXPECT_EQ(cli->ExitCode(), 2) << cli->Out() << cli->Err();
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
    EXPECT_EQ(o["result"].toString(), "failed") << cli->Out();
    EXPECT_EQ(o["error"].toString().toStdString(), "cannot write " + out + ": the disk is full (No space left on device)");
    // /dev/full is a device and has to remain, so only the file on the tmpfs is looked for.
    if (out != "/dev/full") {
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
  // A program that writes a temporary file and renames it would replace the device with a plain
  // file, if its rights allow.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full")) << "written in place, never renamed over";
  if (!mounted) std::cout << "[ note ] no tmpfs could be mounted here: /dev/full only\n";
}

// Our bootloader has no read command: auto that finds one of ours says so, and sends it nothing.
TEST_F(Stk500ReadCli, AutoThatFindsOurTargetSaysItCannotRead) {
  std::string pty;
  auto target = StartTarget("ours", {"--device", "ATmega168", "--wants", "flash"}, pty);
  auto cli = Read({"-P", pty, "--protocol", "auto", "-o", dir + "/flash.hex", "--json"});
  // 1 and not the 2 of --protocol tarvex: here the port had to be opened and listened to before
  // the kind of board was known.
  EXPECT_EQ(cli->ExitCode(), 1);
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(cli->Out())).object();
  EXPECT_EQ(o["kind"].toString(), "unsupported") << cli->Out();
  EXPECT_EQ(o["error"].toString().toStdString(), pty + ": our bootloader cannot read memory back: it takes the pages it asks for and "
            "checks each one on the way, but has no command that sends its memory. Program the board again to be sure "
            "of what it holds, or read the chip with an ISP programmer");
  EXPECT_FALSE(std::filesystem::exists(dir + "/flash.hex"));
}

TEST_F(Stk500Cli, OptionsThatDoNotGoWithTheProtocolAreUsageErrors) {
  WriteHex(dir + "/app.hex", Pattern(100, 7));
  const std::string hex = dir + "/app.hex";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Cases without --protocol run with our own, which is why -p and --next-board are refused there.
  // The last expects merely the option's name, as stk600 is not a protocol the program knows.
  for (const Case& c :
       {Case{{"--protocol", "stk500v1", "-l", "1,1"}, "lock bits (-l) cannot be set through an STK500v1 bootloader"},
        Case{{"--protocol", "stk500v1", "-p", "m999"}, "unknown part m999; known: m8, m16,"},
        Case{{"-p", "m168"}, "-p and --no-verify go with --protocol stk500v1, stk500v2, avr109 or auto"},
        Case{{"--protocol", "auto", "-n", "2"}, "--protocol auto serves one board per port (-n 1)"},
        Case{{"--protocol", "stk500v1", "-n", "2", "--next-board", "usb"}, "--next-board wants reset or replug, not usb"},
        Case{{"-n", "2", "--next-board", "replug"},
             "--next-board goes with --protocol stk500v1, stk500v2 or avr109, whose boards the host resets"},
        Case{{"--protocol", "stk500v1", "-r"}, "an STK500v1 board is reset by a DTR pulse"},
        Case{{"--protocol", "avr109", "-r"},
             "-r is for our bootloader's applications; an AVR109 board is started in its bootloader by a 1200-baud "
             "touch of its port, which tarvex-cli gives when the bootloader does not answer"},
        Case{{"--protocol", "stk600"}, "--protocol"}}) {
    SCOPED_TRACE(c.message);
    // /dev/null is no serial port, so exit 2 with the option's own message means the options were
    // judged before the port could fail.
    std::vector<std::string> args = {"-P", "/dev/null", "-f", hex};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto cli = Program(args);
    EXPECT_EQ(cli->ExitCode(), 2);
    EXPECT_NE(cli->Err().find(c.message), std::string::npos) << cli->Err();
  }
}

}  // namespace
}  // namespace tarvex
