#pragma once
// The files a session leaves behind: the chip's memories and the timing record.

#include <string>

#include "Bootloader.h"

namespace tarvex {

struct TurnaroundStats {
  size_t count = 0;
  double medianUs = 0;
  double p99Us = 0;
  double maxUs = 0;
  double meanUs = 0;
  double totalUs = 0;
};

TurnaroundStats Summarize(const std::vector<RequestTiming>& requests);

// Writes flash.bin, eeprom.bin, lock.txt and timing.json into dir (created when
// missing). result is "ok", "vanished" or "failed: why".
bool WriteSessionFiles(const Bootloader& board, const TargetOptions& options, const std::string& pty,
                       const std::string& dir, const std::string& result, std::string& error);

}  // namespace tarvex
