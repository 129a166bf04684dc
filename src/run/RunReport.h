#pragma once
// One target's run as a front end sees it: what was asked, what went out, how the
// run ended, and the verdict with its report (a line for people, JSON for benches).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Protocols.h"
#include "TarvexEngine.h"


namespace tarvex {

// The memories the operator asked to program.
struct RunRequest {
  bool flash = false;
  bool eeprom = false;
  bool lockBits = false;
  bool verify = false;  // every page written is read back (STK500v1)
  bool Wants(Memory memory) const;
};

// How the exchange with a target ended.
enum class RunEnd {
  ApplicationRunning,   // the target said "@"
  LeftProgrammingMode,  // the host ended an STK500v1 run: the application starts
  Silent,              // nothing from the target for the time-out
  Vanished,            // the port went away
  Interrupted,         // the operator stopped the program
  Stopped,             // the host stopped on a wrong or missing answer (STK500v1); why says what and where
};


// What was done to the board: programmed, read back, or compared with the files.
enum class RunAction { Program, Read, Verify };

// Why a board or a whole session failed; the words come with it, never the other way.
enum class Failure {
  None,
  NoTarget,          // nobody spoke in time (ours), no sync (STK500v1)
  NoFurtherTarget,   // fewer targets than asked came within the time
  Silent,            // a target stopped speaking in the middle
  Incomplete,        // a target ran its application before all was sent
  Vanished,          // the port went away
  Overflow,          // the line took nothing for too long
  Interrupted,       // the operator stopped
  Unsupported,       // asked what the protocol cannot do (lock bits over STK500v1)
  UnknownPart,       // -p names no chip known here
  WrongSignature,    // the chip is not the one named
  UnknownSignature,  // the chip is not one known here
  Image,             // the image does not fit the chip, or could not be read
  NoAnswer,          // an answer did not come in time (STK500v1)
  BadAnswer,         // an answer was garbled or refused (STK500v1)
  VerifyFailed,      // a page read back differs
  NoEepromSupport,   // the bootloader cannot program (or read) the EEPROM
  Output,            // what was read could not be written to its file
};

// The name of a failure in the command line's JSON ("timeout", "vanished", ...).
const char* FailureName(Failure failure);

struct TargetReport {
  Protocol protocol = Protocol::Tarvex;  // the one that served it: ours, or a host-led one
  RunAction action = RunAction::Program;
  int number = 0;
  std::string device;
  uint32_t pageSize = 0;
  // Per Memory: the image bytes the target acknowledged (whole pages of flash, one a
  // byte of EEPROM, the lock byte; read or compared: the bytes read), whatever the
  // protocol frames them in.
  std::array<uint64_t, 3> bytes{};
  std::array<uint32_t, 3> items{};     // items sent (first sends) per Memory
  std::array<bool, 3> finished{};      // flash / EEPROM transfer ended, lock bits sent
  std::array<std::string, 3> refused;  // why a wanted memory was not sent
  std::optional<uint8_t> lockByte;
  std::optional<bool> verified;        // STK500v1: every page written was read back equal
  std::optional<uint32_t> foundBaud;   // Auto found the protocol at this rate
  uint32_t repeats = 0;
  int64_t ms = 0;
  bool ok = false;
  Failure failure = Failure::None;  // of a failed run
  std::string error;
  std::string serial;  // the number the bench gave it; empty: none
};

const char* MemoryName(Memory memory);

// The verdict: ok only when the target said "@" (or an STK500v1 run left programming
// mode) and every memory asked for was sent to its end; a failed run keeps the
// failure it was given, or is Incomplete. why says how a run that did not reach "@" ended; error then
// holds it and every memory that fell short.
void JudgeTarget(const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report);

// "PORT: target N: OK: ATmega16, flash 10 pages of 128 bytes, ... ms[: error]";
// an STK500v1 board's line says whether it was verified instead of the repeats; a
// board read or compared says so before what was read ("read flash 256 pages ...").
std::string ReportLine(const std::string& port, const TargetReport& report);
// One JSON object on one line: port, target, device, page_size, bytes {flash,
// eeprom, lock} as TargetReport::bytes counts them, lock_byte, repeats, milliseconds,
// result ("ok"/"failed"), error;
// for an STK500v1 board also protocol and verified, and action when it was read or compared.
// programmedPort: the port the board was programmed on when it is not port (a board
// touched into its bootloader); empty: port.
std::string ReportJson(const std::string& port, const TargetReport& report, const std::string& programmedPort = {});
// A port that failed as a whole (open refused, no target, vanished): one JSON line
// with "result":"failed", the kind of failure and its text.
std::string PortFailureJson(const std::string& port, const std::string& kind, const std::string& error);
// text as a JSON string, quotes included; UTF-8 passes as it is.
std::string JsonQuoted(const std::string& text);

}  // namespace tarvex
