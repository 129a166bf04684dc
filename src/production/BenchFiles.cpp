/*
 * Hands out serial numbers from a counter file and keeps a log with one line per board, both
 * shared between processes. Taking a number locks a side file, reads the counter, writes the
 * following number to a temporary file and renames it into place; success is reported only once
 * the syncs have worked. A log is opened first; then each board goes through Begin, which appends
 * a padded line and remembers its offset and length, and Finish, which overwrites that same
 * stretch. Failures come back as false with the reason in why.
 */
#include "BenchFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "RunReport.h"
#include "SerialNumber.h"

namespace tarvex {
namespace {

// Reads errno as it stands at the call, so it has to come before anything else that may change it.
std::string Errno() { return std::strerror(errno); }

// Holds a flock on a descriptor for its scope.
class FileLock {
 public:
  // flock ties the lock to the open file description, so two threads that each opened the file
  // themselves exclude one another just as two processes do. A signal that interrupts the wait
  // starts it again; any other error leaves locked_ false.
  explicit FileLock(int fd) : fd_(fd) {
    while ((locked_ = ::flock(fd_, LOCK_EX) == 0) == false && errno == EINTR) {}
  }
  ~FileLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  bool Locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// write may take fewer bytes than offered, so the loop goes on from done: of 700 bytes with 300
// taken, the next call offers 400. A return of 0 counts as failure, since it could otherwise loop
// forever.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "serial.txt" has an empty parent path, which open would refuse; its folder
  // is the current one.
  return parent.empty() ? std::string(".") : parent.string();
}

// A file created or renamed is only there for good once its folder is synced.
bool SyncFolder(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A field of a CSV line: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // Doubled so that it does not end the field: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from one reading of the clock, so they cannot disagree at the
  // edge of a second: 1500 ms since the epoch gives second 1 and .500.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return text;
}

// ---------------------------------------------------------------------------
// The counter

bool SerialCounter::ReadLocked(uint64_t start, uint64_t& number, std::string& why) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means that counting begins at start. Starting over after any other error
    // could repeat numbers.
    if (errno != ENOENT) {
      why = "cannot read the serial number file " + path_ + ": " + Errno();
      return false;
    }
    number = start;
    return true;
  }
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {}
  // Kept because close may change errno before the message is built.
  const int readErrno = errno;
  ::close(fd);
  if (n < 0) {
    why = "cannot read the serial number file " + path_ + ": " + std::strerror(readErrno);
    return false;
  }
  std::string text(buffer, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // The digits-only test keeps out the 0x form that ParseSerialNumber accepts. An empty text
  // passes that test but is refused by the parser.
  const std::optional<uint64_t> held =
      text.find_first_not_of("0123456789") == std::string::npos ? ParseSerialNumber(text) : std::nullopt;
  if (!held) {
    why = "the serial number file " + path_ + " does not hold a number (" +
          (text.empty() ? std::string("it is empty") : "it holds \"" + text.substr(0, 20) + "\"") +
          "): put the next number in it, or remove it to start from --serial";
    return false;
  }
  // With start 1000, a file holding 500 gives 1000 and one holding 1005 gives 1005, so start can
  // move the count up but not back.
  number = std::max(*held, start);
  return true;
}

// Takes no lock: Take swaps the file by rename, so a reader sees the old number or the new one
// whole. The answer is a preview, as another port may take that number first.
bool SerialCounter::Next(uint64_t start, uint64_t& number, std::string& why) const {
  return ReadLocked(start, number, why);
}

// The gap to highest is compared with step before adding, so the sum cannot overflow. With highest
// 65535 and number 65530, a step of 5 stores 65535, while a step of 10 stores 65536, which the
// next call refuses.
bool SerialCounter::Take(uint64_t start, uint64_t step, uint64_t highest, uint64_t& number, std::string& why) {
  // The lock sits on a file of its own because the rename puts a new file at path_; a lock on the
  // old one would not hold off a process that opens the new one.
  const std::string lockPath = path_ + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    why = "cannot lock the serial number file " + path_ + " (" + lockPath + "): " + Errno();
    return false;
  }
  bool ok = false;
  {
    FileLock lock(lockFd);
    if (!lock.Locked()) {
      why = "cannot lock the serial number file " + path_ + ": " + Errno();
    } else if (ReadLocked(start, number, why)) {
      // number is already filled in when this refuses, so the caller must go by the return value.
      if (number > highest) {
        why = "the next serial number, " + std::to_string(number) + ", is past the largest the format holds (" +
              std::to_string(highest) + ")";
      } else {
        // Past the last one the file holds one more, which is then refused.
        const uint64_t next = highest - number < step ? (highest < UINT64_MAX ? highest + 1 : highest) : number + step;
        // Next to the counter file, as rename cannot cross file systems. The lock keeps two
        // writers from using this one name at once.
        const std::string temporary = path_ + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          why = "cannot write the serial number file " + path_ + " (" + temporary + "): " + Errno();
        } else {
          // Synced before the rename, so that a crash cannot leave the counter's name on a file
          // whose bytes never reached the disk.
          const bool written = WriteAll(fd, std::to_string(next) + "\n") && ::fsync(fd) == 0;
          const int writeErrno = errno;
          ::close(fd);
          if (!written) {
            why = "cannot write the serial number file " + path_ + ": " + std::strerror(writeErrno);
          } else if (::rename(temporary.c_str(), path_.c_str()) != 0) {
            why = "cannot replace the serial number file " + path_ + ": " + Errno();
          } else if (!SyncFolder(path_)) {
            // The rename has already happened, so the file holds next although the call fails: a
            // number is skipped, not given twice.
            why = "cannot sync the folder of the serial number file " + path_ + ": " + Errno();
          } else {
            ok = true;
            why.clear();
          }
        }
      }
    }
  }
  ::close(lockFd);
  return ok;
}

