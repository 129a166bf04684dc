/*
 * Turns the operator's texts for a number, its format and its place in memory into values, and a
 * number into the bytes to be stored. ParseSerialFormat comes first, because ParseSerialPlace
 * copies the width from the format. SerialMaximum gives the largest number a format can hold, and
 * SerialBytes refuses anything above it. The two name functions turn format and place back into
 * text.
 */
#include "SerialNumber.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvex {

std::optional<uint64_t> ParseSerialNumber(const std::string& text) {
  // strtoull would skip a leading space and wrap -1 round to a huge number, so these are refused
  // up front.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  // A bare "0x" is too short to count as hexadecimal; read as decimal it stops at the x and is
  // refused. A leading zero does not mean octal: 010 is ten.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, hex ? 16 : 10);
  if (errno != 0 || end == begin || *end != '\0') return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::optional<SerialFormat> ParseSerialFormat(const std::string& text, std::string& why) {
  using Kind = SerialFormat::Kind;
  if (text == "u32le") return SerialFormat{Kind::U32le, 4};
  if (text == "u32be") return SerialFormat{Kind::U32be, 4};
  if (text == "u16le") return SerialFormat{Kind::U16le, 2};
  if (text == "u16be") return SerialFormat{Kind::U16be, 2};
  for (const auto& [prefix, kind] : {std::pair{"dec:", Kind::Decimal}, std::pair{"hex:", Kind::Hex}}) {
    if (text.rfind(prefix, 0) != 0) continue;
    // Both prefixes are four characters long. The digits-only test refuses a width such as 0x10,
    // which ParseSerialNumber would accept.
    const std::string digits = text.substr(4);
    const std::optional<uint64_t> width = digits.find_first_not_of("0123456789") == std::string::npos
                                              ? ParseSerialNumber(digits)
                                              : std::nullopt;
    // 20 decimal digits hold any 64-bit number; 16 hexadecimal ones do.
    const uint64_t most = kind == Kind::Decimal ? 20 : 16;
    if (!width || *width < 1 || *width > most) {
      why = text + ": the width of " + prefix + "WIDTH is 1 to " +
            std::to_string(most) + " digits";
      return std::nullopt;
    }
    return SerialFormat{kind, static_cast<uint32_t>(*width)};
  }
  why = text + " is not one of u32le, u32be, u16le, u16be, dec:WIDTH, hex:WIDTH";
  return std::nullopt;
}

std::optional<SerialPlace> ParseSerialPlace(const std::string& text, const SerialFormat& format, std::string& why) {
  SerialPlace place;
  place.width = format.width;
  std::string address;
  if (text.rfind("eeprom:", 0) == 0) {
    place.memory = Memory::Eeprom;
    address = text.substr(7);
  } else if (text.rfind("flash:", 0) == 0) {
    place.memory = Memory::Flash;
    address = text.substr(6);
  } else {
    why = (text.empty() ? std::string("nothing") : text) + " is not eeprom:ADDR or flash:ADDR";
    return std::nullopt;
  }
  const std::optional<uint64_t> at = ParseSerialNumber(address);
  // Only the 32-bit range is checked here: eeprom:0x1F0 gives address 496, while 0x100000000 is
  // refused.
  if (!at || *at > 0xFFFFFFFFu) {
    why = text + ": " + (address.empty() ? std::string("no address") : address + " is not an address") +
          " (decimal, or hexadecimal after 0x)";
    return std::nullopt;
  }
  place.address = static_cast<uint32_t>(*at);
  return place;
}

uint64_t SerialMaximum(const SerialFormat& format) {
  using Kind = SerialFormat::Kind;
  // A hexadecimal digit holds 4 bits, so width 4 gives 2^16 - 1 = 65535. Width 16 is answered
  // apart, because shifting a 64-bit value by 64 is undefined.
  switch (format.kind) {
    case Kind::U32le:
    case Kind::U32be: return 0xFFFFFFFFu;
    case Kind::U16le:
    case Kind::U16be: return 0xFFFFu;
    // The widest formats stop one short of 2^64 - 1, so the counter always has a next.
    case Kind::Hex: return format.width >= 16 ? UINT64_MAX - 1 : (uint64_t{1} << (4 * format.width)) - 1;
    case Kind::Decimal: {
      // 10^19 still fits in 64 bits and 10^20 does not, so 19 is the largest width worked out by
      // the loop. Width 3 gives 1000 - 1 = 999.
      if (format.width >= 20) return UINT64_MAX - 1;
      uint64_t most = 1;
      for (uint32_t i = 0; i < format.width; ++i) most *= 10;
      return most - 1;
    }
  }
  return 0;
}

bool SerialBytes(uint64_t number, const SerialFormat& format, std::vector<uint8_t>& bytes) {
  using Kind = SerialFormat::Kind;
  bytes.clear();
  // bytes is already cleared, so a refused number leaves it empty.
  if (number > SerialMaximum(format)) return false;
  switch (format.kind) {
    case Kind::U32le:
    case Kind::U16le:
      // Lowest byte first: 0x1234 as u16le gives 34 12.
      for (uint32_t i = 0; i < format.width; ++i) bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
      return true;
    case Kind::U32be:
    case Kind::U16be:
      // Highest byte first: 0x1234 as u16be gives 12 34. The test comes before the decrement, so
      // the unsigned index still reaches 0 and the loop ends.
      for (uint32_t i = format.width; i-- > 0;) bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
      return true;
    case Kind::Decimal:
    case Kind::Hex: {
      char text[32];
      // Zeros fill the width: 42 gives "000042" as dec:6 and "002A" as hex:4. The maximum checked
      // above keeps the text from growing past the width.
      std::snprintf(text, sizeof text, format.kind == Kind::Decimal ? "%0*llu" : "%0*llX",
                    static_cast<int>(format.width), static_cast<unsigned long long>(number));
      // Copies the digits alone, without the terminating zero.
      bytes.assign(text, text + format.width);
      return true;
    }
  }
  return false;
}

// Gives the spelling that ParseSerialFormat reads; a width entered as 08 comes back as 8.
std::string SerialFormatName(const SerialFormat& format) {
  using Kind = SerialFormat::Kind;
  switch (format.kind) {
    case Kind::U32le: return "u32le";
    case Kind::U32be: return "u32be";
    case Kind::U16le: return "u16le";
    case Kind::U16be: return "u16be";
    case Kind::Decimal: return "dec:" + std::to_string(format.width);
    case Kind::Hex: return "hex:" + std::to_string(format.width);
  }
  return std::string();
}

// Writes the address in hexadecimal with 0x, which ParseSerialPlace reads back: 496 in the EEPROM
// gives eeprom:0x1F0.
std::string SerialPlaceName(const SerialPlace& place) {
  char address[16];
  std::snprintf(address, sizeof address, "0x%X", place.address);
  return std::string(place.memory == Memory::Flash ? "flash:" : "eeprom:") + address;
}

}  // namespace tarvex
