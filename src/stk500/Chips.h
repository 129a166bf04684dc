#pragma once
// The chips an STK500v1 bootloader can report, by their signature bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::stk500 {

using Signature = std::array<uint8_t, 3>;

struct Chip {
  std::string_view name;  // "ATmega168", as the target fields show it
  std::string_view part;  // "m168", as -p takes it
  Signature signature;
  uint32_t flashBytes;
  uint32_t pageBytes;     // SPM page size
  uint32_t eepromBytes;
};

std::span<const Chip> AllChips();
// "m328p", "atmega328p", "ATmega328P" (any case).
std::optional<Chip> FindChipByPart(std::string_view part);
std::optional<Chip> FindChipBySignature(const Signature& signature);
// "1E 94 06".
std::string SignatureText(const Signature& signature);

}  // namespace tarvex::stk500
