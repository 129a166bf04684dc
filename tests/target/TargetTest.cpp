// tarvex-target over its pty, against a host scripted byte by byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "ScriptedHost.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Sent where a page number or an EEPROM address is due, this pair ends the transfer; sent for the
// lock bits it means none are given. It cannot be taken for a lock byte, because the complement of
// 0xFF is 0x00.
const Bytes kNothingMore{0xFF, 0xFF};

// The sum is cut to a byte, so the run wraps: seed 200 gives 200, 207, ... 249, then 0 at i = 8.
// Two different seeds differ at every offset, and neighbours differ by 7, so a page that is
// swapped or shifted fails the comparison.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// The expected image of a memory that nothing was written to. Tests start from it and lay their
// pages or bytes over it, so that a write at any other address shows up too.
Bytes Erased(size_t size) { return Bytes(size, 0xFF); }

// Runs one target process against one scripted host, in a folder of its own. A test calls Start,
// plays the host's side in step with the target's requests, and ends with ExpectDone or
// ExpectFailure. Both wait for the process to exit, and the dumps in out/ are read only after
// that.
class TargetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests carry slashes in their names, such as "Chips/InfoCodes" with
    // ".../ATmega8". Left in, they would nest folders, and dir_'s parent would no longer be the
    // folder shared by the whole process.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("tarvex-target-test-" + std::to_string(getpid())) / name;
    // The same process can run a test twice (--gtest_repeat), and a failed test leaves its files
    // behind; old dumps must not be there to satisfy the new run's checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (HasFailure()) return;  // keep the files to look at
    fs::remove_all(dir_);
    // The folder still holds the files of tests that failed earlier in this process, and removing
    // a folder with content is an error. The error_code overload reports it here instead of
    // throwing out of TearDown.
    std::error_code ec;
    fs::remove(dir_.parent_path(), ec);  // only once empty
  }

  // Starts the target (fast line unless the test gives --baud) and opens the host end,
  // at the target's rate unless hostBaud is given.
  void Start(std::vector<std::string> args, uint32_t hostBaud = 0) {
    // Added before the search for "--baud", because an insert may move the vector's storage and
    // leave an iterator into it dangling.
    args.insert(args.end(), {"--out", (dir_ / "out").string()});
    // Only the separate form, "--baud" followed by its value, is recognised. With {"--baud",
    // "9600"} the host opens at 9600 too; with no "--baud" the target gets rate 0 and the host
    // opens at 115200.
    auto baud = std::find(args.begin(), args.end(), "--baud");
    const bool paced = baud != args.end() && baud + 1 != args.end();
    // The value has to be read through the iterator before the insert below, which may invalidate
    // it.
    if (hostBaud == 0) hostBaud = paced ? static_cast<uint32_t>(std::stoul(*(baud + 1))) : 115200;
    // The write times are set to zero only together with the unpaced line. A test that gives its
    // own --baud also has to give the write times it relies on.
    if (!paced) args.insert(args.end(), {"--baud", "0", "--page-write-ms", "0", "--eeprom-write-ms", "0"});
    target_ = std::make_unique<TargetProcess>(args, dir_ / "stderr.txt");
    ASSERT_FALSE(target_->PtyPath().empty()) << target_->Stderr();
    host_ = std::make_unique<ScriptedHost>(target_->PtyPath(), hostBaud);
    ASSERT_TRUE(host_->IsOpen());
  }

  // Asks for no more bytes than it expects, so a surplus byte from the target is not noticed here
  // but at the next read. A mismatch is recorded without ending the test, with the target's stderr
  // beside it.
  void ExpectBytes(const Bytes& expected, const std::string& what) {
    EXPECT_EQ(host_->ReadBytes(expected.size()), expected) << what << "\n" << target_->Stderr();
  }
  void ExpectByte(char expected, const std::string& what) { ExpectBytes({static_cast<uint8_t>(expected)}, what); }

  void ExpectDone() {
    host_->Close();  // the target lingers until the host has gone
    // Waiting comes before Stdout, which is read once the process has ended. The exact comparison
    // also proves that nothing but the one DONE line followed the PTY line, however many sessions
    // were run.
    EXPECT_EQ(target_->Wait(), 0) << target_->Stderr();
    EXPECT_EQ(target_->Stdout(), "DONE\n");
  }
  // Does not close the host: most failures end the target with the line still open, and a test
  // whose failure depends on the host leaving closes it first. Status 1 is a failed session, 2
  // stands for bad options and 3 for a board told to vanish.
  void ExpectFailure(const std::string& messagePart, int status = 1) {
    EXPECT_EQ(target_->Wait(), status);
    EXPECT_NE(target_->Stderr().find(messagePart), std::string::npos) << target_->Stderr();
  }

  fs::path Out(const std::string& file) const { return dir_ / "out" / file; }

  fs::path dir_;
  std::unique_ptr<TargetProcess> target_;
  // Declared after target_, so it is destroyed first and the host's end is closed before the
  // target process object goes.
  std::unique_ptr<ScriptedHost> host_;
};

