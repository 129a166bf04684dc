// tarvex-cli against tarvex-target on real pseudo-terminals: every run compares
// what the target ended up holding with what the files say.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <fstream>

#include "CliFixture.h"
#include "LockBits.h"
#include "Processes.h"
#include "TestPty.h"

namespace tarvex {
namespace {

using test::Process;
using test::ReadBytes;
using test::ReadText;
using test::TestPty;
using test::Trimmed;

// Drives the command-line program as a child process and judges it by its exit code, its two
// output streams and what a simulated board wrote to disk. A typical programming test starts a
// board, passes the pty path it announced to a program run, lets that run end, waits for the board
// to finish, and only then reads the board's files. That order matters, because the files are
// complete only once the board is done. The expected flash and EEPROM come from the program's own
// inspect command, which other tests here compare with the toolchain's binaries. Tests that need
// no board use a bare pseudo-terminal and look at what arrives there, and the folder of the
// running test holds inputs, references and board output alike.
const std::string kHex = TARVEX_HEX_DIR;
const std::string kExamples = TARVEX_EXAMPLES_DIR;

std::string Avr(const std::string& name) { return kHex + "/avr/" + name; }
std::string Fixture(const std::string& name) { return kHex + "/" + name; }

// Drops empty lines, so "a\n\nb\n" gives two entries. The tests take size() as the number of
// result lines printed, which a blank line or the final newline must not change.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class CliRun : public test::CliFixture {
 protected:
  // Reads the board's output until the line DONE, skipping others, then waits for the process to
  // end with code 0. Call it before reading the board's files, since the exit shows that nothing
  // more will be written. It suits only boards expected to succeed: the tests with a vanishing
  // board or a wrong rate wait for the process themselves and expect codes 3 and 1.
  static void ExpectTargetDone(Process& target) {
    std::string line;
    bool done = false;
    // The 10.0 applies to each read, not to the loop as a whole, so a long run that keeps printing
    // lines is not cut off. A read that yields no line ends the loop with done still false.
    while (target.ReadLine(line, 10.0)) {
      if (line == "DONE") {
        done = true;
        break;
      }
    }
    EXPECT_TRUE(done) << "the target never said DONE";
    EXPECT_TRUE(target.Wait(10.0));
    EXPECT_EQ(target.ExitCode(), 0);
  }

  // The flash the file gives at this page size, from the cli's own inspect.
  std::vector<uint8_t> FlashReference(const std::string& hex, int pageSize) {
    // The name depends on the page size alone, so two calls at 128 share ref-128.bin. The bytes
    // are read back at once and returned, which keeps an earlier caller's reference intact when a
    // later call uses the same path.
    const std::string bin = dir + "/ref-" + std::to_string(pageSize) + ".bin";
    auto inspect = RunCli({"inspect", "-f", hex, "--page-size", std::to_string(pageSize), "--bin", bin});
    // This has to be an EXPECT, as a fatal gtest assertion cannot be used in a function that
    // returns a value. After a failed inspect the function goes on, and an empty result is then
    // caught by the check for emptiness in the caller.
    EXPECT_EQ(inspect->ExitCode(), 0) << inspect->Err();
    return ReadBytes(bin);
  }

  // Compares in two parts: the start of the board's flash must equal the reference, and the rest
  // must still be 0xFF, so a page written to a wrong place shows as well. An ASSERT that fails in
  // here leaves only this helper; the calling test carries on.
  void ExpectFlash(const std::string& out, const std::string& hex, int pageSize) {
    const std::vector<uint8_t> expected = FlashReference(hex, pageSize);
    const std::vector<uint8_t> flash = ReadBytes(out + "/flash.bin");
    // An empty reference would let the comparison below succeed without comparing anything. The
    // size check after it keeps both std::equal and the iterator begin + expected.size() inside
    // the flash that was read.
    ASSERT_FALSE(expected.empty());
    ASSERT_GE(flash.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin())) << out << " flash differs";
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(expected.size()), flash.end(),
                            [](uint8_t b) { return b == 0xFF; }))
        << "flash written beyond the image";
  }

  // Builds the expected EEPROM by laying the records from inspect over a field of 0xFF as large as
  // the board's, then compares the whole memory, so a stray write outside the image fails too. It
  // leaves records.bin in the test folder, and the JSON test counts its records afterwards.
  void ExpectEeprom(const std::string& out, const std::string& hex) {
    const std::string records = dir + "/records.bin";
    auto inspect = RunCli({"inspect", "-e", hex, "--records", records});
    ASSERT_EQ(inspect->ExitCode(), 0) << inspect->Err();
    const std::vector<uint8_t> eeprom = ReadBytes(out + "/eeprom.bin");
    ASSERT_FALSE(eeprom.empty());
    std::vector<uint8_t> expected(eeprom.size(), 0xFF);
    const std::vector<uint8_t> r = ReadBytes(records);
    // A record is four bytes: address high, address low, data, checksum. 01 05 AA B0 puts 0xAA at
    // 1 * 256 + 5 = 261. The checksum is not looked at here; the inspect records test covers it.
    // An address beyond the board's EEPROM makes at() throw, which fails the test instead of
    // writing outside the vector, and k + 3 < r.size() leaves out an incomplete last record.
    for (size_t k = 0; k + 3 < r.size(); k += 4) expected.at(r[k] * 256u + r[k + 1]) = r[k + 2];
    EXPECT_EQ(eeprom, expected) << out << " EEPROM differs";
  }

  // The check for emptiness comes first because all_of is true for an empty range: a file that
  // yielded no bytes would otherwise pass as erased.
  static void ExpectErased(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_FALSE(bytes.empty()) << path;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; })) << path;
  }

  // Modes count from 1, as they do after -l, while ComposeLockBytes takes them from 0. LockText(2,
  // 3) therefore formats the first byte of ComposeLockBytes(1, 2), the same call the JSON test
  // makes for lock_byte. The form, 0x and two capital hex digits, has to match the text in the
  // board's lock.txt exactly.
  static std::string LockText(int appMode, int bootMode) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", ComposeLockBytes(appMode - 1, bootMode - 1)[0]);
    return text;
  }

};

// ---------------------------------------------------------------------------

struct PageCase {
  const char* device;
  // Used only to make the reference with inspect. Neither the board nor the program run is given
  // it, so they have to settle the page size between themselves.
  int pageSize;
  // Path of the flash file. The test with several ports leaves this unused and sends one common
  // file to its boards.
  std::string hex;
};

// CliRun already derives from ::testing::Test, so only WithParamInterface is added to get
// GetParam(). TestWithParam would bring in a second Test base. The other parameterised fixtures
// below are built the same way.
class CliPageSizes : public CliRun, public ::testing::WithParamInterface<PageCase> {};

