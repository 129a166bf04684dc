#pragma once
// The Intel HEX line rules both image readers share: digit pairs, the cutting of
// a file into lines, and the anatomy and checks of one line.
//
// A line, by character position: 0 ':'; 1-2 byte count; 3-4 and 5-6 the 16-bit
// record address, high byte first; 7-8 record type; then count data pairs; then
// the record checksum (the two's complement of the sum of all bytes before it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvex {

// 16 x value(c1) + value(c2); a character that is not a hexadecimal digit counts 0.
uint8_t HexPairValue(char c1, char c2);

// Cuts the text at CR, LF and CR LF. A break at the very end makes no empty last
// line; a NUL ends the text. Lines are kept exactly as they are (no trimming).
// The views point into text.
void SplitHexLines(std::string_view text, std::vector<std::string_view>& lines);

inline constexpr size_t kMinHexLineLength = 11;  // ':' + 4 header pairs + checksum pair

enum class HexRecordType : uint8_t {
  Data = 0,
  EndOfFile = 1,
  ExtendedSegmentAddress = 2,
  StartSegmentAddress = 3,
  ExtendedLinearAddress = 4,
  StartLinearAddress = 5,
};

enum class HexLineFault {
  None,
  MissingColon,   // the first character is not ':' (an empty line included)
  Length,         // not 11 + 2 x count characters, or one more
  NotHexDigit,    // a field holds a character that is not a hexadecimal digit
  Checksum,       // the record checksum does not match
};

inline constexpr size_t kMaxHexDataBytes = 127;

struct HexRecord {
  uint8_t count = 0;
  uint16_t address = 0;
  uint8_t type = 0;
  // Every pair of the line decoded: count, address hi, lo, type, data..., checksum.
  std::array<uint8_t, 5 + kMaxHexDataBytes> bytes;  // left unset: filled by ParseHexLine

  uint8_t DataByte(uint32_t t) const { return bytes[4 + t]; }
};

// The length test: at least 11 characters, and 11 + 2 x count or 12 + 2 x count of
// them, count taken as a signed 8-bit number (so 0x80 and above never pass): one
// extra character of any kind at the end is allowed.
bool PassesLengthTest(std::string_view line);

// Checks one line in this order: colon, length, digits, checksum; fills record
// when the line is sound.
HexLineFault ParseHexLine(std::string_view line, HexRecord& record);

}  // namespace tarvex
