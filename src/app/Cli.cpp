/*
 * Turns a tarvex-cli command line into one finished ProgramOptions and hands it to RunProgram, or
 * answers the listing, log and inspect commands by itself. Control runs from RunCli down: the Add
 * functions bind options to the fields of one CliArgs, a line without a command gets one from its
 * -U items, and the parse fills the fields. ApplyUpdates then maps -U items onto the same fields
 * that -f, -e, -o and --eeprom-out fill, and CompleteProgramOptions or CompleteBoardReadOptions
 * checks them and adds defaults from the window's settings. The checks depend on that order, since
 * later ones read what earlier ones stored. A check that fails returns false through Refuse, which
 * names the command held in refusingCommand, and RunCli then exits with the usage status.
 */
#include "Cli.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <CLI/CLI.hpp>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "ChipTable.h"
#include "Protocols.h"
#include "ImageFiles.h"
#include "LogYield.h"
#include "OutputModel.h"
#include "PortSelection.h"
#include "ReadOutput.h"
#include "SettingsFile.h"
#include "TarvexVersion.h"

namespace tarvex {
namespace {

// The window's settings: the port it last used, its rate, its protocol and its reset text.
struct WindowDefaults {
  std::string port;
  // Empty when the settings hold no rate at all, which lets ChooseBaud fall through to its
  // built-in default.
  std::optional<int32_t> baud;
  // Empty means the key is absent. An empty text means the key is there without a value;
  // ChooseProtocol treats that as a value and looks it up.
  std::optional<QString> protocol;  // [Comm] Protocol= as it stands
  std::string reset = kDefaultResetString;
  QString path;
};

WindowDefaults ReadWindowDefaults(const std::string& settingsPath) {
  WindowDefaults d;
  // The path is set before the file is loaded, because ChoosePorts names it in its message even
  // when there was nothing to load.
  d.path = settingsPath.empty() ? SettingsFilePath(QCoreApplication::applicationDirPath() + "/tarvex")
                                : QString::fromStdString(settingsPath);
  IniFile ini;
  // A settings file that does not load is no error here: port, baud and protocol stay empty and
  // the reset text stays kDefaultResetString.
  if (!ini.Load(d.path)) return d;
  d.port = ini.ReadString(kCommSection, kPortKey, QString()).toStdString();
  const int index = ini.ReadInteger(kCommSection, kBaudIndexKey, -1);
  // ReadInteger gives -1 both for an absent key and for a stored -1, so the text is read as well
  // to tell them apart. Only an absent or empty key leaves baud unset; any other value goes
  // through BaudTable::Rate.
  if (index != -1 || !ini.ReadString(kCommSection, kBaudIndexKey, QString()).isEmpty()) {
    d.baud = BaudTable::Rate(index);
  }
  d.reset = ini.ReadString(kProtocolSection, kResetKey, QString::fromLatin1(kDefaultResetString)).toStdString();
  // A fallback that no one types as a protocol name marks the absent key. With an empty fallback,
  // a missing Protocol= and an empty one would look the same.
  const QString absent = QStringLiteral("\x01");
  if (const QString protocol = ini.ReadString(kCommSection, kProtocolKey, absent); protocol != absent) {
    d.protocol = protocol;
  }
  return d;
}

std::string RateList() {
  std::string list;
  // The separator goes in front of each rate but the first, so the list ends without a comma and
  // an empty table gives an empty text.
  for (int32_t rate : BaudTable::kRates) list += (list.empty() ? "" : ", ") + std::to_string(rate);
  return list;
}

// Replaces the whole file, also with nothing when bytes is empty. False means that the file could
// not be opened or that not everything was written; in the second case a partial file may remain.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers, so a full disk may show only when the rest is flushed. Closing before the
  // state is tested lets such a failure reach the return value.
  out.close();
  return static_cast<bool>(out);
}

// Splits the failures as the exit status texts do: a FileError gives kExitFailed, while every
// other outcome but Read, such as Missing, counts as bad usage.
int InspectExit(LoadOutcome outcome) {
  switch (outcome) {
    case LoadOutcome::Read: return kExitOk;
    case LoadOutcome::FileError: return kExitFailed;
    default: return kExitUsage;
  }
}

// Loads the image through ImageFiles, lists its pages and, when binOut is named, lays them out as
// one flat binary. A page record is the page number in two bytes, high byte first, followed by
// pageSize data bytes. The caller must have checked pageSize with IsSupportedPageSize.
int InspectFlash(const std::string& file, uint32_t pageSize, const std::string& binOut, ImageFormat format) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.SetFormat(format);
  images.NameFile(ImageKind::Flash, file);
  const LoadOutcome outcome = images.LoadFlashHex(FileAnnouncement::Open, true, pageSize);
  // The loader's messages are printed before the outcome is looked at, so a failed load still
  // shows what it had to say.
  for (const std::string& line : outputs.Messages()) std::printf("%s\n", line.c_str());
  if (outcome == LoadOutcome::Missing) std::fprintf(stderr, "tarvex-cli: %s does not exist\n", file.c_str());
  if (outcome != LoadOutcome::Read) return InspectExit(outcome);

  uint32_t endPage = 0;
  for (int32_t k = 0; k < images.PageCount(); ++k) {
    const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
    // Record bytes 0x01 0x02 give page 1 * 256 + 2 = 258; with 128-byte pages that prints as
    // address 0x08100.
    const uint32_t page = record[0] * 256u + record[1];
    std::printf("Page #%u at 0x%05X\n", page, page * pageSize);
    // Keeps one past the highest page number seen, so the size of the binary does not depend on
    // the order of the records.
    endPage = std::max(endPage, page + 1);
  }
  std::printf("%d pages of %u bytes\n", images.PageCount(), pageSize);
  if (!binOut.empty()) {
    // Pages without a record stay 0xFF, the value of erased flash. With records for pages 0 and 2
    // of 128 bytes, the file has 384 bytes and bytes 128 to 255 are 0xFF.
    std::vector<uint8_t> image(static_cast<size_t>(endPage) * pageSize, 0xFF);
    for (int32_t k = 0; k < images.PageCount(); ++k) {
      const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
      const uint32_t page = record[0] * 256u + record[1];
      // The data starts after the two page number bytes. The target always fits, since endPage is
      // greater than every page number in the records.
      std::copy_n(record + 2, pageSize, image.begin() + static_cast<size_t>(page) * pageSize);
    }
    if (!WriteFileBytes(binOut, image)) {
      std::fprintf(stderr, "tarvex-cli: cannot write %s\n", binOut.c_str());
      return kExitUsage;
    }
  }
  return kExitOk;
}

