#pragma once
// One direction of a serial line: the frames a sender puts on it at its rate, and what
// a UART receiver at its own rate makes of them. The receiver works as the AVR's does:
// it finds the start edge at a tick of 16 (8 with U2X) samples a bit, takes each bit as
// the majority of the three samples at its middle, drops a start bit that does not hold
// and flags a stop bit read as 0 (a frame error). Rates that differ by more than that
// tolerates give garbled bytes, as on a real line; equal rates give the bytes sent.

#include <cstdint>
#include <deque>
#include <vector>

#include "TerminalBaud.h"

namespace tarvex {

struct UartFrame {
  uint8_t value = 0;
  bool frameError = false;
  double done = 0;  // when the receiver has it (its stop bit's last sample), in cycles
};

class UartLine {
 public:
  // A frame: start bit, 8 data bits, stop bit, each bitCycles long, from start on.
  // stopHigh false holds the line low through the stop bit (noise, a line held low).
  // start must not lie before the end of the previous frame.
  void Send(double start, double bitCycles, uint8_t value, bool stopHigh = true);
  // The end of the last frame sent (0 when none).
  double Free() const { return free_; }
  bool Busy(double now) const { return free_ > now; }

  // Decodes what the receiver has whole by now: the line before now is final.
  void Receive(double now, double bitCycles, int samplesPerBit, std::vector<UartFrame>& out);
  // When the next frame is whole, if the line stays as sent; < 0: none coming.
  double NextDone(double bitCycles, int samplesPerBit) const;

 private:
  struct Sent {
    double start;
    double bit;
    uint16_t bits;  // bit k of the frame at bit k: start 0, data LSB first, stop
  };
  bool Level(double t) const;
  // The first falling edge at or after t; < 0 when the line stays high.
  double NextFall(double t) const;
  // Decodes the frame whose start tick is the first after from; false when the line
  // is idle from there on. A false start gives no frame but moves on.
  bool Decode(double from, double bitCycles, int samplesPerBit, UartFrame& frame, bool& valid, double& resume) const;

  std::deque<Sent> sent_;
  double free_ = 0;
  double searchFrom_ = 0;  // the receiver looks for a start edge from here
};

// What a host reads of a frame its adapter took: one with a frame error as its tty
// passes it (Linux n_tty: as received unless INPCK; then dropped with IGNPAR, 0xFF
// 0x00 before it with PARMRK, else 0x00).
void AppendAsRead(const UartFrame& frame, const TerminalSettings& tty, std::vector<uint8_t>& out);

// Whether a receiver at receiverBaud, samplesPerBit samples a bit (16, or 8 with U2X),
// takes every frame sent back to back at senderBaud. At 16 samples that is from about
// -5.3 % to +4.5 % (the datasheets guarantee -4.54 % to +4.58 %).
bool ReceiverTakes(double senderBaud, double receiverBaud, int samplesPerBit);

}  // namespace tarvex
