// The reader places bytes by their real address. The simpler page-counting layout
// (pages counted from 0, one record per change of page, a segment record only
// raising a ninth address bit) must give the very same records for a contiguous
// image from address 0. The reference below is that counting layout, step by step.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HexLines.h"
#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;

// Lays out a fixture's HEX text by a running page count and compares the result with what
// ImageFiles loads from the same file. CountingLayout fills a table and a page count, or clears ok
// when it refuses the text. Both tests give the two layouts the same fixture and page size; the
// first wants equal records, the second at least one difference. A record is the segment flag, the
// low byte of the page number, then the page's data, over a fill of 0xFF.
struct CountedImage {
  std::vector<uint8_t> table;
  int32_t pageCount = 0;
  bool ok = true;
};

CountedImage CountingLayout(const std::string& text, uint32_t pageSize) {
  std::vector<std::string_view> lines;
  SplitHexLines(text, lines);
  CountedImage image;
  image.table.assign(static_cast<size_t>(kPageLimit) * kPageRecordSize, 0xFF);
  auto record = [&](int32_t r) { return image.table.data() + static_cast<size_t>(r) * kPageRecordSize; };

  int segmentFlag = 0;
  int32_t pageNumber = 0, currentPage = 0, currentRecord = -1, lastFilled = -1;
  uint32_t bytesInPage = 0;
  // The last line is never read by this layout; the fixtures compared end with
  // an end-of-file record, so nothing is lost.
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    const std::string_view line = lines[k];
    // The digits below are picked by fixed position without a bounds check, so a line that fails
    // here must not get any further.
    if (line.empty() || line[0] != ':' || !PassesLengthTest(line)) {
      image.ok = false;
      return image;
    }
    const uint8_t type = HexPairValue(line[7], line[8]);
    // The segment's value is not read: such a record after the first line sets the flag, and
    // nothing clears it again.
    if (type == 2) {
      if (k != 0) segmentFlag = 1;
      continue;
    }
    // Extended linear address records (type 4) are skipped here too, so data placed by them lands
    // at its low 16-bit address.
    if (type != 0) continue;

    const uint8_t count = HexPairValue(line[1], line[2]);
    const uint8_t high = HexPairValue(line[3], line[4]);
    const uint8_t low = HexPairValue(line[5], line[6]);
    // The first data line opens record 0 as page 0, whatever its address. With 256-byte pages, a
    // first line at page 1 then counts as a change of page and goes to record 1, leaving record 0
    // all 0xFF.
    if (currentRecord < 0) {
      currentRecord = 0;
      currentPage = pageNumber;
      lastFilled = 0;
    }
    uint32_t offset = low;
    if (pageSize >= 256) {
      pageNumber = 256 * segmentFlag + high;
      if (pageNumber != currentPage) {
        currentPage = pageNumber;
        ++currentRecord;
        bytesInPage = 0;
      }
    } else {
      // Small pages advance by bytes counted, not by address. With 64-byte pages and 16-byte lines
      // from address 8, the fourth line (56 to 71) brings the count to 64 and spills 8 bytes into
      // record 1; the next line, at 72, opens page 1.
      if (bytesInPage >= pageSize) {
        ++pageNumber;
        currentPage = pageNumber;
        ++currentRecord;
        bytesInPage = 0;
      }
      // Takes the page's start off the low address byte, modulo 256. For address 0x150 with
      // 64-byte pages, page 5: 80 - 5 * 64 = -240, which is 16 modulo 256, the offset within that
      // page.
      if (offset >= pageSize) offset = (low - pageNumber * pageSize) % 256;
    }
    record(currentRecord)[0] = static_cast<uint8_t>(segmentFlag);
    record(currentRecord)[1] = static_cast<uint8_t>(pageNumber & 0xFF);
    if (pageNumber >= static_cast<int32_t>(kPageLimit)) {
      image.ok = false;
      return image;
    }
    for (uint32_t t = 0; t < count; ++t) {
      const uint8_t value = HexPairValue(line[9 + 2 * t], line[10 + 2 * t]);
      // Data starts at index 2, after the two header bytes. With 64-byte pages, offset 60 and t =
      // 4 give p = 66, past the last index 65, so the byte goes to index 2 of the next record.
      // That record's header stays 0xFF unless a later line opens it.
      const uint32_t p = offset + 2 + t;
      if (p <= pageSize + 1) {
        record(currentRecord)[p] = value;
        lastFilled = currentRecord;
      } else {
        record(currentRecord + 1)[p - pageSize] = value;
        lastFilled = currentRecord + 1;
      }
      ++bytesInPage;
    }
  }
  // A record reached only by spilled bytes counts as a page; without any data line the count is 0.
  image.pageCount = lastFilled + 1;
  return image;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Used by both tests, so a case listed here is not by itself expected to match.