// --- information codes ---------------------------------------------------------------------

struct InfoCase {
  const char* device;
  Bytes codes;  // device, page size, boot size, flash size, EEPROM size
  size_t flashBytes;
  size_t eepromBytes;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.device; }

class InfoCodes : public TargetRun, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoCodes, AreSentThenApplicationRunsAndTheChipStaysErased) {
  const InfoCase& c = GetParam();
  // With "none" there is no request between the codes and "@", yet the memories are still dumped
  // at full size, which is what the erased images are compared with.
  Start({"--device", c.device, "--wants", "none"});
  ExpectBytes(c.codes, "information codes");
  ExpectByte('@', "application running");
  ExpectDone();
  EXPECT_EQ(ReadFileBytes(Out("flash.bin")), Erased(c.flashBytes));
  EXPECT_EQ(ReadFileBytes(Out("eeprom.bin")), Erased(c.eepromBytes));
  EXPECT_EQ(ReadFileText(Out("lock.txt")), "none\n");
}

// The device name becomes the test's name, which GoogleTest allows to hold only letters, digits
// and underscores and requires to be unique, so a chip can be listed only once here. The
// lower-case atmega2560 also covers a name given in another case.
INSTANTIATE_TEST_SUITE_P(
    Chips, InfoCodes,
    ::testing::Values(InfoCase{"ATmega8", {'A', 'R', 'd', 'l', '1'}, 8192, 512},
                      InfoCase{"ATmega32", {'E', 'S', 'e', 'n', '2'}, 32768, 1024},
                      InfoCase{"ATmega128", {'D', 'T', 'f', 'p', '4'}, 131072, 4096},
                      // No boot loader section on this chip: no boot size code.
                      InfoCase{"ATmega48", {'L', 'R', 'i', '0'}, 4096, 256},
                      InfoCase{"atmega2560", {0x84, 'T', 'f', 'q', '4'}, 262144, 4096},
                      // A code of the wire table's extension.
                      InfoCase{"ATmega1284P", {0x88, 'T', 'f', 'p', '4'}, 131072, 4096}),
    [](const auto& info) { return std::string(info.param.device); });

// --- flash -----------------------------------------------------------------------------

TEST_F(TargetRun, FlashPageWithBadChecksumIsAskedForAgainAlternatingTheRepeatCodes) {
  Start({"--device", "ATmega8", "--wants", "flash", "-v"});
  ExpectBytes({'A', 'R', 'd', 'l', '1'}, "codes");
  ExpectBytes({'(', '?'}, "flash request");
  Bytes page0 = Pattern(64, 1);
  Bytes bad = PageMessage(0, page0);
  // Flips one bit of the checksum, the last byte, and leaves address and data right, so the sum
  // alone is the ground for asking again.
  bad.back() ^= 0x01;
  host_->Write(bad);
  ExpectByte('-', "first repeat");
  host_->Write(bad);
  ExpectByte('%', "second repeat");
  host_->Write(PageMessage(0, page0));
  ExpectByte('~', "page 0 programmed");
  Bytes page2 = Pattern(64, 9);
  host_->Write(PageMessage(2, page2));  // a page may be skipped
  ExpectByte('~', "page 2 programmed");
  host_->Write(kNothingMore);
  ExpectByte('@', "application running");
  ExpectDone();

  Bytes expected = Erased(8192);
  std::copy(page0.begin(), page0.end(), expected.begin());
  // Page 2 starts at 2 * 64 = 128. The 64 bytes of the skipped page 1 stay 0xFF in the expected
  // image.
  std::copy(page2.begin(), page2.end(), expected.begin() + 128);
  EXPECT_EQ(ReadFileBytes(Out("flash.bin")), expected);
  std::string timing = ReadFileText(Out("timing.json"));
  // Page 0 was sent three times and page 2 once: two items taken and two repeats, both caused by
  // the checksum.
  EXPECT_NE(timing.find("\"items\": 2, \"repeats\": 2, \"bad_checksums\": 2"), std::string::npos) << timing;
  EXPECT_NE(timing.find("\"count\": 5,"), std::string::npos) << timing;  // "?", "-", "%", "~", "~"
}

