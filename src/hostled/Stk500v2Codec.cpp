// STK500v2, host side.
//
// Sync is CMD_SIGN_ON, looked for among noise: an answer with another sequence
// number (a try that timed out, answered late) is skipped whole. Identify asks
// PARAM_HW_VER, PARAM_SW_MAJOR and PARAM_SW_MINOR (a parameter refused is left
// unknown), then CMD_ENTER_PROGMODE_ISP. Signature is three
// CMD_READ_SIGNATURE_ISP. A write or read is CMD_LOAD_ADDRESS (flash: a word
// address, bit 31 set on chips above 128 KB) and the page command. Leave is
// CMD_LEAVE_PROGMODE_ISP.
//
// Several commands go out in one write, each after the one before it has had the
// time to answer: the Mega 2560's bootloader does not read the line while it
// sends, so a command right behind another loses all but the two bytes its
// receiver holds. 0xFF bytes fill that time (an answer's bytes and a margin; a
// flash write's erase and write too); its parser, like any that waits for
// MESSAGE_START, drops them.
//
// The Arduino Mega 2560's stock bootloader (stk500boot_v2_mega2560.hex) signs on
// as "AVRISP_2" and reports version 2.10 (PARAM_SW_MAJOR 2, PARAM_SW_MINOR 0x0A;
// PARAM_HW_VER 0x0F); by those it is told apart from other STK500v2 bootloaders.
// As found on the simulated ATmega2560:
// - EEPROM: a write goes to the byte address loaded, odd or even; a read comes
//   from twice that address. So an EEPROM read loads half its even start and,
//   from an odd address, reads one byte more and drops it.
// - Flash: the address is taken as a word address with its bits 16..23, bit 31
//   or not. A flash read of an odd length never ends (the chip crashes); reads
//   of up to 302 bytes come back right, 304 not: a read asks for 256 at most,
//   an even count. CMD_CHIP_ERASE_ISP answers STATUS_CMD_FAILED.
// - After a flash page command the address stands past its last word, as the
//   protocol has it: the next page in order goes without CMD_LOAD_ADDRESS (one
//   command and its spacer fewer a page), except at each 128 KB, where the
//   extended part of the address is sent again.
// - Each CMD_PROGRAM_FLASH_ISP erases the next page of a count that starts at
//   0x00000 when the bootloader starts, whatever address it writes: pages written
//   in order from 0 are erased rightly, any other would be programmed over its old
//   bytes. So a write above that count first has the pages up to it erased by
//   writes of two 0xFF bytes (which change nothing), and a write below it is
//   refused. The count erases nothing from 0x3C000 on: the 8 KB below the
//   bootloader are programmed over what they hold, right only where erased.

#include "Stk500v2Codec.h"

#include <algorithm>
#include <cstdio>

