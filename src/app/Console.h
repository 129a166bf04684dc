#pragma once
// Where tarvex-cli writes: one progress line per port (redrawn in place on a
// terminal, plain lines otherwise) and log lines on stderr, results on stdout.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvex {

class Console {
 public:
  // quiet: only results; json: stdout carries JSON only.
  Console(int portCount, int verbosity, bool json);
  ~Console();

  bool Interactive() const { return interactive_; }
  int Verbosity() const { return verbosity_; }

  // The current progress text of a port; shown on a terminal, and as plain lines
  // when plainToo is set (at the milestones the caller chooses).
  void SetProgress(int port, const std::string& text, bool plainToo);
  void ClearProgress(int port);
  // A log line (-v), a notice or an error: stderr.
  void Note(const std::string& line);
  // A result line or a JSON object: stdout.
  void Result(const std::string& line);
  // Redraws the progress block if it changed (called on a timer and at the end).
  void Refresh();
  void Finish();

 private:
  void EraseBlock();
  void DrawBlock();

  int verbosity_;
  bool json_;
  bool interactive_;
  std::vector<std::string> lines_;
  int drawnLines_ = 0;
  bool dirty_ = false;
};

// One transfer's figures for its progress line, whichever protocol runs it.
class TransferProgress {
 public:
  void Start(uint32_t total);  // also starts the clock
  void AddBytes(uint64_t bytes) { bytes_ += bytes; }
  void SetDone(uint32_t done) { done_ = done; }
  void Finish() { done_ = total_; }
  // "[#####.....]  42%  3/7 UNIT  1.2 KB/s  0:03 left"; plain says whether the line
  // goes out as a plain line too: at the start, at each quarter, at the end (the
  // caller's milestones), never twice for one figure.
  std::string Line(const char* unit, bool milestone, bool& plain);

 private:
  std::chrono::steady_clock::time_point start_{};
  bool started_ = false;
  uint32_t total_ = 0;
  uint32_t done_ = 0;
  uint64_t bytes_ = 0;
  int lastMilestone_ = -1;
  int lastPlainPercent_ = -1;
};

// A bar of width cells for percent 0..100: "[#####.....]".
std::string ProgressBar(int percent, int width);
// "1.2 KB/s", "850 B/s".
std::string FormatRate(double bytesPerSecond);
// "0:42", "12:03".
std::string FormatDuration(double seconds);

}  // namespace tarvex
