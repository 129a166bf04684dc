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
HostPty::~HostPty() {
  for (int fd : {master_, slave_, notify_}) {
    if (fd >= 0) close(fd);
  }
}

bool HostPty::Open(uint32_t baud, std::string& error) {
  HeldPty pty;
  openBaud_ = baud;
  const bool opened = OpenHeldPty(baud, pty, error);
  master_ = pty.master;
  slave_ = pty.slave;
  notify_ = pty.notify;
  slavePath_ = pty.slavePath;
  return opened;
}

void HostPty::Settings(LineSettings& settings) const {
  LineSettings read;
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

void HostPty::Wait(int64_t timeoutNs) {
  if (timeoutNs <= 0) return;
  pollfd fds[2] = {{master_, POLLIN, 0}, {notify_, POLLIN, 0}};
  timespec t{static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
  ppoll(fds, 2, &t, nullptr);
}

}  // namespace tarvex::avrsim
