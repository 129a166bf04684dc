// ELF files built by avr-gcc (fixtures/elf/regenerate.sh) and raw binaries: the
// images read from them must be what avr-objcopy makes of the same file, both ELF
// backends must see the same file, and a broken or foreign file is an error that
// keeps the flash image read before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ElfContainer.h"
#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::ReadBytes;

// Loads ELF and raw files, good and deliberately broken, through ImageFiles and checks the
// outcome, the last message, the flash pages and the EEPROM records. Expected contents come from
// binary files stored beside the ELF fixtures. Broken files are made by patching header fields in
// a copy of a good one; the same list of breakages serves the comparison of the two ELF readers
// and the test that a failed load keeps the earlier flash image. An ImageFiles object carries its
// format, file names and images from one load to the next, so the order of calls within a test
// matters.
std::string ElfFixture(const std::string& name) { return Fixture("../elf/" + name); }

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Stores the value little-endian, as these ELF files have it. Nothing is checked or grown: the
// string must already hold four bytes from at.
void Put32(std::string& file, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) file[at + k] = static_cast<char>(value >> (8 * k));
}
uint32_t Get32(const std::string& file, size_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down. The cast to uint8_t keeps a byte of 0x80 or more from being
  // sign-extended over the bytes already gathered.
  for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<uint8_t>(file[at + k]);
  return value;
}
// In a 32-bit ELF file the word at 28 is the offset of the program header table, whose entries
// take 32 bytes. Within an entry the callers use +0 for the type, +4 for the file offset, +12 for
// the load address and +16 for the size in the file.
size_t ProgramHeader(const std::string& file, size_t k) { return Get32(file, 28) + 32 * k; }

struct ElfCase {
  // The stem of three fixtures: .elf, _flash.bin and _eeprom.bin are added to it.
  const char* name;
  uint32_t pageSize;
};
const ElfCase kElfCases[] = {
    {"avrgcc_atmega328p", 64},
    {"avrgcc_atmega328p", 128},
    {"avrgcc_atmega1280_far", 256},  // .fartext at 64K: a segment above 16-bit addresses
};

TEST(ElfImages, FlashAndEepromAreWhatObjcopyMakesOfTheElf) {
  for (const auto& c : kElfCases) {
    SCOPED_TRACE(std::string(c.name) + " at PageSize " + std::to_string(c.pageSize));
    OutputModel outputs;
    ImageFiles images(outputs);
    const std::string elf = ElfFixture(std::string(c.name) + ".elf");
    // One ELF file serves both memories: the flash load and the EEPROM load each take their own
    // part of it.
    images.NameFile(ImageKind::Flash, elf);
    images.NameFile(ImageKind::Eeprom, elf);

    ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, c.pageSize), LoadOutcome::Read);
    // The size reported is whole pages, not the program's own length.
    EXPECT_EQ(outputs.Messages().back(),
              "Flash ELF File OK " + std::to_string(images.PageCount() * c.pageSize) + " Bytes");
    // The fuses, lock bits and signature (0x820000 up) and .data's run-time copy
    // in RAM are not flash: the pages hold the program and end with it.
    test::ExpectFlashIsBinary(images, c.pageSize, ReadBytes(ElfFixture(std::string(c.name) + "_flash.bin")));

    ASSERT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::Read);
    const std::vector<uint8_t> eeprom = ReadBytes(ElfFixture(std::string(c.name) + "_eeprom.bin"));
    // The EEPROM image has one record per byte, so the count is the size of the reference file.
    ASSERT_EQ(images.EepromRecordCount(), eeprom.size());
    EXPECT_EQ(outputs.Messages().back(), "EEPROM ELF File OK " + std::to_string(eeprom.size()) + " Bytes");
    test::ExpectEepromIsBinary(images, eeprom);
  }
}

