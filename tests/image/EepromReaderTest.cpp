/*
 * Checks how an EEPROM image in Intel HEX becomes a list of four-byte records, one per data byte
 * in file order, and what is reported on the way. A load first checks that the named file is there
 * and announces it, then reads the text, then parses it line by line; the tests stop it at each of
 * these stages. The outcome tells the stages apart: Skipped, Missing and Unreadable leave the
 * earlier records alone, while a FileError replaces them with those read before the bad line.
 * Messages, status and gauge pass through the shared OutputModel, so tests that load twice clear
 * the messages in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::Pattern;
using test::ScratchFolder;

// Differs from the record counts in the table below, so a gauge still at 77 proves that the load
// did not set it.
constexpr int kGaugeBefore = 77;
using Record = std::array<uint8_t, 4>;

// Builds a record as high address byte, low address byte, value, and the sum of these three modulo
// 256. Address 0x0010 with 0xAB gives 00 10 AB BB; address 0xFFFF with 0x11 sums to 0x20F, so its
// last byte is 0x0F.
Record Expected(uint32_t address, uint8_t value) {
  const auto hi = static_cast<uint8_t>(address >> 8), lo = static_cast<uint8_t>(address & 0xFF);
  return {hi, lo, value, static_cast<uint8_t>(hi + lo + value)};
}

// Gives the records of consecutive addresses in rising order, with values from the same Pattern
// function of the address. PatternRun(0, 16) stands for addresses 0x0000 to 0x000F.
std::vector<Record> PatternRun(uint32_t start, uint32_t length) {
  std::vector<Record> records;
  for (uint32_t a = start; a < start + length; ++a) records.push_back(Expected(a, Pattern(a)));
  return records;
}

struct EepromCase {
  const char* fixture;
  const char* message;
  LoadOutcome outcome;
  std::vector<Record> records;  // the records from 0 the reading leaves (EepromRecordCount of them)
  bool noEndOfFile = false;     // then a warning line follows the message
};

const std::string kNoEndOfFile = "EEPROM Hex File has no end-of-file record: it may be cut short";

class LoadEepromHex : public testing::Test {
 protected:
  OutputModel outputs;
  ImageFiles images{outputs};

  // Names the file anew before loading, so one test can load several files in turn through the
  // same reader and see what each load keeps or replaces.
  LoadOutcome Load(const std::string& path, FileAnnouncement announcement = FileAnnouncement::Open) {
    images.NameFile(ImageKind::Eeprom, path);
    return images.LoadEepromHex(announcement, true);
  }
  // Copies the bytes out, so a list taken before a load can be compared with the reader's records
  // after it.
  std::vector<Record> Records() const {
    std::vector<Record> records;
    for (uint32_t i = 0; i < images.EepromRecordCount(); ++i) {
      const uint8_t* r = images.EepromRecord(i);
      records.push_back({r[0], r[1], r[2], r[3]});
    }
    return records;
  }
};

TEST_F(LoadEepromHex, FixturesGiveTheirRecordsCountMessageAndGauge) {
  const EepromCase cases[] = {
      {"eeprom_two_bytes_at_0x0010.hex", "EEPROM Hex File OK 2 Bytes", LoadOutcome::Read,
       {{0x00, 0x10, 0xAB, 0xBB}, {0x00, 0x11, 0xCD, 0xDE}}},
      {"eeprom_wraps_at_0xffff.hex", "EEPROM Hex File OK 2 Bytes", LoadOutcome::Read,
       {{0xFF, 0xFF, 0x11, 0x0F}, {0x00, 0x00, 0x22, 0x22}}},
      {"eeprom_same_address_twice.hex", "EEPROM Hex File OK 2 Bytes", LoadOutcome::Read,
       {{0x00, 0x05, 0x01, 0x06}, {0x00, 0x05, 0x02, 0x07}}},
      {"eeprom_no_eof_record.hex", "EEPROM Hex File OK 32 Bytes", LoadOutcome::Read, PatternRun(0, 32), true},
      {"eeprom_eof_in_middle.hex", "EEPROM Hex File OK 16 Bytes", LoadOutcome::Read, PatternRun(0, 16)},
      {"eeprom_only_eof_record.hex", "EEPROM Hex File OK 0 Bytes", LoadOutcome::Read, {}},
      {"eeprom_crlf_lowercase.hex", "EEPROM Hex File OK 32 Bytes", LoadOutcome::Read, PatternRun(0, 32)},
      {"eeprom_exactly_4096_bytes.hex", "EEPROM Hex File OK 4096 Bytes", LoadOutcome::Read, PatternRun(0, 4096)},

      {"eeprom_type2_record_line2.hex",
       "Error in EEPROM HEX File Line #2: record type 0x02 (extended segment address) is not allowed in an EEPROM "
       "file",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"eeprom_type4_record_line1.hex",
       "Error in EEPROM HEX File Line #1: record type 0x04 (extended linear address) is not allowed in an EEPROM "
       "file",
       LoadOutcome::FileError, {}},
      {"eeprom_type5_record_line2.hex",
       "Error in EEPROM HEX File Line #2: record type 0x05 (start linear address) is not allowed in an EEPROM file",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"eeprom_unknown_type_line2.hex", "Error in EEPROM HEX File Line #2: unknown record type 0x06",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"eeprom_bad_line4.hex", "Error in EEPROM HEX File Line #4: no ':' at the start of the line",
       LoadOutcome::FileError, PatternRun(0, 48)},
      {"eeprom_bad_checksum_line2.hex", "Error in EEPROM HEX File Line #2: wrong checksum, 0x69 found, 0x68 expected",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"eeprom_more_than_4096_bytes.hex",
       "Error in EEPROM HEX File Line #257: more than the 4096 EEPROM bytes this tool can send",
       LoadOutcome::FileError, PatternRun(0, 4096)},
      {"non_hex_digit_line2.hex", "Error in EEPROM HEX File Line #2: 'G' at column 12 is not a hexadecimal digit",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"two_trailing_blanks_line2.hex",
       "Error in EEPROM HEX File Line #2: record too long, 45 characters, 43 expected for 16 data bytes",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"byte_count_0x80_line2.hex", "Error in EEPROM HEX File Line #2: record too long, byte count 0x80, at most 0x7F",
       LoadOutcome::FileError, PatternRun(0, 16)},
      {"empty_line_in_middle_line3.hex", "Error in EEPROM HEX File Line #3: empty line, a record expected",
       LoadOutcome::FileError, PatternRun(0, 32)},
      // Not Intel HEX at all: never an empty image.
      {"empty_file.hex", "Error in EEPROM HEX File Line #1: the file holds no record", LoadOutcome::FileError, {}},
      {"one_line_of_text.txt", "Error in EEPROM HEX File Line #1: no ':' at the start of the line",
       LoadOutcome::FileError, {}},
      {"elf_header.elf", "Error in EEPROM ELF File: made for another processor (machine 3083), not for the AVR (83)",
       LoadOutcome::FileError, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Leaves 32 records behind, so a case that expects fewer, or none, fails if old records
    // survive the next load.
    ASSERT_EQ(Load(Fixture("eeprom_no_eof_record.hex")), LoadOutcome::Read);  // something to replace
    outputs.ClearMessages();
    // Must follow the preparing load, which sets the gauge to its own 32 records.
    outputs.SetGaugeMax(kGaugeBefore);

    EXPECT_EQ(Load(Fixture(c.fixture)), c.outcome);
    std::vector<std::string> messages = {"Open EEPROM Hex File", c.message};
    if (c.noEndOfFile) messages.push_back(kNoEndOfFile);
    EXPECT_EQ(outputs.Messages(), messages);
    EXPECT_EQ(outputs.Status(), "Ready, Waiting for target");
    EXPECT_EQ(images.EepromRecordCount(), c.records.size());
    EXPECT_TRUE(Records() == c.records);
    // The gauge moves only for a successful load with at least one record. A file holding just the
    // end-of-file record reads as 0 bytes and leaves the gauge at 77.
    const bool gaugeSet = c.outcome == LoadOutcome::Read && !c.records.empty();
    EXPECT_EQ(outputs.Progress().MaxValue(), gaugeSet ? static_cast<int>(c.records.size()) : kGaugeBefore);
  }
}

TEST_F(LoadEepromHex, ChosenFileIsAnnouncedAsSelected) {
  EXPECT_EQ(Load(Fixture("eeprom_two_bytes_at_0x0010.hex"), FileAnnouncement::Selected), LoadOutcome::Read);
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{"EEPROM File Selected", "EEPROM Hex File OK 2 Bytes"}));
  EXPECT_EQ(outputs.Progress().MaxValue(), 2);
}

TEST_F(LoadEepromHex, WithoutAnEndOfFileRecordTheRecordsAreRefusedWhereOneIsRequired) {
  ASSERT_EQ(Load(Fixture("eeprom_two_bytes_at_0x0010.hex")), LoadOutcome::Read);
  // Turns what is otherwise a warning after a successful load into a FileError. The setting stays
  // on for the later loads of this test.
  images.SetEndOfFileRequired(true);
  outputs.ClearMessages();
  EXPECT_EQ(Load(Fixture("eeprom_no_eof_record.hex")), LoadOutcome::FileError);
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{"Open EEPROM Hex File",
                                                          "Error in EEPROM HEX File Line #3: no end-of-file record, "
                                                          "the file may be cut short"}));
  EXPECT_TRUE(images.EndOfFileMissing());
  // An end-of-file record in the middle meets the requirement, and a good load clears the missing
  // mark of the one before.
  EXPECT_EQ(Load(Fixture("eeprom_eof_in_middle.hex")), LoadOutcome::Read);
  EXPECT_FALSE(images.EndOfFileMissing());
}

TEST_F(LoadEepromHex, SwitchedOffDoesNothingAtAll) {
  images.NameFile(ImageKind::Eeprom, Fixture("eeprom_two_bytes_at_0x0010.hex"));
  outputs.SetStatus("untouched");
  EXPECT_EQ(images.LoadEepromHex(FileAnnouncement::Selected, false), LoadOutcome::Skipped);
  EXPECT_TRUE(outputs.Messages().empty());
  EXPECT_EQ(outputs.Status(), "untouched");
  // The empty box shows that the switch is tested before the file check, which would have copied
  // the name there.
  EXPECT_EQ(images.FileName(ImageKind::Eeprom), "");
  EXPECT_EQ(images.EepromRecordCount(), 0u);
}

TEST_F(LoadEepromHex, MissingOrUnreadableFilesChangeNothing) {
  ASSERT_EQ(Load(Fixture("eeprom_two_bytes_at_0x0010.hex")), LoadOutcome::Read);
  const std::vector<Record> before = Records();
  outputs.ClearMessages();

  // An absent file stops the load before the announcement, so no message appears, though the typed
  // name still reaches the box.
  EXPECT_EQ(Load("typed-but-absent.hex"), LoadOutcome::Missing);
  EXPECT_EQ(outputs.Status(), "No File...... Open file first!");
  EXPECT_TRUE(outputs.Messages().empty());
  EXPECT_EQ(images.FileName(ImageKind::Eeprom), "typed-but-absent.hex");
  EXPECT_TRUE(Records() == before);

  ScratchFolder folder;
  const std::string fifo = folder.File("pipe.hex");
  // A pipe exists and is no folder, so it passes the file check and is announced; the reading step
  // then refuses it. Opening a pipe for reading normally blocks until a writer comes, which would
  // hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Load(fifo), LoadOutcome::Unreadable);
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{"Open EEPROM Hex File", "Cannot read EEPROM Hex File " +
                                                                                      fifo + ": not a regular file"}));
  EXPECT_TRUE(Records() == before);

  // Replaces the reading step, so the file check passes on a real fixture and the read then fails,
  // as when a file vanishes between the two. The reason text must reach the message unchanged.
  images.ReadWholeFile = [](const std::string&, std::string&, std::string& reason) {
    reason = "No such file or directory";
    return false;
  };
  EXPECT_EQ(Load(Fixture("eeprom_no_eof_record.hex")), LoadOutcome::Unreadable);
  EXPECT_EQ(outputs.Messages().back(), "Cannot read EEPROM Hex File " + Fixture("eeprom_no_eof_record.hex") +
                                           ": No such file or directory");
  EXPECT_TRUE(Records() == before);
}

}  // namespace
}  // namespace tarvex
