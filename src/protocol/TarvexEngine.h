#pragma once
// One link's protocol engine: the byte pump with its receive queue, the command
// dispatcher and the flash, EEPROM and lock-bit transfers. Standard library only;
// the host hands it a port, a clock, the outputs and the image readers, tells it
// what happens to the link and to the options, and calls Tick() while bytes wait.
// Its state is its own: front ends change it only through these operations.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "ImageSource.h"
#include "LockBits.h"
#include "Memory.h"
#include "OutputModel.h"
#include "Ports.h"

namespace tarvex {


// Finer-grained events than the outputs, for front ends that count and time
// (the command line's progress and JSON). All default to nothing.
struct InfoCode;

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  // A transfer's image is read and fits: its first item goes out next; for the lock
  // bits, they go out next. False holds it back (answered with 0xFF 0xFF, declined as
  // Withheld).
  virtual bool TransferStarting(Memory /*memory*/) { return true; }
  virtual void TransferStarted(Memory /*memory*/, uint32_t /*items*/) {}
  // An item (page or EEPROM byte) went out; repeat is true for "-" / "%".
  virtual void ItemSent(Memory /*memory*/, uint32_t /*index*/, uint32_t /*bytes*/, bool /*repeat*/) {}
  virtual void TransferFinished(Memory /*memory*/, uint32_t /*elapsedMs*/) {}
  // A request answered with 0xFF 0xFF because nothing is to be (or can be) sent.
  virtual void RequestDeclined(Memory /*memory*/, LoadOutcome /*why*/) {}
  virtual void LockBitsSent(uint8_t /*lockByte*/) {}
  virtual void ApplicationRunning() {}
  // A device code of the extension this host has no chip for (UnknownDeviceText).
  virtual void DeviceUnknown(uint8_t /*code*/) {}
  // Every byte the dispatcher took from the queue, before acting on it.
  virtual void TargetByte(uint8_t /*byte*/) {}
};

// Where the handshake stands: "(" or ")" says which memory the next "?" asks for.
enum class HandshakeState : uint8_t { Idle, FlashAsked, EepromAsked };

class TarvexEngine : public LinkClient {
 public:
  static constexpr uint32_t kReadSize = 4;
  static constexpr uint32_t kQueueSize = 1024;

  TarvexEngine(BytePort& port, Clock& clock, OutputModel& outputs, ImageSource& images);

  // --- the link ---------------------------------------------------------------
  // The port was opened (by the caller of the link's open, also after a change of
  // port or rate): the next tick reads. Closing clears both; queued bytes stay.
  void LinkOpened() override;
  void LinkClosed();
  // Ticks run while the link has a port configured; a tick that finds the link
  // closed stops them (and still runs to its end).
  void StartTicks() { ticking_ = true; }
  void StopTicks() { ticking_ = false; }

  // LinkClient: the port drives the ticks.
  void LinkStarted() override { StartTicks(); }
  void LinkStopped() override {
    StopTicks();
    LinkClosed();
  }
  bool PortOpen() const override { return portOpen_; }
  bool Serving() const override { return ticking_; }
  bool HasWork() const override { return !QueueEmpty(); }
  void Serve() override { Tick(); }

  // --- the operator's options ---------------------------------------------------
  void SetFlashEnabled(bool on) { flashEnabled_ = on; }
  void SetEepromEnabled(bool on) { eepromEnabled_ = on; }
  void SetLockBitsEnabled(bool on) { lockBitsEnabled_ = on; }
  void SetLockChoice(const LockSelection& choice) { lockChoice_ = choice; }
  // The window's "Reload Flash Files" box is checked and fixed; off, the flash file
  // is read again only when the page size changes.
  void SetReloadFlashFiles(bool on) { reloadFlashFiles_ = on; }

  // --- the monitor window -------------------------------------------------------------
  // While on, received bytes go to the sink instead of the queue.
  void MonitorOn(std::function<void(uint8_t byte)> sink);
  void MonitorOff();

  // The Reset button and the command line's -r: ends a running transfer (busy
  // flags and gauge cleared) and sends the reset text when the port is open.
  // True when the text went out.
  bool ResetTransfer(const std::string& text);

  // --- the pump ---------------------------------------------------------------------
  // One tick: at most one read of up to four bytes, then one dispatch.
  void Tick();
  // One port write per byte; a failed write is cleared and the rest still written.
  void SendBytes(const uint8_t* bytes, uint32_t count);
  bool QueueEmpty() const { return rxQueueLength_ == rxQueuePos_; }

