// A board's number as its bytes in the image, and the texts that set it up.
#include <gtest/gtest.h>

#include "SerialNumber.h"

namespace tarvex {
namespace {

// Checks how a serial number becomes bytes and how the texts that choose its format, place and
// value are parsed. Each table row is parsed to a format, turned back into its name and then used
// to spell the number, with empty bytes standing for a number that does not fit. The second test
// feeds the parsers malformed texts and values at the edge of their range, and compares some of
// the messages word for word.
struct Spelling {
  const char* format;
  uint64_t number;
  std::vector<uint8_t> bytes;  // empty: does not fit
};

TEST(SerialNumber, SpeltInEachFormat) {
  // Text formats pad with zeros to their full width, so 4711 in dec:6 gives 004711. A number too
  // wide is refused, not cut: 10000 needs five digits and dec:4 has four.
  const Spelling cases[] = {
      {"u32le", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {"u32be", 0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {"u16le", 0xBEEF, {0xEF, 0xBE}},
      {"u16be", 0xBEEF, {0xBE, 0xEF}},
      {"u16le", 0x10000, {}},
      {"u32le", 0x100000000, {}},
      {"dec:6", 4711, {'0', '0', '4', '7', '1', '1'}},
      {"dec:4", 9999, {'9', '9', '9', '9'}},
      {"dec:4", 10000, {}},
      {"hex:4", 0xBEEF, {'B', 'E', 'E', 'F'}},
      {"hex:3", 0x1000, {}},
      {"hex:12", 0x0004A3000001, {'0', '0', '0', '4', 'A', '3', '0', '0', '0', '0', '0', '1'}},  // a MAC address
  };
  for (const Spelling& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.number));
    std::string why;
    const std::optional<SerialFormat> format = ParseSerialFormat(c.format, why);
    ASSERT_TRUE(format) << why;
    EXPECT_EQ(SerialFormatName(*format), c.format);
    std::vector<uint8_t> bytes;
    // The return value alone tells whether the number fits; the bytes are compared only when it
    // does.
    EXPECT_EQ(SerialBytes(c.number, *format, bytes), !c.bytes.empty());
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(SerialNumber, TextsThatSetNothingUpAreRefused) {
  std::string why;
  // The widths stop where 64 bits do: the largest value has 20 decimal or 16 hexadecimal digits,
  // so dec:21 and hex:17 are refused. Names are case-sensitive.
  for (const char* text : {"u24le", "dec:", "dec:0", "dec:21", "hex:17", "dec:x", "DEC:4", ""}) {
    EXPECT_FALSE(ParseSerialFormat(text, why)) << text;
  }
  EXPECT_FALSE(ParseSerialFormat("dec:0", why));
  EXPECT_EQ(why, "dec:0: the width of dec:WIDTH is 1 to 20 digits");

  const SerialFormat u16{SerialFormat::Kind::U16le, 2};
  const std::optional<SerialPlace> eeprom = ParseSerialPlace("eeprom:0x10", u16, why);
  ASSERT_TRUE(eeprom);
  EXPECT_EQ(eeprom->memory, Memory::Eeprom);
  EXPECT_EQ(eeprom->address, 0x10u);
  // The text gives no width; it comes from the format passed in.
  EXPECT_EQ(eeprom->width, 2u);
  const std::optional<SerialPlace> flash = ParseSerialPlace("flash:4096", u16, why);
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->memory, Memory::Flash);
  EXPECT_EQ(flash->address, 4096u);
  // The name is written in hexadecimal whatever the input used, so flash:4096 comes back as
  // flash:0x1000.
  EXPECT_EQ(SerialPlaceName(*flash), "flash:0x1000");
  for (const char* text : {"ram:0x10", "eeprom:", "eeprom:-1", "flash:0x", "flash:12k", "eeprom:0x100000000"}) {
    EXPECT_FALSE(ParseSerialPlace(text, u16, why)) << text;
  }
  EXPECT_FALSE(ParseSerialPlace("eeprom:ten", u16, why));
  EXPECT_EQ(why, "eeprom:ten: ten is not an address (decimal, or hexadecimal after 0x)");

  EXPECT_EQ(ParseSerialNumber("0x1F"), 31u);
  EXPECT_EQ(ParseSerialNumber("18446744073709551615"), UINT64_MAX);
  // The whole text must be the number: signs, spaces and trailing letters are refused, as is the
  // value one past UINT64_MAX.
  for (const char* text : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "0x", "12a"}) {
    EXPECT_FALSE(ParseSerialNumber(text)) << text;
  }
}

}  // namespace
}  // namespace tarvex