// The board is told its device name and the program only the port and the file. Finding the device
// name in the result line therefore shows that the program learned it over the line.
TEST_P(CliPageSizes, ProgramsTheFlashExactlyAsTheFileSays) {
  const PageCase& c = GetParam();
  std::string pty;
  auto target = StartTarget("t", {"--device", c.device, "--wants", "flash"}, pty);
  auto cli = RunCli({"program", "-P", pty, "-f", c.hex, "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ExpectTargetDone(*target);
  ExpectFlash(dir + "/t", c.hex, c.pageSize);
  EXPECT_NE(cli->Out().find(pty + ": target 1: OK: " + c.device), std::string::npos) << cli->Out();
}

// Covers pages of 64, 128 and 256 bytes. The ATmega1284P takes the image built for the ATmega1280:
// the test compares bytes in flash, so it does not matter which chip the code was compiled for.
INSTANTIATE_TEST_SUITE_P(Devices, CliPageSizes,
                         ::testing::Values(PageCase{"ATmega88", 64, Avr("avrgcc_atmega88_pages64.hex")},
                                           PageCase{"ATmega168", 128, kExamples + "/blink/blink.hex"},
                                           PageCase{"ATmega32", 128, Avr("avrgcc_atmega32_pages128.hex")},
                                           PageCase{"ATmega1280", 256, Avr("avrgcc_atmega1280_pages256.hex")},
                                           PageCase{"ATmega1284P", 256, Avr("avrgcc_atmega1280_pages256.hex")}));

// A newer bootloader's chip, whose code of the extension this host has no row for: the
// board is programmed by its sizes, and the notice, the result line and the JSON name
// the code.
TEST_F(CliRun, AChipWhoseCodeThisHostDoesNotKnowIsNamedByItsCodeAndProgrammed) {
  const std::string hex = Avr("avrgcc_atmega1280_pages256.hex");
  // The same run is made twice, once for the text line and once for JSON. Each board gets its own
  // folder, t or j, so the second flash check cannot read what the first board wrote.
  for (const bool json : {false, true}) {
    std::string pty;
    auto target = StartTarget(json ? "j" : "t", {"--device", "ATmega1280", "--device-code", "0x9F", "--wants",
                                                 "flash"}, pty);
    std::vector<std::string> args{"program", "-P", pty, "-f", hex, "--timeout", "10"};
    if (json) args.push_back("--json");
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ExpectTargetDone(*target);
    ExpectFlash(dir + (json ? "/j" : "/t"), hex, 256);
    // The notice is expected on the error stream in both rounds. With --json, standard output has
    // to stay free for the JSON line that is parsed below.
    EXPECT_NE(cli->Err().find("tarvex-cli: " + pty +
                              ": Unknown device code 0x9F: this Tarvex does not know the chip; it is served by the "
                              "sizes the target reports\n"),
              std::string::npos)
        << cli->Err();
    if (json) {
      // Using at(0) makes a run that printed nothing fail through an exception, where an unchecked
      // index would read outside the vector. Other tests that parse the first line without
      // checking the count rely on this too.
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(Lines(cli->Out()).at(0))).object();
      EXPECT_EQ(o["device"].toString(), "Unknown (0x9F)") << cli->Out();
      EXPECT_EQ(o["result"].toString(), "ok");
    } else {
      EXPECT_NE(cli->Out().find(pty + ": target 1: OK: Unknown (0x9F), flash "), std::string::npos) << cli->Out();
    }
  }
}

// Our bootloader on an ATmega328P sends the ATmega168's device code with a 32 KB flash
// code; the result line and the JSON name the chip from the pair.
TEST_F(CliRun, AnAtmega328PIsNamedFromItsCodeAndFlashSize) {
  for (const bool json : {false, true}) {
    std::string pty;
    auto target = StartTarget(json ? "j" : "t", {"--device", "ATmega328P", "--wants", "flash"}, pty);
    std::vector<std::string> args{"program", "-P", pty, "-f", kExamples + "/blink/blink.hex", "--timeout", "10"};
    if (json) args.push_back("--json");
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ExpectTargetDone(*target);
    ExpectFlash(dir + (json ? "/j" : "/t"), kExamples + "/blink/blink.hex", 128);
    if (json) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(Lines(cli->Out()).at(0))).object();
      EXPECT_EQ(o["device"].toString(), "ATmega328P") << cli->Out();
      EXPECT_EQ(o["page_size"].toInt(), 128);
    } else {
      // The comma after the name belongs to the check: it shows that the name ends there, so a
      // longer name beginning with the same letters would not match.
      EXPECT_NE(cli->Out().find(pty + ": target 1: OK: ATmega328P, "), std::string::npos) << cli->Out();
    }
  }
}

// One board asks for three things in one session, and each is checked twice: in the files the
// board wrote and in the figures of the single JSON line.
TEST_F(CliRun, ProgramsFlashEepromAndLockBitsAndReportsThemInJson) {
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega168", "--wants", "flash,eeprom,lock"}, pty);
  const std::string flash = kExamples + "/blink/blink.hex";
  const std::string eeprom = kExamples + "/blink/blink_eeprom.hex";
  auto cli = RunCli({"program", "-P", pty, "-f", flash, "-e", eeprom, "-l", "2,3", "--json", "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ExpectTargetDone(*target);
  ExpectFlash(dir + "/t", flash, 128);
  ExpectEeprom(dir + "/t", eeprom);
  EXPECT_EQ(Trimmed(ReadText(dir + "/t/lock.txt")), LockText(2, 3));

  const std::vector<std::string> lines = Lines(cli->Out());
  // Fatal, because lines[0] is read next. It also pins down that --json prints one line for one
  // board and nothing beside it.
  ASSERT_EQ(lines.size(), 1u) << cli->Out();
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[0])).object();
  // The reference is padded to whole pages, and the byte count in the JSON covers whole pages sent
  // rather than bytes in the file. An image of 130 bytes would count as 2 pages, 256 bytes.
  const size_t pages = FlashReference(flash, 128).size() / 128;
  EXPECT_EQ(o["port"].toString().toStdString(), pty);
  EXPECT_EQ(o["device"].toString(), "ATmega168");
  EXPECT_EQ(o["page_size"].toInt(), 128);
  EXPECT_EQ(o["bytes"]["flash"].toInt(), static_cast<int>(pages * 128));
  // Reads the records.bin that ExpectEeprom left behind, so this has to come after that call. Each
  // EEPROM byte has one record of four bytes, and the file size divided by 4 is the number of
  // bytes sent.
  EXPECT_EQ(o["bytes"]["eeprom"].toInt(), static_cast<int>(ReadBytes(dir + "/records.bin").size() / 4));
  EXPECT_EQ(o["bytes"]["lock"].toInt(), 1);
  // The run was given -l 2,3, and ComposeLockBytes counts from 0, hence 1 and 2.
  EXPECT_EQ(o["lock_byte"].toInt(), ComposeLockBytes(1, 2)[0]);
  EXPECT_EQ(o["repeats"].toInt(), 0);
  EXPECT_GT(o["milliseconds"].toInt(), 0);
  EXPECT_EQ(o["result"].toString(), "ok");
}

// avr-gcc's ELF output named for both memories, and the same images as raw
// binaries: the board must hold what avr-objcopy makes of the ELF.
TEST_F(CliRun, ProgramsFlashAndEepromFromOneElfFileOrFromRawBinaries) {
  const std::string base = kHex + "/../elf/avrgcc_atmega328p";
  const std::vector<uint8_t> wantFlash = ReadBytes(base + "_flash.bin");
  const std::vector<uint8_t> wantEeprom = ReadBytes(base + "_eeprom.bin");
  ASSERT_FALSE(wantFlash.empty());
  ASSERT_FALSE(wantEeprom.empty());
  // This local array hides the fixture's counter of the same name, which numbers the command-line
  // runs. The counter still goes up inside RunCli. The name of an entry serves both as trace text
  // and as the board's folder.
  const struct {
    const char* name;
    std::vector<std::string> files;
  } runs[] = {
      {"elf", {"-f", base + ".elf", "-e", base + ".elf"}},
      {"bin", {"--format", "bin", "-f", base + "_flash.bin", "-e", base + "_eeprom.bin"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::string pty;
    auto target = StartTarget(run.name, {"--device", "ATmega168", "--wants", "flash,eeprom"}, pty);
    std::vector<std::string> args = {"program", "-P", pty, "--timeout", "10"};
    args.insert(args.end(), run.files.begin(), run.files.end());
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ExpectTargetDone(*target);
    // ExpectFlash and ExpectEeprom are not used here, as they take their reference from inspect.
    // The wanted bytes are the toolchain's binaries, unpadded, so everything from want.size() on
    // must be 0xFF, including the rest of the last page.
    for (const auto& [memory, want] : {std::pair{"flash.bin", wantFlash}, std::pair{"eeprom.bin", wantEeprom}}) {
      const std::vector<uint8_t> got = ReadBytes(dir + "/" + run.name + "/" + memory);
      ASSERT_GE(got.size(), want.size()) << memory;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << memory << " differs";
      EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(want.size()), got.end(),
                              [](uint8_t b) { return b == 0xFF; }))
          << memory << " written beyond the image";
    }
  }
}

struct LineTroubleCase {
  // Also becomes the gtest name of the case once the generator below has replaced the characters
  // gtest does not allow, so two cases must not end up with the same name.
  const char* what;
  std::vector<std::string> targetOptions;
  // True demands at least one repeat in the JSON, false demands exactly none. A disturbance the
  // protocol should ride out without resending thus has to be marked false.
  bool expectRepeats;
};

class CliLineTrouble : public CliRun, public ::testing::WithParamInterface<LineTroubleCase> {};

