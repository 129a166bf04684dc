#include "Cli.h"

#include <QCoreApplication>
#include <QFile>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Chips.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "PortSelection.h"
#include "SettingsFile.h"

namespace tarvex {
namespace {

// The window's settings: the port it last used, its rate and its reset text.
struct WindowDefaults {
  std::string port;
  std::optional<int32_t> baud;
  std::string reset = kDefaultResetString;
  QString path;
};

WindowDefaults ReadWindowDefaults(const std::string& settingsPath) {
  WindowDefaults d;
  d.path = settingsPath.empty() ? SettingsFilePath(QCoreApplication::applicationDirPath() + "/tarvex")
                                : QString::fromStdString(settingsPath);
  IniFile ini;
  if (!ini.Load(d.path)) return d;
  d.port = ini.ReadString(kCommSection, kPortKey, QString()).toStdString();
  const int index = ini.ReadInteger(kCommSection, kBaudIndexKey, -1);
  if (index != -1 || !ini.ReadString(kCommSection, kBaudIndexKey, QString()).isEmpty()) {
    d.baud = BaudTable::Rate(index);
  }
  d.reset = ini.ReadString(kProtocolSection, kResetKey, QString::fromLatin1(kDefaultResetString)).toStdString();
  return d;
}

std::string RateList() {
  std::string list;
  for (int32_t rate : BaudTable::kRates) list += (list.empty() ? "" : ", ") + std::to_string(rate);
  return list;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

int InspectExit(LoadOutcome outcome) {
  switch (outcome) {
    case LoadOutcome::Read: return kExitOk;
    case LoadOutcome::FileError: return kExitFailed;
    default: return kExitUsage;
  }
}

int InspectFlash(const std::string& file, uint32_t pageSize, const std::string& binOut) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.FlashFileBox = file;
  const LoadOutcome outcome = images.LoadFlashHex(false, true, pageSize);
  for (const std::string& line : outputs.Messages()) std::printf("%s\n", line.c_str());
  if (outcome == LoadOutcome::Missing) std::fprintf(stderr, "tarvex-cli: %s does not exist\n", file.c_str());
  if (outcome != LoadOutcome::Read) return InspectExit(outcome);

  uint32_t endPage = 0;
  for (int32_t k = 0; k < images.PageCount(); ++k) {
    const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
    const uint32_t page = record[0] * 256u + record[1];
    std::printf("Page #%u at 0x%05X\n", page, page * pageSize);
    endPage = std::max(endPage, page + 1);
  }
  std::printf("%d pages of %u bytes\n", images.PageCount(), pageSize);
  if (!binOut.empty()) {
    std::vector<uint8_t> image(static_cast<size_t>(endPage) * pageSize, 0xFF);
    for (int32_t k = 0; k < images.PageCount(); ++k) {
      const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
      const uint32_t page = record[0] * 256u + record[1];
      std::copy_n(record + 2, pageSize, image.begin() + static_cast<size_t>(page) * pageSize);
    }
    if (!WriteFileBytes(binOut, image)) {
      std::fprintf(stderr, "tarvex-cli: cannot write %s\n", binOut.c_str());
      return kExitUsage;
    }
  }
  return kExitOk;
}

int InspectEeprom(const std::string& file, const std::string& recordsOut) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.EepromFileBox = file;
  const LoadOutcome outcome = images.LoadEepromHex(false, true);
  for (const std::string& line : outputs.Messages()) std::printf("%s\n", line.c_str());
  if (outcome == LoadOutcome::Missing) std::fprintf(stderr, "tarvex-cli: %s does not exist\n", file.c_str());
  if (outcome != LoadOutcome::Read) return InspectExit(outcome);

  std::vector<uint8_t> records;
  for (uint32_t k = 0; k < images.EepromRecordCount(); ++k) {
    const uint8_t* r = images.EepromRecord(k);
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
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

int ListPorts() {
  SystemPortLister lister;
  const QList<SerialPortEntry> ports = lister.ListPorts();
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

// CLI11's own check names the largest double in its message.
CLI::Validator NotNegative(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || value < 0) return text + " is not " + what + " (0 or more)";
        return std::string();
      },
      ">= 0");
}

}  // namespace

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

