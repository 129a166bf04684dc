// The codes our bootloader sends, as its build makes them, read by the host's
// table: the generated chip header gives each chip's name, device code and sizes,
// the bootloader's chips.h the code it sends for each size. A code the two sides
// spell differently would otherwise pass both sides' own tests.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O2 takes std::regex's own std::function members for uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Codes.h"

namespace tarvex {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FirmwareChip {
  std::string name;
  unsigned deviceCode = 0;
  unsigned long pageBytes = 0, flashBytes = 0, eepromBytes = 0, bootBytes = 0;
};

std::vector<FirmwareChip> GeneratedChips() {
  const std::string text = ReadText(TARVEX_BOOT_CHIP_HEADER);
  std::vector<FirmwareChip> chips;
  const std::regex define(R"(#define TARVEX_(\w+) (\"[^\"]*\"|0x[0-9A-Fa-f]+|\d+)UL?)");
  const std::regex plain(R"(#define TARVEX_(\w+) (\"[^\"]*\"|0x[0-9A-Fa-f]+|\d+)\s*$)");
  std::string line;
  std::istringstream lines(text);
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, define) && !std::regex_search(line, m, plain)) continue;
    const std::string key = m[1], value = m[2];
    if (key == "CHIP_NAME") {
      chips.push_back({value.substr(1, value.size() - 2)});
      continue;
    }
    if (chips.empty()) continue;
    const unsigned long number = std::stoul(value, nullptr, 0);
    FirmwareChip& c = chips.back();
    if (key == "DEVICE_CODE") c.deviceCode = static_cast<unsigned>(number);
    if (key == "TABLE_PAGE_BYTES") c.pageBytes = number;
    if (key == "TABLE_FLASH_BYTES") c.flashBytes = number;
    if (key == "TABLE_EEPROM_BYTES") c.eepromBytes = number;
    if (key == "BOOT_BYTES") c.bootBytes = number;
  }
  return chips;
}

// chips.h: "#if TARVEX_PAGE == 128" or "#elif FLASHEND == 0x7FFF" followed by
// "#define TARVEX_PAGE_CODE 0x53": the code sent for each size, in bytes.
std::map<std::string, std::map<unsigned long, unsigned>> FirmwareSizeCodes() {
  std::map<std::string, std::map<unsigned long, unsigned>> codes;
  const std::string chipsH = ReadText(TARVEX_FIRMWARE_CHIPS_H);
  EXPECT_FALSE(chipsH.empty()) << "the bootloader's chips.h was not read: " << TARVEX_FIRMWARE_CHIPS_H;
  std::istringstream lines(chipsH);
  const std::regex condition(R"(#(?:el)?if (TARVEX_PAGE|FLASHEND|E2END) == (0x[0-9A-Fa-f]+|\d+))");
  const std::regex code(R"(#define TARVEX_(PAGE|FLASH|EEPROM|BOOT)_CODE (0x[0-9A-Fa-f]+))");
  std::string line;
  unsigned long size = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, condition)) {
      size = std::stoul(m[2], nullptr, 0) + (m[1] == "TARVEX_PAGE" ? 0 : 1);  // FLASHEND, E2END: the last address
    } else if (std::regex_search(line, m, code)) {
      codes[m[1]][m[1] == "BOOT" ? 1024 : size] = static_cast<unsigned>(std::stoul(m[2], nullptr, 16));
    }
  }
  return codes;
}

TEST(FirmwareCodes, EveryChipsCodesReadAsTheFirmwareMeansThem) {
  const std::vector<FirmwareChip> chips = GeneratedChips();
  auto sizeCodes = FirmwareSizeCodes();
  ASSERT_GE(chips.size(), 5u) << "the generated header was not read: " << TARVEX_BOOT_CHIP_HEADER;
  for (const char* kind : {"PAGE", "FLASH", "EEPROM", "BOOT"}) ASSERT_FALSE(sizeCodes[kind].empty()) << kind;
  for (const FirmwareChip& chip : chips) {
    SCOPED_TRACE(chip.name);
    const auto device = LookupInfoCode(static_cast<uint8_t>(chip.deviceCode));
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->kind, CodeKind::Device);
    if (device->text != chip.name) {
      // A chip with no code of its own sends another's, and is told apart by its flash size.
      const auto other = std::find_if(chips.begin(), chips.end(),
                                      [&](const FirmwareChip& c) { return c.name == device->text; });
      ASSERT_NE(other, chips.end()) << "sends the code of " << device->text << ", which the bootloader is not built for";
      EXPECT_NE(other->flashBytes, chip.flashBytes) << "and cannot be told from it";
    } else {
      EXPECT_EQ(CodeForDevice(chip.name), chip.deviceCode);
    }
    struct Sent {
      const char* what;
      CodeKind kind;
      unsigned long bytes;
      uint32_t shown;  // the host's value: bytes, the boot section in words
    };
    for (const Sent& s : {Sent{"PAGE", CodeKind::PageSize, chip.pageBytes, static_cast<uint32_t>(chip.pageBytes)},
                          Sent{"FLASH", CodeKind::FlashSize, chip.flashBytes, static_cast<uint32_t>(chip.flashBytes)},
                          Sent{"EEPROM", CodeKind::EepromSize, chip.eepromBytes,
                               static_cast<uint32_t>(chip.eepromBytes)},
                          Sent{"BOOT", CodeKind::BootSize, chip.bootBytes, static_cast<uint32_t>(chip.bootBytes / 2)}}) {
      SCOPED_TRACE(s.what);
      const auto sent = sizeCodes[s.what].find(s.bytes);
      ASSERT_NE(sent, sizeCodes[s.what].end()) << "the bootloader sends no code for " << s.bytes << " bytes";
      const auto read = LookupInfoCode(static_cast<uint8_t>(sent->second));
      ASSERT_TRUE(read.has_value()) << "0x" << std::hex << sent->second;
      EXPECT_EQ(read->kind, s.kind);
      EXPECT_EQ(read->value, s.shown);
    }
  }
}

}  // namespace
}  // namespace tarvex