// Whatever the disturbance, the end result has to be that of a quiet line: exit code 0 and flash,
// EEPROM and lock byte as given. The repeat count is the only thing that differs between the
// cases.
TEST_P(CliLineTrouble, StillProgramsEverything) {
  std::string pty;
  // EEPROM is listed before flash here, the other way round from the JSON test above. The case's
  // options go behind these, and when they contain --baud, StartTarget notices and leaves out the
  // --baud 0 it otherwise adds.
  std::vector<std::string> options = {"--device", "ATmega32", "--wants", "eeprom,flash,lock"};
  options.insert(options.end(), GetParam().targetOptions.begin(), GetParam().targetOptions.end());
  auto target = StartTarget("t", options, pty);
  const std::string flash = Avr("avrgcc_atmega32_pages128.hex");
  const std::string eeprom = Avr("avrgcc_eeprom.hex");
  auto cli = RunCli({"program", "-P", pty, "-f", flash, "-e", eeprom, "-l", "4,1", "--json", "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ExpectTargetDone(*target);
  ExpectFlash(dir + "/t", flash, 128);
  ExpectEeprom(dir + "/t", eeprom);
  EXPECT_EQ(Trimmed(ReadText(dir + "/t/lock.txt")), LockText(4, 1));
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(Lines(cli->Out()).at(0))).object();
  if (GetParam().expectRepeats) {
    EXPECT_GT(o["repeats"].toInt(), 0);
  } else {
    EXPECT_EQ(o["repeats"].toInt(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliLineTrouble,
                         ::testing::Values(LineTroubleCase{"repeats", {"--nak-every", "3"}, true},
                                           LineTroubleCase{"noise", {"--noise"}, false},
                                           LineTroubleCase{"paced at 115200 baud", {"--baud", "115200"}, false}),
                         [](const auto& info) {
                           // gtest takes only letters, digits and underscores in a test name.
                           // "paced at 115200 baud" becomes paced_at_115200_baud.
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold for bytes above 127.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// One program run with -n 3 serves one board process that goes through three sessions. Each
// session has its own folder, so a session that received nothing cannot be hidden by the files of
// the one before.
TEST_F(CliRun, ServesSeveralTargetsInARow) {
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega88", "--wants", "flash,eeprom", "--sessions", "3"}, pty);
  const std::string flash = Avr("avrgcc_atmega88_pages64.hex");
  const std::string eeprom = Avr("avrgcc_eeprom.hex");
  auto cli = RunCli({"program", "-P", pty, "-f", flash, "-e", eeprom, "-n", "3", "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ExpectTargetDone(*target);
  const std::vector<std::string> lines = Lines(cli->Out());
  ASSERT_EQ(lines.size(), 3u) << cli->Out();
  for (int k = 1; k <= 3; ++k) {
    // rfind with position 0 tests whether the line starts with this text. Targets and session
    // folders count from 1 and the vector from 0, hence k - 1.
    EXPECT_EQ(lines[k - 1].rfind(pty + ": target " + std::to_string(k) + ": OK", 0), 0u) << lines[k - 1];
    ExpectFlash(dir + "/t/session-" + std::to_string(k), flash, 64);
    ExpectEeprom(dir + "/t/session-" + std::to_string(k), eeprom);
  }
}

TEST_F(CliRun, ServesSeveralPortsAtOnce) {
  const std::vector<PageCase> boards = {{"ATmega88", 64, Avr("avrgcc_atmega88_pages64.hex")},
                                        {"ATmega32", 128, Avr("avrgcc_atmega32_pages128.hex")},
                                        {"ATmega1280", 256, Avr("avrgcc_atmega1280_pages256.hex")}};
  // One flash file for all: each target lays it out for its own page size.
  const std::string flash = Avr("avrgcc_atmega32_pages128.hex");
  // The boards must be running before the command line starts, since their pty paths are not known
  // until then. They are kept here, in the order of boards, so that the checks after the run can
  // pair each process with its folder and page size.
  std::vector<std::unique_ptr<Process>> targets;
  std::vector<std::string> args = {"program", "-f", flash, "-l", "1,2", "--timeout", "10"};
  for (size_t i = 0; i < boards.size(); ++i) {
    std::string pty;
    targets.push_back(StartTarget("t" + std::to_string(i), {"--device", boards[i].device, "--wants", "flash,lock",
                                                            "--baud", "115200"},
                                  pty));
    args.insert(args.end(), {"-P", pty});
  }
  auto cli = RunCli(args);
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  // Only the number of lines is checked. The ports are served side by side, so the order in which
  // they finish is not fixed.
  EXPECT_EQ(Lines(cli->Out()).size(), boards.size()) << cli->Out();
  for (size_t i = 0; i < boards.size(); ++i) {
    ExpectTargetDone(*targets[i]);
    // One image was sent to three layouts, and the reference is made again for each board's own
    // page size: 64, 128 and 256.
    ExpectFlash(dir + "/t" + std::to_string(i), flash, boards[i].pageSize);
    EXPECT_EQ(Trimmed(ReadText(dir + "/t" + std::to_string(i) + "/lock.txt")), LockText(1, 2));
  }
}

// The board asks for three things and the host has only one. An answer of "nothing" for the other
// two counts as success on both sides: the EEPROM stays at 0xFF and lock.txt reads none.
TEST_F(CliRun, AMemoryNotGivenGetsNothingAndStillSucceeds) {
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega168", "--wants", "flash,eeprom,lock"}, pty);
  const std::string flash = kExamples + "/blink/blink.hex";
  auto cli = RunCli({"program", "-P", pty, "-f", flash, "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ExpectTargetDone(*target);
  ExpectFlash(dir + "/t", flash, 128);
  ExpectErased(dir + "/t/eeprom.bin");
  EXPECT_EQ(Trimmed(ReadText(dir + "/t/lock.txt")), "none");
}

// The reverse of the test before: the host holds an EEPROM file the board does not ask for. The
// host exits with 1, as part of what the user gave was not programmed, while the board, which got
// what it wanted, still ends with DONE and 0.
TEST_F(CliRun, AMemoryGivenThatTheTargetNeverAsksForFails) {
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega168", "--wants", "flash"}, pty);
  auto cli = RunCli({"program", "-P", pty, "-f", kExamples + "/blink/blink.hex", "-e",
                     kExamples + "/blink/blink_eeprom.hex", "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 1) << cli->Out() << cli->Err();
  EXPECT_NE(cli->Out().find("FAILED"), std::string::npos) << cli->Out();
  EXPECT_NE(cli->Out().find("the target never asked for the EEPROM (-e given)"), std::string::npos) << cli->Out();
  ExpectTargetDone(*target);
}

// An image from address 0 of this many bytes, in 16-byte records; each 64K starts
// with an extended linear address record.
void WriteContiguousHex(const std::string& path, uint32_t length) {
  // Builds one Intel HEX record: length, two address bytes, type, data, then a checksum that
  // brings the sum of the bytes to 0 modulo 256. For the second 64K the bytes 02 00 00 04 00 01
  // add up to 07, the checksum is F9 and the line reads :020000040001F9.
  auto line = [](uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    std::string text = ":";
    char hex[3];
    for (uint8_t b : bytes) {
      sum = static_cast<uint8_t>(sum + b);
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(-sum));
    return text + hex + "\n";
  };
  std::ofstream out(path);
  for (uint32_t a = 0; a < length; a += 16) {
    // A data record carries only 16 address bits, so the upper part has to be announced whenever
    // it changes. The first 64K needs no such record because the upper part starts at 0. For 200
    // KB, 0x32000 bytes, records are written at 0x10000, 0x20000 and 0x30000.
    if (a % 0x10000 == 0 && a > 0) out << line(4, 0, {0, static_cast<uint8_t>(a >> 16)});
    std::vector<uint8_t> data;
    // Address * 31 repeats after 256 bytes, so without a >> 16 each 64K would look like the first
    // and data placed in the wrong 64K would go unnoticed. With it, address 0 holds 0x00 and
    // address 0x10000 holds 0x01. The bound a + t < length shortens the last record: for 6145
    // bytes it holds a single byte.
    for (uint32_t t = 0; t < 16 && a + t < length; ++t) data.push_back(static_cast<uint8_t>((a + t) * 31 + (a >> 16)));
    out << line(0, static_cast<uint16_t>(a), data);
  }
  out << ":00000001FF\n";
}

// Past the 126 KB the readers once stopped at: the ATmega2560 takes a 200 KB application.
TEST_F(CliRun, AnImageOf200KBIsProgrammedIntoAnAtmega2560) {
  const std::string hex = dir + "/app-200k.hex";
  WriteContiguousHex(hex, 200 * 1024);
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega2560", "--wants", "flash", "--page-write-ms", "0"}, pty);
  // 200 * 1024 = 204800 bytes make 800 pages of 256, the count expected in the result line. The
  // run may take 60 seconds instead of the usual 30 of RunCli.
  auto cli = RunCli({"program", "-P", pty, "-f", hex, "--timeout", "10"}, 60.0);
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  EXPECT_NE(cli->Out().find(pty + ": target 1: OK: ATmega2560, flash 800 pages of 256 bytes"), std::string::npos)
      << cli->Out();
  ExpectTargetDone(*target);
  ExpectFlash(dir + "/t", hex, 256);
}

// Our bootloader would stop silently at a page past its flash, and skip one in its
// boot section: such an image is refused as soon as the target has said its sizes,
// the target is told there is nothing to program, and the board fails.
TEST_F(CliRun, AnImagePastTheTargetsApplicationSectionFailsBeforeAnyPage) {
  // bytes is the length of the image, while the message counts whole pages. For the ATmega88, 6145
  // bytes at 64 per page need 97 pages, 6208 bytes, one page more than the 6144 of the application
  // section. The limits follow from the sizes: 8192 - 2048 = 6144 and 32768 - 4096 = 28672.
  const struct {
    const char* device;
    uint32_t bytes;  // a contiguous image from address 0
    bool json;
    std::string says;
  } cases[] = {
      {"ATmega328P", 40960, false,
       "The flash image needs 40960 bytes of flash, more than the 28672 bytes of the ATmega328P's application "
       "section, its 32768 bytes of flash less a 4096-byte boot section: nothing sent"},
      // One page into the boot section.
      {"ATmega88", 6144 + 1, true,
       "The flash image needs 6208 bytes of flash, more than the 6144 bytes of the ATmega88's application section, "
       "its 8192 bytes of flash less a 2048-byte boot section: nothing sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const std::string name = c.device;
    const std::string hex = dir + "/" + name + ".hex";
    WriteContiguousHex(hex, c.bytes);
    std::string pty;
    auto target = StartTarget(name, {"--device", c.device, "--wants", "flash"}, pty);
    std::vector<std::string> args = {"program", "-P", pty, "-f", hex, "--timeout", "5"};
    if (c.json) args.push_back("--json");
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 1) << cli->Out() << cli->Err();
    // Put together once so that both output forms are held to the same sentence. The JSON field
    // must equal it in full, while the text line only has to contain it.
    const std::string reason = "flash not sent: it does not fit the target (" + c.says + ")";
    if (c.json) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(Lines(cli->Out()).at(0))).object();
      EXPECT_EQ(o["result"].toString(), "failed") << cli->Out();
      EXPECT_EQ(o["device"].toString().toStdString(), name);
      EXPECT_EQ(o["bytes"]["flash"].toInt(), 0);
      EXPECT_EQ(o["error"].toString().toStdString(), reason);
    } else {
      EXPECT_NE(cli->Out().find(pty + ": target 1: FAILED: " + name + ", 0 repeats, "), std::string::npos)
          << cli->Out();
      EXPECT_NE(cli->Out().find(reason), std::string::npos) << cli->Out();
    }
    // The refusal must not be reported as a board that went silent as well. The board is told
    // there is nothing to program, so it ends normally with DONE although the host exits with 1.
    EXPECT_EQ(cli->Err().find("silent"), std::string::npos) << cli->Err();
    ExpectTargetDone(*target);
    ExpectErased(dir + "/" + name + "/flash.bin");
  }
}

// The file was sound when the command line started and changed before the target
// asked for it: that target gets 0xFF 0xFF and fails, saying why.
TEST_F(CliRun, AFileChangedAfterTheCheckFailsThatTargetAndSaysWhy) {
  const std::string whole = ReadText(Fixture("contiguous_1000_bytes.hex"));
  // The first case cuts the text just after the first line end found from the middle on. The lines
  // that remain are whole, with valid checksums, so the lack of an end-of-file record is the only
  // thing wrong. The second case puts a different file with a bad checksum in its place.
  const struct {
    const char* name;
    std::string changedTo;
    const char* says;
  } cases[] = {
      {"cut", whole.substr(0, whole.find('\n', whole.size() / 2) + 1),
       "flash not sent: its file has no end-of-file record (Error in HEX File Line #"},
      {"broken", ReadText(Fixture("bad_checksum_line3.hex")),
       "flash not sent: its file is broken (Error in HEX File Line #3: wrong checksum"},
  };
  std::vector<std::unique_ptr<Process>> targets, clis;
  for (const auto& c : cases) {
    const std::string hex = dir + "/" + c.name + ".hex";
    std::filesystem::copy_file(Fixture("contiguous_1000_bytes.hex"), hex);
    std::string pty;
    // The timing carries this test. The board waits 3000 ms before it starts, the program checks
    // the file when it is launched, and the file is replaced about 1000 ms in. Replaced too early,
    // the file would be refused at the check with code 2; replaced too late, the sound image would
    // be programmed.
    targets.push_back(StartTarget(c.name, {"--device", "ATmega88", "--wants", "flash", "--start-delay-ms", "3000"}, pty));
    // Started with Cli rather than RunCli, which would wait for the end: both runs have to be in
    // progress while the files are exchanged.
    clis.push_back(Cli({"program", "-P", pty, "-f", hex, "--timeout", "10"}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (const auto& c : cases) {
    // The stream is closed at the end of each pass, so the new content is on disk well before the
    // board asks. The path stays the same, and the running program finds the change when it reads
    // the file again.
    std::ofstream out(dir + "/" + c.name + ".hex", std::ios::binary | std::ios::trunc);
    out << c.changedTo;
  }
  // targets, clis and cases were filled in the same order, so one index picks the board, the run
  // and the expected text that belong together.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(clis[i]->Wait(30.0));
    EXPECT_EQ(clis[i]->ExitCode(), 1) << clis[i]->Out() << clis[i]->Err();
    EXPECT_NE(clis[i]->Out().find(cases[i].says), std::string::npos) << clis[i]->Out();
    ExpectTargetDone(*targets[i]);
    ExpectErased(dir + "/" + cases[i].name + "/flash.bin");
  }
}

TEST_F(CliRun, ATargetThatVanishesFailsAtOnceWithoutSpinning) {
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega32", "--wants", "flash", "--vanish-after", "4"}, pty);
  auto cli = RunCli({"program", "-P", pty, "-f", Avr("avrgcc_atmega32_pages128.hex"), "--timeout", "20"});
  EXPECT_EQ(cli->ExitCode(), 1) << cli->Out() << cli->Err();
  // The run was given --timeout 20, so finishing in under 2 seconds shows that it ended because
  // the port disappeared and not because time ran out.
  EXPECT_LT(cli->WallS(), 2.0);
  EXPECT_LT(cli->CpuMs(), 500.0);  // a spinning port would burn the whole wall time
  EXPECT_NE(cli->Err().find(pty + " vanished"), std::string::npos) << cli->Err();
  EXPECT_NE(cli->Out().find("FAILED"), std::string::npos) << cli->Out();
  EXPECT_TRUE(target->Wait(5.0));
  // 3 is the code the board ends with when told to vanish, which is why ExpectTargetDone is not
  // used here.
  EXPECT_EQ(target->ExitCode(), 3);
}

TEST_F(CliRun, APortHeldByAnotherProcessIsRefused) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto holder = Cli({"program", "-P", pty.Path(), "-f", kExamples + "/blink/blink.hex", "--timeout", "20"}, "holder");
  // The second run may start only once the first has the port. Its waiting message is taken as the
  // sign; without this step the two would race and the wrong one could be refused. The holder's 20
  // second limit outlasts both of the short runs that follow.
  ASSERT_TRUE(test::RunUntilTrue([&] { return holder->Err().find("waiting for a target") != std::string::npos; }, 5.0))
      << holder->Err();
  auto cli = RunCli({"program", "-P", pty.Path(), "-f", kExamples + "/blink/blink.hex", "--timeout", "2"});
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find("Error Opening " + pty.Path()), std::string::npos) << cli->Err();
  EXPECT_NE(cli->Err().find("another program"), std::string::npos) << cli->Err();

  // The JSON line a script reads: kind "held", never "stale-lock" or "open".
  auto json = RunCli({"program", "-P", pty.Path(), "-f", kExamples + "/blink/blink.hex", "--timeout", "2", "--json"});
  EXPECT_EQ(json->ExitCode(), 1);
  const std::vector<std::string> lines = Lines(json->Out());
  ASSERT_EQ(lines.size(), 1u) << json->Out();
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[0])).object();
  EXPECT_EQ(o["port"].toString().toStdString(), pty.Path());
  EXPECT_EQ(o["result"].toString(), "failed");
  EXPECT_EQ(o["kind"].toString(), "held") << lines[0];
  EXPECT_NE(o["error"].toString().toStdString().find("Error Opening " + pty.Path()), std::string::npos) << lines[0];
}

TEST_F(CliRun, AnOpenFailureGetsTheAdviceOfItsKind) {
  struct Case {
    std::string port, says, advice;
  };
  // The first path does not exist, so opening it fails. /dev/null can be opened but is no
  // terminal, so reading its serial settings fails. Both end with code 1, and the advice is what
  // tells them apart for the user.
  const Case cases[] = {
      {"/dev/tarvex-no-such-port", "Error Opening /dev/tarvex-no-such-port (No such file or directory)",
       ": is the adapter plugged in?"},
      {"/dev/null", "Get COMM Port Status ERROR! (", ": is it a serial port, and does it take"},
  };
  for (const Case& c : cases) {
    auto cli = RunCli({"program", "-P", c.port, "-f", kExamples + "/blink/blink.hex", "--timeout", "2"});
    EXPECT_EQ(cli->ExitCode(), 1) << c.port;
    EXPECT_NE(cli->Err().find(c.says), std::string::npos) << cli->Err();
    EXPECT_NE(cli->Err().find(c.advice), std::string::npos) << cli->Err();
  }
}

// The time-out is bounded from both sides: a second counted short or long shows.
TEST_F(CliRun, NoTargetAtAllTimesOutWithAdviceInOrder) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto cli = RunCli({"program", "-P", pty.Path(), "-b", "19200", "-f", kExamples + "/blink/blink.hex", "--timeout", "2"});
  EXPECT_EQ(cli->ExitCode(), 1);
  const std::string err = cli->Err();
  EXPECT_NE(err.find(pty.Path() + ": waiting for a target at 19200 baud (-b)"), std::string::npos) << err;
  EXPECT_NE(err.find("no target answered on " + pty.Path() + " within 2 s at 19200 baud (-b). Likely causes: "
                     "1) the board was not reset"),
            std::string::npos)
      << err;
  const size_t reset = err.find("not reset"), rate = err.find("another rate than 19200"),
               other = err.find("another bootloader");
  // The causes must come in this order. find gives npos, the largest value, for a text that is
  // absent: without the first or second text a comparison already fails, but an absent third one
  // would still satisfy rate < other, hence the separate check.
  EXPECT_TRUE(reset < rate && rate < other && other != std::string::npos) << err;
  EXPECT_NE(err.find("firmware/README.md"), std::string::npos) << err;
  // With --timeout 2 the wall time must lie from 2 up to 4 seconds; the upper margin leaves room
  // for starting and ending the process.
  EXPECT_GE(cli->WallS(), 2.0);
  EXPECT_LT(cli->WallS(), 4.0);
}

struct BadFileCase {
  const char* what;
  std::vector<std::string> files;  // -f / -e and their paths
  const char* says;
};

class CliBadFile : public CliRun, public ::testing::WithParamInterface<BadFileCase> {};

// The -r option makes this test sharp: it sends a reset text when the port is used, so a quiet
// pseudo-terminal shows that the files were checked first. The far end is read after the run is
// over.
TEST_P(CliBadFile, ExitsWith2BeforeAnyByteIsSent) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  std::vector<std::string> args = {"program", "-P", pty.Path(), "-r", "--timeout", "2"};
  args.insert(args.end(), GetParam().files.begin(), GetParam().files.end());
  auto cli = RunCli(args);
  EXPECT_EQ(cli->ExitCode(), 2) << cli->Err();
  EXPECT_NE(cli->Err().find(GetParam().says), std::string::npos) << cli->Err();
  EXPECT_TRUE(pty.Receive(1, 100).empty()) << "a byte went out";
}

// A folder given as a file gets the same message as a path that does not exist. The ELF texts stop
// before the processor name because that depends on the machine running the tests. The empty file
// keeps its .hex name, so the BIN message also shows that --format decides how it is read, not the
// extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliBadFile,
    ::testing::Values(
        BadFileCase{"broken_flash", {"-f", Fixture("bad_checksum_line3.hex")}, "Error in HEX File Line #3"},
        BadFileCase{"missing_flash", {"-f", "/tmp/tarvex-no-such-file.hex"}, "does not exist"},
        BadFileCase{"folder_as_flash", {"-f", "/tmp"}, "does not exist"},
        BadFileCase{"broken_eeprom",
                    {"-f", kExamples + "/blink/blink.hex", "-e", Fixture("eeprom_bad_checksum_line2.hex")},
                    "Error in EEPROM HEX File Line #2"},
        // A program built for this computer, not for the AVR.
        BadFileCase{"elf_for_another_processor", {"-f", "/bin/true"},
                    "the flash file /bin/true is broken: Error in ELF File: made for "},
        BadFileCase{"elf_for_another_processor_as_eeprom", {"-e", "/bin/true"}, "Error in EEPROM ELF File: made for "},
        BadFileCase{"empty_bin", {"--format", "bin", "-f", Fixture("empty_file.hex")},
                    "Error in BIN File: the file is empty"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CliRun, UnreadableFileExitsWith2) {
  if (::geteuid() == 0) {
    // root reads every file: make one that cannot be read in any case.
    const std::string fifo = dir + "/fifo.hex";
    // Root ignores permission bits, so a named pipe stands in for the unreadable file. Opening a
    // pipe for reading normally blocks until a writer comes, and there is none here: a program
    // that simply opened it would hang and miss the 10 second limit given to the run below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    TestPty pty;
    auto cli = RunCli({"program", "-P", pty.Path(), "-f", fifo, "--timeout", "2"}, 10.0);
    EXPECT_EQ(cli->ExitCode(), 2) << cli->Err();
    EXPECT_NE(cli->Err().find("Cannot read Flash Hex File"), std::string::npos) << cli->Err();
    EXPECT_TRUE(pty.Receive(1, 100).empty());
    return;
  }
  const std::string file = dir + "/locked.hex";
  // Works on a copy so that the example itself keeps its permissions. The clean-up can still
  // delete the copy after its mode is set to 0, since removing a file depends on the folder's
  // permissions and not on the file's.
  std::filesystem::copy_file(kExamples + "/blink/blink.hex", file);
  ::chmod(file.c_str(), 0);
  TestPty pty;
  auto cli = RunCli({"program", "-P", pty.Path(), "-f", file, "--timeout", "2"});
  EXPECT_EQ(cli->ExitCode(), 2) << cli->Err();
}

// Our bootloader takes lock bits only after a page or a record: -l alone is refused
// before the port is opened (no reset text goes out), saying why and what to give.
TEST_F(CliRun, LockBitsAloneAreRefusedBeforeThePortOpens) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  // Tries the bare command and one that names the protocol and sets no limit on the number of
  // boards; the refusal must be the same for both.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--protocol", "tarvex", "-n", "0"}}) {
    std::vector<std::string> args = {"program", "-P", pty.Path(), "-l", "2,1", "-r"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 2) << cli->Err();
    // Compares the whole error stream, not a part of it, so a further line such as the one about
    // waiting for a target would fail the test. Together with the silent pseudo-terminal, despite
    // -r, this shows that the port was left alone.
    EXPECT_EQ(cli->Err(),
              "tarvex-cli program: lock bits alone (-l) are refused by our bootloader: it takes lock bits only from a "
              "host that has sent it a flash page or an EEPROM byte first, since a lock byte on its own is what noise "
              "on the line can make, so it would take nothing and start its application. Give the flash or EEPROM "
              "image with the lock bits (-f FILE or -e FILE beside -l)\n");
    EXPECT_TRUE(pty.Receive(1, 300).empty());
  }
}

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  const char* says;
};

class CliUsage : public CliRun, public ::testing::WithParamInterface<UsageCase> {};

// The text may come on either stream, so both are joined before the search. The exit code must be
// 2 in each case, apart from the 1 used when a port or a board fails.
TEST_P(CliUsage, ExitsWith2AndSaysWhy) {
  std::vector<std::string> args = GetParam().args;
  auto cli = RunCli(args);
  EXPECT_EQ(cli->ExitCode(), 2);
  EXPECT_NE((cli->Err() + cli->Out()).find(GetParam().says), std::string::npos) << cli->Err();
}

// Many cases give only -l 1,1, which is itself refused with code 2. The code alone would therefore
// not show which check spoke, and the expected text has to. Among the port cases, null stands for
// /dev/null, and a link or a detour through .. counts as the device it leads to, so one device
// cannot be listed twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{"zero_baud", {"program", "-P", "/dev/null", "-b", "0", "-l", "1,1"}, "0 baud is not a rate"},
        UsageCase{"negative_baud", {"program", "-P", "/dev/null", "-b", "-9600", "-l", "1,1"}, "-9600 baud is not a rate"},
        UsageCase{"reset_line", {"program", "-P", "/dev/null", "--reset-line", "cts", "-l", "1,1"},
                  "--reset-line wants dtr or rts, not cts"},
        UsageCase{"same_port_twice", {"program", "-P", "/dev/null", "-P", "null", "-l", "1,1"},
                  "port null given twice (as /dev/null)"},
        UsageCase{"same_port_by_link", {"program", "-P", "/dev/stdin", "-P", "/proc/self/fd/0", "-l", "1,1"},
                  "given twice"},
        UsageCase{"lock_mode_5", {"program", "-P", "/dev/null", "-l", "5,1"}, "modes 1 to 4"},
        UsageCase{"lock_one_mode", {"program", "-P", "/dev/null", "-l", "2"}, "modes 1 to 4"},
        UsageCase{"nothing_to_do", {"program", "-P", "/dev/null"}, "nothing to program"},
        UsageCase{"no_port", {"program", "--settings", "/tmp/tarvex-no-such.INI", "-l", "1,1"}, "no port given"},
        UsageCase{"negative_count", {"program", "-P", "/dev/null", "-l", "1,1", "-n", "-1"},
                  "--count: -1 is not a number of targets (0 or more)"},
        UsageCase{"negative_timeout", {"program", "-P", "/dev/null", "-l", "1,1", "--timeout", "-2"},
                  "--timeout: -2 is not a number of seconds (0 or more)"},
        // One device under two names: the short name and the path, or a detour.
        UsageCase{"short_and_full_name", {"program", "-P", "/dev/ptmx", "-P", "ptmx", "-l", "1,1"},
                  "port ptmx given twice"},
        UsageCase{"detour_to_the_same_device", {"program", "-P", "/dev/null", "-P", "/dev/../dev/null", "-l", "1,1"},
                  "port /dev/../dev/null given twice"},
        UsageCase{"unknown_option", {"program", "--frobnicate"}, "frobnicate"},
        // An option where a value should be: said as such, never taken as the value.
        UsageCase{"port_followed_by_an_option",
                  {"program", "-P", "--protocol", "stk500v1", "-f", kExamples + "/blink/blink.hex"},
                  "-P needs a port (ttyUSB0, COM3, /dev/pts/4), but --protocol came where the port goes"},
        UsageCase{"port_at_the_end", {"program", "-f", kExamples + "/blink/blink.hex", "-P"},
                  "-P needs a port (ttyUSB0, COM3, /dev/pts/4), but nothing follows it"},
        UsageCase{"erase_habit", {"program", "-P", "/dev/null", "-e", "-f", kExamples + "/blink/blink.hex"},
                  "-e names the EEPROM file to program (-e FILE), but -f came where the file goes. There is no erase "
                  "option"},
        UsageCase{"inspect_file_missing", {"inspect", "-f", "--page-size", "64"},
                  "tarvex-cli inspect: -f needs a value (TEXT), but --page-size came where the value goes"},
        UsageCase{"unknown_format", {"program", "-P", "/dev/null", "-l", "1,1", "--format", "srec"}, "srec"},
        UsageCase{"no_command", {}, "subcommand"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CliRun, TakesPortRateAndResetTextFromTheWindowsSettings) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  const std::string ini = dir + "/tarvex.INI";
  {
    // The stream lives in a block of its own so that it is flushed and closed before the program
    // reads the file.
    std::ofstream out(ini);
    out << "[Comm]\nPort=" << pty.Path() << "\nBaudRate ItemIndex=7\nBaudRate=9600\n[Protocol]\nReset=HELLO\n";
  }
  // Neither -P nor -b is given, so the port and 9600 baud can come only from the file. The error
  // text has to name that file as the source of the rate, and -r sends the Reset= text from it.
  auto cli = RunCli({"program", "--settings", ini, "-f", Avr("avrgcc_atmega32_pages128.hex"), "-r", "--timeout", "1"});
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find("no target answered on " + pty.Path() + " within 1 s at 9600 baud (the window's settings, " +
                            ini + ")"),
            std::string::npos)
      << cli->Err();
  const std::vector<uint8_t> got = pty.Receive(5, 500);
  EXPECT_EQ(std::string(got.begin(), got.end()), "HELLO");
}

// Without --settings the window's rate (its default is 1200) and protocol are not used,
// but its port is, from the same file the window uses.
TEST_F(CliRun, TheWindowsRateAndProtocolAreTakenOnlyWithSettings) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  std::filesystem::create_directories(dir + "/config/tarvex");
  {
    std::ofstream out(dir + "/config/tarvex/tarvex.INI");
    out << "[Comm]\nPort=" << pty.Path() << "\nBaudRate ItemIndex=4\nBaudRate=1200\nProtocol=Auto\n";
  }
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copies the value at once, because a later setenv may invalidate the pointer that getenv
  // returned. After that, old serves only to tell a variable that was set from one that was not.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  const std::string flash = Avr("avrgcc_atmega32_pages128.hex");
  // The child processes inherit the changed environment, so both runs have to come between setting
  // the variable and restoring it. The first has neither --settings nor -P and must still find the
  // port through the folder the variable names.
  auto cli = RunCli({"program", "-f", flash, "--timeout", "1"});
  auto withSettings = RunCli({"program", "--settings", dir + "/config/tarvex/tarvex.INI", "-f", flash, "--timeout", "1"});
  // A variable that was not set before is removed again rather than left empty, so the tests that
  // run later in this process see the environment they would have seen anyway.
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find(pty.Path() + ": waiting for a target at 115200 baud (default), protocol tarvex (default)"),
            std::string::npos)
      << cli->Err();
  const std::string file = dir + "/config/tarvex/tarvex.INI";
  EXPECT_NE(withSettings->Err().find("at 1200 baud (the window's settings, " + file + "), protocol auto (the window's "
                                     "settings, " + file + ")"),
            std::string::npos)
      << withSettings->Err();
}

