// The ELF reader for builds without libelf: ELF32 little-endian only, and every
// offset, count and size checked against the file's length before it is used.
#include "ElfContainer.h"

namespace tarvex {

namespace {

constexpr uint64_t kPhdrSize = 32;
constexpr uint64_t kShdrSize = 40;
constexpr uint32_t kShtNobits = 8;
// A header count of 0xFFFF, or a name table index of 0xFFFF, means that the real value is in
// section header 0.
constexpr uint16_t kPnXnum = 0xFFFF;
constexpr uint16_t kShnXindex = 0xFFFF;

// Bounds-aware view of the file. Only Holds checks a range; the readers and copiers below trust
// their arguments, so a caller must have proved the range first.
class Bytes {
 public:
  explicit Bytes(std::string_view file) : file_(file) {}
  uint64_t Size() const { return file_.size(); }
  // [offset, offset + length) lies inside the file.
  bool Holds(uint64_t offset, uint64_t length) const { return offset <= Size() && length <= Size() - offset; }
  // Values are put together byte by byte, low byte first, so neither the host's byte order nor the
  // alignment of the offset matters.
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(Byte(at) | Byte(at + 1) << 8); }
  uint32_t U32(uint64_t at) const { return static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2)) << 16; }
  std::vector<uint8_t> Copy(uint64_t offset, uint64_t length) const {
    const auto* p = reinterpret_cast<const uint8_t*>(file_.data()) + offset;
    return std::vector<uint8_t>(p, p + length);
  }
  std::string_view View(uint64_t offset, uint64_t length) const { return file_.substr(offset, length); }

 private:
  uint32_t Byte(uint64_t at) const { return static_cast<uint8_t>(file_[at]); }
  std::string_view file_;
};

}  // namespace

// Clears out, then reads header, segments and sections in that order. A failure returns at once
// and leaves in out whatever was read before it, so the caller must look at the returned text
// before using out.
std::string ReadElfPortable(std::string_view file, ElfContainer& out) {
  out = ElfContainer{};
  if (std::string problem = ElfIdentProblem(file); !problem.empty()) return problem;
  const Bytes f(file);
  out.machine = f.U16(18);
  const uint32_t phoff = f.U32(28);
  const uint32_t shoff = f.U32(32);
  const uint16_t phentsize = f.U16(42);
  uint64_t phnum = f.U16(44);
  const uint16_t shentsize = f.U16(46);
  uint64_t shnum = f.U16(48);
  uint64_t shstrndx = f.U16(50);

  // Section 0 carries the counts that do not fit the header's 16 bits.
  if (shoff != 0) {
    if (shentsize != kShdrSize) return "section headers of " + std::to_string(shentsize) + " bytes, 40 expected";
    // Room for one whole entry is proved here because the three reads below reach up to byte 31 of
    // section header 0, before the real section count is known.
    if (!f.Holds(shoff, kShdrSize)) return "the section header table at " + ElfHex(shoff) + " lies past the end of the file";
    // Offsets 20, 24 and 28 are sh_size, sh_link and sh_info, which stand in for the section
    // count, the name table index and the program header count.
    if (shnum == 0) shnum = f.U32(shoff + 20);
    if (shstrndx == kShnXindex) shstrndx = f.U32(shoff + 24);
    if (phnum == kPnXnum) phnum = f.U32(shoff + 28);
  } else {
    // Without a section header table a count left in the header means nothing, and zero makes the
    // reader stop after the segments.
    shnum = 0;
  }

  if (phnum > 0) {
    if (phentsize != kPhdrSize) return "program headers of " + std::to_string(phentsize) + " bytes, 32 expected";
    // Dividing first bounds the count by what the file could hold at all: a 320-byte file has room
    // for at most 10 headers of 32 bytes, wherever the table starts.
    if (phnum > f.Size() / kPhdrSize || !f.Holds(phoff, phnum * kPhdrSize)) {
      return "the program header table (" + std::to_string(phnum) + " entries at " + ElfHex(phoff) +
             ") runs past the end of the file";
    }
  }
  for (uint64_t k = 0; k < phnum; ++k) {
    const uint64_t at = phoff + k * kPhdrSize;
    ElfSegment segment;
    segment.type = f.U32(at);
    const uint32_t offset = f.U32(at + 4);
    segment.virtualAddress = f.U32(at + 8);
    segment.physicalAddress = f.U32(at + 12);
    const uint32_t filesz = f.U32(at + 16);
    // Offsets and sizes are 32-bit file values that Holds widens to 64 bits and compares by
    // subtraction, so a large pair cannot wrap round and look valid.
    if (!f.Holds(offset, filesz)) {
      return "segment " + std::to_string(k) + " (" + std::to_string(filesz) + " bytes at " + ElfHex(offset) +
             ") runs past the end of the file";
    }
    segment.bytes = f.Copy(offset, filesz);
    out.segments.push_back(std::move(segment));
  }

  if (shnum == 0) return std::string();
  if (shnum > f.Size() / kShdrSize || !f.Holds(shoff, shnum * kShdrSize)) {
    return "the section header table (" + std::to_string(shnum) + " entries at " + ElfHex(shoff) +
           ") runs past the end of the file";
  }
  std::string_view names;
  if (shstrndx != 0) {
    // The index must be inside the table before its header is read; index 0 means that the file
    // has no section names, and they stay empty.
    if (shstrndx >= shnum) return "the section name table is section " + std::to_string(shstrndx) + " of " +
                                  std::to_string(shnum);
    const uint64_t at = shoff + shstrndx * kShdrSize;
    const uint32_t offset = f.U32(at + 16);
    const uint32_t size = f.U32(at + 20);
    if (!f.Holds(offset, size)) return "the section name table runs past the end of the file";
    names = f.View(offset, size);
  }
  // Entry 0 is the null section, so the sections in out start with the file's section 1.
  for (uint64_t k = 1; k < shnum; ++k) {
    const uint64_t at = shoff + k * kShdrSize;
    ElfSection section;
    section.type = f.U32(at + 4);
    section.address = f.U32(at + 12);
    const uint32_t offset = f.U32(at + 16);
    const uint32_t size = f.U32(at + 20);
    if (shstrndx != 0) {
      const uint32_t nameAt = f.U32(at);
      // The name must start inside the table and have its NUL there too; otherwise find gives npos
      // and the file is refused rather than the name cut short.
      const size_t end = nameAt < names.size() ? names.find('\0', nameAt) : std::string_view::npos;
      if (end == std::string_view::npos) return "the name of section " + std::to_string(k) + " lies outside its table";
      section.name = std::string(names.substr(nameAt, end - nameAt));
    }
    // A NOBITS section such as .bss takes no room in the file, so its offset and size are not
    // tested and its bytes stay empty.
    if (section.type != kShtNobits) {
      if (!f.Holds(offset, size)) {
        return "section " + std::to_string(k) + " (" + section.name + ", " + std::to_string(size) + " bytes at " +
               ElfHex(offset) + ") runs past the end of the file";
      }
      section.bytes = f.Copy(offset, size);
    }
    out.sections.push_back(std::move(section));
  }
  return std::string();
}

}  // namespace tarvex
