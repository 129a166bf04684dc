#pragma once
// A host written out byte by byte, and the target process it talks to.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// tarvex-target running in the background with stdout on a pipe, stderr in a file.
class TargetProcess {
 public:
  TargetProcess(const std::vector<std::string>& args, const std::filesystem::path& stderrFile);
  ~TargetProcess();

  // The path of the first stdout line "PTY <path>", or empty when none came.
  const std::string& PtyPath() const { return ptyPath_; }
  // The exit status, or -1 when the process did not end within timeoutMs.
  int Wait(int timeoutMs = 10000);
  // stdout after the PTY line (read once the process has ended).
  std::string Stdout();
  std::string Stderr() const;
  // Sends a signal (SIGSTOP / SIGCONT, to hold the target while the host acts).
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string ptyPath_;
  std::string rest_;
  std::filesystem::path stderrFile_;
  int status_ = -1;
};

class ScriptedHost {
 public:
  // Opens the line raw at baud, as a host's serial port would set it.
  explicit ScriptedHost(const std::string& path, uint32_t baud = 115200);
  ~ScriptedHost();
  bool IsOpen() const { return fd_ >= 0; }

  // The next byte, or nothing after timeoutMs (or when the line is gone).
  std::optional<uint8_t> Read(int timeoutMs = 5000);
  std::vector<uint8_t> ReadBytes(size_t count, int timeoutMs = 5000);
  void Write(const std::vector<uint8_t>& bytes);
  // True when the target has closed its end (read gives EOF or EIO).
  bool LineGone(int timeoutMs = 5000);
  void Close();

 private:
  int fd_ = -1;
};

// The page message for page number `page`: 2 address bytes, the data, their sum.
std::vector<uint8_t> PageMessage(uint32_t page, const std::vector<uint8_t>& data);
// The EEPROM record for one byte: address high, low, data, sum of the three.
std::vector<uint8_t> EepromRecord(uint16_t address, uint8_t data);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);

}  // namespace tarvex
