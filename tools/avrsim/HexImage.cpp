#include "HexImage.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tarvex::avrsim {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void Mark(MemoryImage& image, uint32_t address) {
  if (image.empty) {
    image.lowest = address;
    image.highest = address + 1;
    image.empty = false;
  } else {
    image.lowest = std::min(image.lowest, address);
    image.highest = std::max(image.highest, address + 1);
  }
}

}  // namespace

bool ReadHexFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  image = MemoryImage{};
  image.bytes.assign(size, 0xFF);
  uint32_t base = 0;
  bool ended = false;
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      error = path + " line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (ended) return fail("data after the end record");
    if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0) return fail("not an Intel HEX record");
    std::vector<uint8_t> rec;
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
      const int hi = HexDigit(line[i]);
      const int lo = HexDigit(line[i + 1]);
      if (hi < 0 || lo < 0) return fail("a character that is not a hexadecimal digit");
      rec.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    const size_t count = rec[0];
    if (rec.size() != count + 5) return fail("the length byte does not match the record");
    uint8_t sum = 0;
    for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) return fail("checksum mismatch");
    const uint32_t offset = rec[1] * 256u + rec[2];
    const uint8_t type = rec[3];
    const uint8_t* data = rec.data() + 4;
    switch (type) {
      case 0x00:
        for (size_t k = 0; k < count; ++k) {
          const uint32_t address = base + ((offset + k) & 0xFFFF);
          if (address >= size) return fail("address 0x" + [&] {
              char text[16];
              std::snprintf(text, sizeof text, "%X", address);
              return std::string(text);
            }() + " is outside the memory of " + std::to_string(size) + " bytes");
          image.bytes[address] = data[k];
          Mark(image, address);
        }
        break;
      case 0x01:
        ended = true;
        break;
      case 0x02:
        if (count != 2) return fail("an extended segment address record needs 2 bytes");
        base = (data[0] * 256u + data[1]) << 4;
        break;
      case 0x04:
        if (count != 2) return fail("an extended linear address record needs 2 bytes");
        base = (data[0] * 256u + data[1]) << 16;
        break;
      case 0x03:
      case 0x05:
        break;  // start addresses mean nothing here
      default:
        return fail("unknown record type " + std::to_string(type));
    }
  }
  if (!ended) {
    error = path + ": no end record";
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
    image.highest = static_cast<uint32_t>(data.size());
  }
  return true;
}

bool ReadElfFlash(const std::string& path, uint32_t size, MemoryImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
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
    const size_t at = header.e_phoff + static_cast<size_t>(k) * header.e_phentsize;
    if (at + sizeof segment > file.size()) {
      error = path + ": a program header beyond the file";
      return false;
    }
    std::memcpy(&segment, file.data() + at, sizeof segment);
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
    Mark(image, segment.p_paddr);
    Mark(image, segment.p_paddr + segment.p_filesz - 1);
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
  return in && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

}  // namespace tarvex::avrsim
