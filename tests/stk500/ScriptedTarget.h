#pragma once
// An STK500v1 bootloader behind a byte port: it takes the host's commands as they
// are flushed, keeps flash and EEPROM, and answers as AVR061 says, with faults
// to order. A fake clock beside it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ChipTable.h"
#include "HostJob.h"
#include "Ports.h"
#include "Stk500v1Codec.h"

namespace tarvex::stk500::test {

using namespace tarvex::hostled;
using namespace tarvex::hostled::stk500v1;

struct Command {
  uint8_t code;
  std::vector<uint8_t> args;  // everything between the code and EOP
};

// The bootloader's bytes at the top of a scripted board's flash: the chip's smallest
// boot section, filled, as a bootloader's code is never erased.
inline uint32_t ScriptedBootBytes(const Chip& chip) { return chip.nrwwBytes / 8; }

class ScriptedTarget : public BytePort {
 public:
  explicit ScriptedTarget(const Chip& chip);

  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override {}
  void Flush() override;

  bool HasOutput() {
    Wake();
    return !out_.empty();
  }
  // Commands answered so far, in order.
  const std::vector<Command>& Commands() const { return commands_; }
  int CountOf(uint8_t code) const;

  Signature signature;
  std::vector<uint8_t> flash;
  std::vector<uint8_t> eeprom;
  uint32_t readChunk = 256;   // at most this many bytes per Read
  std::string noiseFirst;     // sent before the first answer (a running application)
  int ignoreSyncs = 0;        // syncs that get no answer (the chip still starting)
  bool lateSync = false;      // the first sync is answered only with the second
  int silentAfter = -1;       // answer this many commands after the sync, then none
  std::optional<uint8_t> noSyncOn;   // answer NOSYNC to the first command with this code
  std::optional<uint32_t> failWriteAt;    // FAILED for the flash page write at this byte address
  std::optional<uint32_t> corruptFlashAt;  // reads of this flash byte come back inverted
  // Until blindUntilMs on *clock the chip reads nothing (a bootloader blinking its LED
  // after a reset): its receive buffer holds two bytes, the shift register one more,
  // which the next byte's arrival overruns.
  const Clock* clock = nullptr;
  uint32_t blindUntilMs = 0;
  int overruns = 0;
  bool eepromIsFlash = false;  // memory type ignored: EEPROM commands read and write the flash
  // The EEPROM's LOAD_ADDRESS taken as a byte address (the ATmega8's bootloader); by
  // default a word address, doubled as the flash's is. Either way the chip's EEPROM
  // address register keeps only the bits the EEPROM has.
  bool eepromByteAddresses = false;
  // How a flash read of more than a page is answered: whole, or as bootloaders
  // that cannot do it might (cut to a page, the length's low byte only, the
  // first page again, NOSYNC, its last two bytes sent only before the next answer).
  enum class LongReads { Whole, Cut, LowByte, RepeatPage, NoSync, Late };
  LongReads longReads = LongReads::Whole;
  uint32_t pageBytes;
  int flushes = 0;
  int writesAfterSilence = 0;

 private:
  void Process();
  void Wake();
  bool Blind() const;
  void Answer(const Command& command);
  uint32_t FlashByteAddress() const { return (extended_ << 17) | (address_ << 1); }
  uint32_t EepromByteAddress(uint32_t offset) const {
    return ((eepromByteAddresses ? address_ : address_ << 1) + offset) % static_cast<uint32_t>(eeprom.size());
  }

  std::vector<uint8_t> in_;
  std::vector<uint8_t> held_;         // the receive buffer while blind
  std::optional<uint8_t> shifter_;    // and the byte in the shift register
  std::deque<uint8_t> out_;
  std::vector<uint8_t> late_;
  std::vector<Command> commands_;
  uint32_t address_ = 0;
  uint32_t extended_ = 0;
  int syncsSeen_ = 0;
  int afterSync_ = 0;
  bool synced_ = false;
  bool heldSync_ = false;
  bool silent_ = false;
};

class FakeClock : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  uint32_t now = 1000;
};

inline uint32_t NowOf(const Clock* clock) { return clock == nullptr ? 0 : const_cast<Clock*>(clock)->NowMs(); }

}  // namespace tarvex::stk500::test
