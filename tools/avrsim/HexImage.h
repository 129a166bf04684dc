#pragma once
// Intel HEX and raw images, placed into a memory of a known size.

#include <cstdint>
#include <string>
#include <vector>

#include "HexRecords.h"

namespace tarvex::avrsim {

using tarvex::HexRules;
using tarvex::MemoryImage;  // memory size, 0xFF where the file says nothing

// Reads an Intel HEX file into a memory of size bytes by the record layer of the
// host's readers (src/image/HexRecords.h), under the rules of a flash or an EEPROM
// image. A byte outside the memory, or a line the host would refuse, is an error
// naming the line.
bool ReadHexFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error,
                 HexRules rules = HexRules::Flash);

// A raw binary image laid from address 0; longer than the memory is an error.
bool ReadBinFile(const std::string& path, uint32_t size, MemoryImage& image, std::string& error);

// The flash contents of an AVR ELF file: its loadable segments at their load
// addresses below the data space (0x800000).
bool ReadElfFlash(const std::string& path, uint32_t size, MemoryImage& image, std::string& error);

bool LooksLikeElf(const std::string& path);

}  // namespace tarvex::avrsim
