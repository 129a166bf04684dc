// STK500v1, host side.
//
// Every command ends with Sync_CRC_EOP (0x20); the bootloader answers INSYNC (0x14),
// the command's data, then OK (0x10), or NOSYNC (0x15) when the frame was not
// closed. A job is: GET_SYNC "0 " until it is answered, READ_SIGN "u " (three
// signature bytes), then per page LOAD_ADDRESS "U lo hi " (a word address for
// flash, a byte address for EEPROM) and PROG_PAGE "d nH nL F|E data " or
// READ_PAGE "t nH nL F|E " (n data bytes back), and LEAVE_PROGMODE "Q ", after
// which the bootloader starts the application. On chips above 128 KB the word
// address needs a third byte, sent with UNIVERSAL "V 4D 00 ext 00 " when it changes.
//
// Before any EEPROM write, 16 bytes of flash and of EEPROM at address 0 are read:
// a bootloader built without EEPROM support answers both from its flash, and
// would write the EEPROM's bytes into a flash page; the job stops instead.
//
// The address command goes out in one write with the page command it belongs to:
// the bootloader answers it without waiting on anything, so the two answers come
// back to back and one turnaround per page is saved.
//
// Flash is read back 256 bytes per READ_PAGE where pages are smaller, once the
// bootloader has shown it answers such a read rightly: the first 256 bytes of
// consecutive pages are read at once (the trial), then page by page as before;
// the page reads judge the verify, and only a trial answered whole and equal to
// them, over pages not all alike, lets the rest go 256 bytes at a time. Any other
// answer is waited out, a GET_SYNC takes what is left of it, and the job goes on
// page by page. Every read, of either size, is compared byte for byte with the
// pages written.

#include "Stk500Engine.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace tarvex::stk500 {
namespace {

constexpr uint32_t kFlashPageWriteMs = 9;    // page erase + page write, 4.5 ms each (datasheets, tWD_FLASH)
constexpr uint32_t kEepromByteWriteTenthsMs = 34;  // 3.4 ms per byte (datasheets, tWD_EEPROM)
constexpr uint32_t kBitsPerByte = 10;        // 8N1
constexpr uint32_t kProbeBytes = 16;
// Debian's Optiboot reads 256 bytes whole; a longer read its ATmega328P build cuts
// to the length's low byte and its ATmega168 build stops answering after. So a
// read asks for a page or for 256 bytes, never more.
constexpr uint32_t kWideReadBytes = 256;
constexpr uint32_t kWideTrials = 3;  // trials over pages all alike prove nothing: try again, this often

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string SizeText(uint32_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + "k Bytes";
  return std::to_string(bytes) + " Bytes";
}

const char* MemoryWord(Memory memory) { return memory == Memory::Flash ? "flash" : "EEPROM"; }

}  // namespace

Engine::Engine(BytePort& port, Clock& clock, OutputModel& outputs)
    : port_(port), clock_(clock), outputs_(outputs), events_(&noEvents_) {}

void Engine::Start(const Job& job) {
  job_ = job;
  error_.clear();
  fault_ = Fault::None;
  chip_.reset();
  flash_.clear();
  eeprom_.clear();
  read_ = {};
  differences_ = {};
  steps_.clear();
  answers_.clear();
  stepIndex_ = 0;
  syncTries_ = 0;
  lateSyncs_ = 0;
  extendedAddress_ = -1;
  wide_ = WideReads::Untried;
  span_ = 1;
  trialInFlight_ = false;
  trialSpoiled_ = false;
  trialsLeft_ = kWideTrials;
  resync_ = false;
  if (!job_.part.empty() && !FindChipByPart(job_.part)) {
    state_ = State::Running;
    Fail(Fault::UnknownPart, "unknown part " + job_.part);
    return;
  }
  state_ = State::Syncing;
  outputs_.SetStatusColorDefault();
  outputs_.SetStatus("Syncing with the bootloader......");
  SendSync();
}

