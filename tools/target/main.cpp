// tarvex-target: a virtual board with the bootloader, on a pseudo-terminal.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Bootloader.h"
#include "CaterinaBoard.h"
#include "Codes.h"
#include "Devices.h"
#include "PtyLink.h"
#include "Report.h"
#include "TarvexVersion.h"

namespace {

// The shell sees these four from a pty run. --help and --version leave through CLI11's own exit,
// which also gives 0 for them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitVanished = 3;

// The raw string ends at the first closing parenthesis followed directly by a double quote. The
// text may hold either character, but not that pair in that order. The line break after the
// opening parenthesis is part of the text.
constexpr const char* kFooter = R"(
The first line on stdout is "PTY <path>": point the host at that port. The board
starts --start-delay-ms after a host opens it, sends its information codes, asks for
the memories of --wants in that order, then says "@" (application running).

Files in --out (with --sessions M > 1, in --out/session-K, K from 1):
  flash.bin    the whole flash as the chip holds it (erased bytes 0xFF)
  eeprom.bin   the whole EEPROM (erased bytes 0xFF)
  lock.txt     the lock byte written, as 0xHH, or "none"
  timing.json  every request with the host's turnaround in microseconds (from the
               request byte's write to the answer's first byte), their median, p99
               and max, and per memory the time taken against the floor (wire time
               at 10 bits a byte plus the modelled writes)
"DONE" on stdout when every session is over.

A page or EEPROM byte with a wrong checksum is asked for again, "-" and "%" in turn;
16 wrong in a row end the session. As our bootloader does, each transfer's first good
page or byte is acknowledged at once and written only after the next good one or the
end: the two show a host. Lock bits are taken only from a host so shown: lock bits
with no page or byte before them (a lock-only session), or a lock byte without its
complement, end the session silent, without "@", the pty kept until the host closes
it (at most --timeout). --timeout also bounds the wait for a host to open the port.
Any protocol failure (a wrong echo, bytes nobody asked for, an address outside the
chip, the lock bits refused, the host closing the port) ends the session with a
message on stderr; the files are still written.

A host that set another rate on the pty than --baud hears the board, and is heard,
as through UARTs at the two rates: past what a receiver takes the bytes are garbled,
and a session that fails so keeps the pty until the host closes it (at most
--timeout), as a board that does not answer.

Exit status: 0 done, 1 protocol failure or time-out, 2 bad usage, 3 vanished as
asked by --vanish-after.

