#pragma once
// The chip's end of a pseudo-terminal: the UART's line as the host sees it. It
// holds its own slave descriptor (so the master never sees EIO) and watches the
// slave node to know whether a host has the line open.

#include "PtyHolders.h"
#include "TerminalBaud.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::avrsim {

class HostPty {
 public:
  HostPty() = default;
  ~HostPty();
  HostPty(const HostPty&) = delete;
  HostPty& operator=(const HostPty&) = delete;

  bool Open(uint32_t baud, std::string& error);
  // The line gone, as a USB board unplugged: the host's end hangs up and its node
  // goes away.
  void Close();

  // What the host set on its end (the rate given to Open while the host sets none).
  using LineSettings = TerminalSettings;
  void Settings(LineSettings& settings) const;
  const std::string& SlavePath() const { return slavePath_; }

  // Opens of the slave by others, not yet closed.
  int HostCount();
  // Appends what the host has sent; false when the pty broke.
  bool Read(std::vector<uint8_t>& out);
  // Writes without waiting; a full pty (nobody reading) drops the byte, as a line
  // nobody listens to. False when dropped.
  bool Write(uint8_t byte);
  // Waits at most timeoutNs for bytes from the host or a change of its opens.
  void Wait(int64_t timeoutNs);
  // Waits until the host's line settings have stood still for stillNs (at most
  // limitNs, or until the host leaves); returns how long it waited.
  int64_t AwaitHostSettings(int64_t stillNs, int64_t limitNs);

 private:
  int master_ = -1;
  int slave_ = -1;
  int notify_ = -1;
  int hostCount_ = 0;
  std::string slavePath_;
  uint32_t openBaud_ = 0;
};

}  // namespace tarvex::avrsim
