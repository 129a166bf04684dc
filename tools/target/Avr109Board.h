#pragma once
// The bootloader of a USB board with an ATmega32U4 (Leonardo, Micro, Pro Micro), as its
// host sees it: AVR109 commands in, answers out. No I/O, no clock: the caller feeds
// the bytes the host sent and writes back what comes out.

#include <cstdint>
#include <string>
#include <vector>

#include "ChipTable.h"

namespace tarvex {

struct Avr109BoardOptions {
  // Each block write erases the flash pages it fills, as the boards' bootloader does;
  // false: it only programs them (bits go from 1 to 0), as a bootloader that leaves
  // erasing to a chip erase would.
  bool erasePages = true;
  uint32_t bootBytes = 4096;  // the section the bootloader sits in, at the top of the flash
};

class Avr109Board {
 public:
  static constexpr uint32_t kBlockBytes = 128;
  static constexpr char kSoftwareId[] = "CATERIN";

  Avr109Board(const Chip& chip, const Avr109BoardOptions& options);

  // One byte from the host; the answer's bytes, if any, are appended to out.
  void Take(uint8_t byte, std::vector<uint8_t>& out);

  // The bootloader starts again (a touch): the memories are the chip's, kept.
  void Enter() {
    exited_ = false;
    command_.clear();
  }
  // 'E' was answered: the bootloader starts the application.
  bool Exited() const { return exited_; }
  const std::vector<uint8_t>& Flash() const { return flash_; }
  const std::vector<uint8_t>& Eeprom() const { return eeprom_; }
  uint32_t BootStart() const { return static_cast<uint32_t>(flash_.size()) - options_.bootBytes; }
  // Commands taken, '?' answered among them.
  uint32_t Commands() const { return commands_; }
  uint32_t Unknown() const { return unknown_; }
  // Every command's letter, in order.
  const std::string& CommandLog() const { return log_; }

 private:
  void Command(std::vector<uint8_t>& out);
  void ProgramFlash(uint32_t byteAddress, const uint8_t* data, uint32_t count);
  void ErasePage(uint32_t byteAddress);

  Chip chip_;
  Avr109BoardOptions options_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint8_t> command_;  // the command being taken, its operands so far
  uint32_t address_ = 0;          // flash: words; EEPROM: bytes
  std::vector<uint8_t> pageBuffer_;  // byte mode's temporary page
  bool exited_ = false;
  uint32_t commands_ = 0;
  uint32_t unknown_ = 0;
  std::string log_;
};

}  // namespace tarvex
