// The bootloader protocol, tool side.
//
// The target leads; every byte it sends is one complete command and the tool only
// answers. Information codes ('A'.. device, 'Q'..'V' page size, 'a'..'f' boot size,
// 'g'..'r' flash size, '.'..'4' EEPROM size) fill the target fields and send nothing.
// "(" or ")" then "?" asks for the flash or the EEPROM image:
//   flash page   : page number hi, lo, PageSize data bytes, sum of the data bytes (mod 256)
//   EEPROM record: address hi, lo, data byte, sum of those three (mod 256)
// "~" acknowledges an item (next one goes out), "-" or "%" asks for it again.
// 0xFF 0xFF means nothing (more): end of an image, or a memory not to be programmed
// (also a flash image past the application section the target's codes give).
// "&" asks for the lock bits (lock byte, its complement; 0xFF 0xFF when not sent),
// "^" is answered with "$", "@" says the application runs. Any other byte is echoed,
// but for the device codes of the extension (0x86..0x9F) this host has no chip for:
// they are named in the log and not echoed, and the target is served by its sizes.
// Addresses go high byte first.

#include "TarvexEngine.h"

#include <string>

#include "ChipTable.h"
#include "Codes.h"

namespace tarvex {
namespace {
constexpr uint32_t kMaxPageDataSize = kPageRecordSize - 2;

TargetField FieldOf(CodeKind kind) {
  switch (kind) {
    case CodeKind::Device: return TargetField::Device;
    case CodeKind::PageSize: return TargetField::PageSize;
    case CodeKind::BootSize: return TargetField::BootSize;
    case CodeKind::FlashSize: return TargetField::FlashSize;
    case CodeKind::EepromSize: return TargetField::EepromSize;
  }
  return TargetField::Device;
}
}  // namespace

TarvexEngine::TarvexEngine(BytePort& port, Clock& clock, OutputModel& outputs, ImageSource& images)
    : port_(port), clock_(clock), outputs_(outputs), images_(images), events_(&noEvents_) {}

// ---------------------------------------------------------------------------
// The link, the options, the monitor

void TarvexEngine::LinkOpened() {
  portOpen_ = true;
  readReady_ = true;
}

void TarvexEngine::LinkClosed() {
  portOpen_ = false;
  readReady_ = false;
}

bool TarvexEngine::Enabled(Memory memory) const {
  switch (memory) {
    case Memory::Flash: return flashEnabled_;
    case Memory::Eeprom: return eepromEnabled_;
    case Memory::LockBits: return lockBitsEnabled_;
  }
  return false;
}

void TarvexEngine::MonitorOn(std::function<void(uint8_t byte)> sink) {
  monitorSink_ = std::move(sink);
  monitorActive_ = true;
}

void TarvexEngine::MonitorOff() {
  monitorActive_ = false;
  monitorSink_ = nullptr;
}

bool TarvexEngine::ResetTransfer(const std::string& text) {
  outputs_.SetGaugeShowText(false);
  outputs_.SetGaugePosition(0);
  eepromBusy_ = false;
  flashBusy_ = false;
  bool sent = false;
  if (portOpen_) {
    // The whole text goes out, however long it is.
    SendBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    outputs_.AddMessage("Reset has been send");
    sent = true;
  } else {
    outputs_.AddMessage("Your comm port is close!");
  }
  outputs_.SetStatus("Ready, Waiting for target");
  return sent;
}

// ---------------------------------------------------------------------------
// Byte pump

void TarvexEngine::Tick() {
  if (!portOpen_) ticking_ = false;
  if (readReady_) {
    std::array<uint8_t, kReadSize> chunk{};
    const int got = port_.Read(chunk.data(), kReadSize);
    if (got < 0) {
      port_.ClearError();
    } else if (got > 0) {
      RouteReceivedBytes(chunk.data(), got > static_cast<int>(kReadSize) ? kReadSize : static_cast<uint32_t>(got));
    }
  }
  DispatchTargetByte();
}

void TarvexEngine::RouteReceivedBytes(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (monitorActive_) {
      if (monitorSink_) monitorSink_(bytes[i]);
    } else if (rxQueueLength_ >= kQueueSize) {
      break;  // a full queue drops the rest of the chunk
    } else {
      rxQueue_[rxQueueLength_++] = bytes[i];
    }
  }
}

