#pragma once
// What a host set on its end of a pty, read from the board's end: its rate as a
// number, also one with no B constant (250000, 500000, ...), and what its tty does
// with a frame error.

#include <cstdint>

namespace tarvex {

struct TerminalSettings {
  uint32_t baud = 0;          // 0: unknown
  bool checkInput = false;    // INPCK: frame errors are marked or dropped, else passed as received
  bool ignoreErrors = false;  // IGNPAR
  bool markErrors = false;    // PARMRK: 0xFF 0x00 before the byte
};

// False when fd shows no terminal settings.
bool ReadTerminalSettings(int fd, TerminalSettings& settings);
// The output rate of a terminal; 0 unknown.
uint32_t TerminalBaud(int fd);
// Sets both rates to baud; false where the platform cannot.
bool SetTerminalBaud(int fd, uint32_t baud);

}  // namespace tarvex
