/*
 * Expands the chip rows into one constant array at compile time and searches it by name, by
 * signature, or by device code with flash size. The searches walk the array in table order and
 * return copies, while the full list is a view of the array itself, so nothing here changes at run
 * time.
 */
#include "ChipTable.h"

#include <cctype>
#include <cstdio>

#include "tarvex_chip_rows.h"

namespace tarvex {
namespace {

// Chip is filled by position, so the initializers must keep the order of its members.
#define TARVEX_CHIP_ROW(name, part, mcu, code, s0, s1, s2, flash, page, eeprom, nrww, eepm, ivsel, wdrf, lbspm,   \
                        boot, builds, rxdPort, rxdBit, t1a, t1m, t1a2, t1m2, bootFuse, l16, h16, e16, bod16, l8, h8, \
                        e8, bod8)                                                                                 \
  Chip{name,  part,       mcu,        code,          {s0, s1, s2},                     flash,                          \
       page,  eeprom,     nrww,       eepm != 0,     ivsel,                            wdrf,                           \
       lbspm, boot,       builds,     rxdPort,       rxdBit,                           {{{t1a, t1m}, {t1a2, t1m2}}},   \
       static_cast<FuseByte>(bootFuse), Fuses{l16, h16, e16, bod16}, Fuses{l8, h8, e8, bod8}},

constexpr Chip kChips[] = {TARVEX_CHIP_ROWS(TARVEX_CHIP_ROW)};

#undef TARVEX_CHIP_ROW

static_assert(ReportingIsUnambiguous(kChips),
              "chips.txt: two chips send the same device code with the same flash size; give one a code of its own "
              "from the wire table's extension (firmware/README.md)");

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::span<const Chip> AllChips() { return kChips; }

std::optional<Chip> FindChip(std::string_view name) {
  for (const Chip& chip : kChips) {
    if (SameText(chip.part, name) || SameText(chip.name, name)) return chip;
  }
  return std::nullopt;
}

std::optional<Chip> FindChipBySignature(const Signature& signature) {
  for (const Chip& chip : kChips) {
    if (chip.signature == signature) return chip;
  }
  return std::nullopt;
}

std::optional<Chip> FindChipReporting(uint8_t deviceCode, uint32_t flashBytes) {
  std::optional<Chip> found;
  for (const Chip& chip : kChips) {
    // Both codes are compared as int, so a row with -1 never matches, not even a reported 0xFF
    // (255).
    if (chip.deviceCode != deviceCode || chip.flashBytes != flashBytes) continue;
    // The search runs on after a first match so that a second one yields nothing rather than a
    // guess.
    if (found) return std::nullopt;
    found = chip;
  }
  return found;
}

std::string SignatureText(const Signature& signature) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X", signature[0], signature[1], signature[2]);
  return text;
}

}  // namespace tarvex
