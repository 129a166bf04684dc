// The host-led job.
//
// A job is a plan of steps laid out once the signature is known, each one request
// in the codec's words and its answer: the sync until it is answered, what the
// bootloader says of itself, the signature, then (before anything is written) the
// first bytes of each boot section start, which tell where the bootloader sits: an
// image that reaches it is refused. Before anything is written, where the EEPROM
// is to be touched, flash and EEPROM are read at the same address: a bootloader built without EEPROM support answers
// both from its flash, and would write the EEPROM's bytes into a flash page; the
// job stops instead, and also when it cannot tell. Then the pages are written,
// read back and compared, and the bootloader is left, which starts the
// application.
//
// Flash is read back in wider reads (the codec's longest, 256 bytes for
// STK500v1) where pages are smaller, once the bootloader has shown it answers
// such a read rightly: the first bytes of consecutive pages are read at once (the
// trial), then page by page as before; the page reads judge the verify, and only
// a trial answered whole and equal to them, over pages not all alike, lets the
// rest go wide. Any other answer is waited out, a sync takes what is left of it,
// and the job goes on page by page. Every read, of either size, is compared byte
// for byte with the pages written.

#include "HostJob.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace tarvex::hostled {
namespace {

constexpr uint32_t kFlashPageWriteMs = 9;    // page erase + page write, 4.5 ms each (datasheets, tWD_FLASH)
constexpr uint32_t kEepromByteWriteTenthsMs = 34;  // 3.4 ms per byte (datasheets, tWD_EEPROM)
constexpr uint32_t kBitsPerByte = 10;        // 8N1
constexpr uint32_t kProbeBytes = 16;
constexpr uint32_t kWideTrials = 3;  // trials over pages all alike prove nothing: try again, this often
constexpr uint32_t kBootSections = 4;  // BOOTSZ1:0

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

// A request with nothing but its kind.
Request Only(Op op) {
  Request request;
  request.op = op;
  return request;
}

bool Erased(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

HostJob::HostJob(BytePort& port, Clock& clock, OutputModel& outputs)
    : port_(port), clock_(clock), outputs_(outputs), events_(&noEvents_) {}

void HostJob::Start(const Job& job, Codec& codec) {
  job_ = job;
  codec_ = &codec;
  codec_->Begin();
  error_.clear();
  fault_ = Fault::None;
  chip_.reset();
  can_ = Abilities{};
  flash_.clear();
  eeprom_.clear();
  locate_.clear();
  bootStart_.reset();
  probe_ = {};
  read_ = {};
  differences_ = {};
  steps_.clear();
  stepIndex_ = 0;
  syncTries_ = 0;
  awaiting_ = false;
  wide_ = WideReads::Untried;
  span_ = 1;
  trialInFlight_ = false;
  trialsLeft_ = kWideTrials;
  resync_ = false;
  identifyRefused_ = false;
  writesBegun_ = false;
  if (!job_.part.empty() && !FindChip(job_.part)) {
    state_ = State::Running;
    Fail(Fault::UnknownPart, "unknown part " + job_.part);
    return;
  }
  state_ = State::Syncing;
  outputs_.SetStatusColorDefault();
  outputs_.SetStatus("Syncing with the bootloader......");
  SendSync();
}

void HostJob::Send(const std::vector<uint8_t>& request) {
  for (uint8_t byte : request) {
    if (!port_.WriteByte(byte)) port_.ClearError();
  }
  port_.Flush();
}

uint32_t HostJob::WireMs(uint32_t bytes) const {
  const uint32_t baud = job_.baud == 0 ? 115200 : job_.baud;
  return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * kBitsPerByte * 1000 + baud - 1) / baud);
}

void HostJob::ArmDeadline(uint32_t allowanceMs) {
  allowanceMs_ = allowanceMs;
  deadline_ = clock_.NowMs() + allowanceMs;
  if (ArmTimer) ArmTimer(allowanceMs);
}

// ---------------------------------------------------------------------------
// Sync and signature

