// STK500v1, host side.
//
// GET_SYNC "0 " until it is answered; GET_PARAMETER "A 81 " and "A 82 " (the
// bootloader's version); READ_SIGN "u " (three signature bytes); per block
// LOAD_ADDRESS "U lo hi " and PROG_PAGE "d nH nL F|E data " or READ_PAGE
// "t nH nL F|E " (n data bytes back); LEAVE_PROGMODE "Q ", after which the
// bootloader starts the application. The flash address is a word address; on
// chips above 128 KB its third byte goes with UNIVERSAL "V 4D 00 ext 00 " when it
// changes. The address command goes out in one write with the page command it
// belongs to: the bootloader answers it without waiting on anything, so the two
// answers come back to back and one turnaround per page is saved.
//
// The EEPROM's address: the bootloaders disagree. Those that double the flash's
// word address double the EEPROM's too, so it goes out halved (the blocks start
// at even addresses); the ATmega8's takes it as a byte address.

#include "Stk500v1Codec.h"

#include <cstdio>
#include <optional>

namespace tarvex::hostled {
namespace {

using namespace stk500v1;

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

constexpr Signature kAtmega8{0x1E, 0x93, 0x07};
constexpr uint8_t kFirstOptibootMajor = 4;

}  // namespace

void Stk500v1Codec::Begin() {
  frames_.clear();
  frame_ = 0;
  pos_ = 0;
  syncInSync_ = false;
  lateSyncs_ = 0;
  extended_ = -1;
  data_.clear();
  parameters_.clear();
  signature_.clear();
  big_ = false;
}

// Told by what the bootloader reports: the ATmega8's own older bootloader (version
// 1.x, Debian's ATmegaBOOT) takes a byte address; Optiboot (4.x and on) and the
// older bootloaders of the other chips (1.16) double a word address.
bool Stk500v1Codec::EepromTakesWords() const {
  const bool atmega8 = signature_.size() == 3 && Signature{signature_[0], signature_[1], signature_[2]} == kAtmega8;
  const bool older = parameters_.size() >= 1 && parameters_[0] < kFirstOptibootMajor;
  return !(atmega8 && older);
}

void Stk500v1Codec::Encode(const Request& request, std::vector<uint8_t>& out) {
  op_ = request.op;
  frames_.clear();
  frame_ = 0;
  pos_ = 0;
  data_.clear();
  frameData_.clear();
  problem_.clear();
  switch (request.op) {
    case Op::Sync:
      syncInSync_ = false;
      out.insert(out.end(), {kGetSync, kEop});
      frames_.push_back({Part::Sync, 0});
      return;
    case Op::Identify:
      out.insert(out.end(), {kGetParameter, kParamSwMajor, kEop, kGetParameter, kParamSwMinor, kEop});
      frames_.push_back({Part::Parameter, 1});
      frames_.push_back({Part::Parameter, 1});
      return;
    case Op::Signature:
      out.insert(out.end(), {kReadSign, kEop});
      frames_.push_back({Part::Signature, 3});
      return;
    case Op::Leave:
      out.insert(out.end(), {kLeaveProgMode, kEop});
      frames_.push_back({Part::Leave, 0});
      return;
    case Op::Write:
    case Op::Read: break;
  }
  const bool flash = request.memory == Memory::Flash;
  // A word address reaches only even EEPROM bytes: an odd read starts a byte early,
  // and the byte is dropped from the answer.
  dropFirst_ = !flash && EepromTakesWords() && request.op == Op::Read && request.address % 2 != 0;
  const uint32_t address = flash || EepromTakesWords() ? request.address / 2 : request.address;
  if (flash && big_ && static_cast<int32_t>(address >> 16) != extended_) {
    const auto ext = static_cast<int32_t>(address >> 16);
    out.insert(out.end(), {kUniversal, kIspLoadExtendedAddress, 0x00, static_cast<uint8_t>(ext), 0x00, kEop});
    frames_.push_back({Part::Extended, 1});
    extended_ = ext;
  }
  out.insert(out.end(), {kLoadAddress, static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>((address >> 8) & 0xFF),
                         kEop});
  frames_.push_back({Part::Address, 0});
  const uint32_t n =
      request.op == Op::Write ? static_cast<uint32_t>(request.data.size()) : request.length + (dropFirst_ ? 1 : 0);
  out.insert(out.end(), {request.op == Op::Write ? kProgPage : kReadPage, static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n & 0xFF), flash ? kMemFlash : kMemEeprom});
  if (request.op == Op::Write) {
    out.insert(out.end(), request.data.begin(), request.data.end());
    frames_.push_back({Part::Main, 0});
  } else {
    frames_.push_back({Part::Main, n});
  }
  out.push_back(kEop);
}

