#include "Chips.h"

#include <array>
#include <cctype>
#include <string>

namespace tarvex::avrsim {
namespace {

// NRWW size = the largest boot section (BOOTSZ = 00), from the boot loader chapters.
// The older chips (8, 16, 32, 128) may program only BLB0x and BLB1x by SPM and clear
// WDE at any reset; the newer ones may program LB too and keep WDE after a watchdog reset.
// IVSEL sits in GICR on the 8, 16 and 32, in MCUCR on the others.
constexpr std::array<ChipSpec, 9> kChips{{
    {"atmega8", 2048, 256, false, false, 0x3C, 0x5B},
    {"atmega88", 2048, 256, true, true, 0x3F, 0x55},
    {"atmega168", 2048, 256, true, true, 0x3F, 0x55},
    {"atmega328p", 4096, 512, true, true, 0x3F, 0x55},
    {"atmega16", 2048, 256, false, false, 0x3C, 0x5B},
    {"atmega32", 4096, 512, false, false, 0x3C, 0x5B},
    {"atmega128", 8192, 1024, false, false, 0x3C, 0x55},
    {"atmega1280", 8192, 1024, true, true, 0x3F, 0x55},
    {"atmega2560", 8192, 1024, true, true, 0x3F, 0x55},
}};

}  // namespace

std::span<const ChipSpec> AllChips() { return kChips; }

std::optional<ChipSpec> FindChip(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const ChipSpec& chip : kChips) {
    if (chip.name == lower) return chip;
  }
  return std::nullopt;
}

}  // namespace tarvex::avrsim
