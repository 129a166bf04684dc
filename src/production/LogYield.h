#pragma once
// The yield of a production log: boards good, failed and interrupted, in all, per
// port and per image, and numbers given twice.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BenchFiles.h"

namespace tarvex {

struct LogRead {
  std::vector<ProductionLog::Record> records;
  std::vector<std::string> damaged;  // "line 7: ..." for each line that is not a record
};

// Reads a log (JSON Lines, or CSV by its header line); false, with why, when the
// file cannot be read at all.
bool ReadProductionLog(const std::string& path, LogRead& read, std::string& why);

struct YieldCount {
  int good = 0;
  int failed = 0;
  int interrupted = 0;
  int Boards() const { return good + failed + interrupted; }
};

struct Yield {
  YieldCount total;
  std::map<std::string, YieldCount> perPort;   // "port" or "port (usb serial)"
  std::map<std::string, YieldCount> perImage;  // by the batch's image hash, its first 12 digits
  std::map<std::string, int> failures;         // failure kind -> boards
  std::map<std::string, int> twice;            // a serial number on more than one record -> records
};

Yield CountYield(const std::vector<ProductionLog::Record>& records);
// "12 boards: 11 good, 1 failed, 0 interrupted (92% good)".
std::string YieldText(const YieldCount& count);
// The report `tarvex-cli log` prints, one line each.
std::vector<std::string> YieldLines(const std::string& path, const Yield& yield);

}  // namespace tarvex
