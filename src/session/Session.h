#pragma once
// One board session: what the operator asked for, the protocol that serves it
// (ours, a host-led one such as STK500v1, or whichever answers), its progress, the target's facts and
// the verdict with its report. Standard library only. The window and the command
// line differ only in where the request comes from and how they show what the
// session tells them; the link drives it as its LinkClient.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BoardBook.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "Ports.h"
#include "Progress.h"
#include "RunReport.h"
#include "HostJob.h"
#include "Protocols.h"
#include "Avr109Codec.h"
#include "Stk500v1Codec.h"
#include "Stk500v2Codec.h"
#include "TarvexEngine.h"

namespace tarvex {

// A line pulsed to reset a board whose adapter wires it to the chip's reset.
enum class ResetLine { Dtr, Rts };

// What the operator wants done: program the board, read its memories back, or
// compare them with the files. Reading and comparing never write, and only an
// host-led bootloader can do them.
enum class Action { Program, Read, Verify };

// Why our own bootloader serves neither Read nor Verify, and what to do instead.
std::string CannotReadText();

struct SessionRequest {
  Action action = Action::Program;
  Protocol protocol = Protocol::Tarvex;
  bool flash = false;   // the files are named in the session's ImageFiles (Read: the memories read)
  bool eeprom = false;
  bool lockBits = false;
  LockSelection lockChoice;
  // Lock bits asked of a host-led board: false fails the board (the command line's
  // -l), true says once in the log that they are not set and goes on (the window's box).
  bool lockBitsBestEffort = false;
  bool verify = true;    // Host-led: read every written page back
  std::string part;      // Host-led: the chip the signature must be; empty: the signature says
  uint32_t baud = 115200;
  // Host-led: the line pulsed before the sync (DTR when none is named).
  std::optional<ResetLine> resetLine;
  // Targets to serve before the session ends (0: until stopped). Host-led: after a
  // board the next is reset (the line pulsed, or the port reopened) and synced with
  // until one answers, within silenceMs; with waitForNextBoard, on Restart() instead.
  int count = 0;
  // Host-led: after a board, wait for Restart() (the window) instead of ending.
  bool waitForNextBoard = false;
  // Ours: when no target of ours has spoken for this long, say what an Arduino-class
  // board needs (it waits to be asked) and go on waiting; 0: never.
  uint32_t arduinoHintMs = 0;
  // Host-led, board after board: the next board comes with its port's return (a USB
  // board unplugged, the next plugged in); a port that stays is not reset.
  bool nextByReplug = false;
  // Ours: the text sent once the port is open (-r).
  std::optional<std::string> resetText;
  // Ours: a target that says nothing for this long fails, and so does a port
  // where none speaks; 0: wait for ever.
  uint32_t silenceMs = 0;
  // For the messages: the port, where the rate came from, and how the front end
  // names what the advice points to.
  std::string portName;
  std::string baudSource = "default";
  // The protocol and where it came from, for the waiting line ("protocol auto (--protocol)");
  // empty: not said.
  std::string protocolNote;
  std::string baudControl = "-b";
  std::string resetControls = "-r or --reset-line dtr|rts";
  std::string autoControl = "--protocol auto";
  std::string protocolControl = "--protocol";  // how the front end chooses one: "--protocol stk500v1"
  std::string tarvexControl = "--protocol tarvex";
  std::string lockControl = "-l";
  std::string imageControls = "-f FILE or -e FILE beside -l";  // how the front end gives an image with them
  std::string partControl = "-p";  // empty: the front end cannot name a chip
};

// Lock bits with neither a flash nor an EEPROM image, over our protocol (request.flash
// and .eeprom: an image is to be programmed). Our bootloader takes lock bits only from
// a host that has sent it a page or a record: a lock byte alone is what noise on the
// line can make, so it takes nothing, sends no "@" and starts its application. What to
// tell the operator, or nothing when the request is not such.
std::optional<std::string> LockBitsAloneRefusal(const SessionRequest& request);
// Why lock bits were held back from a target of ours that got no page or record first.
std::string LockBitsWithheldText();

// Where a session stands, beside the words of its status line.
enum class SessionStage {
  WaitingForTarget,  // listening for a target of ours (and Auto's half second)
  Syncing,           // a host-led board reset and synced with
  InSync,            // a host-led board answered: its signature is read
  WaitingForNext,    // a target was served; the next is awaited
};

// What the log says when a reset pulse could not be given: why, and what to do.
std::string ResetPulseFailedText(const std::string& why, ResetLine line);

// What a front end with the window's controls asks (the window, the page): every page
// read back, lock bits over a host-led protocol said to be impossible and the board served all
// the same, the next board on the operator's word, and advice that names the boxes.
SessionRequest WindowRequest();

// How to ask a port whether the protocol's bootloader listens there (its sync, which
// writes nothing); none for a protocol whose board speaks first (ours, Auto).
std::optional<BootloaderProbe> ProbeFor(Protocol protocol);

// A board that must be touched into its bootloader (AVR109 over USB) and whose port may
// then change: what the front end tells the operator.
std::string TouchedText(const std::string& port);
std::string FollowedText(const std::string& touched, const std::string& found, bool sameName);
// No bootloader's port appeared after the touch: why that may be, and what to do.
std::string NoBootloaderPortText(const std::string& port, uint32_t waitedMs, const std::string& portsControl);
// The bootloader's port closed: the sketch's port is back, or not within waitedMs.
std::string SketchBackText(const std::string& port);
std::string SketchNotBackText(const std::string& port, uint32_t waitedMs);

// Where the bootloader's README is: installed with the docs, or in the source tree.
std::string FirmwareReadmePath();

// What the session tells the front end; all default to nothing.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  // A stage of the run for a status line ("waiting for a target", "resetting the board").
  virtual void StageChanged(SessionStage /*stage*/, const std::string& /*text*/) {}
  // Something the operator should hear of at once (a reset line that is not there).
  virtual void Notice(const std::string& /*text*/) {}
  // A transfer's figures moved; milestone: it started or ended.
  virtual void ProgressChanged(const Progress& /*progress*/, bool /*milestone*/) {}
  // A board the session never reached (a host-led bootloader that never answered its
  // sync), with why, when the session goes on to the next (the window's Reset
  // button); the session's end says it otherwise.
  virtual void BoardNotReached(Failure /*failure*/, const std::string& /*message*/) {}
  // Read: every byte of the memories asked for (empty: not asked), before the board
  // is judged. False, with the reason, fails the board: what was read could not be kept.
  virtual bool BoardRead(const std::vector<uint8_t>& /*flash*/, const std::vector<uint8_t>& /*eeprom*/,
                         std::string& /*why*/) {
    return true;
  }
  // A target's run was judged (its report carries the verdict).
  virtual void TargetJudged(const TargetReport& /*report*/) {}
  // The session is over (the count served, a board done, a failure that ends it).
  // failure says why it ended early (None: as planned; a target's own failure is in
  // its report); message is what to tell that no report said.
  virtual void SessionEnded(Failure /*failure*/, const std::string& /*message*/) {}
};