namespace tarvex::hostled {
namespace {

constexpr uint8_t kMessageStart = 0x1B;
constexpr uint8_t kToken = 0x0E;

constexpr uint8_t kSignOn = 0x01;
constexpr uint8_t kGetParameter = 0x03;
constexpr uint8_t kLoadAddress = 0x06;
constexpr uint8_t kEnterProgmode = 0x10;
constexpr uint8_t kLeaveProgmode = 0x11;
constexpr uint8_t kProgramFlash = 0x13;
constexpr uint8_t kReadFlash = 0x14;
constexpr uint8_t kProgramEeprom = 0x15;
constexpr uint8_t kReadEeprom = 0x16;
constexpr uint8_t kReadSignature = 0x1B;

constexpr uint8_t kParamHardware = 0x90;
constexpr uint8_t kParamMajor = 0x91;
constexpr uint8_t kParamMinor = 0x92;

constexpr uint8_t kStatusOk = 0x00;

// The page commands' mode byte: page mode, RDY/BSY polling, write the page. A
// bootloader writes as it does anyway; these are what an ISP programmer would use.
constexpr uint8_t kPageMode = 0xC1;
constexpr uint8_t kPageDelayMs = 10;

constexpr uint32_t kFrameBytes = 6;        // all but the body
constexpr uint32_t kLongestBody = 1024;    // longer: noise, not an answer
constexpr uint32_t kSignOnBody = 3 + 8;    // "AVRISP_2", "STK500_2"
constexpr uint32_t kSpacerMargin = 8;
// A flash page's erase and write, 4.5 ms each (datasheets), as bytes at 115200
// baud, the Mega 2560's bootloader's rate.
constexpr uint32_t kPageWriteBytes = 9 * 11520 / 1000 + 1;
constexpr uint32_t kReadMostBytes = 256;
constexpr uint32_t kMega2560ErasesBelow = 0x3C000;
constexpr size_t kLateKept = 32;

std::string Hex(uint32_t value, int digits = 2) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string CommandName(uint8_t command) {
  switch (command) {
    case kSignOn: return "CMD_SIGN_ON";
    case kGetParameter: return "CMD_GET_PARAMETER";
    case kLoadAddress: return "CMD_LOAD_ADDRESS";
    case kEnterProgmode: return "CMD_ENTER_PROGMODE_ISP";
    case kLeaveProgmode: return "CMD_LEAVE_PROGMODE_ISP";
    case kProgramFlash: return "CMD_PROGRAM_FLASH_ISP";
    case kReadFlash: return "CMD_READ_FLASH_ISP";
    case kProgramEeprom: return "CMD_PROGRAM_EEPROM_ISP";
    case kReadEeprom: return "CMD_READ_EEPROM_ISP";
    case kReadSignature: return "CMD_READ_SIGNATURE_ISP";
  }
  return Hex(command);
}

std::string StatusName(uint8_t status) {
  switch (status) {
    case 0x80: return "STATUS_CMD_TOUT";
    case 0x81: return "STATUS_RDY_BSY_TOUT";
    case 0x82: return "STATUS_SET_PARAM_MISSING";
    case 0xC0: return "STATUS_CMD_FAILED";
    case 0xC1: return "STATUS_CKSUM_ERROR";
    case 0xC9: return "STATUS_CMD_UNKNOWN";
  }
  return "status";
}

uint8_t Xor(const uint8_t* bytes, size_t count) {
  uint8_t x = 0;
  for (size_t i = 0; i < count; ++i) x ^= bytes[i];
  return x;
}

// Where a frame stands that starts at the buffer's first byte.
enum class Scan { More, Bad, Whole };

Scan ScanFrame(const std::vector<uint8_t>& b) {
  if (b[0] != kMessageStart) return Scan::Bad;
  if (b.size() < 4) return Scan::More;
  const uint32_t size = b[2] * 256u + b[3];
  if (size == 0 || size > kLongestBody) return Scan::Bad;
  if (b.size() >= 5 && b[4] != kToken) return Scan::Bad;
  if (b.size() < kFrameBytes + size) return Scan::More;
  return Xor(b.data(), 5 + size) == b[5 + size] ? Scan::Whole : Scan::Bad;
}

}  // namespace

void Stk500v2Codec::Begin() { *this = Stk500v2Codec(); }

void Stk500v2Codec::Spacer(std::vector<uint8_t>& out, uint32_t bytes) const { out.insert(out.end(), bytes, 0xFF); }

void Stk500v2Codec::Add(std::vector<uint8_t>& out, const std::vector<uint8_t>& body, Role role, uint32_t answerBody,
                        uint8_t index) {
  if (!expected_.empty()) {
    const Expected& before = expected_.back();
    const bool writes = before.role == Role::Program && before.command == kProgramFlash;
    Spacer(out, kFrameBytes + before.bodyBytes + kSpacerMargin + (writes ? kPageWriteBytes : 0));
  }
  const uint8_t sequence = sequence_++;
  Forget(sequence);
  const size_t start = out.size();
  out.insert(out.end(), {kMessageStart, sequence, static_cast<uint8_t>(body.size() >> 8),
                         static_cast<uint8_t>(body.size() & 0xFF), kToken});
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(Xor(out.data() + start, out.size() - start));
  expected_.push_back({body[0], sequence, role, index, answerBody});
}

bool Stk500v2Codec::Extended(uint32_t wordAddress) const {
  return flashBytes_ > 128 * 1024 || wordAddress >= 0x10000;
}

void Stk500v2Codec::LoadAddress(std::vector<uint8_t>& out, uint32_t address) {
  Add(out, {kLoadAddress, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)},
      Role::LoadAddress, 2);
}