// With --settings the window's [Comm] Protocol= is the default of --protocol, as its rate
// is; the waiting line says where the protocol came from.
TEST_F(CliRun, TakesTheProtocolFromTheWindowsSettings) {
  struct Case {
    const char* value;             // Protocol= in the file; nullptr: no such key
    std::vector<std::string> args;  // beside -P and --settings
    std::string said;              // in the waiting (or syncing) line
  };
  const std::string ini = dir + "/tarvex.INI";
  const std::string flash = Avr("avrgcc_atmega32_pages128.hex");
  // The file's value is matched regardless of capitals and surrounding blanks: STK500v1 is
  // reported as stk500v1 and " auto " as auto. An explicit --protocol wins over the file. A value
  // that names no protocol falls back to tarvex, and the message quotes it. The first case has no
  // --timeout and must still give up within RunCli's 30 seconds.
  const std::vector<Case> cases = {
      {"STK500v1", {"-f", flash},
       "syncing at 115200 baud (default), protocol stk500v1 (the window's settings, " + ini + ")"},
      {" auto ", {"-f", flash, "--timeout", "1"},
       "waiting for a target at 115200 baud (default), protocol auto (the window's settings, " + ini + ")"},
      {"STK500v1", {"-f", flash, "--protocol", "tarvex", "--timeout", "1"}, "protocol tarvex (--protocol)"},
      {nullptr, {"-f", flash, "--timeout", "1"}, "baud (default), protocol tarvex (default)"},
      {"xmodem", {"-f", flash, "--timeout", "1"},
       "protocol tarvex (default: Protocol=xmodem in " + ini + " is no protocol)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "no key");
    TestPty pty;
    ASSERT_TRUE(pty.Ok());
    {
      std::ofstream out(ini);
      out << "[Comm]\nPort=" << pty.Path() << "\n";
      if (c.value) out << "Protocol=" << c.value << "\n";
    }
    std::vector<std::string> args = {"program", "--settings", ini};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto cli = RunCli(args);
    // No board is attached, so the runs end with 1 whatever the protocol. What the cases check is
    // the line printed beforehand, which says which protocol was chosen and where it came from.
    EXPECT_EQ(cli->ExitCode(), 1);
    EXPECT_NE(cli->Err().find(pty.Path() + ": "), std::string::npos) << cli->Err();
    EXPECT_NE(cli->Err().find(c.said), std::string::npos) << cli->Err();
  }
  // A refusal the window's protocol causes names it.
  {
    std::ofstream out(ini);
    out << "[Comm]\nPort=/dev/null\nProtocol=STK500v1\n";
  }
  // An attempt to use /dev/null as a port would end with 1, as the test of open failures shows.
  // Code 2 therefore means that the combination was refused before the port mattered.
  auto refused = RunCli({"program", "--settings", ini, "-f", flash, "-l", "1,1"});
  EXPECT_EQ(refused->ExitCode(), 2);
  EXPECT_NE(refused->Err().find("lock bits (-l) cannot be set through an STK500v1 bootloader (the protocol from the "
                                "window's settings, " + ini + ")"),
            std::string::npos)
      << refused->Err();
}

// Rates beyond the window's list (our firmware runs at 250000 on a 16 MHz chip),
// and a reset line asked of a pty, which has none: it says so and goes on.
TEST_F(CliRun, AnyRateThePortTakesAndAResetLineAPtyLacks) {
  std::string pty;
  // Giving --baud keeps StartTarget from adding --baud 0, so the board runs at the same 250000 as
  // the host.
  auto target = StartTarget("t", {"--device", "ATmega16", "--wants", "flash", "--baud", "250000"}, pty);
  const std::string flash = Avr("avrgcc_atmega32_pages128.hex");
  auto cli = RunCli({"program", "-P", pty, "-b", "250000", "--reset-line", "dtr", "-f", flash, "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  // Lacking a DTR line is reported but is not an error: the run goes on, programs the board and
  // exits with 0. The message tells the user that the reset has to be done by hand.
  EXPECT_NE(cli->Err().find(pty + " has no DTR line to pulse"), std::string::npos) << cli->Err();
  EXPECT_NE(cli->Err().find(": the DTR pulse reset nothing; reset the board by hand"), std::string::npos) << cli->Err();
  EXPECT_NE(cli->Err().find("at 250000 baud (-b)"), std::string::npos) << cli->Err();
  ExpectTargetDone(*target);
  ExpectFlash(dir + "/t", flash, 128);
}

// The board's UART runs at its --baud and hears the host at the rate the host set:
// a -b far from it garbles the bytes both ways, and the host gets the advice for a
// board that does not answer, never a success. Close enough, it programs as at the
// board's own rate.
struct RateCase {
  const char* name;
  const char* targetBaud;
  const char* hostBaud;
  // Selects between two sets of checks: true expects a normally programmed board, false a time-out
  // on the host, code 1 from the board and a flash still at 0xFF.
  bool works;
};
// gtest finds this overload through the argument's namespace, so it has to stay in the same one as
// RateCase. Without it, a failing case would be shown as raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << "board at " << c.targetBaud << ", -b " << c.hostBaud; }
class CliRates : public CliRun, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CliRates, OnlyAHostNearTheBoardsRateProgramsIt) {
  const RateCase& c = GetParam();
  std::string pty;
  auto target = StartTarget("t", {"--device", "ATmega16", "--wants", "flash", "--baud", c.targetBaud}, pty);
  const std::string flash = kExamples + "/blink/blink.hex";
  auto cli = RunCli({"program", "-P", pty, "-b", c.hostBaud, "-f", flash, "--timeout", "2", "--json"});
  const std::vector<std::string> lines = Lines(cli->Out());
  // The working case ends here with return, because the checks below describe a board that was
  // never reached.
  if (c.works) {
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ExpectTargetDone(*target);
    ExpectFlash(dir + "/t", flash, 128);
    return;
  }
  EXPECT_EQ(cli->ExitCode(), 1) << cli->Out() << cli->Err();
  // Fatal, since lines[0] is parsed next. The one line expected is the failure of the port, with
  // its kind; no result line for a board may stand beside it.
  ASSERT_EQ(lines.size(), 1u) << "no target was served: " << cli->Out();
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[0])).object();
  EXPECT_EQ(o["result"].toString(), "failed") << lines[0];
  EXPECT_EQ(o["kind"].toString(), "timeout") << lines[0];
  EXPECT_NE(o["error"].toString().toStdString().find("no target answered on " + pty + " within 2 s at " +
                                                     c.hostBaud + " baud (-b)"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(target->Wait(10.0));
  EXPECT_EQ(target->ExitCode(), 1);
  // The board's own error output must name both rates, which shows that it failed over the
  // difference in speed and not for some other reason.
  EXPECT_NE(target->Err().find(std::string("to ") + c.hostBaud + " baud, the target runs at " + c.targetBaud),
            std::string::npos)
      << target->Err();
  EXPECT_NE(target->Err().find("beyond what a receiver takes, the bytes are garbled"), std::string::npos)
      << target->Err();
  const std::vector<uint8_t> written = ReadBytes(dir + "/t/flash.bin");
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](uint8_t b) { return b == 0xFF; })) << "flash written";
}

