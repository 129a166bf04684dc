// The ELF reader of the Linux builds: elfutils' libelf does the parsing; we only
// check that what it hands back lies inside the file.
#include "ElfContainer.h"

#include <gelf.h>
#include <libelf.h>

#include <memory>

namespace tarvex {

namespace {

std::string LibelfProblem(const char* what) {
  const char* why = elf_errmsg(elf_errno());
  return std::string("the ELF structure is damaged (") + what + ": " + (why ? why : "unknown error") + ")";
}

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};

}  // namespace

std::string ReadElfLibelf(std::string_view file, ElfContainer& out) {
  out = ElfContainer{};
  if (std::string problem = ElfIdentProblem(file); !problem.empty()) return problem;
  if (elf_version(EV_CURRENT) == EV_NONE) return LibelfProblem("elf_version");
  elf_errno();  // an error left by an earlier file is not this one's

  // libelf takes a writable image; it reads it in place and must not outlive it.
  std::string image(file);
  const std::unique_ptr<Elf, ElfEnd> elf(elf_memory(image.data(), image.size()));
  if (!elf) return LibelfProblem("elf_memory");
  if (elf_kind(elf.get()) != ELF_K_ELF) return "not an ELF file";
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return LibelfProblem("the ELF header");
  out.machine = header.e_machine;

  size_t phnum = 0;
  if (elf_getphdrnum(elf.get(), &phnum) != 0) return LibelfProblem("the program header table");
  for (size_t k = 0; k < phnum; ++k) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf.get(), static_cast<int>(k), &phdr) == nullptr) return LibelfProblem("a program header");
    if (phdr.p_offset > file.size() || phdr.p_filesz > file.size() - phdr.p_offset) {
      return "segment " + std::to_string(k) + " (" + std::to_string(phdr.p_filesz) + " bytes at " +
             ElfHex(phdr.p_offset) + ") runs past the end of the file";
    }
    ElfSegment segment;
    segment.type = phdr.p_type;
    segment.physicalAddress = phdr.p_paddr;
    segment.virtualAddress = phdr.p_vaddr;
    const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + phdr.p_offset;
    segment.bytes.assign(p, p + phdr.p_filesz);
    out.segments.push_back(std::move(segment));
  }

  // libelf quietly gives no sections for a table that lies past the end of the
  // file; that file is damaged all the same.
  size_t shnum = header.e_shoff == 0 ? 0 : header.e_shnum;
  if (header.e_shoff != 0 && shnum == 0 && elf_getshdrnum(elf.get(), &shnum) != 0) {
    return LibelfProblem("the section header table");
  }
  if (shnum > 0 && (header.e_shoff > file.size() || shnum > (file.size() - header.e_shoff) / sizeof(Elf32_Shdr))) {
    return "the section header table (" + std::to_string(shnum) + " entries at " + ElfHex(header.e_shoff) +
           ") runs past the end of the file";
  }
  // No table offset: no sections, whatever the count says (libelf would give that
  // many empty ones).
  if (header.e_shoff == 0) return std::string();
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) return LibelfProblem("the section name table");
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return LibelfProblem("a section header");
    ElfSection section;
    section.type = shdr.sh_type;
    section.address = shdr.sh_addr;
    if (shstrndx != 0) {
      const char* name = elf_strptr(elf.get(), shstrndx, shdr.sh_name);
      if (name == nullptr) return LibelfProblem("a section name");
      section.name = name;
    }
    if (shdr.sh_type != SHT_NOBITS) {
      // The file's own bytes, untranslated, as the portable reader gives them.
      Elf_Data* data = elf_rawdata(scn, nullptr);
      if (data == nullptr) {
        if (shdr.sh_size != 0) return LibelfProblem(("section " + section.name).c_str());
      } else if (data->d_size != 0) {
        const auto* p = static_cast<const uint8_t*>(data->d_buf);
        section.bytes.assign(p, p + data->d_size);
      }
    }
    out.sections.push_back(std::move(section));
  }
  if (elf_errno() != 0) return LibelfProblem("the section headers");
  return std::string();
}

}  // namespace tarvex
