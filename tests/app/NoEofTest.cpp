// A HEX file without an end-of-file record may be one a build was still writing:
// the command line refuses it unless told it is fine.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "CliFixture.h"
#include "Processes.h"

namespace tarvex {
namespace {

using test::Process;
using test::ReadBytes;

const std::string kHex = TARVEX_HEX_DIR;

std::string Fixture(const std::string& name) { return kHex + "/" + name; }

class NoEof : public test::CliFixture {};

// Covers both kinds of image, flash through -f and EEPROM through -e. Each must end with exit code
// 2 and a stderr text that holds the HEX line number and the option that lifts the refusal.
TEST_F(NoEof, IsRefusedUpFrontWithExit2) {
  const struct {
    const char* option;
    const char* fixture;
    const char* line;
  } cases[] = {
      {"-f", "no_eof_record.hex", "Error in HEX File Line #4: no end-of-file record, the file may be cut short"},
      {"-e", "eeprom_no_eof_record.hex",
       "Error in EEPROM HEX File Line #3: no end-of-file record, the file may be cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // No port is opened: the file is refused before.
    auto cli = RunCli({"program", "-P", dir + "/no-such-port", c.option, Fixture(c.fixture), "--timeout", "2"});
    EXPECT_EQ(cli->ExitCode(), 2) << cli->Out() << cli->Err();
    EXPECT_NE(cli->Err().find(c.line), std::string::npos) << cli->Err();
    EXPECT_NE(cli->Err().find("--allow-no-eof"), std::string::npos) << cli->Err();
  }
}

TEST_F(NoEof, InspectReadsItAndSaysItHasNone) {
  auto cli = RunCli({"inspect", "-f", Fixture("no_eof_record.hex"), "--page-size", "32"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  // 64 is two whole pages of the 32 bytes set by --page-size. Here the missing record is only
  // reported, on stdout beside the OK, and the exit code stays 0.
  EXPECT_NE(cli->Out().find("Flash Hex File OK 64 Bytes\n"
                            "Flash Hex File has no end-of-file record: it may be cut short\n"),
            std::string::npos)
      << cli->Out();
}

// Not a fault of the file: the tool's limit, the largest flash of the chips it knows.
TEST_F(NoEof, AnImageOverTheLargestFlashIsNotCalledBroken) {
  auto cli = RunCli({"program", "-P", dir + "/no-such-port", "-f", Fixture("flash_limit_passed_line4.hex")});
  EXPECT_EQ(cli->ExitCode(), 2) << cli->Err();
  EXPECT_NE(cli->Err().find("holds more than this tool can send: Error in HEX File Line #4: the image is 262160 "
                            "bytes, more than the 262144 bytes (1024 pages of 256 bytes) of the largest flash of any "
                            "chip this tool knows"),
            std::string::npos)
      << cli->Err();
  EXPECT_EQ(cli->Err().find("broken"), std::string::npos) << cli->Err();
}

TEST_F(NoEof, IsProgrammedWhenAllowed) {
  std::string pty;
  // pty is still empty here and serves as the CLI's port below, so the target has to be started
  // first.
  auto target = StartTarget("t", {"--device", "ATmega88", "--wants", "flash"}, pty);
  auto cli = RunCli({"program", "-P", pty, "-f", Fixture("no_eof_record.hex"), "--allow-no-eof", "--timeout", "10"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
  // The target has to end before its flash.bin is read, or the file could still be incomplete.
  EXPECT_TRUE(target->Wait(15.0));
  const std::vector<uint8_t> flash = ReadBytes(dir + "/t/flash.bin");
  // ASSERT rather than EXPECT: an absent file reads as no bytes, and the loop must not index past
  // the end.
  ASSERT_GE(flash.size(), 0x30u);
  // For these 48 addresses a >> 8 is 0, so each byte equals its address: 0x2F holds 0x2F.
  for (uint32_t a = 0; a < 0x30; ++a) {
    // The fixtures' pattern (make_fixtures.py) below 64K.
    ASSERT_EQ(flash[a], static_cast<uint8_t>(a + 7 * (a >> 8))) << a;
  }
}

}  // namespace
}  // namespace tarvex
