#pragma once
// The chip table (chips.txt): every fact of a chip the host, the tools and the
// firmware's build know. Standard library only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

using Signature = std::array<uint8_t, 3>;

enum ChipBuild : uint8_t { kBuildStd = 1, kBuild8MHz = 2, kBuildSerial = 4 };

struct Chip {
  std::string_view name;  // "ATmega328P", as the target fields show it
  std::string_view part;  // "m328p", as -p takes it
  std::string_view mcu;   // "atmega328p", avr-gcc's -mmcu and simavr's name
  int16_t deviceCode;     // the code our bootloader sends; -1: none
  Signature signature;
  uint32_t flashBytes;
  uint32_t pageBytes;     // SPM page size
  uint32_t eepromBytes;
  uint32_t nrwwBytes;     // largest boot section (BOOTSZ = 00); 0: the chip has none
  bool eepm;              // EEPM1:0 present
  uint8_t ivselAddress;   // data address of the register with IVSEL: GICR or MCUCR
  int8_t wdrfKeepsWatchdog;  // a watchdog reset leaves WDE set; -1: not known
  uint8_t spmLockMask;    // lock bits an SPM with BLBSET may program; 0: not known
  uint32_t bootBytes;     // the boot section our bootloader takes; 0: no build
  uint8_t builds;         // ChipBuild bits

  // The boot size the chip reports, in words: its largest boot section.
  uint32_t BootWords() const { return nrwwBytes / 2; }
  bool HasBuild(ChipBuild build) const { return (builds & build) != 0; }
};

// Every chip, in table order (the wire table's order, then the chips without a code of their own).
std::span<const Chip> AllChips();
// By name, part or avr-gcc name, any case: "ATmega328P", "m328p", "atmega328p".
std::optional<Chip> FindChip(std::string_view name);
std::optional<Chip> FindChipBySignature(const Signature& signature);
// The chip whose bootloader sends this device code with this flash size (the
// ATmega328P sends the ATmega168's code with its own 32 KB).
std::optional<Chip> FindChipReporting(uint8_t deviceCode, uint32_t flashBytes);
// "1E 94 06".
std::string SignatureText(const Signature& signature);

}  // namespace tarvex