// What the session asks of its link beyond bytes and time.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Pulses the line for ms; false, with the reason, when the port has no such line.
  virtual bool PulseResetLine(ResetLine line, uint32_t ms, std::string& why) = 0;
  // The rate the line stands at.
  virtual uint32_t LineBaud() const = 0;
  // Closes the port and opens it again at baud (Auto's next rate, or the next board's
  // reset where the port has no line to pulse: the open resets a board whose adapter
  // raises DTR as the port opens). The host calls
  // Session::LineReopened() once the line stands at the new rate, from inside this
  // call or later; nothing is served meanwhile.
  virtual void ReopenLine(uint32_t baud) = 0;
  // Board after board with a board started by a touch (AVR109 over USB): the next board
  // is the host's to find: it closes the port, watches for the next board (again: the one
  // left plugged counts as well), touches and follows it, and calls Session::PortBack()
  // with the bootloader's port open, or PortStayedAway() / PortStayed() when --timeout passes.
  virtual void AwaitTouchedBoard(bool /*again*/) {}
};

class Session : public LinkClient, private EngineEvents, private hostled::Events {
 public:
  // --protocol auto: how long one of our targets has to speak first.
  static constexpr uint32_t kAutoListenMs = 500;
  // Auto: a reset this recent still serves the next try at the same rate (the shortest
  // time-out of the bootloaders tried, the Mega 2560's, is about 0.85 s).
  static constexpr uint32_t kProbeFreshMs = 700;
  // Auto: the least wait for a sync's answer once its bootloader should be listening.
  static constexpr uint32_t kProbeMarginMs = 100;
  // Ours: the default wait before saying what an Arduino-class board needs.
  static constexpr uint32_t kArduinoHintMs = 3000;
  // After a reset pulse the first sync waits for the chip's start-up (16K CK + 65 ms
  // with the usual crystal fuses), so it reaches a bootloader, not a chip in reset.
  static constexpr uint32_t kResetSettleMs = 100;
  // A host-led board that was left restarts into its application (Optiboot: by its
  // watchdog, 16 ms after its answer): the next board's reset comes after that.
  static constexpr uint32_t kLeaveMs = 60;
  static constexpr uint32_t kResetPulseMs = 50;