--board caterina plays an ATmega32U4 board (Leonardo, Micro, Pro Micro) instead, with
no --device: --port-dir DIR/<--sketch-name> links to the sketch's pty. A host that opens it,
sets 1200 baud and closes it (the touch) makes it vanish; --reenumerate-ms later
DIR/<--bootloader-name> appears, answering AVR109 until --window-ms pass without a
command or the host's 'E'; then it vanishes, flash.bin and eeprom.bin are written to
--out, and the sketch's port comes back. stdout says "APPEARED <role> <link> <pty>",
"VANISHED <role> <link>" (role: sketch or bootloader), "TOUCHED <link>", and "DONE"
after --sessions visits of the bootloader. --boards M plays a bench of M such boards: after
a board's visits its sketch's port stays --unplug-after-ms, then it is unplugged (its port
vanishes, "UNPLUGGED <k>") and --plug-ms later the next, erased, is plugged in ("PLUGGED
<k>"); each board's files go to --out/board-K. --timeout bounds the wait for a touch.)";

// Joins the names with a comma and a space, with none before the first. The help of --device and
// the errors of CheckOptions use it, so all of them follow the table.
std::string DeviceList() {
  std::string list;
  for (const tarvex::Device& device : tarvex::AllDevices()) {
    if (!list.empty()) list += ", ";
    list += device.name;
  }
  return list;
}

// The options as given on the command line, before they are checked.
struct RawOptions {
  // Most options are parsed straight into this. The device and the wants are filled by
  // CheckOptions from the texts below, so they are not settled until it has returned true.
  tarvex::TargetOptions options;
  std::string deviceName;
  std::string deviceCode;
  // Stands when --wants is not given. The default text shown in the help is written separately in
  // AddOptions, so the two must be changed together.
  std::vector<std::string> wants{"flash", "eeprom", "lock"};
  bool listDevices = false;
  std::string board;
  // Its outDir, timeoutS, sessions and verbose have no options of their own here; main copies them
  // from options above.
  tarvex::CaterinaOptions caterina;
  bool noPageErase = false;
};

// CLI11 keeps references to the fields of raw and writes them during parse, so raw must stay in
// place and outlive app. A captured default is the value a field holds at that moment, so defaults
// must be set before this runs.
void AddOptions(CLI::App& app, RawOptions& raw) {
  tarvex::TargetOptions& options = raw.options;
  app.footer(kFooter);
  // Not marked as required, since --list-devices and --board work without it. CheckOptions asks
  // for it on the one path that needs a chip.
  app.add_option("--device", raw.deviceName, "Chip to play: " + DeviceList());
  // Taken as text, so that CheckOptions can read hexadecimal as well as decimal and quote the
  // operator's own spelling in its error.
  app.add_option("--device-code", raw.deviceCode,
                 "Send this code of the wire table's extension (0x86 to 0x9F) for the device, with its sizes: a "
                 "chip of a newer bootloader, which the host may not know");
  // The delimiter splits one argument: "flash,lock" arrives as two entries. The names are not
  // checked here but in CheckOptions.
  app.add_option("--wants", raw.wants, "Memories to ask for, in order: flash, eeprom, lock, or none")
      ->delimiter(',')
      ->default_str("flash,eeprom,lock");
  app.add_option("--baud", options.baud, "Line rate for pacing and the wire model; 0: as fast as the pty goes")
      ->capture_default_str();
  app.add_option("--page-write-ms", options.pageWriteMs, "Time to erase and write one flash page")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--eeprom-write-ms", options.eepromWriteMs, "Time to write one EEPROM byte")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--nak-every", options.nakEvery, "Ask again for every Nth page or byte even when it is right; 0: never")
      ->capture_default_str();
  app.add_flag("--noise", options.noise, "First send a ping \"^\" and bytes outside the command table, check the echo");
  // At least 1, so the loop in PlaySessions plays a board before it says DONE.
  app.add_option("--sessions", options.sessions, "Boards to play one after another, each erased")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--out", options.outDir, "Folder for the files")->capture_default_str();
  app.add_option("--timeout", options.timeoutS, "Give up when the host is silent this many seconds; 0: never")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--vanish-after", options.vanishAfter,
                 "Close the pty abruptly and exit 3 after N pages or bytes received; 0: never")
      ->capture_default_str();
  app.add_option("--start-delay-ms", options.startDelayMs, "Time from the host's open to the board's first byte")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // Another name is already a parse error, so main only has to test whether the text is empty.
  app.add_option("--board", raw.board, "caterina: a USB board with an ATmega32U4 and its AVR109 bootloader")
      ->check(CLI::IsMember({"caterina"}));
  tarvex::CaterinaOptions& caterina = raw.caterina;
  app.add_option("--port-dir", caterina.portDir, "--board caterina: the folder of its ports' links");
  app.add_option("--sketch-name", caterina.sketchName, "--board caterina: the sketch's port")->capture_default_str();
  app.add_option("--bootloader-name", caterina.bootloaderName, "--board caterina: the bootloader's port")
      ->capture_default_str();
  app.add_flag("--start-in-bootloader", caterina.startInBootloader, "--board caterina: start in the bootloader");
  app.add_option("--window-ms", caterina.windowMs, "--board caterina: the bootloader's wait for the next command")
      ->capture_default_str();
  app.add_option("--reenumerate-ms", caterina.reenumerateMs, "--board caterina: the time a port takes to appear")
      ->capture_default_str();
  app.add_option("--exit-ms", caterina.exitMs, "--board caterina: from the answer to 'E' to the port's vanishing")
      ->capture_default_str();
  app.add_option("--boards", caterina.boards, "--board caterina: boards plugged in one after another")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--unplug-after-ms", caterina.unplugAfterMs,
                 "--board caterina, --boards: how long a board's sketch runs before it is unplugged")
      ->capture_default_str();
  app.add_option("--plug-ms", caterina.plugMs, "--board caterina, --boards: from one board's unplug to the next's plug")
      ->capture_default_str();
  // Stored as the negative the operator types; main turns it round into erasePages.
  app.add_flag("--no-page-erase", raw.noPageErase,
               "--board caterina: block writes program without erasing (only a chip erase erases)");
  app.add_flag("-v,--verbose", options.verbose, "Progress log on stderr");
  app.add_flag("--list-devices", raw.listDevices, "List the chips with their page, boot, flash and EEPROM sizes");
}

