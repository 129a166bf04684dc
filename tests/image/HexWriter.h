#pragma once
// Writes Intel HEX lines, for tests and benchmarks that make their own images.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::test {

// One Intel HEX line with a correct checksum.
inline std::string HexLine(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  static const char* kDigits = "0123456789ABCDEF";
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  for (uint8_t b : bytes) {
    line += kDigits[b >> 4];
    line += kDigits[b & 15];
  }
  return line;
}

}  // namespace tarvex::test
