// tarvex-cli programs the bootloader of firmware/ on simulated chips (tarvex-avrsim):
// every memory dumped when the application starts must equal the images byte for
// byte, and the chip must have met no hazard (overrun, busy RWW read, refused SPM).

#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>

#include "LockBits.h"
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "SimSupport.h"

namespace tarvex::test {
namespace {

const std::string kCli = TARVEX_CLI_EXE;

std::string Image(const std::string& name) { return kImageDir + "/" + name; }
std::string BootBin(const std::string& build) { return kImageDir + "/boot-" + build + ".bin"; }

std::string LockText(int appMode, int bootMode) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", ComposeLockBytes(appMode - 1, bootMode - 1)[0]);
  return text;
}

class FirmwareCli : public SimFixture {
 protected:
  FirmwareCli() : SimFixture("tarvex-fw-test", 150) {}

  std::unique_ptr<Process> Cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return std::make_unique<Process>(args, tmp.Path(), "cli" + std::to_string(++clis));
  }

  // The JSON lines of a finished cli run: one per target served, or one per port
  // that stopped on a failure (those carry a "kind" and no "target").
  static std::vector<QJsonObject> JsonLines(Process& cli, bool targets) {
    std::vector<QJsonObject> lines;
    std::istringstream in(cli.Out());
    for (std::string line; std::getline(in, line);) {
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
      if (doc.isObject() && doc.object().contains("target") == targets) lines.push_back(doc.object());
    }
    return lines;
  }
  static std::vector<QJsonObject> Results(Process& cli) { return JsonLines(cli, true); }

  // The dumps of one session against the images; and no hazard met on the way.
  static void ExpectBoard(const std::string& dir, const Chip& chip, const std::string& app, const std::string& lock,
                          const std::string& variant = "") {
    EXPECT_EQ(SimResult(dir), "ok");
    const std::vector<uint8_t> flash = ReadBytes(dir + "/flash.bin");
    const std::vector<uint8_t> wantFlash =
        ExpectedFlash(chip, app.empty() ? "" : Image(app + ".bin"), BootBin(chip.name + variant));
    EXPECT_TRUE(flash == wantFlash) << dir << ": flash: " << FirstDifference(flash, wantFlash);
    const std::vector<uint8_t> eeprom = ReadBytes(dir + "/eeprom.bin");
    const std::vector<uint8_t> wantEeprom = ExpectedEeprom(chip, app.empty() ? "" : Image(app + ".eep.bin"));
    EXPECT_TRUE(eeprom == wantEeprom) << dir << ": EEPROM: " << FirstDifference(eeprom, wantEeprom);
    EXPECT_EQ(Trimmed(ReadText(dir + "/lock.txt")), lock);
    for (const char* hazard : {"uart_overruns", "rww_busy_reads", "ignored_spm", "ignored_eeprom"}) {
      EXPECT_EQ(SimValue(dir, hazard), 0) << dir << ": " << hazard;
    }
    // The application gets timer 1 stopped at 0 without a pending flag, and RXD without
    // the pull-up the bootloader held on it.
    EXPECT_EQ(SimValue(dir, "timer1_flags"), 0) << dir;
    EXPECT_EQ(SimValue(dir, "timer1_count"), 0) << dir;
    EXPECT_EQ(SimValue(dir, "rxd_pullup"), 0) << dir;
    EXPECT_EQ(SimValue(dir, "rxd_pullup_in_bootloader"), 1) << dir;
  }

};

struct ChipCase {
  const char* chip;
  const char* variant;  // "", "-serial" (no pipelining) or "-8mhz" (its clock from the ELF)
  int appMode, bootMode;
  const char* baud = "115200";  // the build's rate, as firmware/README.md gives it
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.chip << c.variant << " -l " << c.appMode << "," << c.bootMode; }

class FirmwareChips : public FirmwareCli, public ::testing::WithParamInterface<ChipCase> {};