// The EEPROM counterpart of InspectFlash. Its records each carry one byte with its address, so
// there are no gaps to fill, and the file written for recordsOut is the records joined in their
// order and not a memory image.
int InspectEeprom(const std::string& file, const std::string& recordsOut, ImageFormat format) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.SetFormat(format);
  images.NameFile(ImageKind::Eeprom, file);
  const LoadOutcome outcome = images.LoadEepromHex(FileAnnouncement::Open, true);
  for (const std::string& line : outputs.Messages()) std::printf("%s\n", line.c_str());
  if (outcome == LoadOutcome::Missing) std::fprintf(stderr, "tarvex-cli: %s does not exist\n", file.c_str());
  if (outcome != LoadOutcome::Read) return InspectExit(outcome);

  std::vector<uint8_t> records;
  for (uint32_t k = 0; k < images.EepromRecordCount(); ++k) {
    const uint8_t* r = images.EepromRecord(k);
    // The address is two bytes, high byte first, and the value follows: 0x01 0x0A 0x5F prints as
    // byte 266 = 0x5F.
    std::printf("Byte #%u = 0x%02X\n", r[0] * 256u + r[1], r[2]);
    records.insert(records.end(), r, r + kEepromRecordSize);
  }
  std::printf("%u records\n", images.EepromRecordCount());
  if (!recordsOut.empty() && !WriteFileBytes(recordsOut, records)) {
    std::fprintf(stderr, "tarvex-cli: cannot write %s\n", recordsOut.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

std::string Hex4(quint16 value) {
  // A 16-bit value has at most four hex digits, so with its terminating zero it fits the buffer.
  // Padding to four keeps USB ids in their usual form, 0x403 as 0403.
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// With json set, each port is one compact object on its own line, so a script can read the output
// line by line; no ports then means no output. The table is for people and puts a dash where a
// port has no value. Finding no port is a success in both forms.
int ListPorts(bool json) {
  SystemPortLister lister;
  const QList<SerialPortEntry> ports = lister.ListPorts();
  if (json) {
    for (const SerialPortEntry& p : ports) {
      QJsonObject o;
      o["port"] = p.portName;
      o["device"] = p.systemLocation;
      // The key is always there: a port without both ids gets null and not a missing key, so that
      // readers can rely on the same set of keys in every object.
      o["usb"] = p.vendorId && p.productId ? QString::fromStdString(Hex4(*p.vendorId) + ":" + Hex4(*p.productId))
                                           : QJsonValue(QJsonValue::Null);
      o["serial"] = p.serialNumber;
      o["description"] = p.description;
      std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    }
    return kExitOk;
  }
  if (ports.isEmpty()) {
    std::printf("no serial ports found (a USB adapter shows up as ttyUSB0 or ttyACM0 once plugged in)\n");
    return kExitOk;
  }
  std::printf("%-12s %-18s %-9s %-16s %s\n", "PORT", "DEVICE", "USB", "SERIAL", "DESCRIPTION");
  for (const SerialPortEntry& p : ports) {
    std::string usb = p.vendorId && p.productId ? Hex4(*p.vendorId) + ":" + Hex4(*p.productId) : "-";
    std::printf("%-12s %-18s %-9s %-16s %s\n", p.portName.toStdString().c_str(),
                p.systemLocation.toStdString().c_str(), usb.c_str(),
                p.serialNumber.isEmpty() ? "-" : p.serialNumber.toStdString().c_str(),
                p.description.isEmpty() ? "-" : p.description.toStdString().c_str());
  }
  return kExitOk;
}

std::string SizeText(uint32_t bytes) {
  // Only whole multiples of 1024 are shown in KB, so nothing is rounded: 32768 gives 32 KB, 512
  // gives 512 B.
  return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KB" : std::to_string(bytes) + " B";
}

// The protocols --protocol takes, in the window's order; the shell completions are made from it.
int ListProtocols() {
  std::printf("%-9s %-10s %s\n", "PROTOCOL", "ALSO", "BOARDS");
  for (const ProtocolRow& row : Protocols()) {
    // The names are copied into std::string because %s needs a terminated text. The temporaries
    // live until printf has returned, so their c_str() pointers hold for the whole call.
    std::printf("%-9s %-10s %s\n", std::string(row.name).c_str(),
                row.otherNames.empty() ? "-" : std::string(row.otherNames).c_str(), std::string(row.boards).c_str());
  }
  return kExitOk;
}

// The chips -p takes, smallest flash first; the shell completions are made from it.
int ListParts() {
  // Sorts a copy, so the order of the chip table itself is left alone.
  std::vector<Chip> chips(AllChips().begin(), AllChips().end());
  std::stable_sort(chips.begin(), chips.end(), [](const Chip& a, const Chip& b) {
    // Chips with equal flash are ordered by name, which keeps the list the same from run to run
    // however the table is arranged.
    return a.flashBytes != b.flashBytes ? a.flashBytes < b.flashBytes : a.name < b.name;
  });
  std::printf("%-7s %-11s %-10s %-7s %-5s %s\n", "PART", "CHIP", "SIGNATURE", "FLASH", "PAGE", "EEPROM");
  for (const Chip& chip : chips) {
    std::printf("%-7s %-11s %-10s %-7s %-5u %s\n", std::string(chip.part).c_str(), std::string(chip.name).c_str(),
                SignatureText(chip.signature).c_str(), SizeText(chip.flashBytes).c_str(), chip.pageBytes,
                SizeText(chip.eepromBytes).c_str());
  }
  return kExitOk;
}

// "tarvex (ours), stk500v1 or arduino (Optiboot and the older Arduino bootloaders: ...), ...".
std::string ProtocolHelp() {
  std::string help;
  for (const ProtocolRow& row : Protocols()) {
    if (!help.empty()) help += ", ";
    help += std::string(row.name);
    if (!row.otherNames.empty()) help += " or " + std::string(row.otherNames);
    help += " (" + std::string(row.boards) + ")";
  }
  return help;
}

// CLI11's own check names the largest double in its message.
CLI::Validator NotNegative(const std::string& what) {
  // The lambda holds its own copy of what, since CLI11 keeps the validator long after this call
  // has returned. CLI11 takes an empty text as accepted and any other text as the error to show.
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || value < 0) return text + " is not " + what + " (0 or more)";
        return std::string();
      },
      ">= 0");
}

}  // namespace

// Turns modes 1 to 4, application section first, into the zero-based choices of LockSelection:
// "1,3" gives 0 and 2. Nothing is trimmed or guessed, so "1, 3", "1", "5,1" and "1,3,4" all give
// nullopt; in the last, the part after the first comma is "3,4", which is not one character.
std::optional<LockSelection> ParseLockModes(const std::string& text) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const auto mode = [](const std::string& part) -> std::optional<int> {
    if (part.size() != 1 || part[0] < '1' || part[0] > '4') return std::nullopt;
    return part[0] - '1';
  };
  const auto app = mode(text.substr(0, comma));
  const auto boot = mode(text.substr(comma + 1));
  if (!app || !boot) return std::nullopt;
  return LockSelection{*app, *boot};
}

namespace {

// Everything the parser fills, for the steps that follow it.
struct CliArgs {
  // Options bound to options.* are written straight into what RunProgram receives. The other
  // fields hold raw text or numbers that the Choose functions still have to check and convert.
  ProgramOptions options;
  std::string lockText;
  std::string settingsPath;
  std::string resetLineText;
  std::string nextBoardText;
  // This default counts for program only. CompleteBoardReadOptions asks whether --protocol was
  // given and otherwise takes stk500v1.
  std::string protocolText = "tarvex";
  std::string formatText = "auto";
  bool noVerify = false;
  // Wider than the rate that is used in the end, so a number beyond 32 bits still arrives whole
  // and ChooseBaud can refuse it by name. Zero is no mark for "not given"; the option's count
  // tells that.
  int64_t baud = 0;
  bool quiet = false;
  bool verbose = false;
  bool portsJson = false;
  std::string inspectFlash;
  std::string inspectEeprom;
  std::string binOut;
  std::string recordsOut;
  uint32_t pageSize = 0;
  // avrdude's spellings: -U items, -C (its configuration file) and -D (no chip erase).
  std::vector<std::string> updates;
  std::string avrdudeConfig;
  bool noErase = false;
  std::vector<std::string> notes;  // what those became, said with -v
  // The bench: serial numbers and the production log.
  std::string serialStart;
  std::string serialAt;
  std::string serialFormat = "u32le";
  uint64_t serialStep = 1;
  std::string logPath;
  // The file to evaluate, apart from logPath, which is the file that program appends to.
  std::string logShown;  // tarvex-cli log FILE
  CLI::App* log = nullptr;