void Engine::Write(const std::vector<uint8_t>& request) {
  for (uint8_t byte : request) {
    if (!port_.WriteByte(byte)) port_.ClearError();
  }
  port_.Flush();
}

uint32_t Engine::WireMs(uint32_t bytes) const {
  const uint32_t baud = job_.baud == 0 ? 115200 : job_.baud;
  return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * kBitsPerByte * 1000 + baud - 1) / baud);
}

void Engine::ArmDeadline(uint32_t allowanceMs) {
  deadline_ = clock_.NowMs() + allowanceMs;
  if (ArmTimer) ArmTimer(allowanceMs);
}

// ---------------------------------------------------------------------------
// Sync and signature

void Engine::SendSync() {
  ++syncTries_;
  syncInSync_ = false;
  Write({kGetSync, kEop});
  ArmDeadline(job_.timing.syncAnswerMs + WireMs(4));
}

void Engine::Synced() {
  state_ = State::Running;
  outputs_.AddMessage("In sync with the bootloader (try " + std::to_string(syncTries_) + ")");
  events_->InSync(syncTries_);
  steps_.push_back({StepKind::Signature});
  SendStep();
}

void Engine::OnSignature(const Signature& signature) {
  const std::optional<Chip> found = FindChipBySignature(signature);
  const std::string text = SignatureText(signature);
  if (!job_.part.empty()) {
    const Chip wanted = *FindChipByPart(job_.part);
    if (wanted.signature != signature) {
      Fail(Fault::WrongSignature, "wrong signature: the chip answers " + text +
           (found ? " (" + std::string(found->name) + ")" : std::string()) + ", -p " + job_.part + " is the " +
           std::string(wanted.name) + " (" + SignatureText(wanted.signature) + ")");
      return;
    }
  } else if (!found) {
    Fail(Fault::UnknownSignature, "the signature " + text + " is not one of a chip known here" +
                                      (job_.partControl.empty() ? "" : ": name the chip with " + job_.partControl));
    return;
  }
  chip_ = found;
  outputs_.AddMessage("Signature " + text + ": " + std::string(chip_->name));
  outputs_.SetField(TargetField::Device, std::string(chip_->name));
  outputs_.SetField(TargetField::PageSize, SizeText(chip_->pageBytes));
  outputs_.SetField(TargetField::FlashSize, SizeText(chip_->flashBytes));
  outputs_.SetField(TargetField::EepromSize, SizeText(chip_->eepromBytes));
  events_->ChipIdentified(*chip_);
  if (PlanTransfers()) StepDone();
}