struct PageCase {
  const char* device;
  size_t pageBytes;
  uint32_t page;  // hi * 256 + lo
  size_t flashBytes;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.device << " page " << c.page; }

class FlashPages : public TargetRun, public ::testing::WithParamInterface<PageCase> {};

// Page 0x1F3 travels as 0x01 0xF3 and belongs at 499 * 256 = 127744. Read low byte first it would
// be page 0xF301, far outside the chip. Page 0x3FF is the last one of the ATmega2560: 1023 * 256 +
// 256 = 262144.
TEST_P(FlashPages, AddressBytesAreThePageNumberHighByteFirst) {
  const PageCase& c = GetParam();
  Start({"--device", c.device, "--wants", "flash"});
  ASSERT_EQ(host_->ReadBytes(5).size(), 5u);  // codes
  ExpectBytes({'(', '?'}, "flash request");
  Bytes first = Pattern(c.pageBytes, 3);
  Bytes last = Pattern(c.pageBytes, 200);
  host_->Write(PageMessage(0, first));
  ExpectByte('~', "page 0");
  host_->Write(PageMessage(c.page, last));
  ExpectByte('~', "far page");
  host_->Write(kNothingMore);
  ExpectByte('@', "application running");
  ExpectDone();
  Bytes flash = ReadFileBytes(Out("flash.bin"));
  // Fatal, because the slices below would run past the end of a shorter dump.
  ASSERT_EQ(flash.size(), c.flashBytes);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + c.pageBytes), first);
  // The page of a case must be at least 1: for page 0, at - c.pageBytes below would wrap around to
  // a huge size.
  size_t at = c.page * c.pageBytes;
  EXPECT_EQ(Bytes(flash.begin() + at, flash.begin() + at + c.pageBytes), last);
  // Nothing may have been written between the two pages, which catches a page that landed at a
  // second address as well as the right one.
  EXPECT_EQ(Bytes(flash.begin() + c.pageBytes, flash.begin() + at), Erased(at - c.pageBytes));
}

INSTANTIATE_TEST_SUITE_P(PageSizes, FlashPages,
                         ::testing::Values(PageCase{"ATmega88", 64, 127, 8192},      // last page
                                           PageCase{"ATmega168", 128, 100, 16384},
                                           PageCase{"ATmega1280", 256, 0x1F3, 131072},  // hi byte 1
                                           PageCase{"ATmega2560", 256, 0x3FF, 262144}),
                         [](const auto& info) { return std::string(info.param.device); });

TEST_F(TargetRun, FlashPageOutsideTheChipIsAFailure) {
  Start({"--device", "ATmega8", "--wants", "flash"});
  // Takes the five information codes and the two request bytes off the line unchecked, so that the
  // next byte read is the answer to the page.
  host_->ReadBytes(7);
  host_->Write(PageMessage(128, Pattern(64, 0)));  // 128 * 64 = 8192: one past the end
  ExpectFailure("outside the 8192-byte flash");
}

TEST_F(TargetRun, ForcedRepeatMustBringTheSameBytes) {
  // With --nak-every 2 the second good page is refused on purpose, and the target compares what
  // comes next with what it refused. This is unlike a repeat after a bad checksum, where the
  // refused bytes were wrong and the next message has to differ.
  Start({"--device", "ATmega8", "--wants", "flash", "--nak-every", "2"});
  host_->ReadBytes(7);
  host_->Write(PageMessage(0, Pattern(64, 0)));
  ExpectByte('~', "page 0");
  host_->Write(PageMessage(1, Pattern(64, 1)));
  ExpectByte('-', "every second page is asked for again");
  host_->Write(PageMessage(1, Pattern(64, 2)));  // right checksum, other data
  ExpectFailure("different bytes when asked again for flash page 1");
}

// --- EEPROM ----------------------------------------------------------------------------

