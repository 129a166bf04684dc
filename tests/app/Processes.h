/*
 * Spawns a child process with its output redirected, follows it to its exit and keeps its exit
 * code, CPU time and wall time. The constructor starts the child, ReadLine takes lines from a
 * piped stdout while it runs, and Wait reaps it and fills in the results, so the getters for these
 * mean something only after Wait. Output sent to files is read back from disk on each call. The
 * free functions read whole files and poll a condition until a deadline.
 */
#pragma once
// Runs tarvex-cli and tarvex-target as the user would, and reads what they leave.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvex::test {

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class Process {
 public:
  // stdout and stderr go to files in dir (prefix.out / prefix.err), or stdout to a
  // pipe when pipeStdout is set.
  Process(const std::vector<std::string>& argv, const std::string& dir, const std::string& prefix,
          bool pipeStdout = false)
      : outPath_(dir + "/" + prefix + ".out"), errPath_(dir + "/" + prefix + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (pipeStdout) {
      if (::pipe(pipeFds) != 0) return;
      // The child gets the pipe's write end as its stdout and drops the read end, which belongs to
      // the parent.
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pointers borrow from argv's strings, and the list must end with a null pointer. args[0]
    // has to be a path, since posix_spawn does not search PATH.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    start_ = std::chrono::steady_clock::now();
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeStdout) {
      ::close(pipeFds[1]);
      // The parent's copy of the write end is closed by now; while it stayed open, read() could
      // never report the end of the output.
      stdout_ = pipeFds[0];
    }
  }
  ~Process() {
    // A child already reaped is left alone, because its pid may belong to another process by now.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(5.0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // A line from the piped stdout, waiting at most timeoutS.
  bool ReadLine(std::string& line, double timeoutS) {
    line.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
    while (true) {
      // Buffered text is looked at before polling, as one read may bring several lines: "a\nb\nc"
      // gives "a", then "b", and "c" stays in pending_ until its newline arrives.
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits for the exit; false on time-out (the process is then killed).
  bool Wait(double timeoutS) {
    if (exited_) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
    while (true) {
      int status = 0;
      rusage usage{};
      // WNOHANG makes this return 0 while the child runs, and wait4 also delivers the resource
      // usage of this one child.
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
      if (r == pid_) {
        exited_ = true;
        wallS_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Death by a signal is coded as shells do it: SIGKILL, 9, gives 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        cpuMs_ = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        return true;
      }
      // On a time-out the exit code is -1 and both times stay 0.
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        exitCode_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  int ExitCode() const { return exitCode_; }
  double CpuMs() const { return cpuMs_; }
  double WallS() const { return wallS_; }
  std::string Out() const { return ReadText(outPath_); }
  std::string Err() const { return ReadText(errPath_); }

 private:
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string pending_;
  bool exited_ = false;
  int exitCode_ = -1;
  double cpuMs_ = 0;
  double wallS_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tarvex::test

namespace tarvex::test {

// Polls done() every 10 ms for at most timeoutS.
template <typename F>
bool RunUntilTrue(F done, double timeoutS) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
  // done() is tried before the clock is checked, so it runs at least once, even with a timeout of
  // 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarvex::test
