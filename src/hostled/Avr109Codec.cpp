// AVR109, host side.
//
// The sync is "S V p": the software id (seven characters), the version (two
// digits) and the programmer type ('S'), looked for among noise as ten bytes in a
// row; none of them writes anything, so it also serves to ask a port whether an
// AVR109 bootloader is there at all. What the bootloader says of itself is 'b':
// 'Y' and its block size (high byte first), or no block mode. The signature 's'
// comes last byte first. Before the first block, 'P' enters programming mode;
// each block is "A hi lo" (flash: a word address; EEPROM: a byte address), then
// "B nH nL F|E data" (acknowledged once written) or "g nH nL F|E" (n bytes back,
// no acknowledgement); both go out in one write, as the address is answered at
// once. "L E" leaves programming mode and the bootloader, which starts the
// application. Every command but the reads ends its answer with '\r'; a command
// the bootloader does not know is answered '?'.
//
// The whole chip is never erased ('e'): the boards' bootloader erases each flash
// page its block write fills.

#include "Avr109Codec.h"

#include <cstdio>

namespace tarvex::hostled {
namespace {

using namespace avr109;

constexpr uint32_t kSyncBytes = kSoftwareIdBytes + 2 + 1;  // id, version, programmer type

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

bool Printable(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }
bool Digit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

std::string CommandText(uint8_t command) { return std::string("'") + static_cast<char>(command) + "'"; }

}  // namespace

void Avr109Codec::Begin() {
  frames_.clear();
  frame_ = 0;
  frameData_.clear();
  data_.clear();
  window_.clear();
  lateSyncs_ = 0;
  lateBytes_ = 0;
  entered_ = false;
  dropFirst_ = false;
  id_.clear();
  version_.clear();
  blockBytes_ = 0;
  blockAnswered_ = false;
  problem_.clear();
}

void Avr109Codec::Add(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes, Part part, uint32_t dataBytes,
                      bool ack) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  frames_.push_back({part, *bytes.begin(), dataBytes, ack});
}

void Avr109Codec::Encode(const Request& request, std::vector<uint8_t>& out) {
  op_ = request.op;
  frames_.clear();
  frame_ = 0;
  frameData_.clear();
  data_.clear();
  problem_.clear();
  dropFirst_ = false;
  switch (request.op) {
    case Op::Sync:
      window_.clear();
      out.insert(out.end(), {kSoftwareId, kSoftwareVersion, kProgrammerType});
      frames_.push_back({Part::Sync, kSoftwareId, kSyncBytes, false});
      return;
    case Op::Identify:
      Add(out, {kBlockSupport}, Part::BlockSupport, 1, false);  // 'Y' asks for two more
      return;
    case Op::Signature:
      lateBytes_ = 0;
      Add(out, {kSignature}, Part::Signature, 3, false);
      return;
    case Op::Leave:
      Add(out, {kLeaveProgramming}, Part::Leave, 0, true);
      Add(out, {kExitBootloader}, Part::Exit, 0, true);
      return;
    case Op::Write:
    case Op::Read: break;
  }
  if (!entered_) Add(out, {kEnterProgramming}, Part::Enter, 0, true);
  const bool flash = request.memory == Memory::Flash;
  // A word address reaches only even flash bytes: an odd read starts a byte early.
  dropFirst_ = flash && request.op == Op::Read && request.address % 2 != 0;
  const uint32_t address = flash ? request.address / 2 : request.address;
  Add(out, {kSetAddress, static_cast<uint8_t>((address >> 8) & 0xFF), static_cast<uint8_t>(address & 0xFF)},
      Part::Address, 0, true);
  const uint8_t memory = flash ? kMemFlash : kMemEeprom;
  if (request.op == Op::Write) {
    const auto n = static_cast<uint32_t>(request.data.size());
    Add(out, {kBlockWrite, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF), memory}, Part::Main, 0, true);
    out.insert(out.end(), request.data.begin(), request.data.end());
  } else {
    const uint32_t n = request.length + (dropFirst_ ? 1 : 0);
    Add(out, {kBlockRead, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF), memory}, Part::Main, n, false);
  }
}

uint32_t Avr109Codec::AnswerBytes() const {
  uint32_t bytes = 0;
  for (const Frame& f : frames_) bytes += f.dataBytes + (f.ack ? 1 : 0) + (f.part == Part::BlockSupport ? 2 : 0);
  return bytes;
}

// Ten bytes in a row: seven printable, two digits, 'S'. Whatever precedes them is
// noise (a running sketch, a late answer to an earlier try).
Taken Avr109Codec::TakeSync(uint8_t byte) {
  window_.push_back(byte);
  if (window_.size() > kSyncBytes) window_.erase(window_.begin());
  if (window_.size() < kSyncBytes || window_.back() != kSerialProgrammer) return Taken::More;
  for (uint32_t i = 0; i < kSoftwareIdBytes; ++i) {
    if (!Printable(window_[i])) return Taken::More;
  }
  if (!Digit(window_[kSoftwareIdBytes]) || !Digit(window_[kSoftwareIdBytes + 1])) return Taken::More;
  id_.assign(window_.begin(), window_.begin() + kSoftwareIdBytes);
  version_ = std::string(1, static_cast<char>(window_[kSoftwareIdBytes])) + "." +
             std::string(1, static_cast<char>(window_[kSoftwareIdBytes + 1]));
  window_.clear();
  frame_ = frames_.size();
  return Taken::Done;
}

