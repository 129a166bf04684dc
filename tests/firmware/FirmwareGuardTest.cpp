// The bootloader on simulated chips against what a board meets in the field: another
// device talking on its RX line with no host there, a watchdog held on by its fuse, and
// a host that programs an image the chip mostly holds already.

#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "SimFixture.h"
#include "SimSupport.h"

namespace tarvex::test {
namespace {

const std::string kCli = TARVEX_CLI_EXE;
const std::string kTarget = TARVEX_TARGET_EXE;

std::string Image(const std::string& name) { return kImageDir + "/" + name; }
std::string BootBin(const std::string& chip) { return kImageDir + "/boot-" + chip + ".bin"; }

std::string HexList(const std::vector<uint8_t>& bytes) {
  std::string text;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    text += (text.empty() ? "" : ",") + std::string(b);
  }
  return text;
}

// Intel HEX of bytes from address 0 (below 64 KB), 16 a line.
std::string HexFile(const std::vector<uint8_t>& bytes) {
  std::string out;
  char text[8];
  for (size_t a = 0; a < bytes.size(); a += 16) {
    const size_t n = std::min<size_t>(16, bytes.size() - a);
    uint8_t sum = static_cast<uint8_t>(n + (a >> 8) + a);
    std::snprintf(text, sizeof text, ":%02X%04X", static_cast<unsigned>(n), static_cast<unsigned>(a));
    out += std::string(text) + "00";
    for (size_t k = 0; k < n; ++k) {
      std::snprintf(text, sizeof text, "%02X", bytes[a + k]);
      out += text;
      sum = static_cast<uint8_t>(sum + bytes[a + k]);
    }
    std::snprintf(text, sizeof text, "%02X\n", static_cast<uint8_t>(-sum));
    out += text;
  }
  return out + ":00000001FF\n";
}

class FirmwareGuard : public SimFixture {
 protected:
  FirmwareGuard() : SimFixture("tarvex-fw-guard", 60) {}