// Files that are broken in the ways the checks look for, made from a good one.
struct Mangled {
  // Shown in the failure trace, so it should tell the cases apart.
  const char* what;
  // Edits the file's bytes in place; callers pass a fresh copy each time.
  std::function<void(std::string&)> mangle;
};
std::vector<Mangled> MangledFiles() {
  // The word at 32 is the section header table's offset; its entries take 40 bytes, with the
  // name's offset at +0 and the size at +20. The offsets near 2^32 also catch a bounds check done
  // in 32 bits: seven program headers from 0xFFFFFFF0 end at 0x1000000D0, which would wrap to
  // 0xD0, well inside the file.
  return {
      {"cut inside the header", [](std::string& f) { f.resize(40); }},
      {"cut after the program headers", [](std::string& f) { f.resize(0x120); }},
      {"cut before the section headers end", [](std::string& f) { f.resize(f.size() - 1); }},
      {"a segment past the end", [](std::string& f) { Put32(f, ProgramHeader(f, 0) + 4, 0xFFFFFF00u); }},
      {"a segment longer than the file", [](std::string& f) { Put32(f, ProgramHeader(f, 0) + 16, 0x7FFFFFFFu); }},
      {"program headers past the end", [](std::string& f) { Put32(f, 28, 0xFFFFFFF0u); }},
      {"section headers past the end", [](std::string& f) { Put32(f, 32, 0xFFFFFFF0u); }},
      {"a section past the end",
       [](std::string& f) { Put32(f, Get32(f, 32) + 40 * 2 + 20, 0x7FFFFFF0u); }},  // .text's size
      {"a name outside its table", [](std::string& f) { Put32(f, Get32(f, 32) + 40 * 4, 0x7FFFFFF0u); }},
  };
}

#if TARVEX_HAVE_LIBELF
// A count of sections without a table offset (found by fuzzing): no sections for
// either reader, the segments as they stand.
TEST(ElfContainers, NoSectionTableOffsetMeansNoSections) {
  const std::string file = Text(ReadBytes(ElfFixture("no_section_table_offset.elf")));
  ElfContainer portable;
  ElfContainer libelf;
  ASSERT_EQ(ReadElfPortable(file, portable), "");
  ASSERT_EQ(ReadElfLibelf(file, libelf), "");
  EXPECT_TRUE(portable.sections.empty());
  EXPECT_EQ(libelf.sections.size(), 0u);
  // Without this, two empty segment lists would pass the comparison below.
  ASSERT_FALSE(portable.segments.empty());
  EXPECT_EQ(portable.segments, libelf.segments);
}

TEST(ElfContainers, PortableReaderSeesWhatLibelfSees) {
  // The far program adds a segment above 64K, so load addresses wider than 16 bits are compared
  // too.
  for (const char* name : {"avrgcc_atmega328p", "avrgcc_atmega1280_far"}) {
    SCOPED_TRACE(name);
    const std::string file = Text(ReadBytes(ElfFixture(std::string(name) + ".elf")));
    ElfContainer portable;
    ElfContainer libelf;
    ASSERT_EQ(ReadElfPortable(file, portable), "");
    ASSERT_EQ(ReadElfLibelf(file, libelf), "");
    EXPECT_EQ(portable.machine, kElfMachineAvr);
    EXPECT_EQ(portable.segments, libelf.segments);
    EXPECT_EQ(portable.sections, libelf.sections);
    ASSERT_GE(portable.segments.size(), 4u);  // .text, .data, .bss, .eeprom at least
    // avr-gcc places EEPROM data at 0x810000, outside the flash addresses, and the reader must
    // keep that address as it stands.
    EXPECT_TRUE(std::any_of(portable.sections.begin(), portable.sections.end(),
                            [](const ElfSection& s) { return s.name == ".eeprom" && s.address == 0x810000; }));

    // Both readers must refuse each broken file, but their wording may differ, so only a non-empty
    // problem is asked for. The containers still come from the good read, and their contents are
    // not looked at after a failure.
    for (const Mangled& m : MangledFiles()) {
      SCOPED_TRACE(m.what);
      std::string broken = file;
      m.mangle(broken);
      const std::string portableProblem = ReadElfPortable(broken, portable);
      const std::string libelfProblem = ReadElfLibelf(broken, libelf);
      EXPECT_NE(portableProblem, "");
      EXPECT_NE(libelfProblem, "");
    }
  }
}
#endif

