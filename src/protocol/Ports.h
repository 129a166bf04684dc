#pragma once
// What the engine is handed instead of reaching for it: a byte port and a clock.

#include <cstdint>

namespace tarvex {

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

// A steady clock for real runs.
class SteadyClock : public Clock {
 public:
  uint32_t NowMs() override;
};

}  // namespace tarvex