  // tarvex-cli program ... --json against the board; the one result line.
  QJsonObject Program(SimBoard& board, std::vector<std::string> args, bool ok = true) {
    args.insert(args.begin(), {kCli, "program", "-P", board.Pty(), "-b", "115200", "-n", "1", "--json"});
    Process cli(args, tmp.Path(), "cli" + std::to_string(++clis));
    EXPECT_TRUE(cli.Wait(120)) << "tarvex-cli did not finish";
    if (ok) {
      EXPECT_EQ(cli.ExitCode(), 0) << cli.Out() << cli.Err();
    }
    std::istringstream in(cli.Out());
    for (std::string line; std::getline(in, line);) {
      const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
      if (doc.isObject() && doc.object().contains("target")) return doc.object();
    }
    ADD_FAILURE() << "no result line: " << cli.Out() << cli.Err();
    return {};
  }

};

// The memories as the board held them before: nothing written, nothing locked.
void ExpectUntouched(const std::string& dir, const Chip& chip, const std::string& variant) {
  const std::string app = "app-" + chip.name;
  const std::vector<uint8_t> flash = ReadBytes(dir + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image(app + ".bin"), BootBin(chip.name + variant));
  EXPECT_TRUE(flash == want) << "flash: " << FirstDifference(flash, want);
  const std::vector<uint8_t> eeprom = ReadBytes(dir + "/eeprom.bin");
  const std::vector<uint8_t> wantEeprom = ExpectedEeprom(chip, Image(app + ".eep.bin"));
  EXPECT_TRUE(eeprom == wantEeprom) << "EEPROM: " << FirstDifference(eeprom, wantEeprom);
  EXPECT_EQ(Trimmed(ReadText(dir + "/lock.txt")), "0xFF");
  for (const char* count : {"pages_erased", "pages_written", "eeprom_writes", "lock_writes"}) {
    EXPECT_EQ(SimValue(dir, count), 0) << count;
  }
}

// ---- Noise with no host ------------------------------------------------------------

struct NoiseCase {
  std::string name;
  std::vector<std::string> args;  // the simulator's, for the chip's page size
};

// The byte strings that once wrote or locked a board, each right after the chip's
// first "?": lock bits after two end messages; an EEPROM record after one; a page
// whose checksum holds.
std::vector<NoiseCase> NoiseCases(const Chip& chip) {
  std::vector<NoiseCase> cases;
  for (int seed : {1, 2, 3}) cases.push_back({"random" + std::to_string(seed), {"--noise", "random:" + std::to_string(seed)}});
  for (int seed : {1, 2, 3}) cases.push_back({"bursts" + std::to_string(seed), {"--noise", "bursts:" + std::to_string(seed)}});
  for (int seed : {1, 2}) cases.push_back({"nmea" + std::to_string(seed), {"--noise", "nmea:" + std::to_string(seed)}});
  cases.push_back({"lock_after_two_ends", {"--noise-after-ask", "ff,ff,ff,ff,00,ff"}});
  cases.push_back({"eeprom_record_after_an_end", {"--noise-after-ask", "ff,ff,00,05,07,0c"}});
  std::vector<uint8_t> page = {0x00, 0x05};
  page.insert(page.end(), chip.pageBytes, 0x55);
  page.push_back(static_cast<uint8_t>(chip.pageBytes * 0x55));
  cases.push_back({"page_5_whose_checksum_holds", {"--noise-after-ask", HexList(page)}});
  return cases;
}

struct Build {
  std::string chip;
  std::string variant;  // "", "-serial" or "-8mhz" (38400 baud)
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.chip << b.variant; }

class FirmwareNoiseCampaign : public FirmwareGuard, public ::testing::WithParamInterface<Build> {};

// Every chip build, no host: the application starts at the time-out from reset as if
// the line were quiet, and flash, EEPROM and lock bits stay as they were.
TEST_P(FirmwareNoiseCampaign, LineNoiseNeverWritesLocksOrStrandsTheBoard) {
  const Build build = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf(build.chip, build.variant));
  const Chip& chip = ChipNamed(build.chip);
  const std::string app = "app-" + chip.name;
  for (const NoiseCase& c : NoiseCases(chip)) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--start-now", "--app", Image(app + ".hex"), "--eeprom-init", Image(app + ".eep")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto board = Board(chip.name, args, build.variant);
    ASSERT_TRUE(board->Started());
    std::vector<double> appMs;
    ASSERT_TRUE(board->WaitDone(20, &appMs)) << "stayed in the bootloader: " << board->Proc().Err();
    ASSERT_EQ(appMs.size(), 1u);
    EXPECT_GT(appMs[0], 295) << "started before the time-out";
    EXPECT_LT(appMs[0], 310) << "the time-out counts from reset, whatever came";
    ExpectUntouched(board->Out(), chip, build.variant);
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, FirmwareNoiseCampaign, ::testing::ValuesIn([] {
                           std::vector<Build> builds;
                           for (const Chip& chip : Chips()) {
                             // Built and checked for size only: libsimavr has no core for them.
                             if (chip.name == "atmega640" || chip.name == "atmega2561") continue;
                             builds.push_back({chip.name, ""});
                           }
                           for (const char* chip : {"atmega32", "atmega2560"}) builds.push_back({chip, "-serial"});
                           builds.push_back({"atmega328p", "-8mhz"});
                           return builds;
                         }()),
                         [](const auto& info) {
                           std::string name = info.param.chip + info.param.variant;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A frame error before a host is there is dropped: two 0xFF with one end nothing, and
// the chip never asks for the EEPROM.
TEST_F(FirmwareGuard, BytesWithFrameErrorsBeforeAHostAreDropped) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  auto board = Board("atmega328p", {"--start-now", "--app", Image("app-atmega328p.hex"), "--noise-after-ask", "ff:fe,ff:fe"});
  ASSERT_TRUE(board->WaitDone(20)) << board->Proc().Err();
  EXPECT_EQ(ReadText(board->Out() + "/sim.txt").find("prompts (\n") != std::string::npos, true)
      << ReadText(board->Out() + "/sim.txt");
}

// Lock bits alone, with no page or record before them: the line cannot be told from
// noise, so the host refuses them before it opens the port, and the board is left as it was.
TEST_F(FirmwareGuard, LockBitsAloneAreRefused) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  auto board = Board("atmega328p", {"--app", Image("app-atmega328p.hex"), "--time-limit", "8"});
  Process cli({kCli, "program", "-P", board->Pty(), "-b", "115200", "-l", "2,1", "--timeout", "3"}, tmp.Path(), "cli");
  ASSERT_TRUE(cli.Wait(30));
  EXPECT_EQ(cli.ExitCode(), 2) << cli.Err();
  EXPECT_NE(cli.Err().find("lock bits alone (-l) are refused by our bootloader"), std::string::npos) << cli.Err();
  EXPECT_NE(cli.Err().find("Give the flash or EEPROM image with the lock bits (-f FILE or -e FILE beside -l)"),
            std::string::npos)
      << cli.Err();
}

// ---- The virtual target against the bootloader ------------------------------------

