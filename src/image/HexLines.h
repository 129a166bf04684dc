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
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// 16 x value(c1) + value(c2); a character that is not a hexadecimal digit counts 0.
uint8_t HexPairValue(char c1, char c2);

// Cuts the text at CR, LF and CR LF, one line at a time. A break at the very end
// makes no empty last line; a NUL ends the text. Lines are kept exactly as they
// are (no trimming), as views into the text.
class HexLineSplitter {
 public:
  explicit HexLineSplitter(std::string_view text);
  // The next line, if there is one.
  bool Next(std::string_view& line);
  // No line is left after the one last returned.
  bool AtEnd() const { return p_ >= end_; }

 private:
  const char* p_;
  const char* end_;
  const char* nextCr_;
  const char* nextLf_;
};

// All the lines at once (tests, and anything that wants them counted first).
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

// The name of a record type 0 to 5, or nullptr.
const char* HexRecordTypeName(uint8_t type);

enum class HexLineFault {
  None,
  MissingColon,  // the first character is not ':' (an empty line included)
  TooShort,      // fewer than 11 + 2 x count characters
  TooLong,       // more than 12 + 2 x count characters, or a count of 0x80 and above
  NotHexDigit,   // a field holds a character that is not a hexadecimal digit
  Checksum,      // the record checksum does not match
};

// What is wrong with a line, with what was found and what was expected.
struct HexLineProblem {
  HexLineFault fault = HexLineFault::None;
  size_t column = 0;      // NotHexDigit: 1-based column of the character
  uint32_t found = 0;     // the character, the checksum, or the length in characters
  uint32_t expected = 0;  // the checksum, or the length (0: the count itself is too large)
  uint32_t count = 0;     // the byte count field (TooShort, TooLong), when countKnown
  bool countKnown = false;
  bool emptyLine = false;
};

// "wrong checksum, 0x59 found, 0x58 expected": what follows "Line #N: " in a message.
std::string DescribeHexLineProblem(const HexLineProblem& problem);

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

// Checks one line in this order: colon, the count's digits, length, the other
// digits, checksum; fills record when the line is sound.
HexLineProblem ParseHexLine(std::string_view line, HexRecord& record);

}  // namespace tarvex
