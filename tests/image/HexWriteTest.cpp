/*
 * Turns byte arrays into Intel HEX text and checks it in two ways. A large image goes through a
 * scratch file and ImageFiles back into flash contents, which shows that writer and reader agree.
 * Small inputs are compared with exact lines, so an error that writer and reader share cannot
 * cancel itself out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexLines.h"
#include "HexWrite.h"
#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::FlashContents;
using test::Pattern;
using test::ScratchFolder;

// An image over the 64 KB line with erased runs inside it and at its end.
std::vector<uint8_t> ImageAcross64K() {
  std::vector<uint8_t> image(0x11800, 0xFF);
  for (uint32_t a = 0; a < image.size(); ++a) {
    // Skipped bytes stay 0xFF. Pattern also gives 0xFF at some data addresses, such as 0x00FF, so
    // lone 0xFF bytes occur amid data too.
    if ((a >= 0x0400 && a < 0x0800) || a >= 0x11400) continue;
    image[a] = Pattern(a);
  }
  return image;
}

TEST(WriteIntelHex, ReadsBackThroughTheFlashReader) {
  const std::vector<uint8_t> image = ImageAcross64K();
  for (const bool skipErased : {false, true}) {
    SCOPED_TRACE(skipErased ? "erased runs left out" : "every byte");
    ScratchFolder folder;
    OutputModel outputs;
    ImageFiles images(outputs);
    images.NameFile(ImageKind::Flash, folder.Write("read.hex", WriteIntelHex(image.data(), image.size(), 0, skipErased)));
    ASSERT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 256), LoadOutcome::Read) << outputs.Messages().back();
    std::vector<uint8_t> back = FlashContents(images, 256);
    back.resize(image.size(), 0xFF);  // the reader stops at the last page that holds data
    EXPECT_EQ(back, image);
  }
}

TEST(WriteIntelHex, RecordsStopAt64KAndSayTheUpperAddress) {
  std::vector<uint8_t> bytes(24, 0x5A);
  const std::string text = WriteIntelHex(bytes.data(), bytes.size(), 0xFFF8);
  std::vector<std::string_view> lines;
  SplitHexLines(text, lines);
  ASSERT_EQ(lines.size(), 4u);
  // Eight bytes fit below 0x10000, the other 16 follow the address record. Checksum: 08 + FF + F8
  // + 8 * 5A ends in CF, and 0x100 - 0xCF = 0x31.
  EXPECT_EQ(lines[0], ":08FFF8005A5A5A5A5A5A5A5A31");
  EXPECT_EQ(lines[1], ":020000040001F9");
  EXPECT_EQ(lines[2], ":100000005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A50");
  EXPECT_EQ(lines[3], ":00000001FF");
  EXPECT_NE(text.find("\r\n"), std::string::npos);
}

TEST(WriteIntelHex, AnErasedImageIsOnlyTheEndRecord) {
  std::vector<uint8_t> erased(64, 0xFF);
  EXPECT_EQ(WriteIntelHex(erased.data(), erased.size(), 0, true), ":00000001FF\r\n");
}

}  // namespace
}  // namespace tarvex
