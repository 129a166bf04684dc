// The bootloader protocol, tool side.
//
// The target leads; every byte it sends is one complete command and the tool only
// answers. Information codes ('A'.. device, 'Q'..'V' page size, 'a'..'f' boot size,
// 'g'..'r' flash size, '.'..'4' EEPROM size) fill the target fields and send nothing.
// "(" or ")" then "?" asks for the flash or the EEPROM image:
//   flash page   : page number hi, lo, PageSize data bytes, sum of the data bytes (mod 256)
//   EEPROM record: address hi, lo, data byte, sum of those three (mod 256)
// "~" acknowledges an item (next one goes out), "-" or "%" asks for it again.
// 0xFF 0xFF means nothing (more): end of an image, or a memory not to be programmed.
// "&" asks for the lock bits (lock byte, its complement; 0xFF 0xFF when not sent),
// "^" is answered with "$", "@" says the application runs. Any other byte is echoed.
// Addresses go high byte first.

#include "Engine.h"

#include <cstdio>
#include <string>

#include "Codes.h"

namespace tarvex {
namespace {
constexpr uint32_t kMaxPageDataSize = kPageRecordSize - 2;
constexpr uint8_t kHandshakeFlash = 2;    // "(" sets 1, "?" adds 1
constexpr uint8_t kHandshakeEeprom = 12;  // ")" sets 11, "?" adds 1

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

Engine::Engine(BytePort& port, Clock& clock, OutputModel& outputs, ImageSource& images)
    : port_(port), clock_(clock), outputs_(outputs), images_(images), events_(&noEvents_) {}

void Engine::EnableTimer(bool enabled) {
  TimerEnabled = enabled;
  if (SetTimerEnabled) SetTimerEnabled(enabled);
}

// ---------------------------------------------------------------------------
// Byte pump

void Engine::RevTimerTimer() {
  if (!PortOpen && TimerEnabled) EnableTimer(false);
  if (ReadReady) {
    const int got = port_.Read(RxChunk.data(), kReadSize);
    if (got < 0) {
      port_.ClearError();
    } else {
      RxCount = static_cast<uint32_t>(got > static_cast<int>(kReadSize) ? kReadSize : got);
      if (RxCount > 0) RouteReceivedBytes();
    }
  }
  DispatchTargetByte();
  RxCount = 0;
}

void Engine::RouteReceivedBytes() {
  if (RxCount == 0) return;
  for (uint32_t i = 0; i < RxCount; ++i) {
    if (MonitorActive) {
      if (AppendReceivedByte) AppendReceivedByte(RxChunk[i]);
    } else if (RxQueueLength >= kQueueSize) {
      break;  // a full queue drops the rest of the chunk
    } else {
      RxQueue[RxQueueLength++] = RxChunk[i];
    }
  }
  RxChunk.fill(0);
}

uint8_t Engine::TakeByte() {
  const uint8_t byte = RxQueue[RxQueuePos++];
  if (RxQueuePos == RxQueueLength) {
    RxQueuePos = 0;
    RxQueueLength = 0;
  }
  return byte;
}

int32_t Engine::SendBytes(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!port_.WriteByte(bytes[i])) port_.ClearError();
  }
  // The answer leaves before the operator is told about it.
  if (count > 0) port_.Flush();
  return static_cast<int32_t>(count);
}

// ---------------------------------------------------------------------------
// Dispatcher

