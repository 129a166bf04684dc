#pragma once
// How a board's number is spelt into its image, and where it goes: the options'
// texts ("u32le", "dec:8", "eeprom:0x10") and the bytes of one number.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoardBook.h"

namespace tarvex {

struct SerialFormat {
  enum class Kind { U32le, U32be, U16le, U16be, Decimal, Hex };
  Kind kind = Kind::U32le;
  uint32_t width = 4;  // bytes in the image (digits for dec and hex)
};

// "u32le", "u32be", "u16le", "u16be", "dec:WIDTH", "hex:WIDTH" (WIDTH 1 to 20 digits);
// none, with why (the text and what is wrong), for any other text.
std::optional<SerialFormat> ParseSerialFormat(const std::string& text, std::string& why);
// "eeprom:ADDR" or "flash:ADDR", ADDR decimal or 0x hexadecimal; the width is the format's.
std::optional<SerialPlace> ParseSerialPlace(const std::string& text, const SerialFormat& format, std::string& why);
// A number as given (decimal, or 0x hexadecimal).
std::optional<uint64_t> ParseSerialNumber(const std::string& text);
// The largest number the format can hold.
uint64_t SerialMaximum(const SerialFormat& format);
// The bytes of number in the format; false when it does not fit.
bool SerialBytes(uint64_t number, const SerialFormat& format, std::vector<uint8_t>& bytes);
// "u32le", "dec:8".
std::string SerialFormatName(const SerialFormat& format);
// "eeprom:0x10".
std::string SerialPlaceName(const SerialPlace& place);

}  // namespace tarvex
