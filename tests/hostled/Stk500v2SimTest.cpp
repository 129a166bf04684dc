// The STK500v2 codec against Debian's Mega 2560 bootloader on a simulated
// ATmega2560 (tarvex-avrsim): each request goes out over the chip's pty as the
// codec spells it and its answer is fed back byte by byte; the chip's memories,
// dumped once the application starts after Leave, must hold what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Processes.h"
#include "Stk500v2Codec.h"
#include "TempDir.h"

namespace tarvex::hostled {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kImage =
    "/usr/share/arduino/hardware/arduino/avr/bootloaders/stk500v2/stk500boot_v2_mega2560.hex";

// The host's end of the pty at the bootloader's 115200 baud.
class Line {
 public:
  explicit Line(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Line() {
    if (fd_ >= 0) ::close(fd_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  bool IsOpen() const { return fd_ >= 0; }

  // Sends the request and feeds what comes back to the codec, writing and reading
  // at once (a long request is answered while it is still going out), until the
  // codec is done or failed, or nothing has come for quietMs.
  Taken Ask(Codec& codec, const Request& request, int quietMs) {
    Bytes out;
    codec.Encode(request, out);
    size_t sent = 0;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      pollfd p{fd_, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 10);
      if (sent < out.size() && (p.revents & POLLOUT)) {
        const ssize_t n = ::write(fd_, out.data() + sent, std::min<size_t>(out.size() - sent, 256));
        if (n > 0) {
          sent += static_cast<size_t>(n);
          last = std::chrono::steady_clock::now();
        }
      }
      if (p.revents & POLLIN) {
        uint8_t buffer[512];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
          const Taken taken = codec.Take(buffer[i]);
          if (taken != Taken::More) return taken;
        }
        if (n > 0) last = std::chrono::steady_clock::now();
      }
      if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quietMs)) {
        codec.TimedOut();
        return Taken::More;
      }
    }
  }

 private:
  int fd_;
};

Request Only(Op op) { return {op, Memory::Flash, 0, 0, {}}; }

// Intel HEX of the bytes at address, with extended linear address records.
void WriteHex(const std::string& path, uint32_t address, const Bytes& bytes) {
  std::ofstream hex(path);
  const auto record = [&](uint8_t type, uint16_t offset, const uint8_t* data, size_t n) {
    uint8_t sum = static_cast<uint8_t>(n + (offset >> 8) + offset + type);
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
    hex << text;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(text, sizeof text, "%02X", data[i]);
      hex << text;
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    std::snprintf(text, sizeof text, "%02X\n", static_cast<uint8_t>(-sum));
    hex << text;
  };
  uint32_t upper = 0xFFFFFFFF;
  for (size_t i = 0; i < bytes.size(); i += 16) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    if (at >> 16 != upper) {
      upper = at >> 16;
      const uint8_t high[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
      record(0x04, 0, high, 2);
    }
    record(0x00, static_cast<uint16_t>(at), bytes.data() + i, std::min<size_t>(16, bytes.size() - i));
  }
  record(0x01, 0, nullptr, 0);
}

