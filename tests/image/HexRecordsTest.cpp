// The record layer's rules, once for every reader standing on it: the window's flash
// reader (its page table) and the simulator's whole-memory image must agree.

#include <gtest/gtest.h>

#include <map>

#include "HexRecords.h"
#include "ImageTestSupport.h"

namespace tarvex::test {
namespace {

std::string L(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  return HexLine(type, address, data) + "\n";
}
const std::string kEnd = L(1, 0, {});
std::string Linear(uint16_t upper) { return L(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}); }
std::string Segment(uint16_t segment) {
  return L(2, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kMemory = kMaxFlashImageBytes;  // the readers' limit, as the memory

struct RecordCase {
  const char* name;
  std::string text;
  std::map<uint32_t, uint8_t> bytes;  // every byte the text fills
  size_t errorLine = 0;               // 1-based; 0: read
  std::string error;
};

class HexRecordRules : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HexRecordRules, TheWindowsFlashReaderAndTheSimulatorsImageAgree) {
  const RecordCase& c = GetParam();
  ScratchFolder folder;
  OutputModel outputs;
  ImageFiles images(outputs);
  images.SetEndOfFileRequired(true);  // as the simulator and the command line
  images.SelectFile(ImageKind::Flash, folder.Write("f.hex", c.text));
  const LoadOutcome outcome = images.LoadFlashHex(FileAnnouncement::Open, true, kPageSize);

  MemoryImage memory;
  const auto problem = ReadHexMemory(c.text, HexRules::Flash, kMemory, memory);

  if (c.errorLine != 0) {
    EXPECT_EQ(outcome, LoadOutcome::FileError);
    EXPECT_EQ(outputs.Messages().back(), "Error in HEX File Line #" + std::to_string(c.errorLine) + ": " + c.error);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->line + 1, c.errorLine);
    EXPECT_EQ(problem->what, c.error);
    return;
  }
  ASSERT_EQ(outcome, LoadOutcome::Read) << outputs.Messages().back();
  ASSERT_FALSE(problem) << problem->what;
  std::vector<uint8_t> want(kMemory, 0xFF);
  for (const auto& [address, value] : c.bytes) want[address] = value;
  std::vector<uint8_t> window = FlashContents(images, kPageSize);
  window.resize(kMemory, 0xFF);
  EXPECT_TRUE(window == want) << "the window's page table";
  EXPECT_TRUE(memory.bytes == want) << "the simulator's image";
  EXPECT_EQ(memory.lowest, c.bytes.begin()->first);
  EXPECT_EQ(memory.highest, c.bytes.rbegin()->first + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexRecordRules,
    ::testing::Values(
        // Two files joined into one: the end record ends the first, the second starts
        // afresh from address 0 (the linear base of the first does not carry over).
        RecordCase{"joined_files", L(0, 0, {1, 2}) + kEnd + L(0, 0x10, {3}) + kEnd, {{0, 1}, {1, 2}, {0x10, 3}}, 0, ""},
        RecordCase{"joined_after_a_linear_base",
                   Linear(1) + L(0, 0x20, {7}) + kEnd + L(0, 0x20, {8}) + kEnd, {{0x10020, 7}, {0x20, 8}}, 0, ""},
        // A linear base: a record's bytes run on across 64 KB.
        RecordCase{"linear_runs_on_past_64k", Linear(0) + L(0, 0xFFFE, {1, 2, 3}) + kEnd,
                   {{0xFFFE, 1}, {0xFFFF, 2}, {0x10000, 3}}, 0, ""},
        // A segment base: they wrap inside the segment's 64 KB.
        RecordCase{"segment_wraps_inside_64k", Segment(0x0800) + L(0, 0xFFFF, {4, 5}) + kEnd,
                   {{0x17FFF, 4}, {0x8000, 5}}, 0, ""},
        RecordCase{"blank_tail", L(0, 0, {9}) + kEnd + " \x1a", {{0, 9}}, 0, ""},
        RecordCase{"no_end_record", L(0, 0, {9}), {}, 2, "no end-of-file record, the file may be cut short"},
        RecordCase{"data_after_the_last_end_record", L(0, 0, {9}) + kEnd + L(0, 4, {1}), {}, 4,
                   "no end-of-file record, the file may be cut short"},
        RecordCase{"bad_checksum_in_the_second_file", L(0, 0, {9}) + kEnd + ":0100000001FF\n" + kEnd, {}, 3,
                   "wrong checksum, 0xFF found, 0xFE expected"},
        RecordCase{"short_address_record", L(4, 0, {1}) + kEnd, {}, 1,
                   "extended linear address record with 1 data byte, 2 expected"},
        RecordCase{"nothing", "", {}, 1, "the file holds no record"}),
    [](const auto& info) { return std::string(info.param.name); });

// The EEPROM rules: the end record ends the text, address records are refused, and
// a byte beyond the memory is the simulator's error (the window's reader sends records).
TEST(HexRecordRules, EepromImagesStopAtTheEndRecordAndRefuseAddressRecords) {
  MemoryImage memory;
  EXPECT_FALSE(ReadHexMemory(L(0, 2, {5}) + kEnd + "garbage\n", HexRules::Eeprom, 1024, memory));
  EXPECT_EQ(memory.bytes[2], 5);
  const auto refused = ReadHexMemory(Linear(0) + L(0, 0, {5}) + kEnd, HexRules::Eeprom, 1024, memory);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->what, "record type 0x04 (extended linear address) is not allowed in an EEPROM file");
  const auto outside = ReadHexMemory(L(0, 0x3FF, {1, 2}) + kEnd, HexRules::Eeprom, 1024, memory);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->what, "address 0x400 is outside the memory of 1024 bytes");
}

}  // namespace
}  // namespace tarvex::test