Taken Avr109Codec::Fail(const Frame& frame, std::string text) {
  problem_ = std::move(text);
  failedPart_ = frame.part;
  failedCommand_ = frame.command;
  frame_ = frames_.size();
  return Taken::Failed;
}

Taken Avr109Codec::Take(uint8_t byte) {
  if (frame_ >= frames_.size()) return Taken::More;  // nothing asked: a stray byte
  Frame& f = frames_[frame_];
  if (f.part == Part::Sync) return TakeSync(byte);
  if (f.part == Part::Signature && frameData_.empty() && lateSyncs_ > 0 && Printable(byte) &&
      lateBytes_ < lateSyncs_ * kSyncBytes) {
    // The answer to a sync that timed out, come after all: no chip's last signature
    // byte is printable.
    ++lateBytes_;
    return Taken::More;
  }
  if (f.part == Part::BlockSupport) {
    if (frameData_.empty()) {
      frameData_.push_back(byte);
      if (byte == kYes) {
        f.dataBytes = 3;
        return Taken::More;
      }
      // 'N', or '?' from one that does not know the question: no block mode.
      blockAnswered_ = true;
      blockBytes_ = 0;
      ++frame_;
      return frame_ < frames_.size() ? Taken::More : Taken::Done;
    }
    frameData_.push_back(byte);
    if (frameData_.size() < 3) return Taken::More;
    blockAnswered_ = true;
    blockBytes_ = frameData_[1] * 256u + frameData_[2];
    data_ = frameData_;
    frameData_.clear();
    ++frame_;
    return frame_ < frames_.size() ? Taken::More : Taken::Done;
  }
  if (frameData_.size() < f.dataBytes) {
    frameData_.push_back(byte);
    if (frameData_.size() < f.dataBytes || f.ack) return Taken::More;
  } else if (f.ack) {
    if (byte == kUnknown) {
      return Fail(f, "the bootloader does not know the command " + CommandText(f.command) + " (it answered '?') for ");
    }
    if (byte != kAck) {
      return Fail(f, "unexpected byte " + Hex(byte, 2) + " instead of the acknowledgement (0x0D) in the answer to ");
    }
  }
  if (f.part == Part::Enter) entered_ = true;
  if (f.part == Part::Main || f.part == Part::Signature) data_ = frameData_;
  if (f.part == Part::Signature && data_.size() == 3) data_ = {data_[2], data_[1], data_[0]};
  if (f.part == Part::Main && dropFirst_ && !data_.empty()) data_.erase(data_.begin());
  frameData_.clear();
  ++frame_;
  return frame_ < frames_.size() ? Taken::More : Taken::Done;
}

std::string Avr109Codec::Problem(const std::string& what, const std::string& where) const {
  switch (failedPart_) {
    case Part::Enter: return problem_ + "the start of programming mode ('P') before " + what;
    case Part::Address: return problem_ + "the address ('A') of the " + where;
    case Part::Leave: return problem_ + "the end of programming mode ('L')";
    case Part::Exit: return problem_ + "the exit from the bootloader ('E')";
    default: return problem_ + what;
  }
}

std::string Avr109Codec::Awaited(const std::string& what, const std::string& where) const {
  if (frame_ >= frames_.size()) return what;
  switch (frames_[frame_].part) {
    case Part::Enter: return "the start of programming mode ('P') before " + what;
    case Part::Address: return "the address ('A') of the " + where;
    case Part::Exit: return "the exit from the bootloader ('E')";
    default: return what;
  }
}

void Avr109Codec::TimedOut() {
  if (op_ == Op::Sync) ++lateSyncs_;
  frame_ = frames_.size();
  frameData_.clear();
}

Abilities Avr109Codec::Can(const Chip&) const {
  Abilities can;
  can.eeprom = true;
  can.reads = true;
  can.lockBits = false;
  can.maxReadBytes = blockBytes_ != 0 ? blockBytes_ : kDefaultBlockBytes;
  can.wideReadsNeedTrial = true;
  can.eepromWriteAlign = 1;  // EEPROM addresses are bytes
  return can;
}

std::string Avr109Codec::Identity() const {
  if (id_.empty()) return std::string();
  std::string text = "AVR109, " + id_ + " version " + version_;
  if (blockAnswered_) {
    text += blockBytes_ != 0 ? ", blocks of " + std::to_string(blockBytes_) + " bytes" : ", no block mode";
  }
  return text;
}

std::string Avr109Codec::UnerasedWrite() const {
  return "every byte read keeps only bits of the byte written, as when a page is written without being erased: "
         "this bootloader does not erase the pages its block writes fill, and Tarvex never erases the whole chip";
}

}  // namespace tarvex::hostled
