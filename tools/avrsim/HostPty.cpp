/*
 * Carries bytes and line settings between the simulated UART and whichever program opens the slave
 * node. Open fills the three descriptors that the other methods use, and Close resets them. Read
 * and Write work on the master, settings are read through the held slave, and HostCount keeps a
 * running count from the notify descriptor's events. Wait sleeps on master and notify together.
 */
#include "HostPty.h"

#include "PtyHolders.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvex::avrsim {
HostPty::~HostPty() { Close(); }

void HostPty::Close() {
  // Setting each descriptor to -1 lets Close run again, as the destructor does after an explicit
  // Close.
  for (int* fd : {&master_, &slave_, &notify_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  hostCount_ = 0;
  slavePath_.clear();
}

bool HostPty::Open(uint32_t baud, std::string& error) {
  HeldPty pty;
  openBaud_ = baud;
  const bool opened = OpenHeldPty(baud, pty, error);
  // Copied even when opening failed, so Close releases any descriptor handed back. Call Close
  // before reopening, or the old descriptors leak.
  master_ = pty.master;
  slave_ = pty.slave;
  notify_ = pty.notify;
  slavePath_ = pty.slavePath;
  return opened;
}

void HostPty::Settings(LineSettings& settings) const {
  LineSettings read;
  // On failure the caller's settings keep their previous values.
  if (slave_ < 0 || !ReadTerminalSettings(slave_, read)) return;
  if (read.baud == 0) read.baud = openBaud_;
  settings = read;
}

int HostPty::HostCount() {
  TakeOpenEvents(notify_, slave_, hostCount_);
  return hostCount_;
}

bool HostPty::Read(std::vector<uint8_t>& out) {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      out.insert(out.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty non-blocking master means drained, not broken; end of file or another error gives
    // false.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool HostPty::Write(uint8_t byte) {
  for (;;) {
    const ssize_t n = write(master_, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

namespace {
// Everything a host can set on its end, to see when it has stopped setting it.
struct Snapshot {
  termios tio{};
  uint32_t baud = 0;
  bool valid = false;
  bool operator==(const Snapshot& o) const {
    return valid == o.valid && baud == o.baud && std::memcmp(&tio, &o.tio, sizeof tio) == 0;
  }
};
Snapshot Take(int fd) {
  Snapshot s;
  s.valid = tcgetattr(fd, &s.tio) == 0;
  s.baud = TerminalBaud(fd);
  return s;
}
}  // namespace

int64_t HostPty::AwaitHostSettings(int64_t stillNs, int64_t limitNs) {
  const int64_t start = MonotonicNs();
  if (slave_ < 0) return 0;
  Snapshot last = Take(slave_);
  int64_t stillSince = start;
  for (;;) {
    const int64_t now = MonotonicNs();
    if (now - stillSince >= stillNs || now - start >= limitNs || HostCount() == 0) return now - start;
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
    const Snapshot current = Take(slave_);
    if (!(current == last)) {
      last = current;
      // Each change restarts the still period: with stillNs 30 ms, a change seen at 12 ms gives a
      // return near 42 ms.
      stillSince = MonotonicNs();
    }
  }
}

void HostPty::Wait(int64_t timeoutNs) {
  if (timeoutNs <= 0) return;
  pollfd fds[2] = {{master_, POLLIN, 0}, {notify_, POLLIN, 0}};
  // 1'500'000'000 ns becomes 1 s plus 500'000'000 ns, as tv_nsec must stay below one second.
  timespec t{static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
  ppoll(fds, 2, &t, nullptr);
}

}  // namespace tarvex::avrsim
