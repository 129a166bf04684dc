// tarvex-cli --protocol stk500v1 against Debian's Optiboot images on the simulated
// chips (tarvex-avrsim): the flash the chip ends up with must be the image.
//
// Debian's optiboot_atmega168.hex and optiboot_atmega328.hex are 532 bytes: their
// last 20 bytes lie past the end of the flash. The chip's program counter is only
// as wide as its flash, so the harness lays them from address 0 (--wrap-image);
// the first application overwrites them, so each run starts from a fresh board.
// The chip starts as after the DTR pulse (--external-reset): Optiboot runs the
// application straight away after any other reset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "OptibootApp.h"
#include "Processes.h"
#include "RawStk500.h"
#include "TempDir.h"

namespace tarvex {
namespace {

using test::Process;
using test::ReadBytes;

const std::string kCli = TARVEX_CLI_EXE;
const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kOptiboot = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/";

using Bytes = std::vector<uint8_t>;

// The harness must start a chip as after a reset and hold an image that runs past
// the flash; the Optiboot images must be installed.
std::string MissingForOptiboot(const std::string& image) {
  if (!std::filesystem::exists(kOptiboot + image)) {
    return kOptiboot + image + " is missing: scripts/setup.sh installs arduino-core-avr";
  }
  std::string help;
  if (FILE* p = ::popen((kSim + " --help 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) help.append(buffer, n);
    ::pclose(p);
  }
  if (help.find("--external-reset") == std::string::npos || help.find("--wrap-image") == std::string::npos) {
    return "tarvex-avrsim has no --external-reset and --wrap-image, which Optiboot needs";
  }
  return std::string();
}

// A folder of its own for one board's files, removed unless the test failed.
struct BoardFolder : test::TempDir {
  BoardFolder() : TempDir("tarvex-optiboot", &testing::Test::HasFailure) {}
};

// The ATmega328P's Optiboot, or a skip that says what is missing.
class Optiboot328p : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingForOptiboot("optiboot_atmega328.hex"); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_FALSE(folder.Path().empty()) << "no scratch folder";
  }
  const std::string bootloader = kOptiboot + "optiboot_atmega328.hex";
  BoardFolder folder;
  const std::string& dir = folder.Path();
};

// The chip with Optiboot, started as after a DTR pulse; its pty goes to pty
// (left empty, with the failure said, when the harness gives none).
std::unique_ptr<Process> StartOptiboot(const std::string& mcu, const std::string& bootloader, const std::string& dir,
                                       std::string& pty) {
  auto sim = std::make_unique<Process>(
      std::vector<std::string>{kSim, "--mcu", mcu, bootloader, "--external-reset", "--wrap-image", "--out",
                               dir + "/board", "--time-limit", "60"},
      dir, "sim", true);
  std::string line;
  const bool got = sim->ReadLine(line, 10.0);
  EXPECT_TRUE(got) << "no PTY line from the harness";
  EXPECT_EQ(line.rfind("PTY ", 0), 0u) << line;
  if (got && line.rfind("PTY ", 0) == 0) pty = line.substr(4);
  return sim;
}

TEST(Stk500Sim, ProgramsAndVerifiesOptibootAtmega168AndAtmega328p) {
  struct Case {
    const char* mcu;
    const char* image;
    const char* part;
    size_t bytes;
    size_t flash;
  };
  for (const Case& c : {Case{"atmega168", "optiboot_atmega168.hex", "m168", 14 * 1024, 16 * 1024},
                        Case{"atmega328p", "optiboot_atmega328.hex", "m328p", 30 * 1024, 32 * 1024}}) {
    SCOPED_TRACE(c.mcu);
    const std::string bootloader = kOptiboot + c.image;
    if (const std::string missing = MissingForOptiboot(c.image); !missing.empty()) GTEST_SKIP() << missing;
    BoardFolder folder;
    const std::string& dir = folder.Path();
    ASSERT_FALSE(dir.empty()) << "no scratch folder";
    const Bytes image = test::WriteOptibootApp(dir + "/app.hex", c.bytes);

    std::string pty;
    auto sim = StartOptiboot(c.mcu, bootloader, dir, pty);
    ASSERT_FALSE(pty.empty());
    std::string line;

    Process cli({kCli, "program", "-P", pty, "--protocol", "stk500v1", "-p", c.part, "-f", dir + "/app.hex", "-v"},
                dir, "cli");
    ASSERT_TRUE(cli.Wait(60.0));
    EXPECT_EQ(cli.ExitCode(), 0) << cli.Out() << cli.Err();
    EXPECT_NE(cli.Out().find(pty + ": target 1: OK: "), std::string::npos) << cli.Out();
    EXPECT_NE(cli.Err().find("Reading the flash 256 bytes at a time: the bootloader answers such reads rightly"),
              std::string::npos)
        << cli.Err();
    // The harness dumps the memories when the application starts, after LEAVE_PROGMODE.
    ASSERT_TRUE(sim->ReadLine(line, 20.0));
    EXPECT_EQ(line.rfind("APP 1 ", 0), 0u) << line;
    const Bytes flash = ReadBytes(dir + "/board/flash.bin");
    ASSERT_EQ(flash.size(), c.flash);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  }
}

// Debian's Optiboot on both chips answers a READ_PAGE of 256 bytes (two of their
// pages) whole, and the page reads after it as before: the engine reads back 256
// bytes at a time there.
TEST(Stk500Sim, OptibootAnswersA256ByteReadWhole) {
  for (const auto& [mcu, image] : {std::pair<std::string, std::string>{"atmega168", "optiboot_atmega168.hex"},
                                   std::pair<std::string, std::string>{"atmega328p", "optiboot_atmega328.hex"}}) {
    SCOPED_TRACE(mcu);
    if (const std::string missing = MissingForOptiboot(image); !missing.empty()) GTEST_SKIP() << missing;
    BoardFolder folder;
    const std::string& dir = folder.Path();
    ASSERT_FALSE(dir.empty()) << "no scratch folder";
    std::string pty;
    auto sim = StartOptiboot(mcu, kOptiboot + image, dir, pty);
    ASSERT_FALSE(pty.empty());
    {
      stk500::test::RawLine line(pty);
      ASSERT_TRUE(line.IsOpen());
      ASSERT_TRUE(line.Sync());
      stk500::test::ExpectA256ByteReadAnsweredWhole(line, 128);
    }
  }
}

// avr-gcc's ELF output for the flash: the board holds what avr-objcopy makes of it.
TEST_F(Optiboot328p, ProgramsTheFlashOfAnElfFile) {
  const std::string elf = std::string(TARVEX_ELF_FIXTURES) + "/avrgcc_atmega328p.elf";
  const Bytes want = ReadBytes(std::string(TARVEX_ELF_FIXTURES) + "/avrgcc_atmega328p_flash.bin");
  ASSERT_FALSE(want.empty());
  std::string pty;
  auto sim = StartOptiboot("atmega328p", bootloader, dir, pty);
  ASSERT_FALSE(pty.empty());
  std::string line;
  Process cli({kCli, "program", "-P", pty, "--protocol", "stk500v1", "-p", "m328p", "-f", elf}, dir, "cli");
  ASSERT_TRUE(cli.Wait(60.0));
  EXPECT_EQ(cli.ExitCode(), 0) << cli.Out() << cli.Err();
  ASSERT_TRUE(sim->ReadLine(line, 20.0));
  EXPECT_EQ(line.rfind("APP 1 ", 0), 0u) << line;
  const Bytes flash = ReadBytes(dir + "/board/flash.bin");
  ASSERT_GE(flash.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), flash.begin()));
}

