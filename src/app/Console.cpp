/*
 * Keeps a block of progress lines, one per port, on a terminal's stderr and lets other output pass
 * above it. SetProgress() only stores the text and marks it dirty; Refresh() repaints later, while
 * Note() and Result() erase the block, print, and draw it again. Each draw has to follow an erase,
 * because DrawBlock() adds to drawnLines_ and only EraseBlock() sets it back to 0.
 */
#include "Console.h"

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
  // With nothing drawn it has to stop here: terminals take a move up by 0 lines as a move up by 1.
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

bool PlainLines::Pass(int percent, bool milestone) {
  const int quarter = percent / 25;
  // The figures 0, 10, 25 pass at 0 and 25; a milestone that repeats 25 is held back by
  // lastPercent_.
  const bool plain = (milestone || quarter != lastQuarter_) && percent != lastPercent_;
  lastQuarter_ = quarter;
  if (plain) lastPercent_ = percent;
  return plain;
}

}  // namespace tarvex