  CLI::App* program = nullptr;
  CLI::App* read = nullptr;
  CLI::App* verify = nullptr;
  // Set by RunCli after the parse. Until then it is null, so functions that ask it for counts,
  // such as ChooseBaud and ApplyUpdates, must run later.
  CLI::App* command = nullptr;  // the one of program, read, verify given
  CLI::App* ports = nullptr;
  CLI::App* inspect = nullptr;
  CLI::App* parts = nullptr;
  CLI::App* protocols = nullptr;
  // These options are kept because their count is asked after the parse; the reset option has no
  // variable bound to it at all, so its text can be had only from here.
  CLI::Option* resetOption = nullptr;
  CLI::Option* inspectFlashOption = nullptr;
  CLI::Option* inspectEepromOption = nullptr;
};

constexpr const char* kExitCodes =
    "Exit status: 0 when every target on every port got everything asked for; 1 when a target or a port failed; "
    "2 for bad usage or a HEX file that is missing, unreadable or broken (nothing is sent).\n";

constexpr const char* kFlashFileHelp = "Flash image: Intel HEX or ELF (told by its contents); raw binary when the name ends in .bin or with --format bin";
constexpr const char* kEepromFileHelp =
    "EEPROM image: Intel HEX, or ELF (its .eeprom section: the same file as -f will do); raw binary when the name ends in .bin or with --format bin";

// The commands that use this all write to the one formatText; that works because a line runs a
// single command. The member check leaves only the four names that FormatOf can tell apart.
void AddFormatOption(CLI::App& command, CliArgs& a) {
  command
      .add_option("--format", a.formatText,
                  "How -f and -e are read: auto (ELF by its first bytes, raw by a .bin name, else Intel HEX), hex, elf, or bin (raw bytes "
                  "from address 0)")
      ->check(CLI::IsMember({"auto", "hex", "elf", "bin"}))
      ->capture_default_str();
}

// Everything but the three named formats means auto, so a new name in AddFormatOption also needs a
// case here, or it would quietly be read as auto.
ImageFormat FormatOf(const std::string& text) {
  return text == "hex" ? ImageFormat::Hex : text == "elf" ? ImageFormat::Elf : text == "bin" ? ImageFormat::Bin
                                                                                              : ImageFormat::Auto;
}

// The port, its rate and reset line, and the board's protocol and chip: the same
// for every command that talks to a board.
void AddBoardOptions(CLI::App* command, CliArgs& a, bool program) {
  ProgramOptions& o = a.options;
  CLI::Option* port =
      command->add_option("-P,--port", o.ports,
                          program ? "Serial port (ttyUSB0, COM3, /dev/pts/4); repeat for more ports. Default: the "
                                    "window's port"
                                  : "Serial port (ttyUSB0, COM3, /dev/pts/4). Default: the window's port")
          ->expected(1);
  // program serves several ports, so each further -P adds to o.ports instead of being refused as a
  // repetition.
  if (program) port->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_option("-b,--baud", a.baud,
                      "Baud rate, any the port accepts (the window offers " + RateList() +
                          "). Default: 115200, or the window's rate with --settings");
  // Taken as plain text; ChooseResetLine checks it, so that its refusal reads like the others.
  command->add_option("--reset-line", a.resetLineText,
                      program ? "Pulse DTR or RTS for about 50 ms once the port is open (boards that reset by the "
                                "line). Default: none, RTS held off; DTR with --protocol stk500v1 or stk500v2"
                              : "The line that resets the board: DTR or RTS, pulsed for about 50 ms. Default: DTR (AVR109: "
                                "none, the 1200-baud touch starts its bootloader)")
      ->type_name("dtr|rts");
  command->add_flag("--json", o.json,
                    program ? "One JSON object per target served, and one per port that fails"
                            : "One JSON object for the board, or one for a port that fails");
  command->add_flag("-v,--verbose", a.verbose, "Add the log lines");
  command->add_flag("-q,--quiet", a.quiet, "Print only the results");
  command->add_option("--settings", a.settingsPath,
                      "The window's settings file: its port, rate, protocol and reset text become the defaults. "
                      "Without it only the port and the reset text come from the window's file");
  command->add_option("-c,--protocol", a.protocolText,
                      program ? "The bootloader's protocol: " + ProtocolHelp() + ". Default: "
                                "tarvex, or the window's protocol with --settings"
                              : "The bootloader's protocol: " + ProtocolHelp() + ". Default: stk500v1; tarvex (ours) "
                                "cannot read back")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // An unknown name is refused during the parse, with the list of names that are known.
            const std::optional<Protocol> protocol = ProtocolNamed(text);
            if (!protocol) return "unknown protocol " + text + ": one of " + ProtocolNameList(true);
            // CLI11 keeps what a validator leaves in its argument, so an alias is stored under the
            // protocol's main name: arduino becomes stk500v1. Later lookups and messages then deal
            // with one spelling.
            text = std::string(RowOf(*protocol).name);
            return std::string();
          },
          "PROTOCOL"));
  command->add_option("-p,--part", o.part,
                      "STK500v1, STK500v2 and AVR109: the chip the board must carry (m328p, m168, ...: `tarvex-cli parts` lists them)");
  command
      ->add_option("-U", a.updates,
                   "avrdude's MEMORY:OP:FILE[:FORMAT]: flash or eeprom; w (program), r (read) or v (verify); i (Intel "
                   "HEX), e (ELF), r (raw) or a (auto, the default). Repeatable; without a command it chooses one")
      ->type_name("MEM:OP:FILE[:F]")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // Bound only so that the line is accepted and ApplyUpdates can say that the file is not read.
  command->add_option("-C", a.avrdudeConfig, "avrdude's configuration file: taken and not read (nothing in it is needed)")
      ->type_name("FILE");
  command->add_flag("-D", a.noErase, "avrdude's no chip erase: taken; the chip is never erased as a whole");
}

// Gives every command that talks to a board the same connection options. The name decides the
// rest: only "program" gets the repeatable -P and the help texts for several targets.
CLI::App* AddBoardCommand(CLI::App& app, CliArgs& a, const char* name, const char* description, const char* footer) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(footer);
  AddBoardOptions(command, a, std::string(name) == "program");
  return command;
}

void AddProgramCommand(CLI::App& app, CliArgs& a) {
  ProgramOptions& o = a.options;
  CLI::App* program = AddBoardCommand(app, a, "program", "Serve the targets on the given ports", kExitCodes);
  program->add_option("-f,--flash", o.flashFile, kFlashFileHelp);
  program->add_option("-e,--eeprom", o.eepromFile, kEepromFileHelp);
  AddFormatOption(*program, a);
  program->add_option("-l,--lock", a.lockText, "Boot lock bits APP,BOOT: protection modes 1 to 4. Default: not sent");
  // Accepts zero or one value, so -r may stand alone. ChooseLockAndReset later tells "not given"
  // from "given without a text", and FindMissingValue lets it pass because its minimum is zero.
  a.resetOption = program->add_option("-r,--reset", "Send the reset text once the port is open (default the "
                                                    "window's, else RESET)")
                      ->expected(0, 1)
                      ->type_name("[TEXT]");
  program->add_option("-n,--count", o.count, "Targets to serve on each port (0: until interrupted)")
      ->check(NotNegative("a number of targets"))
      ->capture_default_str();
  program->add_option("--next-board", a.nextBoardText,
                      "STK500v1, STK500v2 and AVR109 with -n: how the next board comes. reset: the host resets it "
                      "on the port at once (a fixture, or the same board again; AVR109: its sketch's port is "
                      "touched again as soon as it is back); replug: its port goes away with each board and comes "
                      "back with the next (USB boards), nothing is reset on a port that stays. Default: reset, "
                      "and replug with AVR109")
      ->type_name("reset|replug");
  program->add_option("--timeout", o.timeoutS, "Give up after S seconds without a request (0: never)")
      ->check(NotNegative("a number of seconds"))
      ->capture_default_str();
  program->add_flag("--allow-no-eof", o.allowNoEof,
                    "Program HEX files that have no end-of-file record (otherwise refused: they may be cut short)");
  program->add_flag("-V,--no-verify", a.noVerify, "STK500v1, STK500v2 and AVR109: do not read the written pages back");
  // Kept as text, since ParseSerialNumber also takes hexadecimal and gives its own reasons. The
  // options that depend on --serial are tied to it in ChooseBench and not here.
  program->add_option("--serial", a.serialStart,
                      "Number every board: START is the first number when --serial-file does not hold a larger one")
      ->type_name("START");
  program->add_option("--serial-at", a.serialAt, "Where the number goes: eeprom:ADDR or flash:ADDR (decimal or 0x)")
      ->type_name("MEM:ADDR");
  program->add_option("--serial-format", a.serialFormat,
                      "How it is written: u32le, u32be, u16le, u16be (binary), dec:WIDTH or hex:WIDTH (ASCII digits)")
      ->type_name("FORMAT")
      ->capture_default_str();
  program->add_option("--serial-step", a.serialStep, "From one board's number to the next")->capture_default_str();
  program->add_option("--serial-file", o.bench.counterFile,
                      "The counter file: it holds the next number and is shared safely by every port and process")
      ->type_name("FILE");
  program->add_option("--log", a.logPath,
                      "Append one record per board to FILE (JSON Lines; CSV when the name ends in .csv)")
      ->type_name("FILE");
  a.program = program;
}

constexpr const char* kReadExitCodes =
    "Exit status: 0 when the board was read (or is equal to the files); 1 when the board or the port failed, or "
    "differs from the files; 2 for bad usage, an output that cannot be written or a file that is missing, "
    "unreadable or broken (nothing is read).\n";

