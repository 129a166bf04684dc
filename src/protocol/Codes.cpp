/*
 * Maps the one-byte information codes a target sends to their meaning and back, from one constant
 * table that the searches share. Each lookup walks the table from the top and stops at the first
 * hit, and an empty optional means no row matched. The device-code test adds a reserved byte range
 * to the table, so a chip without a row still counts as a device. Nothing here changes after
 * start-up, so calls may come in any order.
 */
#include "Codes.h"

#include <array>
#include <cstdio>
#include <iterator>

namespace tarvex {
namespace {

// Keep each byte unique, since a second row with the same byte would never be found by
// LookupInfoCode. The count must equal the rows: one too many leaves a zeroed row, which would
// make byte 0x00 look like a device code.
constexpr std::array<InfoCode, 49> kCodes{{
    {0x41, CodeKind::Device, "ATmega8", 0},
    {0x42, CodeKind::Device, "ATmega16", 0},
    {0x43, CodeKind::Device, "ATmega64", 0},
    {0x44, CodeKind::Device, "ATmega128", 0},
    {0x45, CodeKind::Device, "ATmega32", 0},
    {0x46, CodeKind::Device, "ATmega162", 0},
    {0x47, CodeKind::Device, "ATmega165", 0},
    {0x48, CodeKind::Device, "ATmega168", 0},
    {0x49, CodeKind::Device, "ATmega169", 0},
    {0x4A, CodeKind::Device, "ATmega8515", 0},
    {0x4B, CodeKind::Device, "ATmega8535", 0},
    {0x4C, CodeKind::Device, "ATmega48", 0},
    {0x4D, CodeKind::Device, "ATmega88", 0},
    {0x81, CodeKind::Device, "ATmega640", 0},
    {0x82, CodeKind::Device, "ATmega1280", 0},
    {0x83, CodeKind::Device, "ATmega1281", 0},
    {0x84, CodeKind::Device, "ATmega2560", 0},
    {0x85, CodeKind::Device, "ATmega2561", 0},
    // The extension (kDeviceCodesExtended): chips whose sizes repeat an older chip's.
    {0x86, CodeKind::Device, "ATmega324P", 0},
    {0x87, CodeKind::Device, "ATmega644P", 0},
    {0x88, CodeKind::Device, "ATmega1284P", 0},
    // 0x55 "U" is the auto-baud ping, not a page size.
    {0x51, CodeKind::PageSize, "32 Bytes", 32},
    {0x52, CodeKind::PageSize, "64 Bytes", 64},
    {0x53, CodeKind::PageSize, "128 Bytes", 128},
    {0x54, CodeKind::PageSize, "256 Bytes", 256},
    {0x56, CodeKind::PageSize, "512 Bytes", 512},
    {0x61, CodeKind::BootSize, "128 Words", 128},
    {0x62, CodeKind::BootSize, "256 Words", 256},
    {0x63, CodeKind::BootSize, "512 Words", 512},
    {0x64, CodeKind::BootSize, "1k Words", 1024},
    {0x65, CodeKind::BootSize, "2k Words", 2048},
    {0x66, CodeKind::BootSize, "4k Words", 4096},
    {0x67, CodeKind::FlashSize, "1k Bytes", 1024},
    {0x68, CodeKind::FlashSize, "2k Bytes", 2048},
    {0x69, CodeKind::FlashSize, "4k Bytes", 4096},
    {0x6C, CodeKind::FlashSize, "8k Bytes", 8192},
    {0x6D, CodeKind::FlashSize, "16k Bytes", 16384},
    {0x6E, CodeKind::FlashSize, "32k Bytes", 32768},
    {0x6F, CodeKind::FlashSize, "64k Bytes", 65536},
    {0x70, CodeKind::FlashSize, "128k Bytes", 131072},
    {0x71, CodeKind::FlashSize, "256k Bytes", 262144},
    {0x72, CodeKind::FlashSize, "40k Bytes", 40960},
    {0x2E, CodeKind::EepromSize, "64 Bytes", 64},
    {0x2F, CodeKind::EepromSize, "128 Bytes", 128},
    {0x30, CodeKind::EepromSize, "256 Bytes", 256},
    {0x31, CodeKind::EepromSize, "512 Bytes", 512},
    {0x32, CodeKind::EepromSize, "1k Bytes", 1024},
    {0x33, CodeKind::EepromSize, "2k Bytes", 2048},
    {0x34, CodeKind::EepromSize, "4k Bytes", 4096},
}};

}  // namespace

std::optional<InfoCode> LookupInfoCode(uint8_t byte) {
  for (const InfoCode& code : kCodes) {
    if (code.byte == byte) return code;
  }
  return std::nullopt;
}

std::optional<uint8_t> CodeForValue(CodeKind kind, uint32_t value) {
  for (const InfoCode& code : kCodes) {
    // The kind decides what a value means: 512 gives 0x56 as a page size, 0x63 as boot words and
    // 0x31 as an EEPROM size. Device rows all hold 0, so without the last test a device query for
    // 0 would return 0x41.
    if (code.kind == kind && code.value == value && kind != CodeKind::Device) return code.byte;
  }
  return std::nullopt;
}

std::optional<uint8_t> CodeForDevice(std::string_view name) {
  for (const InfoCode& code : kCodes) {
    // The name must match exactly, case included.
    if (code.kind == CodeKind::Device && code.text == name) return code.byte;
  }
  return std::nullopt;
}

bool InDeviceCodeExtension(uint8_t byte) {
  // Both ends belong to the range. It also holds for 0x86 to 0x88, which have rows, so the
  // dispatcher tries the table first.
  return byte >= kDeviceCodesExtended.first && byte <= kDeviceCodesExtended.last;
}

bool IsDeviceCode(uint8_t byte) {
  const auto code = LookupInfoCode(byte);
  // A row's kind settles it: 0x53 is a page size, so false. 0x8F has no row but lies in the
  // extension, so true.
  return code ? code->kind == CodeKind::Device : InDeviceCodeExtension(byte);
}

namespace {
std::string CodeText(uint8_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}
}  // namespace

std::string UnknownDeviceField(uint8_t code) { return "Unknown (" + CodeText(code) + ")"; }

std::string UnknownDeviceText(uint8_t code) {
  return "Unknown device code " + CodeText(code) +
         ": this Tarvex does not know the chip; it is served by the sizes the target reports";
}

// The end pointer is one past the last row, as a range-based for expects.
InfoCodeRange AllInfoCodes() { return {kCodes.data(), kCodes.data() + kCodes.size()}; }

}  // namespace tarvex