void HostJob::SendSync() {
  if (!resync_) ++syncTries_;
  std::vector<uint8_t> request;
  codec_->Encode(Only(Op::Sync), request);
  awaiting_ = true;
  Send(request);
  const uint32_t wire = WireMs(static_cast<uint32_t>(request.size()) + codec_->AnswerBytes());
  ArmDeadline((resync_ ? job_.timing.answerMarginMs : job_.timing.syncAnswerMs) + wire);
}

void HostJob::Synced() {
  state_ = State::Running;
  outputs_.AddMessage("In sync with the bootloader (try " + std::to_string(syncTries_) + ")");
  events_->InSync(syncTries_);
  // The signature first: a late answer to a sync that timed out can be told from
  // its answer (whose first byte is never OK), not from a version's.
  steps_.push_back({StepKind::Signature});
  steps_.push_back({StepKind::Identify});
  SendStep();
}

void HostJob::OnSignature(const Signature& signature) {
  const std::optional<Chip> found = FindChipBySignature(signature);
  const std::string text = SignatureText(signature);
  if (!job_.part.empty()) {
    const Chip wanted = *FindChip(job_.part);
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
  can_ = codec_->Can(*chip_);
  if (!can_.wideReadsNeedTrial) wide_ = WideReads::Taken;
  outputs_.AddMessage("Signature " + text + ": " + std::string(chip_->name));
  outputs_.SetField(TargetField::Device, std::string(chip_->name));
  outputs_.SetField(TargetField::PageSize, SizeText(chip_->pageBytes));
  outputs_.SetField(TargetField::FlashSize, SizeText(chip_->flashBytes));
  outputs_.SetField(TargetField::EepromSize, SizeText(chip_->eepromBytes));
  // These bootloaders do not say how large they are; the chip's boot section sizes
  // are fuses this protocol cannot read.
  outputs_.SetField(TargetField::BootSize, kBootSizeUnknownText);
  events_->ChipIdentified(*chip_);
  if (!PlanImages()) return;
  PlanSteps();
  StepDone();
}

// Asks for the images and checks them against the chip.
bool HostJob::PlanImages() {
  const Chip& chip = *chip_;
  std::string problem;
  if ((job_.eeprom || job_.readEeprom) && !can_.eeprom) {
    Fail(Fault::NoEepromSupport, "the " + std::string(codec_->Name()) + " bootloader has no EEPROM commands");
    return false;
  }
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
    // to the page size, which the bootloader's buffer holds (with the byte written
    // again before a run that must start earlier).
    std::map<uint32_t, uint8_t> bytes;
    for (const Block& run : runs) {
      for (size_t i = 0; i < run.bytes.size(); ++i) bytes[run.address + static_cast<uint32_t>(i)] = run.bytes[i];
    }
    if (!bytes.empty() && bytes.rbegin()->first >= chip.eepromBytes) {
      Fail(Fault::Image, "the EEPROM image reaches " + Hex(bytes.rbegin()->first, 4) + ", beyond the " +
           std::string(chip.name) + "'s " + std::to_string(chip.eepromBytes) + " bytes of EEPROM");
      return false;
    }
    for (const auto& [address, value] : bytes) {
      if (eeprom_.empty() || eeprom_.back().address + eeprom_.back().bytes.size() != address ||
          eeprom_.back().bytes.size() == chip.pageBytes - eeprom_.back().address % can_.eepromWriteAlign) {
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
  return true;
}

void HostJob::PlanSteps() {
  const Chip& chip = *chip_;
  const auto add = [this](StepKind kind, Memory memory, size_t count) {
    for (size_t i = 0; i < count; ++i) steps_.push_back({kind, memory, static_cast<uint32_t>(i)});
  };
  const bool writes = job_.plan == Plan::Program;
  const bool reads = !writes || job_.verify;
  const bool eeprom = !eeprom_.empty();
  // A bootloader sits at the start of one of the chip's boot sections; its first
  // bytes are never erased. Reading them changes nothing.
  if (chip.nrwwBytes > 0 && ((writes && !flash_.empty()) || eeprom)) {
    for (uint32_t k = 0, size = chip.nrwwBytes >> (kBootSections - 1); k < kBootSections; ++k, size *= 2) {
      locate_.push_back({chip.flashBytes - size, std::vector<uint8_t>(kProbeBytes, 0xFF)});
    }
    add(StepKind::Locate, Memory::Flash, locate_.size());
  }
  // Whether the bootloader has an EEPROM at all is known before anything is written.
  if (eeprom) {
    probe_[0] = Block{0, std::vector<uint8_t>(kProbeBytes)};
    probe_[1] = Block{0, std::vector<uint8_t>(kProbeBytes)};
    steps_.push_back({StepKind::Probe, Memory::Flash, 0});
    steps_.push_back({StepKind::Probe, Memory::Eeprom, 1});
  }
  if (writes) add(StepKind::Write, Memory::Flash, flash_.size());
  if (reads) add(StepKind::Read, Memory::Flash, flash_.size());
  if (writes && can_.eepromWriteAlign > 1) {
    // The byte before a run that cannot start where it does is read, to be written
    // again as it was.
    for (size_t i = 0; i < eeprom_.size(); ++i) {
      if (eeprom_[i].address % can_.eepromWriteAlign != 0) {
        steps_.push_back({StepKind::Fill, Memory::Eeprom, static_cast<uint32_t>(i)});
      }
    }
  }
  if (writes) add(StepKind::Write, Memory::Eeprom, eeprom_.size());
  if (reads) add(StepKind::Read, Memory::Eeprom, eeprom_.size());
  steps_.push_back({StepKind::Leave});
}

// Once the boot section starts are read: where the bootloader is, and whether the
// image stays clear of it.
bool HostJob::CheckBootloader() {
  // From the top: past the erased starts above a bootloader smaller than its
  // section, then down over the starts that hold code; the lowest of them.
  for (const Block& start : locate_) {
    if (!Erased(start.bytes)) {
      bootStart_ = start.address;
    } else if (bootStart_) {
      break;
    }
  }
  const Chip& chip = *chip_;
  if (!bootStart_) {
    outputs_.AddMessage("The bootloader was not found at any boot section start of the " + std::string(chip.name) +
                        ": the flash image is checked against the whole flash only");
    return true;
  }
  outputs_.AddMessage("The bootloader starts at " + Hex(*bootStart_, 5) + ": the application section is " +
                      std::to_string(*bootStart_) + " bytes");
  if (job_.plan != Plan::Program || flash_.empty()) return true;
  const Block& last = flash_.back();
  const uint32_t end = last.address + static_cast<uint32_t>(last.bytes.size()) - 1;
  if (last.address < *bootStart_) return true;
  Fail(Fault::Image, "the flash image reaches " + Hex(end, 5) + ", into the bootloader at " + Hex(*bootStart_, 5) +
       ": the " + std::string(chip.name) + "'s application section is " + std::to_string(*bootStart_) +
       " bytes here; nothing was written");
  return false;
}

// ---------------------------------------------------------------------------
// Steps

const Block& HostJob::BlockOf(const Step& step) const {
  switch (step.kind) {
    case StepKind::Probe: return probe_[step.index];
    case StepKind::Locate: return locate_[step.index];
    default: return step.memory == Memory::Flash ? flash_[step.index] : eeprom_[step.index];
  }
}

void HostJob::SendStep() {
  const Step& step = steps_[stepIndex_];
  std::vector<uint8_t> request;
  uint32_t writeMs = 0;
  span_ = 1;
  trialInFlight_ = false;
  switch (step.kind) {
    case StepKind::Identify:
      if (!identifyRefused_) codec_->Encode(Only(Op::Identify), request);
      break;
    case StepKind::Signature: codec_->Encode(Only(Op::Signature), request); break;
    case StepKind::Leave: codec_->Encode(Only(Op::Leave), request); break;
    case StepKind::Write: {
      const Block& block = BlockOf(step);
      codec_->Encode({Op::Write, step.memory, block.address, static_cast<uint32_t>(block.bytes.size()), block.bytes},
                     request);
      const uint32_t n = static_cast<uint32_t>(block.bytes.size());
      writeMs = step.memory == Memory::Flash ? kFlashPageWriteMs : (n * kEepromByteWriteTenthsMs + 9) / 10;
      break;
    }
    case StepKind::Fill: {
      const Block& block = BlockOf(step);
      const uint32_t from = block.address - block.address % can_.eepromWriteAlign;
      codec_->Encode({Op::Read, Memory::Eeprom, from, block.address - from, {}}, request);
      break;
    }
    case StepKind::Read:
    case StepKind::Locate:
    case StepKind::Probe: {
      const Block& block = BlockOf(step);
      span_ = step.kind == StepKind::Read ? WideSpan() : 1;
      trialInFlight_ = span_ > 1 && wide_ == WideReads::Untried;
      if (trialInFlight_) --trialsLeft_;
      const uint32_t n = span_ > 1 ? span_ * chip_->pageBytes : static_cast<uint32_t>(block.bytes.size());
      codec_->Encode({Op::Read, step.memory, block.address, n, {}}, request);
      break;
    }
  }
  if (request.empty()) {
    // Nothing this codec asks for here (Identify): as if answered.
    awaiting_ = false;
    Answered();
    return;
  }
  if ((step.kind == StepKind::Write || step.kind == StepKind::Read) && !trialInFlight_) {
    for (size_t k = stepIndex_; k < stepIndex_ + span_; ++k) {
      events_->ItemSending(step.memory, step.kind == StepKind::Read, steps_[k].index, BlockOf(steps_[k]).address);
    }
  }
  awaiting_ = true;
  Send(request);
  ArmDeadline(job_.timing.answerMarginMs +
              WireMs(static_cast<uint32_t>(request.size()) + codec_->AnswerBytes()) + writeMs);
}

void HostJob::Answered() {
  const Step& step = steps_[stepIndex_];
  switch (step.kind) {
    case StepKind::Signature: {
      const std::vector<uint8_t>& data = codec_->Data();
      if (data.size() < 3) {
        Fail(Fault::BadAnswer, "the answer to the signature read holds " + std::to_string(data.size()) + " bytes");
        return;
      }
      signature_ = {data[0], data[1], data[2]};
      StepDone();
      return;
    }
    case StepKind::Identify: {
      const std::string identity = codec_->Identity();
      if (!identity.empty()) outputs_.AddMessage("The bootloader: " + identity);
      OnSignature(signature_);
      return;
    }
    case StepKind::Locate:
      locate_[step.index].bytes = codec_->Data();
      if (step.index + 1 == locate_.size() && !CheckBootloader()) return;
      StepDone();
      return;
    case StepKind::Probe:
      if (!CheckProbe()) return;
      StepDone();
      return;
    case StepKind::Fill: {
      Block& block = eeprom_[step.index];
      const std::vector<uint8_t>& before = codec_->Data();
      if (before.size() != block.address % can_.eepromWriteAlign) {
        Fail(Fault::BadAnswer, "the answer to " + What() + " holds " + std::to_string(before.size()) + " bytes");
        return;
      }
      block.bytes.insert(block.bytes.begin(), before.begin(), before.end());
      block.address -= static_cast<uint32_t>(before.size());
      StepDone();
      return;
    }
    case StepKind::Read:
      if (!ReadAnswered()) return;
      StepDone();
      return;
    case StepKind::Write:
    case StepKind::Leave:
      StepDone();
      return;
  }
}

void HostJob::StepDone() {
  // The step just finished (none when the plan was just laid out) and the next.
  const Step* done = stepIndex_ < steps_.size() ? &steps_[stepIndex_] : nullptr;
  const bool justPlanned = done != nullptr && done->kind == StepKind::Identify;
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
  if (next.kind == StepKind::Write && !writesBegun_) {
    writesBegun_ = true;
    std::string why;
    if (job_.beforeWrites && !job_.beforeWrites(flash_, eeprom_, why)) {
      Fail(Fault::Withheld, why);
      return;
    }
  }
  const bool planStep = done != nullptr && (done->kind == StepKind::Locate || done->kind == StepKind::Probe ||
                                            done->kind == StepKind::Fill);
  if ((next.kind == StepKind::Write || next.kind == StepKind::Read) &&
      (justPlanned || planStep || !transferStep || !sameTransfer(*done, next))) {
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

void HostJob::CountItem(const Step& step) {
  outputs_.SetGaugePosition(static_cast<int>(step.index + 1));
  events_->ItemDone(step.memory, step.kind == StepKind::Read, step.index,
                    static_cast<uint32_t>(BlockOf(step).bytes.size()));
}

void HostJob::Finish() {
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
  awaiting_ = false;
  outputs_.SetGaugeShowText(false);
  outputs_.SetGaugePosition(0);
  outputs_.SetStatus("Successful finished");  // the session words it as our protocol does for the window
  if (ArmTimer) ArmTimer(0);
  events_->Finished(true, std::string());
}

void HostJob::Fail(Fault fault, const std::string& why) {
  if (!Running()) return;
  state_ = State::Failed;
  awaiting_ = false;
  fault_ = fault;
  error_ = why;
  outputs_.SetGaugeShowText(false);
  outputs_.SetStatusColorAlert();
  outputs_.SetStatus(why);
  outputs_.AddMessage(why);
  events_->Finished(false, why);
}

void HostJob::Abort(const std::string& why) { Fail(Fault::Aborted, why); }

bool HostJob::Leaving() const {
  return state_ == State::Running && awaiting_ && stepIndex_ < steps_.size() &&
         steps_[stepIndex_].kind == StepKind::Leave;
}

bool HostJob::PortGoneWhileLeaving() {
  if (!Leaving()) return false;
  awaiting_ = false;
  Finish();
  return true;
}

// ---------------------------------------------------------------------------
// Answers

// The request in flight, as the failures name it.
std::string HostJob::Where() const {
  if (stepIndex_ >= steps_.size()) return "the sync";
  const Step& step = steps_[stepIndex_];
  if (step.kind == StepKind::Identify || step.kind == StepKind::Signature || step.kind == StepKind::Leave) {
    return std::string();
  }
  const Block& block = BlockOf(step);
  const bool flash = step.memory == Memory::Flash;
  if (step.kind == StepKind::Locate) return "flash bytes at " + Hex(block.address, 5);
  if (span_ > 1) return std::to_string(span_ * chip_->pageBytes) + " bytes of flash at " + Hex(block.address, 5);
  return std::string(MemoryWord(step.memory)) + (flash ? " page at " : " bytes at ") + Hex(block.address, flash ? 5 : 4);
}

std::string HostJob::What() const {
  if (state_ == State::Syncing) return "the sync";
  if (stepIndex_ >= steps_.size()) return "the sync";
  switch (steps_[stepIndex_].kind) {
    case StepKind::Identify: return "the bootloader's version read";
    case StepKind::Signature: return "the signature read";
    case StepKind::Leave: return "the end of programming mode";
    case StepKind::Write: return "the write of the " + Where();
    case StepKind::Read: return "the read of the " + Where();
    case StepKind::Locate:
    case StepKind::Probe: return "the check read of the " + Where();
    case StepKind::Fill: return "the read of the EEPROM byte before the bytes at " + Where().substr(Where().find(" at ") + 4);
  }
  return std::string();
}

void HostJob::Receive(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count && Running(); ++i) Consume(bytes[i]);
}

void HostJob::Consume(uint8_t byte) {
  if (!awaiting_) return;  // nothing asked, or the trial's spoilt answer: waited out
  const Taken taken = codec_->Take(byte);
  if (taken == Taken::More) return;
  if (state_ == State::Syncing) {
    if (taken != Taken::Done) return;  // a sync's answer is looked for among noise
    awaiting_ = false;
    if (resync_) {
      resync_ = false;
      state_ = State::Running;
      SendStep();
      return;
    }
    Synced();
    return;
  }
  awaiting_ = false;
  if (taken == Taken::Failed) {
    // Whatever goes wrong in the trial's answer is waited out, then the pages are
    // read one by one; so is a version read the bootloader does not take.
    if (trialInFlight_ || steps_[stepIndex_].kind == StepKind::Identify) return;
    Fail(Fault::BadAnswer, codec_->Problem(What(), Where()));
    return;
  }
  Answered();
}

// The flash read steps from the current one that one read covers: the codec's
// longest read over consecutive pages, or the page alone.
uint32_t HostJob::WideSpan() const {
  const Step& step = steps_[stepIndex_];
  const uint32_t pageBytes = chip_->pageBytes;
  const uint32_t wideBytes = can_.maxReadBytes;
  const bool may = wide_ == WideReads::Taken || (wide_ == WideReads::Untried && trialsLeft_ > 0);
  if (!may || step.kind != StepKind::Read || step.memory != Memory::Flash || pageBytes >= wideBytes ||
      wideBytes % pageBytes != 0 || chip_->flashBytes > 64 * 1024) {
    return 1;
  }
  const uint32_t pages = wideBytes / pageBytes;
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

// A read's answer. The trial's is kept for the page reads that follow it; a wide
// read is judged page by page, as the pages were written. False when the step
// goes no further.
bool HostJob::ReadAnswered() {
  std::vector<uint8_t> all = codec_->Data();
  const size_t pageBytes = span_ > 1 ? chip_->pageBytes : BlockOf(steps_[stepIndex_]).bytes.size();
  if (all.size() != span_ * pageBytes) {
    Fail(Fault::BadAnswer, "the answer to " + What() + " holds " + std::to_string(all.size()) + " bytes");
    return false;
  }
  if (trialInFlight_) {
    trial_ = std::move(all);
    TrialDone(true);
    return false;
  }
  for (uint32_t k = 0; k < span_; ++k) {
    if (k > 0) {
      CountItem(steps_[stepIndex_]);
      ++stepIndex_;
    }
    const std::vector<uint8_t> page(all.begin() + static_cast<long>(k * pageBytes),
                                    all.begin() + static_cast<long>((k + 1) * pageBytes));
    data_ = page;
    if (!CheckReadBack()) return false;
    if (span_ == 1 && wide_ == WideReads::Checking) CompareWithTrial();
  }
  return true;
}

// The trial answered whole or did not; either way the same pages are read again
// one by one, after a sync when it did not.
void HostJob::TrialDone(bool answered) {
  trialInFlight_ = false;
  if (answered) {
    trialFrom_ = stepIndex_;
    trialSteps_ = span_;
    trialDiffers_ = false;
    trialPagesAlike_ = true;
    wide_ = WideReads::Checking;
    SendStep();
    return;
  }
  wide_ = WideReads::Refused;
  outputs_.AddMessage("Reading the flash a page at a time: the bootloader's answer to a " +
                      std::to_string(span_ * chip_->pageBytes) + "-byte read was not whole");
  // The rest of that answer may still come, or come before the next one: a sync
  // takes whatever precedes its answer as noise.
  span_ = 1;
  state_ = State::Syncing;
  resync_ = true;
  awaiting_ = true;
  SendSync();
}

// A page read after the trial, already judged against the image: it must equal
// the trial's part. After the last the bootloader is known.
void HostJob::CompareWithTrial() {
  const size_t k = stepIndex_ - trialFrom_;
  const size_t pageBytes = data_.size();
  const auto part = trial_.begin() + static_cast<long>(k * pageBytes);
  if (!std::equal(data_.begin(), data_.end(), part)) trialDiffers_ = true;
  if (k > 0 && !std::equal(data_.begin(), data_.end(), trial_.begin())) trialPagesAlike_ = false;
  if (k + 1 < trialSteps_) return;
  const std::string wide = std::to_string(trialSteps_ * pageBytes);
  if (trialDiffers_) {
    wide_ = WideReads::Refused;
    outputs_.AddMessage("Reading the flash a page at a time: the bootloader's answer to a " + wide +
                        "-byte read differs from its page reads");
  } else if (trialPagesAlike_) {
    wide_ = WideReads::Untried;  // a read that repeats its first page would have passed too
  } else {
    wide_ = WideReads::Taken;
    outputs_.AddMessage("Reading the flash " + wide + " bytes at a time: the bootloader answers such reads rightly");
  }
}

bool HostJob::CheckReadBack() {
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
  bool onlyWrittenBits = flash;
  for (size_t i = 0; i < block.bytes.size() && onlyWrittenBits; ++i) {
    onlyWrittenBits = (data_[i] & ~block.bytes[i]) == 0;
  }
  const std::string unerased = onlyWrittenBits ? codec_->UnerasedWrite() : std::string();
  Fail(Fault::VerifyFailed, std::string(MemoryWord(step.memory)) + " verify failed at " +
       Hex(block.address + static_cast<uint32_t>(first), digits) + ": wrote " + Hex(block.bytes[first], 2) +
       ", read " + Hex(data_[first], 2) + " (" + std::to_string(differ) + " of the " +
       std::to_string(block.bytes.size()) + " bytes at " + Hex(block.address, digits) + " differ)" +
       (unerased.empty() ? "" : ": " + unerased));
  return false;
}

// Flash and EEPROM read at the same address: equal, the bootloader answers EEPROM
// reads from its flash. Erased at 0 in both cannot tell (a chip fresh from its
// bootloader's burning, an erased EEPROM): then the same at the bootloader's own
// start, whose bytes are never erased.
bool HostJob::CheckProbe() {
  const Step& step = steps_[stepIndex_];
  Block& probe = probe_[step.index];
  probe.bytes = codec_->Data();
  if (step.memory == Memory::Flash) return true;
  const Block& flash = probe_[step.index - 1];
  std::string how;
  if (probe.bytes == flash.bytes && !Erased(flash.bytes)) {
    how = "it answers an EEPROM read with its flash (the " + std::to_string(kProbeBytes) + " bytes at " +
          Hex(flash.address, 4) + ")";
  } else if (probe.bytes != flash.bytes) {
    return true;
  } else if (step.index == 1 && bootStart_) {
    // Both erased at 0: ask again where the flash is the bootloader's code.
    probe_[2] = Block{*bootStart_, std::vector<uint8_t>(kProbeBytes)};
    probe_[3] = Block{*bootStart_, std::vector<uint8_t>(kProbeBytes)};
    steps_.insert(steps_.begin() + static_cast<long>(stepIndex_) + 1,
                  {Step{StepKind::Probe, Memory::Flash, 2}, Step{StepKind::Probe, Memory::Eeprom, 3}});
    return true;
  } else {
    how = "its flash and EEPROM both read erased where it was asked, so it cannot be told whether it reads the "
          "EEPROM or its flash";
  }
  if (job_.plan == Plan::Program) {
    Fail(Fault::NoEepromSupport, "the bootloader does not program the EEPROM: " + how +
         ", and would write the EEPROM's bytes into the flash; nothing was written");
  } else {
    Fail(Fault::NoEepromSupport, "the bootloader cannot read the EEPROM: " + how + ", so its EEPROM cannot be "
         "read through it (an ISP programmer can)");
  }
  return false;
}

void HostJob::OnTimer() {
  if (!Running()) return;
  const uint32_t now = clock_.NowMs();
  const int32_t left = static_cast<int32_t>(deadline_ - now);
  if (left > 0) {
    if (ArmTimer) ArmTimer(static_cast<uint32_t>(left));
    return;
  }
  codec_->TimedOut();
  if (state_ == State::Syncing) {
    if (resync_) {
      const std::string after = identifyRefused_ && !chip_ ? std::string("its version read")
                                                          : "a " + std::to_string(trialSteps_ * chip_->pageBytes) +
                                                                "-byte read";
      Fail(Fault::NoAnswer, "no answer from the bootloader to the sync that follows " + after + " within " +
           std::to_string(allowanceMs_) + " ms");
      return;
    }
    if (syncTries_ < job_.timing.syncTries) {
      SendSync();
      return;
    }
    Fail(Fault::NoSync, "no answer to the " + std::string(codec_->Name()) + " sync after " +
         std::to_string(syncTries_) + " tries");
    return;
  }
  if (trialInFlight_) {
    trialSteps_ = span_;
    TrialDone(false);
    return;
  }
  if (steps_[stepIndex_].kind == StepKind::Identify) {
    // A bootloader that does not say its version is served by what its protocol
    // and signature tell; a sync takes whatever is left of its answer.
    identifyRefused_ = true;
    outputs_.AddMessage("The bootloader did not say its version: it is served by its signature alone");
    state_ = State::Syncing;
    resync_ = true;
    awaiting_ = true;
    SendSync();
    return;
  }
  Fail(Fault::NoAnswer, "no answer from the bootloader to " + codec_->Awaited(What(), Where()) + " within " +
       std::to_string(allowanceMs_) + " ms");
}

}  // namespace tarvex::hostled