uint32_t Stk500v1Codec::AnswerBytes() const {
  uint32_t bytes = 0;
  for (const Frame& f : frames_) bytes += 2 + f.dataBytes;
  return bytes;
}

Taken Stk500v1Codec::Take(uint8_t byte) {
  if (frame_ >= frames_.size()) return Taken::More;  // nothing asked: a stray byte
  const Frame& f = frames_[frame_];
  if (f.part == Part::Sync) {
    // Whatever precedes INSYNC OK is noise (a running application, a partial
    // answer to an earlier try).
    if (syncInSync_ && byte == kOk) {
      frame_ = frames_.size();
      return Taken::Done;
    }
    syncInSync_ = byte == kInSync;
    return Taken::More;
  }
  const auto fail = [&](std::string text) {
    problem_ = std::move(text);
    failedPart_ = f.part;
    frame_ = frames_.size();
    extended_ = -1;
    return Taken::Failed;
  };
  if (pos_ == 0) {
    if (byte == kInSync) {
      pos_ = 1;
      return Taken::More;
    }
    if (byte == kNoSync) return fail("the bootloader is out of sync: it answered NOSYNC (0x15) to ");
    return fail("unexpected byte " + Hex(byte, 2) + " instead of INSYNC in the answer to ");
  }
  if (pos_ <= f.dataBytes) {
    // A sync that timed out may be answered after all, just before the signature
    // (whose first byte is never 0x10).
    if (f.part == Part::Signature && pos_ == 1 && byte == kOk && lateSyncs_ > 0) {
      --lateSyncs_;
      pos_ = 0;
      return Taken::More;
    }
    frameData_.push_back(byte);
    ++pos_;
    return Taken::More;
  }
  switch (byte) {
    case kOk: break;
    case kFailed: return fail("the bootloader answered FAILED (0x11) to ");
    case kUnknown: return fail("the bootloader does not know the command for ");
    case kNoDevice: return fail("the bootloader answered NODEVICE (0x13) to ");
    default: return fail("unexpected byte " + Hex(byte, 2) + " instead of OK in the answer to ");
  }
  // The data handed over is the main answer's alone.
  if (f.part == Part::Main || f.part == Part::Signature) data_ = frameData_;
  if (f.part == Part::Main && dropFirst_ && !data_.empty()) data_.erase(data_.begin());
  if (f.part == Part::Parameter) {
    parameters_.push_back(frameData_.empty() ? 0 : frameData_[0]);
    data_ = parameters_;
  }
  if (f.part == Part::Signature && data_.size() == 3) {
    const std::optional<Chip> chip = FindChipBySignature({data_[0], data_[1], data_[2]});
    signature_ = data_;
    big_ = chip && chip->flashBytes > 128 * 1024;
  }
  frameData_.clear();
  pos_ = 0;
  ++frame_;
  return frame_ < frames_.size() ? Taken::More : Taken::Done;
}

std::string Stk500v1Codec::Problem(const std::string& what, const std::string& where) const {
  std::string subject = what;
  if (failedPart_ == Part::Address) subject = "the address of the " + where;
  if (failedPart_ == Part::Extended) subject = "the extended address of the " + where;
  if (problem_.rfind("the bootloader does not know", 0) == 0) return problem_ + subject + " (0x12 UNKNOWN)";
  return problem_ + subject;
}

std::string Stk500v1Codec::Awaited(const std::string& what, const std::string& where) const {
  if (frame_ >= frames_.size()) return what;
  switch (frames_[frame_].part) {
    case Part::Extended: return "the extended address of the " + where;
    case Part::Address: return "the address of the " + where;
    default: return what;
  }
}

void Stk500v1Codec::TimedOut() {
  if (op_ == Op::Sync) ++lateSyncs_;
  extended_ = -1;
}

Abilities Stk500v1Codec::Can(const Chip&) const {
  Abilities can;
  can.eeprom = true;  // the commands are there; whether the build has them, reads tell
  can.reads = true;
  can.lockBits = false;
  // Debian's Optiboot reads 256 bytes whole; a longer read its ATmega328P build cuts
  // to the length's low byte and its ATmega168 build stops answering after. So a
  // read asks for a page or for 256 bytes, never more.
  can.maxReadBytes = 256;
  can.wideReadsNeedTrial = true;
  can.eepromWriteAlign = EepromTakesWords() ? 2 : 1;
  return can;
}

std::string Stk500v1Codec::Identity() const {
  if (parameters_.size() < 2) return std::string();
  return "STK500v1, version " + std::to_string(parameters_[0]) + "." + std::to_string(parameters_[1]);
}

}  // namespace tarvex::hostled
