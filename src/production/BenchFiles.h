#pragma once
// The bench's two files, shared by every port and every process that names them:
// the counter of serial numbers and the production log. Both are written under an
// advisory lock (flock, released by the kernel when a process dies, kill -9
// included) and synced before the call returns, so a number once handed out is
// never handed out again and a record once begun survives a crash.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

// The counter file holds the next number, in decimal, alone on its line. It is
// replaced whole (a temporary file synced and renamed over it, the folder synced)
// under a lock on FILE.lock, so it always holds one whole number.
class SerialCounter {
 public:
  explicit SerialCounter(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The number the next board would get: the file's, or start when the file is
  // not there or holds less (a new batch that starts higher). False, with why,
  // when the file cannot be read or holds no number.
  bool Next(uint64_t start, uint64_t& number, std::string& why) const;
  // Takes the next number for good: the file then holds number + step. highest:
  // the largest number allowed; a next number past it is refused, nothing taken.
  bool Take(uint64_t start, uint64_t step, uint64_t highest, uint64_t& number, std::string& why);

 private:
  bool ReadLocked(uint64_t start, uint64_t& number, std::string& why) const;
  std::string path_;
};

// The production log: one record per board, JSON Lines, or CSV when the name ends
// in .csv (a header line first). A record is appended when the board begins, its
// outcome still "interrupted", and padded with spaces so that its finished form,
// written over it in place, takes the same bytes: a record begun and never
// finished stays a whole line that says it was interrupted.
class ProductionLog {
 public:
  struct Record {
    std::string time;  // UTC, ISO 8601 with milliseconds
    std::string station;
    std::string port;
    std::string usbSerial;
    std::string version;
    std::string protocol;
    std::string chip;
    std::string signature;
    std::string flashSha256;
    std::string eepromSha256;
    // The batch's image: the flash and the EEPROM images before the number went
    // in, one after the other; the same for every board of a batch.
    std::string imageSha256;
    std::string serial;
    std::string result = "interrupted";  // ok, failed, interrupted
    std::string failure;
    int64_t ms = -1;  // none yet
    std::string error;
  };

  ProductionLog() = default;
  ~ProductionLog();
  ProductionLog(const ProductionLog&) = delete;
  ProductionLog& operator=(const ProductionLog&) = delete;

  // Opens (creates) the file for appending; false, with why.
  bool Open(const std::string& path, std::string& why);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  bool Csv() const { return csv_; }
  // Appends the record as begun and syncs it; false, with why.
  bool Begin(const Record& record, std::string& why);
  // Writes the finished record over the one last begun and syncs it.
  bool Finish(const Record& record, std::string& why);

  // The record as a line (without its line break), and the CSV header.
  static std::string JsonLine(const Record& record);
  static std::string CsvLine(const Record& record);
  static std::string CsvHeader();
  // Room kept in a begun record for what its finished form adds.
  static constexpr size_t kFinishRoom = 320;

 private:
  std::string Line(const Record& record) const { return csv_ ? CsvLine(record) : JsonLine(record); }
  int fd_ = -1;
  std::string path_;
  bool csv_ = false;
  std::optional<int64_t> begunAt_;  // the offset of the record last begun
  size_t begunLength_ = 0;          // its bytes, the line break not counted
};

// "2027-01-03T14:05:06.123Z" for now.
std::string UtcNow();

}  // namespace tarvex