void Stk500v2Codec::Encode(const Request& request, std::vector<uint8_t>& out) {
  op_ = request.op;
  expected_.clear();
  next_ = 0;
  following_.reset();
  skip_ = 0;
  length_ = 0;
  pending_.clear();
  skipping_ = false;
  data_.clear();
  state_ = Taken::More;
  problemHead_.clear();
  failed_ = 0;
  refusal_.clear();
  switch (request.op) {
    case Op::Sync:
      Add(out, {kSignOn}, Role::SignOn, kSignOnBody);
      break;
    case Op::Identify:
      for (uint8_t id : {kParamHardware, kParamMajor, kParamMinor}) {
        Add(out, {kGetParameter, id}, Role::Parameter, 3, id);
      }
      // The ATmega's serial programming values (timeout, stabilisation, command
      // delay, sync loops, byte delay, poll value and index, Programming Enable).
      Add(out, {kEnterProgmode, 200, 100, 25, 32, 0, 0x53, 3, 0xAC, 0x53, 0x00, 0x00}, Role::EnterProgmode, 2);
      break;
    case Op::Signature:
      for (uint8_t i = 0; i < 3; ++i) Add(out, {kReadSignature, 4, 0x30, 0x00, i, 0x00}, Role::SignatureByte, 4, i);
      break;
    case Op::Write:
      EncodeWrite(request, out);
      break;
    case Op::Read:
      EncodeRead(request, out);
      break;
    case Op::Leave:
      Add(out, {kLeaveProgmode, 1, 1}, Role::Leave, 2);
      break;
  }
}

void Stk500v2Codec::EncodeWrite(const Request& request, std::vector<uint8_t>& out) {
  const bool flash = request.memory == Memory::Flash;
  const auto pageCommand = [&](uint8_t command, std::span<const uint8_t> data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> body = {command, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), kPageMode,
                                 kPageDelayMs};
    if (command == kProgramFlash) {
      body.insert(body.end(), {0x40, 0x4C, 0x20, 0x00, 0x00});  // load page, write page, read
    } else {
      body.insert(body.end(), {0xC1, 0xC2, 0xA0, 0x00, 0x00});
    }
    body.insert(body.end(), data.begin(), data.end());
    Add(out, body, Role::Program, 2);
  };
  const auto flashAddress = [this](uint32_t byteAddress) {
    const uint32_t word = byteAddress / 2;
    return Extended(word) ? word | 0x80000000u : word;
  };
  bool moved = false;
  if (flash && mega2560_) {
    const uint32_t page = request.address / pageBytes_;
    const uint32_t erasable = kMega2560ErasesBelow / pageBytes_;
    if (page < erasable && page < nextErase_) {
      // Only the address goes out, so that the answer ends the request.
      refusal_ = " was not sent: the Mega 2560's bootloader erases one flash page per write, in order from "
                 "0x00000, and has gone past this one (it erases the page at " +
                 Hex(nextErase_ * pageBytes_, 5) + " next), which would be written unerased";
      LoadAddress(out, flashAddress(request.address));
      expected_.back().role = Role::Refuse;
      return;
    }
    if (page < erasable && page > nextErase_) {
      LoadAddress(out, flashAddress(nextErase_ * pageBytes_));
      static constexpr uint8_t kErased[2] = {0xFF, 0xFF};
      for (; nextErase_ < page; ++nextErase_) {
        pageCommand(kProgramFlash, kErased);
        expected_.back().erases = nextErase_ * pageBytes_;
      }
      moved = true;  // the erasing writes moved the address
    }
    // Above its limit the page is programmed over what it holds: the read-back tells.
    if (nextErase_ < erasable) ++nextErase_;
  }
  if (!flash || moved || !Continues(request.address)) {
    LoadAddress(out, flash ? flashAddress(request.address) : request.address);
  }
  pageCommand(flash ? kProgramFlash : kProgramEeprom, request.data);
  if (flash) following_ = request.address + static_cast<uint32_t>(request.data.size());
}

void Stk500v2Codec::EncodeRead(const Request& request, std::vector<uint8_t>& out) {
  const bool flash = request.memory == Memory::Flash;
  length_ = request.length;
  uint32_t count = length_;
  if (flash || mega2560_) {
    skip_ = request.address & 1;
    count += skip_;
  }
  const uint32_t start = request.address - skip_;
  if (flash) {
    count += count & 1;  // whole words
    const uint32_t word = start / 2;
    if (!Continues(start)) LoadAddress(out, Extended(word) ? word | 0x80000000u : word);
    following_ = start + count;
  } else {
    LoadAddress(out, mega2560_ ? start / 2 : start);
  }
  Add(out, {flash ? kReadFlash : kReadEeprom, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
            static_cast<uint8_t>(flash ? 0x20 : 0xA0)},
      Role::Read, count + 3);
}

uint32_t Stk500v2Codec::AnswerBytes() const {
  uint32_t bytes = 0;
  for (const Expected& e : expected_) bytes += kFrameBytes + e.bodyBytes;
  return bytes;
}

