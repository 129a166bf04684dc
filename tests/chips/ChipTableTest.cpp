#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ChipTable.h"
#include "Codes.h"

namespace tarvex {
namespace {

const std::string kAvrGcc = TARVEX_AVR_GCC;

// The macros avr-libc's <avr/io.h> defines for one chip: name -> replacement text.
std::map<std::string, std::string> IoMacros(std::string_view mcu) {
  const std::string command = "echo '#include <avr/io.h>' | " + kAvrGcc + " -mmcu=" + std::string(mcu) +
                              " -E -dM -x c - 2>/dev/null";
  std::map<std::string, std::string> macros;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return macros;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::istringstream line(buffer);
    std::string define, name, value;
    if (!(line >> define >> name) || define != "#define") continue;
    std::getline(line >> std::ws, value);
    macros[name] = value;
  }
  ::pclose(pipe);
  return macros;
}

long Number(const std::map<std::string, std::string>& macros, const std::string& name) {
  const auto it = macros.find(name);
  if (it == macros.end()) return -1;
  return std::strtol(it->second.c_str(), nullptr, 0);
}

// The data address of a register: _SFR_IO8(n) is n + 0x20, _SFR_MEM8(n) is n; one
// alias is followed (the ATmega32's GICR is GIMSK). -1 when undefined.
long RegisterAddress(const std::map<std::string, std::string>& macros, const std::string& name) {
  auto it = macros.find(name);
  if (it == macros.end()) return -1;
  if (macros.count(it->second)) it = macros.find(it->second);
  const std::string& text = it->second;
  const size_t open = text.find('(');
  if (open == std::string::npos) return -1;
  const long n = std::strtol(text.c_str() + open + 1, nullptr, 0);
  return text.rfind("_SFR_IO8", 0) == 0 ? n + 0x20 : n;
}

TEST(ChipTable, EveryRowAgreesWithAvrLibc) {
  if (kAvrGcc.empty()) GTEST_SKIP() << "avr-gcc is missing (Debian: gcc-avr avr-libc): the chip table is not checked";
  for (const Chip& chip : AllChips()) {
    SCOPED_TRACE(std::string(chip.name));
    const auto macros = IoMacros(chip.mcu);
    ASSERT_TRUE(macros.count("SPM_PAGESIZE")) << "avr-gcc -mmcu=" << chip.mcu << " gives no <avr/io.h>";
    EXPECT_EQ(Number(macros, "SPM_PAGESIZE"), static_cast<long>(chip.pageBytes));
    EXPECT_EQ(Number(macros, "FLASHEND") + 1, static_cast<long>(chip.flashBytes));
    EXPECT_EQ(Number(macros, "E2END") + 1, static_cast<long>(chip.eepromBytes));
    const Signature libc{static_cast<uint8_t>(Number(macros, "SIGNATURE_0")),
                         static_cast<uint8_t>(Number(macros, "SIGNATURE_1")),
                         static_cast<uint8_t>(Number(macros, "SIGNATURE_2"))};
    if (chip.name == "ATmega165") {
      // Its header repeats the ATmega169's signature; the table keeps the datasheet's.
      EXPECT_EQ(libc, FindChip("ATmega169")->signature);
      EXPECT_NE(chip.signature, libc);
    } else {
      EXPECT_EQ(SignatureText(chip.signature), SignatureText(libc));
    }
    EXPECT_EQ(chip.eepm, macros.count("EEPM0") == 1);
    const long gicr = RegisterAddress(macros, "GICR");
    EXPECT_EQ(static_cast<long>(chip.ivselAddress), gicr >= 0 ? gicr : RegisterAddress(macros, "MCUCR"));
  }
}

TEST(ChipTable, DeviceCodesAgreeWithTheWireTable) {
  std::set<uint8_t> wireCodes;
  for (const InfoCode& code : AllInfoCodes()) {
    if (code.kind != CodeKind::Device) continue;
    wireCodes.insert(code.byte);
    const auto chip = FindChip(code.text);
    ASSERT_TRUE(chip) << code.text << " is in the wire table but not in the chip table";
    EXPECT_EQ(chip->deviceCode, code.byte) << code.text;
  }
  for (const Chip& chip : AllChips()) {
    SCOPED_TRACE(std::string(chip.name));
    if (chip.deviceCode < 0) continue;
    const auto wire = LookupInfoCode(static_cast<uint8_t>(chip.deviceCode));
    ASSERT_TRUE(wire && wire->kind == CodeKind::Device) << "the code is no device code of the wire table";
    // A chip sending another chip's code is told from it by its flash size.
    EXPECT_EQ(FindChipReporting(static_cast<uint8_t>(chip.deviceCode), chip.flashBytes)->name, chip.name);
    // Its bootloader can say every size.
    EXPECT_TRUE(CodeForValue(CodeKind::PageSize, chip.pageBytes));
    EXPECT_TRUE(CodeForValue(CodeKind::FlashSize, chip.flashBytes));
    EXPECT_TRUE(CodeForValue(CodeKind::EepromSize, chip.eepromBytes));
    if (chip.BootWords() != 0) {
      EXPECT_TRUE(CodeForValue(CodeKind::BootSize, chip.BootWords()));
    }
  }
  EXPECT_EQ(FindChipReporting(0x48, 32 * 1024)->name, "ATmega328P");
  EXPECT_EQ(FindChipReporting(0x48, 16 * 1024)->name, "ATmega168");
  EXPECT_FALSE(FindChipReporting(0x48, 8 * 1024));
}

TEST(ChipTable, BootloaderBuildsHaveTheirSection) {
  for (const Chip& chip : AllChips()) {
    SCOPED_TRACE(std::string(chip.name));
    EXPECT_EQ(chip.builds != 0, chip.bootBytes != 0);
    if (chip.bootBytes == 0) continue;
    // The section is one the fuses can give: the smallest boot section (an eighth of
    // the largest) or a power-of-two multiple of it, and whole pages.
    bool fuseSize = false;
    for (uint32_t k : {1u, 2u, 4u, 8u}) fuseSize = fuseSize || chip.bootBytes == chip.nrwwBytes / 8 * k;
    EXPECT_TRUE(fuseSize) << chip.bootBytes;
    EXPECT_EQ(chip.bootBytes % chip.pageBytes, 0u);
    EXPECT_TRUE(chip.spmLockMask != 0 && chip.wdrfKeepsWatchdog >= 0) << "a chip with a build must run on the simulator";
  }
}

TEST(ChipTable, FoundByNamePartOrAvrGccNameInAnyCase) {
  for (const char* name : {"ATmega328P", "m328p", "atmega328p", "M328P"}) {
    ASSERT_TRUE(FindChip(name)) << name;
    EXPECT_EQ(FindChip(name)->name, "ATmega328P");
  }
  EXPECT_FALSE(FindChip("ATmega"));
  EXPECT_FALSE(FindChip(""));
  EXPECT_EQ(FindChipBySignature({0x1E, 0x95, 0x0F})->part, "m328p");
}

}  // namespace
}  // namespace tarvex
