#pragma once
// The target's one-byte information codes and what they show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// Command bytes from the target.
inline constexpr uint8_t kFlashWanted = 0x28;    // "("
inline constexpr uint8_t kEepromWanted = 0x29;   // ")"
inline constexpr uint8_t kReady = 0x3F;          // "?"
inline constexpr uint8_t kItemDone = 0x7E;       // "~"
inline constexpr uint8_t kRepeat = 0x2D;         // "-"
inline constexpr uint8_t kRepeatAlt = 0x25;      // "%"
inline constexpr uint8_t kLockBitsWanted = 0x26; // "&"
inline constexpr uint8_t kPing = 0x5E;           // "^", answered with "$"
inline constexpr uint8_t kPingAnswer = 0x24;     // "$"
inline constexpr uint8_t kAppRunning = 0x40;     // "@"
inline constexpr uint8_t kAutoBaud = 0x55;       // "U", echoed and logged
inline constexpr uint8_t kNothing = 0xFF;        // 0xFF 0xFF: nothing (more) to send

enum class CodeKind { Device, PageSize, BootSize, FlashSize, EepromSize };

struct InfoCode {
  uint8_t byte;
  CodeKind kind;
  std::string_view text;
  uint32_t value;  // bytes (page, flash, EEPROM), words (boot section); 0 for devices
};

// Device codes past the first table's 0x85: a host takes every byte here for a device
// code, known or not, and never echoes it (an echo would land in the target's first
// page). firmware/README.md lists them.
struct CodeSpan {
  uint8_t first, last;
};
inline constexpr CodeSpan kDeviceCodesExtended{0x86, 0x9F};
bool InDeviceCodeExtension(uint8_t byte);
// A device code of the table or of the extension: a target of ours speaking.
bool IsDeviceCode(uint8_t byte);
// What a host shows for such a code it has no chip for: the Device field ("Unknown (0x8F)")
// and the log line.
std::string UnknownDeviceField(uint8_t code);
std::string UnknownDeviceText(uint8_t code);

// The information code for a byte, or nothing when the byte is not one.
std::optional<InfoCode> LookupInfoCode(uint8_t byte);
// The code byte of a kind with a value (page size 128 -> 'S'), for targets.
std::optional<uint8_t> CodeForValue(CodeKind kind, uint32_t value);
// The device code for a chip name ("ATmega8" -> 'A').
std::optional<uint8_t> CodeForDevice(std::string_view name);

// Every information code, in table order.
struct InfoCodeRange {
  const InfoCode* first;
  const InfoCode* last;
  const InfoCode* begin() const { return first; }
  const InfoCode* end() const { return last; }
};
InfoCodeRange AllInfoCodes();

}  // namespace tarvex
