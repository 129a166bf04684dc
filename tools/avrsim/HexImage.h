#pragma once
// Intel HEX and raw images, placed into a memory of a known size.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::avrsim {

struct MemoryImage {
  std::vector<uint8_t> bytes;  // memory size, 0xFF where the file says nothing
  uint32_t lowest = 0;         // lowest address the file fills
  uint32_t highest = 0;        // one past the highest
  bool empty = true;
};

// Reads an Intel HEX file (data, end, extended segment and linear address records)
// into a memory of size bytes. A record outside the memory, a bad checksum or a
// malformed line is an error naming the line.
bool ReadHexFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error);

// A raw binary image laid from address 0; longer than the memory is an error.
bool ReadBinFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error);

// The flash contents of an AVR ELF file: its loadable segments at their load
// addresses below the data space (0x800000).
bool ReadElfFlash(const std::string& path, uint32_t size, MemoryImage& image, std::string& error);

bool LooksLikeElf(const std::string& path);

}  // namespace tarvex::avrsim