// ---------------------------------------------------------------------------
// The log

ProductionLog::~ProductionLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProductionLog::Open(const std::string& path, std::string& why) {
  path_ = path;
  const std::string lower = [&] {
    std::string l = path;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  // Only the last four characters count, in either case: "Boards.CSV" gives CSV. A path that is
  // just ".csv" is too short and gives JSON Lines.
  csv_ = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".csv") == 0;
  struct stat before {};
  // Asked before open can create the file; afterwards nothing would tell whether the folder needs
  // a sync.
  const bool existed = ::stat(path.c_str(), &before) == 0;
  // Not O_APPEND: Linux's pwrite would append the finished record too. Every append
  // is made at the end found under the lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    why = "cannot open the production log " + path + ": " + Errno();
    return false;
  }
  struct stat st {};
  // Asked of the descriptor, so it concerns the very file that was opened. Finish writes at an
  // offset, which a pipe does not offer.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the production log " + path + " is not a regular file";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (!existed && !SyncFolder(path)) {
    why = "cannot sync the folder of the production log " + path + ": " + Errno();
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (csv_) {
    FileLock lock(fd_);
    // The header goes in only when the file is empty; a log with content is left as it is.
    if (::lseek(fd_, 0, SEEK_END) == 0 && (!WriteAll(fd_, CsvHeader() + "\n") || ::fdatasync(fd_) != 0)) {
      why = "cannot write the production log " + path + ": " + Errno();
      return false;
    }
  }
  return true;
}