TEST(ElfImages, BrokenOrForeignFilesAreErrorsThatKeepThePreviousFlashImage) {
  // The two messages together choose the checks. Both null, as for the MangledFiles cases: both
  // loads must fail, with any reason. Only an EEPROM message: the flash load must succeed. Only a
  // flash message: the EEPROM result is left unchecked.
  struct Case {
    const char* what;
    std::function<void(std::string&)> mangle;
    const char* flashMessage;   // nullptr: only "Error in ELF File: " is checked
    const char* eepromMessage;  // the same for the EEPROM reader
  };
  // Byte 4 of the header is the class, byte 5 the byte order, and bytes 18 and 19 the machine. The
  // big-endian case also swaps the machine bytes, so that it still reads as 83 and the byte order
  // is the only complaint left. The renamed .eeproq has the length of .eeprom, which leaves the
  // other names in the string table where they were.
  std::vector<Case> cases = {
      {"x86-64", [](std::string& f) { f[18] = 62; f[19] = 0; },
       "Error in ELF File: made for x86-64 (machine 62), not for the AVR (83)",
       "Error in EEPROM ELF File: made for x86-64 (machine 62), not for the AVR (83)"},
      {"64-bit", [](std::string& f) { f[4] = 2; }, "Error in ELF File: a 64-bit ELF file; the AVR's are 32-bit",
       nullptr},
      {"big-endian", [](std::string& f) { f[5] = 2; f[18] = 0; f[19] = 83; },
       "Error in ELF File: a big-endian ELF file; the AVR's are little-endian", nullptr},
      {"short header", [](std::string& f) { f.resize(40); },
       "Error in ELF File: the file ends inside its ELF header (40 bytes of 52)",
       "Error in EEPROM ELF File: the file ends inside its ELF header (40 bytes of 52)"},
      {"segment past the end", [](std::string& f) { Put32(f, ProgramHeader(f, 0) + 4, 0xFFFFFF00u); },
       "Error in ELF File: segment 0 (646 bytes at 0xFFFFFF00) runs past the end of the file", nullptr},
      {"nothing loadable",
       [](std::string& f) {
         // The first word of a program header is its type, and 0 makes a reader pass over the
         // entry. All seven must go, or a segment that still holds flash bytes would load.
         for (size_t k = 0; k < 7; ++k) Put32(f, ProgramHeader(f, k), 0);  // PT_NULL
       },
       "Error in ELF File: no loadable segment holds flash bytes (below 0x800000)", nullptr},
      {"no .eeprom section",
       [](std::string& f) { f.replace(f.find(".eeprom"), 7, ".eeproq"); }, nullptr,
       "Error in EEPROM ELF File: no .eeprom section (the program puts no data in the EEPROM)"},
  };
  for (const Mangled& m : MangledFiles()) cases.push_back({m.what, m.mangle, nullptr, nullptr});

  const std::string good = Text(ReadBytes(ElfFixture("avrgcc_atmega328p.elf")));
  // The count of program headers is the 16-bit field at 44; the mask drops the field after it. The
  // loop over seven headers above depends on this number.
  ASSERT_EQ(Get32(good, 44) & 0xFFFF, 7u) << "the fixture's program headers changed: update the cases";
  test::ScratchFolder scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact file, so the breakages do not add up.
    std::string broken = good;
    c.mangle(broken);
    const std::string path = scratch.Write("broken.elf", broken);
    OutputModel outputs;
    ImageFiles images(outputs);
    // Good HEX images are loaded first, so that there is something for the failing loads to keep
    // or to drop.
    images.NameFile(ImageKind::Flash, Fixture("contiguous_1000_bytes.hex"));
    images.NameFile(ImageKind::Eeprom, Fixture("eeprom_two_bytes_at_0x0010.hex"));
    ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 128), LoadOutcome::Read);
    ASSERT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::Read);
    // A copy, because the load below works on the same ImageFiles object and a view of its table
    // would change along with it.
    const std::vector<uint8_t> pagesBefore(images.PageTable().begin(), images.PageTable().end());
    const int32_t countBefore = images.PageCount();

    images.NameFile(ImageKind::Flash, path);
    const LoadOutcome flash = images.LoadFlashHex(FileAnnouncement::Open, true, 128);
    // Taken before the EEPROM load, which adds its own message at the end of the list.
    const std::string flashMessage = outputs.Messages().back();
    images.NameFile(ImageKind::Eeprom, path);
    const LoadOutcome eeprom = images.LoadEepromHex(FileAnnouncement::Open, true);
    const std::string eepromMessage = outputs.Messages().back();

    // False only for a case that gives just an EEPROM message: that file is a good flash image and
    // must load.
    if (c.flashMessage != nullptr || c.eepromMessage == nullptr) {
      EXPECT_EQ(flash, LoadOutcome::FileError);
      if (c.flashMessage) {
        EXPECT_EQ(flashMessage, c.flashMessage);
      }
      EXPECT_EQ(flashMessage.rfind("Error in ELF File: ", 0), 0u) << flashMessage;
      EXPECT_EQ(images.PageCount(), countBefore);
      // The whole table is compared, not just the pages in use, so a load that fails halfway may
      // not leave any bytes behind.
      EXPECT_TRUE(std::equal(pagesBefore.begin(), pagesBefore.end(), images.PageTable().begin()));
    } else {
      EXPECT_EQ(flash, LoadOutcome::Read) << flashMessage;
    }
    // Skipped when only a flash message is given: a file without loadable flash, for example, can
    // still have its .eeprom section.
    if (c.eepromMessage != nullptr || c.flashMessage == nullptr) {
      EXPECT_EQ(eeprom, LoadOutcome::FileError);
      if (c.eepromMessage) {
        EXPECT_EQ(eepromMessage, c.eepromMessage);
      }
      EXPECT_EQ(eepromMessage.rfind("Error in EEPROM ELF File: ", 0), 0u) << eepromMessage;
      EXPECT_EQ(images.EepromRecordCount(), 0u);  // as after a broken HEX file: nothing read
    }
  }
}

