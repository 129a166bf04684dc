/*
 * Plays the bootloader's side of STK500v1 in memory, so that a host can be tested without a board.
 * Bytes written are only queued; a flush cuts them into whole commands, and the answers collect in
 * one output queue that Read drains. While the clock says the chip is blind, bytes go to a
 * three-byte model of the receiver instead, and join the queue on the first write or output check
 * afterwards. The public fields order the faults, which are applied as each command is answered.
 */
#include "ScriptedTarget.h"


namespace {
// Commands this engine never sends, which other hosts do (AVR061).
constexpr uint8_t kSetDevice = 0x42;
constexpr uint8_t kSetDeviceExt = 0x45;
constexpr uint8_t kEnterProgMode = 0x50;
}  // namespace

namespace tarvex::stk500::test {

ScriptedTarget::ScriptedTarget(const Chip& chip)
    : signature(chip.signature),
      flash(chip.flashBytes, 0xFF),
      eeprom(chip.eepromBytes, 0xFF),
      pageBytes(chip.pageBytes) {
  // A bootloader in the smallest boot section at the top of the flash: never erased.
  const uint32_t boot = ScriptedBootBytes(chip);
  for (uint32_t i = 0; i < boot; ++i) flash[chip.flashBytes - boot + i] = static_cast<uint8_t>(0x0C + i * 3);
}

int ScriptedTarget::Read(uint8_t* buffer, uint32_t maxBytes) {
  uint32_t n = 0;
  while (n < maxBytes && n < readChunk && !out_.empty()) {
    buffer[n++] = out_.front();
    out_.pop_front();
  }
  return static_cast<int>(n);
}

// NowOf gives 0 for a null clock, which is below every positive blindUntilMs, so without a clock
// the chip must be ruled not blind here.
bool ScriptedTarget::Blind() const { return clock != nullptr && NowOf(clock) < blindUntilMs; }

bool ScriptedTarget::WriteByte(uint8_t byte) {
  if (silent_) ++writesAfterSilence;
  if (Blind()) {
    if (held_.size() < 2) {
      held_.push_back(byte);
    } else {
      // Sent A B C D E while blind, A and B are held, C waits in the shifter, and D and E each
      // replace it: two overruns, and A B E is what survives.
      if (shifter_) ++overruns;
      shifter_ = byte;
    }
    return true;
  }
  // Held bytes came first, so they must enter the queue ahead of this one.
  Wake();
  in_.push_back(byte);
  return true;
}

void ScriptedTarget::Wake() {
  if (Blind() || (held_.empty() && !shifter_)) return;
  in_.insert(in_.begin(), held_.begin(), held_.end());
  if (shifter_) in_.insert(in_.begin() + static_cast<long>(held_.size()), *shifter_);
  held_.clear();
  shifter_.reset();
  Process();
}

void ScriptedTarget::Flush() {
  ++flushes;
  if (!Blind()) Process();
}

int ScriptedTarget::CountOf(uint8_t code) const {
  int n = 0;
  for (const Command& c : commands_) n += c.code == code ? 1 : 0;
  return n;
}

// Splits the input into whole commands; the length of each follows from its code.
void ScriptedTarget::Process() {
  size_t pos = 0;
  while (pos < in_.size()) {
    const uint8_t code = in_[pos];
    size_t args = 0;
    switch (code) {
      case kLoadAddress: args = 2; break;
      case kUniversal: args = 4; break;
      case kReadPage: args = 3; break;
      case kGetParameter: args = 1; break;
      case kSetDevice: args = 20; break;
      case kSetDeviceExt: args = 5; break;
      case kProgPage:
        // The page's length is part of the arguments: 0x00 0x80 gives 3 + 128 = 131. Until both
        // length bytes are in, 3 stands, which the check below finds too long for the input.
        args = pos + 3 <= in_.size() ? 3 + (in_[pos + 1] << 8 | in_[pos + 2]) : 3;
        break;
      default: args = 0; break;
    }
    // An unfinished command stays queued for the next flush.
    if (pos + 1 + args + 1 > in_.size()) break;
    Command command{code, std::vector<uint8_t>(in_.begin() + pos + 1, in_.begin() + pos + 1 + args)};
    const bool framed = in_[pos + 1 + args] == kEop;
    pos += args + 2;
    if (!framed) {
      out_.push_back(kNoSync);
      continue;
    }
    Answer(command);
  }
  in_.erase(in_.begin(), in_.begin() + pos);
}

void ScriptedTarget::Answer(const Command& c) {
  if (silent_) return;
  if (c.code == kGetSync) {
    ++syncsSeen_;
    if (syncsSeen_ <= ignoreSyncs) return;
    if (lateSync && syncsSeen_ == 1) {
      heldSync_ = true;
      return;
    }
  } else if (synced_ && silentAfter >= 0 && afterSync_++ >= silentAfter) {
    // With silentAfter 20 the counter reads 0 to 19 for the commands answered and 20 for the one
    // that brings silence. Syncs are not counted.
    silent_ = true;
    return;
  }
  commands_.push_back(c);
  out_.insert(out_.end(), late_.begin(), late_.end());
  late_.clear();
  if (!noiseFirst.empty()) {
    out_.insert(out_.end(), noiseFirst.begin(), noiseFirst.end());
    noiseFirst.clear();
  }
  if (heldSync_) {
    out_.insert(out_.end(), {kInSync, kOk});
    heldSync_ = false;
  }
  const bool longRead =
      c.code == kReadPage && c.args[2] == kMemFlash && static_cast<uint32_t>(c.args[0] << 8 | c.args[1]) > pageBytes;
  if ((noSyncOn && *noSyncOn == c.code) || (longRead && longReads == LongReads::NoSync)) {
    noSyncOn.reset();
    out_.push_back(kNoSync);
    return;
  }
  out_.push_back(kInSync);
  switch (c.code) {
    case kGetSync:
      synced_ = true;
      break;
    case kReadSign:
      out_.insert(out_.end(), signature.begin(), signature.end());
      break;
    case kLoadAddress:
      address_ = c.args[0] | c.args[1] << 8;
      break;
    case kUniversal:
      if (c.args[0] == kIspLoadExtendedAddress) extended_ = c.args[2];
      out_.push_back(0x00);
      break;
    case kProgPage: {
      const uint32_t n = c.args[0] << 8 | c.args[1];
      if (c.args[2] == kMemFlash || eepromIsFlash) {
        const uint32_t at = FlashByteAddress();
        if (failWriteAt && *failWriteAt == at) {
          // Takes the place of OK, and nothing of the page is stored.
          out_.push_back(kFailed);
          return;
        }
        for (uint32_t i = 0; i < n; ++i) flash.at(at + i) = c.args[3 + i];
      } else {
        for (uint32_t i = 0; i < n; ++i) eeprom[EepromByteAddress(i)] = c.args[3 + i];
      }
      break;
    }
    case kReadPage: {
      uint32_t n = c.args[0] << 8 | c.args[1];
      // With 128-byte pages, a 256-byte read shrinks to 128 when cut, and to 0 by its low byte,
      // leaving INSYNC OK alone.
      if (longRead && longReads == LongReads::Cut) n = pageBytes;
      if (longRead && longReads == LongReads::LowByte) n &= 0xFF;
      const bool isFlash = c.args[2] == kMemFlash || eepromIsFlash;
      const uint32_t at = FlashByteAddress();
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t from = longRead && longReads == LongReads::RepeatPage ? i % pageBytes : i;
        uint8_t b = isFlash ? flash.at(at + from) : eeprom[EepromByteAddress(from)];
        if (isFlash && corruptFlashAt && *corruptFlashAt == at + from) b = static_cast<uint8_t>(~b);
        out_.push_back(b);
      }
      break;
    }
    case kGetParameter:
      // Hardware and software versions; anything else 0x03.
      out_.push_back(c.args[0] == 0x81 || c.args[0] == 0x82 ? 0x04 : 0x03);
      break;
    case kSetDevice:
    case kSetDeviceExt:
    case kEnterProgMode:
    case kLeaveProgMode:
      break;
    default:
      out_.push_back(kUnknown);
      return;
  }
  out_.push_back(kOk);
  if (longRead && longReads == LongReads::Late) {
    // The last data byte and OK wait here: of 258 bytes, 256 go out now and two precede the next
    // answer.
    late_.assign(out_.end() - 2, out_.end());
    out_.erase(out_.end() - 2, out_.end());
  }
}

}  // namespace tarvex::stk500::test
