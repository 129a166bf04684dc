#pragma once
// The chips the simulator runs, with the figures libsimavr does not know: the rows of
// the chip table whose simulator facts are known and for which libsimavr has a core.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarvex::avrsim {

struct ChipSpec {
  std::string_view name;        // simavr's name, lower case ("atmega328p")
  uint32_t nrwwBytes;           // the no-read-while-write section at the top of flash
  uint32_t smallestBootBytes;   // BOOTSZ = 11; the others are 2x, 4x and 8x
  bool eepromModes;             // EEPM1:0 present (erase only / write only)
  bool wdrfKeepsWatchdog;       // a watchdog reset leaves WDE set (WDRF forces it)
  uint8_t spmLockMask;          // lock bits an SPM with BLBSET may program
  uint16_t ivselAddress;        // data address of the register with IVSEL (bit 1): GICR or MCUCR
  char rxdPort;                 // RXD of UART 0: port letter and bit
  uint8_t rxdBit;
  bool bootFusesExtended;       // BOOTSZ and BOOTRST in the extended fuse byte (else the high one)
};

std::span<const ChipSpec> AllChips();
std::optional<ChipSpec> FindChip(std::string_view name);

// Datasheet times (the "SPM programming time" and "EEPROM programming time" tables).
// Flash page erase, page write and lock-bit write: 3.7 ms min, 4.5 ms max on all of
// these; the harness takes the maximum.
constexpr double kFlashOpMs = 4.5;
// EEPROM write from the CPU: 8448 cycles of the 1 MHz calibrated oscillator on the
// older chips; 26 368 cycles of 8 MHz (3.4 ms) for erase and write on those with
// EEPM bits, 1.8 ms for erase only or write only.
constexpr double kEepromClassicMs = 8.5;
constexpr double kEepromAtomicMs = 3.4;
constexpr double kEepromSplitMs = 1.8;

}  // namespace tarvex::avrsim