uint8_t TarvexEngine::TakeByte() {
  const uint8_t byte = rxQueue_[rxQueuePos_++];
  if (rxQueuePos_ == rxQueueLength_) {
    rxQueuePos_ = 0;
    rxQueueLength_ = 0;
  }
  return byte;
}

void TarvexEngine::SendBytes(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!port_.WriteByte(bytes[i])) port_.ClearError();
  }
  // The answer leaves before the operator is told about it.
  if (count > 0) port_.Flush();
}

// ---------------------------------------------------------------------------
// Dispatcher

void TarvexEngine::DispatchTargetByte() {
  if (QueueEmpty()) {
    readReady_ = true;
    return;
  }
  readReady_ = false;
  const uint8_t byte = TakeByte();
  events_->TargetByte(byte);

  if (const auto code = LookupInfoCode(byte)) {
    if (code->kind == CodeKind::PageSize) pageSize_ = code->value;
    outputs_.SetField(FieldOf(code->kind), std::string(code->text));
    ChipNamed(*code);
    return;
  }

  if (InDeviceCodeExtension(byte)) {
    UnknownDevice(byte);
    return;
  }

  switch (byte) {
    case kFlashWanted:
      handshake_ = HandshakeState::FlashAsked;
      break;
    case kEepromWanted:
      handshake_ = HandshakeState::EepromAsked;
      break;
    case kReady:
      AnswerReady();
      break;
    case kItemDone:
      if (flashBusy_) FlashStep(kNext);
      else if (eepromBusy_) EepromStep(kNext);
      break;
    case kRepeat:
    case kRepeatAlt:
      if (flashBusy_) FlashStep(kAgain);
      else if (eepromBusy_) EepromStep(kAgain);
      break;
    case kLockBitsWanted:
      SendLockBits();
      break;
    case kPing: {
      const uint8_t answer = kPingAnswer;
      SendBytes(&answer, 1);
      break;
    }
    case kAppRunning:
      ApplicationRunning();
      break;
    default:
      SendBytes(&byte, 1);
      if (byte == kAutoBaud) outputs_.AddMessage("Auto BaudRate PING!!!");
      break;
  }
}

// A device code starts a target's facts; the flash size after it may name another
// chip of the same code (the ATmega328P's bootloader sends the ATmega168's).
void TarvexEngine::ChipNamed(const InfoCode& code) {
  if (code.kind == CodeKind::Device) {
    deviceCode_ = code.byte;
    deviceKnown_ = true;
    targetFlashBytes_ = 0;
    targetBootWords_ = 0;
    targetEepromBytes_ = 0;
  } else if (code.kind == CodeKind::EepromSize) {
    targetEepromBytes_ = code.value;
  } else if (code.kind == CodeKind::BootSize) {
    targetBootWords_ = code.value;
  } else if (code.kind == CodeKind::FlashSize) {
    targetFlashBytes_ = code.value;
    if (deviceCode_ < 0) return;
    const auto chip = FindChipReporting(static_cast<uint8_t>(deviceCode_), code.value);
    if (chip && chip->name != outputs_.Field(TargetField::Device)) {
      outputs_.SetField(TargetField::Device, std::string(chip->name));
    }
  }
}

// A newer bootloader's chip: its page, boot, flash and EEPROM codes are all the
// transfers need, so it is served; only its name is not known here.
void TarvexEngine::UnknownDevice(uint8_t code) {
  deviceCode_ = code;
  deviceKnown_ = false;
  targetFlashBytes_ = 0;
  targetBootWords_ = 0;
  outputs_.SetField(TargetField::Device, UnknownDeviceField(code));
  outputs_.AddMessage(UnknownDeviceText(code));
  events_->DeviceUnknown(code);
}

