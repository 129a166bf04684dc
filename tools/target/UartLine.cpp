#include "UartLine.h"

#include <cmath>

namespace tarvex {

void UartLine::Send(double start, double bitCycles, uint8_t value, bool stopHigh) {
  const uint16_t bits = static_cast<uint16_t>((value << 1) | (stopHigh ? 0x200 : 0));
  sent_.push_back({start, bitCycles, bits});
  free_ = start + 10 * bitCycles;
}

bool UartLine::Level(double t) const {
  for (const Sent& s : sent_) {
    if (t < s.start) return true;
    const double k = (t - s.start) / s.bit;
    if (k < 10) return (s.bits >> static_cast<int>(k)) & 1;
  }
  return true;  // idle
}

double UartLine::NextFall(double t) const {
  double previousEnd = -1;
  bool previousStopHigh = true;
  for (const Sent& s : sent_) {
    const double end = s.start + 10 * s.bit;
    if (end > t) {
      // The start bit falls unless a stop bit held low runs straight into it.
      if (s.start >= t && (previousEnd != s.start || previousStopHigh)) return s.start;
      for (int k = 1; k < 10; ++k) {
        const double at = s.start + k * s.bit;
        if (at >= t && ((s.bits >> (k - 1)) & 1) && !((s.bits >> k) & 1)) return at;
      }
    }
    previousEnd = end;
    previousStopHigh = (s.bits >> 9) & 1;
  }
  return -1;
}

bool UartLine::Decode(double from, double bitCycles, int n, UartFrame& frame, bool& valid, double& resume) const {
  const double tick = bitCycles / n;
  double fall = NextFall(from);
  if (fall < 0) return false;
  // The first sample at or after the edge that reads low is sample 1 of the start bit.
  double k0 = std::ceil(fall / tick);
  if (k0 * tick <= from) k0 = std::floor(from / tick) + 1;
  const int mid = n / 2 - 1;  // samples 8, 9, 10 of 16 (4, 5, 6 of 8): ticks k0 + 7..9 (3..5)
  auto bit = [&](int b) {
    int lows = 0;
    for (int s = 0; s < 3; ++s) lows += Level((k0 + b * n + mid + s) * tick) ? 0 : 1;
    return lows < 2;
  };
  if (bit(0)) {  // a false start: look again after its samples
    valid = false;
    resume = (k0 + mid + 2) * tick;
    frame.done = resume;
    return true;
  }
  uint8_t value = 0;
  for (int b = 1; b <= 8; ++b) value = static_cast<uint8_t>(value | (bit(b) ? 1 << (b - 1) : 0));
  valid = true;
  frame.value = value;
  frame.frameError = !bit(9);
  frame.done = (k0 + 9 * n + mid + 2) * tick;
  // A faster sender's next start bit may begin before the stop bit's last sample; the
  // receiver sees that edge, so it watches from the middle sample on.
  resume = (k0 + 9 * n + mid + 1) * tick;
  return true;
}

void UartLine::Receive(double now, double bitCycles, int samplesPerBit, std::vector<UartFrame>& out) {
  for (;;) {
    UartFrame frame;
    bool valid = false;
    double resume = 0;
    if (!Decode(searchFrom_, bitCycles, samplesPerBit, frame, valid, resume) || frame.done > now) break;
    searchFrom_ = resume;
    if (valid) out.push_back(frame);
  }
  // Frames wholly behind the receiver are of no more use.
  while (!sent_.empty() && sent_.front().start + 10 * sent_.front().bit < searchFrom_ - bitCycles) sent_.pop_front();
}

double UartLine::NextDone(double bitCycles, int samplesPerBit) const {
  double from = searchFrom_;
  for (;;) {
    UartFrame frame;
    bool valid = false;
    double resume = 0;
    if (!Decode(from, bitCycles, samplesPerBit, frame, valid, resume)) return -1;
    if (valid) return frame.done;
    from = resume;
  }
}

void AppendAsRead(const UartFrame& frame, const TerminalSettings& tty, std::vector<uint8_t>& out) {
  if (frame.frameError && tty.checkInput) {
    if (tty.ignoreErrors) return;
    if (tty.markErrors) out.insert(out.end(), {0xFF, 0x00, frame.value});
    else out.push_back(0x00);
    return;
  }
  out.push_back(frame.value);
}

bool ReceiverTakes(double senderBaud, double receiverBaud, int samplesPerBit) {
  // Asked of the model itself, so that a warning says what the line does: frames back
  // to back, their start edge at each sample phase, must all come through clean.
  const double senderBit = 1e6 / senderBaud;
  const double receiverBit = 1e6 / receiverBaud;
  const uint8_t pattern[] = {0x00, 0xFF, 0x55, 0xAA, 0x80, 0x01, 0x7F, 0xFE};
  for (int phase = 0; phase < samplesPerBit; ++phase) {
    UartLine line;
    double at = 100 * receiverBit + phase * receiverBit / samplesPerBit / samplesPerBit;
    for (uint8_t value : pattern) {
      line.Send(at, senderBit, value);
      at = line.Free();
    }
    std::vector<UartFrame> frames;
    line.Receive(at + 100 * receiverBit, receiverBit, samplesPerBit, frames);
    if (frames.size() != sizeof pattern) return false;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].value != pattern[i] || frames[i].frameError) return false;
    }
  }
  return true;
}

}  // namespace tarvex