TEST_F(TargetRun, EepromRecordsLandAtTheirAddressesAndBadOnesAreAskedAgain) {
  // The forced repeat counts good records only. The bad message is the second one sent and its
  // correction the third, yet the correction is accepted; the next record, the third good one, is
  // the one asked for again.
  Start({"--device", "ATmega16", "--wants", "eeprom", "--nak-every", "3"});
  ExpectBytes({'B', 'S', 'd', 'm', '1'}, "codes");
  ExpectBytes({')', '?'}, "EEPROM request");
  host_->Write(EepromRecord(0x0010, 0xAB));
  ExpectByte('~', "record 0");
  Bytes bad = EepromRecord(0x01F0, 0xCD);
  // The right sum is 0x01 + 0xF0 + 0xCD = 0x1BE, cut to 0xBE. The test needs an address whose two
  // bytes do not add up to zero, or both sums would be the same.
  bad[3] = 0xCD;  // the data alone: the address must be in the sum
  host_->Write(bad);
  ExpectByte('-', "bad checksum");
  host_->Write(EepromRecord(0x01F0, 0xCD));
  ExpectByte('~', "record 1");
  host_->Write(EepromRecord(0x0000, 0x5A));
  // The alternation runs on from one record to the next: "-" was used for record 1, so this
  // record's first repeat is already "%".
  ExpectByte('%', "third record asked again, repeat codes alternating");
  host_->Write(EepromRecord(0x0000, 0x5A));
  ExpectByte('~', "record 2");
  host_->Write(kNothingMore);
  ExpectByte('@', "application running");
  ExpectDone();
  Bytes expected = Erased(512);
  expected[0x10] = 0xAB;
  expected[0x1F0] = 0xCD;
  expected[0] = 0x5A;
  EXPECT_EQ(ReadFileBytes(Out("eeprom.bin")), expected);
  EXPECT_EQ(ReadFileBytes(Out("flash.bin")), Erased(16384));
}

TEST_F(TargetRun, EepromAddressOutsideTheChipIsAFailure) {
  Start({"--device", "ATmega16", "--wants", "eeprom"});
  host_->ReadBytes(7);
  // 0x0200 is 512, the first address past the end; 0x01FF would still be inside.
  host_->Write(EepromRecord(0x0200, 0x01));
  ExpectFailure("outside the 512-byte eeprom");
}

TEST_F(TargetRun, MemoriesAreAskedForInTheOrderGiven) {
  Start({"--device", "ATmega8", "--wants", "lock,eeprom,flash"});
  host_->ReadBytes(5);
  // The lock request is a single byte, without the "?" that follows the request for flash or
  // EEPROM.
  ExpectByte('&', "lock first");
  host_->Write(kNothingMore);
  ExpectBytes({')', '?'}, "then EEPROM");
  host_->Write(kNothingMore);
  ExpectBytes({'(', '?'}, "then flash");
  host_->Write(kNothingMore);
  ExpectByte('@', "application running");
  ExpectDone();
}

// --- lock bits -------------------------------------------------------------------------

