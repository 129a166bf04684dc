/*
 * Keeps a table of bootloader images and runs one row of it as a simulated board in a child
 * process. A test picks a row by name, asks whether the image and the simulator exist, then starts
 * it: the row and the options become a command line, and the first line the simulator prints must
 * name its pty. The same output stream later carries the APP lines that the two waits read. Lines
 * are consumed in order, so a start line read by one wait is gone for the next.
 */
#include "RealBoards.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace tarvex::test {
namespace {

using EA = EepromAddress;

// Each row was measured on the simulated chip: the rate is the one its UBRR gives at
// that clock, the start its first address. Optiboot for the 168 and 328P is 532 bytes,
// 20 more than the 512-byte boot section: its last bytes lie past the flash's end.
const std::vector<RealBoard> kBoards = {
    {"optiboot-atmega168", "optiboot/optiboot_atmega168.hex", "atmega168", "m168", 16'000'000, 115'200, "stk500v1",
     false, EA::None, 16 * 1024, 128, 512, 0x3E00, true, true},
    {"optiboot-atmega328p", "optiboot/optiboot_atmega328.hex", "atmega328p", "m328p", 16'000'000, 115'200,
     "stk500v1", false, EA::None, 32 * 1024, 128, 1024, 0x7E00, true, true},
    {"optiboot-atmega8", "optiboot/optiboot_atmega8.hex", "atmega8", "m8", 16'000'000, 115'200, "stk500v1", false,
     EA::None, 8 * 1024, 64, 512, 0x1E00, false, true},
    {"atmegaboot-diecimila", "atmega/ATmegaBOOT_168_diecimila.hex", "atmega168", "m168", 16'000'000, 19'200,
     "stk500v1", true, EA::Doubled, 16 * 1024, 128, 512, 0x3800, false, true},
    {"atmegaboot-ng", "atmega/ATmegaBOOT_168_ng.hex", "atmega168", "m168", 16'000'000, 19'200, "stk500v1", true,
     EA::Doubled, 16 * 1024, 128, 512, 0x3800, false, true},
    {"atmegaboot-pro-8mhz", "atmega/ATmegaBOOT_168_pro_8MHz.hex", "atmega168", "m168", 8'000'000, 19'200, "stk500v1",
     true, EA::Doubled, 16 * 1024, 128, 512, 0x3800, false, true},
    {"atmegaboot-atmega328p", "atmega/ATmegaBOOT_168_atmega328.hex", "atmega328p", "m328p", 16'000'000, 57'600,
     "stk500v1", true, EA::Doubled, 32 * 1024, 128, 1024, 0x7800, false, true},
    {"atmegaboot-atmega328p-pro-8mhz", "atmega/ATmegaBOOT_168_atmega328_pro_8MHz.hex", "atmega328p", "m328p",
     8'000'000, 57'600, "stk500v1", true, EA::Doubled, 32 * 1024, 128, 1024, 0x7800, false, true},
    {"atmegaboot-atmega1280", "atmega/ATmegaBOOT_168_atmega1280.hex", "atmega1280", "m1280", 16'000'000, 57'600,
     "stk500v1", true, EA::Doubled, 128 * 1024, 256, 4096, 0x1F000, false, true},
    {"atmegaboot-atmega8", "atmega8/ATmegaBOOT.hex", "atmega8", "m8", 16'000'000, 19'200, "stk500v1", true,
     EA::AsGiven, 8 * 1024, 64, 512, 0x1C00, false, true},
    {"stk500v2-atmega2560", "stk500v2/stk500boot_v2_mega2560.hex", "atmega2560", "m2560", 16'000'000, 115'200,
     "stk500v2", true, EA::ReadDoubled, 256 * 1024, 256, 4096, 0x3E000, false, true},
};

// Upper-case digits without a 0x prefix, so 0x3E00 becomes "3E00"; a 32-bit value needs at most
// eight digits and the terminator.
std::string HexAddress(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

}  // namespace

const std::vector<RealBoard>& RealBoards() { return kBoards; }

// The failure is recorded without stopping the test, so a reference must still be returned: the
// first row stands in, and callers can bind the result without a check.
const RealBoard& RealBoardNamed(const std::string& name) {
  for (const RealBoard& board : kBoards) {
    if (board.name == name) return board;
  }
  ADD_FAILURE() << "no real board named " << name;
  return kBoards.front();
}

std::string RealBoardImagePath(const RealBoard& board) { return kBootloaderImages + board.image; }

std::string MissingForRealBoard(const RealBoard& board, const std::string& avrsim) {
  // An empty path counts as not built; this is tested before the image, so only the first reason
  // found is reported.
  if (avrsim.empty() || !std::filesystem::exists(avrsim)) return "tarvex-avrsim is not built (libsimavr missing)";
  if (!std::filesystem::exists(RealBoardImagePath(board))) {
    return RealBoardImagePath(board) + " is missing: scripts/setup.sh installs arduino-core-avr";
  }
  return std::string();
}

std::vector<std::string> RealBoardSimArgs(const RealBoard& board, const std::string& out,
                                          const RealBoardOptions& options) {
  std::vector<std::string> args = {"--mcu",       board.mcu,          "--freq",
                                   std::to_string(board.clockHz),     RealBoardImagePath(board),
                                   "--boot-start", HexAddress(board.bootStart), "--out", out,
                                   "--time-limit", std::to_string(options.timeLimitS)};
  // Optiboot's 532 bytes from 0x7E00 end at 0x8014 in a 32 KB flash, so 20 bytes overrun. They are
  // either dropped, leaving 0 erased, or wrapped to 0x0000-0x0013. A row that does not wrap gets
  // neither option, whatever erasedLow says.
  if (board.wrapImage) args.push_back(options.erasedLow ? "--drop-past-end" : "--wrap-image");
  if (board.externalReset) args.push_back("--external-reset");
  if (!options.app.empty()) args.insert(args.end(), {"--app", options.app});
  if (!options.eepromInit.empty()) args.insert(args.end(), {"--eeprom-init", options.eepromInit});
  // The caller's options go last, after all those derived from the row.
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  return args;
}

StartedBoard StartRealBoard(const std::string& avrsim, const RealBoard& board, const std::string& dir,
                            const RealBoardOptions& options) {
  StartedBoard started;
  started.out = dir + "/board";
  std::vector<std::string> argv = RealBoardSimArgs(board, started.out, options);
  argv.insert(argv.begin(), avrsim);
  started.sim = std::make_unique<Process>(argv, dir, "sim-" + board.name, true);
  std::string line;
  // Each failing branch leaves pty empty, which is what makes the returned board test false; error
  // then tells which step failed.
  if (!started.sim->Started()) {
    started.error = "cannot start " + avrsim;
  } else if (!started.sim->ReadLine(line, 10.0)) {
    started.error = "no PTY line from tarvex-avrsim: " + started.sim->Err();
  } else if (line.rfind("PTY ", 0) != 0) {
    started.error = "tarvex-avrsim's first line is not its pty: " + line;
  } else {
    // Drops the four characters of "PTY ", so "PTY /dev/pts/5" gives "/dev/pts/5".
    started.pty = line.substr(4);
  }
  return started;
}

// Other lines are skipped and discarded. The timeout applies to each read, so a simulator that
// keeps printing can extend the wait beyond timeoutS.
bool StartedBoard::WaitForApp(double timeoutS) {
  std::string line;
  while (sim && sim->ReadLine(line, timeoutS)) {
    if (line.rfind("APP ", 0) == 0) return true;
  }
  return false;
}

bool StartedBoard::WaitForLastApp(double timeoutS, double quietS) {
  if (!WaitForApp(timeoutS)) return false;
  // An application that restarts itself starts again and again: the dumps are then the same.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
  std::string line;
  while (sim && std::chrono::steady_clock::now() < end && sim->ReadLine(line, quietS)) {
  }
  return true;
}

}  // namespace tarvex::test
