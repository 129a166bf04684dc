// tarvex-avrsim against a probe firmware that reports what the simulated chip does:
// the datasheet times, the read-while-write rules, the receive buffer, the lock bits,
// the watchdog reset, and its handling of bad input.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "SimFixture.h"
#include "SimSupport.h"

namespace tarvex::test {
namespace {

std::string Probe(const std::string& chip) { return kImageDir + "/probe-" + chip + ".elf"; }

// The host's end: the slave of the harness's pty, raw.
class Host {
 public:
  explicit Host(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) return;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Host() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(const std::string& bytes) { EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string Read(size_t count, double timeoutS = 10.0) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

uint8_t U8(const std::string& s, size_t k) { return static_cast<uint8_t>(s.at(k)); }
double TicksMs(const std::string& s, size_t k) { return (U8(s, k) | (U8(s, k + 1) << 8)) / 2000.0; }  // clk/8 at 16 MHz
std::string Page(uint16_t n) { return {'p', char(n & 0xFF), char(n >> 8)}; }

class Avrsim : public SimFixture {
 protected:
  Avrsim() : SimFixture("tarvex-fw-test", 60) {}

  // A probe board with a host on its line, past the probe's reset report.
  void StartProbe(const std::string& chip, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mcu", chip, Probe(chip), "--time-limit", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    board = std::make_unique<SimBoard>(args, tmp.Path(), "board");
    ASSERT_TRUE(board->Started()) << board->Proc().Err();
    host = std::make_unique<Host>(board->Pty());
    ASSERT_TRUE(host->Ok());
    reset = host->Read(3);
    ASSERT_EQ(reset.size(), 3u) << board->Proc().Err();
    ASSERT_EQ(reset[0], 'R');
  }
  // Sends the jump to the application and waits for the dumps.
  void FinishProbe() {
    host->Send("j");
    EXPECT_TRUE(board->WaitDone(20)) << board->Proc().Err();
    host->Close();
    EXPECT_TRUE(board->Proc().Wait(10));
    EXPECT_EQ(board->Proc().ExitCode(), 0) << board->Proc().Err();
  }
  double Sim(const std::string& key) { return SimValue(board->Out(), key); }

  std::unique_ptr<SimBoard> board;
  std::unique_ptr<Host> host;
  std::string reset;
};

struct PageCase {
  const char* chip;
  uint16_t page;  // in the RWW section; on the atmega2560 above 64 KB
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.chip << " page " << c.page; }
class AvrsimPages : public Avrsim, public ::testing::WithParamInterface<PageCase> {};

// Erase and write take the datasheet's 4.5 ms each; while the RWW section is busy
// RWWSB reads 1 and the page reads as 0xFF, also after the write until RWWSRE.
TEST_P(AvrsimPages, PageWriteTakesItsTimeAndBlocksTheRwwSection) {
  const PageCase c = GetParam();
  TARVEX_NEED_SIMULATOR(Probe(c.chip));
  StartProbe(c.chip);
  const Chip& chip = ChipNamed(c.chip);
  host->Send(Page(c.page));
  const std::string r = host->Read(8);
  ASSERT_EQ(r.size(), 8u) << board->Proc().Err();
  EXPECT_NEAR(TicksMs(r, 0), 4.5, 0.01) << "erase";
  EXPECT_NEAR(TicksMs(r, 2), 4.5, 0.01) << "write";
  EXPECT_EQ(U8(r, 4), 1) << "RWWSB during the write";
  EXPECT_EQ(U8(r, 5), 0xFF) << "the page read while being written";
  EXPECT_EQ(U8(r, 6), 0xFF) << "the page read after the write, before RWWSRE";
  EXPECT_EQ(U8(r, 7), c.page & 0xFF) << "the page read after RWWSRE";
  host->Send(std::string("r") + char(c.page & 0xFF) + char(c.page >> 8));
  EXPECT_EQ(host->Read(2), (std::string{char(c.page & 0xFF), char((1 ^ c.page) & 0xFF)}));
  FinishProbe();
  const std::vector<uint8_t> flash = ReadBytes(board->Out() + "/flash.bin");
  ASSERT_EQ(flash.size(), chip.flashBytes);
  for (uint32_t k = 0; k < chip.pageBytes; ++k) {
    ASSERT_EQ(flash[c.page * chip.pageBytes + k], static_cast<uint8_t>(k ^ c.page)) << "byte " << k;
  }
  EXPECT_EQ(Sim("pages_erased"), 1);
  EXPECT_EQ(Sim("pages_written"), 1);
  EXPECT_EQ(Sim("rww_busy_reads"), 2) << "the two reads while busy are counted";
  EXPECT_EQ(Sim("uart_overruns"), 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, AvrsimPages,
                         ::testing::Values(PageCase{"atmega8", 3}, PageCase{"atmega328p", 5},
                                           PageCase{"atmega2560", 300}),
                         [](const auto& info) { return std::string(info.param.chip); });

// A page in the NRWW section stops the CPU for the write; what arrives meanwhile
// beyond the two-byte receive buffer is lost.
TEST_F(Avrsim, NrwwPageHaltsTheCpuAndOverrunsTheReceiver) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  StartProbe("atmega328p");
  host->Send(Page(0x7000 / 128) + "eAeBeC");
  const std::string r = host->Read(9);
  ASSERT_EQ(r.size(), 9u) << board->Proc().Err();
  EXPECT_NEAR(TicksMs(r, 0), 4.5, 0.01);
  EXPECT_NEAR(TicksMs(r, 2), 4.5, 0.01);
  EXPECT_EQ(U8(r, 4), 0) << "no RWWSB for an NRWW page";
  EXPECT_EQ(U8(r, 5), 0x7000 / 128 & 0xFF) << "the CPU ran on only when the write was over";
  EXPECT_EQ(r[8], 'A') << "the two bytes in the receive buffer survive";
  host->Send("eZ");
  EXPECT_EQ(host->Read(1), "Z");
  FinishProbe();
  EXPECT_EQ(Sim("uart_overruns"), 4);
}

TEST_F(Avrsim, ReceiverHoldsTwoBytesAndFlagsTheOverrun) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  StartProbe("atmega328p");
  host->Send(std::string("s\x05") + "abcdefghij");  // 5 ms without reading: 10 bytes come
  EXPECT_EQ(host->Read(2), (std::string{2, 1})) << "two bytes waiting, DOR set";
  FinishProbe();
  EXPECT_EQ(Sim("uart_overruns"), 8);
}

// With the vectors in the boot section (IVSEL), two bytes waiting when interrupts
// come on raise the receive interrupt twice: RXC is a level.
TEST_F(Avrsim, ReceiveInterruptInTheBootSectionComesForEveryWaitingByte) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  StartProbe("atmega328p");
  host->Send("iXY");
  EXPECT_EQ(host->Read(3), "\x02XY");
  FinishProbe();
  EXPECT_EQ(Sim("uart_overruns"), 0);
}

struct EepromCase {
  const char* chip;
  double writeMs;
};
void PrintTo(const EepromCase& c, std::ostream* os) { *os << c.chip; }
class AvrsimEeprom : public Avrsim, public ::testing::WithParamInterface<EepromCase> {};

TEST_P(AvrsimEeprom, WriteTakesTheDatasheetTime) {
  const EepromCase c = GetParam();
  TARVEX_NEED_SIMULATOR(Probe(c.chip));
  StartProbe(c.chip);
  host->Send("w\x10\xAB");
  const std::string r = host->Read(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NEAR(TicksMs(r, 0), c.writeMs, 0.01);
  EXPECT_EQ(U8(r, 2), 0xAB);
  FinishProbe();
  const std::vector<uint8_t> eeprom = ReadBytes(board->Out() + "/eeprom.bin");
  ASSERT_EQ(eeprom.size(), ChipNamed(c.chip).eepromBytes);
  for (size_t k = 0; k < eeprom.size(); ++k) ASSERT_EQ(eeprom[k], k == 0x10 ? 0xAB : 0xFF) << k;
  EXPECT_EQ(Sim("eeprom_writes"), 1);
}

INSTANTIATE_TEST_SUITE_P(Chips, AvrsimEeprom,
                         ::testing::Values(EepromCase{"atmega8", 8.5}, EepromCase{"atmega328p", 3.4},
                                           EepromCase{"atmega2560", 3.4}),
                         [](const auto& info) { return std::string(info.param.chip); });

// SPM with BLBSET programs the bits cleared in R0 (LB only on the newer chips); the
// lock byte reads back by LPM and lands in lock.txt; BLB01 programmed stops SPM in
// the application section.
TEST_F(Avrsim, LockBitsProgramReadBackAndGuardTheApplicationSection) {
  for (const auto& [chip, expected] : {std::pair{"atmega8", 0xCB}, std::pair{"atmega328p", 0xC8}}) {
    SCOPED_TRACE(chip);
    TARVEX_NEED_SIMULATOR(Probe(chip));
    StartProbe(chip);
    host->Send("l\x08");
    EXPECT_EQ(U8(host->Read(1), 0), expected);
    host->Send(Page(2));
    EXPECT_EQ(host->Read(8).size(), 8u);
    host->Send(std::string("r\x02") + '\0');
    EXPECT_EQ(host->Read(2), "\xFF\xFF") << "the page write was refused";
    FinishProbe();
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", expected);
    EXPECT_EQ(Trimmed(ReadText(board->Out() + "/lock.txt")), text);
    EXPECT_EQ(Sim("ignored_spm"), 2) << "erase and write";
    EXPECT_EQ(Sim("lock_writes"), 1);
  }
}

// The watchdog restarts the chip in the boot section with WDRF set; the older chips
// come out with the watchdog off, the newer ones with WDE still set.
TEST_F(Avrsim, WatchdogResetRestartsTheBootloader) {
  for (const auto& [chip, wde] : {std::pair{"atmega8", 0}, std::pair{"atmega328p", 1}}) {
    SCOPED_TRACE(chip);
    TARVEX_NEED_SIMULATOR(Probe(chip));
    StartProbe(chip);
    EXPECT_EQ(U8(reset, 1) & 0x01, 1) << "PORF at power-on";
    host->Send("d");
    const std::string again = host->Read(3);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0], 'R');
    EXPECT_EQ(U8(again, 1), 0x08) << "WDRF";
    EXPECT_EQ((U8(again, 2) >> 3) & 1, wde) << "WDE after the watchdog reset";
    FinishProbe();
  }
}

// A board on a cable does nothing before its host opens the line.
TEST_F(Avrsim, ChipWaitsForTheHostUnlessStartedAtOnce) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  board = std::make_unique<SimBoard>(std::vector<std::string>{"--mcu", "atmega328p", Probe("atmega328p")},
                                     tmp.Path(), "board");
  ASSERT_TRUE(board->Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  host = std::make_unique<Host>(board->Pty());
  EXPECT_EQ(host->Read(3).substr(0, 1), "R");
  host->Send("j");
  std::vector<double> appMs;
  ASSERT_TRUE(board->WaitDone(20, &appMs));
  ASSERT_EQ(appMs.size(), 1u);
  EXPECT_LT(appMs[0], 1000) << "the chip ran before the host came";
}

// A chip that has taken the first byte of a command and waits for the rest has sent
// nothing since: that wait still passes in the host's time, as a real chip's would (a
// bootloader's time-out counts it), however fast the simulation could run it.
TEST_F(Avrsim, WaitForTheRestOfACommandPassesInWallClockTime) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  const auto start = std::chrono::steady_clock::now();
  StartProbe("atmega328p");
  host->Send("e");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  host->Send("x");
  EXPECT_EQ(host->Read(1), "x");
  host->Send("j");
  const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> appMs;
  ASSERT_TRUE(board->WaitDone(20, &appMs)) << board->Proc().Err();
  ASSERT_EQ(appMs.size(), 1u);
  EXPECT_GT(appMs[0], 390) << "the wait is not simulated at all";
  // The wire time of a few bytes is all the chip may have over the wall clock.
  EXPECT_LT(appMs[0], wallMs + 20) << "the chip saw " << appMs[0] << " ms pass in " << wallMs << " ms";
}