// The failing pairs are far apart: 57600 to 115200 is a factor of 2, 115200 to 9600 a factor of
// 12, 115200 to 250000 about 2.2. The last pair, 60000 to 57600, is about 4 percent off and has to
// work just like equal rates.
INSTANTIATE_TEST_SUITE_P(Rates, CliRates,
                         ::testing::Values(RateCase{"old_57600_board_at_115200", "57600", "115200", false},
                                           RateCase{"115200_board_at_9600", "115200", "9600", false},
                                           RateCase{"115200_board_at_250000", "115200", "250000", false},
                                           RateCase{"57600_board_at_57600", "57600", "57600", true},
                                           RateCase{"57600_board_at_60000", "57600", "60000", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bench reads one stream: every port that fails has its line there.
TEST_F(CliRun, EveryFailingPortGivesAJsonLine) {
  TestPty silent;
  ASSERT_TRUE(silent.Ok());
  std::string vanishing;
  auto target = StartTarget("t", {"--device", "ATmega32", "--wants", "flash", "--vanish-after", "4"}, vanishing);
  const std::string missing = dir + "/ttyGONE";
  // Three ports fail in three ways within one run: one does not exist, one stays silent until the
  // 2 second limit, one disappears during programming. A failure on one must not keep the others
  // from being reported.
  auto cli = RunCli({"program", "-P", missing, "-P", silent.Path(), "-P", vanishing, "-f",
                     Avr("avrgcc_atmega32_pages128.hex"), "--json", "--timeout", "2"});
  EXPECT_EQ(cli->ExitCode(), 1);
  std::map<std::string, std::string> kinds;
  int targetLines = 0;
  for (const std::string& line : Lines(cli->Out())) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    // A line that is not JSON parses to an empty object, so this check also catches plain text
    // mixed into the stream.
    ASSERT_FALSE(o.isEmpty()) << line;
    EXPECT_EQ(o["result"].toString(), "failed") << line;
    EXPECT_FALSE(o["error"].toString().isEmpty()) << line;
    // Two sorts of line are told apart by the field kind: with it the line is about a port,
    // without it about a board. The vanishing port produces one of each, so four lines are
    // expected in total.
    if (o.contains("kind")) kinds[o["port"].toString().toStdString()] = o["kind"].toString().toStdString();
    else ++targetLines;
  }
  EXPECT_EQ(kinds[missing], "not-found") << cli->Out();
  EXPECT_EQ(kinds[silent.Path()], "timeout") << cli->Out();
  EXPECT_EQ(kinds[vanishing], "vanished") << cli->Out();
  // Comes after the three lookups and catches a line for a port that was not asked for.
  EXPECT_EQ(kinds.size(), 3u) << cli->Out();
  EXPECT_EQ(targetLines, 1) << cli->Out();  // the board that vanished mid-flash
}

TEST_F(CliRun, HelpShowsTheDefaultsAndTheExitCodesAndPortsListInJson) {
  auto help = RunCli({"program", "--help"});
  EXPECT_EQ(help->ExitCode(), 0);
  const std::string text = help->Out();
  for (const char* part : {"Default: 115200", "--timeout FLOAT:>= 0=30", "-n,--count INT:>= 0=1",
                           "Default: none, RTS held off", "Exit status: 0 when every target", "1 when a target",
                           "2 for bad usage or a HEX file that is missing, unreadable or broken"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  auto ports = RunCli({"ports", "--json"});
  EXPECT_EQ(ports->ExitCode(), 0);
  // When no line is printed, as may happen on a machine without serial ports, only the exit code
  // is checked. Otherwise each line has to carry the three fields, whatever their values.
  for (const std::string& line : Lines(ports->Out())) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    EXPECT_TRUE(o.contains("port") && o.contains("device") && o.contains("usb")) << line;
  }
}

// `parts` is what the shell completions offer for -p: it must be the very set -p takes.
TEST_F(CliRun, PartsListsExactlyTheChipsThatDashPTakes) {
  auto parts = RunCli({"parts"});
  ASSERT_EQ(parts->ExitCode(), 0) << parts->Err();
  const std::vector<std::string> lines = Lines(parts->Out());
  // The first line is the heading, so more than one line is needed for at least one chip to be
  // listed. The loop below starts at 1 for the same reason.
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("PART ", 0), 0u) << lines[0];
  std::set<std::string> listed;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    std::string part, name, s0, s1, s2;
    row >> part >> name >> s0 >> s1 >> s2;
    // insert reports through second whether the value was new, so a code printed twice fails here,
    // where the set on its own would swallow it.
    EXPECT_TRUE(listed.insert(part).second) << part << " listed twice";
    EXPECT_EQ(s0, "1E") << lines[i];  // Atmel's maker byte opens every signature
    // The code and the chip's name both name it to -p: the usage checks pass and the
    // run gets as far as the port.
    for (const std::string& given : {part, name}) {
      // The port named here does not exist, which makes the exit code tell how far the run got: 1
      // means that it reached the port, so the name was accepted, while a refused part ends with
      // 2.
      auto run = RunCli({"program", "--protocol", "stk500v1", "-p", given, "-P", dir + "/no-such-port", "-f",
                         kExamples + "/blink/blink.hex", "--timeout", "1"});
      EXPECT_EQ(run->ExitCode(), 1) << given << ": " << run->Err();
      EXPECT_EQ(run->Err().find("unknown part"), std::string::npos) << run->Err();
    }
  }
  auto unknown = RunCli({"program", "--protocol", "stk500v1", "-p", "m999", "-P", "/dev/null", "-f",
                         kExamples + "/blink/blink.hex"});
  EXPECT_EQ(unknown->ExitCode(), 2);
  const std::string err = unknown->Err();
  const size_t known = err.find("known: ");
  ASSERT_NE(known, std::string::npos) << err;
  std::set<std::string> accepted;
  // Skips the 7 characters of "known: " and treats everything up to the end of the error stream as
  // the list.
  std::istringstream list(err.substr(known + 7));
  for (std::string part; std::getline(list, part, ',');) {
    // The pieces between commas still carry a leading blank, and the last one a line end: " x2\n"
    // becomes "x2". For a piece of blanks only, the first erase removes everything and the second
    // has nothing left to do, as npos + 1 is 0.
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(" \n") + 1);
    accepted.insert(part);
  }
  // Both are sets, so the order of the two lists does not matter, but a chip that stands in only
  // one of them fails the test.
  EXPECT_EQ(listed, accepted);
}

