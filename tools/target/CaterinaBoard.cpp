// A pty has no DTR: the touch is seen as the real board's USB stack sees the line
// coding, through the termios the host left on the slave when it closed it. Each
// port is a new pty behind a symbolic link in the board's folder, as a USB device
// that re-enumerates is a new device node.

#include "CaterinaBoard.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "BoardDumps.h"
#include "PtyHolders.h"

namespace tarvex {
namespace {

volatile std::sig_atomic_t stopAsked = 0;

void OnStop(int) { stopAsked = 1; }

struct Port {
  HeldPty pty;
  std::string link;
  const char* role = "";
  bool open = false;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool OpenPort(const std::string& dir, const std::string& name, const char* role, Port& port, std::string& error) {
  port = Port{};
  if (!OpenHeldPty(0, port.pty, error)) return false;
  port.link = dir + "/" + name;
  port.role = role;
  // Made aside (a dot-file, which no host takes for a port) and renamed over the name:
  // the link is never half there.
  const std::string temporary = dir + "/." + name + ".new";
  unlink(temporary.c_str());
  if (symlink(port.pty.slavePath.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), port.link.c_str()) != 0) {
    error = "cannot make " + port.link + ": " + std::strerror(errno);
    return false;
  }
  port.open = true;
  Say(std::string("APPEARED ") + role + " " + port.link + " " + port.pty.slavePath);
  return true;
}

void ClosePort(Port& port) {
  if (!port.open) return;
  char target[256] = {};
  const ssize_t n = readlink(port.link.c_str(), target, sizeof target - 1);
  if (n > 0 && port.pty.slavePath == std::string(target, static_cast<size_t>(n))) unlink(port.link.c_str());
  for (int* fd : {&port.pty.master, &port.pty.slave, &port.pty.notify}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  port.open = false;
  Say(std::string("VANISHED ") + port.role + " " + port.link);
}

// A host closed the port: true when none holds it now and the last left it at 1200 baud.
bool Touched(Port& port) {
  bool closed = false;
#ifdef __linux__
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(port.pty.notify, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_CLOSE) closed = true;
      p += sizeof(inotify_event) + event->len;
    }
  }
#endif
  if (!closed) return false;
  bool sure = true;
  if (CountHolders(port.pty.slave, sure) > 0) return false;
  termios tio{};
  return tcgetattr(port.pty.slave, &tio) == 0 && cfgetospeed(&tio) == B1200;
}

// Waits up to ms for bytes on the port; what came.
std::vector<uint8_t> ReadSome(Port& port, int ms) {
  std::vector<uint8_t> bytes;
  pollfd fds[2] = {{port.pty.master, POLLIN, 0}, {port.pty.notify, POLLIN, 0}};
  if (poll(fds, port.pty.notify >= 0 ? 2 : 1, ms) <= 0 || !(fds[0].revents & POLLIN)) return bytes;
  uint8_t buffer[512];
  const ssize_t n = read(port.pty.master, buffer, sizeof buffer);
  if (n > 0) bytes.assign(buffer, buffer + n);
  return bytes;
}

void WriteAll(Port& port, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size() && !stopAsked) {
    const ssize_t n = write(port.pty.master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
      pollfd out{port.pty.master, POLLOUT, 0};
      poll(&out, 1, 10);
    } else {
      return;
    }
  }
}

int64_t NowMs() { return MonotonicNs() / 1'000'000; }

}  // namespace

int RunCaterinaBoard(const CaterinaOptions& options) {
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  const auto chip = FindChip("ATmega32U4");
  auto board = std::make_unique<Avr109Board>(*chip, options.board);
  uint32_t boardNumber = 1;
  std::string error;
  Port port;
  bool inBootloader = options.startInBootloader;
  const auto fail = [&](const std::string& why) {
    ClosePort(port);
    std::fprintf(stderr, "tarvex-target: %s\n", why.c_str());
    return 1;
  };
  if (!OpenPort(options.portDir, inBootloader ? options.bootloaderName : options.sketchName,
                inBootloader ? "bootloader" : "sketch", port, error)) {
    return fail(error);
  }
  uint32_t visits = 0;
  int64_t since = NowMs();         // the sketch's wait for a touch
  int64_t windowEnd = since + options.windowMs;
  bool exiting = false;
  while (!stopAsked) {
    const int64_t now = NowMs();
    if (!inBootloader) {
      ReadSome(port, 10);  // a sketch that answers nothing
      if (Touched(port)) {
        Say("TOUCHED " + port.link);
        ClosePort(port);
        usleep(options.reenumerateMs * 1000);
        if (!OpenPort(options.portDir, options.bootloaderName, "bootloader", port, error)) return fail(error);
        inBootloader = true;
        exiting = false;
        board->Enter();
        windowEnd = NowMs() + options.windowMs;
        continue;
      }
      if (options.timeoutS > 0 && now - since > static_cast<int64_t>(options.timeoutS * 1000)) {
        return fail("no touch within " + std::to_string(options.timeoutS) + " s");
      }
      continue;
    }
    // The bootloader: a touch now is only a host closing the port.
    Touched(port);
    const std::vector<uint8_t> bytes = ReadSome(port, 5);
    if (!bytes.empty()) {
      std::vector<uint8_t> answer;
      for (uint8_t byte : bytes) board->Take(byte, answer);
      WriteAll(port, answer);
      if (options.verbose) std::fprintf(stderr, "tarvex-target: %zu bytes in, %zu out\n", bytes.size(), answer.size());
      if (!exiting) windowEnd = NowMs() + options.windowMs;
    }
    if (board->Exited() && !exiting) {
      exiting = true;
      windowEnd = NowMs() + options.exitMs;
    }
    if (NowMs() < windowEnd) continue;
    // The application starts: the bootloader's port goes, the sketch's comes back.
    ClosePort(port);
    ++visits;
    std::string dir = options.outDir;
    if (options.boards > 1) dir += "/board-" + std::to_string(boardNumber);
    if (options.sessions > 1) dir += "/session-" + std::to_string(visits);
    if (!WriteBoardDumps(dir, board->Flash(), board->Eeprom(), std::nullopt, error)) return fail(error);
    usleep(options.reenumerateMs * 1000);
    if (!OpenPort(options.portDir, options.sketchName, "sketch", port, error)) return fail(error);
    inBootloader = false;
    since = NowMs();
    if (visits < options.sessions) continue;
    if (boardNumber >= options.boards) {
      Say("DONE");
      usleep(500'000);  // the sketch's port stays a moment for a host that looks for it
      break;
    }
    // Done with: its sketch runs a while, then it is unplugged and the next plugged in.
    usleep(options.unplugAfterMs * 1000);
    ClosePort(port);
    Say("UNPLUGGED " + std::to_string(boardNumber));
    usleep(options.plugMs * 1000);
    if (stopAsked) break;
    ++boardNumber;
    visits = 0;
    board = std::make_unique<Avr109Board>(*chip, options.board);
    if (!OpenPort(options.portDir, options.sketchName, "sketch", port, error)) return fail(error);
    Say("PLUGGED " + std::to_string(boardNumber));
    since = NowMs();
  }
  ClosePort(port);
  return 0;
}

}  // namespace tarvex
