#pragma once
// What the end-to-end tests on simulated chips share: the chips, the harness in a
// process, and the reference images the dumps are held to.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChipTable.h"
#include "Processes.h"
#include "TempDir.h"

namespace tarvex::test {

const std::string kWhySkip = TARVEX_WHY_SKIP;
const std::string kAvrsim = TARVEX_AVRSIM_EXE;
const std::string kFirmwareDir = TARVEX_FIRMWARE_DIR;
const std::string kImageDir = TARVEX_IMAGE_DIR;

// A chip with a bootloader build, from the chip table.
struct Chip {
  std::string name;  // avr-gcc's and simavr's ("atmega328p")
  uint32_t flashBytes;
  uint32_t pageBytes;
  uint32_t eepromBytes;
  uint32_t bootBytes;   // the bootloader's section at the top of the flash
  std::string shownAs;  // the device the host shows
};

inline const std::vector<Chip>& Chips() {
  static const std::vector<Chip> chips = [] {
    std::vector<Chip> list;
    for (const tarvex::Chip& chip : tarvex::AllChips()) {
      if (!chip.HasBuild(kBuildStd)) continue;
      list.push_back({std::string(chip.mcu), chip.flashBytes, chip.pageBytes, chip.eepromBytes, chip.bootBytes,
                      std::string(chip.name)});
    }
    return list;
  }();
  return chips;
}

inline const Chip& ChipNamed(const std::string& name) {
  for (const Chip& chip : Chips()) {
    if (name == chip.name) return chip;
  }
  throw std::runtime_error("no chip " + name);
}

inline std::string FirmwareElf(const std::string& chip, const std::string& variant = "") {
  return kFirmwareDir + "/tarvex-boot-" + chip + variant + ".elf";
}

// GoogleTest: skips with the reason when the harness, avr-gcc or the firmware build is absent.
#define TARVEX_NEED_SIMULATOR(firmwarePath)                                                          \
  do {                                                                                               \
    if (!::tarvex::test::kWhySkip.empty()) GTEST_SKIP() << ::tarvex::test::kWhySkip;                \
    if (!std::filesystem::exists(firmwarePath)) GTEST_SKIP() << "no firmware build " << (firmwarePath); \
  } while (0)

// tarvex-avrsim in a process, stdout piped: the PTY line, the APP lines, DONE.
class SimBoard {
 public:
  SimBoard(std::vector<std::string> args, const std::string& dir, const std::string& name) {
    out_ = dir + "/" + name;
    std::filesystem::create_directories(out_);
    args.insert(args.begin(), kAvrsim);
    args.insert(args.end(), {"--out", out_});
    process_ = std::make_unique<Process>(args, dir, name, true);
    std::string line;
    if (process_->ReadLine(line, 10.0) && line.rfind("PTY ", 0) == 0) pty_ = line.substr(4);
  }

  bool Started() const { return !pty_.empty(); }
  const std::string& Pty() const { return pty_; }
  const std::string& Out() const { return out_; }
  std::string Dir(int session) const { return out_ + "/session-" + std::to_string(session); }
  Process& Proc() { return *process_; }

  // The next line from stdout; "APP <k> <ms> ms" gives the session's simulated time.
  bool NextLine(std::string& line, double timeoutS) { return process_->ReadLine(line, timeoutS); }
  // Reads lines until DONE; the simulated ms of every APP line go to appMs.
  bool WaitDone(double timeoutS, std::vector<double>* appMs = nullptr) {
    std::string line;
    while (process_->ReadLine(line, timeoutS)) {
      if (line == "DONE") return true;
      if (appMs != nullptr && line.rfind("APP ", 0) == 0) {
        const size_t space = line.find(' ', 4);
        appMs->push_back(std::stod(line.substr(space + 1)));
      }
    }
    return false;
  }

 private:
  std::unique_ptr<Process> process_;
  std::string out_;
  std::string pty_;
};

// A value from sim.txt ("key value" lines); -1 when missing.
inline double SimValue(const std::string& dir, const std::string& key) {
  std::istringstream in(ReadText(dir + "/sim.txt"));
  for (std::string k, v; in >> k && std::getline(in, v);) {
    if (k == key) return std::atof(v.c_str());
  }
  return -1;
}

inline std::string SimResult(const std::string& dir) {
  std::istringstream in(ReadText(dir + "/sim.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("result ", 0) == 0) return line.substr(7);
  }
  return "";
}

// The whole flash a board must hold: the application's avr-objcopy binary, 0xFF up to
// the boot section, the bootloader build, 0xFF after it.
inline std::vector<uint8_t> ExpectedFlash(const Chip& chip, const std::string& appBin, const std::string& bootBin) {
  std::vector<uint8_t> flash(chip.flashBytes, 0xFF);
  const std::vector<uint8_t> app = appBin.empty() ? std::vector<uint8_t>{} : ReadBytes(appBin);
  const std::vector<uint8_t> boot = ReadBytes(bootBin);
  std::copy(app.begin(), app.end(), flash.begin());
  std::copy(boot.begin(), boot.end(), flash.begin() + (chip.flashBytes - chip.bootBytes));
  return flash;
}

inline std::vector<uint8_t> ExpectedEeprom(const Chip& chip, const std::string& eepBin) {
  std::vector<uint8_t> eeprom(chip.eepromBytes, 0xFF);
  const std::vector<uint8_t> data = eepBin.empty() ? std::vector<uint8_t>{} : ReadBytes(eepBin);
  std::copy(data.begin(), data.end(), eeprom.begin());
  return eeprom;
}

// Where two memories first differ, for the failure message.
inline std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " against " + std::to_string(want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    if (got[k] != want[k]) {
      char text[96];
      std::snprintf(text, sizeof text, "first difference at 0x%zX: 0x%02X, expected 0x%02X", k, got[k], want[k]);
      return text;
    }
  }
  return "equal";
}

}  // namespace tarvex::test
