// The flash reader at every page size on one input. A sound reading lays out
// pages in order below the page limit, each record's unused tail blank, and the
// same flash contents at every page size; a failed one says which line and
// leaves the previous image and its count as they were.

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"

using namespace tarvex;
using tarvex::fuzz::StartsWith;

namespace {

constexpr uint32_t kPageSizes[] = {32, 64, 128, 256};

// memcmp against blank bytes: the checks run on every input, so they are kept quick.
bool Blank(const uint8_t* p, size_t n) {
  static const std::vector<uint8_t> kBlank(static_cast<size_t>(kPageLimit) * kPageRecordSize, 0xFF);
  return n == 0 || std::memcmp(p, kBlank.data(), n) == 0;
}
std::vector<uint8_t> Contents(const ImageFiles& images, uint32_t pageSize) {
  std::vector<uint8_t> flash(static_cast<size_t>(ImageFiles::kPageLimit) * pageSize, 0xFF);
  for (int32_t k = 0; k < images.PageCount(); ++k) {
    const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
    const uint32_t page = record[0] * 256u + record[1];
    std::copy_n(record + 2, pageSize, flash.begin() + static_cast<size_t>(page) * pageSize);
  }
  return flash;
}

void CheckTable(const ImageFiles& images, uint32_t pageSize) {
  const int32_t count = images.PageCount();
  FUZZ_CHECK(count >= 0 && count <= static_cast<int32_t>(ImageFiles::kPageLimit));
  int64_t previous = -1;
  const uint8_t* rest = images.PageRecord(static_cast<uint32_t>(count));
  FUZZ_CHECK(Blank(rest, static_cast<size_t>(kPageLimit - count) * kPageRecordSize));
  for (uint32_t k = 0; k < static_cast<uint32_t>(count); ++k) {
    const uint8_t* record = images.PageRecord(k);
    const uint32_t page = record[0] * 256u + record[1];
    FUZZ_CHECK(page < ImageFiles::kPageLimit);
    FUZZ_CHECK(static_cast<int64_t>(page) > previous);
    previous = page;
    FUZZ_CHECK(Blank(record + 2 + pageSize, kPageRecordSize - 2 - pageSize));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvex::fuzz::FedReaders readers;
  OutputModel& outputs = readers.outputs;
  ImageFiles& images = readers.images;
  std::string& text = readers.text;
  // A sound image to fall back on, so that a failed reading can be seen to keep it.
  static const std::string kPrevious = ":0400000001020304F2\n:00000001FF\n";

  const std::string input(reinterpret_cast<const char*>(data), size);
  // The flash of the last page size read soundly; a larger page size only
  // raises the page limit, so it must read the same bytes.
  std::vector<uint8_t> smaller;
  for (uint32_t pageSize : kPageSizes) {
    text = kPrevious;
    FUZZ_CHECK(images.LoadFlashHex(FileAnnouncement::Open, true, pageSize) == LoadOutcome::Read);
    static std::vector<uint8_t> before;
    before.assign(images.PageTable().begin(), images.PageTable().end());
    const int32_t countBefore = images.PageCount();

    outputs.ClearMessages();
    text = input;
    const LoadOutcome outcome = images.LoadFlashHex(FileAnnouncement::Open, true, pageSize);
    const auto& log = outputs.Messages();
    FUZZ_CHECK(log.size() >= 2 && log[0] == "Open Flash Hex File");
    if (outcome == LoadOutcome::Read) {
      FUZZ_CHECK(log[1] == "Flash Hex File OK " + std::to_string(images.PageCount() * pageSize) + " Bytes");
      CheckTable(images, pageSize);
      const std::vector<uint8_t> flash = Contents(images, pageSize);
      if (!smaller.empty()) {
        FUZZ_CHECK(std::equal(smaller.begin(), smaller.end(), flash.begin()));
        FUZZ_CHECK(Blank(flash.data() + smaller.size(), flash.size() - smaller.size()));
      }
      smaller = flash;
    } else {
      FUZZ_CHECK(smaller.empty());
      FUZZ_CHECK(outcome == LoadOutcome::FileError);
      FUZZ_CHECK(log.size() == 2 && StartsWith(log[1], "Error in HEX File Line #"));
      FUZZ_CHECK(images.PageCount() == countBefore);
      FUZZ_CHECK(std::memcmp(before.data(), images.PageTable().data(), before.size()) == 0);
    }
  }
  return 0;
}