// A host's open and its settings are one moment to a board: a host that sets another
// rate some milliseconds after its open hears the chip at that rate, garbled, and not
// the chip's first bytes at the rate the pty held before.
TEST_F(Avrsim, ChipStartsOnceTheHostHasSetItsLine) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  board = std::make_unique<SimBoard>(
      std::vector<std::string>{"--mcu", "atmega328p", Probe("atmega328p"), "--time-limit", "2"}, tmp.Path(), "board");
  ASSERT_TRUE(board->Started());
  const int fd = ::open(board->Pty().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, B57600);
  tcsetattr(fd, TCSANOW, &tio);
  std::string got;
  for (int tries = 0; tries < 20 && got.size() < 3; ++tries) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.substr(0, 1), "R") << "the chip's reset report came through before the host's rate";
  ASSERT_TRUE(board->Proc().Wait(20));
  EXPECT_NE(board->Proc().Err().find("the bytes are garbled"), std::string::npos) << board->Proc().Err();
}

TEST_F(Avrsim, GivesUpWithoutAHostAtTheTimeLimit) {
  TARVEX_NEED_SIMULATOR(Probe("atmega328p"));
  board = std::make_unique<SimBoard>(
      std::vector<std::string>{"--mcu", "atmega328p", Probe("atmega328p"), "--time-limit", "1"}, tmp.Path(), "board");
  ASSERT_TRUE(board->Started());
  ASSERT_TRUE(board->Proc().Wait(10));
  EXPECT_EQ(board->Proc().ExitCode(), 1);
  EXPECT_NE(board->Proc().Err().find("no host opened"), std::string::npos) << board->Proc().Err();
}

