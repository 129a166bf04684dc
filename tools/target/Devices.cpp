#include "Devices.h"

#include <array>
#include <cctype>

#include "Codes.h"

namespace tarvex {
namespace {

// Figures from the datasheets' memory-programming chapters. The ATmega48 has no
// separate boot loader section, so it reports no boot size.
constexpr std::array<Device, 18> kDevices{{
    {"ATmega8", 64, 1024, 8 * 1024, 512},
    {"ATmega16", 128, 1024, 16 * 1024, 512},
    {"ATmega64", 256, 4096, 64 * 1024, 2048},
    {"ATmega128", 256, 4096, 128 * 1024, 4096},
    {"ATmega32", 128, 2048, 32 * 1024, 1024},
    {"ATmega162", 128, 1024, 16 * 1024, 512},
    {"ATmega165", 128, 1024, 16 * 1024, 512},
    {"ATmega168", 128, 1024, 16 * 1024, 512},
    {"ATmega169", 128, 1024, 16 * 1024, 512},
    {"ATmega8515", 64, 1024, 8 * 1024, 512},
    {"ATmega8535", 64, 1024, 8 * 1024, 512},
    {"ATmega48", 64, 0, 4 * 1024, 256},
    {"ATmega88", 64, 1024, 8 * 1024, 512},
    {"ATmega640", 256, 4096, 64 * 1024, 4096},
    {"ATmega1280", 256, 4096, 128 * 1024, 4096},
    {"ATmega1281", 256, 4096, 128 * 1024, 4096},
    {"ATmega2560", 256, 4096, 256 * 1024, 4096},
    {"ATmega2561", 256, 4096, 256 * 1024, 4096},
}};

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::span<const Device> AllDevices() { return kDevices; }

std::optional<Device> FindDevice(std::string_view name) {
  for (const Device& device : kDevices) {
    if (SameName(device.name, name)) return device;
  }
  return std::nullopt;
}

std::vector<uint8_t> InfoCodesFor(const Device& device) {
  std::vector<uint8_t> codes;
  if (auto code = CodeForDevice(device.name)) codes.push_back(*code);
  if (auto code = CodeForValue(CodeKind::PageSize, device.pageBytes)) codes.push_back(*code);
  if (device.bootWords != 0) {
    if (auto code = CodeForValue(CodeKind::BootSize, device.bootWords)) codes.push_back(*code);
  }
  if (auto code = CodeForValue(CodeKind::FlashSize, device.flashBytes)) codes.push_back(*code);
  if (auto code = CodeForValue(CodeKind::EepromSize, device.eepromBytes)) codes.push_back(*code);
  return codes;
}

}  // namespace tarvex
