/*
 * Turns a finished session into files: WriteSessionFiles hands the memory images to
 * WriteBoardDumps, then builds timing.json as text and hands it to WriteBoardFile. Summarize
 * reduces the request timings to the figures of its turnaround block, and PhaseJson renders the
 * block of one memory. Times stay in nanoseconds until Us converts them, and Fixed sets how many
 * decimals are printed. A failed dump ends the work before any timing text is built.
 */
#include "Report.h"

#include "BoardDumps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace tarvex {
namespace {

double Us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Bytes from 0x80 up pass unchanged, so UTF-8 text survives. The cast to unsigned keeps them out
// of the control character branch where char is signed: 0xC3 would otherwise be negative and count
// as below 0x20.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Fixed(double value, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// The ratio over_floor is null when the floor is 0, since a division would print inf or nan, which
// JSON does not have. With 1,200,000 ns elapsed over a floor of 1,000,000 ns it reads 1.2000.
std::string PhaseJson(const PhaseFigures& f) {
  std::ostringstream out;
  out << "{\"requested\": " << (f.requested ? "true" : "false") << ", \"items\": " << f.items
      << ", \"repeats\": " << f.repeats << ", \"bad_checksums\": " << f.badChecksums
      << ", \"bytes_from_host\": " << f.bytesFromHost << ", \"bytes_to_host\": " << f.bytesToHost
      << ", \"writes\": " << f.writes << ", \"elapsed_us\": " << Fixed(Us(f.elapsedNs))
      << ", \"floor_us\": " << Fixed(Us(f.floorNs)) << ", \"over_floor\": "
      << (f.floorNs > 0 ? Fixed(static_cast<double>(f.elapsedNs) / static_cast<double>(f.floorNs), 4) : "null")
      << "}";
  return out.str();
}

}  // namespace

TurnaroundStats Summarize(const std::vector<RequestTiming>& requests) {
  TurnaroundStats stats;
  stats.count = requests.size();
  // No requests leave every figure at 0; the indexing below needs at least one element.
  if (requests.empty()) return stats;
  std::vector<double> us;
  for (const RequestTiming& r : requests) us.push_back(Us(r.turnaroundNs));
  std::sort(us.begin(), us.end());
  size_t n = us.size();
  // For 10, 20, 30, 40 this averages us[1] and us[2] to 25; for five values it takes us[2].
  stats.medianUs = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
  // Ranks count from 1: 150 values give ceil(148.5) = 149, so us[148]. Below 100 values the rank
  // equals n, and p99 is the maximum.
  stats.p99Us = us[std::max<size_t>(rank, 1) - 1];
  stats.maxUs = us.back();
  for (double v : us) stats.totalUs += v;
  stats.meanUs = stats.totalUs / static_cast<double>(n);
  return stats;
}

bool WriteSessionFiles(const Bootloader& board, const TargetOptions& options, const std::string& pty,
                       const std::string& dir, const std::string& result, std::string& error) {
  // A session that ended before the board started still leaves an erased chip.
  std::vector<uint8_t> flash = board.Flash();
  std::vector<uint8_t> eeprom = board.Eeprom();
  if (flash.empty()) flash.assign(options.device.flashBytes, 0xFF);
  if (eeprom.empty()) eeprom.assign(options.device.eepromBytes, 0xFF);
  if (!WriteBoardDumps(dir, flash, eeprom, board.LockByte(), error)) return false;

  TurnaroundStats stats = Summarize(board.Requests());
  std::ostringstream json;
  json << "{\n";
  json << "  \"session\": " << board.Number() << ",\n";
  json << "  \"device\": " << JsonString(std::string(options.device.name)) << ",\n";
  json << "  \"pty\": " << JsonString(pty) << ",\n";
  json << "  \"baud\": " << options.baud << ",\n";
  json << "  \"result\": " << JsonString(result) << ",\n";
  json << "  \"session_start_us\": " << Fixed(Us(board.StartNs())) << ",\n";
  json << "  \"session_end_us\": " << Fixed(Us(board.EndNs())) << ",\n";
  // An end not after the start prints 0.0 rather than a negative time.
  json << "  \"session_elapsed_us\": "
       << Fixed(board.EndNs() > board.StartNs() ? Us(board.EndNs() - board.StartNs()) : 0.0) << ",\n";
  json << "  \"turnaround_us\": {\"count\": " << stats.count << ", \"median\": " << Fixed(stats.medianUs)
       << ", \"p99\": " << Fixed(stats.p99Us) << ", \"max\": " << Fixed(stats.maxUs)
       << ", \"mean\": " << Fixed(stats.meanUs) << ", \"total\": " << Fixed(stats.totalUs) << "},\n";
  json << "  \"flash\": " << PhaseJson(board.FlashFigures()) << ",\n";
  json << "  \"eeprom\": " << PhaseJson(board.EepromFigures()) << ",\n";
  json << "  \"lock\": " << PhaseJson(board.LockFigures()) << ",\n";
  json << "  \"requests\": [";
  const auto& requests = board.Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    char request[8];
    std::snprintf(request, sizeof request, "0x%02X", requests[i].request);
    // The separator goes before each entry but the first, so no comma trails the last one.
    json << (i ? ",\n" : "\n") << "    {\"memory\": \"" << requests[i].memory << "\", \"request\": \"" << request
         << "\", \"item\": " << requests[i].item << ", \"turnaround_us\": " << Fixed(Us(requests[i].turnaroundNs))
         << "}";
  }
  json << (requests.empty() ? "]\n" : "\n  ]\n") << "}\n";
  return WriteBoardFile(dir, "timing.json", json.str(), error);
}

}  // namespace tarvex
