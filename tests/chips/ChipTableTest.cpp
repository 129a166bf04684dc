#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// One alias is followed (PD2 is PORTD2) and parentheses are read through: some
// headers write SPM_PAGESIZE as (128).
long Number(const std::map<std::string, std::string>& macros, const std::string& name) {
  auto it = macros.find(name);
  if (it == macros.end()) return -1;
  if (macros.count(it->second)) it = macros.find(it->second);
  const size_t digit = it->second.find_first_not_of("( ");
  return digit == std::string::npos ? -1 : std::strtol(it->second.c_str() + digit, nullptr, 0);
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

// The bit of a fuse macro, "(unsigned char)~_BV(4)"; -1 when undefined.
int FuseBit(const std::map<std::string, std::string>& macros, const std::string& name) {
  const auto it = macros.find(name);
  if (it == macros.end()) return -1;
  const size_t bv = it->second.find("_BV(");
  return bv == std::string::npos ? -1 : static_cast<int>(std::strtol(it->second.c_str() + bv + 4, nullptr, 0));
}

bool Programmed(int16_t fuse, int bit) { return fuse >= 0 && bit >= 0 && !(fuse & (1 << bit)); }

// The brown-out level a set of fuses gives, in tenths of a volt (0: off), read the way the
// datasheets lay the bits out: BODEN and BODLEVEL in the low byte on the older chips,
// BODLEVEL2:0 in the low bits of the high or extended byte that does not hold the boot bits
// on the newer ones.
int BrownOutDecivolts(const std::map<std::string, std::string>& macros, const Chip& chip, const Fuses& fuses) {
  if (macros.count("FUSE_BODEN")) {
    if (!Programmed(fuses.low, FuseBit(macros, "FUSE_BODEN"))) return 0;
    return Programmed(fuses.low, FuseBit(macros, "FUSE_BODLEVEL")) ? 40 : 27;
  }
  const int16_t byte = chip.bootFuse == FuseByte::High ? fuses.extended : fuses.high;
  if (byte < 0) return -1;
  int level = 0;
  for (int k = 0; k < 3; ++k) {
    const int bit = FuseBit(macros, "FUSE_BODLEVEL" + std::to_string(k));
    if (bit < 0) return -1;
    level |= ((byte >> bit) & 1) << k;
  }
  switch (level) {
    case 7: return 0;
    case 6: return 18;
    case 5: return 27;
    case 4: return 43;
    default: return -1;
  }
}

// RXD's pin, timer 1's flag registers and the fuses against avr-libc's names, and the fuse
// bytes against the table's sizes and brown-out levels.
TEST(ChipTable, PinsFlagsAndFusesAgreeWithAvrLibc) {
  if (kAvrGcc.empty()) GTEST_SKIP() << "avr-gcc is missing (Debian: gcc-avr avr-libc): the chip table is not checked";
  for (const Chip& chip : AllChips()) {
    SCOPED_TRACE(std::string(chip.name));
    const auto macros = IoMacros(chip.mcu);
    const std::string port(1, chip.rxdPort);
    EXPECT_GE(RegisterAddress(macros, "PORT" + port), 0) << "no PORT" << port;
    EXPECT_EQ(Number(macros, "P" + port + std::to_string(chip.rxdBit)), static_cast<long>(chip.rxdBit));

    // Timer 1's flags: in TIFR1 where the chip has it, else in TIFR (OCF1C in ETIFR).
    const bool tifr1 = macros.count("TIFR1") == 1;
    long mask = 0, extraMask = 0;
    for (const char* flag : {"ICF1", "OCF1A", "OCF1B", "OCF1C", "TOV1"}) {
      if (!macros.count(flag)) continue;
      long& into = std::string(flag) == "OCF1C" && !tifr1 ? extraMask : mask;
      into |= 1L << Number(macros, flag);
    }
    EXPECT_EQ(chip.timer1Flags[0].address, RegisterAddress(macros, tifr1 ? "TIFR1" : "TIFR"));
    EXPECT_EQ(chip.timer1Flags[0].mask, mask);
    EXPECT_EQ(chip.timer1Flags[1].address, extraMask != 0 ? RegisterAddress(macros, "ETIFR") : 0);
    EXPECT_EQ(chip.timer1Flags[1].mask, extraMask);

    if (chip.bootFuse == FuseByte::None) {
      EXPECT_EQ(chip.bootBytes, 0u) << "a chip with a bootloader build needs its fuses";
      continue;
    }
    // The byte with the boot bits: the one whose factory value programs BOOTSZ (the largest section).
    const auto hasBootBits = [&](const char* fuseDefault) {
      const auto it = macros.find(fuseDefault);
      return it != macros.end() && it->second.find("FUSE_BOOTSZ0") != std::string::npos;
    };
    EXPECT_TRUE(hasBootBits(chip.bootFuse == FuseByte::High ? "HFUSE_DEFAULT" : "EFUSE_DEFAULT"));
    const int bootsz0 = FuseBit(macros, "FUSE_BOOTSZ0"), bootsz1 = FuseBit(macros, "FUSE_BOOTSZ1");
    const int bootrst = FuseBit(macros, "FUSE_BOOTRST"), ckopt = FuseBit(macros, "FUSE_CKOPT");
    // BOOTSZ 00 is the largest section, each step halves it.
    int bootsz = 0;
    while ((chip.nrwwBytes >> bootsz) > chip.bootBytes) ++bootsz;
    ASSERT_EQ(chip.nrwwBytes >> bootsz, chip.bootBytes);
    for (const Fuses* fuses : {&chip.fuses16MHz, &chip.fuses8MHz}) {
      const bool at16 = fuses == &chip.fuses16MHz;
      SCOPED_TRACE(at16 ? "16 MHz" : "8 MHz");
      EXPECT_EQ(fuses->Given(), at16 || chip.HasBuild(kBuild8MHz));
      if (!fuses->Given()) continue;
      EXPECT_EQ(fuses->extended >= 0, Number(macros, "FUSE_MEMORY_SIZE") == 3);
      const int16_t boot = chip.bootFuse == FuseByte::High ? fuses->high : fuses->extended;
      EXPECT_TRUE(Programmed(boot, bootrst)) << "BOOTRST: the reset starts the bootloader";
      EXPECT_EQ(Programmed(boot, bootsz1) ? 0 : 2, bootsz & 2) << "BOOTSZ1";
      EXPECT_EQ(Programmed(boot, bootsz0) ? 0 : 1, bootsz & 1) << "BOOTSZ0";
      // Without CKOPT programmed the crystal oscillator stops at 8 MHz; it sits in the high byte.
      if (ckopt >= 0) {
        EXPECT_EQ(Programmed(fuses->high, ckopt), at16) << "CKOPT";
      }
      EXPECT_EQ(BrownOutDecivolts(macros, chip, *fuses), fuses->brownOutDecivolts);
    }
  }
}

std::string Trim(std::string text) {
  const size_t a = text.find_first_not_of(" \t`");
  const size_t b = text.find_last_not_of(" \t`");
  return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line.substr(1));
  while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
  return cells;
}

