#pragma once
// What the image readers need of an ELF file: its loadable segments and its
// sections by name, nothing else. Two backends give the same thing: elfutils'
// libelf wherever the build finds it, and a small reader of our own for the
// builds that have no libelf (Windows, the browser). The one code that turns
// this into flash and EEPROM images (ElfImage) serves both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

inline constexpr uint16_t kElfMachineAvr = 83;  // EM_AVR

struct ElfSegment {
  uint32_t type = 0;              // p_type (PT_LOAD = 1)
  uint64_t physicalAddress = 0;   // p_paddr: where the bytes are loaded from
  uint64_t virtualAddress = 0;    // p_vaddr
  std::vector<uint8_t> bytes;     // the p_filesz bytes the file holds
  bool operator==(const ElfSegment&) const = default;
};

struct ElfSection {
  std::string name;
  uint32_t type = 0;              // sh_type (SHT_NOBITS = 8 holds no bytes)
  uint64_t address = 0;           // sh_addr
  std::vector<uint8_t> bytes;     // empty for SHT_NOBITS
  bool operator==(const ElfSection&) const = default;
};

struct ElfContainer {
  uint16_t machine = 0;
  std::vector<ElfSegment> segments;  // every program header, in file order
  std::vector<ElfSection> sections;  // every section but the null one, in file order
};

// "0x810000": addresses and offsets as the readers' messages give them.
std::string ElfHex(uint64_t value);

// The file starts with the ELF magic (0x7F 'E' 'L' 'F').
bool IsElfFile(std::string_view file);

// The checks both backends share: the identification bytes, and the machine,
// so that a file for another processor is named as such whatever the backend.
// Returns what is wrong, or an empty string.
std::string ElfIdentProblem(std::string_view file);

// Each fills out and returns an empty string, or says what is wrong. Only a
// 32-bit little-endian file is read (the AVR's).
std::string ReadElfPortable(std::string_view file, ElfContainer& out);
#if TARVEX_HAVE_LIBELF
std::string ReadElfLibelf(std::string_view file, ElfContainer& out);
#endif

// The backend this build has: libelf where found, else the portable reader.
std::string ReadElfContainer(std::string_view file, ElfContainer& out);

}  // namespace tarvex