TEST_F(CliRun, RunsUntilTerminatedWithCountZero) {
  // A third board would start a second after the second ends: the stop comes between them.
  std::string pty;
  auto target = StartTarget(
      "t", {"--device", "ATmega88", "--wants", "flash", "--sessions", "3", "--start-delay-ms", "1000"}, pty);
  const std::string flash = Avr("avrgcc_atmega88_pages64.hex");
  // Cli is used instead of RunCli because with -n 0 the run does not end by itself; the signal
  // below ends it.
  auto cli = Cli({"program", "-P", pty, "-f", flash, "-n", "0", "--json", "--timeout", "0"});
  ASSERT_TRUE(test::RunUntilTrue([&] { return Lines(cli->Out()).size() >= 2; }, 10.0)) << cli->Out();
  ::kill(cli->Pid(), SIGTERM);
  ASSERT_TRUE(cli->Wait(5.0));
  // With no number of boards asked for, being terminated is the normal way to finish, so the code
  // is 0. The next test shows the opposite, where boards were still owed.
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  const std::vector<std::string> lines = Lines(cli->Out());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object()["result"].toString(), "ok") << line;
  }
  // The board writes its files after its "@", which the host may report first;
  // timing.json comes last.
  const std::string timing = dir + "/t/session-2/timing.json";
  // The board still has a session to go, so its exit cannot serve as the sign that the files are
  // complete. Polling for the file written last replaces it. exists is asked first because
  // file_size throws for a path that is not there, and the size test rejects a file that was
  // created but not yet filled.
  ASSERT_TRUE(test::RunUntilTrue(
      [&] { return std::filesystem::exists(timing) && std::filesystem::file_size(timing) > 0; }, 5.0));
  ExpectFlash(dir + "/t/session-2", flash, 64);
}