  Session(BytePort& port, LinkTimer& timer, Clock& clock, SessionHost& host, OutputModel& outputs,
          ImageFiles& images);
  ~Session() override;

  // Set before the link opens; the options the window changes on the fly also act at once.
  void SetRequest(const SessionRequest& request);
  // What the request asks that our protocol refuses before any byte (LockBitsAloneRefusal,
  // with the files as named now); nothing when it can be served.
  std::optional<std::string> RefusedUpFront() const;
  const SessionRequest& Request() const { return request_; }
  void SetListener(SessionListener* listener) { listener_ = listener; }
  // The bench's book: numbers and records each board (none: neither). Set before the link opens.
  void SetBook(BoardBook* book);

  // The window's options while it runs.
  void SetFlashEnabled(bool on);
  void SetEepromEnabled(bool on);
  void SetLockBitsEnabled(bool on);
  void SetLockChoice(const LockSelection& choice);
  // A numbered board always gets a fresh reading, so its number is the only change.
  void SetReloadFlashFiles(bool on) { tarvex_.SetReloadFlashFiles(on || place_.has_value()); }
  // Counts from the next open or Restart().
  void SetProtocol(Protocol protocol) { request_.protocol = protocol; }
  // The window's Protocol box while the port is open: a board in progress is served to
  // its end the way it began; the next one the new way (ours is listened for at once,
  // host-led ones and Auto start with the Reset button).
  void ChangeProtocol(Protocol protocol);
  // The monitor window's bytes, written as they stand.
  void Send(const uint8_t* bytes, uint32_t count) { tarvex_.SendBytes(bytes, count); }

  // The Reset button and -r. Ours: ends a running transfer and sends the text.
  // Host-led: pulses the reset line and programs the next board. True when
  // something went out.
  bool Reset(const std::string& text);
  // Serves the next host-led board, as after a reset.
  void Restart();
  // The operator stopped, or the port went away under the session: the running
  // target fails with this, and the session ends.
  void Interrupt(const std::string& why);
  // True when nothing was lost: the session had ended, or a host-led board took its
  // port with it as it left programming mode (a USB board does); it is then judged as
  // having left.
  bool PortLost(Failure failure, const std::string& why);
  // The host has opened the line again as ReopenLine() asked; ok false: it could not
  // (why says so), and the session ends as a port that failed.
  void LineReopened(bool ok, const std::string& why);
  // Host-led, board after board: the port went away between boards (a USB board
  // unplugged), came back (the next one plugged in: its open reset it), or stayed away.
  bool BetweenBoards() const { return nextBoard_ && !inSync_ && !ended_; }
  void PortAway();
  void PortBack();
  void PortStayedAway(uint32_t ms);
  // Replug: the board that was served never left its port within ms.
  void PortStayed(uint32_t ms);

  // The monitor window: while on, received bytes go to the sink. With ours they go
  // there instead of the dispatcher; a host-led run goes on and they are shown too.
  void MonitorOn(std::function<void(uint8_t byte)> sink);
  void MonitorOff();
  bool MonitorActive() const { return static_cast<bool>(monitor_); }