// Flash (many pages; past 64 KB on the 128 KB and 256 KB chips), EEPROM and lock bits.
TEST_P(FirmwareChips, CliProgramsEveryMemory) {
  const ChipCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf(c.chip, c.variant));
  const Chip& chip = ChipNamed(c.chip);
  const std::string app = std::string("app-") + c.chip;
  auto board = Board(c.chip, {"--baud", c.baud}, c.variant);
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", c.baud, "-f", Image(app + ".hex"), "-e", Image(app + ".eep"),
                  "-l", std::to_string(c.appMode) + "," + std::to_string(c.bootMode), "-n", "1", "--timeout", "10",
                  "--json"});
  ASSERT_TRUE(cli->Wait(180)) << "tarvex-cli did not finish";
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  EXPECT_TRUE(board->Proc().Wait(10));
  EXPECT_EQ(board->Proc().ExitCode(), 0) << board->Proc().Err();
  const auto results = Results(*cli);
  ASSERT_EQ(results.size(), 1u) << cli->Out();
  EXPECT_EQ(results[0]["result"].toString().toStdString(), "ok");
  EXPECT_EQ(results[0]["device"].toString().toStdString(), chip.shownAs);
  EXPECT_EQ(results[0]["page_size"].toInt(), static_cast<int>(chip.pageBytes));
  EXPECT_EQ(results[0]["repeats"].toInt(), 0);
  ExpectBoard(board->Out(), chip, app, LockText(c.appMode, c.bootMode), c.variant);
  // Among them a UART rate more than 2.5 % off the line's: a chip in the field may not take it.
  EXPECT_EQ(SimValue(board->Out(), "warnings"), 0) << board->Proc().Err();
}

INSTANTIATE_TEST_SUITE_P(Chips, FirmwareChips,
                         ::testing::Values(ChipCase{"atmega8", "", 2, 1}, ChipCase{"atmega88", "", 1, 2},
                                           ChipCase{"atmega168", "", 3, 1}, ChipCase{"atmega328p", "", 2, 2},
                                           ChipCase{"atmega16", "", 4, 3}, ChipCase{"atmega32", "", 1, 4},
                                           ChipCase{"atmega128", "", 2, 1}, ChipCase{"atmega1280", "", 3, 2},
                                           ChipCase{"atmega2560", "", 2, 1}, ChipCase{"atmega324p", "", 3, 1},
                                           ChipCase{"atmega644p", "", 2, 2}, ChipCase{"atmega1284p", "", 1, 3},
                                           ChipCase{"atmega1281", "", 4, 2}, ChipCase{"atmega32", "-serial", 2, 1},
                                           ChipCase{"atmega2560", "-serial", 1, 1},
                                           ChipCase{"atmega328p", "-8mhz", 1, 1, "38400"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.chip) + info.param.variant;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// One command line serves a series of boards on one port: each is a fresh chip.
TEST_F(FirmwareCli, TwoBoardsInARow) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {"--sessions", "2", "--next-board-ms", "100"});
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image("app-atmega328p.hex"), "-e",
                  Image("app-atmega328p.eep"), "-l", "2,1", "-n", "2", "--timeout", "10", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const auto results = Results(*cli);
  ASSERT_EQ(results.size(), 2u) << cli->Out();
  for (const QJsonObject& r : results) EXPECT_EQ(r["result"].toString().toStdString(), "ok");
  for (int session : {1, 2}) ExpectBoard(board->Dir(session), chip, "app-atmega328p", LockText(2, 1));
}

// avr-gcc's ELF output named for both memories, where the HEX files were: the
// board ends up the same.
TEST_F(FirmwareCli, OneElfFileProgramsFlashAndEeprom) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {});
  ASSERT_TRUE(board->Started());
  const std::string elf = Image("app-atmega328p.elf");
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", elf, "-e", elf, "--timeout", "10", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const auto results = Results(*cli);
  ASSERT_EQ(results.size(), 1u) << cli->Out();
  EXPECT_EQ(results[0]["result"].toString().toStdString(), "ok");
  ExpectBoard(board->Out(), chip, "app-atmega328p", "0xFF");
}

struct CorruptCase {
  const char* chip;
  int page;  // the Nth page message
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.chip << " page message " << c.page; }
class FirmwareCorrupt : public FirmwareCli, public ::testing::WithParamInterface<CorruptCase> {};

