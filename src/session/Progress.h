#pragma once
// One transfer's figures, whichever protocol runs it and whichever front end shows
// it: items and bytes the target has acknowledged, the rate and the time left.
// Only acknowledged items count (ours: the target asked for the next one or ended
// the transfer; STK500v1: its answer came), so the rate is what the target took,
// never what was handed to the driver, and it never exceeds what the line carries.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

class Progress {
 public:
  // A rate read over less than this is noise (a page acknowledged microseconds
  // after the clock started): none is given until then.
  static constexpr uint32_t kMinRateMs = 250;

  // what: "flash", "EEPROM", "flash verify"; unit: "pages", "bytes".
  void Start(const std::string& what, const std::string& unit, uint32_t items, uint32_t nowMs, uint32_t baud);
  // An item of bytes was acknowledged; done: items acknowledged so far.
  void Acknowledged(uint32_t done, uint64_t bytes, uint32_t nowMs);
  void Finish(uint32_t nowMs);

  const std::string& What() const { return what_; }
  const std::string& Unit() const { return unit_; }
  uint32_t Items() const { return items_; }
  uint32_t Done() const { return done_; }
  uint64_t Bytes() const { return bytes_; }
  int Percent() const;
  bool Finished() const { return finished_; }
  // Bytes a second the target has taken, at most the line's ceiling (baud / 10);
  // none before the first acknowledged item, nor before kMinRateMs until the end.
  std::optional<double> Rate() const;
  // Seconds left at the rate so far; none while there is no rate.
  std::optional<double> SecondsLeft() const;
  // The line's ceiling: 8N1 carries ten bits a byte.
  double CeilingBytesPerSecond() const { return baud_ / 10.0; }

 private:
  std::string what_;
  std::string unit_;
  uint32_t items_ = 0;
  uint32_t done_ = 0;
  uint64_t bytes_ = 0;
  uint32_t startMs_ = 0;
  uint32_t lastMs_ = 0;  // of the last acknowledgement
  uint32_t baud_ = 115200;
  bool finished_ = false;
};

// "[#####.....]  42%  3/7 pages  1.2 KB/s  0:03 left" ("-- B/s  -:-- left" while no
// rate is known yet).
std::string ProgressLine(const Progress& progress);
// "3/7 pages  1.2 KB/s  0:03 left": the line without its bar and percentage.
std::string ProgressFigures(const Progress& progress);
// A bar of width cells for percent 0..100: "[#####.....]".
std::string ProgressBar(int percent, int width);
// "1.2 KB/s", "850 B/s".
std::string FormatRate(double bytesPerSecond);
// "0:42", "12:03".
std::string FormatDuration(double seconds);

}  // namespace tarvex
