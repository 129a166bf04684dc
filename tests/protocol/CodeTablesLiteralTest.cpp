// The target's code tables written out by hand from the wire format, byte by
// byte, and checked against the tables the dispatcher and the virtual target
// share: a wrong value there would otherwise pass both sides unnoticed.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Codes.h"

namespace tarvex {
namespace {

// One expected row: the byte on the wire and what the lookup must return for it. Device rows keep
// value at 0 and are told apart by text; size rows carry the number in the unit of their group.
struct Literal {
  uint8_t byte;
  CodeKind kind;
  const char* text;
  uint32_t value;
};

// Each byte may stand here only once, since the coverage test counts every row and a second one
// would bring its byte to 2. Values repeat across kinds: 1024 is 0x64 as a boot size, 0x67 as a
// flash size and 0x32 as an EEPROM size.
const Literal kLiteral[] = {
    // Device, shown beside "Device :"
    {0x41, CodeKind::Device, "ATmega8", 0},
    {0x42, CodeKind::Device, "ATmega16", 0},
    {0x43, CodeKind::Device, "ATmega64", 0},
    {0x44, CodeKind::Device, "ATmega128", 0},
    {0x45, CodeKind::Device, "ATmega32", 0},
    {0x46, CodeKind::Device, "ATmega162", 0},
    {0x47, CodeKind::Device, "ATmega165", 0},
    {0x48, CodeKind::Device, "ATmega168", 0},
    {0x49, CodeKind::Device, "ATmega169", 0},
    {0x4A, CodeKind::Device, "ATmega8515", 0},
    {0x4B, CodeKind::Device, "ATmega8535", 0},
    {0x4C, CodeKind::Device, "ATmega48", 0},
    {0x4D, CodeKind::Device, "ATmega88", 0},
    {0x81, CodeKind::Device, "ATmega640", 0},
    {0x82, CodeKind::Device, "ATmega1280", 0},
    {0x83, CodeKind::Device, "ATmega1281", 0},
    {0x84, CodeKind::Device, "ATmega2560", 0},
    {0x85, CodeKind::Device, "ATmega2561", 0},
    // The extension, 0x86 to 0x9F
    {0x86, CodeKind::Device, "ATmega324P", 0},
    {0x87, CodeKind::Device, "ATmega644P", 0},
    {0x88, CodeKind::Device, "ATmega1284P", 0},
    // Flash page size, bytes
    {0x51, CodeKind::PageSize, "32 Bytes", 32},
    {0x52, CodeKind::PageSize, "64 Bytes", 64},
    {0x53, CodeKind::PageSize, "128 Bytes", 128},
    {0x54, CodeKind::PageSize, "256 Bytes", 256},
    {0x56, CodeKind::PageSize, "512 Bytes", 512},
    // Boot section size, words
    {0x61, CodeKind::BootSize, "128 Words", 128},
    {0x62, CodeKind::BootSize, "256 Words", 256},
    {0x63, CodeKind::BootSize, "512 Words", 512},
    {0x64, CodeKind::BootSize, "1k Words", 1024},
    {0x65, CodeKind::BootSize, "2k Words", 2048},
    {0x66, CodeKind::BootSize, "4k Words", 4096},
    // Flash size, bytes
    {0x67, CodeKind::FlashSize, "1k Bytes", 1024},
    {0x68, CodeKind::FlashSize, "2k Bytes", 2048},
    {0x69, CodeKind::FlashSize, "4k Bytes", 4096},
    {0x6C, CodeKind::FlashSize, "8k Bytes", 8192},
    {0x6D, CodeKind::FlashSize, "16k Bytes", 16384},
    {0x6E, CodeKind::FlashSize, "32k Bytes", 32768},
    {0x6F, CodeKind::FlashSize, "64k Bytes", 65536},
    {0x70, CodeKind::FlashSize, "128k Bytes", 131072},
    {0x71, CodeKind::FlashSize, "256k Bytes", 262144},
    {0x72, CodeKind::FlashSize, "40k Bytes", 40960},
    // EEPROM size, bytes
    {0x2E, CodeKind::EepromSize, "64 Bytes", 64},
    {0x2F, CodeKind::EepromSize, "128 Bytes", 128},
    {0x30, CodeKind::EepromSize, "256 Bytes", 256},
    {0x31, CodeKind::EepromSize, "512 Bytes", 512},
    {0x32, CodeKind::EepromSize, "1k Bytes", 1024},
    {0x33, CodeKind::EepromSize, "2k Bytes", 2048},
    {0x34, CodeKind::EepromSize, "4k Bytes", 4096},
};

// The bytes the dispatcher only echoes.
std::set<int> EchoedBytes() {
  // Both ends of a range are included, so range(0x27, 0x27) adds a single byte. The ranges add up
  // to 175 bytes, among them 0x24, 0x55 and 0xFF, which also have named constants.
  std::set<int> bytes;
  auto range = [&bytes](int first, int last) {
    for (int b = first; b <= last; ++b) bytes.insert(b);
  };
  range(0x00, 0x24);
  range(0x27, 0x27);
  range(0x2A, 0x2C);
  range(0x35, 0x3E);
  range(0x4E, 0x50);
  range(0x55, 0x55);
  range(0x57, 0x5D);
  range(0x5F, 0x60);
  range(0x6A, 0x6B);
  range(0x73, 0x7D);
  range(0x7F, 0x80);
  range(0xA0, 0xFF);
  return bytes;
}

// The extension's device codes without a chip here: named, not echoed.
std::set<int> UnknownDeviceBytes() {
  // Starts at 0x89 because 0x86 to 0x88 have rows in kLiteral, which leaves 23 bytes.
  std::set<int> bytes;
  for (int b = 0x89; b <= 0x9F; ++b) bytes.insert(b);
  return bytes;
}

TEST(CodeTablesLiteral, EveryCodeHasItsKindTextAndValue) {
  for (const Literal& l : kLiteral) {
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(l.byte));
    const auto code = LookupInfoCode(l.byte);
    // Stops the test here on a missing code, as the lines below dereference the result.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->kind, l.kind);
    EXPECT_EQ(code->text, l.text);
    EXPECT_EQ(code->value, l.value);
    // The way back from meaning to byte depends on the kind: a device is found by name, as its
    // value is 0 in every row, a size by kind and value together.
    if (l.kind == CodeKind::Device) {
      EXPECT_EQ(CodeForDevice(l.text), l.byte);
    } else {
      EXPECT_EQ(CodeForValue(l.kind, l.value), l.byte);
    }
  }
}

TEST(CodeTablesLiteral, NoOtherByteIsACode) {
  std::set<int> listed;
  for (const Literal& l : kLiteral) listed.insert(l.byte);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) {
    if (listed.count(b) == 0) {
      EXPECT_FALSE(LookupInfoCode(static_cast<uint8_t>(b)).has_value()) << b;
    }
  }
  std::set<int> table;
  // insert reports false in second for a byte already present, so a duplicate in the shared table
  // fails here; the set alone would hide it.
  for (const InfoCode& code : AllInfoCodes()) EXPECT_TRUE(table.insert(code.byte).second) << int(code.byte);
  EXPECT_EQ(table, listed);
}

