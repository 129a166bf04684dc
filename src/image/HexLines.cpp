/*
 * Cuts the text of a hex file into lines and decodes each into a record. HexLineSplitter hands out
 * views of the caller's text without copying, ParseHexLine turns one line into bytes or a
 * HexLineProblem, and DescribeHexLineProblem words that problem for the user. All digits go
 * through one lookup table, which the strict parser and the lenient HexPairValue share.
 */
#include "HexLines.h"

#include <array>
#include <cstring>

#include "OutputModel.h"

namespace tarvex {

namespace {

// No digit is worth more than 15, so 0xFF cannot be mistaken for a value.
constexpr uint8_t kNotHex = 0xFF;

constexpr std::array<uint8_t, 256> MakeDigitTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}

constexpr std::array<uint8_t, 256> kDigitValue = MakeDigitTable();

// The one place a hexadecimal digit is decoded: its value, or kNotHex.
inline uint8_t DigitValue(char c) { return kDigitValue[static_cast<unsigned char>(c)]; }

inline uint8_t ZeroIfNotHex(uint8_t value) { return value == kNotHex ? 0 : value; }

// Positions count from 0 and columns from 1, so position 3 is reported as column 4.
HexLineProblem NotHexAt(std::string_view line, size_t position) {
  HexLineProblem problem;
  problem.fault = HexLineFault::NotHexDigit;
  problem.column = position + 1;
  problem.found = static_cast<unsigned char>(line[position]);
  return problem;
}

HexLineProblem LengthProblem(HexLineFault fault, size_t length, uint32_t expected, bool countKnown, uint32_t count) {
  HexLineProblem problem;
  problem.fault = fault;
  problem.found = static_cast<uint32_t>(length);
  problem.expected = expected;
  problem.countKnown = countKnown;
  problem.count = count;
  return problem;
}

}  // namespace

// Lenient: a character that is no digit counts as 0, so "G5" gives 5. Callers that must refuse
// such text test the digits themselves.
uint8_t HexPairValue(char c1, char c2) {
  return static_cast<uint8_t>(16 * ZeroIfNotHex(DigitValue(c1)) + ZeroIfNotHex(DigitValue(c2)));
}

// The text ends at its first NUL, and whatever follows is ignored. The lines point into the
// caller's buffer, which must outlive them.
HexLineSplitter::HexLineSplitter(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  p_ = text.data();
  end_ = p_ + text.size();
  nextCr_ = nextLf_ = nullptr;  // not searched yet
}

// Accepts CR, LF and CR LF as breaks, even mixed in one text. Blank lines are returned as empty
// views, but a break at the very end adds no further line: "a\r\n\nb\n" gives "a", "" and "b".
bool HexLineSplitter::Next(std::string_view& line) {
  if (p_ >= end_) return false;
  // memchr finds the breaks far faster than a loop over every character.
  auto next = [this](char c) {
    const void* found = std::memchr(p_, c, static_cast<size_t>(end_ - p_));
    return found != nullptr ? static_cast<const char*>(found) : end_;
  };
  // A found break is kept until the position has passed it. A kind that does not occur is
  // remembered as end_, so the text is searched for it once and not again for every line.
  if (nextCr_ == nullptr || nextCr_ < p_) nextCr_ = next('\r');
  if (nextLf_ == nullptr || nextLf_ < p_) nextLf_ = next('\n');
  const char* lineEnd = nextCr_ < nextLf_ ? nextCr_ : nextLf_;
  line = std::string_view(p_, static_cast<size_t>(lineEnd - p_));
  if (lineEnd == end_) {
    p_ = end_;
  } else {
    // A CR directly followed by LF is skipped as one break; taken singly, each such line would be
    // followed by an empty one.
    p_ = lineEnd + ((*lineEnd == '\r' && lineEnd + 1 < end_ && lineEnd[1] == '\n') ? 2 : 1);
  }
  return true;
}

void SplitHexLines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  HexLineSplitter splitter(text);
  std::string_view line;
  while (splitter.Next(line)) lines.push_back(line);
}

const char* HexRecordTypeName(uint8_t type) {
  switch (static_cast<HexRecordType>(type)) {
    case HexRecordType::Data: return "data";
    case HexRecordType::EndOfFile: return "end of file";
    case HexRecordType::ExtendedSegmentAddress: return "extended segment address";
    case HexRecordType::StartSegmentAddress: return "start segment address";
    case HexRecordType::ExtendedLinearAddress: return "extended linear address";
    case HexRecordType::StartLinearAddress: return "start linear address";
  }
  // Reached for a type byte outside the enumeration, so callers must be ready for a null pointer.
  return nullptr;
}

