/*
 * Names an ELF file's problems before any table is read, and hands the file to the backend chosen
 * at compile time. Both backends call ElfIdentProblem first and go on only when it returns an
 * empty string, so its order of tests decides which message a user sees.
 */
#include "ElfContainer.h"

#include <cstring>

namespace tarvex {

namespace {

constexpr size_t kElf32HeaderSize = 52;

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 3: return "x86";
    case 8: return "MIPS";
    case 40: return "ARM";
    case 62: return "x86-64";
    case 94: return "Xtensa";
    case 105: return "MSP430";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    default: return "another processor";
  }
}

}  // namespace

// Digits are taken from the low end and put in front, so there are no leading zeros; the do-while
// still gives "0x0" for zero.
std::string ElfHex(uint64_t value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

bool IsElfFile(std::string_view file) { return file.size() >= 4 && std::memcmp(file.data(), "\x7f" "ELF", 4) == 0; }

std::string ElfIdentProblem(std::string_view file) {
  if (!IsElfFile(file)) return "not an ELF file (no 0x7F 'ELF' at its start)";
  // e_machine sits at byte 18 in both classes: the machine is named before the
  // class, so that an x86-64 program is called that and not "64-bit".
  if (file.size() < 20) {
    // Twenty bytes are enough to reach the end of e_machine; the full header length is tested
    // last.
    return "the file ends inside its ELF header (" + std::to_string(file.size()) + " bytes of " +
           std::to_string(kElf32HeaderSize) + ")";
  }
  const auto ident = [&](size_t k) { return static_cast<uint8_t>(file[k]); };
  if (ident(5) != 1 && ident(5) != 2) return "unknown byte order (EI_DATA " + std::to_string(ident(5)) + ")";
  // The machine is read in the file's own byte order: 53 00 in a little-endian file and 00 53 in a
  // big-endian one both give 83.
  const uint16_t machine = ident(5) == 1 ? static_cast<uint16_t>(ident(18) | ident(19) << 8)
                                         : static_cast<uint16_t>(ident(18) << 8 | ident(19));
  if (machine != kElfMachineAvr) {
    return "made for " + MachineName(machine) + " (machine " + std::to_string(machine) + "), not for the AVR (" +
           std::to_string(kElfMachineAvr) + ")";
  }
  if (ident(4) != 1) {
    return ident(4) == 2 ? std::string("a 64-bit ELF file; the AVR's are 32-bit")
                         : "unknown ELF class " + std::to_string(ident(4));
  }
  if (ident(5) != 1) return "a big-endian ELF file; the AVR's are little-endian";
  if (ident(6) != 1) return "unknown ELF version " + std::to_string(ident(6));
  // Passing this lets a backend read every fixed header field, up to byte 51, without further
  // checks.
  if (file.size() < kElf32HeaderSize) {
    return "the file ends inside its ELF header (" + std::to_string(file.size()) + " bytes of " +
           std::to_string(kElf32HeaderSize) + ")";
  }
  return std::string();
}

std::string ReadElfContainer(std::string_view file, ElfContainer& out) {
#if TARVEX_HAVE_LIBELF
  return ReadElfLibelf(file, out);
#else
  return ReadElfPortable(file, out);
#endif
}

}  // namespace tarvex