void AddReadCommand(CLI::App& app, CliArgs& a) {
  ProgramOptions& o = a.options;
  CLI::App* read = AddBoardCommand(app, a, "read", "Read a board's flash (and EEPROM) into files; STK500v1, STK500v2 and AVR109 bootloaders",
                                   kReadExitCodes);
  read->add_option("-o,--output", o.flashOut,
                   "The whole flash, the bootloader's section too: Intel HEX (erased runs left out), or every "
                   "byte when the name ends in .bin");
  read->add_option("--eeprom-out", o.eepromOut, "The whole EEPROM, every byte: Intel HEX, or raw with .bin");
  a.read = read;
}

void AddVerifyCommand(CLI::App& app, CliArgs& a) {
  ProgramOptions& o = a.options;
  CLI::App* verify = AddBoardCommand(app, a, "verify",
                                     "Compare a board with files, writing nothing; STK500v1, STK500v2 and AVR109 bootloaders", kReadExitCodes);
  verify->add_option("-f,--flash", o.flashFile, kFlashFileHelp);
  verify->add_option("-e,--eeprom", o.eepromFile, kEepromFileHelp);
  AddFormatOption(*verify, a);
  verify->add_flag("--allow-no-eof", o.allowNoEof, "Take HEX files that have no end-of-file record");
  a.verify = verify;
}

void AddLogCommand(CLI::App& app, CliArgs& a) {
  a.log = app.add_subcommand("log", "Print the yield of a production log: good and failed boards, per port and per image");
  a.log->add_option("FILE", a.logShown, "The log (--log of program)")->required();
}

// Gives kExitUsage when the log cannot be read at all. Damaged entries do not stop the count: the
// yield of the others goes to stdout, the damage to stderr, and the status is then kExitFailed, so
// a script notices that the figures are incomplete.
int RunLog(const CliArgs& a) {
  LogRead read;
  std::string why;
  if (!ReadProductionLog(a.logShown, read, why)) {
    std::fprintf(stderr, "tarvex-cli log: %s\n", why.c_str());
    return kExitUsage;
  }
  for (const std::string& line : YieldLines(a.logShown, CountYield(read.records))) std::printf("%s\n", line.c_str());
  for (const std::string& damaged : read.damaged) {
    std::fprintf(stderr, "tarvex-cli log: %s: %s\n", a.logShown.c_str(), damaged.c_str());
  }
  return read.damaged.empty() ? kExitOk : kExitFailed;
}

void AddPortsCommand(CLI::App& app, CliArgs& a) {
  a.ports = app.add_subcommand("ports", "List the serial ports");
  a.ports->add_flag("--json", a.portsJson, "One JSON object per port");
}

void AddPartsCommand(CLI::App& app, CliArgs& a) {
  a.parts = app.add_subcommand("parts", "List the chips -p takes, with their signatures and sizes");
  a.protocols = app.add_subcommand("protocols", "List the protocols --protocol takes, with their other names");
}

void AddInspectCommand(CLI::App& app, CliArgs& a) {
  CLI::App* inspect =
      app.add_subcommand("inspect", "Read an image file as a request would and show what would be sent");
  CLI::Option* fOpt = inspect->add_option("-f,--flash", a.inspectFlash, kFlashFileHelp);
  CLI::Option* eOpt = inspect->add_option("-e,--eeprom", a.inspectEeprom, kEepromFileHelp);
  AddFormatOption(*inspect, a);
  CLI::Option* psOpt = inspect->add_option("--page-size", a.pageSize, "Target page size in bytes (32, 64, 128, 256)");
  CLI::Option* binOpt = inspect->add_option("--bin", a.binOut, "Write the flash as the chip would hold it");
  CLI::Option* recOpt = inspect->add_option("--records", a.recordsOut, "Write the EEPROM records as they would be sent");
  // One run inspects one memory. The needs below run one way: -f cannot do without --page-size,
  // and --bin and --records each call for the image they are made from.
  fOpt->excludes(eOpt);
  fOpt->needs(psOpt);
  binOpt->needs(fOpt);
  recOpt->needs(eOpt);
  a.inspect = inspect;
  a.inspectFlashOption = fOpt;
  a.inspectEepromOption = eOpt;
}

int RunInspect(const CliArgs& a) {
  // The parser's rules tie options to each other but do not demand that one of -f and -e is there,
  // so that is checked here.
  if (a.inspectFlashOption->count() == 0 && a.inspectEepromOption->count() == 0) {
    std::fprintf(stderr, "tarvex-cli inspect: give -f FILE --page-size N or -e FILE\n");
    return kExitUsage;
  }
  if (a.inspectFlashOption->count() > 0) {
    // Must come before InspectFlash, which divides the image into pages of this size and
    // multiplies page numbers by it.
    if (!ImageFiles::IsSupportedPageSize(a.pageSize)) {
      std::fprintf(stderr, "tarvex-cli inspect: --page-size must be 32, 64, 128 or 256\n");
      return kExitUsage;
    }
    return InspectFlash(a.inspectFlash, a.pageSize, a.binOut, FormatOf(a.formatText));
  }
  return InspectEeprom(a.inspectEeprom, a.recordsOut, FormatOf(a.formatText));
}

// The command refusals are said for: program, read or verify.
std::string refusingCommand = "program";

// Always returns false, so that a check can report and fail in a single return statement.
bool Refuse(const std::string& why) {
  std::fprintf(stderr, "tarvex-cli %s: %s\n", refusingCommand.c_str(), why.c_str());
  return false;
}

// Ports given with -P replace the remembered one, which serves only when none is given. Unlike the
// rate and the protocol, it is used without --settings too. Afterwards o.ports is not empty and
// names no device twice.
bool ChoosePorts(ProgramOptions& o, const WindowDefaults& defaults) {
  if (o.ports.empty()) {
    if (defaults.port.empty()) {
      return Refuse("no port given (-P) and none remembered in " + defaults.path.toStdString() +
                    ": `tarvex-cli ports` lists the ports");
    }
    o.ports.push_back(defaults.port);
  }
  // ttyUSB0 and /dev/ttyUSB0 are one port, and so is a link to it (/dev/serial/by-id/...).
  for (size_t i = 0; i < o.ports.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Each port is compared with those before it, by device and not by text, as two sessions on
      // one device would disturb each other.
      if (SamePortDevice(QString::fromStdString(o.ports[i]), QString::fromStdString(o.ports[j]))) {
        // The second spelling is added only when it differs: -P ttyUSB0 -P /dev/ttyUSB0 says that
        // /dev/ttyUSB0 is given twice (as ttyUSB0), while the same text twice needs no
        // explanation.
        const std::string also = o.ports[i] == o.ports[j] ? std::string() : " (as " + o.ports[j] + ")";
        return Refuse("port " + o.ports[i] + " given twice" + also);
      }
    }
  }
  return true;
}

// The rate is the operator's choice (-b), or the window's when its settings file
// was named (--settings), or 115200: never a rate nobody chose.
bool ChooseBaud(CliArgs& a, const WindowDefaults& defaults) {
  ProgramOptions& o = a.options;
  // Asks the command that was used, since each board command has its own --baud on the same
  // variable. Going by the count means that -b 0 is refused instead of passing for "not given".
  if (a.command->count("--baud") > 0) {
    // The range is checked on the wide number, before the cast below narrows it to 32 bits.
    if (a.baud <= 0 || a.baud > std::numeric_limits<int32_t>::max()) {
      return Refuse(std::to_string(a.baud) + " baud is not a rate: give a rate in bit/s, such as 115200 or 250000");
    }
    o.baud = static_cast<int32_t>(a.baud);
    o.baudSource = "-b";
  } else if (!a.settingsPath.empty() && defaults.baud) {
    o.baud = *defaults.baud;
    o.baudSource = "the window's settings, " + defaults.path.toStdString();
  } else {
    o.baud = kDefaultCliBaud;
    o.baudSource = "default";
  }
  return true;
}

