#pragma once
// The chips an STK500v1 bootloader can report: the chip table's, by their signature bytes.

#include <optional>
#include <string_view>

#include "ChipTable.h"

namespace tarvex::stk500 {

using tarvex::AllChips;
using tarvex::Chip;
using tarvex::FindChipBySignature;
using tarvex::Signature;
using tarvex::SignatureText;

// "m328p", "atmega328p", "ATmega328P" (any case).
inline std::optional<Chip> FindChipByPart(std::string_view part) { return FindChip(part); }

}  // namespace tarvex::stk500
