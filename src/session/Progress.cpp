/*
 * Keeps one transfer's totals and timestamps and turns them into percentage, rate, time left and
 * printable text. Start() wipes the previous transfer, Acknowledged() replaces the running totals
 * rather than adding to them, and Finish() fills the item count. Callers supply the clock, so
 * elapsed time stands still between these calls.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvex {

void Progress::Start(const std::string& what, const std::string& unit, uint32_t items, uint32_t nowMs,
                     uint32_t baud) {
  *this = Progress();
  what_ = what;
  unit_ = unit;
  items_ = items;
  startMs_ = nowMs;
  lastMs_ = nowMs;
  baud_ = baud == 0 ? 115200 : baud;
}

void Progress::Acknowledged(uint32_t done, uint64_t bytes, uint32_t nowMs) {
  done_ = std::min(done, items_);
  bytes_ = bytes;
  lastMs_ = nowMs;
}

void Progress::Finish(uint32_t nowMs) {
  done_ = items_;
  lastMs_ = nowMs;
  finished_ = true;
}

int Progress::Percent() const { return items_ == 0 ? 100 : static_cast<int>(100.0 * done_ / items_); }

std::optional<double> Progress::Rate() const {
  // Unsigned subtraction survives a wrap of the millisecond counter: from 4294967290 to 10 gives
  // 16.
  const uint32_t ms = lastMs_ - startMs_;
  // A finished transfer's average is honest however short; a running one needs time.
  if (done_ == 0 || bytes_ == 0 || ms == 0 || (!finished_ && ms < kMinRateMs)) return std::nullopt;
  // At 115200 baud the ceiling is 11520, so 6000 bytes in 500 ms, nominally 12000 B/s, are
  // reported as 11520.
  return std::min(bytes_ * 1000.0 / ms, CeilingBytesPerSecond());
}

std::optional<double> Progress::SecondsLeft() const {
  if (finished_ || done_ >= items_) return 0.0;
  if (!Rate()) return std::nullopt;
  // Rate() has ruled out done_ == 0, so the division holds. With 3 of 7 items after 1500 ms, each
  // takes 0.5 s and the other 4 need 2 s.
  const double perItem = (lastMs_ - startMs_) / 1000.0 / done_;
  return perItem * (items_ - done_);
}

std::string ProgressLine(const Progress& p) {
  constexpr int kBarWidth = 24;
  char head[16];
  std::snprintf(head, sizeof head, " %3d%%  ", p.Percent());
  return ProgressBar(p.Percent(), kBarWidth) + head + ProgressFigures(p);
}

std::string ProgressFigures(const Progress& p) {
  const std::optional<double> rate = p.Rate();
  const std::optional<double> left = p.SecondsLeft();
  return std::to_string(p.Done()) + "/" + std::to_string(p.Items()) + " " + p.Unit() + "  " +
         (rate ? FormatRate(*rate) : std::string("-- B/s")) + "  " +
         (left ? FormatDuration(*left) : std::string("-:--")) + " left";
}

std::string ProgressBar(int percent, int width) {
  percent = std::clamp(percent, 0, 100);
  // Rounds down: of 24 cells, 99 percent fills 23.
  const int filled = percent * width / 100;
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') +
         "]";
}

std::string FormatRate(double bytesPerSecond) {
  char text[32];
  if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0) bytesPerSecond = 0;
  if (bytesPerSecond >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  }
  return text;
}

std::string FormatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounding before the split turns 59.6 into 1:00, not 0:60.
  const long total = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace tarvex