// Asks for the images, checks them against the chip and lays out the steps.
bool Engine::PlanTransfers() {
  const Chip& chip = *chip_;
  std::string problem;
  if (job_.flash) {
    std::vector<Block> pages;
    if (!job_.flash(chip, pages, problem)) {
      Fail(Fault::Image, problem.empty() ? "no flash image" : problem);
      return false;
    }
    std::sort(pages.begin(), pages.end(), [](const Block& a, const Block& b) { return a.address < b.address; });
    for (const Block& page : pages) {
      if (page.address % chip.pageBytes != 0 || page.bytes.size() != chip.pageBytes) {
        Fail(Fault::Image, "the flash image is not laid out in pages of " + std::to_string(chip.pageBytes) + " bytes");
        return false;
      }
    }
    if (!pages.empty() && pages.back().address + pages.back().bytes.size() > chip.flashBytes) {
      const uint32_t end = pages.back().address + static_cast<uint32_t>(pages.back().bytes.size()) - 1;
      Fail(Fault::Image, "the flash image reaches " + Hex(end, 5) + ", beyond the " + std::string(chip.name) + "'s " +
           std::to_string(chip.flashBytes) + " bytes of flash");
      return false;
    }
    flash_ = std::move(pages);
  }
  if (job_.eeprom) {
    std::vector<Block> runs;
    if (!job_.eeprom(chip, runs, problem)) {
      Fail(Fault::Image, problem.empty() ? "no EEPROM image" : problem);
      return false;
    }
    // A byte given twice keeps its last value; runs of consecutive bytes are cut
    // to the page size, which the bootloader's buffer holds.
    std::map<uint32_t, uint8_t> bytes;
    for (const Block& run : runs) {
      for (size_t i = 0; i < run.bytes.size(); ++i) bytes[run.address + static_cast<uint32_t>(i)] = run.bytes[i];
    }
    if (!bytes.empty() && bytes.rbegin()->first >= chip.eepromBytes) {
      Fail(Fault::Image, "the EEPROM image reaches " + Hex(bytes.rbegin()->first, 4) + ", beyond the " + std::string(chip.name) +
           "'s " + std::to_string(chip.eepromBytes) + " bytes of EEPROM");
      return false;
    }
    for (const auto& [address, value] : bytes) {
      if (eeprom_.empty() || eeprom_.back().address + eeprom_.back().bytes.size() != address ||
          eeprom_.back().bytes.size() == chip.pageBytes) {
        eeprom_.push_back({address, {}});
      }
      eeprom_.back().bytes.push_back(value);
    }
  }
  if (job_.plan == Plan::Read) {
    // The whole memory, the bootloader's own section too: a bootloader that reads
    // flash reads all of it.
    const auto whole = [&](Memory memory, uint32_t size) {
      std::vector<Block>& blocks = memory == Memory::Flash ? flash_ : eeprom_;
      for (uint32_t at = 0; at < size; at += chip.pageBytes) {
        blocks.push_back({at, std::vector<uint8_t>(std::min(chip.pageBytes, size - at), 0xFF)});
      }
      read_[static_cast<int>(memory)].assign(size, 0xFF);
    };
    if (job_.readFlash) whole(Memory::Flash, chip.flashBytes);
    if (job_.readEeprom) whole(Memory::Eeprom, chip.eepromBytes);
  }
  const auto add = [this](StepKind kind, Memory memory, size_t count) {
    for (size_t i = 0; i < count; ++i) steps_.push_back({kind, memory, static_cast<uint32_t>(i)});
  };
  const bool writes = job_.plan == Plan::Program;
  const bool reads = !writes || job_.verify;
  if (writes) add(StepKind::Write, Memory::Flash, flash_.size());
  if (reads) add(StepKind::Read, Memory::Flash, flash_.size());
  if (!eeprom_.empty()) {
    probe_ = {Block{0, std::vector<uint8_t>(kProbeBytes)}, Block{0, std::vector<uint8_t>(kProbeBytes)}};
    steps_.push_back({StepKind::Probe, Memory::Flash, 0});
    steps_.push_back({StepKind::Probe, Memory::Eeprom, 1});
  }
  if (writes) add(StepKind::Write, Memory::Eeprom, eeprom_.size());
  if (reads) add(StepKind::Read, Memory::Eeprom, eeprom_.size());
  steps_.push_back({StepKind::Leave});
  return true;
}

// ---------------------------------------------------------------------------
// Steps

const Block& Engine::BlockOf(const Step& step) const {
  if (step.kind == StepKind::Probe) return probe_[step.index];
  return step.memory == Memory::Flash ? flash_[step.index] : eeprom_[step.index];
}