  void SetEvents(EngineEvents* events) { events_ = events != nullptr ? events : &noEvents_; }

  // --- read-only views ------------------------------------------------------------------
  bool ReadReady() const { return readReady_; }
  bool Ticking() const { return ticking_; }
  bool MonitorActive() const { return monitorActive_; }
  uint32_t RxQueueLength() const { return rxQueueLength_; }
  uint32_t RxQueuePos() const { return rxQueuePos_; }
  HandshakeState Handshake() const { return handshake_; }
  uint32_t PageSize() const { return pageSize_; }
  uint32_t LoadedPageSize() const { return loadedPageSize_; }
  bool FlashEnabled() const { return flashEnabled_; }
  bool EepromEnabled() const { return eepromEnabled_; }
  bool LockBitsEnabled() const { return lockBitsEnabled_; }
  bool Enabled(Memory memory) const;
  bool FlashBusy() const { return flashBusy_; }
  bool EepromBusy() const { return eepromBusy_; }
  const std::array<uint8_t, 2>& LockBytes() const { return lockBytes_; }
  const LockSelection& LockChoice() const { return lockChoice_; }
  int32_t PageIndex() const { return pageIndex_; }
  // What the target speaking reported; 0: not reported.
  uint32_t TargetFlashBytes() const { return targetFlashBytes_; }
  uint32_t TargetBootBytes() const { return targetBootWords_ * 2; }
  uint32_t TargetEepromBytes() const { return targetEepromBytes_; }

 private:
  // Mode argument of FlashStep / EepromStep.
  static constexpr uint8_t kStart = 0;
  static constexpr uint8_t kNext = 1;
  static constexpr uint8_t kAgain = 2;

  void RouteReceivedBytes(const uint8_t* bytes, uint32_t count);
  uint8_t TakeByte();
  void DispatchTargetByte();
  void ChipNamed(const InfoCode& code);
  void UnknownDevice(uint8_t code);
  // The image read fits the application section the target reported (or it reported
  // no flash size); when not, the log says why.
  bool FitsTarget();
  void FlashStep(uint8_t mode);
  void EepromStep(uint8_t mode);
  void AnswerReady();
  void StartFlash();
  void StartEeprom();
  void SendLockBits();
  void ApplicationRunning();
  void SendNothing();
  void FinishTransfer(Memory memory, const char* donePrefix);
  void Decline(Memory memory, LoadOutcome why);
  void StartTransferOutputs(Memory memory, uint32_t items);

  BytePort& port_;
  Clock& clock_;
  OutputModel& outputs_;
  ImageSource& images_;
  EngineEvents* events_ = nullptr;
  EngineEvents noEvents_;
  std::function<void(uint8_t)> monitorSink_;

  // The pump.
  std::array<uint8_t, kQueueSize> rxQueue_{};
  uint32_t rxQueueLength_ = 0;
  uint32_t rxQueuePos_ = 0;
  bool portOpen_ = false;
  bool readReady_ = false;
  bool monitorActive_ = false;
  bool ticking_ = false;

  // The dispatcher and the transfers.
  HandshakeState handshake_ = HandshakeState::Idle;
  uint32_t pageSize_ = 0;
  // The device code of the target speaking: with the flash size after it, it names
  // the chip (a code may stand for more than one). -1 before any.
  int16_t deviceCode_ = -1;
  bool deviceKnown_ = false;  // the code is in the wire table
  // What the target speaking reported of its flash and boot section; 0: not reported.
  uint32_t targetFlashBytes_ = 0;
  uint32_t targetBootWords_ = 0;
  uint32_t targetEepromBytes_ = 0;
  uint32_t loadedPageSize_ = 0;
  bool flashEnabled_ = false;
  bool eepromEnabled_ = false;
  bool lockBitsEnabled_ = false;
  bool reloadFlashFiles_ = true;
  bool flashBusy_ = false;
  bool eepromBusy_ = false;
  std::array<uint8_t, 2> lockBytes_{};
  LockSelection lockChoice_;
  int32_t pageIndex_ = 0;
  uint32_t startTick_ = 0;
  uint32_t eepromIndex_ = 0;
  bool flashImageValid_ = false;  // the last flash reading gave the file's image
};

}  // namespace tarvex
