#include "HexLines.h"

#include <array>
#include <cstring>

namespace tarvex {

namespace {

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

}  // namespace

uint8_t HexPairValue(char c1, char c2) {
  return static_cast<uint8_t>(16 * ZeroIfNotHex(DigitValue(c1)) + ZeroIfNotHex(DigitValue(c2)));
}

void SplitHexLines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);

  // memchr finds the breaks far faster than a loop over every character.
  const char* p = text.data();
  const char* const end = p + text.size();
  auto next = [end](const char* from, char c) {
    const void* found = std::memchr(from, c, static_cast<size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
  };
  const char* nextCr = next(p, '\r');
  const char* nextLf = next(p, '\n');
  while (p < end) {
    if (nextCr < p) nextCr = next(p, '\r');
    if (nextLf < p) nextLf = next(p, '\n');
    const char* lineEnd = nextCr < nextLf ? nextCr : nextLf;
    lines.emplace_back(p, static_cast<size_t>(lineEnd - p));
    if (lineEnd == end) break;
    p = lineEnd + ((*lineEnd == '\r' && lineEnd + 1 < end && lineEnd[1] == '\n') ? 2 : 1);
  }
}

bool PassesLengthTest(std::string_view line) {
  if (line.size() < kMinHexLineLength) return false;
  const int count = static_cast<int8_t>(HexPairValue(line[1], line[2]));
  const long length = static_cast<long>(line.size());
  return length == 11 + 2 * count || length == 12 + 2 * count;
}

HexLineFault ParseHexLine(std::string_view line, HexRecord& record) {
  if (line.empty() || line[0] != ':') return HexLineFault::MissingColon;
  if (!PassesLengthTest(line)) return HexLineFault::Length;

  const uint8_t count = HexPairValue(line[1], line[2]);
  const size_t pairs = 5 + static_cast<size_t>(count);  // the extra character is free
  uint8_t sum = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t high = DigitValue(line[1 + 2 * i]);
    const uint8_t low = DigitValue(line[2 + 2 * i]);
    if ((high | low) & 0xF0) return HexLineFault::NotHexDigit;
    record.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    sum = static_cast<uint8_t>(sum + record.bytes[i]);
  }
  if (sum != 0) return HexLineFault::Checksum;

  record.count = count;
  record.address = static_cast<uint16_t>(record.bytes[1] << 8 | record.bytes[2]);
  record.type = record.bytes[3];
  return HexLineFault::None;
}

}  // namespace tarvex