// A page hit on the wire fails its checksum: the chip asks again and the board ends
// up right.
TEST_P(FirmwareCorrupt, PageCorruptedOnTheWireIsAskedForAgain) {
  const CorruptCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf(c.chip));
  const std::string app = std::string("app-") + c.chip;
  auto board = Board(c.chip, {"--corrupt-page", std::to_string(c.page)});
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image(app + ".hex"), "-n", "1", "--timeout",
                  "30", "--json"});
  ASSERT_TRUE(cli->Wait(180));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const auto results = Results(*cli);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["repeats"].toInt(), 1);
  EXPECT_NE(board->Proc().Err().find("corrupting flash page message " + std::to_string(c.page)), std::string::npos);
  // Only flash was sent: the EEPROM stays erased.
  const Chip& chip = ChipNamed(c.chip);
  const std::vector<uint8_t> flash = ReadBytes(board->Out() + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image(app + ".bin"), BootBin(c.chip));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
}

INSTANTIATE_TEST_SUITE_P(Chips, FirmwareCorrupt,
                         ::testing::Values(CorruptCase{"atmega8", 1}, CorruptCase{"atmega2560", 300}),
                         [](const auto& info) { return std::string(info.param.chip); });

// A page that reads back wrong is written again from the chip's own copy; one that
// is still wrong after three writes stops the board without "@", and the host says so.
TEST_F(FirmwareCli, PageThatDoesNotVerifyIsRewrittenThenGivenUp) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  const std::string app = "app-atmega328p";
  {
    auto board = Board("atmega328p", {"--bad-write", "7:2"});
    ASSERT_TRUE(board->Started());
    auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image(app + ".hex"), "-e",
                    Image(app + ".eep"), "-n", "1", "--timeout", "10"});
    ASSERT_TRUE(cli->Wait(120));
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
    ExpectBoard(board->Out(), chip, app, "0xFF");
    EXPECT_NE(board->Proc().Err().find("page 7 written wrong on purpose"), std::string::npos);
  }
  {
    auto board = Board("atmega328p", {"--bad-write", "7:3", "--time-limit", "8"});
    ASSERT_TRUE(board->Started());
    auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image(app + ".hex"), "-n", "1",
                    "--timeout", "3", "--json"});
    ASSERT_TRUE(cli->Wait(120));
    EXPECT_NE(cli->ExitCode(), 0) << cli->Out();
    const auto results = Results(*cli);
    ASSERT_EQ(results.size(), 1u) << cli->Out() << cli->Err();
    EXPECT_EQ(results[0]["result"].toString().toStdString(), "failed");
    EXPECT_NE(results[0]["error"].toString().toStdString().find("flash"), std::string::npos)
        << results[0]["error"].toString().toStdString();
    const auto ports = JsonLines(*cli, false);
    ASSERT_EQ(ports.size(), 1u) << cli->Out();
    EXPECT_EQ(ports[0]["kind"].toString().toStdString(), "timeout");
    ASSERT_TRUE(board->Proc().Wait(30));
    EXPECT_EQ(board->Proc().Out().find("APP"), std::string::npos) << "the application must not start";
    EXPECT_EQ(SimResult(board->Out()).rfind("failed: time limit", 0), 0u) << SimResult(board->Out());
  }
}

// Lock bits that forbid SPM in the application section hold on the chip: the next
// attempt to program it fails, and is reported as failed.
TEST_F(FirmwareCli, LockedApplicationSectionRefusesTheNextProgramming) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {"--sessions", "2", "--time-limit", "12"});
  ASSERT_TRUE(board->Started());
  auto first = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image("app-atmega328p.hex"), "-l", "2,1",
                    "-n", "1", "--timeout", "10"});
  ASSERT_TRUE(first->Wait(60));
  EXPECT_EQ(first->ExitCode(), 0) << first->Out() << first->Err();
  std::string line;
  ASSERT_TRUE(board->NextLine(line, 20));
  ASSERT_EQ(line.rfind("APP 1 ", 0), 0u) << line;
  EXPECT_EQ(Trimmed(ReadText(board->Dir(1) + "/lock.txt")), LockText(2, 1));
  auto second = Cli({"program", "-P", board->Pty(), "-b", "115200", "-r", "-f", Image("app2-atmega328p.hex"), "-n",
                     "1", "--timeout", "3", "--json"});
  ASSERT_TRUE(second->Wait(60));
  EXPECT_NE(second->ExitCode(), 0) << second->Out();
  const auto results = Results(*second);
  ASSERT_EQ(results.size(), 1u) << second->Out() << second->Err();
  EXPECT_EQ(results[0]["result"].toString().toStdString(), "failed");
  ASSERT_TRUE(board->Proc().Wait(40));
  EXPECT_EQ(board->Proc().Out().find("APP 2"), std::string::npos) << "the half-programmed application must not start";
  EXPECT_GT(SimValue(board->Dir(2), "ignored_spm"), 0) << "SPM refused by the lock bits";
  // The first image's pages stay as they were, except those the bootloader could erase: none.
  const std::vector<uint8_t> flash = ReadBytes(board->Dir(2) + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image("app-atmega328p.bin"), BootBin("atmega328p"));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
}