Taken Stk500v2Codec::Take(uint8_t byte) {
  if (state_ != Taken::More || next_ >= expected_.size()) return state_;
  return op_ == Op::Sync ? TakeSync(byte) : TakeStrict(byte);
}

// Noise, partial answers and whole answers to earlier tries may come before the
// sign-on's answer: a frame that does not hold up is dropped a byte at a time.
Taken Stk500v2Codec::TakeSync(uint8_t byte) {
  pending_.push_back(byte);
  while (!pending_.empty()) {
    const Scan scan = ScanFrame(pending_);
    if (scan == Scan::More) return Taken::More;
    if (scan == Scan::Bad) {
      pending_.erase(pending_.begin());
      continue;
    }
    const uint32_t size = pending_[2] * 256u + pending_[3];
    const uint8_t sequence = pending_[1];
    const std::vector<uint8_t> body(pending_.begin() + 5, pending_.begin() + 5 + size);
    pending_.erase(pending_.begin(), pending_.begin() + kFrameBytes + size);
    if (sequence != expected_[next_].sequence) {
      Forget(sequence);
      continue;
    }
    pending_.clear();
    return Answered(body);
  }
  return Taken::More;
}

Taken Stk500v2Codec::TakeStrict(uint8_t byte) {
  pending_.push_back(byte);
  const Expected& e = expected_[next_];
  const size_t n = pending_.size();
  if (n == 1) {
    if (byte != kMessageStart) return FailIn("unexpected byte " + Hex(byte) + " instead of MESSAGE_START");
    return Taken::More;
  }
  if (n == 2) {
    if (byte != e.sequence) {
      if (!Late(byte)) {
        return FailIn("unexpected sequence number " + Hex(byte) + " instead of " + Hex(e.sequence));
      }
      skipping_ = true;
    }
    return Taken::More;
  }
  if (n < 4) return Taken::More;
  const uint32_t size = pending_[2] * 256u + pending_[3];
  if (n == 4) {
    // A refusal may be shorter than the answer wanted, never longer.
    const uint32_t most = skipping_ ? kLongestBody : std::max<uint32_t>(e.bodyBytes, 2);
    if (size < 2 || size > most) {
      return FailIn("unexpected size " + std::to_string(size) + " instead of " + std::to_string(e.bodyBytes));
    }
    return Taken::More;
  }
  if (n == 5) {
    if (byte != kToken) return FailIn("unexpected byte " + Hex(byte) + " instead of TOKEN");
    return Taken::More;
  }
  if (n < kFrameBytes + size) return Taken::More;
  const uint8_t sum = Xor(pending_.data(), 5 + size);
  if (byte != sum) return FailIn("bad checksum " + Hex(byte) + " instead of " + Hex(sum));
  const std::vector<uint8_t> body(pending_.begin() + 5, pending_.begin() + 5 + size);
  const uint8_t sequence = pending_[1];
  pending_.clear();
  if (skipping_) {
    skipping_ = false;
    Forget(sequence);
    return Taken::More;
  }
  return Answered(body);
}

// A whole frame with the awaited sequence number.
Taken Stk500v2Codec::Answered(const std::vector<uint8_t>& body) {
  const Expected& e = expected_[next_];
  if (body[0] != e.command) {
    return FailIn("unexpected answer id " + Hex(body[0]) + " instead of " + CommandName(e.command) + " (" +
                  Hex(e.command) + ")");
  }
  if (body.size() < 2) return FailIn("unexpected size 1 instead of " + std::to_string(e.bodyBytes));
  const uint8_t status = body[1];
  if (status != kStatusOk && e.role != Role::Parameter) return FailStatus(status);
  const bool sized = e.role != Role::SignOn && !(e.role == Role::Parameter && status != kStatusOk);
  if (sized && body.size() != e.bodyBytes) {
    return FailIn("unexpected size " + std::to_string(body.size()) + " instead of " + std::to_string(e.bodyBytes));
  }
  switch (e.role) {
    case Role::SignOn: {
      if (body.size() < 3) return FailIn("unexpected size " + std::to_string(body.size()) + " in a sign-on");
      const size_t n = std::min<size_t>(body[2], body.size() - 3);
      signOn_.assign(body.begin() + 3, body.begin() + 3 + static_cast<long>(n));
      break;
    }
    case Role::Parameter: {
      const int value = status == kStatusOk ? body[2] : -1;
      if (e.index == kParamHardware) hardware_ = value;
      if (e.index == kParamMajor) major_ = value;
      if (e.index == kParamMinor) minor_ = value;
      break;
    }
    case Role::SignatureByte:
      if (body[3] != kStatusOk) return FailStatus(body[3]);
      data_.push_back(body[2]);
      break;
    case Role::Read: {
      const uint8_t end = body.back();
      if (end != kStatusOk) return FailStatus(end);
      data_.assign(body.begin() + 2 + skip_, body.begin() + 2 + skip_ + length_);
      break;
    }
    case Role::Refuse:
      problemHead_.clear();
      failed_ = next_;
      return state_ = Taken::Failed;
    case Role::EnterProgmode:
    case Role::LoadAddress:
    case Role::Program:
    case Role::Leave:
      break;
  }
  if (++next_ < expected_.size()) return Taken::More;
  flashAt_ = following_;  // unset after any other request
  if (op_ == Op::Identify) mega2560_ = signOn_ == "AVRISP_2" && major_ == 2 && minor_ == 0x0A;
  if (op_ == Op::Signature) {
    if (const std::optional<Chip> chip = FindChipBySignature({data_[0], data_[1], data_[2]})) {
      flashBytes_ = chip->flashBytes;
      pageBytes_ = chip->pageBytes;
    }
  }
  return state_ = Taken::Done;
}

