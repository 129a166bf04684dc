#include <gtest/gtest.h>

#include "Codes.h"
#include "Devices.h"

namespace tarvex {
namespace {

TEST(DeviceTable, EveryDeviceCodeHasAChipWhoseCodesReadBackAsItsFigures) {
  size_t deviceCodes = 0;
  for (const InfoCode& code : AllInfoCodes()) {
    if (code.kind != CodeKind::Device) continue;
    ++deviceCodes;
    auto device = FindDevice(code.text);
    ASSERT_TRUE(device) << code.text;
    std::vector<uint8_t> codes = InfoCodesFor(*device);
    ASSERT_EQ(codes.size(), device->bootWords ? 5u : 4u) << code.text;
    EXPECT_EQ(codes[0], code.byte);
    // Each code after the device names one of the chip's figures, in the tool's table.
    std::vector<uint32_t> expected{device->pageBytes};
    if (device->bootWords) expected.push_back(device->bootWords);
    expected.push_back(device->flashBytes);
    expected.push_back(device->eepromBytes);
    for (size_t i = 1; i < codes.size(); ++i) {
      auto info = LookupInfoCode(codes[i]);
      ASSERT_TRUE(info) << code.text;
      EXPECT_EQ(info->value, expected[i - 1]) << code.text << " code " << i;
    }
    EXPECT_EQ(device->flashBytes % device->pageBytes, 0u);
  }
  EXPECT_EQ(deviceCodes, AllDevices().size());
}

TEST(DeviceTable, NamesMatchWhateverTheCase) {
  ASSERT_TRUE(FindDevice("atmega2560"));
  EXPECT_EQ(FindDevice("atmega2560")->name, "ATmega2560");
  EXPECT_FALSE(FindDevice("ATmega"));
  EXPECT_FALSE(FindDevice(""));
}

}  // namespace
}  // namespace tarvex