bool ChooseResetLine(CliArgs& a) {
  // Without --reset-line the option is left as it was, so that the default for the protocol can
  // still apply.
  if (a.command->count("--reset-line") > 0) {
    if (a.resetLineText == "dtr") a.options.resetLine = ResetLine::Dtr;
    else if (a.resetLineText == "rts") a.options.resetLine = ResetLine::Rts;
    else return Refuse("--reset-line wants dtr or rts, not " + a.resetLineText);
  }
  return true;
}

bool ChooseLockAndReset(CliArgs& a, const WindowDefaults& defaults) {
  ProgramOptions& o = a.options;
  // lockBits stays false unless -l was given and valid. CompleteProgramOptions relies on it to
  // tell whether lock bits alone give the run something to do.
  if (a.program->count("--lock") > 0) {
    const auto modes = ParseLockModes(a.lockText);
    if (!modes) return Refuse("-l wants APP,BOOT with modes 1 to 4, such as 1,3");
    o.lockBits = true;
    o.lockChoice = *modes;
  }
  if (a.resetOption->count() > 0) {
    const std::vector<std::string>& given = a.resetOption->results();
    // A bare -r and -r with an empty text both take the window's reset text, which is itself the
    // built-in one when the settings have none. Without -r, o.reset stays unset and ChooseProtocol
    // has nothing to object to.
    o.reset = given.empty() || given[0].empty() ? defaults.reset : given[0];
  }
  return ChooseResetLine(a);
}

bool ChoosePart(const ProgramOptions& o) {
  // An empty part means that no particular chip is demanded, and it passes.
  if (!o.part.empty() && !FindChip(o.part)) {
    std::string known;
    for (const Chip& chip : AllChips()) known += (known.empty() ? "" : ", ") + std::string(chip.part);
    return Refuse("unknown part " + o.part + "; known: " + known);
  }
  return true;
}

// The protocol is --protocol, or the window's with --settings (as the rate), or ours.
bool ChooseProtocol(CliArgs& a, const WindowDefaults& defaults) {
  ProgramOptions& o = a.options;
  // The wording matters beyond messages: the start of this text is tested below, "default" for
  // arduinoHint and "the window's" for the note on refusals. Change the words here and those tests
  // must change with them.
  std::string source = "default";
  if (a.program->count("--protocol") > 0) {
    source = "--protocol";
  } else if (!a.settingsPath.empty() && defaults.protocol) {
    const std::optional<Protocol> named = ProtocolNamed(defaults.protocol->toStdString());
    const std::string path = defaults.path.toStdString();
    // A name from the settings is turned into its main spelling, as the option's validator does
    // for --protocol. An unknown one leaves protocolText alone and is mentioned in the source
    // text.
    if (named) {
      a.protocolText = std::string(RowOf(*named).name);
      source = "the window's settings, " + path;
    } else {
      // The window takes such a value as ours too.
      source = "default: Protocol=" + defaults.protocol->toStdString() + " in " + path + " is no protocol";
    }
  }
  o.protocol = ProtocolNamed(a.protocolText).value_or(Protocol::Tarvex);
  // -c arduino is stk500v1: the messages name the protocol, not the spelling.
  a.protocolText = std::string(RowOf(o.protocol).name);
  o.protocolNote = "protocol " + a.protocolText + " (" + source + ")";
  // True when our protocol was chosen by nobody, which includes a settings value that names no
  // protocol, as that source also begins with "default".
  o.arduinoHint = o.protocol == Protocol::Tarvex && source.rfind("default", 0) == 0;
  // A refusal the window's protocol brought about says where it came from.
  const std::string from = source.rfind("the window's", 0) == 0 ? " (the protocol from " + source + ")" : "";
  o.verify = !a.noVerify;
  // Both options concern reading the chip or its pages back, so they are refused with our protocol
  // instead of being ignored.
  if (o.protocol == Protocol::Tarvex && (!o.part.empty() || a.noVerify)) {
    return Refuse("-p and --no-verify go with --protocol stk500v1, stk500v2, avr109 or auto");
  }
  if (!ChoosePart(o)) return false;
  // Without board after board, only a count of exactly 1 is accepted; 0, which means until
  // interrupted, is refused too.
  if (!RowOf(o.protocol).boardAfterBoard && o.count != 1) {
    return Refuse("--protocol " + a.protocolText + " serves one board per port (-n 1)" + from);
  }
  const ProtocolRow& row = RowOf(o.protocol);
  if (a.program->count("--next-board") > 0) {
    if (a.nextBoardText != "reset" && a.nextBoardText != "replug") {
      return Refuse("--next-board wants reset or replug, not " + a.nextBoardText);
    }
    if (!row.hostLed || !row.boardAfterBoard) {
      std::vector<std::string> taking;
      for (const ProtocolRow& r : Protocols()) {
        if (r.hostLed && r.boardAfterBoard) taking.emplace_back(r.name);
      }
      std::string names;
      for (size_t i = 0; i < taking.size(); ++i) {
        // Joins the names as a sentence would: a comma between them and "or" before the last, so
        // three names come out as "a, b or c" and a single one stands alone.
        names += (i == 0 ? "" : i + 1 == taking.size() ? " or " : ", ") + taking[i];
      }
      return Refuse("--next-board goes with --protocol " + names + ", whose boards the host resets" + from);
    }
    o.nextByReplug = a.nextBoardText == "replug";
  } else {
    // A USB board left plugged is programmed again only when asked (--next-board reset).
    o.nextByReplug = RowOf(o.protocol).touchStarted;
  }
  // This and the check of o.reset below read what ChooseLockAndReset has stored, so that function
  // has to run first.
  if (row.hostLed && !row.lockBits && o.lockBits) {
    return Refuse("lock bits (-l) cannot be set through an " + std::string(row.label) + " bootloader" + from);
  }
  if (row.hostLed && o.reset) {
    if (row.touchStarted) {
      return Refuse("-r is for our bootloader's applications; an " + std::string(row.label) +
                    " board is started in its bootloader by a 1200-baud touch of its port, which tarvex-cli gives "
                    "when the bootloader does not answer" + from);
    }
    return Refuse("-r is for our bootloader's applications; an " + std::string(row.label) +
                  " board is reset by a DTR pulse (--reset-line rts: RTS)" + from);
  }
  return true;
}

// The largest EEPROM of any chip known here.
uint32_t LargestEeprom() {
  // Stays 0 if the table has no chips, and every EEPROM address would then be outside.
  uint32_t most = 0;
  for (const Chip& chip : AllChips()) most = std::max(most, chip.eepromBytes);
  return most;
}