TEST_F(CliRun, AnInterruptWithTargetsStillToServeIsAFailure) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto cli = Cli({"program", "-P", pty.Path(), "-f", kExamples + "/blink/blink.hex", "-n", "2", "--timeout", "0"});
  // Waits for the message so that the signal arrives while the program is waiting for a board and
  // not while it is still starting up.
  ASSERT_TRUE(test::RunUntilTrue([&] { return cli->Err().find("waiting for a target") != std::string::npos; }, 5.0));
  ::kill(cli->Pid(), SIGINT);
  ASSERT_TRUE(cli->Wait(5.0));
  // Two boards were asked for and none was served, so the interruption counts as a failure with
  // code 1, and the message gives both numbers.
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find("interrupted after 0 of 2 targets"), std::string::npos) << cli->Err();
}

// ---------------------------------------------------------------------------
// inspect, anchored to the toolchain's own binary output

struct InspectCase {
  std::string hex;
  int pageSize;
  // The toolchain's binary of the same image, unpadded. It serves as a reference that does not
  // come from the program under test.
  std::string objcopyBin;
};

class CliInspect : public CliRun, public ::testing::WithParamInterface<InspectCase> {};

// Checks the reference that ExpectFlash relies on. If inspect and programming shared a mistake in
// reading a file, the flash tests alone would not notice; this comparison with outside binaries
// would.
TEST_P(CliInspect, BinIsTheToolchainsImagePaddedToWholePages) {
  const InspectCase& c = GetParam();
  const std::vector<uint8_t> bin = FlashReference(c.hex, c.pageSize);
  const std::vector<uint8_t> objcopy = ReadBytes(c.objcopyBin);
  ASSERT_FALSE(objcopy.empty());
  ASSERT_EQ(bin.size() % c.pageSize, 0u);
  ASSERT_GE(bin.size(), objcopy.size());
  // The padding must stay below one page. An image of 100 bytes at 64 per page becomes 128, a
  // difference of 28; a difference of 64 or more would mean a page too many.
  EXPECT_LT(bin.size() - objcopy.size(), static_cast<size_t>(c.pageSize));
  EXPECT_TRUE(std::equal(objcopy.begin(), objcopy.end(), bin.begin()));
  EXPECT_TRUE(std::all_of(bin.begin() + static_cast<long>(objcopy.size()), bin.end(),
                          [](uint8_t b) { return b == 0xFF; }));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CliInspect,
                         ::testing::Values(InspectCase{Avr("avrgcc_atmega88_pages64.hex"), 64,
                                                       Avr("avrgcc_atmega88_pages64.bin")},
                                           InspectCase{Avr("avrgcc_atmega32_pages128.hex"), 128,
                                                       Avr("avrgcc_atmega32_pages128.bin")},
                                           InspectCase{Avr("avrgcc_atmega1280_pages256.hex"), 256,
                                                       Avr("avrgcc_atmega1280_pages256.bin")}));

