#pragma once
// The chips a virtual target can be: those of the chip table with a device code,
// with the figures their bootloader reports.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ChipTable.h"

namespace tarvex {

using Device = Chip;

// Every chip with a device code, in table order.
const std::vector<Device>& AllDevices();
// Case-insensitive lookup by name (or part).
std::optional<Device> FindDevice(std::string_view name);

// The information codes the bootloader of this chip sends, in order: device, page size,
// boot size (when it has a boot section), flash size, EEPROM size.
std::vector<uint8_t> InfoCodesFor(const Device& device);

}  // namespace tarvex
