#include "HostPty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvex::avrsim {
namespace {

speed_t SpeedFor(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 1000000: return B1000000;
    default: return B0;
  }
}

}  // namespace

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

HostPty::~HostPty() {
  for (int fd : {master_, slave_, notify_}) {
    if (fd >= 0) close(fd);
  }
}

bool HostPty::Open(uint32_t baud, std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(master_);
  if (name == nullptr) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    error = "cannot open " + slavePath_ + ": " + std::strerror(errno);
    return false;
  }
  // Raw before any host comes: a cooked slave would echo the chip's bytes back.
  termios tio{};
  if (tcgetattr(slave_, &tio) == 0) {
    cfmakeraw(&tio);
    if (SpeedFor(baud) != B0) cfsetspeed(&tio, SpeedFor(baud));
    tcsetattr(slave_, TCSANOW, &tio);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Watch after our own open, so only the host's opens and closes count.
  notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0 || inotify_add_watch(notify_, name, IN_OPEN | IN_CLOSE) < 0) {
    error = "cannot watch " + slavePath_ + " for the host: " + std::strerror(errno);
    return false;
  }
  return true;
}

void HostPty::ReadEvents() {
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = read(notify_, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_OPEN) ++hostCount_;
      if (event->mask & IN_CLOSE) hostCount_ = std::max(0, hostCount_ - 1);
      p += sizeof(inotify_event) + event->len;
    }
  }
  if (!any) return;
  // inotify merges identical unread events (two opens in a row arrive as one), so
  // count the slave's holders where we can see them.
  bool sure = true;
  const int holders = CountHolders(sure);
  if (sure || holders > 0) hostCount_ = holders;
}

int HostPty::CountHolders(bool& sure) const {
  struct stat own {};
  if (fstat(slave_, &own) != 0) {
    sure = false;
    return 0;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    sure = false;
    return 0;
  }
  int holders = 0;
  const pid_t self = getpid();
  while (dirent* process = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (end == process->d_name || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) {
      if (errno != ENOENT) sure = false;
      continue;
    }
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      if (pid == self && std::atoi(fd->d_name) == slave_) continue;
      struct stat held {};
      if (stat((fdDir + "/" + fd->d_name).c_str(), &held) == 0 && S_ISCHR(held.st_mode) &&
          held.st_rdev == own.st_rdev) {
        ++holders;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return holders;
}

int HostPty::HostCount() {
  ReadEvents();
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
