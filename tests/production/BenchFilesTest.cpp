// The counter file and the production log, as several ports and processes share them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "BenchFiles.h"
#include "LogYield.h"
#include "TempDir.h"

namespace tarvex {
namespace {

// Checks the serial counter, the production log and the yield report by calling them and then
// reading back what they leave on disk. The counter tests compare each number handed out with the
// raw text of the file. The log tests begin records, finish them and parse the file again with
// ReadProductionLog, starting from the same Board record so that both steps carry the same
// identifying fields. The race test forks children that meet only at the counter file and hand
// their numbers back to the parent in text files.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, closed at the end of the statement, so the text is on file before the
// caller opens it. Opening truncates, so a second call replaces the earlier text.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(SerialCounter, HoldsTheNextNumberAndStartsWhereToldOrHigher) {
  const test::TempDir dir("tarvex-counter", &::testing::Test::HasFailure);
  const std::string path = dir.Path() + "/next";
  SerialCounter counter(path);
  std::string why;
  uint64_t n = 0;
  // No file exists yet, so the given start is the answer. Next only looks: the Take below still
  // gets 1000.
  ASSERT_TRUE(counter.Next(1000, n, why)) << why;
  EXPECT_EQ(n, 1000u);
  // Takes a block of five: n gets its first number, 1000, and the file moves on to 1000 + 5 =
  // 1005.
  ASSERT_TRUE(counter.Take(1000, 5, UINT32_MAX, n, why)) << why;
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(ReadAll(path), "1005\n");
  ASSERT_TRUE(counter.Take(1, 5, UINT32_MAX, n, why));  // the file's number beats a lower start
  EXPECT_EQ(n, 1005u);
  // The file holds 1010 by now. The higher start of 5000 wins, and 1010 to 4999 are never given.
  ASSERT_TRUE(counter.Take(5000, 5, UINT32_MAX, n, why));  // a new batch above it starts there
  EXPECT_EQ(n, 5000u);
  EXPECT_EQ(ReadAll(path), "5005\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(SerialCounter, TheLastNumberAFormatHoldsIsGivenOnceThenRefused) {
  const test::TempDir dir("tarvex-counter", &::testing::Test::HasFailure);
  SerialCounter counter(dir.Path() + "/next");
  std::string why;
  uint64_t n = 0;
  // The first call gives 65534 and the second 65535, the limit itself. The file then stands at
  // 65536, so the third call is refused.
  ASSERT_TRUE(counter.Take(0xFFFE, 1, 0xFFFF, n, why));
  ASSERT_TRUE(counter.Take(0xFFFE, 1, 0xFFFF, n, why));
  EXPECT_EQ(n, 0xFFFFu);
  EXPECT_FALSE(counter.Take(0xFFFE, 1, 0xFFFF, n, why));
  EXPECT_EQ(why, "the next serial number, 65536, is past the largest the format holds (65535)");
  EXPECT_FALSE(counter.Take(0xFFFE, 1, 0xFFFF, n, why));  // and stays refused
}

TEST(SerialCounter, ADamagedFileIsSaidAndLeftAsItStands) {
  const test::TempDir dir("tarvex-counter", &::testing::Test::HasFailure);
  const std::string path = dir.Path() + "/next";
  // An empty file counts as damage, unlike a missing one, which starts at the given number. The
  // last text is a number too large for 64 bits.
  for (const char* text : {"", "12x\n", "-3\n", "1 2\n", "99999999999999999999999\n"}) {
    SCOPED_TRACE(text);
    WriteText(path, text);
    SerialCounter counter(path);
    std::string why;
    uint64_t n = 0;
    EXPECT_FALSE(counter.Next(1, n, why));
    EXPECT_FALSE(counter.Take(1, 1, UINT32_MAX, n, why));
    // rfind with position 0 tests for a prefix, which leaves the wording inside the parentheses
    // open.
    EXPECT_EQ(why.rfind("the serial number file " + path + " does not hold a number (", 0), 0u) << why;
    // Neither call may repair or restart the file: a fresh start could give out numbers that
    // boards already carry.
    EXPECT_EQ(ReadAll(path), text);
  }
}

// Processes racing on one file, each taking numbers as fast as it can: every
// number is given once, and the file holds the one after the last.
TEST(SerialCounter, ProcessesSharingTheFileNeverGetTheSameNumber) {
  const test::TempDir dir("tarvex-counter", &::testing::Test::HasFailure);
  const std::string path = dir.Path() + "/next";
  constexpr int kProcesses = 6;
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ofstream out(dir.Path() + "/taken-" + std::to_string(p));
      for (int i = 0; i < kEach; ++i) {
        SerialCounter counter(path);  // a port of its own each time
        std::string why;
        uint64_t n = 0;
        // The parent cannot see a gtest failure raised in a child, so a failed Take is reported
        // through the exit status. _exit also skips the destructors of objects copied from the
        // parent, such as dir.
        if (!counter.Take(100, 1, UINT32_MAX, n, why)) ::_exit(1);
        out << n << "\n";
      }
      // _exit does not flush C++ streams. Without this close, numbers still in the buffer would be
      // lost and the parent would count too few.
      out.close();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Every child must have ended before the parent reads the lists, or it could see one half
  // written.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<uint64_t> seen;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir.Path() + "/taken-" + std::to_string(p));
    uint64_t n = 0;
    while (in >> n) EXPECT_TRUE(seen.insert(n).second) << n << " given twice";
  }
  // 6 processes times 40 makes 240 numbers. With 240 distinct values, a smallest of 100 and a
  // largest of 339, there can be no gap, and the file must hold 340.
  EXPECT_EQ(seen.size(), size_t{kProcesses * kEach});
  EXPECT_EQ(*seen.begin(), 100u);
  EXPECT_EQ(*seen.rbegin(), 100u + kProcesses * kEach - 1);
  EXPECT_EQ(ReadAll(path), std::to_string(100 + kProcesses * kEach) + "\n");
}

// Leaves result, failure, ms and error untouched, so a test sets them only for the finished
// record.
ProductionLog::Record Board(const std::string& port, const std::string& serial) {
  ProductionLog::Record r;
  r.time = "2027-01-03T14:05:06.123Z";
  r.station = "bench-1";
  r.port = port;
  r.version = "1.07";
  r.protocol = "tarvex";
  r.chip = "ATmega328P";
  r.signature = "1E 95 0F";
  r.flashSha256 = std::string(64, 'a');
  r.imageSha256 = std::string(64, 'b');
  r.serial = serial;
  return r;
}

// Counts newline characters, so a last line without one is not counted.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Two ports on one log: each board's record begun before the other finished, then
// finished in place; a long error with quotes, commas and UTF-8 cut to fit.
TEST(ProductionLog, RecordsBegunThenFinishedInPlaceByTwoPorts) {
  for (const char* name : {"log.jsonl", "log.csv"}) {
    SCOPED_TRACE(name);
    const test::TempDir dir("tarvex-log", &::testing::Test::HasFailure);
    const std::string path = dir.Path() + "/" + name;
    const bool csv = std::string(name).ends_with(".csv");
    ProductionLog a, b;
    std::string why;
    ASSERT_TRUE(a.Open(path, why)) << why;
    ASSERT_TRUE(b.Open(path, why)) << why;
    // Both records are open before either is finished, so each log has to find its own record
    // again and not simply the last one in the file.
    ASSERT_TRUE(a.Begin(Board("ttyUSB0", "1000"), why)) << why;
    ASSERT_TRUE(b.Begin(Board("ttyUSB1", "1001"), why)) << why;

    // Read at this point, the file shows what a crash in mid-board would leave: a record that
    // counts as interrupted, with -1 for its time.
    LogRead begun;
    ASSERT_TRUE(ReadProductionLog(path, begun, why)) << why;
    ASSERT_EQ(begun.records.size(), 2u);
    EXPECT_TRUE(begun.damaged.empty());
    EXPECT_EQ(begun.records[0].result, "interrupted");
    EXPECT_EQ(begun.records[0].ms, -1);
    const size_t size = ReadAll(path).size();

    ProductionLog::Record ok = Board("ttyUSB0", "1000");
    ok.result = "ok";
    ok.ms = 1234;
    ASSERT_TRUE(a.Finish(ok, why)) << why;
    ProductionLog::Record failed = Board("ttyUSB1", "1001");
    failed.result = "failed";
    failed.failure = "verify_failed";
    failed.ms = 99;
    // Quotes and commas need escaping in JSON or CSV, and each é takes two bytes in UTF-8, so a
    // cut by bytes could fall inside a character.
    std::string error = "flash differs at 0x0100: \"board\" 0x00, file 0xFF; ";
    while (error.size() < 2000) error += "dépassé, ";
    failed.error = error;
    ASSERT_TRUE(b.Finish(failed, why)) << why;
    EXPECT_FALSE(b.Finish(failed, why));  // once only

    const std::string text = ReadAll(path);
    EXPECT_EQ(text.size(), size) << "a finished record takes the bytes it was begun with";
    // The CSV form has one line more than it has records.
    EXPECT_EQ(Lines(text), csv ? 3u : 2u);
    LogRead read;
    ASSERT_TRUE(ReadProductionLog(path, read, why)) << why;
    EXPECT_TRUE(read.damaged.empty()) << read.damaged.front();
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(read.records[0].result, "ok");
    EXPECT_EQ(read.records[0].ms, 1234);
    EXPECT_EQ(read.records[0].serial, "1000");
    EXPECT_EQ(read.records[1].port, "ttyUSB1");
    EXPECT_EQ(read.records[1].result, "failed");
    EXPECT_EQ(read.records[1].failure, "verify_failed");
    // The intact start shows that the quotes and accents survived writing and reading, and the
    // closing dots mark the text as cut.
    const std::string& kept = read.records[1].error;
    EXPECT_EQ(kept.rfind("flash differs at 0x0100: \"board\" 0x00, file 0xFF; dépassé", 0), 0u) << kept;
    EXPECT_TRUE(kept.ends_with("...")) << kept;
    EXPECT_LT(kept.size(), error.size());
    // Only the error gives way to fit the space; the hash keeps its 64 characters.
    EXPECT_EQ(read.records[1].flashSha256, std::string(64, 'a'));
  }
}

// A crash that cut the last line short (power lost while it was written): the next
// record starts a line of its own, and the cut line is said, not taken.
TEST(ProductionLog, ALineCutShortIsSaidAndTheNextRecordStandsApart) {
  const test::TempDir dir("tarvex-log", &::testing::Test::HasFailure);
  const std::string path = dir.Path() + "/log.jsonl";
  // The text has no newline at its end. A record appended directly would join the broken line and
  // be unreadable with it.
  WriteText(path, "{\"time\":\"2027-01-03T14:05:06.123Z\",\"stat");
  ProductionLog log;
  std::string why;
  ASSERT_TRUE(log.Open(path, why)) << why;
  ASSERT_TRUE(log.Begin(Board("ttyUSB0", "7"), why)) << why;
  LogRead read;
  // A damaged line does not fail the reading: it is listed in damaged, while the good records are
  // still returned.
  ASSERT_TRUE(ReadProductionLog(path, read, why));
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].serial, "7");
  ASSERT_EQ(read.damaged.size(), 1u);
  EXPECT_EQ(read.damaged[0].rfind("line 1: not a JSON record (", 0), 0u) << read.damaged[0];
}

