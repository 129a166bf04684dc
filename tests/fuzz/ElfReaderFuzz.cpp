// The ELF readers on one input. The portable reader must never read outside the
// file; where libelf is built in too, both must see the same segments and
// sections whenever both take the file. Then the image layer at every page size:
// a sound reading lays out pages in order below the page limit, a failed one says
// so in the ELF reader's words and keeps the previous flash image.

#include <cstring>
#include <string>
#include <vector>

#include "ElfContainer.h"
#include "FuzzSupport.h"

using namespace tarvex;
using tarvex::fuzz::StartsWith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvex::fuzz::FedReaders readers(ImageFormat::Elf);
  OutputModel& outputs = readers.outputs;
  ImageFiles& images = readers.images;
  std::string& text = readers.text;
  const std::string input(reinterpret_cast<const char*>(data), size);

  ElfContainer portable;
  const std::string portableProblem = ReadElfPortable(input, portable);
  for (const ElfSegment& segment : portable.segments) FUZZ_CHECK(segment.bytes.size() <= size);
  for (const ElfSection& section : portable.sections) FUZZ_CHECK(section.bytes.size() <= size);
#if TARVEX_HAVE_LIBELF
  ElfContainer libelf;
  const std::string libelfProblem = ReadElfLibelf(input, libelf);
  if (portableProblem.empty() && libelfProblem.empty()) {
    FUZZ_CHECK(portable.segments == libelf.segments);
    FUZZ_CHECK(portable.sections == libelf.sections);
  }
#endif

  // A sound image to fall back on: any ELF-looking input read before it.
  static const std::string kPrevious = ":0400000001020304F2\n:00000001FF\n";
  for (uint32_t pageSize : {32u, 64u, 128u, 256u}) {
    images.SetFormat(ImageFormat::Hex);
    text = kPrevious;
    FUZZ_CHECK(images.LoadFlashHex(FileAnnouncement::Open, true, pageSize) == LoadOutcome::Read);
    const int32_t countBefore = images.PageCount();
    static std::vector<uint8_t> before;
    before.assign(images.PageTable().begin(), images.PageTable().end());

    images.SetFormat(ImageFormat::Elf);
    outputs.ClearMessages();
    text = input;
    const LoadOutcome outcome = images.LoadFlashHex(FileAnnouncement::Open, true, pageSize);
    const auto& log = outputs.Messages();
    FUZZ_CHECK(log.size() == 2);
    if (outcome == LoadOutcome::Read) {
      FUZZ_CHECK(log[1] == "Flash ELF File OK " + std::to_string(images.PageCount() * pageSize) + " Bytes");
      FUZZ_CHECK(images.PageCount() > 0 && images.PageCount() <= static_cast<int32_t>(ImageFiles::kPageLimit));
      int64_t previous = -1;
      for (int32_t k = 0; k < images.PageCount(); ++k) {
        const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
        const int64_t page = record[0] * 256 + record[1];
        FUZZ_CHECK(page > previous && page < static_cast<int64_t>(ImageFiles::kPageLimit));
        previous = page;
      }
    } else {
      FUZZ_CHECK(outcome == LoadOutcome::FileError);
      FUZZ_CHECK(StartsWith(log[1], "Error in ELF File: "));
      FUZZ_CHECK(images.PageCount() == countBefore);
      FUZZ_CHECK(std::memcmp(before.data(), images.PageTable().data(), before.size()) == 0);
    }
  }

  outputs.ClearMessages();
  const LoadOutcome eeprom = images.LoadEepromHex(FileAnnouncement::Open, true);
  const auto& log = outputs.Messages();
  FUZZ_CHECK(log.size() == 2);
  if (eeprom == LoadOutcome::Read) {
    FUZZ_CHECK(images.EepromRecordCount() > 0 && images.EepromRecordCount() <= kEepromRecordCount);
    FUZZ_CHECK(log[1] == "EEPROM ELF File OK " + std::to_string(images.EepromRecordCount()) + " Bytes");
  } else {
    FUZZ_CHECK(eeprom == LoadOutcome::FileError && StartsWith(log[1], "Error in EEPROM ELF File: "));
    FUZZ_CHECK(images.EepromRecordCount() == 0);
  }
  return 0;
}
