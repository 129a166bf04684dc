// avrdude as the host against each of Debian's bootloader images on its simulated board:
// what avrdude writes must be what the board's flash (flash.bin) and EEPROM (eeprom.bin)
// hold, and what it reads back must be the board's. This holds the harness to boards
// that a second, independent host programs, and records where that host and a
// bootloader disagree on the EEPROM's addresses.
//
// Flash writes use -D: these bootloaders erase each page as they write it and have no
// chip erase of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "RealBootFiles.h"
#include "RealBoards.h"

namespace tarvex::test {
namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kAvrdude = TARVEX_AVRDUDE_EXE;

using Bytes = std::vector<uint8_t>;

struct Avrdude {
  int exitCode = -1;
  std::string log;
};

// avrdude on the board's pty: -c arduino for STK500v1, -c wiring for STK500v2.
Avrdude RunAvrdude(const RealBoard& board, const StartedBoard& started, const std::string& dir,
                   std::vector<std::string> ops) {
  std::vector<std::string> argv = {kAvrdude, "-c", board.protocol == "stk500v2" ? "wiring" : "arduino",
                                   "-p",     board.part, "-P", started.pty, "-b", std::to_string(board.baud)};
  argv.insert(argv.end(), ops.begin(), ops.end());
  Process avrdude(argv, dir, "avrdude");
  Avrdude result;
  EXPECT_TRUE(avrdude.Wait(120.0)) << "avrdude took more than 120 s";
  result.exitCode = avrdude.ExitCode();
  result.log = avrdude.Out() + avrdude.Err();
  return result;
}

std::string Missing(const RealBoard& board) {
  if (kAvrdude.empty()) return "avrdude is missing (Debian: avrdude)";
  return MissingForRealBoard(board, kSim);
}

class RealBoot : public testing::TestWithParam<RealBoard> {
 protected:
  void SetUp() override {
    if (const std::string missing = Missing(GetParam()); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(dir.empty()) << "no scratch folder";
  }
  const RealBoard& board = GetParam();
  BoardFolder folder;
  const std::string& dir = folder.Path();
};

// avrdude writes an application (verifying it) and reads the whole flash: the board
// holds the application and its bootloader, and the file read is the board's flash.
TEST_P(RealBoot, AvrdudeWritesTheFlashAndReadsItBack) {
  const auto app = TestApplication(board);
  WriteHex(dir + "/app.hex", app);
  StartedBoard started = StartRealBoard(kSim, board, dir);
  ASSERT_TRUE(started) << started.error;
  const Avrdude avrdude =
      RunAvrdude(board, started, dir, {"-D", "-U", "flash:w:" + dir + "/app.hex:i", "-U", "flash:r:" + dir + "/back.bin:r"});
  EXPECT_EQ(avrdude.exitCode, 0) << avrdude.log;
  ASSERT_TRUE(started.WaitForApp(30.0)) << "the application did not start: " << started.sim->Err();
  const Bytes flash = ReadBytes(started.out + "/flash.bin");
  ASSERT_EQ(flash.size(), board.flashBytes);
  const Bytes want = ExpectedFlash(board, app);
  for (uint32_t a = 0; a < board.flashBytes; ++a) {
    ASSERT_EQ(flash[a], want[a]) << "flash.bin differs first at 0x" << std::hex << a;
  }
  EXPECT_EQ(Padded(ReadBytes(dir + "/back.bin"), board.flashBytes), flash) << "avrdude read something else";
}

INSTANTIATE_TEST_SUITE_P(Images, RealBoot, testing::ValuesIn(RealBoards()), RowName);

// 32 bytes at EEPROM address 0.
const Bytes kEepromData = [] {
  Bytes data;
  for (int k = 0; k < 32; ++k) data.push_back(static_cast<uint8_t>(0x05 + 0x11 * k));
  return data;
}();

class RealBootEeprom : public RealBoot {};

// avrdude writes 32 EEPROM bytes and reads them back. Where avrdude and the bootloader
// take the address differently, the board's eeprom.bin shows how.
TEST_P(RealBootEeprom, AvrdudeWritesTheEepromAndReadsItBack) {
  std::map<uint32_t, uint8_t> bytes;
  for (uint32_t k = 0; k < kEepromData.size(); ++k) bytes[k] = kEepromData[k];
  WriteHex(dir + "/eeprom.hex", bytes);
  StartedBoard started = StartRealBoard(kSim, board, dir);
  ASSERT_TRUE(started) << started.error;
  std::vector<std::string> ops = {"-U", "eeprom:w:" + dir + "/eeprom.hex:i", "-U", "eeprom:r:" + dir + "/back.bin:r"};
  if (board.eepromAddress == EepromAddress::ReadDoubled) ops.insert(ops.begin(), "-V");  // its verify fails
  const Avrdude avrdude = RunAvrdude(board, started, dir, ops);
  ASSERT_TRUE(started.WaitForApp(30.0)) << "the application did not start: " << started.sim->Err();
  const Bytes eeprom = ReadBytes(started.out + "/eeprom.bin");
  ASSERT_EQ(eeprom.size(), board.eepromBytes);
  const Bytes back = Padded(ReadBytes(dir + "/back.bin"), board.eepromBytes);
  Bytes written(board.eepromBytes, 0xFF);
  std::copy(kEepromData.begin(), kEepromData.end(), written.begin());

  switch (board.eepromAddress) {
    case EepromAddress::Doubled:
      // avrdude sends the word address the bootloader doubles: both agree.
      EXPECT_EQ(avrdude.exitCode, 0) << avrdude.log;
      EXPECT_EQ(eeprom, written);
      EXPECT_EQ(back, written);
      break;
    case EepromAddress::AsGiven: {
      // avrdude sends word addresses, 4 bytes at a time (its EEPROM page for the ATmega8);
      // the bootloader writes each block at that address taken as a byte address, half
      // the right one, so each block lands over the previous one's last two bytes.
      // avrdude's verify finds the difference at byte 2.
      Bytes shape(board.eepromBytes, 0xFF);
      for (uint32_t a = 0; a < kEepromData.size(); a += 4) {
        std::copy_n(kEepromData.begin() + a, 4, shape.begin() + a / 2);
      }
      EXPECT_EQ(eeprom, shape);
      EXPECT_EQ(avrdude.exitCode, 1) << avrdude.log;
      EXPECT_NE(avrdude.log.find("at addr 0x0002"), std::string::npos) << avrdude.log;
      break;
    }
    case EepromAddress::ReadDoubled:
      // The writes land where avrdude put them; each 8-byte read (avrdude's EEPROM page
      // for the 2560) at address a returns the bytes from 2a: right only for the first.
      EXPECT_EQ(avrdude.exitCode, 0) << avrdude.log;
      EXPECT_EQ(eeprom, written);
      for (uint32_t a = 0; a < 64; a += 8) {
        for (uint32_t k = 0; k < 8; ++k) {
          EXPECT_EQ(back[a + k], eeprom[(2 * a + k) % board.eepromBytes]) << "read at " << a + k;
        }
      }
      break;
    case EepromAddress::None:
      FAIL() << board.name << " has no EEPROM";
  }
}

std::vector<RealBoard> EepromBoards() {
  std::vector<RealBoard> rows;
  for (const RealBoard& board : RealBoards()) {
    if (board.eeprom) rows.push_back(board);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Images, RealBootEeprom, testing::ValuesIn(EepromBoards()), RowName);

// The start options: a board started with an application and an EEPROM reads back as
// them, and one started with its flash at 0 erased (Optiboot's wrapped bytes left out)
// still answers, reading erased from 0.
TEST(RealBootStart, AnApplicationAndEepromGivenAtTheStartReadBack) {
  const RealBoard& board = RealBoardNamed("atmegaboot-atmega328p");
  if (const std::string missing = Missing(board); !missing.empty()) GTEST_SKIP() << missing;
  BoardFolder folder;
  const std::string& dir = folder.Path();
  const auto app = TestApplication(board);
  WriteHex(dir + "/app.hex", app);
  std::ofstream(dir + "/eeprom.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(kEepromData.data()), static_cast<std::streamsize>(kEepromData.size()));
  RealBoardOptions options;
  options.app = dir + "/app.hex";
  options.eepromInit = dir + "/eeprom.bin";
  StartedBoard started = StartRealBoard(kSim, board, dir, options);
  ASSERT_TRUE(started) << started.error;
  const Avrdude avrdude = RunAvrdude(board, started, dir,
                                     {"-U", "flash:r:" + dir + "/flash.bin:r", "-U", "eeprom:r:" + dir + "/ee.bin:r"});
  EXPECT_EQ(avrdude.exitCode, 0) << avrdude.log;
  EXPECT_EQ(Padded(ReadBytes(dir + "/flash.bin"), board.flashBytes), ExpectedFlash(board, app));
  Bytes eeprom(board.eepromBytes, 0xFF);
  std::copy(kEepromData.begin(), kEepromData.end(), eeprom.begin());
  EXPECT_EQ(Padded(ReadBytes(dir + "/ee.bin"), board.eepromBytes), eeprom);
}

TEST(RealBootStart, AWrappingImageStartsWithItsFlashAtZeroErased) {
  for (const RealBoard& board : RealBoards()) {
    if (!board.wrapImage) continue;
    SCOPED_TRACE(board.name);
    if (const std::string missing = Missing(board); !missing.empty()) GTEST_SKIP() << missing;
    BoardFolder folder;
    const std::string& dir = folder.Path();
    RealBoardOptions options;
    options.erasedLow = true;
    StartedBoard started = StartRealBoard(kSim, board, dir, options);
    ASSERT_TRUE(started) << started.error;
    const Avrdude avrdude = RunAvrdude(board, started, dir, {"-U", "flash:r:" + dir + "/back.bin:r"});
    EXPECT_EQ(avrdude.exitCode, 0) << avrdude.log;
    ASSERT_TRUE(started.WaitForApp(30.0)) << started.sim->Err();
    const Bytes flash = ReadBytes(started.out + "/flash.bin");
    EXPECT_EQ(flash, ExpectedFlash(board, {}));  // nothing at 0: the wrapped bytes are not laid
    EXPECT_EQ(Padded(ReadBytes(dir + "/back.bin"), board.flashBytes), flash);
  }
}

}  // namespace
}  // namespace tarvex::test
