#pragma once
// tarvex-cli: program, ports, inspect. The logic lives here so tests link it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BenchBook.h"
#include "ImagePieces.h"
#include "LockBits.h"
#include "Session.h"

namespace tarvex {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr int32_t kDefaultCliBaud = 115200;


struct ProgramOptions {
  // read: the memories go to flashOut and eepromOut; verify: flashFile and
  // eepromFile are compared with the board.
  Action action = Action::Program;
  std::string flashOut;
  std::string eepromOut;
  // read: raw (true) or Intel HEX (false) whatever the name, as -U ...:r:FILE:r or :i
  // asks; none: by the name (.bin is raw).
  std::optional<bool> flashOutRaw;
  std::optional<bool> eepromOutRaw;
  std::vector<std::string> ports;
  int32_t baud = kDefaultCliBaud;
  std::string baudSource = "default";  // where the rate came from, for the waiting line
  std::string flashFile;   // empty: flash not programmed
  std::string eepromFile;  // empty: EEPROM not programmed
  bool lockBits = false;
  LockSelection lockChoice;
  std::optional<std::string> reset;  // the text to send once the port is open
  std::optional<ResetLine> resetLine;  // pulsed once the port is open (stk500v1 without it: DTR)
  int count = 1;                      // 0: until interrupted
  bool nextByReplug = false;          // host-led -n: the next board comes with its port's return
  double timeoutS = 30.0;             // 0: wait for ever
  bool json = false;
  bool allowNoEof = false;  // take HEX files without an end-of-file record
  ImageFormat format = ImageFormat::Auto;  // --format: auto (ELF by its magic, else HEX), hex, elf, bin
  int verbosity = 0;  // -1 quiet, 0 progress, 1 progress and log lines
  Protocol protocol = Protocol::Tarvex;
  std::string protocolNote;  // the protocol and where it came from, for the waiting line
  // Ours because none was chosen: an Arduino owner who says nothing is told what to type.
  bool arduinoHint = false;
  std::string part;   // -p: the chip an STK500v1 bootloader must report; empty: its signature says
  bool verify = true;  // STK500v1: read every written page back
  BenchSetup bench;    // serial numbers and the production log
};

// Runs the whole command line; returns the exit status.
int RunCli(int argc, char** argv);

// Serves the targets on every port at once (needs a QCoreApplication).
int RunProgram(const ProgramOptions& options);

// "APP,BOOT" with modes 1..4 -> item indices 0..3.
std::optional<LockSelection> ParseLockModes(const std::string& text);

}  // namespace tarvex