bool ProductionLog::Begin(const Record& record, std::string& why) {
  // Dropped first, so that after a failed Begin a call of Finish is refused instead of overwriting
  // an earlier record.
  begunAt_.reset();
  if (fd_ < 0) {
    why = "the production log is not open";
    return false;
  }
  std::string line = Line(record);
  begunLength_ = line.size() + kFinishRoom;
  line.append(kFinishRoom, ' ');
  line += '\n';
  FileLock lock(fd_);
  if (!lock.Locked()) {
    why = "cannot lock the production log " + path_ + ": " + Errno();
    return false;
  }
  // A line cut short by a crash (power lost while it was written) is ended first,
  // so that this record starts a line of its own.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end > 0) {
    char last = '\n';
    if (::pread(fd_, &last, 1, end - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // Record, padding and line break go out together under the lock, at the end found above.
  if (end < 0 || ::lseek(fd_, end, SEEK_SET) != end || !WriteAll(fd_, line) || ::fdatasync(fd_) != 0) {
    why = "cannot write the production log " + path_ + ": " + Errno();
    return false;
  }
  // The sizes differ by the line break, and by one more when a break was put in front. A 400-byte
  // record has begunLength_ 720 and a line of 721 bytes, so it starts at end; with the extra break
  // the line has 722 bytes and the record starts at end + 1.
  begunAt_ = static_cast<int64_t>(end) + static_cast<int64_t>(line.size() - begunLength_ - 1);
  return true;
}

// Works without the lock, because the stretch at begunAt_ belongs to this record alone and other
// writers append past it. The whole line is replaced, so the record passed in must carry the
// fields known at Begin again.
bool ProductionLog::Finish(const Record& record, std::string& why) {
  if (fd_ < 0 || !begunAt_) {
    why = "no record of the production log " + path_ + " is begun";
    return false;
  }
  Record fitted = record;
  std::string line = Line(fitted);
  // Too long for its place: the error text gives way, never the line after it.
  while (line.size() > begunLength_ && !fitted.error.empty()) {
    const size_t over = line.size() - begunLength_;
    fitted.error.resize(fitted.error.size() > over + 3 ? fitted.error.size() - over - 3 : 0);
    if (!fitted.error.empty()) {
      while (!fitted.error.empty() && (static_cast<unsigned char>(fitted.error.back()) & 0xC0) == 0x80) {
        fitted.error.pop_back();  // not inside a UTF-8 character
      }
      // Takes the lead byte of the character whose tail was just stripped, or else a plain last
      // character.
      if (!fitted.error.empty()) fitted.error.pop_back();
      fitted.error += "...";
    }
    line = Line(fitted);
  }
  if (line.size() > begunLength_) {
    why = "the finished record does not fit the one begun in " + path_;
    return false;
  }
  // Spaces cover what is left of the begun form, and the line break behind it stays where it is.
  line.append(begunLength_ - line.size(), ' ');
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, *begunAt_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot write the production log " + path_ + ": " + Errno();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd_) != 0) {
    why = "cannot write the production log " + path_ + ": " + Errno();
    return false;
  }
  // Cleared only on success, so a Finish that failed to write can be called again, while a second
  // one after success is refused.
  begunAt_.reset();
  return true;
}

std::string ProductionLog::JsonLine(const Record& r) {
  std::string line = "{";
  const auto text = [&](const char* key, const std::string& value) {
    // More than the opening brace means that a field stands before this one.
    if (line.size() > 1) line += ',';
    line += JsonQuoted(key) + ":" + JsonQuoted(value);
  };
  text("time", r.time);
  text("station", r.station);
  text("port", r.port);
  text("usb_serial", r.usbSerial);
  text("version", r.version);
  text("protocol", r.protocol);
  text("chip", r.chip);
  text("signature", r.signature);
  text("flash_sha256", r.flashSha256);
  text("eeprom_sha256", r.eepromSha256);
  text("image_sha256", r.imageSha256);
  text("serial", r.serial);
  text("result", r.result);
  text("failure", r.failure);
  // A number or null rather than quoted text, so it does not go through the helper.
  line += ",\"ms\":" + (r.ms < 0 ? std::string("null") : std::to_string(r.ms));
  text("error", r.error);
  return line + "}";
}

// ReadProductionLog knows a CSV log by this exact line and takes its column names from it, so
// names and order must stay in step with CsvLine, JsonLine and SetField.
std::string ProductionLog::CsvHeader() {
  return "time,station,port,usb_serial,version,protocol,chip,signature,flash_sha256,eeprom_sha256,image_sha256,serial,result,"
         "failure,ms,error";
}

std::string ProductionLog::CsvLine(const Record& r) {
  std::string line;
  for (const std::string* field : {&r.time, &r.station, &r.port, &r.usbSerial, &r.version, &r.protocol, &r.chip,
                                   &r.signature, &r.flashSha256, &r.eepromSha256, &r.imageSha256, &r.serial, &r.result, &r.failure}) {
    line += CsvField(*field) + ",";
  }
  // A negative time means none yet and leaves the field empty, which the reader turns back into
  // -1.
  line += (r.ms < 0 ? std::string() : std::to_string(r.ms)) + ",";
  // The last field is always quoted: the spaces that pad a record stand outside it.
  std::string error = "\"";
  for (char c : r.error) {
    if (c == '"') error += '"';
    error += c;
  }
  return line + error + "\"";
}

}  // namespace tarvex