struct LockCase {
  const char* name;
  bool hostFirst;  // an EEPROM record and the end before the lock bits
  Bytes answer;
  const char* lockFile;  // nullptr: refused, the board silent without "@"
  // Must be set whenever lockFile is nullptr: ExpectFailure makes a std::string of it, which a
  // null pointer cannot become. With a lockFile it is not used.
  const char* refusal;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockBits : public TargetRun, public ::testing::WithParamInterface<LockCase> {};

// Lock bits are taken only from a line that has shown itself a host; a refused lock
// byte leaves the board silent, as our bootloader starting its application.
TEST_P(LockBits, AreTakenOnlyFromAHostAndWithTheirComplement) {
  const LockCase& c = GetParam();
  Start({"--device", "ATmega8", "--wants", "eeprom,lock", "--timeout", "5"});
  ExpectBytes({'A', 'R', 'd', 'l', '1', ')', '?'}, "codes, EEPROM request");
  // One good record is what shows the line to be a host. Without it the target has received
  // nothing but the end mark when it asks for the lock bits.
  if (c.hostFirst) {
    host_->Write(EepromRecord(3, 0x42));
    ExpectByte('~', "record");
  }
  host_->Write(kNothingMore);
  ExpectByte('&', "lock request");
  host_->Write(c.answer);
  if (c.lockFile) {
    ExpectByte('@', "application running");
    ExpectDone();
    EXPECT_EQ(ReadFileText(Out("lock.txt")), c.lockFile);
    return;
  }
  EXPECT_FALSE(host_->Read(300).has_value()) << "no \"@\", nothing at all";
  // Read also gives nothing when the line is gone, so the silence above does not prove that the
  // board is still there. This check does, and it has to come before the Close.
  EXPECT_FALSE(host_->LineGone(0)) << "the board stays on the line";
  host_->Close();
  ExpectFailure(c.refusal);
  EXPECT_EQ(ReadFileText(Out("lock.txt")), "none\n");
  // Refusing the lock byte does not undo the EEPROM: the record was already settled by the end
  // mark that preceded the lock request.
  EXPECT_EQ(ReadFileBytes(Out("eeprom.bin"))[3], c.hostFirst ? 0x42 : 0xFF);
}

// The second byte has to be the first one inverted: 0xEF gives 0x10, so 0x11 is refused. 0xFF 0x00
// is a valid pair and is recorded as 0xFF, while 0xFF 0xFF means no lock bits, and that is
// accepted even from a line that has sent nothing else.
INSTANTIATE_TEST_SUITE_P(
    Answers, LockBits,
    ::testing::Values(LockCase{"Programmed", true, {0xEF, 0x10}, "0xEF\n", nullptr},
                      LockCase{"NoProtection", true, {0xFF, 0x00}, "0xFF\n", nullptr},
                      LockCase{"NotProgrammed", true, {0xFF, 0xFF}, "none\n", nullptr},
                      LockCase{"NothingAlone", false, {0xFF, 0xFF}, "none\n", nullptr},
                      LockCase{"BadComplement", true, {0xEF, 0x11}, nullptr, "not the complement of the first"},
                      LockCase{"Alone", false, {0xEF, 0x10}, nullptr,
                               "the lock bits came as 0xEF 0x10 with no flash page or EEPROM byte before them: a "
                               "line that has not shown itself a host, whose lock bits are not taken"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each transfer's first good item is acknowledged at once but written only once the
// next good one (or the end) shows a host: a host gone after one page left nothing.
TEST_F(TargetRun, TheFirstItemIsHeldBackUntilTheNextOrTheEnd) {
  Start({"--device", "ATmega8", "--wants", "flash,eeprom"});
  ExpectBytes({'A', 'R', 'd', 'l', '1', '(', '?'}, "codes, flash request");
  host_->Write(PageMessage(4, Pattern(64, 4)));
  ExpectByte('~', "page 4, held");
  // Leaving without the end mark is what loses the page, although its "~" has been sent.
  host_->Close();
  ExpectFailure("the host closed");
  EXPECT_EQ(ReadFileBytes(Out("flash.bin")), Erased(8192)) << "a page alone is not written";
}

TEST_F(TargetRun, TheHeldItemsWriteComesAfterTheEndAndBeforeTheNextRequest) {
  Start({"--device", "ATmega8", "--wants", "flash,eeprom", "--baud", "115200", "--page-write-ms", "60",
         "--eeprom-write-ms", "0"});
  host_->ReadBytes(7);
  auto start = std::chrono::steady_clock::now();
  host_->Write(PageMessage(0, Pattern(64, 0)));
  ExpectByte('~', "page 0, held: no write before its \"~\"");
  // The 67 bytes take about 5.8 ms at 115200 baud. The limit of 50 ms leaves room for a slow
  // machine and still lies below the 60 ms that a write before the "~" would add.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // Taken before the end mark is sent, so the whole write falls inside the span. A busy machine
  // can only lengthen it, which a lower limit tolerates.
  start = std::chrono::steady_clock::now();
  host_->Write(kNothingMore);
  ExpectBytes({')', '?'}, "EEPROM request after page 0's write");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  host_->Write(kNothingMore);
  ExpectByte('@', "application running");
  ExpectDone();
  Bytes expected = Erased(8192);
  const Bytes page0 = Pattern(64, 0);
  std::copy(page0.begin(), page0.end(), expected.begin());
  EXPECT_EQ(ReadFileBytes(Out("flash.bin")), expected);
}

// --- noise -----------------------------------------------------------------------------

TEST_F(TargetRun, NoiseIsAPingThenBytesThatMustComeBackEchoed) {
  Start({"--device", "ATmega8", "--wants", "none", "--noise"});
  ExpectByte('^', "ping");
  host_->Write({'$'});
  // Strictly in turn: each byte is read and echoed before the next is expected, and the
  // information codes follow only after the fifth echo.
  for (uint8_t byte : Bytes{0x00, 0x55, 0x6A, 0x80, 0xFF}) {
    ExpectBytes({byte}, "noise byte");
    host_->Write({byte});
  }
  ExpectBytes({'A', 'R', 'd', 'l', '1', '@'}, "codes, application running");
  ExpectDone();
  std::string timing = ReadFileText(Out("timing.json"));
  EXPECT_NE(timing.find("{\"memory\": \"noise\", \"request\": \"0x6A\""), std::string::npos) << timing;
}

TEST_F(TargetRun, NoiseWithAWrongEchoIsAFailure) {
  Start({"--device", "ATmega8", "--wants", "none", "--noise"});
  ExpectByte('^', "ping");
  host_->Write({'$'});
  for (uint8_t byte : Bytes{0x00, 0x55}) {
    ExpectBytes({byte}, "noise byte");
    host_->Write({byte});
  }
  ExpectBytes({0x6A}, "third noise byte");
  // One bit off the byte received. The first two echoes were right, so the failure can only come
  // from this one.
  host_->Write({0x6B});
  ExpectFailure("answered 0x6A with 0x6B instead of echoing it");
}

TEST_F(TargetRun, UnaskedBytesFromTheHostAreAFailure) {
  Start({"--device", "ATmega8", "--wants", "flash"});
  host_->ReadBytes(5);
  ExpectBytes({'(', '?'}, "flash request");
  // One write: written apart, the stray byte may reach a busy target only after it
  // has said "@" and moved on, and then fails it for another reason.
  Bytes answer = kNothingMore;
  answer.push_back('~');  // nobody asked
  host_->Write(answer);
  ExpectFailure("nobody asked for");
}

// --- sessions --------------------------------------------------------------------------

TEST_F(TargetRun, SessionsAreNewErasedBoardsEachWithItsOwnFolder) {
  Start({"--device", "ATmega8", "--wants", "flash,eeprom", "--sessions", "2"});
  Bytes page = Pattern(64, 5);
  // Both sessions run over the same open line, the second board's codes following the first one's
  // "@". Session 1 writes flash only and session 2 EEPROM only, so anything carried over from one
  // board to the next would show in the dumps.
  for (int session = 1; session <= 2; ++session) {
    ExpectBytes({'A', 'R', 'd', 'l', '1', '(', '?'}, "codes, flash request");
    if (session == 1) {
      host_->Write(PageMessage(3, page));
      ExpectByte('~', "page 3");
    }
    host_->Write(kNothingMore);
    ExpectBytes({')', '?'}, "EEPROM request");
    if (session == 2) {
      host_->Write(EepromRecord(7, 0x42));
      ExpectByte('~', "record 0");
    }
    host_->Write(kNothingMore);
    ExpectByte('@', "application running");
  }
  ExpectDone();
  Bytes flash1 = Erased(8192);
  std::copy(page.begin(), page.end(), flash1.begin() + 3 * 64);
  Bytes eeprom2 = Erased(512);
  eeprom2[7] = 0x42;
  EXPECT_EQ(ReadFileBytes(Out("session-1/flash.bin")), flash1);
  EXPECT_EQ(ReadFileBytes(Out("session-1/eeprom.bin")), Erased(512));
  EXPECT_EQ(ReadFileBytes(Out("session-2/flash.bin")), Erased(8192));
  EXPECT_EQ(ReadFileBytes(Out("session-2/eeprom.bin")), eeprom2);
  EXPECT_NE(ReadFileText(Out("session-2/timing.json")).find("\"session\": 2,"), std::string::npos);
  // With more than one session the dumps go to the session folders alone; a single session writes
  // straight into out/.
  EXPECT_FALSE(fs::exists(Out("flash.bin")));
}

// --- a host that goes quiet or away, a target that vanishes ----------------------------------

TEST_F(TargetRun, SilentHostTimesOut) {
  Start({"--device", "ATmega8", "--wants", "flash", "--timeout", "1"});
  ExpectBytes({'A', 'R', 'd', 'l', '1', '(', '?'}, "codes, flash request");
  auto start = std::chrono::steady_clock::now();
  ExpectFailure("the host was silent for 1 s while waiting for the first flash page");
  // The host's end stays open all the while, so it is the 1 s of silence that ends the target and
  // not a hangup. The limit is generous to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // What the board held when it gave up is still written.
  EXPECT_EQ(ReadFileBytes(Out("flash.bin")), Erased(8192));
  EXPECT_NE(ReadFileText(Out("timing.json")).find("\"result\": \"failed: the host was silent"), std::string::npos);
}

TEST_F(TargetRun, NoHostAtAllTimesOut) {
  // Start is not used because it would open the host's end. host_ therefore stays null, which
  // ExpectFailure allows, as it never touches the host.
  target_ = std::make_unique<TargetProcess>(
      std::vector<std::string>{"--device", "ATmega8", "--timeout", "0.5", "--out", (dir_ / "out").string()},
      dir_ / "stderr.txt");
  ASSERT_FALSE(target_->PtyPath().empty());
  ExpectFailure("no host opened " + target_->PtyPath() + " within 0.5 s");
}

TEST_F(TargetRun, HostClosingMidTransferIsNoticedAtOnce) {
  Start({"--device", "ATmega8", "--wants", "flash"});
  host_->ReadBytes(7);
  Bytes message = PageMessage(0, Pattern(64, 0));
  // Ten of the 67 bytes: the two address bytes and eight of data. The target already knows the
  // page number, so the message can name page 0.
  host_->Write(Bytes(message.begin(), message.begin() + 10));
  host_->Close();
  auto start = std::chrono::steady_clock::now();
  ExpectFailure("the host closed " + target_->PtyPath() + " in the middle of flash page 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TargetRun, VanishAfterClosesTheLineAndExitsThree) {
  Start({"--device", "ATmega8", "--wants", "flash", "--vanish-after", "2"});
  host_->ReadBytes(7);
  host_->Write(PageMessage(0, Pattern(64, 0)));
  ExpectByte('~', "page 0");
  host_->Write(PageMessage(1, Pattern(64, 1)));
  // The line closes where the second page's "~" would be due; both pages count as items.
  EXPECT_TRUE(host_->LineGone());
  ExpectFailure("vanished after 2 items", 3);
}

// --- the line's rate and the write times -------------------------------------------------

TEST_F(TargetRun, NothingIsAcknowledgedBeforeTheWireAndTheWriteCouldHaveTakenIt) {
  Start({"--device", "ATmega8", "--wants", "flash", "--baud", "9600", "--page-write-ms", "40",
         "--eeprom-write-ms", "0"});
  host_->ReadBytes(7);
  host_->Write(PageMessage(0, Pattern(64, 0)));
  ExpectByte('~', "page 0, held back: written after the end");
  // Page 1 is timed and not page 0, whose "~" comes without a write before it. The sum below is
  // 110.8 ms, and being a lower limit it cannot fail on a slow machine.
  auto start = std::chrono::steady_clock::now();
  host_->Write(PageMessage(1, Pattern(64, 1)));
  ExpectByte('~', "page 1");
  // 67 bytes at 9600 baud, 10 bits each (69.8 ms), then the 40 ms write, then "~" itself (1 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(69792 + 40000 + 1042));
  host_->Write(kNothingMore);
  ExpectByte('@', "application running");
  ExpectDone();
  // Floor: "(", "?", "~", "~" out, 67 + 67 + 2 bytes in, at 1041.67 us each, plus two writes.
  std::string timing = ReadFileText(Out("timing.json"));
  EXPECT_NE(timing.find("\"writes\": 2, \"elapsed_us\": "), std::string::npos) << timing;
  // 140 bytes at 1041.67 us make about 145.8 ms, and two writes of 40 ms bring that to about 225.8
  // ms.
  EXPECT_NE(timing.find("\"floor_us\": 225833.2,"), std::string::npos) << timing;
}

TEST_F(TargetRun, AnotherOpenAndCloseOfTheLineLeavesTheHostCounted) {
  // A program probing the line right after the host's open: the two opens reach the
  // target as one event (the target is held meanwhile), and the probe's close must
  // not count as the host leaving.
  target_ = std::make_unique<TargetProcess>(
      std::vector<std::string>{"--device", "ATmega8", "--wants", "none", "--baud", "0", "--out", (dir_ / "out").string()},
      dir_ / "stderr.txt");
  ASSERT_FALSE(target_->PtyPath().empty()) << target_->Stderr();
  // The target has to be stopped before the host opens the line, which is why Start is not used:
  // it would open the line while the target runs and could see each open by itself.
  target_->Signal(SIGSTOP);
  host_ = std::make_unique<ScriptedHost>(target_->PtyPath());
  const int probe = ::open(target_->PtyPath().c_str(), O_RDWR | O_NOCTTY);
  if (probe >= 0) ::close(probe);
  target_->Signal(SIGCONT);
  // The assertions wait until the target runs again, so that a failing one does not leave the test
  // with the process still stopped.
  ASSERT_TRUE(host_->IsOpen());
  ASSERT_GE(probe, 0);
  ExpectBytes({'A', 'R', 'd', 'l', '1', '@'}, "information codes and \"@\"");
  ExpectDone();
}

// The host's rate is read off the pty, any rate it carries; beyond what a receiver
// takes the bytes come garbled, as from a real board at another rate.
TEST_F(TargetRun, AHostAtAnotherRateIsWarnedAndGetsWhatAReceiverMakesOfTheLine) {
  struct Case {
    const char* targetBaud;
    uint32_t hostBaud;
    const char* warning;
    bool intact;
  };
  const Bytes codes{'A', 'R', 'd', 'l', '1', '@'};
  // The percentage is the host's rate against the target's: 150 / 1200 - 1 = -87.5 %, 60000 /
  // 57600 - 1 = +4.2 %. By these cases the limit of what a receiver takes lies between 4.2 % and
  // 5.9 %. A message is expected on either side of it.
  for (const Case& c :
       {Case{"1200", 150, "to 150 baud, the target runs at 1200 (-87.5%): beyond what a receiver takes", false},
        Case{"115200", 500000, "to 500000 baud, the target runs at 115200 (+334.0%): beyond what a receiver takes",
             false},
        // The board's frames, 5.6 % slow for the host's receiver, end in frame errors that
        // the host's tty (no INPCK) passes as received; it is the host's bytes that garble.
        Case{"57600", 61000, "to 61000 baud, the target runs at 57600 (+5.9%): beyond what a receiver takes", true},
        Case{"118000", 115200, "to 115200 baud, the target runs at 118000 (-2.4%): within what a receiver takes",
             true},
        Case{"57600", 60000, "to 60000 baud, the target runs at 57600 (+4.2%): within what a receiver takes", true}}) {
    SCOPED_TRACE(c.warning);
    // The host sets its rate before the board starts.
    Start({"--device", "ATmega8", "--wants", "none", "--baud", c.targetBaud, "--start-delay-ms", "300"}, c.hostBaud);
    if (c.intact) {
      ExpectBytes(codes, "information codes and \"@\"");
    } else {
      // Garbling may change the number of bytes as well as their values, so fewer than six may
      // come and the wait is kept short. Six bytes at 1200 baud need only 50 ms.
      EXPECT_NE(host_->ReadBytes(codes.size(), 1500), codes);
    }
    // With "none" wanted, the target needs no byte from the host, so the session ends well even
    // when the rates do not fit.
    ExpectDone();
    EXPECT_NE(target_->Stderr().find(c.warning), std::string::npos) << target_->Stderr();
  }
}

// --- usage -----------------------------------------------------------------------------

TEST_F(TargetRun, BadOptionsExitTwoWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 0x41 is a number but lies below the extension's range; "0x9Fz" starts with a code inside the
  // range and must still be refused for the character after it.
  for (const Case& c : {Case{{"--device", "ATmega9"}, "unknown device \"ATmega9\"; one of: ATmega8, ATmega16"},
                        Case{{}, "--device is required"},
                        Case{{"--device", "ATmega8", "--wants", "flash,ram"}, "not \"ram\""},
                        Case{{"--device", "ATmega8", "--sessions", "0"}, "--sessions"},
                        Case{{"--device", "ATmega8", "--device-code", "0x41"},
                             "--device-code takes a code of the extension, 0x86 to 0x9F, not \"0x41\""},
                        Case{{"--device", "ATmega8", "--device-code", "0x9Fz"}, "not \"0x9Fz\""}}) {
    // Start cannot be used: it adds options of its own and asserts that a PTY line comes. Here
    // none may come, since bad options have to be refused before a line is announced.
    TargetProcess target(c.args, dir_ / "stderr.txt");
    EXPECT_TRUE(target.PtyPath().empty());
    EXPECT_EQ(target.Wait(), 2);
    EXPECT_NE(target.Stderr().find(c.message), std::string::npos) << target.Stderr();
  }
}

}  // namespace
}  // namespace tarvex