// Our bootloader takes no page past its application section: one beyond the flash
// stops it silently, one in its boot section is skipped, so the image would be cut
// short either way. Such an image is refused before its first page.
bool TarvexEngine::FitsTarget() {
  const int32_t count = images_.PageCount();
  if (targetFlashBytes_ == 0 || count <= 0) return true;  // nothing known, or nothing to send
  const uint8_t* last = images_.PageRecord(static_cast<uint32_t>(count - 1));
  if (last == nullptr) return true;
  const uint64_t imageEnd = (last[0] * 256u + last[1] + 1u) * uint64_t{loadedPageSize_};
  const uint32_t bootBytes = targetBootWords_ * 2;
  const uint32_t application = targetFlashBytes_ > bootBytes ? targetFlashBytes_ - bootBytes : 0;
  if (imageEnd <= application) return true;
  // Within the flash, pages for the boot section apart from the application (a file
  // that carries a bootloader beside it) are taken and skipped by the target, as
  // ever; an application that runs on into the boot section is refused.
  if (imageEnd <= targetFlashBytes_ && application >= loadedPageSize_) {
    bool runsOn = false;
    for (int32_t k = 0; k < count; ++k) {
      const uint8_t* record = images_.PageRecord(static_cast<uint32_t>(k));
      const uint64_t at = (record[0] * 256u + record[1]) * uint64_t{loadedPageSize_};
      if (at == application - loadedPageSize_) runsOn = true;
    }
    if (!runsOn) return true;
  }

  const std::string chip = deviceKnown_ ? outputs_.Field(TargetField::Device) + "'s" : "target's";
  std::string room = std::to_string(application) + " bytes of the " + chip;
  if (bootBytes == 0) {
    room += " flash";
  } else {
    room += " application section, its " + std::to_string(targetFlashBytes_) + " bytes of flash less a " +
            std::to_string(bootBytes) + "-byte boot section";
  }
  outputs_.AddMessage("The flash image needs " + std::to_string(imageEnd) + " bytes of flash, more than the " + room +
                      ": nothing sent");
  return false;
}

void TarvexEngine::SendNothing() {
  const uint8_t nothing[2] = {kNothing, kNothing};
  SendBytes(nothing, 2);
}

// A request that cannot be served with the file's own image gets "nothing to
// program", so the target never waits and never receives a stale image.
void TarvexEngine::Decline(Memory memory, LoadOutcome why) {
  SendNothing();
  flashBusy_ = false;
  eepromBusy_ = false;
  events_->RequestDeclined(memory, why);
}

// "?": the memory named by the last "(" or ")" since the previous "?".
void TarvexEngine::AnswerReady() {
  const HandshakeState asked = handshake_;
  handshake_ = HandshakeState::Idle;
  if (flashEnabled_ && asked == HandshakeState::FlashAsked) {
    StartFlash();
  } else if (eepromEnabled_ && asked == HandshakeState::EepromAsked) {
    StartEeprom();
  } else {
    SendNothing();
    if (asked == HandshakeState::FlashAsked) events_->RequestDeclined(Memory::Flash, LoadOutcome::Skipped);
    if (asked == HandshakeState::EepromAsked) events_->RequestDeclined(Memory::Eeprom, LoadOutcome::Skipped);
  }
}

void TarvexEngine::StartFlash() {
  LoadOutcome outcome = flashImageValid_ ? LoadOutcome::Read : LoadOutcome::Missing;
  if (reloadFlashFiles_ || pageSize_ != loadedPageSize_) {
    outcome = images_.LoadFlashHex(FileAnnouncement::Selected, flashEnabled_, pageSize_);
    flashImageValid_ = outcome == LoadOutcome::Read;
  }
  loadedPageSize_ = pageSize_;
  if (outcome == LoadOutcome::Skipped && pageSize_ == 0) {
    outputs_.AddMessage("No PageSize from the target: flash not sent");
  }
  // The readers refuse pages larger than a record; never send one from the table.
  if (outcome == LoadOutcome::Read && pageSize_ > kMaxPageDataSize) outcome = LoadOutcome::FileError;
  if (outcome == LoadOutcome::Read && !FitsTarget()) outcome = LoadOutcome::DoesNotFit;
  if (outcome == LoadOutcome::Read && !events_->TransferStarting(Memory::Flash)) outcome = LoadOutcome::Withheld;
  if (outcome != LoadOutcome::Read) {
    Decline(Memory::Flash, outcome);
    return;
  }
  flashBusy_ = true;
  eepromBusy_ = false;
  FlashStep(kStart);
}

void TarvexEngine::StartEeprom() {
  eepromBusy_ = true;
  flashBusy_ = false;
  LoadOutcome outcome = images_.LoadEepromHex(FileAnnouncement::Open, eepromEnabled_);
  if (outcome == LoadOutcome::Read && !events_->TransferStarting(Memory::Eeprom)) outcome = LoadOutcome::Withheld;
  if (outcome != LoadOutcome::Read) {
    Decline(Memory::Eeprom, outcome);
    return;
  }
  EepromStep(kStart);
}

