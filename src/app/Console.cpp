#include "Console.h"

#include <cmath>
#include <unistd.h>

namespace tarvex {

Console::Console(int portCount, int verbosity, bool json)
    : verbosity_(verbosity), json_(json), interactive_(verbosity >= 0 && ::isatty(STDERR_FILENO) != 0),
      lines_(static_cast<size_t>(portCount)) {}

Console::~Console() { Finish(); }

void Console::SetProgress(int port, const std::string& text, bool plainToo) {
  if (verbosity_ < 0) return;
  if (interactive_) {
    if (lines_[port] != text) {
      lines_[port] = text;
      dirty_ = true;
    }
  } else if (plainToo) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

void Console::ClearProgress(int port) {
  if (!lines_[port].empty()) {
    lines_[port].clear();
    dirty_ = true;
  }
}

void Console::EraseBlock() {
  if (!interactive_ || drawnLines_ == 0) return;
  std::fprintf(stderr, "\x1b[%dA", drawnLines_);
  for (int i = 0; i < drawnLines_; ++i) std::fprintf(stderr, "\r\x1b[K\n");
  std::fprintf(stderr, "\x1b[%dA", drawnLines_);
  drawnLines_ = 0;
}

void Console::DrawBlock() {
  if (!interactive_) return;
  for (const std::string& line : lines_) {
    if (line.empty()) continue;
    std::fprintf(stderr, "\r\x1b[K%s\n", line.c_str());
    ++drawnLines_;
  }
  std::fflush(stderr);
  dirty_ = false;
}

void Console::Refresh() {
  if (!interactive_ || !dirty_) return;
  EraseBlock();
  DrawBlock();
}

void Console::Note(const std::string& line) {
  EraseBlock();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  DrawBlock();
}

void Console::Result(const std::string& line) {
  EraseBlock();
  std::fflush(stderr);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  DrawBlock();
}

void Console::Finish() {
  if (!interactive_) return;
  for (std::string& line : lines_) line.clear();
  EraseBlock();
  std::fflush(stderr);
}

void TransferProgress::Start(uint32_t total) {
  *this = TransferProgress();
  total_ = total;
  start_ = std::chrono::steady_clock::now();
  started_ = true;
}

std::string TransferProgress::Line(const char* unit, bool milestone, bool& plain) {
  constexpr int kBarWidth = 24;
  const int percent = total_ == 0 ? 100 : static_cast<int>(100.0 * done_ / total_);
  const int quarter = percent / 25;
  plain = (milestone || quarter != lastMilestone_) && percent != lastPlainPercent_;
  lastMilestone_ = quarter;
  if (plain) lastPlainPercent_ = percent;
  const double seconds =
      started_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() : 0.0;
  const double rate = seconds > 0 ? bytes_ / seconds : 0.0;
  const double left = done_ > 0 ? seconds / done_ * (total_ - done_) : 0.0;
  char tail[96];
  std::snprintf(tail, sizeof tail, " %3d%%  %u/%u %s  ", percent, done_, total_, unit);
  return ProgressBar(percent, kBarWidth) + tail + FormatRate(rate) + "  " + FormatDuration(left) + " left";
}

std::string ProgressBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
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
  const long total = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace tarvex