// An Intel HEX record of bytes at an address (below 64 KB).
std::string HexRecord(uint32_t address, const std::vector<uint8_t>& bytes) {
  char text[16];
  uint8_t sum = static_cast<uint8_t>(bytes.size() + (address >> 8) + address);
  std::string line = ":";
  std::snprintf(text, sizeof text, "%02X%04X00", static_cast<unsigned>(bytes.size()), address & 0xFFFF);
  line += text;
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum = static_cast<uint8_t>(sum + b);
  }
  std::snprintf(text, sizeof text, "%02X\n", static_cast<uint8_t>(-sum));
  return line + text;
}

// The application image with one more record before its end record.
std::string ImageWith(const std::string& dir, const std::string& app, const std::string& record) {
  std::string text = ReadText(Image(app + ".hex"));
  const size_t end = text.find(":00000001FF");
  text.insert(end, record);
  const std::string path = dir + "/" + app + "-plus.hex";
  std::ofstream(path) << text;
  return path;
}

// Data for the boot section is answered but never written: the bootloader stays whole.
TEST_F(FirmwareCli, ImageDataForTheBootSectionIsNotWritten) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  const std::string hex =
      ImageWith(tmp.Path(), "app-atmega328p", HexRecord(chip.flashBytes - chip.bootBytes + 0x80, std::vector<uint8_t>(16, 0x00)));
  auto board = Board("atmega328p", {});
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", hex, "-n", "1", "--timeout", "10", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const std::vector<uint8_t> flash = ReadBytes(board->Out() + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image("app-atmega328p.bin"), BootBin("atmega328p"));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
  EXPECT_EQ(board->Proc().Err().find("boot section itself"), std::string::npos) << board->Proc().Err();
}

struct BeyondCase {
  const char* chip;
  uint32_t address;  // of a record past the chip's flash
};
void PrintTo(const BeyondCase& c, std::ostream* os) { *os << c.chip << " data at " << c.address; }
class FirmwareBeyond : public FirmwareCli, public ::testing::WithParamInterface<BeyondCase> {};

// A page beyond the chip's flash stops the board: no "@", nothing written out there.
// The first page past the end (numbered the chip's page count) is beyond it too.
TEST_P(FirmwareBeyond, ImageDataBeyondTheChipStopsTheBoard) {
  const BeyondCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf(c.chip));
  const Chip& chip = ChipNamed(c.chip);
  const std::string app = std::string("app-") + c.chip;
  const std::string hex = ImageWith(tmp.Path(), app, HexRecord(c.address, std::vector<uint8_t>(16, 0x12)));
  auto board = Board(c.chip, {"--time-limit", "8"});
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", hex, "-n", "1", "--timeout", "3", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  EXPECT_NE(cli->ExitCode(), 0) << cli->Out();
  ASSERT_TRUE(board->Proc().Wait(30));
  EXPECT_EQ(board->Proc().Out().find("APP"), std::string::npos) << "the application must not start";
  EXPECT_EQ(SimValue(board->Out(), "ignored_spm"), 0) << "no SPM aimed outside the flash";
  const std::vector<uint8_t> flash = ReadBytes(board->Out() + "/flash.bin");
  const std::vector<uint8_t> boot = ReadBytes(BootBin(c.chip));
  ASSERT_EQ(flash.size(), chip.flashBytes);
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin() + (chip.flashBytes - chip.bootBytes)))
      << "the bootloader stays";
  EXPECT_TRUE(flash[0] == 0xFF && flash[1] == 0xFF) << "a broken-off transfer leaves no reset vector to start";
}

