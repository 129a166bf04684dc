// tarvex-cli programming a large image into ATmegaBOOT on its simulated board, as fast
// as the harness runs (no --realtime): the bootloader gives up after about a second
// without a byte, so this holds only while each of its waits for the host lasts no
// longer than on a real board. tarvex-cli's first sync comes before the bootloader
// listens and is lost, and its retry comes 500 ms later.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "HexFile.h"
#include "RealBoards.h"
#include "TempDir.h"

namespace tarvex::test {
namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kCli = TARVEX_CLI_EXE;

using Bytes = std::vector<uint8_t>;


Bytes RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(RealBootLargeImage, TarvexCliProgramsTwentyKilobytesAndTheWholeEepromIntoAtmegaboot328p) {
  const RealBoard& board = RealBoardNamed("atmegaboot-atmega328p");
  if (const std::string missing = MissingForRealBoard(board, kSim); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir("tarvex-realboot-large", &testing::Test::HasFailure);
  ASSERT_FALSE(dir.Path().empty());
  const Bytes flash = RandomBytes(20 * 1024, 1);
  const Bytes eeprom = RandomBytes(board.eepromBytes, 2);
  WriteHexFrom0(dir.Path() + "/flash.hex", flash);
  WriteHexFrom0(dir.Path() + "/eeprom.hex", eeprom);

  StartedBoard started = StartRealBoard(kSim, board, dir.Path());
  ASSERT_TRUE(started) << started.error;
  Process cli({kCli, "program", "-P", started.pty, "-b", std::to_string(board.baud), "--protocol", board.protocol,
               "-p", board.part, "-f", dir.Path() + "/flash.hex", "-e", dir.Path() + "/eeprom.hex"},
              dir.Path(), "cli");
  ASSERT_TRUE(cli.Wait(120.0)) << "tarvex-cli took more than 120 s";
  EXPECT_EQ(cli.ExitCode(), 0) << cli.Out() << cli.Err();
  ASSERT_TRUE(started.WaitForApp(30.0)) << started.sim->Err();
  const std::string simTxt = ReadText(started.out + "/sim.txt");
  EXPECT_NE(simTxt.find("realtime 0"), std::string::npos) << simTxt;

  const Bytes held = ReadBytes(started.out + "/flash.bin");
  ASSERT_EQ(held.size(), board.flashBytes);
  for (size_t a = 0; a < board.bootStart; ++a) {
    ASSERT_EQ(held[a], a < flash.size() ? flash[a] : 0xFF) << "flash differs first at 0x" << std::hex << a << "\n"
                                                           << cli.Out() << cli.Err() << simTxt;
  }
  EXPECT_TRUE(ReadBytes(started.out + "/eeprom.bin") == eeprom) << "the EEPROM differs\n" << simTxt;
}

}  // namespace
}  // namespace tarvex::test
