#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// How the host's opens and closes of the slave are seen. Linux: inotify on the
// slave's node, checked against /proc. Elsewhere (or with TARVEX_PTY_HANGUP_WATCH, to
// try it on Linux): we keep no slave descriptor of our own, so the master shows a
// hang-up exactly while no host has the slave open.
#if defined(__linux__) && !defined(TARVEX_PTY_HANGUP_WATCH)
#define TARVEX_PTY_INOTIFY 1
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tarvex {
namespace {

constexpr int64_t kNsPerS = 1'000'000'000;
constexpr int64_t kSpinNs = 200'000;
constexpr int64_t kBitsPerByte = 10;  // start, 8 data, stop
#ifndef TARVEX_PTY_INOTIFY
// A hang-up stands as long as no host is there, so its end can only be polled for.
constexpr int64_t kHangupPollNs = 2'000'000;
#endif

timespec ToTimespec(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerS);
  t.tv_nsec = static_cast<long>(ns % kNsPerS);
  return t;
}

// How long bytes written just before the host's close may take to reach the master.
constexpr int kCloseDrainMs = 20;

speed_t SpeedFor(uint32_t baud) {
  switch (baud) {
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

// timeoutNs < 0 waits for ever. ppoll() is not everywhere; poll() rounds up to a millisecond.
int PollNs(pollfd* fds, nfds_t count, int64_t timeoutNs) {
#ifdef __linux__
  timespec t = ToTimespec(std::max<int64_t>(timeoutNs, 0));
  return ppoll(fds, count, timeoutNs < 0 ? nullptr : &t, nullptr);
#else
  const int64_t ms = timeoutNs < 0 ? -1 : std::min<int64_t>((timeoutNs + 999'999) / 1'000'000, 1'000'000);
  return poll(fds, count, static_cast<int>(ms));
#endif
}

uint32_t BaudFor(speed_t speed) {
  for (uint32_t baud : {110u, 150u, 300u, 600u, 1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u}) {
    if (SpeedFor(baud) == speed) return baud;
  }
  return 0;
}

}  // namespace

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * kNsPerS + t.tv_nsec;
}

void WaitUntilNs(int64_t deadlineNs) {
  int64_t now = MonotonicNs();
  if (deadlineNs - now > kSpinNs) {
#ifdef __linux__
    timespec until = ToTimespec(deadlineNs - kSpinNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
#else
    timespec pause = ToTimespec(deadlineNs - kSpinNs - now);
    nanosleep(&pause, nullptr);
#endif
  }
  while (MonotonicNs() < deadlineNs) {
  }
}

PtyLink::PtyLink(uint32_t baud)
    : baud_(baud), byteNs_(baud == 0 ? 0 : kBitsPerByte * kNsPerS / baud) {}

PtyLink::~PtyLink() { Vanish(); }

bool PtyLink::Open(std::string& error) {
#ifdef __linux__
  // Nanosleep may otherwise end up to 50 us late, which the write-time model would show.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#endif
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
  // Raw before any host comes: a cooked slave would echo our own bytes back to us.
  termios tio{};
  if (tcgetattr(slave_, &tio) == 0) {
    cfmakeraw(&tio);
    speed_t speed = SpeedFor(baud_);
    if (speed != B0) cfsetspeed(&tio, speed);
    tcsetattr(slave_, TCSANOW, &tio);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
#ifdef TARVEX_PTY_INOTIFY
  // Watch after our own open, so that only the host's opens and closes are counted.
  notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0 || inotify_add_watch(notify_, name, IN_OPEN | IN_CLOSE) < 0) {
    error = "cannot watch " + slavePath_ + " for the host: " + std::strerror(errno);
    return false;
  }
#else
  // The line settings stay with the pty while the master is open.
  close(slave_);
  slave_ = -1;
#endif
  return true;
}

void PtyLink::ReadEvents() {
#ifdef TARVEX_PTY_INOTIFY
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    ssize_t n = read(notify_, buffer, sizeof buffer);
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
  // inotify merges an event into an identical one still unread: two opens in a row
  // (a host and a program probing the line, say) arrive as one, and the next close
  // would leave the host uncounted. So count who holds the line, where we can see.
  bool sure = true;
  const int holders = CountHolders(sure);
  if (sure || holders > 0) hostCount_ = holders;
#else
  pollfd fd{master_, POLLIN, 0};
  hostCount_ = poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) == 0 ? 1 : 0;
#endif
}

int PtyLink::CountHolders(bool& sure) const {
  int holders = 0;
#ifdef TARVEX_PTY_INOTIFY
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
  const pid_t self = getpid();
  while (dirent* process = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (end == process->d_name || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) {
      if (errno != ENOENT) sure = false;  // another user's process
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
#else
  sure = false;
#endif
  return holders;
}

int PtyLink::HostCount() {
  if (master_ >= 0) ReadEvents();
  return hostCount_;
}

bool PtyLink::ReadMaster() {
  uint8_t buffer[4096];
  for (;;) {
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      int64_t now = MonotonicNs();
      for (ssize_t i = 0; i < n; ++i) {
        RxByte byte;
        byte.value = buffer[i];
        byte.readNs = now;
        byte.modelledNs = std::max(now, rxFreeNs_) + byteNs_;
        rxFreeNs_ = byte.modelledNs;
        rx_.push_back(byte);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
#ifndef TARVEX_PTY_INOTIFY
    if (n < 0 && errno == EIO) return true;  // no host has the slave open
#endif
    // EIO cannot come while we hold the slave; anything else is a broken pty.
    return false;
  }
}

PtyLink::Wait PtyLink::WaitForHost(int64_t timeoutNs) {
  int64_t deadline = timeoutNs > 0 ? MonotonicNs() + timeoutNs : 0;
  while (HostCount() == 0) {
    int64_t left = deadline == 0 ? -1 : deadline - MonotonicNs();
    if (deadline != 0 && left <= 0) return Wait::Timeout;
#ifdef TARVEX_PTY_INOTIFY
    pollfd fd{notify_, POLLIN, 0};
    if (PollNs(&fd, 1, left) < 0 && errno != EINTR) return Wait::Failed;
#else
    timespec pause = ToTimespec(left < 0 ? kHangupPollNs : std::min(left, kHangupPollNs));
    nanosleep(&pause, nullptr);
#endif
  }
  return Wait::Ok;
}

void PtyLink::WaitForHostToLeave(int64_t timeoutNs) {
  int64_t deadline = MonotonicNs() + timeoutNs;
  while (master_ >= 0 && HostCount() > 0) {
    int64_t left = deadline - MonotonicNs();
    if (left <= 0) return;
    // No events asked of the master: only its hang-up (the host gone) wakes us there.
    pollfd fds[2] = {{master_, 0, 0}, WatchFd()};
    if (PollNs(fds, 2, left) < 0 && errno != EINTR) return;
  }
}

PtyLink::Wait PtyLink::Idle(int64_t durationNs, size_t& discarded) {
  int64_t deadline = MonotonicNs() + durationNs;
  for (;;) {
    if (!ReadMaster()) return Wait::Failed;
    discarded += rx_.size();
    rx_.clear();
    if (HostCount() == 0) {
      if (!DrainAfterClose()) return Wait::Failed;
      if (rx_.empty()) return Wait::HostClosed;
      continue;
    }
    int64_t left = deadline - MonotonicNs();
    if (left <= 0) return Wait::Ok;
    pollfd fds[2] = {{master_, POLLIN, 0}, WatchFd()};
    if (PollNs(fds, 2, left) < 0 && errno != EINTR) return Wait::Failed;
  }
}

int64_t PtyLink::Send(uint8_t byte, int64_t notBeforeNs) {
  int64_t start = std::max({MonotonicNs(), txFreeNs_, notBeforeNs});
  int64_t done = start + byteNs_;
  WaitUntilNs(done);
  txFreeNs_ = done;
  // A host that does not read at all fills the pty; after a few seconds the byte is
  // dropped, as on a line nobody listens to, and the missing answer ends the session.
  for (int tries = 0; tries < 50; ++tries) {
    ssize_t n = write(master_, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    break;
  }
  return MonotonicNs();
}

PtyLink::Wait PtyLink::Receive(RxByte& out, int64_t timeoutNs) {
  int64_t deadline = timeoutNs > 0 ? MonotonicNs() + timeoutNs : 0;
  for (;;) {
    if (rx_.empty() && !ReadMaster()) return Wait::Failed;
    if (!rx_.empty()) {
      out = rx_.front();
      rx_.pop_front();
      return Wait::Ok;
    }
    if (HostCount() == 0) {
      if (!DrainAfterClose()) return Wait::Failed;
      if (rx_.empty()) return Wait::HostClosed;
      continue;
    }
    int64_t left = deadline == 0 ? -1 : deadline - MonotonicNs();
    if (deadline != 0 && left <= 0) return Wait::Timeout;
    pollfd fds[2] = {{master_, POLLIN, 0}, WatchFd()};
    if (PollNs(fds, 2, deadline == 0 ? -1 : left) < 0 && errno != EINTR) return Wait::Failed;
  }
}

std::vector<uint8_t> PtyLink::TakePending() {
  ReadMaster();
  std::vector<uint8_t> bytes;
  for (const RxByte& byte : rx_) bytes.push_back(byte.value);
  rx_.clear();
  return bytes;
}

bool PtyLink::DrainAfterClose() {
  // What the host wrote just before it closed may still be on its way through
  // the pty (the kernel hands it over later): take it first.
#ifdef TARVEX_PTY_INOTIFY
  pollfd fd{master_, POLLIN, 0};
  return poll(&fd, 1, kCloseDrainMs) <= 0 || ReadMaster();
#else
  // The hang-up would end a poll() at once.
  timespec pause = ToTimespec(int64_t{kCloseDrainMs} * 1'000'000);
  nanosleep(&pause, nullptr);
  return ReadMaster();
#endif
}

pollfd PtyLink::WatchFd() const {
#ifdef TARVEX_PTY_INOTIFY
  return {notify_, POLLIN, 0};
#else
  // The master's own hang-up wakes the poll that has the master in it.
  return {-1, 0, 0};
#endif
}

uint32_t PtyLink::HostBaud() const {
  termios tio{};
  // A pty master reports its slave's settings.
  const int fd = slave_ >= 0 ? slave_ : master_;
  if (fd < 0 || tcgetattr(fd, &tio) != 0) return 0;
  return BaudFor(cfgetospeed(&tio));
}

void PtyLink::Vanish() {
  for (int* fd : {&master_, &slave_, &notify_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  rx_.clear();
}

}  // namespace tarvex