// Serial numbers and the log: every part of a number's setting checked before a
// port is opened, so that no board is touched by a bench that cannot number it.
bool ChooseBench(CliArgs& a) {
  ProgramOptions& o = a.options;
  BenchSetup& bench = o.bench;
  // Stored before the early return, because a log can be kept without numbering the boards.
  bench.logFile = a.logPath;
  const bool numbered = a.program->count("--serial") > 0;
  for (const char* name : {"--serial-at", "--serial-format", "--serial-step", "--serial-file"}) {
    // An option that only shapes a serial number is refused without --serial, so that nobody
    // believes the boards are being numbered when they are not.
    if (!numbered && a.program->count(name) > 0) return Refuse(std::string(name) + " goes with --serial START");
  }
  if (!numbered) return true;
  std::string why;
  const std::optional<uint64_t> start = ParseSerialNumber(a.serialStart);
  if (!start) return Refuse("--serial " + a.serialStart + " is not a number (decimal, or hexadecimal after 0x)");
  // The format comes before the place, since ParseSerialPlace needs it; the width of the number is
  // then known for the range check further down.
  const std::optional<SerialFormat> format = ParseSerialFormat(a.serialFormat, why);
  if (!format) return Refuse("--serial-format " + why);
  if (a.serialAt.empty()) return Refuse("--serial needs --serial-at eeprom:ADDR or flash:ADDR: where the number goes");
  const std::optional<SerialPlace> place = ParseSerialPlace(a.serialAt, *format, why);
  if (!place) return Refuse("--serial-at " + why);
  if (bench.counterFile.empty()) {
    return Refuse("--serial needs --serial-file FILE: the file that holds the next number, so that none is given twice");
  }
  // The step is unsigned, so this refuses just 0, with which every board would get the same
  // number.
  if (a.serialStep < 1) return Refuse("--serial-step must be 1 or more");
  if (*start > SerialMaximum(*format)) {
    return Refuse("--serial " + a.serialStart + " does not fit --serial-format " + a.serialFormat + " (at most " +
                  std::to_string(SerialMaximum(*format)) + ")");
  }
  const bool flash = place->memory == Memory::Flash;
  // The number is put into the image that is programmed, so the memory it goes to must have a file
  // of its own. An image for the other memory does not help.
  if (flash ? o.flashFile.empty() : o.eepromFile.empty()) {
    return Refuse("--serial-at " + a.serialAt + " puts the number into the " + (flash ? "flash" : "EEPROM") +
                  " image: give its file (" + (flash ? "-f" : "-e") + ")");
  }
  if (o.action != Action::Program) return Refuse("--serial numbers boards as they are programmed");
  // Outside the chip named (-p), or outside every chip known here.
  const std::optional<Chip> chip = o.part.empty() ? std::nullopt : FindChip(o.part);
  // Added in 64 bits, so a very high address cannot wrap round to a small end. With a 1024-byte
  // EEPROM, a 4-byte number at 1020 ends at 1024 and fits; at 1021 it ends at 1025 and is refused.
  const uint64_t end = uint64_t{place->address} + place->width;
  // With -p the limit is the chip's own memory. Without it the limit is the largest known, which
  // stops only addresses that no chip has.
  const uint64_t room = flash ? (chip ? chip->flashBytes : kMaxFlashImageBytes) : (chip ? chip->eepromBytes : LargestEeprom());
  if (end > room) {
    return Refuse("--serial-at " + a.serialAt + ": the number's " + std::to_string(place->width) + " bytes end at " +
                  std::to_string(end) + ", outside the " + std::to_string(room) + " bytes of " +
                  (chip ? "the " + std::string(chip->name) + "'s" : std::string("the largest chip's")) +
                  (flash ? " flash" : " EEPROM"));
  }
  // The setup is filled in only after everything above has passed, so a refused line leaves no
  // half-set numbering behind.
  bench.place = place;
  bench.format = *format;
  bench.start = *start;
  bench.step = a.serialStep;
  uint64_t next = 0;
  if (!SerialCounter(bench.counterFile).Next(bench.start, next, why)) return Refuse(why);
  // The limit is tested a second time because the next number may come from the counter file and
  // be larger than --serial: with u16le, a start of 1 passes above, but a stored 65536 does not
  // fit.
  if (next > SerialMaximum(*format)) {
    return Refuse("the next serial number, " + std::to_string(next) + " (" + bench.counterFile +
                  "), does not fit --serial-format " + a.serialFormat);
  }
  return true;
}

// Fills the options the parser could not; false (usage) with the reason said.
bool CompleteProgramOptions(CliArgs& a) {
  ProgramOptions& o = a.options;
  // Read even without --settings, because the port and the reset text come from the window's usual
  // file in any case.
  const WindowDefaults defaults = ReadWindowDefaults(a.settingsPath);
  if (!ChoosePorts(o, defaults) || !ChooseBaud(a, defaults) || !ChooseLockAndReset(a, defaults)) return false;
  if (a.quiet && a.verbose) return Refuse("-v and -q do not go together");
  o.verbosity = a.quiet ? -1 : (a.verbose ? 1 : 0);
  o.format = FormatOf(a.formatText);
  // Comes after ChooseLockAndReset, whose lock bits and reset text it checks against the protocol.
  if (!ChooseProtocol(a, defaults)) return false;
  // Lock bits alone are enough to program. A reset text or a count is not, since neither writes
  // anything.
  if (o.flashFile.empty() && o.eepromFile.empty() && !o.lockBits) {
    return Refuse("nothing to program: give -f, -e or -l");
  }
  // Comes last, so that the counter file is consulted only for a line that is otherwise in order.
  return ChooseBench(a);
}

bool LooksLikeOption(const std::string& token) {
  // A dash followed by a digit or a point is a negative number, and a lone dash is a plain word,
  // so -1, -.5 and - count as values; -f and --port count as options.
  return token.size() > 1 && token[0] == '-' && !std::isdigit(static_cast<unsigned char>(token[1])) &&
         token[1] != '.';
}

// What an option that wants a value was given instead: the next option, or
// nothing. The parser would take that option as the value ("-P --protocol" opened
// a port called --protocol; "-e -f app.hex", where other tools' -e erases the
// chip, took -f as the EEPROM file and then refused app.hex).
std::string MissingValueText(const CLI::App& command, const CLI::Option& option, const std::string& given,
                             const char* next) {
  const auto instead = [&](const std::string& what) {
    // A null next means that the line ended. For "-P --protocol" the result reads: -P needs a
    // port, but --protocol came where the port goes.
    return next ? ", but " + std::string(next) + " came where the " + what + " goes" : ", but nothing follows it";
  };
  if (option.check_name("--port")) {
    return given + " needs a port (ttyUSB0, COM3, /dev/pts/4)" + instead("port") +
           ": `tarvex-cli ports` lists the ports";
  }
  // Only program gets the hint about erasing, as -e in verify can hardly be meant that way; there
  // the general text below serves.
  if (option.check_name("--eeprom") && command.get_name() == "program") {
    return given + " names the EEPROM file to program (" + given + " FILE)" + instead("file") +
           ". There is no erase option: the bootloader erases each flash page as it writes it, so -f FILE alone "
           "programs the flash";
  }
  return given + " needs a value (" + option.get_type_name() + ")" + instead("value");
}

// Walks the line as the parser will, without storing a value, and returns the message for the
// first option that lacks one. commandName is filled only in that case. Unknown options are passed
// over and left for the parser to report.
std::optional<std::string> FindMissingValue(const CLI::App& app, int argc, char** argv, std::string& commandName) {
  const CLI::App* command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string token = argv[i];
    // After a bare -- nothing is an option any more, so nothing can lack its value.
    if (token == "--") break;
    if (command == nullptr) {
      // The filter that accepts everything is needed: called without one, get_subcommands lists
      // only the commands already parsed, and before the parse that is none.
      for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == token) command = sub;
      }
      continue;
    }
    if (!LooksLikeOption(token)) continue;
    // Looked up by the whole token, so forms that carry their own value, such as --port=COM3 or
    // -PCOM3, match no option name and are skipped.
    const CLI::Option* option = command->get_option_no_throw(token);
    if (option == nullptr || option->get_expected_min() == 0) continue;
    const bool last = i + 1 >= argc;
    if (!last && !LooksLikeOption(argv[i + 1])) {
      // Steps over the value, so that it is not examined as a token of its own.
      ++i;
      continue;
    }
    commandName = command->get_name();
    return MissingValueText(*command, *option, token, last ? nullptr : argv[i + 1]);
  }
  return std::nullopt;
}

// avrdude's -U MEMORY:OP:FILE[:FORMAT], as its users and the upload recipes write it.
struct UpdateItem {
  std::string text;  // as given, for messages
  bool flash = true;  // else the EEPROM
  char op = 0;        // w, r or v
  std::string file;
  char format = 'a';  // i, e, r or a (none given: a)
};

// Cuts at the first two colons and treats what follows as the file, with an optional format at its
// end. On failure it returns nullopt with the reason in why; on success why is untouched, the file
// is not empty, and op and format are letters from the known sets.
std::optional<UpdateItem> ParseUpdate(const std::string& text, std::string& why) {
  UpdateItem item;
  item.text = text;
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) {
    why = "-U " + text + " is not MEMORY:OP:FILE[:FORMAT], such as -U flash:w:sketch.hex:i";
    return std::nullopt;
  }
  const std::string memory = text.substr(0, first);
  const std::string op = text.substr(first + 1, second - first - 1);
  item.file = text.substr(second + 1);
  // A file name may hold colons (C:\...): only a one-letter last field is the format.
  if (const size_t last = item.file.rfind(':'); last != std::string::npos && last + 2 == item.file.size()) {
    item.format = item.file[last + 1];
    item.file.resize(last);
  }
  if (memory != "flash" && memory != "eeprom") {
    why = "unknown memory " + memory + " in -U " + text + ": flash or eeprom";
    return std::nullopt;
  }
  item.flash = memory == "flash";
  if (op != "w" && op != "r" && op != "v") {
    why = "unknown operation " + op + " in -U " + text + ": w (write), r (read) or v (verify)";
    return std::nullopt;
  }
  item.op = op[0];
  if (std::string("iera").find(item.format) == std::string::npos) {
    why = "format " + std::string(1, item.format) + " in -U " + text +
          " is not taken: i (Intel HEX), e (ELF), r (raw binary) or a (auto)";
    return std::nullopt;
  }
  // Tested after the format has been cut off, so flash:w::i, where nothing but the format follows
  // the operation, is caught as well.
  if (item.file.empty()) {
    why = "-U " + text + " names no file";
    return std::nullopt;
  }
  return item;
}