INSTANTIATE_TEST_SUITE_P(Chips, FirmwareBeyond,
                         ::testing::Values(BeyondCase{"atmega8", 0x3000}, BeyondCase{"atmega8", 0x2000},
                                           BeyondCase{"atmega328p", 0x8000}),
                         [](const auto& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "%s_at_%X", info.param.chip, info.param.address);
                           return std::string(name);
                         });

struct CrashCase {
  const char* chip;
  std::vector<uint8_t> code;  // the application, at 0
  const char* why;            // what the harness says stopped the CPU
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.chip << ": " << c.why; }

class FirmwareCrash : public FirmwareCli, public ::testing::WithParamInterface<CrashCase> {};

// An application that stops the simulated CPU right after "@": the host still reads its
// "@", and the harness ends as after any last session, saying why the CPU stopped.
TEST_P(FirmwareCrash, ApplicationThatStopsTheCpuStillLetsTheHostSeeItsAt) {
  const CrashCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf(c.chip));
  const std::string hex = tmp.Path() + "/crash.hex";
  std::ofstream(hex) << HexRecord(0, c.code) << ":00000001FF\n";
  auto board = Board(c.chip, {});
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", hex, "-n", "1", "--timeout", "10", "--json"});
  ASSERT_TRUE(cli->Wait(60));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  ASSERT_TRUE(board->Proc().Wait(10));
  EXPECT_EQ(board->Proc().ExitCode(), 0) << board->Proc().Err();
  EXPECT_NE(board->Proc().Err().find(c.why), std::string::npos) << board->Proc().Err();
  EXPECT_EQ(SimResult(board->Out()), "ok");
}

const std::vector<uint8_t> kJumpOffTheFlash = {0xFD, 0x95, 0xFF, 0xFF};  // jmp 0x7FFFFE
INSTANTIATE_TEST_SUITE_P(Chips, FirmwareCrash,
                         ::testing::Values(CrashCase{"atmega8", kJumpOffTheFlash, "beyond the flash"},
                                           CrashCase{"atmega168", kJumpOffTheFlash, "beyond the flash"},
                                           CrashCase{"atmega2560", kJumpOffTheFlash, "beyond the flash"},
                                           CrashCase{"atmega328p", {0xF8, 0x94, 0x88, 0x95}, "the CPU stopped"}));  // cli; sleep

// A board with no host starts the application it holds, soon after reset.
TEST_F(FirmwareCli, BoardWithNoHostStartsItsApplication) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {"--start-now", "--app", Image("app-atmega328p.hex"), "--eeprom-init",
                                    Image("app-atmega328p.eep")});
  ASSERT_TRUE(board->Started());
  std::vector<double> appMs;
  ASSERT_TRUE(board->WaitDone(20, &appMs)) << board->Proc().Err();
  ASSERT_EQ(appMs.size(), 1u);
  EXPECT_GT(appMs[0], 50) << "the bootloader waited for a host first";
  EXPECT_LT(appMs[0], 1000) << "well under a second";
  ExpectBoard(board->Out(), chip, "app-atmega328p", "0xFF");
}

// With an erased reset vector there is nothing to start: the bootloader keeps waiting.
TEST_F(FirmwareCli, ErasedChipKeepsWaitingForAHost) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  auto board = Board("atmega328p", {"--start-now", "--time-limit", "3"});
  ASSERT_TRUE(board->Started());
  ASSERT_TRUE(board->Proc().Wait(20));
  EXPECT_EQ(board->Proc().ExitCode(), 1);
  EXPECT_EQ(board->Proc().Out().find("APP"), std::string::npos);
  EXPECT_EQ(SimResult(board->Out()).rfind("failed: time limit", 0), 0u) << SimResult(board->Out());
  EXPECT_GT(SimValue(board->Out(), "simulated_ms"), 1000) << "long enough to have started an application";
}