// read, then verify, on a board whose flash holds an application (--app, laid over
// the bootloader's wrapped bytes): the file read is the board's flash byte for
// byte, verify takes it, and finds a planted difference.
// Each run is a fresh start of the chip, as after a reset.
TEST_F(Optiboot328p, OptibootReadsBackTheWholeFlashAndVerifiesIt) {
  const Bytes image = test::WriteOptibootApp(dir + "/app.hex", 6000);
  int runs = 0;
  const auto run = [&](std::vector<std::string> args) {
    const std::string board = dir + "/board" + std::to_string(++runs);
    Process sim({kSim, "--mcu", "atmega328p", bootloader, "--external-reset", "--wrap-image", "--app", dir + "/app.hex",
                 "--out", board, "--time-limit", "60"},
                dir, "sim" + std::to_string(runs), true);
    std::string line;
    EXPECT_TRUE(sim.ReadLine(line, 10.0));
    EXPECT_EQ(line.rfind("PTY ", 0), 0u) << line;
    args.insert(args.begin() + 1, {"-P", line.substr(4), "-p", "m328p"});
    args.insert(args.begin(), kCli);
    auto cli = std::make_unique<Process>(args, dir, "cli" + std::to_string(runs));
    EXPECT_TRUE(cli->Wait(60.0));
    EXPECT_TRUE(sim.ReadLine(line, 20.0));  // the harness dumps the memories when the application starts
    return std::pair{std::move(cli), board};
  };

  auto [read, board] = run({"read", "-o", dir + "/flash.hex"});
  ASSERT_EQ(read->ExitCode(), 0) << read->Out() << read->Err();
  const Bytes flash = ReadBytes(board + "/flash.bin");
  ASSERT_EQ(flash.size(), 32u * 1024);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  {
    Process inspect({kCli, "inspect", "-f", dir + "/flash.hex", "--page-size", "128", "--bin", dir + "/read.bin"}, dir,
                    "inspect");
    ASSERT_TRUE(inspect.Wait(10.0));
    EXPECT_EQ(ReadBytes(dir + "/read.bin"), flash);  // the bootloader's section ends the flash
  }

  auto [verify, unused] = run({"verify", "-f", dir + "/flash.hex"});
  EXPECT_EQ(verify->ExitCode(), 0) << verify->Out() << verify->Err();

  Bytes planted = flash;
  planted[0x1234] ^= 0x01;
  std::ofstream(dir + "/planted.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(planted.data()), static_cast<std::streamsize>(planted.size()));
  auto [differs, unused2] = run({"verify", "-f", dir + "/planted.bin"});
  EXPECT_EQ(differs->ExitCode(), 1);
  char expected[96];
  std::snprintf(expected, sizeof expected, "flash differs at 0x1234: board 0x%02X, file 0x%02X (1 byte differs)",
                flash[0x1234], planted[0x1234]);
  EXPECT_NE(differs->Out().find(expected), std::string::npos) << differs->Out();

  // Debian's build answers EEPROM reads from its flash: its EEPROM cannot be read
  // through it, and neither file is written.
  auto [eeprom, unused3] = run({"read", "-o", dir + "/again.hex", "--eeprom-out", dir + "/eeprom.hex"});
  EXPECT_EQ(eeprom->ExitCode(), 1);
  EXPECT_NE(eeprom->Out().find("the bootloader cannot read the EEPROM"), std::string::npos) << eeprom->Out();
  EXPECT_FALSE(std::filesystem::exists(dir + "/again.hex"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/eeprom.hex"));
}

// Debian's Optiboot is built without EEPROM support: it takes EEPROM commands for
// flash ones. -e must stop before it writes the EEPROM's bytes into the flash.
TEST_F(Optiboot328p, OptibootWithoutEepromSupportIsStoppedBeforeTheEepromWrite) {
  test::WriteOptibootApp(dir + "/app.hex", 4096);
  {
    std::ofstream eeprom(dir + "/data.hex");
    eeprom << ":04001000A1B2C3D402\n:00000001FF\n";
  }
  std::string pty;
  auto sim = StartOptiboot("atmega328p", bootloader, dir, pty);
  ASSERT_FALSE(pty.empty());
  std::string line;
  Process cli({kCli, "program", "-P", pty, "--protocol", "stk500v1", "-f", dir + "/app.hex", "-e", dir + "/data.hex"},
              dir, "cli");
  ASSERT_TRUE(cli.Wait(60.0));
  EXPECT_EQ(cli.ExitCode(), 1);
  // Found before anything is written: the flash is not written either.
  EXPECT_NE(cli.Out().find(pty + ": target 1: FAILED: ATmega328P, "), std::string::npos) << cli.Out();
  EXPECT_EQ(cli.Out().find("pages of 128 bytes"), std::string::npos) << cli.Out();
  EXPECT_NE(cli.Out().find("the bootloader does not program the EEPROM"), std::string::npos) << cli.Out();
  EXPECT_NE(cli.Out().find("nothing was written"), std::string::npos) << cli.Out();
}

}  // namespace
}  // namespace tarvex
