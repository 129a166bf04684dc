// tarvex-avrsim: a bootloader build on its simulated chip, its UART on a pseudo-terminal.

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Chips.h"
#include "Simulator.h"

namespace {

// Turns the command line into one SimOptions and runs a Simulator with it. CLI11 writes plain
// values straight into the options, while those with a syntax of their own (hex addresses, noise
// bytes, N:COUNT pairs) land in local strings that main parses once CLI11 is done. The simulator
// is made only after all of that has passed. Load then runs with stdout diverted, and Run's result
// becomes the exit status. Bad usage and a failed Load both end with 2 and a message on stderr.
constexpr const char* kFooter = R"(
The first line on stdout is "PTY <path>": point the host at that port. The chip
starts at the boot section's start (BOOTRST programmed) when a host opens the
port (at once with --start-now). Each time the program counter leaves the boot
section for the application section, the chip's memories go into --out (with
--sessions N > 1, into --out/session-K) and stdout gets "APP <K> <ms> ms", the
simulated time since the start; after the Nth, "DONE". The application then runs
until the host closes the port (at most 2 s). An application that restarts the
chip through the watchdog starts the next session.

Files: flash.bin (the whole flash), eeprom.bin (the whole EEPROM), lock.txt (the
lock byte, 0xHH), sim.txt (simulated times and counts: pages erased and written,
EEPROM writes, UART overruns, reads of the RWW section while busy, ignored SPM and
EEPROM accesses). They are written also when a session fails.

Modelled: page erase, page write and lock-bit write times (SPMEN and RWWSB held,
the CPU halted for pages in the NRWW section), the EEPROM write time (EEPE held),
the RWW section reading as 0xFF while busy (and a jump into it ends the run), the
two-byte receive buffer (a third byte the chip has not made room for is lost), the
watchdog reset (WDRF set, the chip restarts at the boot section).

Exit status: 0 done, 1 failure or time limit, 2 bad usage.)";

}  // namespace

