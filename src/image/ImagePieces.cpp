/*
 * Picks the flash or EEPROM bytes out of a parsed ELF file or a raw binary and gives them chip
 * addresses counted from 0. The pieces only view the bytes, so the source must outlive them. After
 * an error the vector may still hold earlier pieces; callers go by the returned string.
 */
#include "ImagePieces.h"

namespace tarvex {

namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtNobits = 8;

// A section's load address: its address moved as the segment that holds it is
// moved from where it runs to where it is loaded (objcopy's LMA).
uint64_t LoadAddress(const ElfContainer& elf, const ElfSection& section) {
  for (const ElfSegment& segment : elf.segments) {
    if (segment.type != kPtLoad) continue;
    const uint64_t start = segment.virtualAddress;
    // The whole section must lie within the segment's file bytes. With a segment running at
    // 0x800100 and loaded at 0x1F00, a section at 0x800110 loads at 0x1F10; without a match it
    // keeps its own address.
    if (section.address >= start && section.address + section.bytes.size() <= start + segment.bytes.size() &&
        !section.bytes.empty()) {
      return segment.physicalAddress + (section.address - start);
    }
  }
  return section.address;
}

}  // namespace

const char* ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Elf: return "ELF";
    case ImageFormat::Bin: return "BIN";
    default: return "HEX";
  }
}

std::string ElfFlashPieces(const ElfContainer& elf, std::vector<ImagePiece>& pieces) {
  pieces.clear();
  for (size_t k = 0; k < elf.segments.size(); ++k) {
    const ElfSegment& segment = elf.segments[k];
    if (segment.type != kPtLoad || segment.bytes.empty() || segment.physicalAddress >= kAvrDataSpace) continue;
    // Subtracting avoids overflow in address plus size, and cannot wrap because the line above
    // skipped addresses at or past the data space.
    if (segment.bytes.size() > kAvrDataSpace - segment.physicalAddress) {
      return "segment " + std::to_string(k) + " at " + ElfHex(segment.physicalAddress) + " runs into the data space at " +
             ElfHex(kAvrDataSpace);
    }
    pieces.push_back({segment.physicalAddress, segment.bytes});
  }
  if (pieces.empty()) return "no loadable segment holds flash bytes (below " + ElfHex(kAvrDataSpace) + ")";
  return std::string();
}

std::string ElfEepromPieces(const ElfContainer& elf, std::vector<ImagePiece>& pieces) {
  pieces.clear();
  for (const ElfSection& section : elf.sections) {
    if (section.name != ".eeprom") continue;
    if (section.type == kShtNobits || section.bytes.empty()) return "its .eeprom section holds no bytes";
    const uint64_t address = LoadAddress(elf, section);
    if (address < kAvrEepromSpace || section.bytes.size() > kAvrEepromSpaceEnd - address) {
      return "its .eeprom section is at " + ElfHex(address) + ", outside the EEPROM's space (" + ElfHex(kAvrEepromSpace) +
             " to " + ElfHex(kAvrEepromSpaceEnd - 1) + ")";
    }
    // Makes the address relative to the EEPROM: 0x810010 becomes 0x10.
    pieces.push_back({address - kAvrEepromSpace, section.bytes});
  }
  if (pieces.empty()) return "no .eeprom section (the program puts no data in the EEPROM)";
  return std::string();
}

std::string BinPieces(std::string_view file, std::vector<ImagePiece>& pieces) {
  pieces.clear();
  // Only trailing 0xFF bytes go: 01 FF 02 FF FF keeps three bytes, so later addresses never shift.
  // An empty file also ends at 0, hence its separate test first.
  size_t end = file.size();
  while (end > 0 && static_cast<uint8_t>(file[end - 1]) == 0xFF) --end;
  if (file.empty()) return "the file is empty";
  if (end == 0) return "the file holds only erased bytes (0xFF)";
  pieces.push_back({0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), end)});
  return std::string();
}

}  // namespace tarvex
