/*
 * Tests the text side of reading Intel HEX from the bottom up: two characters to a byte, a text to
 * its lines, and a line to a record or to a described fault. Most checks are tables of input and
 * expected result, walked by one loop each. Two further tests build or spell out single lines to
 * pin the largest byte count and the position of the fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexLines.h"

namespace tarvex {
namespace {

struct PairCase {
  char c1, c2;
  uint8_t value;
};

TEST(HexPairValue, DigitsOfEitherCaseAndAnythingElseCountsZero) {
  // A bad character counts as a zero digit while its partner keeps its value: 'G','1' gives 0x01
  // and '1','g' gives 0x10. Nothing reports the bad digit, so a caller that cares has to check for
  // it separately. '/', ':', '@', 'G' and 'g' lie right beside the valid ranges, and '\x80' and
  // '\xFF' are negative where char is signed.
  const PairCase cases[] = {
      {'0', '0', 0x00}, {'F', 'F', 0xFF}, {'a', 'b', 0xAB}, {'A', 'b', 0xAB}, {'9', 'f', 0x9F},
      {'G', '1', 0x01}, {'1', 'g', 0x10}, {'\0', '5', 0x05}, {'5', '\0', 0x50}, {' ', '9', 0x09},
      {'\x80', '1', 0x01}, {'1', '\xFF', 0x10}, {':', '@', 0x00}, {'/', '7', 0x07},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexPairValue(c.c1, c.c2), c.value) << "'" << c.c1 << c.c2 << "'";
  }
}

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

TEST(SplitHexLines, CutsAtCrLfAndCrLfKeepsLinesAsTheyAre) {
  // A NUL ends the text, so what follows it makes no line; those texts are given with an explicit
  // length, since a plain literal would stop at the NUL.
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\n", {"a", ""}},          // only the very last break makes no line
      {"\n", {""}},
      {"a\r\r\nb", {"a", "", "b"}},  // CR, then the pair CR LF
      {"\n\r", {"", ""}},            // LF CR is two breaks
      {"\n\nx", {"", "", "x"}},
      {" a \t\n  ", {" a \t", "  "}},  // no trimming
      {std::string("a\0b\nc", 5), {"a"}},
      {std::string("a\nb\0\nc", 6), {"a", "b"}},
      {std::string("\0a\nb", 4), {}},
      {std::string("a\r\0\n", 4), {"a"}},
  };
  // Shared by all cases on purpose: each call has to replace the old content, or the lines of one
  // case would show up in the next. The views point into the text, so they are valid only as long
  // as it lives.
  std::vector<std::string_view> lines;
  for (const auto& c : cases) {
    SplitHexLines(c.text, lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << "text: " << testing::PrintToString(c.text);
  }
}

// Fault and wording are checked apart, because one fault can have several descriptions:
// MissingColon covers both an empty line and a line that starts with something else.
struct LineCase {
  std::string line;
  HexLineFault fault;
  std::string what;  // the description that follows "Error in HEX File Line #N: "
};

TEST(ParseHexLine, ChecksColonLengthDigitsAndChecksumAndSaysWhatIsWrong) {
  // A line has 11 characters plus 2 for each data byte. The count here is 0x10, so 11 + 2 * 16 =
  // 43.
  const std::string data16 = ":10010000214601360121470136007EFE09D2190140";
  // The checks run in a fixed order: colon, length, digits, checksum. In ":G0000001FF" the count
  // reads as 0, so the 11 characters pass the length test and the digit is blamed. Columns count
  // from 1. The expected checksum brings the sum of all bytes to 0 modulo 256, so raising the last
  // data byte from 0x01 to 0x02 lowers it from 0x40 to 0x3F. With fewer than two characters of
  // count, the message cannot say how many data bytes were meant.
  const LineCase cases[] = {
      {":00000001FF", HexLineFault::None, ""},
      {":00000001ff", HexLineFault::None, ""},
      {data16, HexLineFault::None, ""},
      {data16 + " ", HexLineFault::None, ""},  // one extra character of any kind
      {data16 + "X", HexLineFault::None, ""},
      {data16 + "0", HexLineFault::None, ""},
      {data16 + "  ", HexLineFault::TooLong, "record too long, 45 characters, 43 expected for 16 data bytes"},
      {data16.substr(0, data16.size() - 1), HexLineFault::TooShort,
       "record too short, 42 characters, 43 expected for 16 data bytes"},
      {data16.substr(0, data16.size() - 2), HexLineFault::TooShort,
       "record too short, 41 characters, 43 expected for 16 data bytes"},
      {"", HexLineFault::MissingColon, "empty line, a record expected"},
      {" " + data16, HexLineFault::MissingColon, "no ':' at the start of the line"},
      {"10010000214601360121470136007EFE09D2190140", HexLineFault::MissingColon, "no ':' at the start of the line"},
      {":0000000", HexLineFault::TooShort, "record too short, 8 characters, 11 expected for 0 data bytes"},
      {":", HexLineFault::TooShort, "record too short, 1 character, 11 expected"},
      {":1", HexLineFault::TooShort, "record too short, 2 characters, 11 expected"},
      {":0100000001", HexLineFault::TooShort, "record too short, 11 characters, 13 expected for 1 data byte"},
      {":G0000001FF", HexLineFault::NotHexDigit, "'G' at column 2 is not a hexadecimal digit"},  // in the count
      {":10010000214601360121470136007EFE09D21901G0", HexLineFault::NotHexDigit,
       "'G' at column 42 is not a hexadecimal digit"},  // in the checksum
      {":10010000214601360121470136007EFE09D2 90140", HexLineFault::NotHexDigit,
       "' ' at column 38 is not a hexadecimal digit"},  // in the data
      {":0000000G0F", HexLineFault::NotHexDigit, "'G' at column 9 is not a hexadecimal digit"},  // in the type
      {std::string(":0000000\x1A" "0F"), HexLineFault::NotHexDigit,
       "character 0x1A at column 9 is not a hexadecimal digit"},
      {":10010000214601360121470136007EFE09D2190141", HexLineFault::Checksum,
       "wrong checksum, 0x41 found, 0x40 expected"},
      {":10010000214601360121470136007EFE09D2190240", HexLineFault::Checksum,
       "wrong checksum, 0x40 found, 0x3F expected"},
      {":00000001FE", HexLineFault::Checksum, "wrong checksum, 0xFE found, 0xFF expected"},
  };
  for (const auto& c : cases) {
    HexRecord record;
    const HexLineProblem problem = ParseHexLine(c.line, record);
    EXPECT_EQ(problem.fault, c.fault) << c.line;
    EXPECT_EQ(DescribeHexLineProblem(problem), c.what) << c.line;
  }
}

TEST(ParseHexLine, ByteCountIsSignedSoAtMost127DataBytes) {
  std::string most = ":7F000000";
  uint8_t sum = 0x7F;
  for (int i = 0; i < 127; ++i) {
    most += "01";
    sum = static_cast<uint8_t>(sum + 1);
  }
  char checksum[3];
  // The sum is 0x7F + 127 = 254, so the checksum is 256 - 254 = 0x02.
  std::snprintf(checksum, sizeof checksum, "%02X", static_cast<uint8_t>(-sum));
  HexRecord record;
  EXPECT_EQ(ParseHexLine(most + checksum, record).fault, HexLineFault::None);
  EXPECT_EQ(record.count, 127);
  EXPECT_EQ(record.DataByte(126), 0x01);

  // 0x80 bytes with a right checksum still fail the length test.
  std::string tooMany = ":80000000" + std::string(256, '0') + "80";
  const HexLineProblem problem = ParseHexLine(tooMany, record);
  EXPECT_EQ(problem.fault, HexLineFault::TooLong);
  EXPECT_EQ(DescribeHexLineProblem(problem), "record too long, byte count 0x80, at most 0x7F");
  EXPECT_FALSE(PassesLengthTest(tooMany));
}

TEST(ParseHexLine, FieldsOfASoundLine) {
  HexRecord record;
  // Reads as count 03, address 0030 with high byte first, type 00, data 02 33 7A and checksum 1E.
  // The bytes before the checksum add up to 0xE2, and 0xE2 + 0x1E = 0x100.
  ASSERT_EQ(ParseHexLine(":0300300002337A1E", record).fault, HexLineFault::None);
  EXPECT_EQ(record.count, 3);
  EXPECT_EQ(record.address, 0x0030);
  EXPECT_EQ(record.type, 0);
  EXPECT_EQ(record.DataByte(0), 0x02);
  EXPECT_EQ(record.DataByte(1), 0x33);
  EXPECT_EQ(record.DataByte(2), 0x7A);
}

}  // namespace
}  // namespace tarvex