  // LinkClient
  void LinkStarted() override;
  void LinkOpened() override;
  void LinkStopped() override;
  bool PortOpen() const override { return tarvex_.PortOpen(); }
  bool Serving() const override { return tarvex_.Serving(); }
  bool HasWork() const override { return !hostRunning_ && tarvex_.HasWork(); }
  void Serve() override;
  void TimeUp() override;

  // --- views ---------------------------------------------------------------------------
  // The protocol now speaking: Auto until one was chosen.
  Protocol Speaking() const { return speaking_; }
  bool Ended() const { return ended_; }
  // Auto: the half second in which one of our targets may speak first.
  bool Listening() const { return wait_ == Wait::Listen; }
  // Host-led: the board is being reset, its sync not yet begun.
  bool Resetting() const { return wait_ == Wait::Settle; }
  // Host-led: a board is being served (from its reset to its end).
  bool BoardRunning() const { return hostRunning_ && (wait_ == Wait::Settle || job_.Running()); }
  int Served() const { return served_; }
  // Auto: what it found, once a bootloader answered (ours: at the line's rate).
  std::optional<uint32_t> FoundBaud() const { return foundBaud_; }
  // The Tarvex engine, for the views the lock-bit form and the tests read.
  const TarvexEngine& Tarvex() const { return tarvex_; }
  const Progress& CurrentProgress() const { return progress_; }