// "`0x3F` / `0xCA` / —" as low, high, extended (-1 for a dash).
Fuses ReadmeFuses(const std::string& cell) {
  Fuses fuses{-1, -1, -1, 0};
  if (cell == "—") return fuses;
  std::istringstream in(cell);
  std::string part;
  int16_t* bytes[] = {&fuses.low, &fuses.high, &fuses.extended};
  for (int16_t* byte : bytes) {
    if (!std::getline(in, part, '/')) break;
    part = Trim(part);
    if (part.rfind("0x", 0) == 0) *byte = static_cast<int16_t>(std::strtol(part.c_str(), nullptr, 16));
  }
  return fuses;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// firmware/README.md's tables of where the bootloader goes and of the fuses say what the chip
// table says, and have a row for every chip with a bootloader build.
TEST(ChipTable, TheFirmwareReadmeAgrees) {
  std::ifstream readme(TARVEX_FIRMWARE_README);
  ASSERT_TRUE(readme) << TARVEX_FIRMWARE_README;
  std::map<std::string, int> placed, fused;
  std::string line;
  while (std::getline(readme, line)) {
    if (line.rfind("| ATmega", 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    SCOPED_TRACE(line);
    if (cells.size() == 5 && cells[1].rfind("m", 0) == 0) {
      // | Chip | avrdude -p | Boot start | BOOTSZ1:0 for 512 words | Fuse with the boot bits |
      const auto chip = FindChip(cells[0]);
      ASSERT_TRUE(chip);
      ++placed[std::string(chip->name)];
      EXPECT_EQ(cells[1], chip->part);
      EXPECT_EQ(cells[2], Hex(chip->flashBytes - chip->bootBytes));
      int bootsz = 0;
      while ((chip->nrwwBytes >> bootsz) > chip->bootBytes) ++bootsz;
      EXPECT_EQ(cells[3], std::string(1, '0' + (bootsz >> 1)) + std::string(1, '0' + (bootsz & 1)));
      EXPECT_EQ(cells[4], chip->bootFuse == FuseByte::High ? "high" : "extended");
    } else if (cells.size() == 4 && cells[1].find("0x") != std::string::npos) {
      // | Chips | 16 MHz: low / high / extended | 8 MHz: low / high / extended | What the bits say |
      std::istringstream names(cells[0]);
      std::string name;
      while (std::getline(names, name, ',')) {
        const auto chip = FindChip(Trim(name));
        ASSERT_TRUE(chip) << name;
        SCOPED_TRACE(std::string(chip->name));
        ++fused[std::string(chip->name)];
        const std::pair<std::string, Fuses> columns[] = {{cells[1], chip->fuses16MHz}, {cells[2], chip->fuses8MHz}};
        for (const auto& [cell, fuses] : columns) {
          const Fuses read = ReadmeFuses(cell);
          EXPECT_EQ(read.low, fuses.low) << cell;
          EXPECT_EQ(read.high, fuses.high) << cell;
          EXPECT_EQ(read.extended, fuses.extended) << cell;
        }
      }
    }
  }
  for (const Chip& chip : AllChips()) {
    if (chip.bootBytes == 0) continue;
    EXPECT_EQ(placed[std::string(chip.name)], 1) << chip.name << " in the table of boot starts";
    EXPECT_EQ(fused[std::string(chip.name)], 1) << chip.name << " in the table of fuses";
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
    // A new code comes from the extension, which older hosts' codes do not use.
    if (chip.deviceCode > 0x85) {
      EXPECT_TRUE(InDeviceCodeExtension(static_cast<uint8_t>(chip.deviceCode)));
    }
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
  // The chips whose sizes repeat an older chip's have codes of their own.
  EXPECT_EQ(FindChipReporting(0x88, 128 * 1024)->name, "ATmega1284P");
  EXPECT_EQ(FindChipReporting(0x44, 128 * 1024)->name, "ATmega128");
  EXPECT_EQ(FindChipReporting(0x87, 64 * 1024)->name, "ATmega644P");
  EXPECT_EQ(FindChipReporting(0x86, 32 * 1024)->name, "ATmega324P");
}

// The table is built only when no code with a flash size could name two of its chips;
// the check itself, on rows made for it.
TEST(ChipTable, ACodeSentWithTheSameFlashSizeByTwoChipsIsRefused) {
  Chip a = *FindChip("ATmega644P");
  Chip b = *FindChip("ATmega64");
  const Chip apart[] = {a, b};
  EXPECT_TRUE(ReportingIsUnambiguous(apart));
  b.deviceCode = a.deviceCode;  // 64 KB both: the pair cannot tell them apart
  const Chip clash[] = {a, b, *FindChip("ATmega8")};
  EXPECT_FALSE(ReportingIsUnambiguous(clash));
  b.flashBytes = 128 * 1024;
  const Chip sizes[] = {a, b};
  EXPECT_TRUE(ReportingIsUnambiguous(sizes));
  a.deviceCode = b.deviceCode = -1;  // no code at all
  b.flashBytes = a.flashBytes;
  const Chip none[] = {a, b};
  EXPECT_TRUE(ReportingIsUnambiguous(none));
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
  for (const char* name : {"m32u4", "atmega32u4", "ATmega32U4"}) {
    ASSERT_TRUE(FindChip(name)) << name;
    EXPECT_EQ(FindChip(name)->signature, (Signature{0x1E, 0x95, 0x87}));
  }
}

}  // namespace
}  // namespace tarvex
