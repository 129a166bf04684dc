/*
 * Checks how two list indices become a lock byte and its complement, over chosen pairs and a sweep
 * past both ends.
 */
#include "LockBits.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(LockBits, ItemIndicesGiveTheLockByteAndItsComplement) {
  struct Case {
    int application, bootLoader;
    uint8_t lock, complement;
  };
  // Items are not bit patterns: 0, 1, 2, 3 stand for 11, 10, 00, 01, application in bits 2-3, boot
  // loader in bits 4-5. So {2, 1} clears 0x0C and 0x10, giving 0xE3.
  const Case cases[] = {
      {0, 0, 0xFF, 0x00}, {2, 1, 0xE3, 0x1C}, {1, 3, 0xDB, 0x24},
      {2, 2, 0xC3, 0x3C}, {3, 0, 0xF7, 0x08},
  };
  for (const Case& c : cases) {
    const auto bytes = ComposeLockBytes(c.application, c.bootLoader);
    EXPECT_EQ(bytes[0], c.lock) << c.application << "," << c.bootLoader;
    EXPECT_EQ(bytes[1], c.complement) << c.application << "," << c.bootLoader;
  }
}

TEST(LockBits, EveryChoiceKeepsTheFixedBitsAndAnOutOfRangeItemLocksNothing) {
  for (int a = -1; a <= 4; ++a) {
    for (int b = -1; b <= 4; ++b) {
      const auto bytes = ComposeLockBytes(a, b);
      EXPECT_EQ(bytes[0] & 0xC3, 0xC3);
      EXPECT_EQ(static_cast<uint8_t>(~bytes[0]), bytes[1]);
    }
  }
  EXPECT_EQ(ComposeLockBytes(7, -2), ComposeLockBytes(0, 0));
}

}  // namespace
}  // namespace tarvex