// The part of a request an answer belongs to, in the job's words.
std::string Stk500v2Codec::Subject(size_t index, const std::string& what, const std::string& where) const {
  if (index >= expected_.size()) return what;
  const Expected& e = expected_[index];
  if (e.role == Role::LoadAddress && !where.empty() && expected_.size() > 1) return "the address of the " + where;
  if (e.role == Role::EnterProgmode) return "the start of programming mode";
  if (e.erases >= 0) return "the erase of the flash page at " + Hex(static_cast<uint32_t>(e.erases), 5);
  return what;
}

// The bootloader's flash address stands where this request begins, below the next
// 128 KB: no CMD_LOAD_ADDRESS is needed.
bool Stk500v2Codec::Continues(uint32_t byteAddress) const {
  return flashAt_ && *flashAt_ == byteAddress && byteAddress % 0x20000 != 0;
}

Taken Stk500v2Codec::FailIn(const std::string& what) {
  flashAt_.reset();
  problemHead_ = what + " in the answer to ";
  failed_ = next_;
  return state_ = Taken::Failed;
}

Taken Stk500v2Codec::FailStatus(uint8_t status) {
  flashAt_.reset();
  problemHead_ = "the bootloader answered " + StatusName(status) + " (" + Hex(status) + ") to ";
  failed_ = next_;
  return state_ = Taken::Failed;
}

std::string Stk500v2Codec::Problem(const std::string& what, const std::string& where) const {
  if (failed_ < expected_.size() && expected_[failed_].role == Role::Refuse) return what + refusal_;
  return problemHead_ + Subject(failed_, what, where);
}

std::string Stk500v2Codec::Awaited(const std::string& what, const std::string& where) const {
  return Subject(next_, what, where);
}

void Stk500v2Codec::TimedOut() {
  flashAt_.reset();
  for (size_t i = next_; i < expected_.size(); ++i) {
    Forget(expected_[i].sequence);
    late_.push_back(expected_[i].sequence);
  }
  if (late_.size() > kLateKept) late_.erase(late_.begin(), late_.end() - kLateKept);
  pending_.clear();
  skipping_ = false;
}

bool Stk500v2Codec::Late(uint8_t sequence) const {
  return std::find(late_.begin(), late_.end(), sequence) != late_.end();
}

void Stk500v2Codec::Forget(uint8_t sequence) { std::erase(late_, sequence); }

Abilities Stk500v2Codec::Can(const Chip& chip) const {
  Abilities can;
  can.eeprom = chip.eepromBytes > 0;
  can.reads = true;
  can.lockBits = false;
  can.maxReadBytes = kReadMostBytes;
  // The Mega 2560's bootloader was found to read 256 bytes whole; others must show it.
  can.wideReadsNeedTrial = !mega2560_;
  return can;
}

std::string Stk500v2Codec::Identity() const {
  if (signOn_.empty()) return std::string();
  std::string text = "\"" + signOn_ + "\"";
  if (major_ >= 0 && minor_ >= 0) text += ", version " + std::to_string(major_) + "." + std::to_string(minor_);
  if (hardware_ >= 0) text += ", hardware " + Hex(static_cast<uint32_t>(hardware_));
  if (mega2560_) text += ": the Mega 2560's stock bootloader";
  return text;
}

}  // namespace tarvex::hostled