void ListDevices() {
  for (const tarvex::Device& device : tarvex::AllDevices()) {
    // %s needs a terminated string, which the temporary std::string supplies; it lives until
    // printf has returned.
    std::printf("%-11s page %3u bytes, boot %4u words, flash %6u bytes, EEPROM %4u bytes\n",
                std::string(device.name).c_str(), device.pageBytes, device.BootWords(), device.flashBytes,
                device.eepromBytes);
  }
}

// The chip and the memories to ask for; false (usage) with the reason said.
bool CheckOptions(RawOptions& raw) {
  using namespace tarvex;
  if (raw.deviceName.empty()) {
    std::fprintf(stderr, "tarvex-target: --device is required; one of: %s\n", DeviceList().c_str());
    return false;
  }
  auto device = FindDevice(raw.deviceName);
  if (!device) {
    std::fprintf(stderr, "tarvex-target: unknown device \"%s\"; one of: %s\n", raw.deviceName.c_str(),
                 DeviceList().c_str());
    return false;
  }
  // Set before --device-code is looked at: the code then replaces deviceCode alone, and the sizes
  // stay those of the named chip. In the other order this assignment would undo it.
  raw.options.device = *device;
  if (!raw.deviceCode.empty()) {
    char* end = nullptr;
    // Base 0 takes the notation from the prefix: "0x86", "134" and "0206" (octal) all give 134.
    const unsigned long code = std::strtoul(raw.deviceCode.c_str(), &end, 0);
    // A character left over, as in "0x86z", refuses the text, and so does one with no digits,
    // where end stays at the start. The range test must come before the cast: 0x186 would
    // otherwise shrink to 0x86 and pass. "-1" wraps to a huge number and fails the same test.
    if (*end != '\0' || code > 0xFF || !InDeviceCodeExtension(static_cast<uint8_t>(code))) {
      std::fprintf(stderr, "tarvex-target: --device-code takes a code of the extension, 0x%02X to 0x%02X, not \"%s\"\n",
                   kDeviceCodesExtended.first, kDeviceCodesExtended.last, raw.deviceCode.c_str());
      return false;
    }
    raw.options.device.deviceCode = static_cast<int16_t>(code);
  }
  // Emptied first, so that nothing set beforehand is asked for as well. With "none" alone it stays
  // empty.
  raw.options.wants.clear();
  // Order and repeats are kept: "lock,flash,flash" gives three entries in that order. "none"
  // counts only by itself; in "flash,none" it reaches the error branch.
  for (const std::string& want : raw.wants) {
    if (want == "flash") {
      raw.options.wants.push_back(Wanted::Flash);
    } else if (want == "eeprom") {
      raw.options.wants.push_back(Wanted::Eeprom);
    } else if (want == "lock") {
      raw.options.wants.push_back(Wanted::LockBits);
    } else if (want == "none" && raw.wants.size() == 1) {
    } else {
      std::fprintf(stderr, "tarvex-target: --wants takes flash, eeprom and lock (or none), not \"%s\"\n",
                   want.c_str());
      return false;
    }
  }
  return true;
}

