#pragma once
// Where tarvex-cli writes: one progress line per port (redrawn in place on a
// terminal, plain lines otherwise) and log lines on stderr, results on stdout.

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

// Which progress lines also go out as plain lines (not on a terminal): at the start,
// at each quarter, at the end (the caller's milestones), never twice for one figure.
class PlainLines {
 public:
  void Reset() { *this = PlainLines(); }
  bool Pass(int percent, bool milestone);

 private:
  int lastQuarter_ = -1;
  int lastPercent_ = -1;
};

}  // namespace tarvex
