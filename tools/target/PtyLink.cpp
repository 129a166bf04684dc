#include "PtyLink.h"

#include "PtyHolders.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// How the host's opens and closes of the slave are seen. Linux: inotify on the
// slave's node, checked against /proc. Elsewhere (or with TARVEX_PTY_HANGUP_WATCH, to
// try it on Linux): we keep no slave descriptor of our own, so the master shows a
// hang-up exactly while no host has the slave open.
#if defined(__linux__) && !defined(TARVEX_PTY_HANGUP_WATCH)
#define TARVEX_PTY_INOTIFY 1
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

// The board's receiver, and the host's adapter, sample 16 times a bit.
constexpr int kSamplesPerBit = 16;
constexpr double kIdleLine = 1e300;  // a line time after every frame: the line stays as sent

double BitNs(uint32_t baud) { return 1e9 / baud; }

}  // namespace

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
  HeldPty pty;
  lineOriginNs_ = MonotonicNs();
  const bool opened = OpenHeldPty(baud_, pty, error);
  master_ = pty.master;
  slave_ = pty.slave;
  notify_ = pty.notify;
  slavePath_ = pty.slavePath;
  if (!opened) return false;
#ifndef TARVEX_PTY_INOTIFY
  // The line settings stay with the pty while the master is open.
  close(slave_);
  slave_ = -1;
  if (notify_ >= 0) close(notify_);
  notify_ = -1;
#endif
  return true;
}

void PtyLink::ReadEvents() {
#ifdef TARVEX_PTY_INOTIFY
  TakeOpenEvents(notify_, slave_, hostCount_);
#else
  pollfd fd{master_, POLLIN, 0};
  hostCount_ = poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) == 0 ? 1 : 0;
#endif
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
      const uint32_t host = HostBaud();
      if (fromHostOn_ || Mismatched(host)) {
        // One frame after the other at the host's rate, from the moment they came.
        const double bit = BitNs(host != 0 ? host : baud_);
        for (ssize_t i = 0; i < n; ++i) fromHost_.Send(std::max(LineNs(now), fromHost_.Free()), bit, buffer[i]);
        fromHostOn_ = true;
        continue;
      }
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
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
#ifndef TARVEX_PTY_INOTIFY
    if (n < 0 && errno == EIO) break;  // no host has the slave open
#endif
    // EIO cannot come while we hold the slave; anything else is a broken pty.
    return false;
  }
  PumpFromHost(LineNs(MonotonicNs()));
  return true;
}

void PtyLink::PumpFromHost(double until) {
  if (!fromHostOn_) return;
  std::vector<UartFrame> frames;
  fromHost_.Receive(until, BitNs(baud_), kSamplesPerBit, frames);
  const int64_t now = MonotonicNs();
  // A frame error comes through as received: the checksums catch it, as on a board.
  for (const UartFrame& frame : frames) {
    RxByte byte;
    byte.value = frame.value;
    byte.readNs = now;
    byte.modelledNs = lineOriginNs_ + static_cast<int64_t>(std::llround(frame.done));
    rxFreeNs_ = std::max(rxFreeNs_, byte.modelledNs);
    rx_.push_back(byte);
  }
  fromHostOn_ = fromHost_.NextDone(BitNs(baud_), kSamplesPerBit) >= 0;
}

void PtyLink::PumpToHost(double until) {
  if (!toHostOn_) return;
  const TerminalSettings host = HostSettings();
  const double bit = BitNs(host.baud != 0 ? host.baud : baud_);
  std::vector<UartFrame> frames;
  toHost_.Receive(until, bit, kSamplesPerBit, frames);
  std::vector<uint8_t> bytes;
  for (const UartFrame& frame : frames) AppendAsRead(frame, host, bytes);
  if (!bytes.empty()) WriteMaster(bytes.data(), bytes.size());
  toHostOn_ = toHost_.NextDone(bit, kSamplesPerBit) >= 0;
}

