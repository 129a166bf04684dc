#pragma once
// What the engine is handed instead of reaching for it: a byte port and a clock.

#include <cstdint>
#include <functional>
#include <vector>

namespace tarvex {

// A question that tells whether a protocol's bootloader listens on a port, writing
// nothing to the board: the bytes to send, a reset of the judge, and the judge,
// which takes each byte of the answer and says true once it is whole.
struct BootloaderProbe {
  std::vector<uint8_t> request;
  std::function<void()> begin;
  std::function<bool(uint8_t)> answered;
};

class BytePort {
 public:
  virtual ~BytePort() = default;
  // Reads at most maxBytes into buffer without waiting: the count read (0 when
  // nothing has arrived), or -1 when the read failed.
  virtual int Read(uint8_t* buffer, uint32_t maxBytes) = 0;
  // Writes one byte; false when the write failed.
  virtual bool WriteByte(uint8_t byte) = 0;
  // Clears the port's error state after a failed read or write.
  virtual void ClearError() = 0;
  // Hands the bytes written so far to the driver, for ports that buffer them.
  virtual void Flush() {}
};

// Milliseconds since some start; wraps at 2^32, callers subtract unsigned.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t NowMs() = 0;
};

// Asks its owner to call back after a time: the link's timer, for a client that
// waits on an answer. Arming again replaces the time asked for.
class LinkTimer {
 public:
  virtual ~LinkTimer() = default;
  virtual void Arm(uint32_t ms) = 0;
  virtual void Cancel() = 0;
};

// What a serial link drives: whatever speaks a protocol behind it. The port drives
// it: bytes arriving (or work the client holds) call Serve() back to back, the
// link's timer calls TimeUp(), and the link says when it starts and stops using
// its port. None of these may wait.
class LinkClient {
 public:
  virtual ~LinkClient() = default;
  // The port was opened and configured: Serve() may be called from now on.
  virtual void LinkStarted() = 0;
  // The caller of the open says the link is in use (after LinkStarted()).
  virtual void LinkOpened() = 0;
  // The port was closed, or lost under the client: Serve() is no longer called.
  virtual void LinkStopped() = 0;
  // Whether the link is in use (from LinkOpened() to LinkStopped()).
  virtual bool PortOpen() const = 0;
  // Whether Serve() is to be called while there is work (from LinkStarted() on).
  virtual bool Serving() const = 0;
  // Work the client holds apart from the bytes waiting on the port.
  virtual bool HasWork() const = 0;
  // One step: take what suits the protocol from the port and act on it.
  virtual void Serve() = 0;
  // The time asked for through the link's LinkTimer is up.
  virtual void TimeUp() {}
};

// A steady clock for real runs.
class SteadyClock : public Clock {
 public:
  uint32_t NowMs() override;
};

}  // namespace tarvex
