// Images built by avr-gcc from avr/blink.c (avr/regenerate.sh): what the chip holds
// after the pages are sent must be, byte for byte, what avr-objcopy -O binary makes
// of the same program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::ReadBytes;

// pages counts the page records to be sent, not the address range they span: the 256-byte case has
// 6 pages, 1536 bytes, though its last pages lie above 64K.
struct ToolchainCase {
  const char* name;
  uint32_t pageSize;
  int32_t pages;
};

TEST(ToolchainImages, FlashHoldsWhatObjcopyMakesOfTheProgram) {
  const ToolchainCase cases[] = {
      {"avr/avrgcc_atmega88_pages64", 64, 10},
      {"avr/avrgcc_atmega32_pages128", 128, 5},
      {"avr/avrgcc_atmega1280_pages256", 256, 6},  // four pages from 0, two from 64K up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputModel outputs;
    ImageFiles images(outputs);
    images.NameFile(ImageKind::Flash, Fixture(std::string(c.name) + ".hex"));
    ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, c.pageSize), LoadOutcome::Read);
    EXPECT_EQ(images.PageCount(), c.pages);
    // The size reported is that of whole pages, so 10 pages of 64 give 640 bytes, padding
    // included, and not the length of the .bin file.
    EXPECT_EQ(outputs.Messages().back(), "Flash Hex File OK " + std::to_string(c.pages * c.pageSize) + " Bytes");
    EXPECT_EQ(outputs.Progress().MaxValue(), c.pages);

    test::ExpectFlashIsBinary(images, c.pageSize, ReadBytes(Fixture(std::string(c.name) + ".bin")));

    // Starts at 1 because each record is compared with the one before it. The page number is high
    // byte first and needs both bytes: at 256 bytes a page, address 0x10000 is page 0x100, whose
    // low byte is 0 again.
    for (int32_t k = 1; k < images.PageCount(); ++k) {
      const uint8_t* previous = images.PageRecord(static_cast<uint32_t>(k - 1));
      const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
      EXPECT_LT(previous[0] * 256 + previous[1], record[0] * 256 + record[1]) << "records in page order";
    }
  }
}

TEST(ToolchainImages, EepromRecordsHoldWhatObjcopyMakesOfTheEepromSection) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Eeprom, Fixture("avr/avrgcc_eeprom.hex"));
  ASSERT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::Read);
  const std::vector<uint8_t> binary = ReadBytes(Fixture("avr/avrgcc_eeprom.bin"));
  // Stops here on a wrong count, before the message and the records are compared with the binary.
  // Each EEPROM byte has a record of its own, so the two counts must be equal.
  ASSERT_EQ(images.EepromRecordCount(), binary.size());
  EXPECT_EQ(outputs.Messages().back(), "EEPROM Hex File OK " + std::to_string(binary.size()) + " Bytes");
  test::ExpectEepromIsBinary(images, binary);
}

}  // namespace
}  // namespace tarvex