// The running application hears the reset text, restarts into the bootloader through
// the watchdog, and is programmed again with no hand on the board.
TEST_F(FirmwareCli, ResetTextReprogramsTheRunningApplication) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {"--start-now", "--sessions", "2", "--app", Image("app2-atmega328p.hex"),
                                    "--eeprom-init", Image("app2-atmega328p.eep")});
  ASSERT_TRUE(board->Started());
  std::string line;
  ASSERT_TRUE(board->NextLine(line, 20)) << board->Proc().Err();
  ASSERT_EQ(line.rfind("APP 1 ", 0), 0u) << line;
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-r", "-f", Image("app-atmega328p.hex"), "-e",
                  Image("app-atmega328p.eep"), "-n", "1", "--timeout", "10", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  ExpectBoard(board->Dir(1), chip, "app2-atmega328p", "0xFF");
  ExpectBoard(board->Dir(2), chip, "app-atmega328p", "0xFF");
  // What the bootloader said before the host opened the port is not on the line for it:
  // a host that answered that would send a page to the running application.
  EXPECT_EQ(board->Proc().Err().find("overrun"), std::string::npos) << board->Proc().Err();
}

// A board wired for the line's reset (--external-reset): the host's open of the port is
// the edge (a pty has no modem lines; a real port's open raises DTR), so the running
// application is reprogrammed without the reset text.
TEST_F(FirmwareCli, OpeningThePortResetsABoardWiredForTheLine) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {"--start-now", "--external-reset", "--sessions", "2", "--app",
                                    Image("app2-atmega328p.hex"), "--eeprom-init", Image("app2-atmega328p.eep")});
  ASSERT_TRUE(board->Started());
  std::string line;
  ASSERT_TRUE(board->NextLine(line, 20)) << board->Proc().Err();
  ASSERT_EQ(line.rfind("APP 1 ", 0), 0u) << line;
  auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image("app-atmega328p.hex"), "-e",
                  Image("app-atmega328p.eep"), "-n", "1", "--timeout", "10", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  ExpectBoard(board->Dir(2), chip, "app-atmega328p", "0xFF");
}

struct NoiseCase {
  const char* name;
  const char* noise;  // --noise-at-reset
};
void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.noise; }
class FirmwareNoise : public FirmwareCli, public ::testing::WithParamInterface<NoiseCase> {};