// Looks at the length alone: neither the colon nor the digits are checked, and a bad count digit
// is taken as 0.
bool PassesLengthTest(std::string_view line) {
  if (line.size() < kMinHexLineLength) return false;
  // The count is read as signed, so 0x80 becomes -128 and the wanted length turns negative, which
  // no line can have.
  const int count = static_cast<int8_t>(HexPairValue(line[1], line[2]));
  const long length = static_cast<long>(line.size());
  // Eleven characters are the colon and five byte pairs without data. A count of 0x10 therefore
  // wants 43 characters, or 44 with one extra.
  return length == 11 + 2 * count || length == 12 + 2 * count;
}

// The strict reader: start, count, length, digits and checksum are tested in that order and the
// first fault is returned. The record's bytes are filled along the way, so after a fault they may
// be partly overwritten while count, address and type keep their old values.
HexLineProblem ParseHexLine(std::string_view line, HexRecord& record) {
  if (line.empty() || line[0] != ':') {
    HexLineProblem problem;
    problem.fault = HexLineFault::MissingColon;
    problem.emptyLine = line.empty();
    return problem;
  }
  // Both count digits must be there before they are read; the problem is marked as having no known
  // count.
  if (line.size() < 3) return LengthProblem(HexLineFault::TooShort, line.size(), kMinHexLineLength, false, 0);
  for (size_t i = 1; i <= 2; ++i)
    if (DigitValue(line[i]) == kNotHex) return NotHexAt(line, i);
  const uint8_t count = HexPairValue(line[1], line[2]);
  // An expected length of 0 marks a count that is itself too large, and DescribeHexLineProblem
  // words that case differently.
  if (count > kMaxHexDataBytes) return LengthProblem(HexLineFault::TooLong, line.size(), 0, true, count);
  const size_t expected = kMinHexLineLength + 2 * static_cast<size_t>(count);
  if (line.size() < expected)
    return LengthProblem(HexLineFault::TooShort, line.size(), static_cast<uint32_t>(expected), true, count);
  if (line.size() > expected + 1)  // one extra character of any kind is free
    return LengthProblem(HexLineFault::TooLong, line.size(), static_cast<uint32_t>(expected), true, count);

  // The five pairs besides the data are the count, two address bytes, the type and the checksum.
  // The extra character allowed above lies beyond them and is never looked at.
  const size_t pairs = 5 + static_cast<size_t>(count);
  uint8_t sum = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t high = DigitValue(line[1 + 2 * i]);
    const uint8_t low = DigitValue(line[2 + 2 * i]);
    if (high == kNotHex) return NotHexAt(line, 1 + 2 * i);
    if (low == kNotHex) return NotHexAt(line, 2 + 2 * i);
    record.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    // The last pair is the checksum itself and stays out of the sum. For ":00000001FF" the sum is
    // 1, so 0xFF is wanted.
    if (i + 1 < pairs) sum = static_cast<uint8_t>(sum + record.bytes[i]);
  }
  // The checksum is the two's complement of the sum of all bytes before it.
  const auto want = static_cast<uint8_t>(-sum);
  if (record.bytes[pairs - 1] != want) {
    HexLineProblem problem;
    problem.fault = HexLineFault::Checksum;
    problem.found = record.bytes[pairs - 1];
    problem.expected = want;
    return problem;
  }

  record.count = count;
  // The address is sent high byte first: "0100" is 0x0100.
  record.address = static_cast<uint16_t>(record.bytes[1] << 8 | record.bytes[2]);
  record.type = record.bytes[3];
  return {};
}

std::string DescribeHexLineProblem(const HexLineProblem& problem) {
  switch (problem.fault) {
    case HexLineFault::None:
      return {};
    case HexLineFault::MissingColon:
      return problem.emptyLine ? "empty line, a record expected" : "no ':' at the start of the line";
    case HexLineFault::TooShort:
    case HexLineFault::TooLong: {
      const std::string what = problem.fault == HexLineFault::TooShort ? "record too short, " : "record too long, ";
      if (problem.expected == 0) return what + "byte count " + ByteText(static_cast<uint8_t>(problem.count)) + ", at most 0x7F";
      std::string text = what + Plural(problem.found, "character") + ", " + std::to_string(problem.expected) +
                         " expected";
      if (problem.countKnown) text += " for " + Plural(problem.count, "data byte");
      return text;
    }
    case HexLineFault::NotHexDigit: {
      const uint32_t c = problem.found;
      // Only printable ASCII is quoted as it stands; control characters and bytes from 0x7F up are
      // shown by their value.
      const std::string shown =
          c >= 0x20 && c < 0x7F ? "'" + std::string(1, static_cast<char>(c)) + "'" : "character " + ByteText(static_cast<uint8_t>(c));
      return shown + " at column " + std::to_string(problem.column) + " is not a hexadecimal digit";
    }
    case HexLineFault::Checksum:
      return "wrong checksum, " + ByteText(static_cast<uint8_t>(problem.found)) + " found, " +
             ByteText(static_cast<uint8_t>(problem.expected)) + " expected";
  }
  return {};
}

}  // namespace tarvex
