#pragma once
// One link's protocol engine: the byte pump with its receive queue, the command
// dispatcher and the flash, EEPROM and lock-bit transfers. Standard library only;
// the host hands it a port, a clock, the outputs and the image readers, and calls
// RevTimerTimer() for each tick.

#include <array>
#include <cstdint>
#include <functional>

#include "ImageSource.h"
#include "LockBits.h"
#include "OutputModel.h"
#include "Ports.h"

namespace tarvex {

enum class Memory { Flash, Eeprom, LockBits };

// Finer-grained events than the outputs, for front ends that count and time
// (the command line's progress and JSON). All default to nothing.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void TransferStarted(Memory /*memory*/, uint32_t /*items*/) {}
  // An item (page or EEPROM byte) went out; repeat is true for "-" / "%".
  virtual void ItemSent(Memory /*memory*/, uint32_t /*index*/, uint32_t /*bytes*/, bool /*repeat*/) {}
  virtual void TransferFinished(Memory /*memory*/, uint32_t /*elapsedMs*/) {}
  // A request answered with 0xFF 0xFF because nothing is to be (or can be) sent.
  virtual void RequestDeclined(Memory /*memory*/, LoadOutcome /*why*/) {}
  virtual void LockBitsSent(uint8_t /*lockByte*/) {}
  virtual void ApplicationRunning() {}
  // Every byte the dispatcher took from the queue, before acting on it.
  virtual void TargetByte(uint8_t /*byte*/) {}
};

class Engine {
 public:
  // Mode argument of FlashStep / EepromStep.
  static constexpr uint8_t kStart = 0;
  static constexpr uint8_t kNext = 1;
  static constexpr uint8_t kAgain = 2;

  static constexpr uint32_t kChunkSize = 128;
  static constexpr uint32_t kReadSize = 4;
  static constexpr uint32_t kQueueSize = 1024;

  Engine(BytePort& port, Clock& clock, OutputModel& outputs, ImageSource& images);

  // --- byte pump -----------------------------------------------------------
  // One tick: at most one read of up to four bytes, then one dispatch.
  void RevTimerTimer();
  void RouteReceivedBytes();
  uint8_t TakeByte();
  // One port write per byte; a failed write is cleared and the rest still written.
  int32_t SendBytes(const uint8_t* bytes, uint32_t count);
  bool QueueEmpty() const { return RxQueueLength == RxQueuePos; }

  // --- dispatcher and transfers ---------------------------------------------
  void DispatchTargetByte();
  void FlashStep(uint8_t mode);
  void EepromStep(uint8_t mode);

  // --- host hooks -------------------------------------------------------------
  // RevTimer's Enabled: the engine tells its host when the tick turns it off.
  std::function<void(bool enabled)> SetTimerEnabled;
  // While MonitorActive, received bytes go here instead of the queue.
  std::function<void(uint8_t byte)> AppendReceivedByte;
  void SetEvents(EngineEvents* events) { events_ = events; }

  // --- state, under the names the system uses ------------------------------------
  std::array<uint8_t, kChunkSize> RxChunk{};
  uint32_t RxCount = 0;
  std::array<uint8_t, kQueueSize> RxQueue{};
  uint32_t RxQueueLength = 0;
  uint32_t RxQueuePos = 0;
  bool PortOpen = false;
  bool ReadReady = false;
  bool MonitorActive = false;
  bool TimerEnabled = false;

  uint8_t HandshakeCount = 0;
  uint32_t PageSize = 0;
  uint32_t LoadedPageSize = 0;
  bool FlashEnabled = false;
  bool EepromEnabled = false;
  bool LockBitsEnabled = false;
  bool ReloadFlashFiles = true;  // the "Reload Flash Files" box: checked and fixed
  bool FlashBusy = false;
  bool EepromBusy = false;
  std::array<uint8_t, 2> LockBytes{};
  LockSelection LockChoice;  // the lock-bit form's current items

  int32_t PageIndex = 0;
  uint32_t StartTick = 0;
  uint32_t EepromIndex = 0;

  OutputModel& Outputs() { return outputs_; }
  ImageSource& Images() { return images_; }

 private:
  void Handshake();
  void SendLockBits();
  void ApplicationRunning();
  void SendNothing();
  void FinishTransfer(Memory memory, const char* donePrefix);
  void DeclineFlash(LoadOutcome why);
  void DeclineEeprom(LoadOutcome why);
  void EnableTimer(bool enabled);

  BytePort& port_;
  Clock& clock_;
  OutputModel& outputs_;
  ImageSource& images_;
  EngineEvents* events_ = nullptr;
  EngineEvents noEvents_;
  bool flashImageValid_ = false;  // the last flash reading gave the file's image
};

}  // namespace tarvex