void Engine::SendStep() {
  const Step& step = steps_[stepIndex_];
  std::vector<uint8_t> request;
  answers_.clear();
  answerIndex_ = 0;
  answerPos_ = 0;
  data_.clear();
  const uint32_t margin = job_.timing.answerMarginMs;

  switch (step.kind) {
    case StepKind::Signature:
      request = {kReadSign, kEop};
      answers_.push_back({AnswerKind::Signature, 3, margin + WireMs(2 + 5)});
      break;
    case StepKind::Leave:
      request = {kLeaveProgMode, kEop};
      answers_.push_back({AnswerKind::Leave, 0, margin + WireMs(2 + 2)});
      break;
    case StepKind::Write:
    case StepKind::Read:
    case StepKind::Probe: {
      const Block& block = BlockOf(step);
      span_ = WideSpan();
      trialInFlight_ = span_ > 1 && wide_ == WideReads::Untried;
      if (trialInFlight_) --trialsLeft_;
      const uint32_t n = span_ > 1 ? kWideReadBytes : static_cast<uint32_t>(block.bytes.size());
      const bool flash = step.memory == Memory::Flash;
      const uint32_t address = flash ? block.address / 2 : block.address;
      if (flash && chip_->flashBytes > 128 * 1024 && static_cast<int32_t>(address >> 16) != extendedAddress_) {
        const uint8_t ext = static_cast<uint8_t>(address >> 16);
        request.insert(request.end(), {kUniversal, kIspLoadExtendedAddress, 0x00, ext, 0x00, kEop});
        answers_.push_back({AnswerKind::Universal, 1, margin + WireMs(6 + 3)});
      }
      request.insert(request.end(), {kLoadAddress, static_cast<uint8_t>(address & 0xFF),
                                     static_cast<uint8_t>((address >> 8) & 0xFF), kEop});
      answers_.push_back({AnswerKind::Address, 0, margin + WireMs(4 + 2)});
      const uint8_t memtype = flash ? kMemFlash : kMemEeprom;
      request.insert(request.end(), {step.kind == StepKind::Write ? kProgPage : kReadPage,
                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF), memtype});
      if (step.kind == StepKind::Write) {
        request.insert(request.end(), block.bytes.begin(), block.bytes.end());
        request.push_back(kEop);
        const uint32_t writeMs = flash ? kFlashPageWriteMs : (n * kEepromByteWriteTenthsMs + 9) / 10;
        answers_.push_back({AnswerKind::Write, 0, margin + WireMs(5 + n + 2) + writeMs});
      } else {
        request.push_back(kEop);
        const AnswerKind kind = step.kind == StepKind::Probe ? AnswerKind::Probe : AnswerKind::Read;
        answers_.push_back({kind, n, margin + WireMs(5 + n + 2)});
      }
      break;
    }
  }
  if ((step.kind == StepKind::Write || step.kind == StepKind::Read) && !trialInFlight_) {
    for (size_t k = stepIndex_; k < stepIndex_ + span_; ++k) {
      events_->ItemSending(step.memory, step.kind == StepKind::Read, steps_[k].index, BlockOf(steps_[k]).address);
    }
  }
  Write(request);
  ArmDeadline(answers_.front().allowanceMs);
}

void Engine::StepDone() {
  // The step just finished (none when the plan was just laid out) and the next.
  const Step* done = stepIndex_ < steps_.size() ? &steps_[stepIndex_] : nullptr;
  const bool justPlanned = done != nullptr && done->kind == StepKind::Signature;
  const bool transferStep = done != nullptr && (done->kind == StepKind::Write || done->kind == StepKind::Read);
  if (transferStep) CountItem(*done);
  ++stepIndex_;
  if (stepIndex_ >= steps_.size()) {
    Finish();
    return;
  }
  const Step& next = steps_[stepIndex_];
  const auto sameTransfer = [](const Step& a, const Step& b) { return a.kind == b.kind && a.memory == b.memory; };
  if (transferStep && !sameTransfer(*done, next)) {
    const bool verify = done->kind == StepKind::Read;
    const uint32_t elapsed = clock_.NowMs() - transferStart_;
    // Written: the lines our protocol's transfers end with; read back: its own line.
    const bool flash = done->memory == Memory::Flash;
    const std::string read = job_.plan == Plan::Read ? " read in : " : " verified in : ";
    const std::string what = verify ? (flash ? "Flash" : "EEPROM") + read
                                    : (flash ? "All Done in : " : "EEPROM Program Done in : ");
    outputs_.AddMessage(what + std::to_string(elapsed) + "ms");
    events_->TransferFinished(done->memory, verify, elapsed);
  }
  if ((next.kind == StepKind::Write || next.kind == StepKind::Read) &&
      (justPlanned || !transferStep || !sameTransfer(*done, next))) {
    uint32_t items = 0;
    for (size_t i = stepIndex_; i < steps_.size() && sameTransfer(steps_[i], next); ++i) ++items;
    const bool verify = next.kind == StepKind::Read;
    transferStart_ = clock_.NowMs();
    outputs_.SetStatus(!verify ? "Programming...... Please wait."
                       : job_.plan == Plan::Read ? "Reading...... Please wait."
                                                 : "Verifying...... Please wait.");
    outputs_.SetGaugeMax(static_cast<int>(items));
    outputs_.SetGaugePosition(0);
    outputs_.SetGaugeShowText(true);
    events_->TransferStarted(next.memory, verify, items);
  }
  SendStep();
}

