/*
 * Turns a block of bytes into Intel HEX text. WriteIntelHex cuts the block into records and puts
 * an upper-address record in front where one is needed, while HexRecordLine spells out a single
 * record and its checksum.
 */
#include "HexWrite.h"

#include <algorithm>

namespace tarvex {
namespace {

constexpr size_t kRecordBytes = 16;
constexpr const char* kLineEnd = "\r\n";

}  // namespace

std::string HexRecordLine(uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line = ":";
  uint8_t sum = 0;
  auto put = [&](uint8_t b) {
    sum = static_cast<uint8_t>(sum + b);
    line += kDigits[b >> 4];
    line += kDigits[b & 15];
  };
  put(static_cast<uint8_t>(count));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address & 0xFF));
  put(type);
  for (size_t k = 0; k < count; ++k) put(data[k]);
  // Negating the 8-bit sum makes all bytes of the record add up to 0 modulo 256. The end-of-file
  // record sums to 0x01, so its checksum is FF.
  const uint8_t checksum = static_cast<uint8_t>(-sum);
  line += kDigits[checksum >> 4];
  line += kDigits[checksum & 15];
  return line;
}

std::string WriteIntelHex(const uint8_t* bytes, size_t size, uint32_t base, bool skipErased) {
  std::string text;
  // A full line takes 45 characters: 11 fixed, 32 data digits and 2 for the line end.
  text.reserve(size / kRecordBytes * 45 + 32);
  int64_t upper = 0;  // the upper 16 bits in force; a file starts at 0
  for (size_t pos = 0; pos < size;) {
    const uint32_t address = base + static_cast<uint32_t>(pos);
    // A record never crosses a 64 KB boundary: its address field would wrap.
    const size_t toBoundary = 0x10000 - (address & 0xFFFF);
    // With base 0xFFF8, 20 bytes become a record of 8 and, past the boundary, one of 12.
    const size_t count = std::min({kRecordBytes, size - pos, toBoundary});
    const uint8_t* data = bytes + pos;
    // Advanced before the skip below, which would otherwise loop forever on the same bytes.
    pos += count;
    if (skipErased && std::all_of(data, data + count, [](uint8_t b) { return b == 0xFF; })) continue;
    if ((address >> 16) != upper) {
      upper = address >> 16;
      const uint8_t high[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)};
      text += HexRecordLine(0x04, 0, high, 2) + kLineEnd;
    }
    text += HexRecordLine(0x00, static_cast<uint16_t>(address & 0xFFFF), data, count) + kLineEnd;
  }
  text += HexRecordLine(0x01, 0, nullptr, 0) + kLineEnd;
  return text;
}

}  // namespace tarvex