// Pages in the upper 128 KB: one over an application's old bytes, one in the
// erased 8 KB below the bootloader (which it never erases); EEPROM bytes at even
// and odd addresses among bytes the EEPROM held at the start.
TEST(Stk500v2Sim, Mega2560BootloaderWritesAndReadsFlashAboveTheFirst128KBAndTheEeprom) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is missing: scripts/setup.sh installs arduino-core-avr";
  test::TempDir folder("tarvex-stk500v2", &testing::Test::HasFailure);
  const std::string& dir = folder.Path();
  ASSERT_FALSE(dir.empty()) << "no scratch folder";

  // Old bytes at 0x3B000..0x3B1FF: the first page is written, the second must stay.
  constexpr uint32_t kPage = 0x3B000;
  constexpr uint32_t kTopPage = 0x3D000;
  Bytes old(512);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(0x11 + i * 3);
  WriteHex(dir + "/app.hex", kPage, old);
  Bytes eeprom(4096);
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(i ^ (i >> 8) * 0x5B);
  std::ofstream(dir + "/eeprom.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(eeprom.data()), static_cast<std::streamsize>(eeprom.size()));

  test::Process sim({kSim, "--mcu", "atmega2560", kImage, "--external-reset", "--app", dir + "/app.hex",
                     "--eeprom-init", dir + "/eeprom.bin", "--out", dir + "/board", "--time-limit", "150"},
                    dir, "sim", true);
  std::string line;
  ASSERT_TRUE(sim.ReadLine(line, 10.0)) << "no PTY line from the simulator";
  ASSERT_EQ(line.rfind("PTY ", 0), 0u) << line;
  Line port(line.substr(4));
  ASSERT_TRUE(port.IsOpen());

  Stk500v2Codec codec;
  codec.Begin();
  Taken synced = Taken::More;
  for (int tries = 0; tries < 6 && synced != Taken::Done; ++tries) synced = port.Ask(codec, Only(Op::Sync), 500);
  ASSERT_EQ(synced, Taken::Done) << "no sign-on";
  EXPECT_EQ(codec.SignOnName(), "AVRISP_2");
  ASSERT_EQ(port.Ask(codec, Only(Op::Identify), 1000), Taken::Done) << codec.Problem("the version read", "");
  EXPECT_TRUE(codec.Mega2560Bootloader()) << codec.Identity();
  ASSERT_EQ(port.Ask(codec, Only(Op::Signature), 1000), Taken::Done) << codec.Problem("the signature read", "");
  EXPECT_EQ(codec.Data(), (Bytes{0x1E, 0x98, 0x01}));
  const Abilities can = codec.Can(*FindChip("m2560"));
  EXPECT_FALSE(can.wideReadsNeedTrial);

  // The bootloader erases the pages below it first, one write each.
  Bytes page(256);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 0x20);
  ASSERT_EQ(port.Ask(codec, {Op::Write, Memory::Flash, kPage, 256, page}, 3000), Taken::Done)
      << codec.Problem("the write", "flash page");
  const auto readsBack = [&](uint32_t address, const Bytes& want) {
    SCOPED_TRACE(address);
    ASSERT_EQ(port.Ask(codec, {Op::Read, Memory::Flash, address, 256, {}}, 1000), Taken::Done)
        << codec.Problem("the read", "flash page");
    EXPECT_EQ(codec.Data(), want);
  };
  const Bytes kept(old.begin() + 256, old.end());
  readsBack(kPage, page);
  readsBack(kPage + 256, kept);
  // Any flash write erases the next page of the count, this one too: the page
  // after the first, which kept its old bytes so far.
  const Bytes top(page.rbegin(), page.rend());
  ASSERT_EQ(port.Ask(codec, {Op::Write, Memory::Flash, kTopPage, 256, top}, 3000), Taken::Done)
      << codec.Problem("the write", "flash page");
  readsBack(kTopPage, top);
  readsBack(kPage + 256, Bytes(256, 0xFF));

  struct Run {
    uint32_t address;
    Bytes bytes;
  };
  const Run runs[] = {{0x0010, {0xA0, 0xA1, 0xA2, 0xA3}}, {0x0031, {0xB0, 0xB1, 0xB2}}, {0x0ABF, {0xC0}}};
  for (const Run& run : runs) {
    ASSERT_EQ(port.Ask(codec, {Op::Write, Memory::Eeprom, run.address, static_cast<uint32_t>(run.bytes.size()),
                               run.bytes},
                       2000),
              Taken::Done)
        << codec.Problem("the write", "EEPROM bytes");
    std::copy(run.bytes.begin(), run.bytes.end(), eeprom.begin() + run.address);
  }
  // Even and odd starts and lengths, over written bytes and the bytes held at the start.
  struct Read {
    uint32_t address, length;
  };
  for (const Read& read : {Read{0x0010, 4}, Read{0x0031, 3}, Read{0x0030, 5}, Read{0x000F, 6}, Read{0x0ABF, 1},
                           Read{0x0101, 256}, Read{0x0F00, 256}}) {
    SCOPED_TRACE(read.address);
    ASSERT_EQ(port.Ask(codec, {Op::Read, Memory::Eeprom, read.address, read.length, {}}, 1000), Taken::Done)
        << codec.Problem("the read", "EEPROM bytes");
    EXPECT_EQ(codec.Data(), Bytes(eeprom.begin() + read.address, eeprom.begin() + read.address + read.length));
  }

  ASSERT_EQ(port.Ask(codec, Only(Op::Leave), 1000), Taken::Done);
  ASSERT_TRUE(sim.ReadLine(line, 20.0)) << "the application did not start";
  EXPECT_EQ(line.rfind("APP 1 ", 0), 0u) << line;
  const Bytes flash = test::ReadBytes(dir + "/board/flash.bin");
  ASSERT_EQ(flash.size(), 256u * 1024);
  EXPECT_EQ(Bytes(flash.begin() + kPage, flash.begin() + kPage + 256), page);
  EXPECT_EQ(Bytes(flash.begin() + kTopPage, flash.begin() + kTopPage + 256), top);
  EXPECT_EQ(test::ReadBytes(dir + "/board/eeprom.bin"), eeprom);
}

}  // namespace
}  // namespace tarvex::hostled
