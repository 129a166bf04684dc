#pragma once
// Intel HEX of bytes from address 0, 16 a record, no address records (so it serves
// as an EEPROM file too, and as a flash file up to 64 KB), for the tests.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tarvex::test {

inline void WriteHexFrom0(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path);
  char text[16];
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const size_t n = std::min<size_t>(16, bytes.size() - at);
    uint32_t sum = static_cast<uint32_t>(n + (at >> 8) + at);
    std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(at & 0xFFFF));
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

}  // namespace tarvex::test
