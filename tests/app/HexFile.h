#pragma once
// Intel HEX of bytes from an address (0 by default), 16 a record, no address
// records (so it serves as an EEPROM file too, and as a flash file up to 64 KB), and
// the patterned bytes the tests write into such files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex::test {

inline void WriteHexFrom0(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t start = 0) {
  std::ofstream out(path);
  char text[16];
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const size_t n = std::min<size_t>(16, bytes.size() - at);
    const uint32_t address = start + static_cast<uint32_t>(at);
    uint32_t sum = static_cast<uint32_t>(n + (address >> 8) + address);
    std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(address & 0xFFFF));
    out << text;
    for (size_t k = 0; k < n; ++k) {
      std::snprintf(text, sizeof text, "%02X", bytes[at + k]);
      out << text;
      sum += bytes[at + k];
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << text;
  }
  out << ":00000001FF\n";
}

// Bytes of a linear congruential sequence: the same for the same seed.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& v : bytes) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

}  // namespace tarvex::test
