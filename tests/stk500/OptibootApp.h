#pragma once
// What the Optiboot tests on the simulated chips share: an application image.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "HexFile.h"

namespace tarvex::test {

// An image that fills most of the application section, in Intel HEX. It is an
// application as far as the chip goes: every word of its first 20 bytes (where the
// bootloader's wrapped bytes were, and where it jumps on leaving) is an RJMP to
// 0x0014, which loops for ever; the rest is data.
inline std::vector<uint8_t> WriteOptibootApp(const std::string& path, size_t size) {
  std::vector<uint8_t> data = Pattern(size, 7);
  for (uint32_t word = 0; word < 10; ++word) {  // RJMP k: 1100 kkkk kkkk kkkk, to word + 1 + k
    const uint16_t rjmp = static_cast<uint16_t>(0xC000 | (9 - word));
    data[2 * word] = static_cast<uint8_t>(rjmp & 0xFF);
    data[2 * word + 1] = static_cast<uint8_t>(rjmp >> 8);
  }
  data[0x14] = 0xFF;  // RJMP . (0xCFFF)
  data[0x15] = 0xCF;
  WriteHexFrom0(path, data);
  return data;
}

}  // namespace tarvex::test