void Engine::CountItem(const Step& step) {
  outputs_.SetGaugePosition(static_cast<int>(step.index + 1));
  events_->ItemDone(step.memory, step.kind == StepKind::Read, step.index,
                    static_cast<uint32_t>(BlockOf(step).bytes.size()));
}

void Engine::Finish() {
  outputs_.AddMessage("Left programming mode: the application starts");
  // A comparison reads everything before it judges, so that it can say how much differs.
  std::string differ;
  for (Memory memory : {Memory::Flash, Memory::Eeprom}) {
    const Difference& d = differences_[static_cast<int>(memory)];
    if (d.count == 0) continue;
    differ += (differ.empty() ? "" : "; ") + std::string(MemoryWord(memory)) + " differs at " + Hex(d.first, 4) +
              ": board " + Hex(d.board, 2) + ", file " + Hex(d.image, 2) + " (" + std::to_string(d.count) +
              (d.count == 1 ? " byte differs)" : " bytes differ)");
  }
  if (!differ.empty()) {
    Fail(Fault::VerifyFailed, differ);
    return;
  }
  state_ = State::Done;
  outputs_.SetGaugeShowText(false);
  outputs_.SetGaugePosition(0);
  outputs_.SetStatus("Successful finished");  // the session words it as our protocol does for the window
  if (ArmTimer) ArmTimer(0);
  events_->Finished(true, std::string());
}

void Engine::Fail(Fault fault, const std::string& why) {
  if (!Running()) return;
  state_ = State::Failed;
  fault_ = fault;
  error_ = why;
  outputs_.SetGaugeShowText(false);
  outputs_.SetStatusColorAlert();
  outputs_.SetStatus(why);
  outputs_.AddMessage(why);
  events_->Finished(false, why);
}

void Engine::Abort(const std::string& why) { Fail(Fault::Aborted, why); }

// ---------------------------------------------------------------------------
// Answers

std::string Engine::What(AnswerKind kind) const {
  if (stepIndex_ >= steps_.size()) return "the sync";
  const Step& step = steps_[stepIndex_];
  const bool flash = step.memory == Memory::Flash;
  const auto where = [&] {
    const Block& block = BlockOf(step);
    return std::string(MemoryWord(step.memory)) + (flash ? " page at " : " bytes at ") +
           Hex(block.address, flash ? 5 : 4);
  };
  switch (kind) {
    case AnswerKind::Signature: return "the signature read";
    case AnswerKind::Leave: return "the end of programming mode";
    case AnswerKind::Universal: return "the extended address of the " + where();
    case AnswerKind::Address: return "the address of the " + where();
    case AnswerKind::Write: return "the write of the " + where();
    case AnswerKind::Read:
      if (span_ > 1) {
        return "the read of the " + std::to_string(kWideReadBytes) + " bytes of flash at " +
               Hex(BlockOf(step).address, 5);
      }
      return "the read of the " + where();
    case AnswerKind::Probe: return "the check read of the " + where();
  }
  return std::string();
}

void Engine::Receive(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count && Running(); ++i) Consume(bytes[i]);
}

