#include <gtest/gtest.h>

#include "Codes.h"
#include "Devices.h"

namespace tarvex {
namespace {

TEST(DeviceTable, EveryChipWithADeviceCodeSendsCodesThatReadBackAsItsFigures) {
  for (const Device& device : AllDevices()) {
    SCOPED_TRACE(std::string(device.name));
    std::vector<uint8_t> codes = InfoCodesFor(device);
    ASSERT_EQ(codes.size(), device.BootWords() ? 5u : 4u);
    ASSERT_TRUE(LookupInfoCode(codes[0]));
    EXPECT_EQ(LookupInfoCode(codes[0])->kind, CodeKind::Device);
    EXPECT_EQ(codes[0], device.deviceCode);
    // Each code after the device names one of the chip's figures, in the tool's table.
    std::vector<uint32_t> expected{device.pageBytes};
    if (device.BootWords()) expected.push_back(device.BootWords());
    expected.push_back(device.flashBytes);
    expected.push_back(device.eepromBytes);
    for (size_t i = 1; i < codes.size(); ++i) {
      auto info = LookupInfoCode(codes[i]);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->value, expected[i - 1]) << "code " << i;
    }
    EXPECT_EQ(device.flashBytes % device.pageBytes, 0u);
  }
  // Every device code of the wire table can be played.
  for (const InfoCode& code : AllInfoCodes()) {
    if (code.kind == CodeKind::Device) {
      EXPECT_TRUE(FindDevice(code.text)) << code.text;
    }
  }
  EXPECT_TRUE(FindDevice("ATmega328P"));
}

TEST(DeviceTable, NamesMatchWhateverTheCase) {
  ASSERT_TRUE(FindDevice("atmega2560"));
  EXPECT_EQ(FindDevice("atmega2560")->name, "ATmega2560");
  EXPECT_FALSE(FindDevice("ATmega"));
  EXPECT_FALSE(FindDevice(""));
}

}  // namespace
}  // namespace tarvex