// What a board hears at power-up with nobody there: an unpowered adapter holding RX low
// (a 0x00 with a frame error), a floating header, a terminal's CR. None of it may keep
// the application from starting within the time-out (300 ms) and the noise.
TEST_P(FirmwareNoise, StrayBytesAtPowerUpLeaveTheApplicationStartingInTime) {
  const NoiseCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  auto board = Board("atmega328p", {"--start-now", "--noise-at-reset", c.noise, "--time-limit", "5", "--app",
                                    Image("app-atmega328p.hex"), "--eeprom-init", Image("app-atmega328p.eep")});
  ASSERT_TRUE(board->Started());
  std::vector<double> appMs;
  ASSERT_TRUE(board->WaitDone(20, &appMs)) << "stayed in the bootloader: " << board->Proc().Err();
  ASSERT_EQ(appMs.size(), 1u);
  EXPECT_LT(appMs[0], 400) << "the time-out counts from reset, whatever came";
  // Noise may overrun the receiver while the chip says its codes: not a hazard here.
  const std::vector<uint8_t> flash = ReadBytes(board->Out() + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image("app-atmega328p.bin"), BootBin("atmega328p"));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
  const std::vector<uint8_t> eeprom = ReadBytes(board->Out() + "/eeprom.bin");
  EXPECT_TRUE(eeprom == ExpectedEeprom(chip, Image("app-atmega328p.eep.bin")));
  EXPECT_EQ(SimValue(board->Out(), "pages_erased"), 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, FirmwareNoise,
                         ::testing::Values(NoiseCase{"zero", "00"}, NoiseCase{"cr", "0d"}, NoiseCase{"f0", "f0"},
                                           NoiseCase{"two_zeros", "00,00"}, NoiseCase{"held_low", "00:fe"},
                                           NoiseCase{"a_page_address_then_nothing", "00,05,11"},
                                           NoiseCase{"text", "68,65,6c,6c,6f,0d,0a"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise before the host comes on an erased chip: the chip says its codes again and the
// host that opens later is served as on a quiet line.
TEST_F(FirmwareCli, ErasedChipAfterNoiseServesALateHost) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  for (const char* noise : {"00", "00:fe,0d"}) {
    SCOPED_TRACE(noise);
    auto board = Board("atmega328p", {"--noise-at-reset", noise});
    ASSERT_TRUE(board->Started());
    auto cli = Cli({"program", "-P", board->Pty(), "-b", "115200", "-f", Image("app-atmega328p.hex"), "-e",
                    Image("app-atmega328p.eep"), "-n", "1", "--timeout", "10", "--json"});
    ASSERT_TRUE(cli->Wait(120));
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
    ExpectBoard(board->Out(), chip, "app-atmega328p", "0xFF");
  }
}

struct RateCase {
  const char* name;
  const char* variant;  // the firmware build: "" is 115200
  const char* hostBaud;
  bool works;
  const char* usbFrameMs = "0";
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << "build" << c.variant << " host -b " << c.hostBaud; }
class FirmwareRates : public FirmwareCli, public ::testing::WithParamInterface<RateCase> {};

// The chip's UART runs at the rate its build set; a host at another rate hears garbled
// bytes and gets the advice for a board that does not answer, never a success.
TEST_P(FirmwareRates, OnlyAHostAtTheBuildsRateProgramsTheBoard) {
  const RateCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p", c.variant));
  const Chip& chip = ChipNamed("atmega328p");
  // The pty holds the build's rate until the host sets its own, as an adapter last used
  // with this board would: the chip's first bytes may go out before the host's settings.
  const std::string buildBaud = std::string(c.variant).empty() ? "115200" : std::string(c.variant).substr(1);
  auto board = Board("atmega328p",
                     {"--baud", buildBaud, "--usb-frame-ms", c.usbFrameMs, "--time-limit", c.works ? "60" : "8"},
                     c.variant);
  ASSERT_TRUE(board->Started());
  auto cli = Cli({"program", "-P", board->Pty(), "-b", c.hostBaud, "-f", Image("app-atmega328p.hex"), "-n", "1",
                  "--timeout", c.works ? "10" : "3", "--json"});
  ASSERT_TRUE(cli->Wait(120));
  if (c.works) {
    EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
    // The application section (the rate builds have no reference binary of their own).
    std::vector<uint8_t> flash = ReadBytes(board->Out() + "/flash.bin");
    std::vector<uint8_t> want = ExpectedFlash(chip, Image("app-atmega328p.bin"), BootBin("atmega328p"));
    ASSERT_EQ(flash.size(), want.size());
    flash.resize(chip.flashBytes - chip.bootBytes);
    want.resize(chip.flashBytes - chip.bootBytes);
    EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
    EXPECT_EQ(SimValue(board->Out(), "warnings"), 0) << board->Proc().Err();
    return;
  }
  EXPECT_NE(cli->ExitCode(), 0) << cli->Out();
  EXPECT_TRUE(Results(*cli).empty()) << "no target was served: " << cli->Out();
  const auto ports = JsonLines(*cli, false);
  ASSERT_EQ(ports.size(), 1u) << cli->Out() << cli->Err();
  EXPECT_EQ(ports[0]["kind"].toString().toStdString(), "timeout");
  EXPECT_NE((cli->Out() + cli->Err()).find("no target answered"), std::string::npos) << cli->Out() << cli->Err();
  ASSERT_TRUE(board->Proc().Wait(30));
  EXPECT_EQ(board->Proc().Out().find("APP"), std::string::npos);
  EXPECT_NE(board->Proc().Err().find("the bytes are garbled"), std::string::npos) << board->Proc().Err();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FirmwareRates,
    ::testing::Values(RateCase{"old_57600_build_at_115200", "-57600", "115200", false},
                      RateCase{"115200_build_at_57600", "", "57600", false},
                      RateCase{"115200_build_at_230400", "", "230400", false},
                      RateCase{"57600_build_at_57600", "-57600", "57600", true},
                      RateCase{"500000_build_at_500000_through_usb", "-500000", "500000", true, "1"},
                      RateCase{"115200_build_at_115200_through_usb", "", "115200", true, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::test
