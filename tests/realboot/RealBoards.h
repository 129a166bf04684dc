#pragma once
// Debian's bootloader images (arduino-core-avr) as boards on a cable: each row says how
// tarvex-avrsim runs one image as its board does, and StartRealBoard starts it.
//
//   const RealBoard& board = RealBoardNamed("atmegaboot-atmega328p");
//   if (auto why = MissingForRealBoard(board, kSim); !why.empty()) GTEST_SKIP() << why;
//   RealBoardOptions options;
//   options.app = dir + "/app.hex";
//   StartedBoard b = StartRealBoard(kSim, board, dir, options);
//   ... point the host at b.pty (board.baud, board.protocol) ...
//   b.WaitForApp(30);  // the dumps are in b.out: flash.bin, eeprom.bin, lock.txt, sim.txt
//
// Link realboot_support; it includes tests/app (Processes.h, TempDir.h).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Processes.h"

namespace tarvex::test {

// Where Debian's arduino-core-avr puts the images.
inline const std::string kBootloaderImages = "/usr/share/arduino/hardware/arduino/avr/bootloaders/";

// How a bootloader places the EEPROM bytes of a transfer, against the address the host loaded.
enum class EepromAddress {
  None,         // no EEPROM: its EEPROM commands act on the flash or do nothing (Optiboot 4.4)
  Doubled,      // STK500v1, the address is a word address: the bytes go to twice it, reads likewise
  AsGiven,      // STK500v1, the address is taken as a byte address (ATmegaBOOT for the ATmega8)
  ReadDoubled,  // STK500v2: writes go to the byte address given, reads come from twice it
};

struct RealBoard {
  std::string name;      // "optiboot-atmega328p": unique, usable as a test name
  std::string image;     // under kBootloaderImages
  std::string mcu;       // tarvex-avrsim's --mcu
  std::string part;      // the chip table's short name (-p of tarvex-cli and avrdude)
  uint32_t clockHz;      // the board's crystal (--freq): the image's UBRR only fits this clock
  uint32_t baud;         // the rate the bootloader sets
  std::string protocol;  // "stk500v1" or "stk500v2"
  bool eeprom;           // the bootloader writes the EEPROM
  EepromAddress eepromAddress;
  uint32_t flashBytes;
  uint32_t pageBytes;
  uint32_t eepromBytes;
  uint32_t bootStart;    // where the image starts, a boot section start (--boot-start)
  // The image runs past the end of the flash; those bytes lie from 0, where the program
  // counter wraps to (--wrap-image).
  bool wrapImage;
  // Started as after an external reset (--external-reset), as a host's DTR pulse leaves
  // the board, and reset so again by each later open of the pty. Optiboot needs it: after
  // any other reset it starts the application at once.
  bool externalReset;
};

// A row shows as its name in test output.
inline void PrintTo(const RealBoard& board, std::ostream* out) { *out << board.name; }

// Every image simavr runs: Optiboot 4.4 for the 168, 328P and 8; ATmegaBOOT for the 168
// (Diecimila, NG, Pro at 8 MHz), the 328P (at 16 and 8 MHz), the 1280 and the 8; the
// STK500v2 bootloader for the 2560.
const std::vector<RealBoard>& RealBoards();
// The row of that name; a failed expectation and the first row when there is none.
const RealBoard& RealBoardNamed(const std::string& name);
std::string RealBoardImagePath(const RealBoard& board);

// Empty when the board can be started; else why not (the image or the harness missing).
std::string MissingForRealBoard(const RealBoard& board, const std::string& avrsim);

struct RealBoardOptions {
  std::string app;         // --app: a flash image (Intel HEX) laid in before the start
  std::string eepromInit;  // --eeprom-init: HEX or raw binary
  // The flash from 0 erased, as a chip right after the bootloader's burn: for an image
  // that wraps (wrapImage), its bytes past the flash's end are left out (--drop-past-end),
  // as a burner that writes only what lies inside the flash leaves them. The bootloader
  // itself never runs them while it talks to a host (it jumps there only to start the
  // application), so it answers as with them. Other images leave 0 erased anyway.
  bool erasedLow = false;
  double timeLimitS = 120;         // --time-limit
  std::vector<std::string> extra;  // any further tarvex-avrsim options
};

struct StartedBoard {
  std::unique_ptr<Process> sim;  // tarvex-avrsim, its stdout piped
  std::string pty;               // the board's port; empty when it did not start
  std::string out;               // where the dumps go (--out)
  std::string error;             // why it did not start

  explicit operator bool() const { return !pty.empty(); }
  // Waits for the application's start ("APP ..."): the dumps are written then.
  bool WaitForApp(double timeoutS);
  // The same, then every later start until none has come for quietS: a host's sync at
  // a wrong rate may have started the application before it was programmed, and the
  // dumps are written again at each start.
  bool WaitForLastApp(double timeoutS, double quietS);
};

// Starts the board in dir (its dumps in dir/board), waiting at most 10 s for its pty.
// The chip runs once a host opens the pty.
StartedBoard StartRealBoard(const std::string& avrsim, const RealBoard& board, const std::string& dir,
                            const RealBoardOptions& options = {});

// The arguments StartRealBoard gives tarvex-avrsim (without the program itself).
std::vector<std::string> RealBoardSimArgs(const RealBoard& board, const std::string& out,
                                          const RealBoardOptions& options = {});

}  // namespace tarvex::test