struct SameCase {
  const char* fixture;
  uint32_t pageSize;
};

TEST(CountingLayout, ContiguousImagesFromAddressZeroGiveTheSameRecords) {
  const SameCase cases[] = {
      {"contiguous_1000_bytes.hex", 32},
      {"contiguous_1000_bytes.hex", 64},
      {"contiguous_1000_bytes.hex", 128},
      {"contiguous_1000_bytes.hex", 256},
      {"record_across_page_end.hex", 256},
      {"contiguous_from_0x0008.hex", 64},
      {"crlf_lowercase.hex", 32},
      {"avr/avrgcc_atmega88_pages64.hex", 64},
      {"avr/avrgcc_atmega32_pages128.hex", 128},
      {"avr/avrgcc_atmega1280_pages256.hex", 256},  // a segment record past line 1, 64K up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " at PageSize " + std::to_string(c.pageSize));
    const CountedImage counted = CountingLayout(ReadText(Fixture(c.fixture)), c.pageSize);
    ASSERT_TRUE(counted.ok);

    OutputModel outputs;
    ImageFiles images(outputs);
    images.NameFile(ImageKind::Flash, Fixture(c.fixture));
    ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, c.pageSize), LoadOutcome::Read);
    EXPECT_EQ(images.PageCount(), counted.pageCount);
    for (int32_t k = 0; k < counted.pageCount; ++k) {
      // Whole records are compared, so the header bytes and the 0xFF fill after a small page's
      // data must agree as well.
      const uint8_t* mine = images.PageRecord(static_cast<uint32_t>(k));
      const uint8_t* theirs = counted.table.data() + static_cast<size_t>(k) * kPageRecordSize;
      ASSERT_TRUE(std::equal(mine, mine + kPageRecordSize, theirs)) << "record " << k;
    }
  }
}

// Where the layouts differ: the counting one misplaces these, the real address
// does not (each case's right records are checked in FlashReaderTest).
TEST(CountingLayout, GapsLateStartsHighAddressesAndRevisitedPagesDiffer) {
  const SameCase cases[] = {
      {"gap_between_sections.hex", 128},
      {"starts_above_page_0.hex", 64},
      {"starts_above_page_0.hex", 256},
      {"type4_above_64k.hex", 256},
      {"type2_segment_above_64k.hex", 256},
      {"pages_out_of_order.hex", 64},
      {"last_record_runs_into_next_page.hex", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " at PageSize " + std::to_string(c.pageSize));
    const CountedImage counted = CountingLayout(ReadText(Fixture(c.fixture)), c.pageSize);
    OutputModel outputs;
    ImageFiles images(outputs);
    images.NameFile(ImageKind::Flash, Fixture(c.fixture));
    ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, c.pageSize), LoadOutcome::Read);
    // A text the counting layout refuses also counts as different. The table comparison takes its
    // length from the counted table, so PageTable() must be at least that long.
    const bool same = counted.ok && counted.pageCount == images.PageCount() &&
                      std::equal(counted.table.begin(), counted.table.end(), images.PageTable().begin());
    EXPECT_FALSE(same);
  }
}

}  // namespace
}  // namespace tarvex