// A host written out message by message: each goes when the board asks ("?", "~", "-",
// "%", "&"); then it listens until the line is quiet for quietMs or gone. What it heard.
std::vector<uint8_t> HostSays(const std::string& pty, const std::vector<std::vector<uint8_t>>& messages, int quietMs) {
  std::vector<uint8_t> heard;
  const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return heard;
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  ::tcsetattr(fd, TCSANOW, &tio);
  size_t next = 0;
  // The first bytes must come: the board starts as the port opens.
  for (int waitMs = 3000;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) break;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) continue;
      break;  // gone
    }
    heard.push_back(b);
    waitMs = quietMs;
    if (next < messages.size() && std::string("?~-%&").find(static_cast<char>(b)) != std::string::npos) {
      const std::vector<uint8_t>& m = messages[next++];
      for (size_t done = 0; done < m.size();) {
        const ssize_t w = ::write(fd, m.data() + done, m.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN) break;
      }
    }
  }
  ::close(fd);
  return heard;
}

std::string Shown(const std::vector<uint8_t>& bytes) {
  std::string text;
  char b[8];
  for (uint8_t v : bytes) {
    if (v >= 0x21 && v < 0x7F) text += static_cast<char>(v);
    else {
      std::snprintf(b, sizeof b, "<%02X>", v);
      text += b;
    }
  }
  return text;
}

// The firmware's tests' cases and a whole session, played by one scripted host against
// the bootloader on its simulated chip and against the virtual target: both boards send
// the host the same bytes, the silence of a refusal included.
TEST_F(FirmwareGuard, TheVirtualTargetAnswersAsTheBootloaderDoes) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  using Bytes = std::vector<uint8_t>;
  const auto page = [&](uint16_t number, uint8_t fill) {
    Bytes m{static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
    m.insert(m.end(), chip.pageBytes, fill);
    m.push_back(static_cast<uint8_t>(chip.pageBytes * fill));
    return m;
  };
  const auto record = [](uint16_t address, uint8_t data) {
    return Bytes{static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), data,
                 static_cast<uint8_t>((address >> 8) + address + data)};
  };
  const Bytes end{0xFF, 0xFF};
  const Bytes lock21{0xFB, 0x04};  // -l 2,1
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    const char* heard;  // after the codes
  };
  const std::vector<Case> cases = {
      {"lock_bits_alone", {end, end, lock21}, "(?)?&"},
      {"lock_after_two_ends", {end, end, {0x00, 0xFF}}, "(?)?&"},
      {"eeprom_record_after_an_end", {end, {0x00, 0x05, 0x07, 0x0C}}, "(?)?~"},
      {"page_5_whose_checksum_holds", {page(5, 0x55)}, "(?~"},
      {"one_record_and_the_end_then_lock_bits", {end, record(5, 0xAB), end, lock21}, "(?)?~&@"},
      {"bad_complement_after_a_host", {page(1, 0x12), end, end, {0xEF, 0x11}}, "(?~)?&"},
      {"nothing_to_program", {end, end, end}, "(?)?&@"},
      {"a_whole_session", {page(0, 0x0C), page(1, 0x94), end, record(1, 2), record(9, 3), end, lock21}, "(?~~)?~~&@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = Board(chip.name, {"--app", Image("app-atmega328p.hex"), "--time-limit", "10"});
    ASSERT_TRUE(sim->Started());
    const Bytes fromChip = HostSays(sim->Pty(), c.messages, 600);
    const std::string out = tmp.Path() + "/target-" + c.name;
    Process target({kTarget, "--device", "ATmega328P", "--out", out, "--timeout", "5"}, tmp.Path(),
                   std::string("target-") + c.name, true);
    std::string line;
    ASSERT_TRUE(target.ReadLine(line, 10.0) && line.rfind("PTY ", 0) == 0) << line;
    Bytes fromTarget = HostSays(line.substr(4), c.messages, 600);
    ASSERT_GE(fromChip.size(), 5u);
    ASSERT_GE(fromTarget.size(), 5u);
    // The boot size code apart: the virtual target reports the chip's largest boot
    // section, the bootloader the 512 words it runs in.
    EXPECT_EQ(fromTarget[2], 'e');
    EXPECT_EQ(fromChip[2], 'c');
    fromTarget[2] = fromChip[2];
    EXPECT_EQ(Shown(fromTarget), Shown(fromChip));
    EXPECT_EQ(Shown(Bytes(fromChip.begin() + 5, fromChip.end())), c.heard);
    ASSERT_TRUE(target.Wait(30));
    const std::string said = Shown(Bytes(fromChip.begin() + 5, fromChip.end()));
    EXPECT_EQ(target.ExitCode(), said.back() == '@' ? 0 : 1) << target.Err();
  }
}

