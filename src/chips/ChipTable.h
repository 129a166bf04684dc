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

struct Timer1Flags {
  uint8_t address;  // data address
  uint8_t mask;     // timer 1's flags in it
};

enum class FuseByte : uint8_t { None, High, Extended };

// The fuse bytes a board with our bootloader gets; -1: the chip has no such byte, or
// no value is given (brownOutDecivolts 0).
struct Fuses {
  int16_t low, high, extended;
  uint8_t brownOutDecivolts;  // the level they set: 43 is 4.3 V
  bool Given() const { return brownOutDecivolts != 0; }
};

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
  char rxdPort;           // RXD of UART 0: its port ('D' for PD0) and bit
  uint8_t rxdBit;
  std::array<Timer1Flags, 2> timer1Flags;  // the registers holding timer 1's flags; address 0: none
  FuseByte bootFuse;      // the fuse byte with BOOTSZ1:0 and BOOTRST
  Fuses fuses16MHz;       // for a 16 MHz crystal at 5 V
  Fuses fuses8MHz;        // for an 8 MHz crystal at 3.3 V (the 8mhz build)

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
// ATmega328P sends the ATmega168's code with its own 32 KB); nothing when no chip, or
// more than one, does.
std::optional<Chip> FindChipReporting(uint8_t deviceCode, uint32_t flashBytes);

// A device code shared by two chips is told apart by their flash sizes, so no two rows
// may have both the same: the host could only guess between them. Checked on the table
// when the library is built.
constexpr bool ReportingIsUnambiguous(std::span<const Chip> chips) {
  for (size_t i = 0; i < chips.size(); ++i) {
    for (size_t k = i + 1; k < chips.size(); ++k) {
      if (chips[i].deviceCode >= 0 && chips[i].deviceCode == chips[k].deviceCode &&
          chips[i].flashBytes == chips[k].flashBytes)
        return false;
    }
  }
  return true;
}
// "1E 94 06".
std::string SignatureText(const Signature& signature);

}  // namespace tarvex
