/*
 * Looks chips up in one fixed table, by name or by the signature bytes a board answers, and
 * formats a signature for messages. Both searches return a copy of the first matching entry, or
 * nothing, so callers must test the result. The engine checks the part name when a job starts and
 * the signature once the bootloader has answered.
 */
#include "Chips.h"

#include <cctype>
#include <cstdio>

namespace tarvex::stk500 {
namespace {

// Signature bytes, flash, SPM page and EEPROM sizes from the datasheets (the
// signatures as avr-libc's io headers give them, SIGNATURE_0..2). The ATmega165's
// header repeats the ATmega169's 1E 94 05; its datasheet gives 1E 94 07.
constexpr std::array<Chip, 19> kChips{{
    {"ATmega8", "m8", {0x1E, 0x93, 0x07}, 8 * 1024, 64, 512},
    {"ATmega16", "m16", {0x1E, 0x94, 0x03}, 16 * 1024, 128, 512},
    {"ATmega64", "m64", {0x1E, 0x96, 0x02}, 64 * 1024, 256, 2048},
    {"ATmega128", "m128", {0x1E, 0x97, 0x02}, 128 * 1024, 256, 4096},
    {"ATmega32", "m32", {0x1E, 0x95, 0x02}, 32 * 1024, 128, 1024},
    {"ATmega162", "m162", {0x1E, 0x94, 0x04}, 16 * 1024, 128, 512},
    {"ATmega165", "m165", {0x1E, 0x94, 0x07}, 16 * 1024, 128, 512},
    {"ATmega168", "m168", {0x1E, 0x94, 0x06}, 16 * 1024, 128, 512},
    {"ATmega169", "m169", {0x1E, 0x94, 0x05}, 16 * 1024, 128, 512},
    {"ATmega8515", "m8515", {0x1E, 0x93, 0x06}, 8 * 1024, 64, 512},
    {"ATmega8535", "m8535", {0x1E, 0x93, 0x08}, 8 * 1024, 64, 512},
    {"ATmega48", "m48", {0x1E, 0x92, 0x05}, 4 * 1024, 64, 256},
    {"ATmega88", "m88", {0x1E, 0x93, 0x0A}, 8 * 1024, 64, 512},
    {"ATmega640", "m640", {0x1E, 0x96, 0x08}, 64 * 1024, 256, 4096},
    {"ATmega1280", "m1280", {0x1E, 0x97, 0x03}, 128 * 1024, 256, 4096},
    {"ATmega1281", "m1281", {0x1E, 0x97, 0x04}, 128 * 1024, 256, 4096},
    {"ATmega2560", "m2560", {0x1E, 0x98, 0x01}, 256 * 1024, 256, 4096},
    {"ATmega2561", "m2561", {0x1E, 0x98, 0x02}, 256 * 1024, 256, 4096},
    {"ATmega328P", "m328p", {0x1E, 0x95, 0x0F}, 32 * 1024, 128, 1024},
}};

bool SameText(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below, and make "m8" differ from "m88".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
    // char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// The view stays valid for the whole run, since the table is static.
std::span<const Chip> AllChips() { return kChips; }

std::optional<Chip> FindChipByPart(std::string_view part) {
  for (const Chip& chip : kChips) {
    if (SameText(chip.part, part) || SameText(chip.name, part)) return chip;
  }
  return std::nullopt;
}

std::optional<Chip> FindChipBySignature(const Signature& signature) {
  for (const Chip& chip : kChips) {
    // The table's signatures are all different; an entry repeating an earlier one would never be
    // found here.
    if (chip.signature == signature) return chip;
  }
  return std::nullopt;
}

std::string SignatureText(const Signature& signature) {
  char text[16];
  // Takes 9 of the 16 bytes with the terminating zero, as in "1E 95 0F".
  std::snprintf(text, sizeof text, "%02X %02X %02X", signature[0], signature[1], signature[2]);
  return text;
}

}  // namespace tarvex::stk500