void Engine::Consume(uint8_t byte) {
  if (state_ == State::Syncing) {
    // Whatever precedes INSYNC OK is noise (a running application, a partial
    // answer to an earlier try).
    if (syncInSync_ && byte == kOk) {
      if (resync_) {
        resync_ = false;
        state_ = State::Running;
        SendStep();
        return;
      }
      Synced();
      return;
    }
    syncInSync_ = byte == kInSync;
    return;
  }
  if (answerIndex_ >= answers_.size()) return;  // nothing asked: a stray byte
  const Answer& answer = answers_[answerIndex_];
  // Whatever goes wrong in the trial's answer is waited out, then the pages are
  // read one by one.
  const bool trial = trialInFlight_ && answer.kind == AnswerKind::Read;
  if (trial && trialSpoiled_) return;
  if (answerPos_ == 0) {
    if (byte == kInSync) {
      answerPos_ = 1;
      data_.clear();
    } else if (trial) {
      trialSpoiled_ = true;
    } else if (byte == kNoSync) {
      Fail(Fault::BadAnswer, "the bootloader is out of sync: it answered NOSYNC (0x15) to " + What(answer.kind));
    } else {
      Fail(Fault::BadAnswer, "unexpected byte " + Hex(byte, 2) + " instead of INSYNC in the answer to " + What(answer.kind));
    }
    return;
  }
  if (answerPos_ <= answer.dataBytes) {
    // A sync that timed out may be answered after all, just before the signature
    // (whose first byte is never 0x10).
    if (answer.kind == AnswerKind::Signature && answerPos_ == 1 && byte == kOk && lateSyncs_ > 0) {
      --lateSyncs_;
      answerPos_ = 0;
      return;
    }
    data_.push_back(byte);
    ++answerPos_;
    return;
  }
  if (trial && byte != kOk) {
    trialSpoiled_ = true;
    return;
  }
  switch (byte) {
    case kOk:
      AnswerDone();
      break;
    case kFailed:
      Fail(Fault::BadAnswer, "the bootloader answered FAILED (0x11) to " + What(answer.kind));
      break;
    case kUnknown:
      Fail(Fault::BadAnswer, "the bootloader does not know the command for " + What(answer.kind) + " (0x12 UNKNOWN)");
      break;
    case kNoDevice:
      Fail(Fault::BadAnswer, "the bootloader answered NODEVICE (0x13) to " + What(answer.kind));
      break;
    default:
      Fail(Fault::BadAnswer, "unexpected byte " + Hex(byte, 2) + " instead of OK in the answer to " + What(answer.kind));
      break;
  }
}

void Engine::AnswerDone() {
  const Answer answer = answers_[answerIndex_];
  if (answer.kind == AnswerKind::Universal) {
    extendedAddress_ = static_cast<int32_t>(BlockOf(steps_[stepIndex_]).address / 2 >> 16);
  }
  if (answer.kind == AnswerKind::Read && !ReadAnswered()) return;
  if (answer.kind == AnswerKind::Probe && !CheckProbe()) return;
  ++answerIndex_;
  answerPos_ = 0;
  if (answerIndex_ < answers_.size()) {
    ArmDeadline(answers_[answerIndex_].allowanceMs);
    return;
  }
  if (answer.kind == AnswerKind::Signature) {
    OnSignature({data_[0], data_[1], data_[2]});
    return;
  }
  StepDone();
}

// The flash read steps from the current one that one READ_PAGE covers: 256 bytes
// of consecutive pages, or the page alone.
uint32_t Engine::WideSpan() const {
  const Step& step = steps_[stepIndex_];
  const uint32_t pageBytes = chip_->pageBytes;
  const bool may = wide_ == WideReads::Taken || (wide_ == WideReads::Untried && trialsLeft_ > 0);
  if (!may || step.kind != StepKind::Read || step.memory != Memory::Flash || pageBytes >= kWideReadBytes ||
      kWideReadBytes % pageBytes != 0 || chip_->flashBytes > 64 * 1024) {
    return 1;
  }
  const uint32_t pages = kWideReadBytes / pageBytes;
  const uint32_t start = BlockOf(step).address;
  for (uint32_t k = 0; k < pages; ++k) {
    if (stepIndex_ + k >= steps_.size()) return 1;
    const Step& next = steps_[stepIndex_ + k];
    if (next.kind != StepKind::Read || next.memory != Memory::Flash) return 1;
    const Block& block = BlockOf(next);
    if (block.address != start + k * pageBytes || block.bytes.size() != pageBytes) return 1;
  }
  return pages;
}