int64_t PtyLink::UntilLineEvent(int64_t timeoutNs) const {
  double next = -1;
  if (fromHostOn_) next = fromHost_.NextDone(BitNs(baud_), kSamplesPerBit);
  if (toHostOn_) {
    const uint32_t host = HostBaud();
    const double done = toHost_.NextDone(BitNs(host != 0 ? host : baud_), kSamplesPerBit);
    if (done >= 0 && (next < 0 || done < next)) next = done;
  }
  if (next < 0) return timeoutNs;
  const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(next - LineNs(MonotonicNs()))));
  return timeoutNs < 0 ? left : std::min(timeoutNs, left);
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
  // The board sends nothing more: what is still on the line reaches the host now.
  PumpToHost(kIdleLine);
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
    PumpToHost(LineNs(MonotonicNs()));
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
    if (PollNs(fds, 2, UntilLineEvent(left)) < 0 && errno != EINTR) return Wait::Failed;
  }
}

int64_t PtyLink::Send(uint8_t byte, int64_t notBeforeNs) {
  int64_t start = std::max({MonotonicNs(), txFreeNs_, notBeforeNs});
  int64_t done = start + byteNs_;
  const bool onLine = toHostOn_ || Mismatched(HostBaud());
  if (onLine) {
    toHost_.Send(std::max(LineNs(start), toHost_.Free()), BitNs(baud_), byte);
    toHostOn_ = true;
  }
  WaitUntilNs(done);
  txFreeNs_ = done;
  if (onLine) {
    PumpToHost(LineNs(MonotonicNs()));
  } else {
    WriteMaster(&byte, 1);
  }
  return MonotonicNs();
}

void PtyLink::WriteMaster(const uint8_t* bytes, size_t count) {
  // A host that does not read at all fills the pty; after a few seconds the bytes are
  // dropped, as on a line nobody listens to, and the missing answer ends the session.
  for (int tries = 0; tries < 50 && count > 0; ++tries) {
    ssize_t n = write(master_, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      tries = -1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{master_, POLLOUT, 0};
      poll(&fd, 1, 100);
      continue;
    }
    break;
  }
}

PtyLink::Wait PtyLink::Receive(RxByte& out, int64_t timeoutNs) {
  int64_t deadline = timeoutNs > 0 ? MonotonicNs() + timeoutNs : 0;
  for (;;) {
    if (rx_.empty() && !ReadMaster()) return Wait::Failed;
    PumpToHost(LineNs(MonotonicNs()));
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
    if (PollNs(fds, 2, UntilLineEvent(deadline == 0 ? -1 : left)) < 0 && errno != EINTR) return Wait::Failed;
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
  const bool ok = poll(&fd, 1, kCloseDrainMs) <= 0 || ReadMaster();
#else
  // The hang-up would end a poll() at once.
  timespec pause = ToTimespec(int64_t{kCloseDrainMs} * 1'000'000);
  nanosleep(&pause, nullptr);
  const bool ok = ReadMaster();
#endif
  // Nothing more comes from the host: what is on the line arrives whole.
  PumpFromHost(kIdleLine);
  return ok;
}

pollfd PtyLink::WatchFd() const {
#ifdef TARVEX_PTY_INOTIFY
  return {notify_, POLLIN, 0};
#else
  // The master's own hang-up wakes the poll that has the master in it.
  return {-1, 0, 0};
#endif
}

TerminalSettings PtyLink::HostSettings() const {
  TerminalSettings settings;
  // A pty master reports its slave's settings.
  const int fd = slave_ >= 0 ? slave_ : master_;
  if (fd >= 0) ReadTerminalSettings(fd, settings);
  return settings;
}

uint32_t PtyLink::HostBaud() const { return HostSettings().baud; }

bool PtyLink::Garbles(uint32_t hostBaud) const {
  return Mismatched(hostBaud) && !(ReceiverTakes(hostBaud, baud_, kSamplesPerBit) &&
                                   ReceiverTakes(baud_, hostBaud, kSamplesPerBit));
}

void PtyLink::Vanish() {
  for (int* fd : {&master_, &slave_, &notify_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  rx_.clear();
  fromHost_ = UartLine();
  toHost_ = UartLine();
  fromHostOn_ = toHostOn_ = false;
}

}  // namespace tarvex
