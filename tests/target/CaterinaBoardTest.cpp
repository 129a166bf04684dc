// tarvex-target --board caterina: the touch, the ports that come and go, and avrdude
// as the other side of its bootloader.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>

#include "CaterinaFixture.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kTarget = TARVEX_TARGET_EXE;
const std::string kAvrdude = TARVEX_AVRDUDE_EXE;

class CaterinaBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvex-caterina-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }
  std::string dir;
};

// Sends bytes on the port, raw, and reads what comes back within timeoutMs.
Bytes Talk(const std::string& port, const std::string& bytes, size_t want, int timeoutMs = 2000) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  termios tio{};
  ::tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, B115200);
  ::tcsetattr(fd, TCSANOW, &tio);
  Bytes got;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      uint8_t buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  }
  ::close(fd);
  return got;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The bootloader's port under a new name, or the sketch's name again; a close at another
// rate is no touch; the sketch's port comes back once the bootloader's window is over.
TEST_F(CaterinaBoardTest, ATouchStartsTheBootloaderUnderItsNameAndTheSketchComesBack) {
  for (const std::string name : {"ttyACM1", "ttyACM0"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir + "/out");
    CaterinaProcess board(kTarget, dir, {"--bootloader-name", name, "--window-ms", "1500", "--reenumerate-ms", "200"});
    const std::string sketch = dir + "/ttyACM0", bootloader = dir + "/" + name;
    std::string line;
    ASSERT_TRUE(board.Await("APPEARED sketch", line));
    EXPECT_EQ(line.rfind("APPEARED sketch " + sketch + " /dev/pts/", 0), 0u) << line;
    // The sketch answers nothing; a close at 115200 baud is only a close.
    EXPECT_TRUE(Talk(sketch, "SVp", 10, 300).empty());
    ASSERT_TRUE(Touch(sketch));
    ASSERT_TRUE(board.Await("TOUCHED", line));
    EXPECT_EQ(line, "TOUCHED " + sketch);
    ASSERT_TRUE(board.Await("VANISHED", line));
    EXPECT_EQ(line, "VANISHED sketch " + sketch);
    ASSERT_TRUE(board.Await("APPEARED", line));
    EXPECT_EQ(line.rfind("APPEARED bootloader " + bootloader + " /dev/pts/", 0), 0u) << line;
    EXPECT_EQ(fs::exists(sketch), name == "ttyACM0");
    EXPECT_EQ(Talk(bootloader, "SVps", 13), Text("CATERIN10S\x87\x95\x1E"));
    ASSERT_TRUE(board.Await("VANISHED", line, 5));
    EXPECT_EQ(line, "VANISHED bootloader " + bootloader);
    ASSERT_TRUE(board.Await("APPEARED", line));
    EXPECT_EQ(line.rfind("APPEARED sketch " + sketch, 0), 0u) << line;
    EXPECT_TRUE(board.Await("DONE"));
    ASSERT_TRUE(board.Proc().Wait(5));
    EXPECT_EQ(board.Proc().ExitCode(), 0);
    EXPECT_EQ(ReadBytes(dir + "/out/flash.bin").size(), 32768u);
    EXPECT_FALSE(fs::exists(sketch));
  }
}

