/*
 * Opens the pseudo-terminal a board is played on and keeps count of who else holds its slave end.
 * On Linux, inotify events tell that something changed, and a walk through /proc then gives the
 * real number of holders. The board's own slave descriptor is opened before the watch is set and
 * skipped in the walk, so it never counts as a host.
 */
#include "PtyHolders.h"

#include "TerminalBaud.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#endif

namespace tarvex {

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// B0 stands for a rate without a constant. As a speed it would ask for a hang-up, so test for it
// before setting one.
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
#ifdef B1000000
    case 460800: return B460800;
    case 500000: return B500000;
    case 1000000: return B1000000;
#endif
    default: return B0;
  }
}

// On failure the descriptors opened so far stay in pty, for the caller to close.
bool OpenHeldPty(uint32_t baud, HeldPty& pty, std::string& error) {
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(pty.master);
  if (name == nullptr) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  pty.slavePath = name;
  pty.slave = open(name, O_RDWR | O_NOCTTY);
  if (pty.slave < 0) {
    error = "cannot open " + pty.slavePath + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (tcgetattr(pty.slave, &tio) == 0) {
    cfmakeraw(&tio);
    if (SpeedFor(baud) != B0) cfsetspeed(&tio, SpeedFor(baud));
    tcsetattr(pty.slave, TCSANOW, &tio);
    // A rate with no B constant (250000, say) would otherwise leave the pty at its
    // default, and a host that sets none would seem to run at that.
    if (baud != 0 && SpeedFor(baud) == B0) SetTerminalBaud(pty.slave, baud);
  }
  // Reads the flags first so that only O_NONBLOCK is added.
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
#ifdef __linux__
  pty.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (pty.notify < 0 || inotify_add_watch(pty.notify, name, IN_OPEN | IN_CLOSE) < 0) {
    error = "cannot watch " + pty.slavePath + " for the host: " + std::strerror(errno);
    return false;
  }
#endif
  return true;
}

#ifdef __linux__

int CountHolders(int ownSlave, bool& sure) {
  struct stat own {};
  if (fstat(ownSlave, &own) != 0) {
    // sure is only ever cleared here, so the caller must set it to true beforehand.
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
    // Only entries that are numbers throughout are processes.
    if (end == process->d_name || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) {
      // ENOENT means the process ended after it was listed, so it holds nothing and the count
      // stays sure.
      if (errno != ENOENT) sure = false;  // another user's process
      continue;
    }
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      // Descriptor numbers mean something only within one process, hence the test of the pid as
      // well. Another descriptor of ours on the same terminal does count.
      if (pid == self && std::atoi(fd->d_name) == ownSlave) continue;
      struct stat held {};
      // stat follows the link to the open file, and the device number identifies the terminal
      // whatever path it was opened by.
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

void TakeOpenEvents(int notify, int ownSlave, int& hostCount) {
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    // notify is non-blocking, so the read fails once the queue is empty and ends the loop.
    const ssize_t n = read(notify, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_OPEN) ++hostCount;
      // Merged opens can leave more closes than opens, so the tally stops at zero.
      if (event->mask & IN_CLOSE) hostCount = std::max(0, hostCount - 1);
      p += sizeof(inotify_event) + event->len;
    }
  }
  if (!any) return;
  // inotify merges an event into an identical one still unread: two opens in a row
  // (a host and a program probing the line, say) arrive as one, and the next close
  // would leave the host uncounted. So count who holds the line, where we can see.
  bool sure = true;
  const int holders = CountHolders(ownSlave, sure);
  // Finding nobody while some processes were hidden proves nothing, as the host may be one of
  // them; the tally from the events then stands.
  if (sure || holders > 0) hostCount = holders;
}

#endif

}  // namespace tarvex