int RunCli(int argc, char** argv) {
  CLI::App app{"Programs AVR chips that carry the serial bootloader, on one or many ports at once.",
               "tarvex-cli"};
  app.require_subcommand(1);

  ProgramOptions options;
  std::string lockText;
  std::string settingsPath;
  int baud = 0;
  bool quiet = false;
  bool verbose = false;
  CLI::App* program = app.add_subcommand("program", "Serve the targets on the given ports");
  program->add_option("-P,--port", options.ports, "Serial port (ttyUSB0, COM3, /dev/pts/4); repeat for more ports")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  program->add_option("-b,--baud", baud, "Baud rate: " + RateList());
  program->add_option("-f,--flash", options.flashFile, "Flash image (Intel HEX)");
  program->add_option("-e,--eeprom", options.eepromFile, "EEPROM image (Intel HEX)");
  program->add_option("-l,--lock", lockText, "Boot lock bits APP,BOOT: protection modes 1 to 4");
  CLI::Option* resetOption =
      program->add_option("-r,--reset", "Send the reset text (default the window's, else RESET)")
          ->expected(0, 1)
          ->type_name("[TEXT]");
  program->add_option("-n,--count", options.count, "Targets to serve on each port (0: until interrupted)")
      ->check(NotNegative("a number of targets"));
  program->add_option("--timeout", options.timeoutS, "Give up after S seconds without a request (0: never)")
      ->check(NotNegative("a number of seconds"));
  program->add_flag("--json", options.json, "One JSON object per target served");
  program->add_flag("-v,--verbose", verbose, "Add the log lines");
  program->add_flag("-q,--quiet", quiet, "Print only the results");
  program->add_option("--settings", settingsPath, "The window's settings file to take defaults from");
  std::string protocolText = "tarvex";
  program->add_option("--protocol", protocolText,
                      "The bootloader's protocol: tarvex (ours), stk500v1 (Optiboot boards) or auto")
      ->check(CLI::IsMember({"tarvex", "stk500v1", "auto"}));
  program->add_option("-p,--part", options.part, "STK500v1: the chip the board must carry (m328p, m168, ...)");
  bool noVerify = false;
  program->add_flag("--no-verify", noVerify, "STK500v1: do not read the written pages back");

  CLI::App* ports = app.add_subcommand("ports", "List the serial ports");

  std::string inspectFlash;
  std::string inspectEeprom;
  std::string binOut;
  std::string recordsOut;
  uint32_t pageSize = 0;
  CLI::App* inspect = app.add_subcommand("inspect", "Read a HEX file as a request would and show what would be sent");
  CLI::Option* fOpt = inspect->add_option("-f,--flash", inspectFlash, "Flash HEX file");
  CLI::Option* eOpt = inspect->add_option("-e,--eeprom", inspectEeprom, "EEPROM HEX file");
  CLI::Option* psOpt = inspect->add_option("--page-size", pageSize, "Target page size in bytes (32, 64, 128, 256)");
  CLI::Option* binOpt = inspect->add_option("--bin", binOut, "Write the flash as the chip would hold it");
  CLI::Option* recOpt = inspect->add_option("--records", recordsOut, "Write the EEPROM records as they would be sent");
  fOpt->excludes(eOpt);
  fOpt->needs(psOpt);
  binOpt->needs(fOpt);
  recOpt->needs(eOpt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  if (ports->parsed()) return ListPorts();

  if (inspect->parsed()) {
    if (fOpt->count() == 0 && eOpt->count() == 0) {
      std::fprintf(stderr, "tarvex-cli inspect: give -f FILE --page-size N or -e FILE\n");
      return kExitUsage;
    }
    if (fOpt->count() > 0) {
      if (!ImageFiles::IsSupportedPageSize(pageSize)) {
        std::fprintf(stderr, "tarvex-cli inspect: --page-size must be 32, 64, 128 or 256\n");
        return kExitUsage;
      }
      return InspectFlash(inspectFlash, pageSize, binOut);
    }
    return InspectEeprom(inspectEeprom, recordsOut);
  }

  // program
  const WindowDefaults defaults = ReadWindowDefaults(settingsPath);
  if (options.ports.empty()) {
    if (defaults.port.empty()) {
      std::fprintf(stderr,
                   "tarvex-cli program: no port given (-P) and none remembered in %s: "
                   "`tarvex-cli ports` lists the ports\n",
                   defaults.path.toStdString().c_str());
      return kExitUsage;
    }
    options.ports.push_back(defaults.port);
  }
  for (size_t i = 0; i < options.ports.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (options.ports[i] == options.ports[j]) {
        std::fprintf(stderr, "tarvex-cli program: port %s given twice\n", options.ports[i].c_str());
        return kExitUsage;
      }
    }
  }
  if (program->count("--baud") > 0) {
    if (!BaudTable::IndexOf(baud)) {
      std::fprintf(stderr, "tarvex-cli program: %d baud is not offered; use one of %s\n", baud, RateList().c_str());
      return kExitUsage;
    }
    options.baud = baud;
  } else if (defaults.baud) {
    options.baud = *defaults.baud;
  }
  if (program->count("--lock") > 0) {
    const auto modes = ParseLockModes(lockText);
    if (!modes) {
      std::fprintf(stderr, "tarvex-cli program: -l wants APP,BOOT with modes 1 to 4, such as 1,3\n");
      return kExitUsage;
    }
    options.lockBits = true;
    options.lockChoice = *modes;
  }
  if (resetOption->count() > 0) {
    const std::vector<std::string>& given = resetOption->results();
    options.reset = given.empty() || given[0].empty() ? defaults.reset : given[0];
  }
  if (quiet && verbose) {
    std::fprintf(stderr, "tarvex-cli program: -v and -q do not go together\n");
    return kExitUsage;
  }
  options.verbosity = quiet ? -1 : (verbose ? 1 : 0);
  options.protocol = protocolText == "stk500v1" ? Protocol::Stk500v1
                     : protocolText == "auto"   ? Protocol::Auto
                                                : Protocol::Tarvex;
  options.verify = !noVerify;
  if (options.protocol == Protocol::Tarvex && (!options.part.empty() || noVerify)) {
    std::fprintf(stderr, "tarvex-cli program: -p and --no-verify go with --protocol stk500v1 or auto\n");
    return kExitUsage;
  }
  if (!options.part.empty() && !stk500::FindChipByPart(options.part)) {
    std::string known;
    for (const stk500::Chip& chip : stk500::AllChips()) known += (known.empty() ? "" : ", ") + std::string(chip.part);
    std::fprintf(stderr, "tarvex-cli program: unknown part %s; known: %s\n", options.part.c_str(), known.c_str());
    return kExitUsage;
  }
  if (options.protocol != Protocol::Tarvex && options.count != 1) {
    std::fprintf(stderr, "tarvex-cli program: --protocol %s serves one board per port (-n 1)\n", protocolText.c_str());
    return kExitUsage;
  }
  if (options.protocol == Protocol::Stk500v1 && options.lockBits) {
    std::fprintf(stderr, "tarvex-cli program: lock bits (-l) cannot be set through an STK500v1 bootloader\n");
    return kExitUsage;
  }
  if (options.protocol == Protocol::Stk500v1 && options.reset) {
    std::fprintf(stderr, "tarvex-cli program: -r is for our bootloader's applications; an STK500v1 board is "
                         "reset by a DTR pulse\n");
    return kExitUsage;
  }
  if (options.flashFile.empty() && options.eepromFile.empty() && !options.lockBits) {
    std::fprintf(stderr, "tarvex-cli program: nothing to program: give -f, -e or -l\n");
    return kExitUsage;
  }
  return RunProgram(options);
}

}  // namespace tarvex