// A read's answer. The trial's is kept for the page reads that follow it; a
// 256-byte read is judged page by page, as the pages were written. False when
// the step goes no further.
bool Engine::ReadAnswered() {
  if (trialInFlight_) {
    TrialDone(true);
    return false;
  }
  if (span_ == 1) {
    if (!CheckReadBack()) return false;
    if (wide_ == WideReads::Checking) CompareWithTrial();
    return true;
  }
  const std::vector<uint8_t> all = std::move(data_);
  const size_t pageBytes = all.size() / span_;
  for (uint32_t k = 0; k < span_; ++k) {
    if (k > 0) {
      CountItem(steps_[stepIndex_]);
      ++stepIndex_;
    }
    data_.assign(all.begin() + static_cast<long>(k * pageBytes), all.begin() + static_cast<long>((k + 1) * pageBytes));
    if (!CheckReadBack()) return false;
  }
  return true;
}

// The trial answered (answered: INSYNC, 256 bytes, OK) or did not; either way the
// same pages are read again one by one, after a sync when it did not.
void Engine::TrialDone(bool answered) {
  trialInFlight_ = false;
  trialSpoiled_ = false;
  if (answered) {
    trial_ = data_;
    trialFrom_ = stepIndex_;
    trialSteps_ = span_;
    trialDiffers_ = false;
    trialPagesAlike_ = true;
    wide_ = WideReads::Checking;
    SendStep();
    return;
  }
  wide_ = WideReads::Refused;
  outputs_.AddMessage("Reading the flash a page at a time: the bootloader's answer to a 256-byte read was not whole");
  // The rest of that answer may still come, or come before the next one: a sync
  // takes whatever precedes its INSYNC OK as noise.
  state_ = State::Syncing;
  resync_ = true;
  syncInSync_ = false;
  Write({kGetSync, kEop});
  ArmDeadline(job_.timing.answerMarginMs + WireMs(4));
}

// A page read after the trial, already judged against the image: it must equal
// the trial's part. After the last the bootloader is known.
void Engine::CompareWithTrial() {
  const size_t k = stepIndex_ - trialFrom_;
  const size_t pageBytes = data_.size();
  const auto part = trial_.begin() + static_cast<long>(k * pageBytes);
  if (!std::equal(data_.begin(), data_.end(), part)) trialDiffers_ = true;
  if (k > 0 && !std::equal(data_.begin(), data_.end(), trial_.begin())) trialPagesAlike_ = false;
  if (k + 1 < trialSteps_) return;
  if (trialDiffers_) {
    wide_ = WideReads::Refused;
    outputs_.AddMessage("Reading the flash a page at a time: the bootloader's answer to a 256-byte read differs from "
                        "its page reads");
  } else if (trialPagesAlike_) {
    wide_ = WideReads::Untried;  // a read that repeats its first page would have passed too
  } else {
    wide_ = WideReads::Taken;
    outputs_.AddMessage("Reading the flash 256 bytes at a time: the bootloader answers such reads rightly");
  }
}

