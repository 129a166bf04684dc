#pragma once
// A USB board with an ATmega32U4 as the host sees it: a sketch's port, which a
// 1200-baud touch turns into the bootloader's port (under another name, or the same
// one again), which answers AVR109 for a while and then gives way to the sketch's.

#include <cstdint>
#include <string>

#include "Avr109Board.h"

namespace tarvex {

struct CaterinaOptions {
  std::string portDir;                   // where the ports' links are made
  std::string sketchName = "ttyACM0";
  std::string bootloaderName = "ttyACM1";
  bool startInBootloader = false;
  uint32_t windowMs = 8000;              // the bootloader waits this long after the last command
  uint32_t reenumerateMs = 500;          // from the touch to the bootloader's port
  uint32_t exitMs = 100;                 // from the answer to 'E' to the port's vanishing
  uint32_t sessions = 1;                 // bootloader visits of each board
  // Boards one after another, as on a bench: once a board's visits are over its sketch's
  // port stays unplugAfterMs, then the board is unplugged (its port vanishes) and the
  // next, a fresh chip, is plugged in plugMs later. DONE after the last.
  uint32_t boards = 1;
  uint32_t unplugAfterMs = 300;
  uint32_t plugMs = 500;
  double timeoutS = 30.0;                // with no visit begun for this long: give up (0: never)
  std::string outDir = ".";
  Avr109BoardOptions board;
  bool verbose = false;
};

// Plays the board until its visits are over (0), it times out (1) or cannot make its
// ports (1). Prints "APPEARED <role> <link> <pty>" and "VANISHED <role> <link>" for
// every port (role: sketch or bootloader), "TOUCHED <link>" for a touch, "UNPLUGGED <k>"
// and "PLUGGED <k>" for the boards of a bench, "DONE" at the end.
int RunCaterinaBoard(const CaterinaOptions& options);

}  // namespace tarvex
