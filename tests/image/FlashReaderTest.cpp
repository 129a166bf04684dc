/*
 * Feeds Intel HEX files to ImageFiles::LoadFlashHex and checks the outcome, the messages, the
 * status text, the gauge and the raw bytes of the page table. A record in that table is a page
 * number in two bytes, high byte first, followed by the page data, with 0xFF wherever the file
 * gives no data. One ImageFiles object is loaded several times within many of the tests, so
 * results of an earlier load are there on purpose. A successful load has to replace them
 * completely, while a refused one has to keep the table, the page count and the gauge. A table of
 * cases covers the file formats, and the later tests take the size limit, cut files, page sizes,
 * unreadable files and the table's memory one by one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ChipTable.h"
#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::Pattern;
using test::ScratchFolder;

// Differs from the page counts expected below, so a gauge that still shows 77 was not touched by
// the load.
constexpr int kGaugeBefore = 77;

// Half-open range of absolute flash addresses: {0xF8, 16} covers 0xF8 to 0x107. The byte expected
// at address a is Pattern(a), so data stored at a wrong address shows up as a wrong value.
struct Span {
  uint32_t address;
  uint32_t length;
};

// One row of the table test. Rows that expect a failure leave pages and spans empty, because the
// loop then compares with the table as it was before the load.
struct FlashCase {
  const char* fixture;
  uint32_t pageSize;
  const char* message;
  LoadOutcome outcome;
  // A page number is the address divided by pageSize, so the same file gives other numbers at
  // other sizes: data at 0x1000 is page 0x10 at 256 bytes, but pages 64 to 67 at 64 bytes.
  std::vector<uint32_t> pages;  // page numbers of the records, in order (success only)
  std::vector<Span> spans;      // where the file puts Pattern bytes (success only)
  bool noEndOfFile = false;     // then a warning line follows the message
};

const std::string kNoEndOfFile = "Flash Hex File has no end-of-file record: it may be cut short";

// googletest builds a new fixture object for each test, so images and switches carry over between
// loads of one test but not into the next test.
class LoadFlashHex : public testing::Test {
 protected:
  // Has to stay declared before images, which is constructed with it and reports through it:
  // members are constructed in the order of their declaration.
  OutputModel outputs;
  ImageFiles images{outputs};

  // The name is set first because LoadFlashHex takes no path and works on the file last named for
  // ImageKind::Flash. The true switches the loading on; the test of the switched-off case
  // therefore calls LoadFlashHex itself.
  LoadOutcome Load(const std::string& path, uint32_t pageSize, FileAnnouncement announcement = FileAnnouncement::Open) {
    images.NameFile(ImageKind::Flash, path);
    return images.LoadFlashHex(announcement, true, pageSize);
  }

  // A good reading of another image, so that every case also shows that nothing
  // of it is left behind (success) or that all of it is kept (failure).
  void LoadPreviousImage(uint32_t pageSize) {
    // This leaves one record, for page 0x10. Any page size other than 256 then gets a second load
    // at that size, 1000 bytes from address 0, which fills 8 records at 128 bytes and 32 records
    // at 32 bytes. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(Load(Fixture("starts_above_page_0.hex"), 256), LoadOutcome::Read);
    if (pageSize != 256) {
      ASSERT_EQ(Load(Fixture("contiguous_1000_bytes.hex"), pageSize), LoadOutcome::Read);
    }
    // The messages and the gauge are reset after the loads above, so that the caller sees only
    // what its own load does to them.
    outputs.ClearMessages();
    outputs.SetGaugeMax(kGaugeBefore);
  }

  // Needs LoadPreviousImage to have run and no successful load of a non-empty image since, because
  // the gauge is compared with kGaugeBefore. The caller passes a copy of the whole table, so
  // records beyond the page count are compared as well.
  void ExpectTableUnchanged(const std::vector<uint8_t>& before, int32_t countBefore) {
    EXPECT_EQ(images.PageCount(), countBefore);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), images.PageTable().begin())) << "table changed";
    EXPECT_EQ(outputs.Progress().MaxValue(), kGaugeBefore);
  }
};

TEST_F(LoadFlashHex, FixturesGiveTheirPagesCountMessageAndGauge) {
  // The byte count in the OK message is pages times page size, not the data bytes in the file:
  // 1000 bytes at 128 need 8 pages, hence 1024. Gaps take no records: data at 0 and at 0x400 gives
  // pages 0 and 8 and 256 bytes. Records are in ascending page order even if the data is not:
  // spans starting at 0x80, which is page 2 at 64 bytes, still give pages 0, 1, 2.
  const FlashCase cases[] = {
      {"contiguous_1000_bytes.hex", 128, "Flash Hex File OK 1024 Bytes", LoadOutcome::Read,
       {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 1000}}},
      {"contiguous_1000_bytes.hex", 32, "Flash Hex File OK 1024 Bytes", LoadOutcome::Read,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
        30, 31},
       {{0, 1000}}},
      {"contiguous_1000_bytes.hex", 256, "Flash Hex File OK 1024 Bytes", LoadOutcome::Read, {0, 1, 2, 3}, {{0, 1000}}},
      {"record_across_page_end.hex", 256, "Flash Hex File OK 512 Bytes", LoadOutcome::Read, {0, 1},
       {{0xF8, 16}, {0x108, 16}}},
      {"contiguous_from_0x0008.hex", 64, "Flash Hex File OK 256 Bytes", LoadOutcome::Read, {0, 1, 2, 3},
       {{0x08, 0xF0}}},
      {"last_record_runs_into_next_page.hex", 64, "Flash Hex File OK 320 Bytes", LoadOutcome::Read, {0, 1, 2, 3, 4},
       {{0x08, 0x100}}},
      {"no_eof_record.hex", 32, "Flash Hex File OK 64 Bytes", LoadOutcome::Read, {0, 1}, {{0, 0x30}}, true},
      {"trailing_empty_line.hex", 32, "Flash Hex File OK 32 Bytes", LoadOutcome::Read, {0}, {{0, 0x20}}},
      {"trailing_ctrl_z.hex", 32, "Flash Hex File OK 64 Bytes", LoadOutcome::Read, {0, 1}, {{0, 0x30}}, true},
      {"eof_in_middle.hex", 32, "Flash Hex File OK 64 Bytes", LoadOutcome::Read, {0, 1}, {{0, 0x40}}},
      {"gap_between_sections.hex", 128, "Flash Hex File OK 256 Bytes", LoadOutcome::Read, {0, 8},
       {{0, 0x40}, {0x400, 0x40}}},
      {"starts_above_page_0.hex", 256, "Flash Hex File OK 256 Bytes", LoadOutcome::Read, {0x10}, {{0x1000, 0x100}}},
      {"starts_above_page_0.hex", 64, "Flash Hex File OK 256 Bytes", LoadOutcome::Read, {64, 65, 66, 67},
       {{0x1000, 0x100}}},
      {"type4_above_64k.hex", 256, "Flash Hex File OK 512 Bytes", LoadOutcome::Read, {0, 256},
       {{0, 0x20}, {0x10000, 0x20}}},
      {"type2_segment_above_64k.hex", 256, "Flash Hex File OK 512 Bytes", LoadOutcome::Read, {0, 256},
       {{0, 0x20}, {0x10000, 0x10}}},
      {"type2_offset_wraps_in_segment.hex", 256, "Flash Hex File OK 512 Bytes", LoadOutcome::Read, {0x80, 0x17F},
       {{0x8000, 8}, {0x17FF8, 8}}},
      {"eof_resets_extended_address.hex", 256, "Flash Hex File OK 512 Bytes", LoadOutcome::Read, {0, 256},
       {{0, 0x10}, {0x10000, 0x10}}},
      {"pages_out_of_order.hex", 64, "Flash Hex File OK 192 Bytes", LoadOutcome::Read, {0, 1, 2},
       {{0x80, 16}, {0x00, 16}, {0xB0, 16}, {0x40, 16}}},
      {"crlf_lowercase.hex", 32, "Flash Hex File OK 64 Bytes", LoadOutcome::Read, {0, 1}, {{0, 0x30}}},
      {"cr_only_line_ends.hex", 32, "Flash Hex File OK 64 Bytes", LoadOutcome::Read, {0, 1}, {{0, 0x30}}},
      {"nul_ends_text.hex", 32, "Flash Hex File OK 32 Bytes", LoadOutcome::Read, {0}, {{0, 0x20}}},
      {"start_address_records.hex", 32, "Flash Hex File OK 32 Bytes", LoadOutcome::Read, {0}, {{0, 0x20}}},
      {"unknown_record_type.hex", 32, "Flash Hex File OK 32 Bytes", LoadOutcome::Read, {0}, {{0, 0x20}}},
      {"one_trailing_blank.hex", 32, "Flash Hex File OK 32 Bytes", LoadOutcome::Read, {0}, {{0, 0x20}}},
      {"type4_above_64k.hex", 128, "Flash Hex File OK 256 Bytes", LoadOutcome::Read, {0, 512},
       {{0, 0x20}, {0x10000, 0x20}}},
      // The last bytes of the largest flash in the chip table, in its last page at every page size.
      {"flash_limit_last_bytes.hex", 256, "Flash Hex File OK 256 Bytes", LoadOutcome::Read, {1023},
       {{0x3FFF0, 16}}},
      {"flash_limit_last_bytes.hex", 32, "Flash Hex File OK 32 Bytes", LoadOutcome::Read, {8191}, {{0x3FFF0, 16}}},
      {"only_eof_record.hex", 128, "Flash Hex File OK 0 Bytes", LoadOutcome::Read, {}, {}},

      // One byte past it is too many at every page size.
      {"flash_limit_passed_line4.hex", 256,
       "Error in HEX File Line #4: the image is 262160 bytes, more than the 262144 bytes (1024 pages of 256 bytes) "
       "of the largest flash of any chip this tool knows",
       LoadOutcome::FileError, {}, {}},
      {"flash_limit_passed_line4.hex", 32,
       "Error in HEX File Line #4: the image is 262160 bytes, more than the 262144 bytes (8192 pages of 32 bytes) "
       "of the largest flash of any chip this tool knows",
       LoadOutcome::FileError, {}, {}},
      {"record_straddles_flash_limit.hex", 128,
       "Error in HEX File Line #2: the image is 262152 bytes, more than the 262144 bytes (2048 pages of 128 bytes) "
       "of the largest flash of any chip this tool knows",
       LoadOutcome::FileError, {}, {}},
      {"bad_checksum_line3.hex", 64, "Error in HEX File Line #3: wrong checksum, 0x59 found, 0x58 expected",
       LoadOutcome::FileError, {}, {}},
      {"non_hex_digit_line2.hex", 64, "Error in HEX File Line #2: 'G' at column 12 is not a hexadecimal digit",
       LoadOutcome::FileError, {}, {}},
      {"empty_line_in_middle_line3.hex", 64, "Error in HEX File Line #3: empty line, a record expected",
       LoadOutcome::FileError, {}, {}},
      {"leading_blank_line2.hex", 64, "Error in HEX File Line #2: no ':' at the start of the line",
       LoadOutcome::FileError, {}, {}},
      {"two_trailing_blanks_line2.hex", 64,
       "Error in HEX File Line #2: record too long, 45 characters, 43 expected for 16 data bytes",
       LoadOutcome::FileError, {}, {}},
      {"byte_count_0x80_line2.hex", 64,
       "Error in HEX File Line #2: record too long, byte count 0x80, at most 0x7F", LoadOutcome::FileError, {}, {}},
      {"type4_wrong_byte_count_line2.hex", 64,
       "Error in HEX File Line #2: extended linear address record with 1 data byte, 2 expected",
       LoadOutcome::FileError, {}, {}},
      // Not Intel HEX at all: never an empty image.
      {"empty_file.hex", 128, "Error in HEX File Line #1: the file holds no record", LoadOutcome::FileError, {}, {}},
      {"blank_line_only.hex", 128, "Error in HEX File Line #1: the file holds no record", LoadOutcome::FileError,
       {}, {}},
      {"one_line_of_text.txt", 128, "Error in HEX File Line #1: no ':' at the start of the line",
       LoadOutcome::FileError, {}, {}},
      // Read as ELF by its magic: a header too short to be one, for no AVR.
      {"elf_header.elf", 128, "Error in ELF File: made for another processor (machine 3083), not for the AVR (83)",
       LoadOutcome::FileError, {}, {}},
      {"text_after_eof_line4.hex", 32, "Error in HEX File Line #4: no ':' at the start of the line",
       LoadOutcome::FileError, {}, {}},
  };

  // The rows share one ImageFiles object, so LoadPreviousImage brings it to a known state at the
  // row's own page size before the load under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " at PageSize " + std::to_string(c.pageSize));
    LoadPreviousImage(c.pageSize);
    // Has to be a copy: the table is refilled in place, and a pointer into it would compare the
    // table with itself.
    const std::vector<uint8_t> before(images.PageTable().begin(), images.PageTable().end());
    const int32_t countBefore = images.PageCount();

    EXPECT_EQ(Load(Fixture(c.fixture), c.pageSize), c.outcome);
    // The whole list is compared, so an additional or missing message fails the row, not just a
    // wrong text.
    std::vector<std::string> messages = {"Open Flash Hex File", c.message};
    if (c.noEndOfFile) messages.push_back(kNoEndOfFile);
    EXPECT_EQ(outputs.Messages(), messages);
    EXPECT_EQ(outputs.Status(), "Ready, Waiting for target");
    if (c.outcome != LoadOutcome::Read) {
      ExpectTableUnchanged(before, countBefore);
      continue;
    }

    const auto count = static_cast<int32_t>(c.pages.size());
    EXPECT_EQ(images.PageCount(), count);
    // An image without pages leaves the gauge alone: the file with only an end-of-file record is
    // read successfully with 0 pages, and the maximum stays at 77.
    EXPECT_EQ(outputs.Progress().MaxValue(), count > 0 ? count : kGaugeBefore);

    // Maps each address that the file fills to its byte. An address missing from the map has to
    // read 0xFF in the table.
    std::map<uint32_t, uint8_t> expected;
    for (const auto& span : c.spans)
      for (uint32_t a = span.address; a < span.address + span.length; ++a) expected[a] = Pattern(a);

    // Goes through the whole table, not just the new image, to find remains of the previous one.
    // At 32 bytes that image filled 32 records, so after a one-page file records 1 to 31 must be
    // blank again.
    for (uint32_t k = 0; k < kPageLimit; ++k) {
      const uint8_t* record = images.PageRecord(k);
      if (k >= c.pages.size()) {
        // Blank includes the two page number bytes, so an unused record reads as 0xFF throughout.
        // ASSERT stops at the first bad record instead of reporting thousands of them.
        ASSERT_TRUE(std::all_of(record, record + kPageRecordSize, [](uint8_t b) { return b == 0xFF; }))
            << "record " << k << " beyond the image is not blank";
        continue;
      }
      const uint32_t page = c.pages[k];
      // The page number is stored high byte first: page 0x17F gives 0x01, then 0x7F.
      ASSERT_EQ(record[0], page >> 8) << "record " << k;
      ASSERT_EQ(record[1], page & 0xFF) << "record " << k;
      for (uint32_t x = 0; x < c.pageSize; ++x) {
        // Turns the record position back into a flash address: page 8 at 128 bytes starts at
        // 0x400.
        const auto it = expected.find(page * c.pageSize + x);
        ASSERT_EQ(record[2 + x], it == expected.end() ? 0xFF : it->second) << "record " << k << " offset " << x;
      }
      // Records have the same length at every page size, so smaller pages leave a tail that must
      // stay 0xFF. At 32 bytes it starts at index 34; at 256 bytes there is none and the loop does
      // not run.
      for (uint32_t i = c.pageSize + 2; i < kPageRecordSize; ++i) ASSERT_EQ(record[i], 0xFF);
    }
  }
}

TEST_F(LoadFlashHex, OneThousandBytesAtPageSize128) {
  ASSERT_EQ(Load(Fixture("contiguous_1000_bytes.hex"), 128), LoadOutcome::Read);
  ASSERT_EQ(images.PageCount(), 8);
  EXPECT_EQ(outputs.Progress().MaxValue(), 8);
  for (uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(images.PageRecord(k)[0], 0x00);
    EXPECT_EQ(images.PageRecord(k)[1], k);
  }
  // 1000 is 7 * 128 + 104, so the last page holds data at offsets 0 to 103 and fill from 104 to
  // 127. The added 2 skips the page number.
  const uint8_t* last = images.PageRecord(7);
  EXPECT_EQ(last[2 + 103], Pattern(7 * 128 + 103));
  for (uint32_t x = 104; x < 128; ++x) EXPECT_EQ(last[2 + x], 0xFF) << x;
}

TEST_F(LoadFlashHex, ARecordOverThePageEndSplitsAtItsRealAddress) {
  ASSERT_EQ(Load(Fixture("record_across_page_end.hex"), 256), LoadOutcome::Read);
  const uint8_t* first = images.PageRecord(0);
  const uint8_t* second = images.PageRecord(1);
  // The record starts at 0xF8 and has 16 bytes. The first 8 end page 0 at offsets 248 to 255, the
  // other 8 open page 1.
  for (uint32_t t = 0; t < 8; ++t) EXPECT_EQ(first[2 + 248 + t], Pattern(0xF8 + t));
  for (uint32_t t = 0; t < 8; ++t) EXPECT_EQ(second[2 + t], Pattern(0x100 + t));
  EXPECT_EQ(second[0], 0x00);
  EXPECT_EQ(second[1], 0x01);
  // The next record of the file starts at 0x108, directly behind the part carried over.
  EXPECT_EQ(second[2 + 8], Pattern(0x108));
}

TEST_F(LoadFlashHex, LaterDataForTheSameAddressWins) {
  ASSERT_EQ(Load(Fixture("same_address_twice.hex"), 32), LoadOutcome::Read);
  const uint8_t* record = images.PageRecord(0);
  const std::vector<uint8_t> data(record + 2, record + 2 + 16);
  // Only offsets 4 to 7 are overwritten, and the bytes around them keep the earlier value. Fixed
  // values are used here because Pattern gives the same byte for the same address, which would
  // hide which write came last.
  EXPECT_EQ(data, (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                        0xAA, 0xAA, 0xAA}));
}

// A contiguous image from address 0 written at run time: it may fill the largest
// flash in the chip table (an ATmega2560's 256 KB) and not one byte more.
TEST_F(LoadFlashHex, TheImageStopsAtTheLargestFlashOfTheChipTable) {
  uint32_t largest = 0;
  for (const Chip& chip : AllChips()) largest = std::max(largest, chip.flashBytes);
  // Ties the constant to the chip table: a chip with more flash added there fails here until
  // kMaxFlashImageBytes follows. The literal 262144 in the messages below depends on the same
  // value.
  ASSERT_EQ(largest, kMaxFlashImageBytes);

  ScratchFolder folder;
  // Writes length bytes as records of 16 with an end-of-file record behind them.
  auto write = [&](uint32_t length) {
    std::string text;
    for (uint32_t a = 0; a < length; a += 16) {
      // A data record carries only 16 address bits, so each 64K block needs its upper half set
      // first: for 0x30000 the data bytes are 0x00 and 0x03.
      if (a % 0x10000 == 0) text += test::HexLine(4, 0, {0, static_cast<uint8_t>(a >> 16)}) + "\n";
      std::vector<uint8_t> data;
      // The second condition shortens the last record. With a length of 262145 the record at
      // 0x40000 holds a single byte.
      for (uint32_t t = 0; t < 16 && a + t < length; ++t) data.push_back(Pattern(a + t));
      text += test::HexLine(0, static_cast<uint16_t>(a), data) + "\n";
    }
    return folder.Write("contiguous.hex", text + ":00000001FF\n");
  };

  for (uint32_t pageSize : {32u, 256u}) {
    SCOPED_TRACE("PageSize " + std::to_string(pageSize));
    const uint32_t pages = largest / pageSize;
    outputs.ClearMessages();
    ASSERT_EQ(Load(write(largest), pageSize), LoadOutcome::Read);
    EXPECT_FALSE(images.ImageTooLarge());
    EXPECT_EQ(images.PageCount(), static_cast<int32_t>(pages));
    EXPECT_EQ(outputs.Messages().back(), "Flash Hex File OK 262144 Bytes");
    const uint8_t* last = images.PageRecord(pages - 1);
    // Both bytes matter at this height: the last page is 8191 at 32 bytes, stored as 0x1F 0xFF,
    // and 1023 at 256 bytes, stored as 0x03 0xFF.
    EXPECT_EQ(last[0] * 256u + last[1], pages - 1);
    EXPECT_EQ(last[2 + pageSize - 1], Pattern(largest - 1));

    // Each 64K starts with an extended linear address record, the one past the limit too.
    EXPECT_EQ(Load(write(largest + 1), pageSize), LoadOutcome::FileError);
    EXPECT_EQ(outputs.Messages().back(), "Error in HEX File Line #" + std::to_string(largest / 16 + 5 + 1) +
                                             ": the image is 262145 bytes, more than the 262144 bytes (" +
                                             std::to_string(pages) + " pages of " + std::to_string(pageSize) +
                                             " bytes) of the largest flash of any chip this tool knows");
    EXPECT_TRUE(images.ImageTooLarge());
    // Still the count of the full image read just before, since the refused file leaves the table
    // as it was.
    EXPECT_EQ(images.PageCount(), static_cast<int32_t>(pages));
  }
  // ImageTooLarge describes the latest load only, so a failure of another kind has to clear it.
  EXPECT_EQ(Load(Fixture("bad_checksum_line3.hex"), 128), LoadOutcome::FileError);
  EXPECT_FALSE(images.ImageTooLarge()) << "a broken line is no size limit";
}

// A file read while a build rewrites it is cut at a line boundary: every line is
// sound, only the end-of-file record is missing.
TEST_F(LoadFlashHex, AFileCutShortIsRefusedWhereAnEndOfFileRecordIsRequired) {
  ScratchFolder folder;
  const auto whole = test::ReadBytes(Fixture("contiguous_1000_bytes.hex"));
  const std::string text(whole.begin(), whole.end());
  size_t cut = 0;
  for (int line = 0; line < 30; ++line) cut = text.find('\n', cut) + 1;
  const std::string half = folder.Write("half.hex", text.substr(0, cut));

  LoadPreviousImage(128);
  const std::vector<uint8_t> before(images.PageTable().begin(), images.PageTable().end());
  // The switch belongs to the ImageFiles object and holds for later loads until it is set again.
  // It is off at first, which is why the table test can read files without an end-of-file record.
  images.SetEndOfFileRequired(true);
  EXPECT_EQ(Load(half, 128), LoadOutcome::FileError);
  EXPECT_EQ(outputs.Messages(),
            (std::vector<std::string>{"Open Flash Hex File",
                                      "Error in HEX File Line #31: no end-of-file record, the file may be cut short"}));
  EXPECT_TRUE(images.EndOfFileMissing());
  ExpectTableUnchanged(before, 8);

  outputs.ClearMessages();
  // The complete file passes while the requirement is still on, and it clears the flag left by the
  // refused one.
  EXPECT_EQ(Load(Fixture("contiguous_1000_bytes.hex"), 128), LoadOutcome::Read);
  EXPECT_FALSE(images.EndOfFileMissing());

  // Accepted where it is allowed, with a line that says so.
  images.SetEndOfFileRequired(false);
  outputs.ClearMessages();
  EXPECT_EQ(Load(half, 128), LoadOutcome::Read);
  EXPECT_EQ(outputs.Messages(),
            (std::vector<std::string>{"Open Flash Hex File", "Flash Hex File OK 512 Bytes", kNoEndOfFile}));
  EXPECT_TRUE(images.EndOfFileMissing());
  // The 30 lines reach into the fourth page of 128 bytes, which counts as a whole page: 4 * 128
  // gives the 512 bytes of the message.
  EXPECT_EQ(images.PageCount(), 4);

  // A reading refused for its page size speaks of that reading only.
  EXPECT_EQ(Load(half, 512), LoadOutcome::FileError);
  EXPECT_FALSE(images.EndOfFileMissing());
  EXPECT_FALSE(images.ImageTooLarge());
}

TEST_F(LoadFlashHex, SwitchedOffDoesNothingAtAll) {
  images.NameFile(ImageKind::Flash, Fixture("contiguous_1000_bytes.hex"));
  outputs.SetStatus("untouched");
  // Called directly because Load passes true for the switch. The result is Skipped, and neither a
  // message nor a new status may appear.
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Selected, false, 128), LoadOutcome::Skipped);
  EXPECT_TRUE(outputs.Messages().empty());
  EXPECT_EQ(outputs.Status(), "untouched");
  EXPECT_EQ(images.FileName(ImageKind::Flash), "") << "the box reaches the name only through a check";
  EXPECT_EQ(images.PageCount(), 0);
}

TEST_F(LoadFlashHex, WithoutAPageSizeOnlyTheFileCheckSpeaks) {
  LoadPreviousImage(128);
  const std::vector<uint8_t> before(images.PageTable().begin(), images.PageTable().end());
  // A page size of 0 means that none is known yet. The file check still runs and announces the
  // file, but nothing is parsed, and unlike an unsupported size this brings no error message.
  EXPECT_EQ(Load(Fixture("gap_between_sections.hex"), 0, FileAnnouncement::Selected), LoadOutcome::Skipped);
  EXPECT_EQ(outputs.Messages(), std::vector<std::string>{"Flash File Selected"});
  EXPECT_EQ(outputs.Status(), "Ready, Waiting for target");
  ExpectTableUnchanged(before, 8);
}

TEST_F(LoadFlashHex, AMissingFileChangesNothing) {
  LoadPreviousImage(128);
  const std::vector<uint8_t> before(images.PageTable().begin(), images.PageTable().end());
  // Sets the alert colour beforehand, so that the check for the default colour proves that the
  // load changed it back.
  outputs.SetStatusColorAlert();
  EXPECT_EQ(Load("/nonexistent/typed.hex", 128), LoadOutcome::Missing);
  EXPECT_EQ(outputs.Status(), "No File...... Open file first!");
  EXPECT_TRUE(outputs.StatusDefaultColor());
  // The opening line is missing too: the announcement comes only after the file has been found.
  EXPECT_TRUE(outputs.Messages().empty());
  // The check takes over the name even if it finds no such file, in contrast to the switched-off
  // case, where the name stays empty.
  EXPECT_EQ(images.FileName(ImageKind::Flash), "/nonexistent/typed.hex");
  ExpectTableUnchanged(before, 8);
}

TEST_F(LoadFlashHex, PageSizesARecordCannotCarryAreRefused) {
  // 512 and 1024 exceed the 256 data bytes that fit in a record. 16 and 1 would need more records
  // than the table has: 256 KB in pages of 16 bytes is 16384 pages against 8192 records. 100 would
  // fit but is refused as well.
  for (uint32_t pageSize : {512u, 1024u, 100u, 16u, 1u}) {
    LoadPreviousImage(128);
    const std::vector<uint8_t> before(images.PageTable().begin(), images.PageTable().end());
    EXPECT_EQ(Load(Fixture("contiguous_1000_bytes.hex"), pageSize), LoadOutcome::FileError);
    EXPECT_EQ(outputs.Messages(),
              (std::vector<std::string>{"Open Flash Hex File", "Page size " + std::to_string(pageSize) +
                                                                   " Bytes is not supported: nothing to send"}));
    ExpectTableUnchanged(before, 8);
  }
}

TEST_F(LoadFlashHex, AFileThatCannotBeReadIsReportedAndChangesNothing) {
  ScratchFolder folder;
  const std::string fifo = folder.File("pipe.hex");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LoadPreviousImage(128);
  const std::vector<uint8_t> before(images.PageTable().begin(), images.PageTable().end());

  // A FIFO passes the existence check but would block the reading for ever.
  EXPECT_EQ(Load(fifo, 128), LoadOutcome::Unreadable);
  // The existence check has passed, so the opening line comes before the error.
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{"Open Flash Hex File", "Cannot read Flash Hex File " + fifo +
                                                                                     ": not a regular file"}));
  ExpectTableUnchanged(before, 8);

  // The file goes wrong between the check and the reading.
  outputs.ClearMessages();
  // Replaces the reading step alone, so the name and the file check still work on the real
  // fixture. The text put into reason must reappear at the end of the message. The replacement
  // lasts until this test's fixture object is destroyed.
  images.ReadWholeFile = [](const std::string&, std::string&, std::string& reason) {
    reason = "Input/output error";
    return false;
  };
  EXPECT_EQ(Load(Fixture("gap_between_sections.hex"), 128), LoadOutcome::Unreadable);
  EXPECT_EQ(outputs.Messages().back(),
            "Cannot read Flash Hex File " + Fixture("gap_between_sections.hex") + ": Input/output error");
  ExpectTableUnchanged(before, 8);
}

TEST_F(LoadFlashHex, AFileWithoutReadPermission) {
  // Permission bits do not stop root from reading, so the load would succeed there and the test
  // would fail for no reason.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchFolder folder;
  const std::string path = folder.Write("locked.hex", ":00000001FF\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(Load(path, 128), LoadOutcome::Unreadable);
  EXPECT_EQ(outputs.Messages().back(), "Cannot read Flash Hex File " + path + ": Permission denied");
}

TEST_F(LoadFlashHex, ANameOutsideAsciiIsFound) {
  ScratchFolder folder;
  // The escapes are the UTF-8 bytes of two letters outside ASCII. A hex escape goes on for as long
  // as hex digits follow, so the literal would have to be split if a letter from a to f came next.
  // The record puts the one byte 0x42 at address 0, and its checksum is 0x100 - (0x01 + 0x42) =
  // 0xBD.
  const std::string path = folder.Write("Fl\xC3\xA4sh image \xE2\x82\xAC.hex", ":0100000042BD\n:00000001FF\n");
  EXPECT_EQ(Load(path, 32), LoadOutcome::Read);
  EXPECT_EQ(images.PageRecord(0)[2], 0x42);
}

TEST_F(LoadFlashHex, TheTableIsAllocatedOnceAndRefilledInPlace) {
  // Taken before the first load, so the comparison below shows that loading neither allocates the
  // table late nor moves it. Pointers obtained from PageRecord thus stay valid across loads,
  // though the bytes behind them change.
  const uint8_t* table = images.PageTable().data();
  // One record for each page an image of the smallest page size may hold: 256 KB of 32 bytes.
  EXPECT_EQ(images.PageTable().size(), 8192u * 258u);
  ASSERT_EQ(Load(Fixture("gap_between_sections.hex"), 128), LoadOutcome::Read);
  ASSERT_EQ(Load(Fixture("type4_above_64k.hex"), 256), LoadOutcome::Read);
  EXPECT_EQ(images.PageTable().data(), table);
  EXPECT_EQ(images.PageRecord(0), table);
  // The step from record to record is 258 bytes, whatever the page size of the image: 2 for the
  // page number and 256 for the largest page.
  EXPECT_EQ(images.PageRecord(8191), table + 8191 * 258);
  // Index 8192 is one past the last record and gives a null pointer, not an address behind the
  // table.
  EXPECT_EQ(images.PageRecord(8192), nullptr);
  // Laid out for 256-byte pages: the second record is page 256, at 0x10000.
  EXPECT_EQ(images.PageRecord(1)[0], 0x01);
  EXPECT_EQ(images.PageRecord(1)[1], 0x00);
  EXPECT_EQ(images.PageRecord(1)[2], Pattern(0x10000));
}

}  // namespace
}  // namespace tarvex