// The -U items as the parser will take them: "-U ITEM" and "-UITEM".
std::vector<std::string> UpdateTexts(const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "-U" && i + 1 < args.size() && !LooksLikeOption(args[i + 1])) texts.push_back(args[++i]);
    else if (args[i].size() > 2 && args[i].rfind("-U", 0) == 0) texts.push_back(args[i].substr(2));
  }
  return texts;
}

// An avrdude-style line names no command: its -U items say which. Empty, with the
// reason, when they do not make one.
std::optional<std::string> CommandOfUpdates(const std::vector<std::string>& texts, std::string& why) {
  bool writes = false, reads = false, compares = false;
  for (const std::string& text : texts) {
    const std::optional<UpdateItem> item = ParseUpdate(text, why);
    if (!item) return std::nullopt;
    writes = writes || item->op == 'w';
    reads = reads || item->op == 'r';
    compares = compares || item->op == 'v';
  }
  if (reads && (writes || compares)) {
    why = "-U ...:r: reads the board and does not go with :w: or :v: in one line: read it first, then program or "
          "verify in a second line";
    return std::nullopt;
  }
  return std::string(reads ? "read" : writes ? "program" : "verify");
}

// The counterpart of FormatLetter: between them they translate the letters of -U and the names of
// --format, with auto for everything else, so a new format has to be added to both.
std::string FormatName(char format) {
  return format == 'i' ? "hex" : format == 'e' ? "elf" : format == 'r' ? "bin" : "auto";
}

char FormatLetter(const std::string& name) {
  return name == "hex" ? 'i' : name == "elf" ? 'e' : name == "bin" ? 'r' : 'a';
}

bool SameFile(const std::string& a, const std::string& b) {
  // Compares absolute paths, so a relative and a full name of one file match and the file need not
  // exist yet. Links are not followed: two names that lead to one file through a link count as
  // different.
  return QFileInfo(QString::fromStdString(a)).absoluteFilePath() == QFileInfo(QString::fromStdString(b)).absoluteFilePath();
}

// One --format reads every input: the items' own, when they agree; else auto, which
// must then read each as its item says.
bool ChooseUpdateFormat(CliArgs& a, const std::vector<UpdateItem>& inputs, int optionFiles) {
  const bool formatGiven = a.command->count("--format") > 0;
  std::vector<char> letters;
  for (const UpdateItem& item : inputs) {
    if (formatGiven && item.format != 'a' && item.format != FormatLetter(a.formatText)) {
      return Refuse("--format " + a.formatText + " and -U " + item.text + " disagree: give one of them");
    }
    letters.push_back(item.format);
  }
  // A file of -f or -e beside them is read as --format says.
  if (optionFiles > 0) letters.push_back(FormatLetter(a.formatText));
  // With equal letters, that one format is used for all files, whatever their names say.
  if (std::all_of(letters.begin(), letters.end(), [&](char l) { return l == letters.front(); })) {
    a.formatText = FormatName(letters.front());
    return true;
  }
  for (const UpdateItem& item : inputs) {
    // The formats are mixed here, so each file will be judged by itself. An a.hex with :i beside a
    // b.bin with :r passes, and auto reads both as asked; a b.dat with :r is refused, because auto
    // would not take it for raw. ELF needs no test of its name, as it is told by its contents.
    if ((item.format == 'r' && !IsRawImageName(item.file)) || (item.format == 'i' && IsRawImageName(item.file))) {
      return Refuse("-U " + item.text + ": files of different formats are each told by themselves (ELF by its "
                    "contents, raw by a name ending in .bin, else Intel HEX), and " + item.file +
                    " would not be read as " + (item.format == 'r' ? "raw" : "Intel HEX") +
                    ": give every -U item the same format");
    }
  }
  a.formatText = "auto";
  return true;
}

std::string MemoryLabel(bool flash) { return flash ? "flash" : "EEPROM"; }

// -U items onto the command's own options; false (usage) with the reason said.
bool ApplyUpdates(CliArgs& a) {
  ProgramOptions& o = a.options;
  const std::string command = a.command->get_name();
  // The notes for -C and -D come before the early return, so they are also made for a line that
  // has no -U.
  if (a.command->count("-C") > 0) {
    a.notes.push_back("-C " + a.avrdudeConfig + ": avrdude's configuration file, not read: tarvex-cli knows its "
                      "chips and protocols");
  }
  if (a.noErase) {
    a.notes.push_back("-D: the chip is not erased; tarvex-cli never erases it (the bootloader erases each flash page "
                      "as it writes it)");
  }
  if (a.updates.empty()) return true;
  // All items are parsed before one is applied, and the list is not changed afterwards, so the
  // pointers kept in checks stay valid.
  std::vector<UpdateItem> items;
  for (const std::string& text : a.updates) {
    std::string why;
    std::optional<UpdateItem> item = ParseUpdate(text, why);
    if (!item) return Refuse(why);
    items.push_back(*item);
  }
  const bool read = command == "read";
  // Where each memory's file came from, for a second one.
  std::string source[2];
  // Index 0 is flash and 1 is EEPROM in all three arrays. The pointers lead to the fields that the
  // ordinary options fill, so the later checks cannot tell an item from -f, -e, -o or
  // --eeprom-out.
  std::string* files[2] = {read ? &o.flashOut : &o.flashFile, read ? &o.eepromOut : &o.eepromFile};
  const char* options[2] = {read ? "-o " : "-f ", read ? "--eeprom-out " : "-e "};
  int optionFiles = 0;
  for (int m = 0; m < 2; ++m) {
    if (!files[m]->empty()) source[m] = options[m] + *files[m];
    // Counted before the items are applied, so it holds only the files named by options, whose
    // format --format decides.
    optionFiles += files[m]->empty() ? 0 : 1;
  }
  std::vector<UpdateItem> inputs;
  std::vector<const UpdateItem*> checks;  // program's :v: items
  for (const UpdateItem& item : items) {
    const char* what = item.op == 'r' ? "reads the board" : item.op == 'w' ? "writes the board" : "compares the board";
    // read takes only r, verify only v, and program takes w and v. This matters when the command
    // was typed; one chosen by CommandOfUpdates already suits its items.
    const bool fits = read ? item.op == 'r' : command == "verify" ? item.op == 'v' : item.op != 'r';
    if (!fits) {
      return Refuse("-U " + item.text + " " + what + " and does not go with " + command + ": " +
                    (item.op == 'r' ? "give it to read, or in a line without a command"
                     : item.op == 'w' ? "give it to program, or in a line without a command"
                                      : "give it to verify or program, or in a line without a command"));
    }
    const int m = item.flash ? 0 : 1;
    if (command == "program" && item.op == 'v') {
      // Put off until all items are applied, because the w item it belongs to may come later: -U
      // flash:v:a.hex -U flash:w:a.hex is a valid line.
      checks.push_back(&item);
      continue;
    }
    // Each memory has one file, whether it came from an option or an earlier item; without this
    // check the later one would silently replace the first.
    if (!source[m].empty()) {
      return Refuse("-U " + item.text + " and " + source[m] + " both name the " + MemoryLabel(item.flash) +
                    " file: give one");
    }
    source[m] = "-U " + item.text;
    *files[m] = item.file;
    if (read) {
      if (item.format == 'e') {
        return Refuse("-U " + item.text + ": a board's memory is written as Intel HEX (:i) or raw (:r), not as ELF (:e)");
      }
      std::optional<bool>& raw = item.flash ? o.flashOutRaw : o.eepromOutRaw;
      // A stated i or r overrides the file's name. With a the value stays unset and the name
      // decides, as the note below shows with value_or.
      if (item.format != 'a') raw = item.format == 'r';
      a.notes.push_back("-U " + item.text + ": reads the " + MemoryLabel(item.flash) + " into " + item.file + " (" +
                        (raw.value_or(IsRawImageName(item.file)) ? "raw" : "Intel HEX") + ")");
    } else {
      inputs.push_back(item);
      a.notes.push_back("-U " + item.text + ": " + (command == "program" ? "programs the " : "compares the ") +
                        MemoryLabel(item.flash) + (command == "program" ? " from " : " with ") + item.file);
    }
  }
  // Program reads back each page it writes: a :v: of the file written is that read-back.
  for (const UpdateItem* item : checks) {
    // The file written may come from a w item or from -f, or for the EEPROM from -e. If that
    // memory gets no file, or a different one, the comparison cannot be done by the read-back and
    // is refused.
    const std::string& written = *files[item->flash ? 0 : 1];
    if (written.empty() || !SameFile(written, item->file)) {
      return Refuse("-U " + item->text + ": program checks the pages it writes, so it verifies only the file it "
                    "writes" + (written.empty() ? std::string(", and nothing is written to the ") + MemoryLabel(item->flash)
                                                : std::string(" (" + written + ")")) +
                    "; compare another file with verify, in a line of its own");
    }
    if (a.noVerify) return Refuse("-V turns off the read-back that -U " + item->text + " asks for: give one of them");
    a.notes.push_back("-U " + item->text + ": verified as it is programmed: every page is checked as it is written");
  }
  // read has no inputs, so for it --format is left alone; its items have set flashOutRaw and
  // eepromOutRaw instead.
  return inputs.empty() || ChooseUpdateFormat(a, inputs, optionFiles);
}

