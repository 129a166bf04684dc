#pragma once
// The memories a played board leaves behind, the same from the virtual target and
// the simulator: flash.bin, eeprom.bin (the whole memories) and lock.txt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvex {

// One file in dir, written whole; false with the reason.
bool WriteBoardFile(const std::string& dir, const std::string& name, std::span<const uint8_t> bytes,
                    std::string& error);
bool WriteBoardFile(const std::string& dir, const std::string& name, const std::string& text, std::string& error);

// Creates dir when missing; lock.txt holds the lock byte as "0xHH", or "none".
bool WriteBoardDumps(const std::string& dir, std::span<const uint8_t> flash, std::span<const uint8_t> eeprom,
                     std::optional<uint8_t> lock, std::string& error);

}  // namespace tarvex
