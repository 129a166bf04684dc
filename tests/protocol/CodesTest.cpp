/*
 * Checks that the byte lookup and the two reverse lookups agree over the shared table, and that
 * bytes and values outside it give no result.
 */
#include "Codes.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(Codes, LookupAndReverseLookupAgree) {
  int count = 0;
  for (const InfoCode& code : AllInfoCodes()) {
    ++count;
    ASSERT_TRUE(LookupInfoCode(code.byte));
    EXPECT_EQ(LookupInfoCode(code.byte)->text, code.text);
    if (code.kind == CodeKind::Device) {
      EXPECT_EQ(CodeForDevice(code.text), code.byte);
    } else {
      EXPECT_EQ(CodeForValue(code.kind, code.value), code.byte);
    }
  }
  // Device codes come first, 18 plus 3 from the extension, then page, boot, flash and EEPROM
  // sizes: 49 in all.
  EXPECT_EQ(count, 18 + 3 + 5 + 6 + 10 + 7);
}

TEST(Codes, GapsInTheTablesAreNotCodes) {
  for (uint8_t b : {0x55, 0x6A, 0x6B, 0x4E, 0x80, 0x89, 0x9F, 0xA0, 0x35, 0x2D}) {
    EXPECT_FALSE(LookupInfoCode(b)) << int(b);
  }
  EXPECT_EQ(LookupInfoCode(0x72)->text, "40k Bytes");
  EXPECT_EQ(LookupInfoCode(0x56)->value, 512u);
  EXPECT_FALSE(CodeForDevice("ATmega328P"));
  EXPECT_FALSE(CodeForValue(CodeKind::PageSize, 100));
}

}  // namespace
}  // namespace tarvex