TEST(ElfImages, AnImagePastTheLargestFlashIsTooLarge) {
  std::string file = Text(ReadBytes(ElfFixture("avrgcc_atmega328p.elf")));
  test::ScratchFolder scratch;
  OutputModel outputs;
  ImageFiles images(outputs);
  // The name is set once and the file rewritten under it before each change of address, so the
  // loads below also depend on the file being read anew each time.
  images.NameFile(ImageKind::Flash, scratch.Write("far.elf", file));

  // Moves only the load address of segment 0. Its 646 bytes then end at 196608 + 646 = 197254,
  // below the limit of 262144.
  Put32(file, ProgramHeader(file, 0) + 12, 0x30000);  // .text loaded at 192K: an ATmega2560 holds it
  scratch.Write("far.elf", file);
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::Read);

  // The size in the message runs from address 0 to the end of the image: 262144 + 646 = 262790.
  // The page size changes only the page count, 4096 pages of 64 bytes or 1024 of 256.
  Put32(file, ProgramHeader(file, 0) + 12, 0x40000);  // at 256K: no chip does
  scratch.Write("far.elf", file);
  for (uint32_t pageSize : {64u, 256u}) {
    EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, pageSize), LoadOutcome::FileError);
    EXPECT_TRUE(images.ImageTooLarge());
    EXPECT_EQ(outputs.Messages().back(),
              "Error in ELF File: the image is 262790 bytes, more than the 262144 bytes (" +
                  std::to_string(262144 / pageSize) + " pages of " + std::to_string(pageSize) +
                  " bytes) of the largest flash of any chip this tool knows");
  }
}

TEST(ElfImages, AForcedFormatReadsTheFileAsThat) {
  OutputModel outputs;
  ImageFiles images(outputs);
  // The forced format holds for the loads that follow until it is set again, and it overrides what
  // the file contains.
  images.SetFormat(ImageFormat::Elf);
  images.NameFile(ImageKind::Flash, Fixture("contiguous_1000_bytes.hex"));
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::FileError);
  EXPECT_EQ(outputs.Messages().back(), "Error in ELF File: not an ELF file (no 0x7F 'ELF' at its start)");
  // The other way round: an ELF file starts with 0x7F, so the HEX reader stops at its first line.
  images.SetFormat(ImageFormat::Hex);
  images.NameFile(ImageKind::Flash, ElfFixture("avrgcc_atmega328p.elf"));
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::FileError);
  EXPECT_EQ(outputs.Messages().back(), "Error in HEX File Line #1: no ':' at the start of the line");
}

// A raw image has no mark of its own: with the format left to the reader, a name
// ending in .bin (what a read-back writes) says raw; any other name is HEX.
TEST(BinImages, ANameEndingInBinIsRawUnlessAFormatIsGiven) {
  test::ScratchFolder scratch;
  const std::string bytes = "\x0C\x94\x34\x00";
  OutputModel outputs;
  ImageFiles images(outputs);
  // The ending is matched in either case. The few bytes are reported as one full page of 64.
  images.NameFile(ImageKind::Flash, scratch.Write("dump.BIN", bytes));
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::Read);
  EXPECT_EQ(outputs.Messages().back(), "Flash BIN File OK 64 Bytes");
  // The same bytes under another name are taken for HEX and refused, so the name alone made the
  // difference.
  images.NameFile(ImageKind::Flash, scratch.Write("dump.hex", bytes));
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::FileError);
  // From here the format is given, and it wins over the .bin ending.
  images.SetFormat(ImageFormat::Hex);
  images.NameFile(ImageKind::Flash, scratch.Write("dump.bin", bytes));
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::FileError);
  EXPECT_EQ(outputs.Messages().back(), "Error in HEX File Line #1: no ':' at the start of the line");
}

