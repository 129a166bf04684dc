#pragma once
// The chips a virtual target can be, with the figures their bootloader reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarvex {

struct Device {
  std::string_view name;     // as the device code table shows it ("ATmega16")
  uint32_t pageBytes;        // SPM page size
  uint32_t bootWords;        // largest boot section (BOOTSZ = 00); 0: the chip has none
  uint32_t flashBytes;
  uint32_t eepromBytes;
};

// Every device of the device code table, in table order.
std::span<const Device> AllDevices();
// Case-insensitive lookup by name.
std::optional<Device> FindDevice(std::string_view name);

// The information codes the bootloader of this chip sends, in order: device, page size,
// boot size (when it has a boot section), flash size, EEPROM size.
std::vector<uint8_t> InfoCodesFor(const Device& device);

}  // namespace tarvex