void Engine::DispatchTargetByte() {
  if (QueueEmpty()) {
    ReadReady = true;
    return;
  }
  ReadReady = false;
  const uint8_t byte = TakeByte();
  events_->TargetByte(byte);

  if (const auto code = LookupInfoCode(byte)) {
    if (code->kind == CodeKind::PageSize) PageSize = code->value;
    outputs_.SetField(FieldOf(code->kind), std::string(code->text));
    return;
  }

  switch (byte) {
    case kFlashWanted:
      HandshakeCount = 1;
      break;
    case kEepromWanted:
      HandshakeCount = 11;
      break;
    case kReady:
      Handshake();
      break;
    case kItemDone:
      if (FlashBusy) FlashStep(kNext);
      else if (EepromBusy) EepromStep(kNext);
      break;
    case kRepeat:
    case kRepeatAlt:
      if (FlashBusy) FlashStep(kAgain);
      else if (EepromBusy) EepromStep(kAgain);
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

void Engine::SendNothing() {
  const uint8_t nothing[2] = {kNothing, kNothing};
  SendBytes(nothing, 2);
}

// A request that cannot be served with the file's own image gets "nothing to
// program", so the target never waits and never receives a stale image.
void Engine::DeclineFlash(LoadOutcome why) {
  SendNothing();
  FlashBusy = false;
  EepromBusy = false;
  events_->RequestDeclined(Memory::Flash, why);
}

void Engine::DeclineEeprom(LoadOutcome why) {
  SendNothing();
  FlashBusy = false;
  EepromBusy = false;
  events_->RequestDeclined(Memory::Eeprom, why);
}

void Engine::Handshake() {
  ++HandshakeCount;
  if (FlashEnabled && HandshakeCount == kHandshakeFlash) {
    LoadOutcome outcome = flashImageValid_ ? LoadOutcome::Read : LoadOutcome::Missing;
    if (ReloadFlashFiles || PageSize != LoadedPageSize) {
      outcome = images_.LoadFlashHex(FileAnnouncement::Selected, FlashEnabled, PageSize);
      flashImageValid_ = outcome == LoadOutcome::Read;
    }
    LoadedPageSize = PageSize;
    if (outcome == LoadOutcome::Skipped && PageSize == 0) {
      outputs_.AddMessage("No PageSize from the target: flash not sent");
    }
    // The readers refuse pages larger than a record; never send one from the table.
    if (outcome == LoadOutcome::Read && PageSize > kMaxPageDataSize) outcome = LoadOutcome::FileError;
    if (outcome != LoadOutcome::Read) {
      DeclineFlash(outcome);
    } else {
      FlashBusy = true;
      EepromBusy = false;
      FlashStep(kStart);
    }
  } else if (EepromEnabled && HandshakeCount == kHandshakeEeprom) {
    EepromBusy = true;
    FlashBusy = false;
    const LoadOutcome outcome = images_.LoadEepromHex(FileAnnouncement::Open, EepromEnabled);
    if (outcome != LoadOutcome::Read) {
      DeclineEeprom(outcome);
    } else {
      EepromStep(kStart);
    }
  } else {
    SendNothing();
    if (HandshakeCount == kHandshakeFlash) events_->RequestDeclined(Memory::Flash, LoadOutcome::Skipped);
    if (HandshakeCount == kHandshakeEeprom) events_->RequestDeclined(Memory::Eeprom, LoadOutcome::Skipped);
  }
  HandshakeCount = 0;
}

void Engine::SendLockBits() {
  LockBytes = {kNothing, kNothing};
  if (LockBitsEnabled) {
    LockBytes = ComposeLockBytes(LockChoice);
    SendBytes(LockBytes.data(), 2);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", LockBytes[0]);
    outputs_.AddMessage(std::string("Sending LockBits......") + hex);
    events_->LockBitsSent(LockBytes[0]);
  } else {
    SendBytes(LockBytes.data(), 2);
    events_->RequestDeclined(Memory::LockBits, LoadOutcome::Skipped);
  }
}

void Engine::ApplicationRunning() {
  outputs_.SetGaugeShowText(false);
  outputs_.SetGaugePosition(0);
  EepromBusy = false;
  FlashBusy = false;
  outputs_.AddMessage("Application Code Runing!!!");
  events_->ApplicationRunning();
}

// ---------------------------------------------------------------------------
// Transfers

// The end-of-image message, then the elapsed time since the transfer started.
void Engine::FinishTransfer(Memory memory, const char* donePrefix) {
  SendNothing();
  outputs_.SetStatus("Succesful finished, Waiting for next target");
  const uint32_t elapsed = clock_.NowMs() - StartTick;
  outputs_.AddMessage(donePrefix + std::to_string(elapsed) + "ms");
  events_->TransferFinished(memory, elapsed);
}

void Engine::FlashStep(uint8_t mode) {
  const int32_t pageCount = images_.PageCount();
  if (mode == kStart) {
    PageIndex = 0;
    outputs_.SetGaugeShowText(true);
    outputs_.SetStatus("Programming...... Please wait.");
    StartTick = clock_.NowMs();
    events_->TransferStarted(Memory::Flash, static_cast<uint32_t>(pageCount < 0 ? 0 : pageCount));
  } else if (mode == kNext) {
    ++PageIndex;
  }

  if (PageIndex >= pageCount) {
    FlashBusy = false;
    FinishTransfer(Memory::Flash, "All Done in : ");
    return;
  }
  // The table is laid out for the page size of the handshake; a page size code
  // in the middle of the run counts from the next handshake.
  const uint32_t pageSize = LoadedPageSize;
  if (PageIndex < 0 || static_cast<uint32_t>(PageIndex) >= kPageRecordCount ||
      pageSize > kMaxPageDataSize) {
    return;  // never read outside the table
  }

  const uint8_t* record = images_.PageRecord(static_cast<uint32_t>(PageIndex));
  SendBytes(record, pageSize + 2);
  uint8_t sum = 0;
  for (uint32_t i = 2; i < pageSize + 2; ++i) sum = static_cast<uint8_t>(sum + record[i]);
  SendBytes(&sum, 1);
  outputs_.AddMessage("Sending Page #" + std::to_string(PageIndex));
  outputs_.SetGaugePosition(PageIndex + 1);
  events_->ItemSent(Memory::Flash, static_cast<uint32_t>(PageIndex), pageSize + 3, mode == kAgain);
}

void Engine::EepromStep(uint8_t mode) {
  const uint32_t recordCount = images_.EepromRecordCount();
  if (mode == kStart) {
    EepromIndex = 0;
    outputs_.SetGaugeShowText(true);
    outputs_.SetStatus("Programming...... Please wait.");
    StartTick = clock_.NowMs();
    events_->TransferStarted(Memory::Eeprom, recordCount);
  } else if (mode == kNext) {
    ++EepromIndex;
  }

  if (EepromIndex >= recordCount || EepromIndex >= kEepromRecordCount) {
    EepromBusy = false;
    FinishTransfer(Memory::Eeprom, "EEPROM Program Done in : ");
    return;
  }

  const uint8_t* record = images_.EepromRecord(EepromIndex);
  SendBytes(record, kEepromRecordSize);
  const uint32_t address = record[0] * 256u + record[1];
  outputs_.AddMessage("Sending Byte #" + std::to_string(address));
  outputs_.SetGaugePosition(static_cast<int>(EepromIndex + 1));
  events_->ItemSent(Memory::Eeprom, EepromIndex, kEepromRecordSize, mode == kAgain);
}

}  // namespace tarvex