// A board already in its bootloader ignores a touch, as the real one does; activity
// keeps its window open, 'E' ends it.
TEST_F(CaterinaBoardTest, InTheBootloaderATouchIsIgnoredAndActivityKeepsItThere) {
  CaterinaProcess board(kTarget, dir, {"--start-in-bootloader", "--window-ms", "1000"});
  const std::string bootloader = dir + "/ttyACM1";
  ASSERT_TRUE(board.Await("APPEARED bootloader " + bootloader));
  ASSERT_TRUE(Touch(bootloader));
  for (int k = 0; k < 4; ++k) {
    ::usleep(500'000);  // past the window in all, never past it since the last command
    EXPECT_EQ(Talk(bootloader, "a", 1), Text("Y")) << k;
  }
  EXPECT_EQ(Talk(bootloader, "E", 1), Text("\r"));
  ASSERT_TRUE(board.Await("VANISHED", 2));
  EXPECT_EQ(board.Lines().back(), "VANISHED bootloader " + bootloader);
  for (const std::string& line : board.Lines()) EXPECT_EQ(line.find("TOUCHED"), std::string::npos) << line;
  EXPECT_TRUE(board.Await("DONE"));
}

// A bench: each board, once done, is unplugged (its port vanishes) and the next, a fresh
// chip, plugged in under the same name; each writes its own files.
TEST_F(CaterinaBoardTest, BoardsOfABenchAreUnpluggedAndTheNextPluggedInFresh) {
  CaterinaProcess board(kTarget, dir, {"--start-in-bootloader", "--boards", "2", "--reenumerate-ms", "100",
                                       "--unplug-after-ms", "200", "--plug-ms", "300"});
  const std::string sketch = dir + "/ttyACM0", bootloader = dir + "/ttyACM1";
  ASSERT_TRUE(board.Await("APPEARED bootloader " + bootloader));
  EXPECT_EQ(Talk(bootloader, std::string("A\x00\x05" "B\x00\x01" "E\x42" "E", 9), 3), Text("\r\r\r"));
  std::string line;
  for (const std::string& expected : std::vector<std::string>{"VANISHED bootloader " + bootloader, "APPEARED sketch " + sketch,
                                     "VANISHED sketch " + sketch, "UNPLUGGED 1", "APPEARED sketch " + sketch,
                                     "PLUGGED 2"}) {
    ASSERT_TRUE(board.Await("", line));
    EXPECT_EQ(line.substr(0, expected.size()), expected);
  }
  EXPECT_FALSE(fs::exists(bootloader));
  ASSERT_TRUE(Touch(sketch));
  ASSERT_TRUE(board.Await("APPEARED bootloader " + bootloader));
  EXPECT_EQ(Talk(bootloader, "E", 1), Text("\r"));
  ASSERT_TRUE(board.Await("DONE"));
  ASSERT_TRUE(board.Proc().Wait(5));
  EXPECT_EQ(board.Proc().ExitCode(), 0);
  const Bytes first = ReadBytes(dir + "/out/board-1/eeprom.bin"), second = ReadBytes(dir + "/out/board-2/eeprom.bin");
  ASSERT_EQ(first.size(), 1024u);
  EXPECT_EQ(first[5], 0x42);
  ASSERT_EQ(second.size(), 1024u);
  EXPECT_TRUE(std::all_of(second.begin(), second.end(), [](uint8_t b) { return b == 0xFF; }));
}

// avrdude, as the other side: flash written and verified, EEPROM written and read back.
TEST_F(CaterinaBoardTest, AvrdudeProgramsVerifiesAndReadsBackThroughIt) {
  if (kAvrdude.empty()) GTEST_SKIP() << "avrdude is missing: the board is not checked against it";
  Bytes flash(3000), eeprom(100);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(0xA5 ^ i);
  {
    std::ofstream(dir + "/flash.bin", std::ios::binary).write(reinterpret_cast<const char*>(flash.data()), 3000);
    std::ofstream(dir + "/eeprom.bin", std::ios::binary).write(reinterpret_cast<const char*>(eeprom.data()), 100);
  }
  CaterinaProcess board(kTarget, dir, {"--start-in-bootloader"});
  const std::string bootloader = dir + "/ttyACM1";
  ASSERT_TRUE(board.Await("APPEARED bootloader " + bootloader));
  Process avrdude({kAvrdude, "-c", "avr109", "-p", "m32u4", "-P", bootloader, "-b", "57600", "-U",
                   "flash:w:" + dir + "/flash.bin:r", "-U", "eeprom:w:" + dir + "/eeprom.bin:r", "-U",
                   "eeprom:r:" + dir + "/eeprom-read.bin:r"},
                  dir, "avrdude");
  ASSERT_TRUE(avrdude.Wait(60));
  EXPECT_EQ(avrdude.ExitCode(), 0) << avrdude.Err();
  EXPECT_NE(avrdude.Err().find("3000 bytes of flash verified"), std::string::npos) << avrdude.Err();
  EXPECT_NE(avrdude.Err().find("100 bytes of eeprom verified"), std::string::npos) << avrdude.Err();
  const Bytes readBack = ReadBytes(dir + "/eeprom-read.bin");
  ASSERT_EQ(readBack.size(), 1024u);
  EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), readBack.begin()));
  EXPECT_EQ(readBack[100], 0xFF);
  ASSERT_TRUE(board.Await("DONE"));
  ASSERT_TRUE(board.Proc().Wait(5));
  const Bytes dumped = ReadBytes(dir + "/out/flash.bin");
  ASSERT_EQ(dumped.size(), 32768u);
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), dumped.begin()));
  EXPECT_EQ(dumped[3000], 0xFF);
  const Bytes dumpedEeprom = ReadBytes(dir + "/out/eeprom.bin");
  ASSERT_EQ(dumpedEeprom.size(), 1024u);
  EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), dumpedEeprom.begin()));
}

}  // namespace
}  // namespace tarvex::test
