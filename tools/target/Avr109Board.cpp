// The board's side of AVR109. A command is taken once its operands are in: 'A' two
// address bytes, 'B' a size, a memory and the data, 'g' a size and a memory, 'T',
// 'x', 'y', 'l', 'c', 'C' and 'D' one byte. ESC (a host's resync) is ignored; any
// other unknown command is answered '?'. Writes into the bootloader's own section are
// dropped, as the boot lock bits make the chip drop them: the read-back shows it.

#include "Avr109Board.h"

#include <algorithm>

namespace tarvex {
namespace {

constexpr uint8_t kAck = '\r';
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kDeviceCode = 0x44;  // the one 't' lists

uint32_t OperandBytes(const std::vector<uint8_t>& command) {
  switch (command[0]) {
    case 'A': return 2;
    case 'g': return 3;
    case 'B': {
      if (command.size() < 4) return 3;
      return 3 + (command[1] * 256u + command[2]);
    }
    case 'T':
    case 'x':
    case 'y':
    case 'l':
    case 'c':
    case 'C':
    case 'D': return 1;
    default: return 0;
  }
}

}  // namespace

Avr109Board::Avr109Board(const Chip& chip, const Avr109BoardOptions& options)
    : chip_(chip), options_(options), flash_(chip.flashBytes, 0xFF), eeprom_(chip.eepromBytes, 0xFF),
      pageBuffer_(chip.pageBytes, 0xFF) {
  // The bootloader's own code: never erased, told from erased flash by the host.
  for (uint32_t at = BootStart(); at < flash_.size(); ++at) flash_[at] = static_cast<uint8_t>(0x0C + at * 37);
}

void Avr109Board::Take(uint8_t byte, std::vector<uint8_t>& out) {
  if (command_.empty() && byte == kEscape) return;
  command_.push_back(byte);
  if (command_.size() < 1 + OperandBytes(command_)) return;
  Command(out);
  command_.clear();
}

void Avr109Board::ErasePage(uint32_t byteAddress) {
  const uint32_t page = byteAddress - byteAddress % chip_.pageBytes;
  if (page >= BootStart()) return;
  std::fill(flash_.begin() + page, flash_.begin() + page + chip_.pageBytes, 0xFF);
}

void Avr109Board::ProgramFlash(uint32_t byteAddress, const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = byteAddress + i;
    if (at >= BootStart()) continue;
    flash_[at] &= data[i];  // programming only clears bits
  }
}

void Avr109Board::Command(std::vector<uint8_t>& out) {
  ++commands_;
  log_.push_back(static_cast<char>(command_[0]));
  const std::vector<uint8_t>& c = command_;
  switch (c[0]) {
    case 'S': out.insert(out.end(), kSoftwareId, kSoftwareId + 7); return;
    case 'V': out.insert(out.end(), {'1', '0'}); return;
    case 'p': out.push_back('S'); return;
    case 'a': out.push_back('Y'); return;
    case 'b': out.insert(out.end(), {'Y', static_cast<uint8_t>(kBlockBytes >> 8), kBlockBytes & 0xFF}); return;
    case 't': out.insert(out.end(), {kDeviceCode, 0x00}); return;
    case 's': out.insert(out.end(), {chip_.signature[2], chip_.signature[1], chip_.signature[0]}); return;
    case 'r': out.push_back(0xEC); return;  // the boot section's lock bits set, as the boards ship
    case 'F': out.push_back(0xFF); return;  // low fuse
    case 'N': out.push_back(0xD8); return;  // high fuse: the 4 KB boot section, reset into it
    case 'Q': out.push_back(0xCB); return;  // extended fuse
    case 'T':
    case 'x':
    case 'y':
    case 'l':
    case 'P':
    case 'L': out.push_back(kAck); return;
    case 'E':
      exited_ = true;
      out.push_back(kAck);
      return;
    case 'e':
      for (uint32_t at = 0; at < BootStart(); at += chip_.pageBytes) ErasePage(at);
      out.push_back(kAck);
      return;
    case 'A':
      address_ = c[1] * 256u + c[2];
      out.push_back(kAck);
      return;
    case 'B': {
      const uint32_t n = c[1] * 256u + c[2];
      const uint8_t* data = c.data() + 4;
      if (n > kBlockBytes || (c[3] != 'F' && c[3] != 'E')) {
        out.push_back('?');
        ++unknown_;
        return;
      }
      if (c[3] == 'F') {
        const uint32_t at = address_ * 2;
        if (options_.erasePages) {
          for (uint32_t page = at - at % chip_.pageBytes; page < at + n; page += chip_.pageBytes) ErasePage(page);
        }
        ProgramFlash(at, data, std::min<uint32_t>(n, chip_.flashBytes - std::min(at, chip_.flashBytes)));
        address_ += (n + 1) / 2;
      } else {
        for (uint32_t i = 0; i < n; ++i) eeprom_[(address_ + i) % eeprom_.size()] = data[i];
        address_ += n;
      }
      out.push_back(kAck);
      return;
    }
    case 'g': {
      const uint32_t n = c[1] * 256u + c[2];
      if (c[3] == 'F') {
        const uint32_t at = address_ * 2;
        for (uint32_t i = 0; i < n; ++i) out.push_back(flash_[(at + i) % flash_.size()]);
        address_ += (n + 1) / 2;
      } else if (c[3] == 'E') {
        for (uint32_t i = 0; i < n; ++i) out.push_back(eeprom_[(address_ + i) % eeprom_.size()]);
        address_ += n;
      } else {
        out.push_back('?');
        ++unknown_;
      }
      return;
    }
    // Byte mode: a word into the page buffer low byte first, 'm' writes the page.
    case 'c':
      pageBuffer_[(address_ * 2) % chip_.pageBytes] = c[1];
      out.push_back(kAck);
      return;
    case 'C':
      pageBuffer_[(address_ * 2 + 1) % chip_.pageBytes] = c[1];
      ++address_;
      out.push_back(kAck);
      return;
    case 'm': {
      const uint32_t at = (address_ * 2) - (address_ * 2) % chip_.pageBytes;
      const uint32_t page = address_ * 2 % chip_.pageBytes == 0 && address_ > 0 ? at - chip_.pageBytes : at;
      if (options_.erasePages) ErasePage(page);
      if (page + chip_.pageBytes <= chip_.flashBytes) ProgramFlash(page, pageBuffer_.data(), chip_.pageBytes);
      std::fill(pageBuffer_.begin(), pageBuffer_.end(), 0xFF);
      out.push_back(kAck);
      return;
    }
    case 'R': {
      const uint32_t at = (address_ * 2) % flash_.size();
      out.insert(out.end(), {flash_[at + 1], flash_[at]});  // high byte first
      ++address_;
      return;
    }
    case 'D':
      eeprom_[address_ % eeprom_.size()] = c[1];
      ++address_;
      out.push_back(kAck);
      return;
    case 'd':
      out.push_back(eeprom_[address_ % eeprom_.size()]);
      ++address_;
      return;
    default:
      ++unknown_;
      out.push_back('?');
      return;
  }
}

}  // namespace tarvex