// CLI11 keeps references to the variables bound below and fills them during parse, so o, the flags
// and the text strings must stay in scope until then. What isn't given keeps the initial value
// from SimOptions.
int main(int argc, char** argv) {
  using namespace tarvex::avrsim;
  SimOptions o;
  bool listChips = false;
  std::string bootStart;

  CLI::App app{"A bootloader on a simulated AVR chip, its UART on a pseudo-terminal", "tarvex-avrsim"};
  app.footer(kFooter);
  app.add_option("firmware", o.firmware, "The bootloader: ELF or Intel HEX, linked at the boot section's start");
  std::string chips;
  for (const ChipSpec& chip : AllChips()) chips += (chips.empty() ? "" : ", ") + std::string(chip.name);
  app.add_option("--mcu", o.mcu, "The chip (default: the one the ELF names): " + chips);
  app.add_option("--freq", o.frequency, "Clock in Hz (default: the ELF's, else 16000000)");
  // Zero is refused here because the simulator's HostBitCycles divides the clock by the line's
  // rate.
  app.add_option("--baud", o.baud, "The pty's rate until the host sets its own; the chip's is what its firmware sets")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--app", o.app, "Application image (Intel HEX) in the flash at the start");
  app.add_option("--eeprom-init", o.eepromInit, "EEPROM at the start: Intel HEX (.hex, .eep) or raw binary");
  app.add_option("--out", o.outDir, "Folder for the dumps")->capture_default_str();
  app.add_option("--sessions", o.sessions, "Application starts to dump before DONE")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The range check runs only on a value that is given, so the field's -1 survives as "off" while
  // 0 is a real setting: a fresh board with no delay.
  app.add_option("--next-board-ms", o.nextBoardMs,
                 "With --sessions: this long (simulated) after each board's first application start a fresh board "
                 "(only the bootloader, erased EEPROM and lock bits) takes the chip's place, as the next board on "
                 "the cable; each session is then a board")
      ->check(CLI::NonNegativeNumber);
  // This and --next-board-ms both decide when the next board takes over, so CLI11 refuses the two
  // together.
  app.add_option("--replug-ms", o.replugMs,
                 "With --sessions: each board is unplugged as its application starts (the pty goes away, stdout "
                 "says UNPLUGGED <session>) and this long (wall clock) after, a fresh board is plugged in on a new "
                 "pty (a new PTY line), started by the host's open; each session is then a board")
      ->check(CLI::NonNegativeNumber)
      ->excludes("--next-board-ms");
  app.add_option("--link", o.link, "Keep this symlink pointing at the board's pty, through --replug-ms too, "
                                   "as /dev/serial/by-id names a USB board");
  app.add_flag("--realtime", o.realtime, "Keep simulated time in step with the wall clock (else as fast as it goes, "
                                         "but waiting for the host in wall-clock time)");
  app.add_flag("--start-now", o.startNow, "Start at once, without waiting for a host to open the port");
  app.add_flag("--external-reset", o.externalReset,
               "Start as after an external reset (EXTRF in MCUSR), as a DTR pulse or the reset button leaves it, "
               "and reset the chip so each time a host opens the pty again (a real port's open raises DTR)");
  app.add_flag("--wrap-image", o.wrapImage,
               "Firmware bytes past the end of the flash go from address 0, where the program counter wraps");
  app.add_flag("--drop-past-end", o.dropPastEnd,
               "Firmware bytes past the end of the flash are left out, as a burner that writes only the flash "
               "does: the flash from address 0 stays erased; the program counter still wraps")
      ->excludes("--wrap-image");
  std::string corruptPage;
  app.add_option("--corrupt-page", corruptPage,
                 "N[:COUNT]: change one byte of the Nth flash page message the chip receives (and of the COUNT - 1 "
                 "after it)");
  app.add_option("--corrupt-record", o.corruptRecord,
                 "Change the address's high byte of the Nth EEPROM record the chip receives (its check then fails)");
  app.add_option("--frame-error-page", o.frameErrorPage,
                 "A byte of the Nth flash page message reaches the chip with a frame error (its value kept)");
  app.add_flag("--wdton", o.wdton,
               "The WDTON fuse programmed: the watchdog is always on and resets the chip at its time-out");
  std::string noise;
  app.add_option("--noise-at-reset", noise,
                 "BYTES: hex bytes on the chip's line as its receiver comes on after power-up, e.g. \"00,0d\"; "
                 "HH:fe for one with a frame error (\"00:fe\": an unpowered adapter holding RX low)");
  std::string noiseAfterAsk;
  app.add_option("--noise-after-ask", noiseAfterAsk,
                 "BYTES (as --noise-at-reset): on the chip's line as soon as its first \"?\" has gone out");
  std::string lineNoise;
  app.add_option("--noise", lineNoise,
                 "KIND:SEED: another device on the line at the chip's rate until the application starts: random "
                 "(bytes back to back), bursts (random bytes, a quarter with a frame error, between quiet gaps up to "
                 "25 ms), nmea (bursts of GPS sentences)");
  app.add_option("--usb-frame-ms", o.usbFrameMs,
                 "Move each direction in USB frames this long, as a USB-serial adapter does (1); 0: off")
      ->check(CLI::NonNegativeNumber);
  std::string badWrite;
  app.add_option("--bad-write", badWrite,
                 "PAGE[:N]: the next N (default 1) writes of flash page PAGE leave one bit unprogrammed, as a worn cell");
  // CLI11 by default rejects a single-value option given twice. With TakeLast, "--time-limit 60
  // --time-limit 300" gives 300, so a later argument can override an earlier one.
  app.add_option("--time-limit", o.timeLimitS, "Give up after this many wall-clock seconds (the last given counts)")
      ->check(CLI::PositiveNumber)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->capture_default_str();
  app.add_option("--page-erase-ms", o.pageEraseMs, "Page erase time")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--page-write-ms", o.pageWriteMs, "Page write time")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--lock-write-ms", o.lockWriteMs, "Lock-bit write time")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--eeprom-write-ms", o.eepromWriteMs, "EEPROM byte write time; 0: the chip's (8.5 ms, or 3.4 ms "
                                                       "and 1.8 ms where EEPM exists)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // Kept as text because the address is hexadecimal even without a 0x prefix; it is converted
  // after the parse.
  app.add_option("--boot-start", bootStart, "Boot section start (hex), when the firmware does not begin there");
  app.add_flag("-v,--verbose", o.verbose, "simavr's warnings and every event on stderr");
  app.add_flag("--list-chips", listChips, "List the chips");

  // CallForHelp derives from ParseError, so it has to be caught first; the other way round --help
  // would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit is called for the message it prints. Its return value is CLI11's own error code,
    // dropped so that bad usage ends with 2 as the footer promises.
    app.exit(e);
    return 2;
  }
  // Comes before the firmware check, so --list-chips works on its own. For the same reason the
  // firmware isn't marked as required in CLI11.
  if (listChips) {
    for (const ChipSpec& chip : AllChips()) {
      std::printf("%-11s NRWW %5u bytes, smallest boot section %4u bytes\n", std::string(chip.name).c_str(),
                  chip.nrwwBytes, chip.smallestBootBytes);
    }
    return 0;
  }
  if (o.firmware.empty()) {
    std::fprintf(stderr, "tarvex-avrsim: give the firmware (see --help)\n");
    return 2;
  }
  if (!bootStart.empty()) {
    try {
      // Base 16 takes the address with or without 0x: "7000" and "0x7000" both give 28672. Text
      // that doesn't start with a number, or one out of range, throws and ends in the message
      // below.
      o.bootStart = std::stoll(bootStart, nullptr, 16);
    } catch (...) {
      std::fprintf(stderr, "tarvex-avrsim: --boot-start takes a hexadecimal address, not \"%s\"\n", bootStart.c_str());
      return 2;
    }
  }
  // Splits text at the commas and appends one Noise for each token, HH or HH:fe. "00,0d" gives
  // 0x00 and 0x0d without frame errors; "00:fe" gives 0x00 with one. The first bad token stops the
  // loop, and an empty one as in "00,,0d" is bad too. Entries appended before it stay in out, so a
  // caller must not use the list after false.
  auto noiseBytes = [](const std::string& text, std::vector<SimOptions::Noise>& out) {
    std::string token;
    std::istringstream in(text);
    bool ok = true;
    while (ok && std::getline(in, token, ',')) {
      // On a token of blanks the search returns npos and the whole token is erased. On the next
      // line npos + 1 wraps to 0, a valid position in an empty string.
      token.erase(0, token.find_first_not_of(' '));
      token.erase(token.find_last_not_of(' ') + 1);
      const bool frameError = token.size() == 5 && token.compare(2, 3, ":fe") == 0;
      // The length test comes first so that token[0] and token[1] exist, and the digit tests keep
      // stoul below from throwing.
      ok = (token.size() == 2 || frameError) && std::isxdigit(static_cast<unsigned char>(token[0])) &&
           std::isxdigit(static_cast<unsigned char>(token[1]));
      if (ok) out.push_back({static_cast<uint8_t>(std::stoul(token.substr(0, 2), nullptr, 16)), frameError});
    }
    return ok && !out.empty();
  };
  // The tuples hold pointers, so the parsed bytes land in o although each tuple is copied. An
  // empty text counts as the option not given.
  for (auto [option, text, list] : {std::tuple{"--noise-at-reset", &noise, &o.noiseAtReset},
                                    std::tuple{"--noise-after-ask", &noiseAfterAsk, &o.noiseAfterAsk}}) {
    if (!text->empty() && !noiseBytes(*text, *list)) {
      std::fprintf(stderr, "tarvex-avrsim: %s takes hex bytes such as 00,0d or 00:fe, not \"%s\"\n", option,
                   text->c_str());
      return 2;
    }
  }
  if (!lineNoise.empty()) {
    // For "bursts:7" colon is 6, the kind "bursts" and the seed 7. Without a colon the whole text
    // becomes the kind, and the npos test has to precede colon + 1, which would wrap to 0. Only
    // digits may follow, since stoul would also take a sign or leading blanks.
    const size_t colon = lineNoise.find(':');
    o.noiseKind = lineNoise.substr(0, colon);
    bool ok = (o.noiseKind == "random" || o.noiseKind == "bursts" || o.noiseKind == "nmea") &&
              colon != std::string::npos && colon + 1 < lineNoise.size() &&
              lineNoise.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    if (ok) o.noiseSeed = static_cast<uint32_t>(std::stoul(lineNoise.substr(colon + 1)));
    if (!ok) {
      std::fprintf(stderr, "tarvex-avrsim: --noise takes random:SEED, bursts:SEED or nmea:SEED, not \"%s\"\n",
                   lineNoise.c_str());
      return 2;
    }
  }
  if (!corruptPage.empty()) {
    const size_t colon = corruptPage.find(':');
    try {
      // "3:2" changes the 3rd and 4th page messages; "3" alone means a count of 1, as substr up to
      // npos is the whole text.
      o.corruptPage = static_cast<uint32_t>(std::stoul(corruptPage.substr(0, colon)));
      o.corruptPages = colon == std::string::npos ? 1 : static_cast<uint32_t>(std::stoul(corruptPage.substr(colon + 1)));
    } catch (...) {
      // Messages count from 1, so 0 can stand for a failed parse. "x", "3:" and a plain "0" all
      // reach the same message below.
      o.corruptPage = 0;
    }
    if (o.corruptPage == 0 || o.corruptPages == 0) {
      std::fprintf(stderr, "tarvex-avrsim: --corrupt-page takes N or N:COUNT (from 1), not \"%s\"\n", corruptPage.c_str());
      return 2;
    }
  }
  if (!badWrite.empty()) {
    const size_t colon = badWrite.find(':');
    try {
      // Flash pages count from 0, so here -1 marks the failure instead. "5:3" spoils the next
      // three writes of page 5, "5" just one.
      o.badWritePage = std::stoll(badWrite.substr(0, colon));
      o.badWrites = colon == std::string::npos ? 1 : static_cast<uint32_t>(std::stoul(badWrite.substr(colon + 1)));
    } catch (...) {
      o.badWritePage = -1;
    }
    if (o.badWritePage < 0) {
      std::fprintf(stderr, "tarvex-avrsim: --bad-write takes PAGE or PAGE:N, not \"%s\"\n", badWrite.c_str());
      return 2;
    }
  }
  // The constructor takes the options by value, so a change to o after this point doesn't reach
  // the simulator.
  Simulator sim(o);
  std::string error;
  // libsimavr prints notes on stdout ("Loaded ... .text"), where the PTY line must come
  // first: they go to stderr with -v, else nowhere.
  std::fflush(stdout);
  // dup2 below closes what descriptor 1 refers to, so this copy is the only way back to the real
  // stdout.
  const int savedStdout = dup(STDOUT_FILENO);
  // With -v stderr is duplicated rather than used directly, so that closing sink leaves stderr
  // open in either case.
  const int sink = o.verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  dup2(sink, STDOUT_FILENO);
  close(sink);
  const bool loaded = sim.Load(error);
  // Must come before stdout is restored: text still in stdio's buffer from Load would otherwise go
  // to the real stdout, ahead of the PTY line.
  std::fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  if (!loaded) {
    std::fprintf(stderr, "tarvex-avrsim: %s\n", error.c_str());
    return 2;
  }
  // stdout is the caller's again by now, as Run prints the PTY line there.
  return sim.Run();
}
