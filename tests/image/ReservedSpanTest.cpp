// The span a bench numbers its boards in: every reading holds it, erased where the
// file has nothing, and a board's bytes go into the tables as they were read.
#include <gtest/gtest.h>

#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::FlashContents;
using test::Pattern;

// contiguous_from_0x0008.hex lies in 64-byte pages 0 to 3.
TEST(ReservedSpan, FlashPagesTheFileLacksAreAddedAndTheNumberWrittenAcrossTwoPages) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, Fixture("contiguous_from_0x0008.hex"));
  images.SetReservedSpan(ImageKind::Flash, 0x1000 - 2, 4);  // the end of page 63, the start of page 64
  ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::Read);
  EXPECT_EQ(images.PageCount(), 6);
  std::vector<uint8_t> flash = FlashContents(images, 64);
  ASSERT_EQ(flash.size(), 0x1040u);
  EXPECT_EQ(flash, images.FlashImage());
  EXPECT_EQ(flash[0x0FFE], 0xFF);
  EXPECT_EQ(flash[0x1001], 0xFF);
  images.WriteReserved(ImageKind::Flash, {1, 2, 3, 4});
  flash = FlashContents(images, 64);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 0x0FFE, flash.begin() + 0x1002), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(flash[0x0FFD], 0xFF);
  EXPECT_EQ(flash[0x1002], 0xFF);
  EXPECT_EQ(flash[0x0008], Pattern(0x0008));

  // Over the file's own bytes: the number wins, the rest of the page is the file's.
  images.SetReservedSpan(ImageKind::Flash, 0x10, 2);
  ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 64), LoadOutcome::Read);
  EXPECT_EQ(images.PageCount(), 4);
  images.WriteReserved(ImageKind::Flash, {0xAA, 0xBB});
  flash = FlashContents(images, 64);
  EXPECT_EQ(flash[0x10], 0xAA);
  EXPECT_EQ(flash[0x11], 0xBB);
  EXPECT_EQ(flash[0x12], Pattern(0x12));
}

TEST(ReservedSpan, EepromRecordsGetTheNumberAndTheirChecksums) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Eeprom, Fixture("eeprom_two_bytes_at_0x0010.hex"));  // 0xAB, 0xCD at 0x10
  images.SetReservedSpan(ImageKind::Eeprom, 0x11, 3);
  ASSERT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::Read);
  EXPECT_EQ(outputs.Messages().back(), "EEPROM Hex File OK 4 Bytes");
  images.WriteReserved(ImageKind::Eeprom, {0x01, 0x02, 0x03});
  std::vector<std::array<uint8_t, 4>> records;
  for (uint32_t k = 0; k < images.EepromRecordCount(); ++k) {
    const uint8_t* r = images.EepromRecord(k);
    records.push_back({r[0], r[1], r[2], r[3]});
  }
  EXPECT_EQ(records, (std::vector<std::array<uint8_t, 4>>{
                         {0x00, 0x10, 0xAB, 0xBB}, {0x00, 0x11, 0x01, 0x12}, {0x00, 0x12, 0x02, 0x14}, {0x00, 0x13, 0x03, 0x16}}));
  std::vector<uint8_t> image(0x14, 0xFF);
  image[0x10] = 0xAB;
  image[0x11] = 1;
  image[0x12] = 2;
  image[0x13] = 3;
  EXPECT_EQ(images.EepromImage(), image);
}

TEST(ReservedSpan, AnEepromImageWithNoRoomLeftForTheNumberIsRefused) {
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Eeprom, Fixture("eeprom_exactly_4096_bytes.hex"));
  ASSERT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::Read);
  images.SetReservedSpan(ImageKind::Eeprom, 0x1000, 2);  // past the file's bytes
  EXPECT_EQ(images.LoadEepromHex(FileAnnouncement::Open, true), LoadOutcome::FileError);
  EXPECT_TRUE(images.ImageTooLarge());
  EXPECT_EQ(outputs.Messages().back(),
            "The EEPROM image and the serial number's 2 bytes are more than the 4096 EEPROM bytes this tool can send");
}

}  // namespace
}  // namespace tarvex