TEST(BinImages, FlashAndEepromFromAddressZeroLessTheErasedTail) {
  std::string bytes;
  // The pattern has an 0xFF of its own at k = 146 (146 * 7 + 1 = 1023 = 0x3FF), which must
  // survive: only the erased bytes at the end are dropped.
  for (int k = 0; k < 300; ++k) bytes += static_cast<char>(k * 7 + 1);
  // A known last byte that is not 0xFF: it marks where the image ends and is looked up again in
  // the EEPROM records.
  bytes[299] = '\x12';
  test::ScratchFolder scratch;
  // With the tail the file has 4300 bytes, more than the 4096 the EEPROM takes, so the load below
  // succeeds only if the tail is dropped before the size is checked.
  const std::string path = scratch.Write("dump.bin", bytes + std::string(4000, '\xFF'));
  OutputModel outputs;
  ImageFiles images(outputs);
  images.SetFormat(ImageFormat::Bin);
  images.NameFile(ImageKind::Flash, path);
  images.NameFile(ImageKind::Eeprom, path);

  ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::Read);
  // 300 bytes need five pages of 64, since four hold only 256; the message then gives 5 * 64 =
  // 320.
  EXPECT_EQ(images.PageCount(), 5);  // 300 bytes: the erased tail is not sent
  EXPECT_EQ(outputs.Messages().back(), "Flash BIN File OK 320 Bytes");
  std::vector<uint8_t> flash = test::FlashContents(images, 64);
  // The last page is filled up with 0xFF after the image's 44 bytes in it.
  EXPECT_TRUE(std::all_of(flash.begin() + 300, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  flash.resize(300);
  EXPECT_EQ(Text(flash), bytes);

  ASSERT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::Read);
  ASSERT_EQ(images.EepromRecordCount(), 300u);
  EXPECT_EQ(images.EepromRecord(299)[2], 0x12);
  // A record is the address, high byte first, then the data byte: 299 is 1 * 256 + 43.
  EXPECT_EQ(images.EepromRecord(299)[0] * 256 + images.EepromRecord(299)[1], 299);

  // The two oversized files are each one byte over their limit. They are filled with 0x01 because
  // a fill of 0xFF would be dropped as erased tail and never reach the size check.
  const struct {
    std::string contents;
    ImageKind kind;
    std::string message;
    bool tooLarge;
  } errors[] = {
      {"", ImageKind::Flash, "Error in BIN File: the file is empty", false},
      {std::string(100, '\xFF'), ImageKind::Flash, "Error in BIN File: the file holds only erased bytes (0xFF)", false},
      {std::string(262144 + 1, '\x01'), ImageKind::Flash,
       "Error in BIN File: the image is 262145 bytes, more than the 262144 bytes (4096 pages of 64 bytes) of the "
       "largest flash of any chip this tool knows", true},
      {std::string(4097, '\x01'), ImageKind::Eeprom,
       "Error in EEPROM BIN File: 4097 bytes, more than the 4096 EEPROM bytes this tool can send", true},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    // Each case overwrites the same file. The images object is the one loaded above, so its five
    // flash pages are what the failures must leave alone.
    const std::string bad = scratch.Write("bad.bin", e.contents);
    images.NameFile(e.kind, bad);
    const LoadOutcome outcome = e.kind == ImageKind::Flash ? images.LoadFlashHex(FileAnnouncement::Open, true, 64)
                                                           : images.LoadEepromHex(FileAnnouncement::Open, true);
    EXPECT_EQ(outcome, LoadOutcome::FileError);
    EXPECT_EQ(outputs.Messages().back(), e.message);
    // Tells an image that is too big from other file errors, which give the same FileError
    // outcome.
    EXPECT_EQ(images.ImageTooLarge(), e.tooLarge);
    // The flash image read before is kept; the EEPROM's records, as after a
    // broken HEX file, hold nothing.
    EXPECT_EQ(images.PageCount(), 5);
    // Checked only after a failed EEPROM load, as the flash cases do not load the EEPROM file
    // again.
    if (e.kind == ImageKind::Eeprom) {
      EXPECT_EQ(images.EepromRecordCount(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarvex
