#pragma once
// The board's end of a pseudo-terminal, for the two programs that play a board on one
// (tarvex-target and tarvex-avrsim), and who has the host's end open (Linux: inotify
// and /proc).

#include <termios.h>

#include <cstdint>
#include <string>

namespace tarvex {

// The monotonic clock in nanoseconds.
int64_t MonotonicNs();

// The termios speed of a rate, B0 for a rate the platform does not name.
speed_t SpeedFor(uint32_t baud);

struct HeldPty {
  int master = -1;
  int slave = -1;   // held so the master never sees EIO while no host has it open
  int notify = -1;  // inotify on the slave's node (Linux), set after our own open
  std::string slavePath;
};

// Opens a pty with its master non-blocking and its slave raw at baud (0: as it is),
// before any host comes: a cooked slave would echo the board's bytes back.
bool OpenHeldPty(uint32_t baud, HeldPty& pty, std::string& error);

// Descriptors other than ownSlave that refer to the same terminal, over every process
// we may look at; sure is cleared when some process could not be looked at.
int CountHolders(int ownSlave, bool& sure);

// Takes the IN_OPEN and IN_CLOSE events waiting on notify (a watch on the slave's node,
// set after our own open) into hostCount.
void TakeOpenEvents(int notify, int ownSlave, int& hostCount);

}  // namespace tarvex