// Plays every session on the open link; the exit status.
int PlaySessions(tarvex::PtyLink& link, const tarvex::TargetOptions& options) {
  using namespace tarvex;
  std::string error;
  for (uint32_t k = 1; k <= options.sessions; ++k) {
    // A fresh Bootloader for each session on the same link, so nothing held in the board object
    // carries over while the host keeps one port. k counts from 1 and also names the session's
    // folder.
    Bootloader board(link, options, k);
    SessionEnd end = board.Play();
    std::string dir = options.sessions > 1 ? options.outDir + "/session-" + std::to_string(k) : options.outDir;
    std::string result = end == SessionEnd::Done       ? "ok"
                         : end == SessionEnd::Vanished ? "vanished"
                                                       : "failed: " + board.Error();
    // Comes before the files are written, so the host does not see the port linger while the disk
    // is busy. The link object is still asked for its path after this.
    if (end == SessionEnd::Vanished) link.Vanish();
    // Runs whatever the session's end was, with the outcome in result. If the writing fails, that
    // decides the exit status: even a vanished session then gives 1 instead of 3.
    if (!WriteSessionFiles(board, options, link.SlavePath(), dir, result, error)) {
      std::fprintf(stderr, "tarvex-target: %s\n", error.c_str());
      return kExitFailed;
    }
    // The first session that is not Done ends the run: with --sessions 3 and a failure in the
    // second, the third is not played and DONE is not printed.
    if (end != SessionEnd::Done) {
      std::fprintf(stderr, "tarvex-target: session %u: %s\n", k, board.Error().c_str());
      if (end == SessionEnd::Failed && (board.EndedSilent() || link.Garbles(link.HostBaud()))) {
        // A board on a garbled line has no way to tell the host anything, and one that
        // refused the lock bits runs its application: it stays on the line, silent,
        // until the host gives up on it, as a real one would.
        std::fflush(stderr);
        // Seconds to nanoseconds: 30 becomes 30,000,000,000. A timeout of 0 means no limit; half
        // of INT64_MAX is about 146 years and leaves room to add a clock reading without overflow.
        link.WaitForHostToLeave(options.timeoutS > 0 ? static_cast<int64_t>(options.timeoutS * 1e9) : INT64_MAX / 2);
      }
      return end == SessionEnd::Vanished ? kExitVanished : kExitFailed;
    }
  }
  std::printf("DONE\n");
  // Output to a pipe is held in a buffer; unflushed, the line would reach a waiting script only at
  // exit, after the wait below of up to half a second.
  std::fflush(stdout);
  // Give the host a moment to take the last byte before the line goes away.
  link.WaitForHostToLeave(500'000'000);
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual bootloader target on a pseudo-terminal", "tarvex-target"};
  // The two literals are joined at compile time, so TARVEX_VERSION must be a macro that expands to
  // a string literal.
  app.set_version_flag("--version", "tarvex-target " TARVEX_VERSION);
  RawOptions raw;
  AddOptions(app, raw);
  try {
    // CLI11 reports help and version as exceptions too, both derived from ParseError. Their
    // handlers must stay ahead of the general one, or --help would end with the usage status.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. Its return value is one of CLI11's own error numbers, so
    // it is dropped for the status the help text promises.
    app.exit(e);
    return kExitUsage;
  }
  // Ahead of the checks, so the list can be had without naming a device.
  if (raw.listDevices) {
    ListDevices();
    return kExitDone;
  }
  // This branch returns before CheckOptions, so --device, --device-code and --wants have no effect
  // with --board.
  if (!raw.board.empty()) {
    if (raw.caterina.portDir.empty()) {
      std::fprintf(stderr, "tarvex-target: --board caterina needs --port-dir\n");
      return kExitUsage;
    }
    // These options serve both kinds of board and are parsed once, into raw.options. An option
    // added for both needs its copy here too, or the Caterina board keeps its default.
    raw.caterina.outDir = raw.options.outDir;
    raw.caterina.timeoutS = raw.options.timeoutS;
    raw.caterina.sessions = raw.options.sessions;
    raw.caterina.verbose = raw.options.verbose;
    raw.caterina.board.erasePages = !raw.noPageErase;
    return tarvex::RunCaterinaBoard(raw.caterina);
  }
  // Before the link is opened, so a usage error ends with no pty made and no PTY line printed.
  if (!CheckOptions(raw)) return kExitUsage;

  tarvex::PtyLink link(raw.options.baud);
  std::string error;
  if (!link.Open(error)) {
    std::fprintf(stderr, "tarvex-target: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("PTY %s\n", link.SlavePath().c_str());
  // The host side learns the path from this line and the board waits for it to open the port: left
  // in the buffer, each would wait for the other.
  std::fflush(stdout);
  return PlaySessions(link, raw.options);
}
