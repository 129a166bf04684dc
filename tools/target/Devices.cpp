/*
 * Narrows the chip table to the chips that have a device code, and turns a chip's sizes into the
 * codes its bootloader announces.
 */
#include "Devices.h"

#include "Codes.h"

namespace tarvex {

const std::vector<Device>& AllDevices() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Device> devices = [] {
    std::vector<Device> list;
    for (const Chip& chip : AllChips()) {
      if (chip.deviceCode >= 0) list.push_back(chip);
    }
    return list;
  }();
  return devices;
}

std::optional<Device> FindDevice(std::string_view name) {
  const auto chip = FindChip(name);
  if (!chip || chip->deviceCode < 0) return std::nullopt;
  return chip;
}

std::vector<uint8_t> InfoCodesFor(const Device& device) {
  std::vector<uint8_t> codes;
  if (device.deviceCode >= 0) codes.push_back(static_cast<uint8_t>(device.deviceCode));
  // A value without a code is left out without an error, so the list may hold fewer than five
  // codes.
  if (auto code = CodeForValue(CodeKind::PageSize, device.pageBytes)) codes.push_back(*code);
  // The largest boot section; the ATmega48 has none and reports no boot size.
  if (device.BootWords() != 0) {
    if (auto code = CodeForValue(CodeKind::BootSize, device.BootWords())) codes.push_back(*code);
  }
  if (auto code = CodeForValue(CodeKind::FlashSize, device.flashBytes)) codes.push_back(*code);
  if (auto code = CodeForValue(CodeKind::EepromSize, device.eepromBytes)) codes.push_back(*code);
  return codes;
}

}  // namespace tarvex
