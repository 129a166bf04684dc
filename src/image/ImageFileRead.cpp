/*
 * Loads a whole file into a string after checking its kind and size, with one reader for Windows
 * and one for other systems, chosen at compile time. Both test the size before they allocate for
 * it, and both explain a failure through reason. ReadImageFileText empties the caller's string
 * first, so a failure before the reading starts leaves no old text behind.
 */
#include "ImageFileRead.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvex {

namespace {

std::string TooLarge(uint64_t size) {
  return "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaxImageFileBytes) + " bytes (" +
         std::to_string(kMaxImageFileBytes >> 20) + " MiB) a HEX file may have";
}

#ifndef _WIN32

// Owns one file descriptor and closes it on leaving the scope, so the early returns of
// ReadFromSystem need no close of their own. It cannot be copied: two owners would close the same
// number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool ReadFromSystem(const std::string& name, std::string& contents, std::string& reason) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
  const Descriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Asks the open descriptor, not the name, so the file checked is the file read even if the name
  // is pointed elsewhere meanwhile.
  if (::fstat(file.Get(), &info) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxImageFileBytes) {
    reason = TooLarge(size);
    return false;
  }
  contents.resize(static_cast<size_t>(size));
  size_t have = 0;
  char more[1 << 16];
  // The file may grow while it is read: read on to its end, up to the cap.
  for (;;) {
    // The space sized from fstat is filled first; after that, reads go to the side buffer and are
    // appended. A file of unchanged size thus ends with one read into the side buffer that returns
    // 0.
    const bool inPlace = have < contents.size();
    char* to = inPlace ? contents.data() + have : more;
    const size_t room = inPlace ? contents.size() - have : sizeof more;
    const ssize_t n = ::read(file.Get(), to, room);
    // A signal interrupted the read before any byte arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      contents.clear();
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    if (!inPlace) contents.append(more, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
    if (have > kMaxImageFileBytes) {
      contents.clear();
      reason = TooLarge(have);
      return false;
    }
  }
  contents.resize(have);  // shorter when the file shrank
  return true;
}

#else

// Windows has no FIFO that an open could block on; a name is checked, then read.
bool ReadFromSystem(const std::string& name, std::string& contents, std::string& reason) {
  // The name holds UTF-8; going through u8string keeps Windows from reading it in the local code
  // page.
  const std::filesystem::path path(std::u8string(name.begin(), name.end()));
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    reason = ec ? ec.message() : "no such file";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    reason = "not a regular file";
    return false;
  }
  // Text mode would turn CR LF into LF and stop at Ctrl-Z.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    reason = "cannot be opened";
    return false;
  }
  file.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(file.tellg());
  if (size > kMaxImageFileBytes) {
    reason = TooLarge(size);
    return false;
  }
  file.seekg(0);
  contents.resize(static_cast<size_t>(size));
  file.read(contents.data(), static_cast<std::streamsize>(size));
  // A file that shrank gives fewer bytes than asked for. That sets the end-of-file and fail bits
  // but not bad, so the shorter text is accepted.
  contents.resize(static_cast<size_t>(file.gcount()));
  if (file.bad()) {
    contents.clear();
    reason = "read error";
    return false;
  }
  return true;
}

#endif

}  // namespace

bool ReadImageFileText(const std::string& name, std::string& contents, std::string& reason) {
  contents.clear();
  return ReadFromSystem(name, contents, reason);
}

}  // namespace tarvex
