#pragma once
// Files other than Intel HEX, turned into the pieces (an address and its bytes)
// the image readers lay out: an ELF file's flash and EEPROM, a raw binary.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ElfContainer.h"

namespace tarvex {

// How a file is read. Auto: ELF when it starts with the ELF magic, else HEX.
enum class ImageFormat { Auto, Hex, Elf, Bin };

// Where avr-gcc puts what is not flash: RAM from 0x800000, the EEPROM at
// 0x810000, then fuses, lock bits and signature at 0x820000 and above.
inline constexpr uint64_t kAvrDataSpace = 0x800000;
inline constexpr uint64_t kAvrEepromSpace = 0x810000;
inline constexpr uint64_t kAvrEepromSpaceEnd = 0x820000;

struct ImagePiece {
  uint64_t address = 0;
  std::span<const uint8_t> bytes;
};

// The flash: the file bytes of every loadable segment at its physical address,
// those in the data space left out. Returns what is wrong, or an empty string.
std::string ElfFlashPieces(const ElfContainer& elf, std::vector<ImagePiece>& pieces);
// The EEPROM: the .eeprom section, at its load address less 0x810000.
std::string ElfEepromPieces(const ElfContainer& elf, std::vector<ImagePiece>& pieces);
// A raw binary: the whole file from address 0, less the erased (0xFF) bytes at
// its end, as a dump of a chip ends.
std::string BinPieces(std::string_view file, std::vector<ImagePiece>& pieces);

// The name a reader's messages give the format: "HEX", "ELF", "BIN".
const char* ImageFormatName(ImageFormat format);

}  // namespace tarvex