 private:
  // EngineEvents (ours)
  bool TransferStarting(Memory memory) override;
  void TransferStarted(Memory memory, uint32_t items) override;
  void ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) override;
  void TransferFinished(Memory memory, uint32_t elapsedMs) override;
  void RequestDeclined(Memory memory, LoadOutcome why) override;
  void LockBitsSent(uint8_t lockByte) override;
  void ApplicationRunning() override;
  void DeviceUnknown(uint8_t code) override;
  void TargetByte(uint8_t byte) override;

  // hostled::Events
  void InSync(uint32_t tries) override;
  void ChipIdentified(const Chip& chip) override;
  void TransferStarted(Memory memory, bool verify, uint32_t items) override;
  void ItemSending(Memory memory, bool verify, uint32_t index, uint32_t address) override;
  void ItemDone(Memory memory, bool verify, uint32_t index, uint32_t bytes) override;
  void TransferFinished(Memory memory, bool verify, uint32_t elapsedMs) override;
  void Finished(bool ok, const std::string& error) override;

  enum class Wait { None, Start, Listen, Settle, Silence, Reopen, Leave };
  // How a host-led board is reset: the first (a failed pulse said), a next one on a
  // port that stayed (pulsed, else the port reopened), one whose port was just opened.
  enum class BoardReset { First, Next, Opened };

  void Begin();
  void OnSilence();
  void BeginTarget(Protocol protocol);
  void Requested();
  bool PulseReset(ResetLine line);
  void EndTarget(RunEnd end, Failure failure, const std::string& why);
  void Listen();
  void StartProbes();
  void NextProbe();
  void Reopen(uint32_t baud, std::function<void()> then);
  bool ProbePulse();
  void ProbeFrom(bool reset);
  std::string TriesText() const;
  void ArduinoHint();
  void StartHostLed(BoardReset how = BoardReset::First);
  void AwaitNextBoard();
  bool MoreBoards() const {
    return RowOf(request_.protocol).boardAfterBoard && request_.count != 1 &&
           (request_.count == 0 || served_ < request_.count);
  }
  hostled::Codec& CodecFor(Protocol protocol);
  void Sync();
  void End(Failure failure, const std::string& message);
  void Judge(RunEnd end, Failure failure, const std::string& why, TargetReport& report, const RunRequest& asked);
  void WaitFor(Wait wait, uint32_t ms);
  void Rearm();
  void Stage(SessionStage stage, const std::string& text);
  std::string ProtocolNote() const;
  bool BoardInProgress() const;
  void NextBoard();
  void ShowProgress(bool milestone);
  std::string NoTargetAdvice() const;
  std::string NoSyncAdvice() const;
  std::string BoardFamilies() const;
  RunRequest Asked() const;
  bool FlashPages(const Chip& chip, std::vector<hostled::Block>& pages, std::string& problem);
  bool EepromBytes(std::vector<hostled::Block>& bytes, std::string& problem);
  uint32_t ImageBytesPerItem(Memory memory) const;
  bool Writes() const { return request_.action == Action::Program; }
  bool RefusedForReading();
  // LockBitsAloneRefusal for the request as it stands, served as protocol.
  std::optional<std::string> LockBitsAlone(Protocol protocol) const;
  // Says a refusal in the log and on the status line, and before a target as a notice.
  void SayRefusal(const std::string& text, bool notice);
  // The book's two hooks: before a board's first byte (the number taken and written
  // into the tables or blocks), and after its verdict.
  bool BeginBoard(BoardStart& start, std::string& why);
  bool BeginHostBoard(std::vector<hostled::Block>& flash, std::vector<hostled::Block>& eeprom, std::string& why);
  void StopUntraced(const std::string& why);
  std::optional<std::string> PlaceOutside() const;

  BytePort& port_;
  LinkTimer& timer_;
  Clock& clock_;
  SessionHost& host_;
  OutputModel& outputs_;
  ImageFiles& images_;
  SessionListener* listener_ = nullptr;
  SessionListener noListener_;
  TarvexEngine tarvex_;
  hostled::HostJob job_;
  hostled::Stk500v1Codec stk500v1_;
  hostled::Stk500v2Codec stk500v2_;
  hostled::Avr109Codec avr109_;

  SessionRequest request_;
  Protocol speaking_ = Protocol::Tarvex;
  std::function<void(uint8_t)> monitor_;
  bool ended_ = false;
  bool heardTarvex_ = false;  // a device code or a request of ours was heard
  bool heardTarvexLate_ = false;  // a device code of ours before the host-led sync
  std::optional<Failure> abortFailure_;
  bool hostRunning_ = false;  // the host-led job has the port's bytes
  bool inSync_ = false;
  int served_ = 0;

  // The one timer of the link, shared: the session's own wait and the host-led
  // job's deadline, whichever comes first.
  Wait wait_ = Wait::None;
  uint32_t waitDue_ = 0;
  bool hostTimerArmed_ = false;
  uint32_t hostDue_ = 0;
  uint32_t lastHeard_ = 0;
  bool hintArmed_ = false;
  uint32_t hintDue_ = 0;

  // Auto's tries: which is on, the board's last reset (the port's open, a reopen, a
  // pulse) and whether one is known, the rate ours is listened for at.
  std::vector<ProbeTry> tries_;
  size_t tryIndex_ = 0;
  bool probing_ = false;
  bool resetKnown_ = false;
  uint32_t resetAt_ = 0;
  uint32_t autoStart_ = 0;
  bool pulseRefused_ = false;
  uint32_t openBaud_ = 0;
  std::optional<uint32_t> foundBaud_;
  std::function<void()> afterReopen_;
  // Host-led, board after board: the next board is being reset and synced with (a
  // sync not answered is no failure), until nextDue_ when armed.
  bool nextBoard_ = false;
  bool nextArmed_ = false;
  uint32_t nextDue_ = 0;

  BoardBook* book_ = nullptr;
  std::optional<SerialPlace> place_;
  bool boardBegun_ = false;            // the current board's record is begun
  std::vector<uint8_t> boardNumber_;   // its number's bytes
  std::optional<Chip> boardChip_;      // host-led: the chip its signature named
  std::optional<std::string> untraced_;  // why the book could not begin the board
  // Ours: the memory not yet asked for, read aside for the record.
  OutputModel asideOutputs_;
  std::unique_ptr<ImageFiles> aside_;

  std::optional<TargetReport> current_;
  uint32_t targetStart_ = 0;
  Memory activeMemory_ = Memory::Flash;
  bool transferActive_ = false;
  bool requested_ = false;  // the current target has asked for something
  bool deviceNoticed_ = false;  // the notice of an unknown device code, once a target
  bool verified_[2] = {false, false};  // host-led: flash, EEPROM read back
  uint32_t itemBytes_ = 0;     // ours: the size of the item in flight
  uint64_t ackedBytes_ = 0;
  Progress progress_;
};

}  // namespace tarvex