TEST_F(CliRun, InspectRecordsAreTheEepromBytesWithTheirChecksums) {
  const std::string records = dir + "/records.bin";
  auto inspect = RunCli({"inspect", "-e", Avr("avrgcc_eeprom.hex"), "--records", records});
  ASSERT_EQ(inspect->ExitCode(), 0) << inspect->Err();
  EXPECT_NE(inspect->Out().find("EEPROM Hex File OK"), std::string::npos);
  const std::vector<uint8_t> r = ReadBytes(records);
  const std::vector<uint8_t> objcopy = ReadBytes(Avr("avrgcc_eeprom.bin"));
  // Four bytes per EEPROM byte. The check is fatal because the loop takes pointers into r on the
  // strength of it.
  ASSERT_EQ(r.size(), objcopy.size() * 4);
  for (size_t k = 0; k < objcopy.size(); ++k) {
    const uint8_t* rec = &r[k * 4];
    // The records must run from address 0 upwards without gaps, so the address in record k is k
    // itself.
    EXPECT_EQ(rec[0] * 256u + rec[1], k);
    EXPECT_EQ(rec[2], objcopy[k]);
    // The checksum is the sum of the two address bytes and the data, cut to 8 bits: for 01 02 FF
    // the sum is 0x102 and the byte is 02.
    EXPECT_EQ(rec[3], static_cast<uint8_t>(rec[0] + rec[1] + rec[2]));
  }
}

struct InspectExitCase {
  const char* what;
  std::vector<std::string> args;
  // inspect separates two kinds of failure: 1 when the file was read and found broken, 2 when it
  // does not exist or an option is wrong. The program command answers 2 even for a broken file, as
  // the bad-file cases above show with the same fixture.
  int exitCode;
  const char* says;
};

class CliInspectExit : public CliRun, public ::testing::WithParamInterface<InspectExitCase> {};

// Success is reported on one stream and errors may come on the other, so the text is searched in
// both. The good case keeps the failing ones honest by showing that code 0 and the OK line do
// occur.
TEST_P(CliInspectExit, SaysWhatTheReaderSays) {
  auto cli = RunCli(GetParam().args);
  EXPECT_EQ(cli->ExitCode(), GetParam().exitCode) << cli->Out() << cli->Err();
  EXPECT_NE((cli->Out() + cli->Err()).find(GetParam().says), std::string::npos) << cli->Out() << cli->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliInspectExit,
    ::testing::Values(
        InspectExitCase{"good", {"inspect", "-f", Fixture("gap_between_sections.hex"), "--page-size", "64"}, 0,
                        "Flash Hex File OK"},
        InspectExitCase{"bad_line", {"inspect", "-f", Fixture("bad_checksum_line3.hex"), "--page-size", "64"}, 1,
                        "Error in HEX File Line #3"},
        InspectExitCase{"eeprom_bad_line", {"inspect", "-e", Fixture("eeprom_bad_line4.hex")}, 1,
                        "Error in EEPROM HEX File Line #4"},
        InspectExitCase{"missing", {"inspect", "-f", "/tmp/tarvex-none.hex", "--page-size", "128"}, 2,
                        "does not exist"},
        InspectExitCase{"odd_page_size", {"inspect", "-f", Fixture("gap_between_sections.hex"), "--page-size", "100"},
                        2, "--page-size must be"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarvex
