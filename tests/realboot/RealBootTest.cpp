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

#include "RealBoards.h"
#include "TempDir.h"

namespace tarvex::test {
namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kAvrdude = TARVEX_AVRDUDE_EXE;

using Bytes = std::vector<uint8_t>;

struct BoardFolder : TempDir {
  BoardFolder() : TempDir("tarvex-realboot", &testing::Test::HasFailure) {}
};

std::string Hex2(uint32_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", v & 0xFF);
  return text;
}

// Intel HEX of the bytes at the given addresses, with extended linear address records.
void WriteHex(const std::string& path, const std::map<uint32_t, uint8_t>& bytes) {
  std::ofstream out(path);
  auto record = [&](uint32_t address, uint8_t type, const Bytes& data) {
    uint32_t sum = static_cast<uint32_t>(data.size()) + (address >> 8) + address + type;
    out << ':' << Hex2(static_cast<uint32_t>(data.size())) << Hex2(address >> 8) << Hex2(address) << Hex2(type);
    for (uint8_t b : data) {
      out << Hex2(b);
      sum += b;
    }
    out << Hex2(0x100 - (sum & 0xFF)) << '\n';
  };
  int64_t upper = -1;
  for (auto it = bytes.begin(); it != bytes.end();) {
    const uint32_t start = it->first;
    if (static_cast<int64_t>(start >> 16) != upper) {
      upper = start >> 16;
      record(0, 4, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    }
    Bytes run;
    while (it != bytes.end() && it->first == start + run.size() && run.size() < 16 &&
           ((start + run.size()) & 0xFFFF) >= (start & 0xFFFF)) {
      run.push_back(it->second);
      ++it;
    }
    record(start & 0xFFFF, 0, run);
  }
  out << ":00000001FF\n";
}

// The bytes of an Intel HEX file (data and extended address records).
std::map<uint32_t, uint8_t> ReadHex(const std::string& path) {
  std::map<uint32_t, uint8_t> bytes;
  std::ifstream in(path);
  std::string line;
  uint32_t base = 0;
  while (std::getline(in, line)) {
    if (line.size() < 11 || line[0] != ':') continue;
    auto byte = [&](size_t k) { return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * k, 2), nullptr, 16)); };
    const uint8_t count = byte(0), type = byte(3);
    const uint32_t address = (byte(1) << 8) | byte(2);
    if (type == 0) {
      for (uint8_t k = 0; k < count; ++k) bytes[base + address + k] = byte(4 + k);
    } else if (type == 2) {
      base = ((byte(4) << 8) | byte(5)) << 4;
    } else if (type == 4) {
      base = ((byte(4) << 8) | byte(5)) << 16;
    }
  }
  return bytes;
}

// An application over several pages at 0, in each 64 KB segment of a larger flash (the
// extended address), and in the last page below the bootloader. It starts with
// "rjmp ." so that, once started, it stays put.
std::map<uint32_t, uint8_t> TestApplication(const RealBoard& board) {
  std::map<uint32_t, uint8_t> app;
  uint32_t x = 0x2545F491u;
  auto fill = [&](uint32_t from, uint32_t bytes) {
    for (uint32_t a = from; a < from + bytes; ++a) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      app[a] = static_cast<uint8_t>(x);
    }
  };
  fill(0, 3 * board.pageBytes + 40);  // a last page only partly filled
  for (uint32_t segment = 0x10000; segment < board.bootStart; segment += 0x10000) fill(segment, board.pageBytes);
  fill(board.bootStart - board.pageBytes, board.pageBytes);
  app[0] = 0xFF;
  app[1] = 0xCF;
  return app;
}

// The flash a board holds once the application is programmed: the bootloader's bytes
// in its section (those past the flash's end lay under the application's page 0, which
// the host's write replaced), the application's, the rest erased.
Bytes ExpectedFlash(const RealBoard& board, const std::map<uint32_t, uint8_t>& app) {
  Bytes flash(board.flashBytes, 0xFF);
  for (const auto& [address, value] : ReadHex(RealBoardImagePath(board))) {
    if (address < board.flashBytes) flash[address] = value;
  }
  for (const auto& [address, value] : app) flash[address] = value;
  return flash;
}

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

Bytes Padded(Bytes bytes, size_t size) {
  if (bytes.size() < size) bytes.resize(size, 0xFF);
  return bytes;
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

std::string RowName(const testing::TestParamInfo<RealBoard>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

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