void TarvexEngine::SendLockBits() {
  lockBytes_ = {kNothing, kNothing};
  if (lockBitsEnabled_ && !events_->TransferStarting(Memory::LockBits)) {
    SendBytes(lockBytes_.data(), 2);
    events_->RequestDeclined(Memory::LockBits, LoadOutcome::Withheld);
  } else if (lockBitsEnabled_) {
    lockBytes_ = ComposeLockBytes(lockChoice_);
    SendBytes(lockBytes_.data(), 2);
    outputs_.AddMessage("Sending LockBits......" + ByteText(lockBytes_[0]));
    events_->LockBitsSent(lockBytes_[0]);
  } else {
    SendBytes(lockBytes_.data(), 2);
    events_->RequestDeclined(Memory::LockBits, LoadOutcome::Skipped);
  }
}

void TarvexEngine::ApplicationRunning() {
  outputs_.SetGaugeShowText(false);
  outputs_.SetGaugePosition(0);
  eepromBusy_ = false;
  flashBusy_ = false;
  outputs_.AddMessage("Application Code Runing!!!");
  events_->ApplicationRunning();
}

// ---------------------------------------------------------------------------
// Transfers

void TarvexEngine::StartTransferOutputs(Memory memory, uint32_t items) {
  outputs_.SetGaugeShowText(true);
  outputs_.SetStatus("Programming...... Please wait.");
  startTick_ = clock_.NowMs();
  events_->TransferStarted(memory, items);
}

// The end-of-image message, then the elapsed time since the transfer started.
void TarvexEngine::FinishTransfer(Memory memory, const char* donePrefix) {
  SendNothing();
  outputs_.SetStatus("Succesful finished, Waiting for next target");
  const uint32_t elapsed = clock_.NowMs() - startTick_;
  outputs_.AddMessage(donePrefix + std::to_string(elapsed) + "ms");
  events_->TransferFinished(memory, elapsed);
}

void TarvexEngine::FlashStep(uint8_t mode) {
  const int32_t pageCount = images_.PageCount();
  if (mode == kStart) {
    pageIndex_ = 0;
    StartTransferOutputs(Memory::Flash, static_cast<uint32_t>(pageCount < 0 ? 0 : pageCount));
  } else if (mode == kNext) {
    ++pageIndex_;
  }

  if (pageIndex_ >= pageCount) {
    flashBusy_ = false;
    FinishTransfer(Memory::Flash, "All Done in : ");
    return;
  }
  // The table is laid out for the page size of the handshake; a page size code
  // in the middle of the run counts from the next handshake.
  const uint32_t pageSize = loadedPageSize_;
  if (pageIndex_ < 0 || static_cast<uint32_t>(pageIndex_) >= kPageLimit ||
      pageSize > kMaxPageDataSize) {
    return;  // never read outside the table
  }

  const uint8_t* record = images_.PageRecord(static_cast<uint32_t>(pageIndex_));
  SendBytes(record, pageSize + 2);
  uint8_t sum = 0;
  for (uint32_t i = 2; i < pageSize + 2; ++i) sum = static_cast<uint8_t>(sum + record[i]);
  SendBytes(&sum, 1);
  outputs_.AddMessage("Sending Page #" + std::to_string(pageIndex_));
  outputs_.SetGaugePosition(pageIndex_ + 1);
  events_->ItemSent(Memory::Flash, static_cast<uint32_t>(pageIndex_), pageSize + 3, mode == kAgain);
}

void TarvexEngine::EepromStep(uint8_t mode) {
  const uint32_t recordCount = images_.EepromRecordCount();
  if (mode == kStart) {
    eepromIndex_ = 0;
    StartTransferOutputs(Memory::Eeprom, recordCount);
  } else if (mode == kNext) {
    ++eepromIndex_;
  }

  if (eepromIndex_ >= recordCount || eepromIndex_ >= kEepromRecordCount) {
    eepromBusy_ = false;
    FinishTransfer(Memory::Eeprom, "EEPROM Program Done in : ");
    return;
  }

  const uint8_t* record = images_.EepromRecord(eepromIndex_);
  SendBytes(record, kEepromRecordSize);
  const uint32_t address = record[0] * 256u + record[1];
  outputs_.AddMessage("Sending Byte #" + std::to_string(address));
  outputs_.SetGaugePosition(static_cast<int>(eepromIndex_ + 1));
  events_->ItemSent(Memory::Eeprom, eepromIndex_, kEepromRecordSize, mode == kAgain);
}

}  // namespace tarvex