// The least a host can show itself by: one EEPROM record and the end, no flash. The
// record is written, and the lock bits after it are taken.
TEST_F(FirmwareGuard, OneRecordAndTheEndShowAHost) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  const std::string eep = tmp.Path() + "/one.eep";
  std::ofstream(eep) << ":01000500AB4F\n:00000001FF\n";
  auto board = Board(chip.name, {"--app", Image("app-atmega328p.hex")});
  const QJsonObject result = Program(*board, {"-e", eep, "-l", "2,1", "--timeout", "10"});
  EXPECT_EQ(result["result"].toString().toStdString(), "ok");
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const std::vector<uint8_t> eeprom = ReadBytes(board->Out() + "/eeprom.bin");
  ASSERT_EQ(eeprom.size(), chip.eepromBytes);
  EXPECT_EQ(eeprom[5], 0xAB);
  EXPECT_EQ(std::count(eeprom.begin(), eeprom.end(), 0xFF), static_cast<long>(chip.eepromBytes) - 1);
  EXPECT_NE(Trimmed(ReadText(board->Out() + "/lock.txt")), "0xFF");
  EXPECT_EQ(SimValue(board->Out(), "pages_erased") + SimValue(board->Out(), "pages_written"), 0);
}

// ---- The watchdog held on by its fuse ---------------------------------------------

class FirmwareWatchdog : public FirmwareGuard, public ::testing::WithParamInterface<std::string> {};

// No host: the application still starts at the time-out, without a watchdog reset on
// the way. With a host: every memory programmed, the same.
TEST_P(FirmwareWatchdog, WatchdogForcedOnIsFedWhileWaitingAndWriting) {
  const std::string chipName = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf(chipName));
  const Chip& chip = ChipNamed(chipName);
  const std::string app = "app-" + chip.name;
  {
    auto board = Board(chip.name, {"--wdton", "--start-now", "--app", Image(app + ".hex")});
    std::vector<double> appMs;
    ASSERT_TRUE(board->WaitDone(20, &appMs)) << board->Proc().Err();
    ASSERT_EQ(appMs.size(), 1u);
    EXPECT_LT(appMs[0], 310);
    EXPECT_EQ(SimValue(board->Out(), "watchdog_resets"), 0);
  }
  auto board = Board(chip.name, {"--wdton"});
  const QJsonObject result =
      Program(*board, {"-f", Image(app + ".hex"), "-e", Image(app + ".eep"), "-l", "2,1", "--timeout", "10"});
  EXPECT_EQ(result["result"].toString().toStdString(), "ok");
  EXPECT_EQ(result["repeats"].toInt(), 0);
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const std::string dir = board->Out();
  EXPECT_EQ(SimValue(dir, "watchdog_resets"), 0);
  const std::vector<uint8_t> flash = ReadBytes(dir + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image(app + ".bin"), BootBin(chip.name));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
  const std::vector<uint8_t> eeprom = ReadBytes(dir + "/eeprom.bin");
  EXPECT_TRUE(eeprom == ExpectedEeprom(chip, Image(app + ".eep.bin")));
  EXPECT_NE(Trimmed(ReadText(dir + "/lock.txt")), "0xFF");
}

