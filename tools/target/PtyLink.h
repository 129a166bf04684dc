#pragma once
// The target's end of a pseudo-terminal: a serial line as the bootloader sees it.
// Sending is paced at the line's rate, and every received byte gets the moment at
// which it could have arrived over a real wire of that rate. A host that set another
// rate on its end gets what a UART makes of the mismatch, both ways (UartLine).

#include <poll.h>

#include "PtyHolders.h"
#include "TerminalBaud.h"
#include "UartLine.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tarvex {

// Sleeps, then spins the last stretch: a page-write model off by the scheduler's
// usual 50 us slack would show in the figures.
void WaitUntilNs(int64_t deadlineNs);

class PtyLink {
 public:
  enum class Wait { Ok, Timeout, HostClosed, Failed };

  struct RxByte {
    uint8_t value = 0;
    int64_t readNs = 0;      // when the target read it
    int64_t modelledNs = 0;  // when its stop bit would have arrived at the line's rate
  };

  // baud 0: no pacing and no wire model.
  explicit PtyLink(uint32_t baud);
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  bool Open(std::string& error);
  const std::string& SlavePath() const { return slavePath_; }
  int64_t ByteNs() const { return byteNs_; }

  // Number of host opens of the slave not yet closed (ours not counted).
  int HostCount();
  // Waits until a host has the slave open; timeoutNs <= 0 waits for ever.
  Wait WaitForHost(int64_t timeoutNs);
  // Waits at most timeoutNs for every host to close the slave.
  void WaitForHostToLeave(int64_t timeoutNs);
  // Lets durationNs pass, throwing away what the host sends meanwhile (a reset
  // text, say). HostClosed when the host goes away during it.
  Wait Idle(int64_t durationNs, size_t& discarded);

  // Writes one byte once its wire time is over: it goes on the line no earlier than
  // notBeforeNs, nor before the previous byte has left. Returns the moment of the write.
  int64_t Send(uint8_t byte, int64_t notBeforeNs = 0);
  // The next byte from the host, waiting at most timeoutNs (<= 0: for ever).
  Wait Receive(RxByte& out, int64_t timeoutNs);
  // Everything the host has sent that is not yet taken, without waiting.
  std::vector<uint8_t> TakePending();

  // The host's line settings, as far as a pty carries them: its baud rate, or 0.
  uint32_t HostBaud() const;
  // Whether bytes at the host's rate go through the line model (it is not the board's).
  bool Mismatched(uint32_t hostBaud) const { return baud_ != 0 && hostBaud != 0 && hostBaud != baud_; }
  // Whether that rate is so far from the board's that bytes come garbled one way or both.
  bool Garbles(uint32_t hostBaud) const;

  // Closes everything at once, as a board pulled off the cable.
  void Vanish();
  bool IsOpen() const { return master_ >= 0; }

 private:
  // Updates hostCount_ from what the platform shows of the host (see PtyLink.cpp).
  void ReadEvents();
  // Takes what the host wrote just before its close; false on a hard error.
  bool DrainAfterClose();
  // What to poll, beside the master, for the host's opens and closes.
  pollfd WatchFd() const;
  // Reads what the master has; false on a hard error.
  bool ReadMaster();
  // Writes to the host, waiting a while if the pty is full.
  void WriteMaster(const uint8_t* bytes, size_t count);
  TerminalSettings HostSettings() const;

  // The line while the host's rate is not the board's: frames each way at the sender's
  // rate, taken by a receiver at the other's, times in ns from lineOriginNs_.
  double LineNs(int64_t ns) const { return static_cast<double>(ns - lineOriginNs_); }
  // Takes the frames whole by until (a line time) off each line.
  void PumpFromHost(double until);
  void PumpToHost(double until);
  // poll()'s timeout (< 0: for ever), shortened to the next frame the line completes.
  int64_t UntilLineEvent(int64_t timeoutNs) const;

  uint32_t baud_;
  int64_t byteNs_;
  int master_ = -1;
  int slave_ = -1;   // Linux: held so the master never sees EIO while no host has it open
  int notify_ = -1;  // Linux: inotify on the slave's node, the host's opens and closes
  int hostCount_ = 0;
  std::string slavePath_;
  int64_t txFreeNs_ = 0;
  int64_t rxFreeNs_ = 0;
  std::deque<RxByte> rx_;
  int64_t lineOriginNs_ = 0;
  UartLine fromHost_;
  UartLine toHost_;
  bool fromHostOn_ = false;  // frames are on the line or may still come out of it
  bool toHostOn_ = false;
};

}  // namespace tarvex