// Bad input ends at once with a message that names the trouble; nothing runs.
TEST_F(Avrsim, RefusesBadInputWithAClearMessage) {
  if (!kWhySkip.empty()) GTEST_SKIP() << kWhySkip;
  const std::string dir = tmp.Path();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  const std::string badSum = write("badsum.hex", ":107C000011241FBECFEFD8E0DEBFCDBF92C0909151\n:00000001FF\n");
  const std::string notHex = write("nothex.hex", "hello\n");
  const std::string low = write("low.hex", ":020100000C94 5F\n:00000001FF\n");
  const std::string lowOk = write("low2.hex", ":020100000C945D\n:00000001FF\n");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--mcu", "atmega328p", badSum}, "badsum.hex line 1: wrong checksum, 0x51 found, 0x50 expected"},
      {{"--mcu", "atmega328p", notHex}, "nothex.hex line 1: no ':' at the start of the line"},
      {{"--mcu", "atmega328p", low}, "line 1:"},
      {{"--mcu", "atmega328p", lowOk}, "no boot section start"},
      {{"--mcu", "atmega328p", dir + "/missing.hex"}, "cannot read"},
      {{"--mcu", "atmega9999", lowOk}, "unknown chip"},
      {{"--mcu", "atmega328p", Probe("atmega328p"), "--app", badSum}, "line 1: wrong checksum"},
      {{"--mcu", "atmega328p", Probe("atmega328p"), "--app", lowOk + ".none"}, "cannot read"},
      {{"--mcu", "atmega328p", Probe("atmega328p"), "--eeprom-init", notHex + ".bin"}, "cannot read"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), kAvrsim);
    Process run(argv, dir, "bad");
    ASSERT_TRUE(run.Wait(10));
    EXPECT_EQ(run.ExitCode(), 2) << c.says;
    EXPECT_NE(run.Err().find(c.says), std::string::npos) << run.Err();
    EXPECT_EQ(run.Out().find("PTY"), std::string::npos) << "no board comes up";
  }
}

// The host's readers take two files joined into one (the second from address 0):
// the simulator reads an application image by the same records.
TEST_F(Avrsim, TakesAnApplicationOfTwoHexFilesJoinedIntoOne) {
  if (!kWhySkip.empty()) GTEST_SKIP() << kWhySkip;
  const std::string joined = tmp.Path() + "/joined.hex";
  std::ofstream(joined) << ":020000040001F9\n:00000001FF\n:020100000C945D\n:00000001FF\n";
  SimBoard board({"--mcu", "atmega328p", Probe("atmega328p"), "--app", joined, "--time-limit", "3"}, tmp.Path(),
                 "joined");
  EXPECT_TRUE(board.Started()) << board.Proc().Err();
}

}  // namespace
}  // namespace tarvex::test