TEST(CodeTablesLiteral, ControlCodesInformationCodesAndEchoesCoverEveryByteOnce) {
  EXPECT_EQ(kFlashWanted, 0x28);
  EXPECT_EQ(kEepromWanted, 0x29);
  EXPECT_EQ(kReady, 0x3F);
  EXPECT_EQ(kItemDone, 0x7E);
  EXPECT_EQ(kRepeat, 0x2D);
  EXPECT_EQ(kRepeatAlt, 0x25);
  EXPECT_EQ(kLockBitsWanted, 0x26);
  EXPECT_EQ(kPing, 0x5E);
  EXPECT_EQ(kPingAnswer, 0x24);
  EXPECT_EQ(kAppRunning, 0x40);
  EXPECT_EQ(kAutoBaud, 0x55);
  EXPECT_EQ(kNothing, 0xFF);

  // The ping answer 0x24, 0x55 and 0xFF are left out because EchoedBytes holds them; listing them
  // here too would count them twice.
  const std::vector<int> control = {0x28, 0x29, 0x3F, 0x7E, 0x2D, 0x25, 0x26, 0x5E, 0x40};
  std::vector<int> seen(256, 0);
  for (int b : control) ++seen[b];
  for (const Literal& l : kLiteral) ++seen[l.byte];
  for (int b : EchoedBytes()) ++seen[b];
  for (int b : UnknownDeviceBytes()) ++seen[b];
  // A count of 0 is a byte no group claims, 2 a byte claimed by two. The groups fill the range
  // exactly: 9 control, 49 information, 175 echoed and 23 unknown device bytes make 256.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(seen[b], 1) << "byte " << b;
  for (int b = 0; b < 256; ++b) {
    const bool extension = b >= kDeviceCodesExtended.first && b <= kDeviceCodesExtended.last;
    EXPECT_EQ(InDeviceCodeExtension(static_cast<uint8_t>(b)), extension) << "byte " << b;
    // A device code need not have a chip: 0x89 counts as one through the extension, though
    // LookupInfoCode finds nothing for it.
    EXPECT_EQ(IsDeviceCode(static_cast<uint8_t>(b)), extension || (b >= 0x41 && b <= 0x4D) || (b >= 0x81 && b <= 0x85))
        << "byte " << b;
  }
  // The loop above takes its bounds from these same constants, so their values are pinned
  // separately.
  EXPECT_EQ(kDeviceCodesExtended.first, 0x86);
  EXPECT_EQ(kDeviceCodesExtended.last, 0x9F);
}

}  // namespace
}  // namespace tarvex
