/*
 * Starts the target as a child process with its stdout on a pipe, then plays the host on the
 * target's pty with non-blocking reads and writes held to deadlines. A caller builds the process
 * first, takes the pty path from its first output line and opens the host on that path. Once the
 * child is reaped its status is kept, and later waits, signals and the destructor go by that. The
 * helpers below build messages that end in a one-byte sum and read result files, giving an empty
 * result for a file that can't be opened.
 */
#include "ScriptedHost.h"

#include "TerminalBaud.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarvex {
namespace {

// The monotonic clock keeps deadlines right when the wall clock is set; 2 s and 500000000 ns give
// 2500.
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

TargetProcess::TargetProcess(const std::vector<std::string>& args, const std::filesystem::path& stderrFile)
    : stderrFile_(stderrFile) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    close(out[0]);
    std::vector<char*> argv;
    std::string exe = TARVEX_TARGET_EXE;
    argv.push_back(exe.data());
    // argv points into these strings, so they must stay alive and unchanged until execv.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test program.
    _exit(127);
  }
  // While the parent held its own write end, read could never report end of file.
  close(out[1]);
  stdout_ = out[0];
  // The first line, within 5 s.
  std::string line;
  int64_t deadline = NowMs() + 5000;
  while (line.find('\n') == std::string::npos && NowMs() < deadline) {
    pollfd fd{stdout_, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(stdout_, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  size_t end = line.find('\n');
  // "PTY /dev/pts/3\nDONE\n" gives the path "/dev/pts/3" and leaves "DONE\n" for Stdout, since one
  // read may bring more than the first line.
  if (end != std::string::npos && line.rfind("PTY ", 0) == 0) {
    ptyPath_ = line.substr(4, end - 4);
    rest_ = line.substr(end + 1);
  } else {
    rest_ = line;
  }
}

TargetProcess::~TargetProcess() {
  // A reaped pid may belong to another process by now, so it must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

int TargetProcess::Wait(int timeoutMs) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is told as a shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (NowMs() >= deadline) return -1;
    usleep(2000);
  }
}

std::string TargetProcess::Stdout() {
  char buffer[1024];
  // Non-blocking, so the loop also ends when the pipe is empty but still open.
  fcntl(stdout_, F_SETFL, O_NONBLOCK);
  ssize_t n;
  while ((n = read(stdout_, buffer, sizeof buffer)) > 0) rest_.append(buffer, static_cast<size_t>(n));
  return rest_;
}

std::string TargetProcess::Stderr() const { return ReadFileText(stderrFile_); }

void TargetProcess::Signal(int signal) {
  if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

ScriptedHost::ScriptedHost(const std::string& path, uint32_t baud) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return;
  termios tio{};
  tcgetattr(fd_, &tio);
  // Raw mode stops echo, line buffering and newline translation, which would alter the bytes.
  cfmakeraw(&tio);
  tcsetattr(fd_, TCSANOW, &tio);
  SetTerminalBaud(fd_, baud);
}

ScriptedHost::~ScriptedHost() { Close(); }

void ScriptedHost::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::optional<uint8_t> ScriptedHost::Read(int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    uint8_t byte;
    ssize_t n = read(fd_, &byte, 1);
    if (n == 1) return byte;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
    int left = static_cast<int>(deadline - NowMs());
    if (left <= 0) return std::nullopt;
    pollfd fd{fd_, POLLIN, 0};
    poll(&fd, 1, left);
  }
}

// The timeout applies to each byte, not to the whole; a short result means a timeout or a lost
// line.
std::vector<uint8_t> ScriptedHost::ReadBytes(size_t count, int timeoutMs) {
  std::vector<uint8_t> bytes;
  while (bytes.size() < count) {
    auto byte = Read(timeoutMs);
    if (!byte) break;
    bytes.push_back(*byte);
  }
  return bytes;
}

void ScriptedHost::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd fd{fd_, POLLOUT, 0};
      poll(&fd, 1, 100);
    }
  }
}

// Bytes still queued are read and dropped on the way to the end of the line.
bool ScriptedHost::LineGone(int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    uint8_t byte;
    ssize_t n = read(fd_, &byte, 1);
    if (n == 0 || (n < 0 && errno == EIO)) return true;
    int left = static_cast<int>(deadline - NowMs());
    if (left <= 0) return false;
    pollfd fd{fd_, POLLIN, 0};
    poll(&fd, 1, left);
    if (fd.revents & (POLLHUP | POLLERR)) return true;
  }
}

// The sum covers the data but not the two address bytes, and wraps at 256.
std::vector<uint8_t> PageMessage(uint32_t page, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> message{static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)};
  uint8_t sum = 0;
  for (uint8_t byte : data) {
    message.push_back(byte);
    sum += byte;
  }
  message.push_back(sum);
  return message;
}

std::vector<uint8_t> EepromRecord(uint16_t address, uint8_t data) {
  uint8_t hi = static_cast<uint8_t>(address >> 8);
  uint8_t lo = static_cast<uint8_t>(address);
  // For 0x01F0 and 0xCD the sum is 0x1BE, sent as 0xBE.
  return {hi, lo, data, static_cast<uint8_t>(hi + lo + data)};
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tarvex
