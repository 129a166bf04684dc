#pragma once
// Writes Intel HEX lines, for tests and benchmarks that make their own images.

#include <cstdint>
#include <string>
#include <vector>

#include "HexWrite.h"

namespace tarvex::test {

// One Intel HEX line with a correct checksum.
inline std::string HexLine(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  return HexRecordLine(type, address, data.data(), data.size());
}

}  // namespace tarvex::test