// read and verify: one board on one port, through a bootloader that can read.
bool CompleteBoardReadOptions(CliArgs& a) {
  ProgramOptions& o = a.options;
  const bool read = a.command == a.read;
  o.action = read ? Action::Read : Action::Verify;
  const WindowDefaults defaults = ReadWindowDefaults(a.settingsPath);
  // Shares the checks for port, rate, reset line and part with program. ChooseLockAndReset and
  // ChooseProtocol are left out because they ask a.program for options that these commands do not
  // have or judge differently.
  if (!ChoosePorts(o, defaults) || !ChooseBaud(a, defaults) || !ChooseResetLine(a) || !ChoosePart(o)) return false;
  o.format = FormatOf(a.formatText);
  if (o.ports.size() > 1) return Refuse("one board at a time: give one port (-P)");
  if (a.quiet && a.verbose) return Refuse("-v and -q do not go together");
  o.verbosity = a.quiet ? -1 : (a.verbose ? 1 : 0);
  // Only the host-led bootloaders read; auto is there for a board that may carry either.
  const Protocol protocol =
      a.command->count("--protocol") > 0 ? ProtocolNamed(a.protocolText).value_or(Protocol::Stk500v1) : Protocol::Stk500v1;
  // Refuses a protocol that cannot read back before a port is opened, and names ones that can.
  if (!RowOf(protocol).reads) {
    return Refuse(CannotReadText() + ". --protocol stk500v1 " + (read ? "reads" : "verifies") +
                  " boards with an STK500v1 bootloader (Optiboot), --protocol stk500v2 the Mega 2560's");
  }
  o.protocol = protocol;
  if (read) {
    if (o.flashOut.empty() && o.eepromOut.empty()) {
      return Refuse("nothing to read: give -o FILE (and --eeprom-out FILE), or -U flash:r:FILE:i");
    }
    // -U ...:r:FILE:i or :r says the format itself, whatever the name.
    for (const auto& [out, raw] : {std::pair{&o.flashOut, o.flashOutRaw}, std::pair{&o.eepromOut, o.eepromOutRaw}}) {
      // Applies only when no item stated the format: -o board.elf is refused, while -U
      // flash:r:board.elf:r asks for raw bytes and passes.
      if (!raw && IsElfName(*out)) {
        return Refuse(*out + ": a board's memory is written as Intel HEX or, with a name ending in .bin, raw; "
                      "not as ELF");
      }
    }
    // Both memories written under one name would leave just one of them in the file.
    if (!o.eepromOut.empty() && SameFile(o.flashOut, o.eepromOut)) {
      return Refuse("-o and --eeprom-out name the same file, " + o.flashOut);
    }
  } else if (o.flashFile.empty() && o.eepromFile.empty()) {
    return Refuse("nothing to compare: give -f, -e or both");
  }
  return true;
}

}  // namespace

// Returns the exit status of the process. Everything up to RunProgram works on the command line
// and on files, so a line that is refused opens no port.
int RunCli(int argc, char** argv) {
  CLI::App app{"Programs AVR chips that carry the serial bootloader, on one or many ports at once.",
               "tarvex-cli"};
  // Exactly one command per line; the choice further down counts on it when it takes program as
  // what remains.
  app.require_subcommand(1);
  app.set_version_flag("--version", "tarvex-cli " TARVEX_VERSION);
  // Every subcommand's options on one page, for the man page.
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  // The options hold references to its fields, so it must stay in place until the parse is done
  // and must not be copied in their stead.
  CliArgs a;
  AddProgramCommand(app, a);
  AddReadCommand(app, a);
  AddVerifyCommand(app, a);
  AddPortsCommand(app, a);
  AddLogCommand(app, a);
  AddInspectCommand(app, a);
  AddPartsCommand(app, a);
  // An avrdude-style line has no command: its -U items choose one.
  std::vector<std::string> args(argv, argv + argc);
  const auto isCommand = [&](const std::string& token) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == token) return true;
    }
    return false;
  };
  // Only a line that begins with an option is treated as avrdude's style. Without an -U item it is
  // passed on unchanged, and the parser says that a command is missing.
  if (args.size() > 1 && LooksLikeOption(args[1]) && !isCommand(args[1])) {
    const std::vector<std::string> updates = UpdateTexts(args);
    if (!updates.empty()) {
      std::string why;
      const std::optional<std::string> chosen = CommandOfUpdates(updates, why);
      if (!chosen) {
        std::fprintf(stderr, "tarvex-cli: %s\n", why.c_str());
        return kExitUsage;
      }
      // Put right behind the program's name, so that the options come after the command they
      // belong to: "-P ttyUSB0 -U flash:w:a.hex:i" becomes "program -P ttyUSB0 -U
      // flash:w:a.hex:i".
      args.insert(args.begin() + 1, *chosen);
    }
  }
  std::vector<char*> pointers;
  // Taken after the insertion, which moves the strings. From here on args must not change, or argv
  // would point to freed memory.
  for (std::string& arg : args) pointers.push_back(arg.data());
  argc = static_cast<int>(pointers.size());
  argv = pointers.data();
  std::string commandName;
  // Has to come before the parse, which would take the next option as the value.
  if (const auto missing = FindMissingValue(app, argc, argv, commandName)) {
    std::fprintf(stderr, "tarvex-cli %s: %s\n", commandName.c_str(), missing->c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help and --version as well; exit prints the text and returns 0 for them.
    // Its various error codes are all mapped to kExitUsage, so that scripts see only the
    // documented statuses.
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  // The commands that serve no board are answered here and return, so none of the code below has
  // to allow for them.
  if (a.ports->parsed()) return ListPorts(a.portsJson);
  if (a.inspect->parsed()) return RunInspect(a);
  if (a.parts->parsed()) return ListParts();
  if (a.protocols->parsed()) return ListProtocols();
  if (a.log->parsed()) return RunLog(a);
  a.command = a.read->parsed() ? a.read : a.verify->parsed() ? a.verify : a.program;
  // Must be set before ApplyUpdates, whose refusals would otherwise be said in the name of
  // program.
  refusingCommand = a.command->get_name();
  // Runs before the completion, which checks the files and the format that the items have set.
  if (!ApplyUpdates(a)) return kExitUsage;
  if (!(a.command == a.program ? CompleteProgramOptions(a) : CompleteBoardReadOptions(a))) return kExitUsage;
  // The notes wait until all checks have passed, so a refused line prints its reason alone. They
  // go to stderr and leave the results on stdout clear, also with --json.
  if (a.options.verbosity >= 1) {
    for (const std::string& note : a.notes) std::fprintf(stderr, "tarvex-cli %s: %s\n", refusingCommand.c_str(), note.c_str());
  }
  return RunProgram(a.options);
}

}  // namespace tarvex
