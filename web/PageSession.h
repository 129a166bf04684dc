#pragma once
// The page's session: one link's engines (ours and STK500v1), fed the bytes the
// page reads from its port and giving back what to write, one write per answer.
// Standard library only, so that it builds natively for tests and as WebAssembly.
// The page owns the port, the reset line and the timers; this class says when it
// wants each.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TarvexEngine.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "Ports.h"
#include "Stk500Engine.h"

namespace tarvex::web {

enum class Protocol { Tarvex = 0, Stk500v1 = 1, Auto = 2 };

// Where the session stands, as the page shows it.
enum class Phase {
  Closed,
  Listening,   // auto: our targets have half a second to speak first
  Serving,     // our protocol: target after target
  ResetWanted, // STK500v1: the page is to pulse DTR, then call ResetDone
  Settling,    // the chip starts up after the pulse
  Programming, // the STK500v1 job runs
  BoardDone,
  BoardFailed,
};
const char* PhaseName(Phase phase);

// The bytes read from the port and those the engines write, kept until the page
// takes them; Flush ends one answer.
class PagePort : public BytePort {
 public:
  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override {}
  void Flush() override;

  void Open() { open_ = true; }
  void Close();
  bool IsOpen() const { return open_; }
  void Arrived(const uint8_t* bytes, size_t count);
  bool Pending() const { return !in_.empty(); }
  // The oldest answer not yet written, or nullptr.
  const std::vector<uint8_t>* NextWrite() const { return writes_.empty() ? nullptr : &writes_.front(); }
  void PopWrite() { writes_.pop_front(); }

 private:
  bool open_ = false;
  std::deque<uint8_t> in_;
  std::vector<uint8_t> answer_;
  std::deque<std::vector<uint8_t>> writes_;
};

// The clock the engines read: the page's performance.now() in the browser.
class PageClock : public Clock {
 public:
  uint32_t NowMs() override;
};

// A transfer as the progress bar shows it, with rate and time left.
struct TransferView {
  bool active = false;
  bool verify = false;
  std::string memory;  // "flash", "EEPROM", "lock bits"
  uint32_t done = 0;
  uint32_t total = 0;
  uint64_t bytes = 0;
  uint32_t startMs = 0;
  uint32_t elapsedMs = 0;
};

class PageSession : public EngineEvents, public stk500::Events, public OutputListener {
 public:
  static constexpr uint32_t kAutoListenMs = 500;
  static constexpr uint32_t kResetSettleMs = 100;

  PageSession();
  ~PageSession() override;

  // A file the operator chose (its name and bytes): kept in the module's memory
  // and read by the image layer as the window reads a file.
  void SetFile(ImageKind kind, const std::string& name, const uint8_t* bytes, size_t count);
  void ClearFile(ImageKind kind);
  void SetOptions(bool flash, bool eeprom, bool lockBits, int applicationMode, int bootLoaderMode);

  // The port is open at this rate.
  void Open(Protocol protocol, uint32_t baud);
  void Close(const std::string& why);
  // Bytes read from the port; runs the engines on them.
  void Receive(const uint8_t* bytes, size_t count);
  // The time the page was asked for (NextTimerMs) is up.
  void OnTimer();
  // Milliseconds until OnTimer is wanted, or -1 for none.
  int32_t NextTimerMs();
  // The page pulsed the reset line (or could not: pulsed false).
  void ResetDone(bool pulsed);
  // "Program next board": another reset, another job.
  void NextBoard();

  PagePort& Port() { return port_; }
  Phase CurrentPhase() const { return phase_; }
  const OutputModel& Outputs() const { return outputs_; }
  // What changed since the last call, as one JSON object.
  std::string TakeView();

  // stk500::Events
  void InSync(uint32_t tries) override;
  void ChipIdentified(const stk500::Chip& chip) override;
  void TransferStarted(stk500::Memory memory, bool verify, uint32_t items) override;
  void ItemDone(stk500::Memory memory, bool verify, uint32_t index, uint32_t bytes) override;
  void TransferFinished(stk500::Memory memory, bool verify, uint32_t elapsedMs) override;
  void Finished(bool ok, const std::string& error) override;
  // EngineEvents
  void TransferStarted(Memory memory, uint32_t items) override;
  void ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) override;
  void TransferFinished(Memory memory, uint32_t elapsedMs) override;
  void ApplicationRunning() override;
  void TargetByte(uint8_t byte) override;
  // OutputListener
  void MessageAdded(const std::string& line) override;
  void MessagesCleared() override;

 private:
  void Pump();
  void BeginSync();
  void StartTransfer(const char* memory, bool verify, uint32_t items);
  void Fail(const std::string& why);
  bool FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem);
  bool EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem);

  PagePort port_;
  PageClock clock_;
  OutputModel outputs_;
  ImageFiles images_;
  TarvexEngine engine_;
  stk500::Engine stk500_;

  Protocol protocol_ = Protocol::Tarvex;
  uint32_t baud_ = 115200;
  Phase phase_ = Phase::Closed;
  bool hasFile_[2] = {false, false};
  std::string fileName_[2];
  bool heardTarvex_ = false;
  std::optional<uint32_t> listenEnd_;  // auto
  std::optional<uint32_t> settleEnd_;  // after the reset pulse
  std::optional<uint32_t> stkTimer_;   // what the STK500v1 engine asked for
  uint32_t served_ = 0;                // targets or boards done
  uint32_t failed_ = 0;
  std::string verdict_;
  TransferView transfer_;

  // For TakeView: what the page has not seen yet.
  bool cleared_ = false;
  std::vector<std::string> newMessages_;
};

}  // namespace tarvex::web