// Both kinds of watchdog register, the NRWW pages that stop the CPU, far pages.
INSTANTIATE_TEST_SUITE_P(Chips, FirmwareWatchdog, ::testing::Values("atmega8", "atmega32", "atmega328p", "atmega2560"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Programming what the chip holds already --------------------------------------

struct RewriteCase {
  const char* name;
  int change;  // 0: none; 1: a bit of one byte cleared; 2: a bit of one byte set
  int erased, written;  // pages, page 0 included
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class FirmwareRewrite : public FirmwareGuard, public ::testing::WithParamInterface<RewriteCase> {};

// A board holding the image gets it again: only the pages that change are written, and
// erased only where a bit must go from 0 to 1 (the simulator's flash only clears bits
// in a write, so a skipped erase that was needed shows in the dump). Page 0 is erased
// before the first change and written last.
TEST_P(FirmwareRewrite, OnlyWhatChangedIsWritten) {
  const RewriteCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  std::vector<uint8_t> image = ReadBytes(Image("app-atmega328p.bin"));
  if (c.change != 0) {
    // In a page in the middle: the lowest 1 bit of a byte cleared, or its lowest 0 set.
    size_t at = image.size() / chip.pageBytes / 2 * chip.pageBytes;
    while (image[at] == (c.change == 1 ? 0x00 : 0xFF)) ++at;
    const uint8_t b = image[at];
    image[at] = c.change == 1 ? static_cast<uint8_t>(b & (b - 1)) : static_cast<uint8_t>(b | (b + 1));
  }
  const std::string hex = tmp.Path() + "/image.hex";
  std::ofstream(hex) << HexFile(image);
  std::ofstream(tmp.Path() + "/image.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  auto board = Board("atmega328p", {"--app", Image("app-atmega328p.hex"), "--eeprom-init", Image("app-atmega328p.eep")});
  const QJsonObject result = Program(*board, {"-f", hex, "-e", Image("app-atmega328p.eep"), "--timeout", "10"});
  EXPECT_EQ(result["result"].toString().toStdString(), "ok");
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const std::string dir = board->Out();
  const std::vector<uint8_t> flash = ReadBytes(dir + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, tmp.Path() + "/image.bin", BootBin("atmega328p"));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
  EXPECT_EQ(SimValue(dir, "pages_erased"), c.erased);
  EXPECT_EQ(SimValue(dir, "pages_written"), c.written);
  EXPECT_EQ(SimValue(dir, "eeprom_writes"), 0);
  EXPECT_EQ(SimResult(dir), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FirmwareRewrite,
    ::testing::Values(RewriteCase{"same_image", 0, 0, 0}, RewriteCase{"a_bit_cleared_in_one_page", 1, 1, 2},
                      RewriteCase{"a_bit_set_in_one_page", 2, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the host's wire may do to a message -------------------------------------

struct WireCase {
  const char* name;
  std::vector<std::string> sim;
  int repeats;  // messages the chip asked for again
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class FirmwareWire : public FirmwareGuard, public ::testing::WithParamInterface<WireCase> {};

// Once a host has shown itself: a record whose check fails is asked for again and never
// written where its damaged address points; a byte with a frame error stays in its
// message for the checksum; eight bad pages in a row are asked for again, without the
// chip starting the session over. The board ends up as the images say either way.
TEST_P(FirmwareWire, DamagedMessagesFromTheHostAreAskedForAgain) {
  const WireCase c = GetParam();
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  const std::string app = "app-atmega328p";
  auto board = Board(chip.name, c.sim);
  const QJsonObject result = Program(*board, {"-f", Image(app + ".hex"), "-e", Image(app + ".eep"), "--timeout", "10"});
  EXPECT_EQ(result["result"].toString().toStdString(), "ok");
  EXPECT_EQ(result["repeats"].toInt(), c.repeats);
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  const std::string dir = board->Out();
  const std::vector<uint8_t> flash = ReadBytes(dir + "/flash.bin");
  const std::vector<uint8_t> want = ExpectedFlash(chip, Image(app + ".bin"), BootBin(chip.name));
  EXPECT_TRUE(flash == want) << FirstDifference(flash, want);
  const std::vector<uint8_t> eeprom = ReadBytes(dir + "/eeprom.bin");
  const std::vector<uint8_t> wantEeprom = ExpectedEeprom(chip, Image(app + ".eep.bin"));
  EXPECT_TRUE(eeprom == wantEeprom) << FirstDifference(eeprom, wantEeprom);
  EXPECT_EQ(SimValue(dir, "timer1_count"), 0) << "timer 1 as a reset leaves it";
}

INSTANTIATE_TEST_SUITE_P(Damage, FirmwareWire,
                         ::testing::Values(WireCase{"record_with_a_damaged_address", {"--corrupt-record", "3"}, 1},
                                           WireCase{"frame_error_in_a_page", {"--frame-error-page", "3"}, 0},
                                           WireCase{"eight_bad_pages_in_a_row", {"--corrupt-page", "3:8"}, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The EEPROM's first and last bytes are both written.
TEST_F(FirmwareGuard, LastEepromByteIsWritten) {
  TARVEX_NEED_SIMULATOR(FirmwareElf("atmega328p"));
  const Chip& chip = ChipNamed("atmega328p");
  std::vector<uint8_t> data(chip.eepromBytes, 0xFF);
  data.front() = 0x12;
  data.back() = 0x34;
  const std::string eep = tmp.Path() + "/ends.eep";
  std::ofstream(eep) << HexFile(data);
  auto board = Board(chip.name, {});
  const QJsonObject result = Program(*board, {"-f", Image("app-atmega328p.hex"), "-e", eep, "--timeout", "10"});
  EXPECT_EQ(result["result"].toString().toStdString(), "ok");
  ASSERT_TRUE(board->WaitDone(30)) << board->Proc().Err();
  EXPECT_TRUE(ReadBytes(board->Out() + "/eeprom.bin") == data);
}

}  // namespace
}  // namespace tarvex::test