TEST(ProductionLog, ALogThatCannotBeOpenedIsSaid) {
  ProductionLog log;
  std::string why;
  EXPECT_FALSE(log.Open("/nonexistent-folder/log.jsonl", why));
  EXPECT_EQ(why, "cannot open the production log /nonexistent-folder/log.jsonl: No such file or directory");
  // After a failed Open, Begin reports failure too, so a caller cannot take the board as logged.
  EXPECT_FALSE(log.Begin(Board("ttyUSB0", "1"), why));
  const test::TempDir dir("tarvex-log", &::testing::Test::HasFailure);
  EXPECT_FALSE(log.Open(dir.Path(), why));  // a folder
  LogRead read;
  EXPECT_FALSE(ReadProductionLog(dir.Path() + "/none.jsonl", read, why));
}

TEST(LogYield, CountedInAllPerPortPerImageAndNumbersOnTwoRecords) {
  std::vector<ProductionLog::Record> records;
  const auto add = [&](const char* port, const char* serial, const char* result, const char* failure, char image) {
    ProductionLog::Record r = Board(port, serial);
    r.result = result;
    r.failure = failure;
    r.imageSha256 = std::string(64, image);
    records.push_back(r);
  };
  add("ttyUSB0", "1", "ok", "", 'b');
  add("ttyUSB0", "2", "failed", "verify_failed", 'b');
  add("ttyUSB1", "3", "ok", "", 'b');
  add("ttyUSB1", "4", "interrupted", "", 'c');
  add("ttyUSB1", "3", "ok", "", 'c');
  // These are the three ttyUSB1 records. The report adds the adapter's serial to that port's line,
  // while ttyUSB0, which has none, is named alone.
  records[2].usbSerial = "A10K3X";
  records[3].usbSerial = records[4].usbSerial = "A10K3X";
  // Interrupted boards count in the total: 3 good of 5 is 60.0%, and 2 of 3 on ttyUSB1 is 66.7%.
  // Images are named by the first 12 characters of their hash. Number 3 is reported although both
  // its boards were good.
  const std::vector<std::string> lines = YieldLines("log.jsonl", CountYield(records));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "log.jsonl: 5 boards: 3 good, 1 failed, 1 interrupted (60.0% good)",
                       "failed by kind: verify_failed 1",
                       "port ttyUSB0: 2 boards: 1 good, 1 failed, 0 interrupted (50.0% good)",
                       "port ttyUSB1 (A10K3X): 3 boards: 2 good, 0 failed, 1 interrupted (66.7% good)",
                       "image bbbbbbbbbbbb: 3 boards: 2 good, 1 failed, 0 interrupted (66.7% good)",
                       "image cccccccccccc: 2 boards: 1 good, 0 failed, 1 interrupted (50.0% good)",
                       "serial number 3 is on 2 records",
                   }));
}

}  // namespace
}  // namespace tarvex
