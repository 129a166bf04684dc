#pragma once
// The host's end of a bootloader's pseudo-terminal, spoken to byte by byte: for
// tests that find out how a bootloader answers a command, apart from the engine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "HostJob.h"
#include "Stk500v1Codec.h"

namespace tarvex::stk500::test {

using namespace tarvex::hostled::stk500v1;

using Bytes = std::vector<uint8_t>;

class RawLine {
 public:
  explicit RawLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~RawLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // Sends the request and gathers what comes back: up to want bytes within
  // timeoutMs, then quietMs more, so that an answer longer than asked shows.
  Bytes Ask(const Bytes& request, size_t want, int timeoutMs = 2000, int quietMs = 100) {
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int wait = got.size() >= want ? quietMs : static_cast<int>(std::max<int64_t>(0, left.count()));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) break;
      uint8_t buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // GET_SYNC until INSYNC OK comes back, at most six tries 0.5 s apart.
  bool Sync() {
    for (int i = 0; i < 6; ++i) {
      const Bytes answer = Ask({kGetSync, kEop}, 2, 500, 50);
      if (answer.size() >= 2 && answer[answer.size() - 2] == kInSync && answer.back() == kOk) return true;
    }
    return false;
  }

 private:
  int fd_;
};

// A bootloader in sync takes two flash pages of pageBytes that differ and must
// answer a READ_PAGE of 256 bytes at their address with INSYNC, both pages, OK,
// and nothing more; then each page read alone, as before.
inline void ExpectA256ByteReadAnsweredWhole(RawLine& line, uint32_t pageBytes) {
  ASSERT_EQ(pageBytes * 2, 256u);
  Bytes pages(256);
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<uint8_t>(i * 37 + (i >> 7) * 101 + 5);
  const Bytes inSyncOk = {kInSync, kOk};
  for (uint32_t page = 0; page < 2; ++page) {
    const uint32_t word = page * pageBytes / 2;
    Bytes request = {kLoadAddress, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), kEop,
                     kProgPage, 0, static_cast<uint8_t>(pageBytes), kMemFlash};
    request.insert(request.end(), pages.begin() + page * pageBytes, pages.begin() + (page + 1) * pageBytes);
    request.push_back(kEop);
    ASSERT_EQ(line.Ask(request, 4), (Bytes{kInSync, kOk, kInSync, kOk})) << "the write of page " << page;
  }
  ASSERT_EQ(line.Ask({kLoadAddress, 0, 0, kEop}, 2), inSyncOk);
  const Bytes answer = line.Ask({kReadPage, 0x01, 0x00, kMemFlash, kEop}, 258, 2000, 200);
  ASSERT_EQ(answer.size(), 258u) << "INSYNC, 256 bytes, OK";
  EXPECT_EQ(answer.front(), kInSync);
  EXPECT_EQ(answer.back(), kOk);
  EXPECT_TRUE(std::equal(pages.begin(), pages.end(), answer.begin() + 1));
  for (uint32_t page = 0; page < 2; ++page) {
    const uint32_t word = page * pageBytes / 2;
    ASSERT_EQ(line.Ask({kLoadAddress, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), kEop}, 2), inSyncOk);
    const Bytes one = line.Ask({kReadPage, 0, static_cast<uint8_t>(pageBytes), kMemFlash, kEop}, pageBytes + 2);
    ASSERT_EQ(one.size(), pageBytes + 2) << "the read of page " << page;
    EXPECT_TRUE(std::equal(one.begin() + 1, one.end() - 1, pages.begin() + page * pageBytes)) << page;
  }
  EXPECT_EQ(line.Ask({kLeaveProgMode, kEop}, 2), inSyncOk);
}

}  // namespace tarvex::stk500::test