bool Engine::CheckReadBack() {
  const Step& step = steps_[stepIndex_];
  const Block& block = BlockOf(step);
  const int m = static_cast<int>(step.memory);
  if (job_.plan == Plan::Read) {
    std::copy(data_.begin(), data_.end(), read_[m].begin() + block.address);
    return true;
  }
  uint32_t differ = 0;
  size_t first = 0;
  for (size_t i = 0; i < block.bytes.size(); ++i) {
    if (data_[i] != block.bytes[i]) {
      if (differ == 0) first = i;
      ++differ;
    }
  }
  if (differ == 0) return true;
  if (job_.plan == Plan::Compare) {
    Difference& d = differences_[m];
    if (d.count == 0) d = {0, block.address + static_cast<uint32_t>(first), data_[first], block.bytes[first]};
    d.count += differ;
    return true;
  }
  const bool flash = step.memory == Memory::Flash;
  const int digits = flash ? 5 : 4;
  Fail(Fault::VerifyFailed, std::string(MemoryWord(step.memory)) + " verify failed at " +
       Hex(block.address + static_cast<uint32_t>(first), digits) + ": wrote " + Hex(block.bytes[first], 2) +
       ", read " + Hex(data_[first], 2) + " (" + std::to_string(differ) + " of the " +
       std::to_string(block.bytes.size()) + " bytes at " + Hex(block.address, digits) + " differ)");
  return false;
}

bool Engine::CheckProbe() {
  Block& probe = probe_[steps_[stepIndex_].index];
  probe.bytes = data_;
  if (steps_[stepIndex_].memory == Memory::Flash) return true;
  const std::vector<uint8_t>& flash = probe_[0].bytes;
  const bool blank = std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
  if (blank || probe.bytes != flash) return true;  // an erased flash cannot tell; anything else differs
  const std::string how = "it answers an EEPROM read with its flash (the " + std::to_string(kProbeBytes) + " bytes at 0x0000)";
  if (job_.plan == Plan::Program) {
    Fail(Fault::NoEepromSupport, "the bootloader does not program the EEPROM: " + how +
         ", and would write the EEPROM's bytes into the flash; nothing was written to the EEPROM");
  } else {
    Fail(Fault::NoEepromSupport, "the bootloader cannot read the EEPROM: " + how + ", so its EEPROM cannot be "
         "read through it (an ISP programmer can)");
  }
  return false;
}

void Engine::OnTimer() {
  if (!Running()) return;
  const uint32_t now = clock_.NowMs();
  const int32_t left = static_cast<int32_t>(deadline_ - now);
  if (left > 0) {
    if (ArmTimer) ArmTimer(static_cast<uint32_t>(left));
    return;
  }
  if (state_ == State::Syncing) {
    if (resync_) {
      Fail(Fault::NoAnswer, "no answer from the bootloader to the sync that follows a 256-byte read within " +
           std::to_string(job_.timing.answerMarginMs + WireMs(4)) + " ms");
      return;
    }
    if (syncTries_ < job_.timing.syncTries) {
      ++lateSyncs_;
      SendSync();
      return;
    }
    Fail(Fault::NoSync, "no answer to the STK500v1 sync after " + std::to_string(syncTries_) + " tries");
    return;
  }
  const Answer& answer = answers_[answerIndex_];
  if (trialInFlight_ && answer.kind == AnswerKind::Read) {
    TrialDone(false);
    return;
  }
  Fail(Fault::NoAnswer, "no answer from the bootloader to " + What(answer.kind) + " within " + std::to_string(answer.allowanceMs) +
       " ms");
}

void AppendFlashPages(const ImageSource& images, uint32_t pageBytes, std::vector<Block>& pages) {
  for (int32_t k = 0; k < images.PageCount(); ++k) {
    const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
    const uint32_t page = record[0] * 256u + record[1];
    pages.push_back({page * pageBytes, std::vector<uint8_t>(record + 2, record + 2 + pageBytes)});
  }
}

void AppendEepromBytes(const ImageSource& images, std::vector<Block>& bytes) {
  for (uint32_t k = 0; k < images.EepromRecordCount(); ++k) {
    const uint8_t* r = images.EepromRecord(k);
    bytes.push_back({r[0] * 256u + r[1], {r[2]}});
  }
}

}  // namespace tarvex::stk500
