#include "Chips.h"

#include <cctype>
#include <string>
#include <vector>

#include "sim_avr.h"

#include "ChipTable.h"

// libsimavr's cores, a null-terminated list (sim_core_decl.h defines it).
extern "C" avr_kind_t* avr_kind[];

namespace tarvex::avrsim {
namespace {

// The ATmega640 and ATmega2561 have bootloader builds but no core here.
bool HasCore(std::string_view name) {
  for (avr_kind_t** kind = avr_kind; *kind != nullptr; ++kind) {
    for (const char* alias : (*kind)->names) {
      if (alias != nullptr && name == alias) return true;
    }
  }
  return false;
}

const std::vector<ChipSpec>& Specs() {
  static const std::vector<ChipSpec> specs = [] {
    std::vector<ChipSpec> list;
    for (const tarvex::Chip& chip : tarvex::AllChips()) {
      if (chip.spmLockMask == 0 || chip.wdrfKeepsWatchdog < 0 || !HasCore(chip.mcu)) continue;
      // BOOTSZ = 11 is an eighth of the largest boot section.
      list.push_back({chip.mcu, chip.nrwwBytes, chip.nrwwBytes / 8, chip.eepm, chip.wdrfKeepsWatchdog == 1,
                      chip.spmLockMask, chip.ivselAddress, chip.rxdPort, chip.rxdBit,
                      chip.bootFuse == tarvex::FuseByte::Extended});
    }
    return list;
  }();
  return specs;
}

}  // namespace

std::span<const ChipSpec> AllChips() { return Specs(); }

std::optional<ChipSpec> FindChip(std::string_view name) {
  std::string lower;
  // The cast matters because tolower is undefined for negative char values.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const ChipSpec& chip : Specs()) {
    if (chip.name == lower) return chip;
  }
  return std::nullopt;
}

}  // namespace tarvex::avrsim
