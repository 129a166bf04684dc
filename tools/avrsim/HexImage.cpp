/*
 * Loads Intel HEX, raw binary and AVR ELF files into a memory image of a given size, in which
 * bytes the file does not supply read 0xFF. The readers report failure by returning false with a
 * reason in error. The HEX rules live in the shared record layer, while the other two formats are
 * placed here, with sizes checked before bytes are copied.
 */
#include "HexImage.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ImageFileRead.h"

namespace tarvex::avrsim {

bool ReadHexFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error, HexRules rules) {
  std::string text;
  std::string reason;
  if (!ReadImageFileText(path, text, reason)) {
    error = "cannot read " + path + ": " + reason;
    return false;
  }
  if (const auto problem = ReadHexMemory(text, rules, size, image)) {
    // The reported line counts from 0, and people count from 1.
    error = path + " line " + std::to_string(problem->line + 1) + ": " + problem->what;
    return false;
  }
  return true;
}

bool ReadBinFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  if (data.size() > size) {
    error = path + " holds " + std::to_string(data.size()) + " bytes, the memory " + std::to_string(size);
    return false;
  }
  image = MemoryImage{};
  image.bytes.assign(size, 0xFF);
  std::copy(data.begin(), data.end(), image.bytes.begin());
  if (!data.empty()) {
    image.empty = false;
    image.lowest = 0;
    // The upper bound is exclusive: a file of 3 bytes gives lowest 0 and highest 3.
    image.highest = static_cast<uint32_t>(data.size());
  }
  return true;
}

bool ReadElfFlash(const std::string& path, uint32_t size, MemoryImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields no bytes and so ends in the size check below.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  Elf32_Ehdr header{};
  if (file.size() < sizeof header) {
    error = path + " is no ELF file";
    return false;
  }
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_AVR) {
    error = path + " is no AVR ELF file";
    return false;
  }
  image = MemoryImage{};
  image.bytes.assign(size, 0xFF);
  for (uint32_t k = 0; k < header.e_phnum; ++k) {
    Elf32_Phdr segment{};
    // Entries are spaced by the size the header states, not by the size of the local struct.
    const size_t at = header.e_phoff + static_cast<size_t>(k) * header.e_phentsize;
    if (at + sizeof segment > file.size()) {
      error = path + ": a program header beyond the file";
      return false;
    }
    std::memcpy(&segment, file.data() + at, sizeof segment);
    // The physical address is used because initial values of variables run at a RAM address but
    // are stored in flash. Segments without file bytes, such as zeroed variables, have nothing to
    // place.
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0 || segment.p_paddr >= 0x800000) continue;
    if (segment.p_offset + segment.p_filesz > file.size()) {
      error = path + ": a segment beyond the file";
      return false;
    }
    if (segment.p_paddr + segment.p_filesz > size) {
      error = path + " does not fit a flash of " + std::to_string(size) + " bytes";
      return false;
    }
    std::copy_n(file.begin() + segment.p_offset, segment.p_filesz, image.bytes.begin() + segment.p_paddr);
    MarkFilled(image, segment.p_paddr);
    // Marking the first and last byte is enough to span the segment; empty segments were skipped
    // above, so the subtraction cannot go below its start.
    MarkFilled(image, segment.p_paddr + segment.p_filesz - 1);
  }
  if (image.empty) {
    error = path + " holds nothing for the flash";
    return false;
  }
  return true;
}

bool LooksLikeElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // The stream tests false when fewer than four bytes could be read, so a short or absent file is
  // no ELF.
  return in && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

}  // namespace tarvex::avrsim
