/*
 * Runs one programming session over an open link. Opening the link resets the run's state and
 * schedules the first step; after that, received bytes and timer calls move it forward, with
 * stkRunning_ deciding which of two engines gets the bytes. The engines call back with events that
 * fill one report in current_, which is judged, counted in served_ and passed to the listener. The
 * session's own wait and the STK500v1 engine's deadline share one timer. The request must be set
 * before the link opens, because opening copies the protocol from it, and ended_ stops later steps
 * until a restart or a new open.
 */
#include "Session.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Codes.h"
#include "TarvexPaths.h"

namespace tarvex {
namespace {

const char* LineName(ResetLine line) { return line == ResetLine::Dtr ? "DTR" : "RTS"; }

// Whatever is not flash becomes EEPROM. The result also serves as the index into the report's
// per-memory arrays.
Memory ReportMemory(stk500::Memory memory) {
  return memory == stk500::Memory::Flash ? Memory::Flash : Memory::Eeprom;
}

// The engine uses one verify flag both for reading a board out and for comparing it, so the action
// picks the word: with the flag set, flash is "flash read" under Read and "flash verify" under
// Program or Verify.
std::string TransferName(stk500::Memory memory, bool verify, Action action) {
  const std::string name = memory == stk500::Memory::Flash ? "flash" : "EEPROM";
  if (!verify) return name;
  return name + (action == Action::Read ? " read" : " verify");
}

RunAction ReportAction(Action action) {
  switch (action) {
    case Action::Program: return RunAction::Program;
    case Action::Read: return RunAction::Read;
    case Action::Verify: return RunAction::Verify;
  }
  // Reached only by a value outside the enumerators, which C++ allows an enum to hold.
  return RunAction::Program;
}

// Turns the engine's fault into the session's wider set of failures. An abort maps to Interrupted
// here, which is why Finished() prefers abortFailure_: only that tells a lost port from an
// operator's stop.
Failure FailureOf(stk500::Fault fault) {
  switch (fault) {
    case stk500::Fault::None: return Failure::None;
    case stk500::Fault::UnknownPart: return Failure::UnknownPart;
    case stk500::Fault::WrongSignature: return Failure::WrongSignature;
    case stk500::Fault::UnknownSignature: return Failure::UnknownSignature;
    case stk500::Fault::Image: return Failure::Image;
    case stk500::Fault::NoSync: return Failure::NoTarget;
    case stk500::Fault::NoAnswer: return Failure::NoAnswer;
    case stk500::Fault::BadAnswer: return Failure::BadAnswer;
    case stk500::Fault::VerifyFailed: return Failure::VerifyFailed;
    case stk500::Fault::NoEepromSupport: return Failure::NoEepromSupport;
    case stk500::Fault::Aborted: return Failure::Interrupted;
  }
  return Failure::BadAnswer;
}

std::string Seconds(uint32_t ms) {
  char text[32];
  // %g drops trailing zeros: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

}  // namespace

std::string CannotReadText() {
  return "our bootloader cannot read memory back: it takes the pages it asks for and checks each one on the way, "
         "but has no command that sends its memory. Program the board again to be sure of what it holds, or read "
         "the chip with an ISP programmer";
}

std::string ResetPulseFailedText(const std::string& why, ResetLine line) {
  return why + ": the " + LineName(line) + " pulse reset nothing; reset the board by hand";
}

// Fields not set here keep their defaults, so silenceMs and count stay 0: this session waits
// without a time-out and does not end after a number of targets.
SessionRequest WindowRequest() {
  SessionRequest request;
  request.verify = true;
  request.lockBitsBestEffort = true;  // the box says what it would do; the log says it cannot
  request.waitForNextBoard = true;    // the operator's button programs the next board
  request.baudSource = "the BaudRate box";
  request.baudControl = "the BaudRate box";
  request.resetControls = "the board's reset button";
  request.autoControl = "the Protocol box's Auto";
  request.tarvexControl = "the Protocol box's Tarvex";
  request.lockControl = "the Lock bits box";
  request.partControl.clear();  // no part box: the signature names the chip
  return request;
}

std::string FirmwareReadmePath() {
  // With an error_code the lookups do not throw on a file system error; such a path counts as
  // absent. When neither file exists the installed path is still returned, so the advice has a
  // place to name.
  std::error_code error;
  if (std::filesystem::exists(kInstalledFirmwareReadme, error)) return kInstalledFirmwareReadme;
  if (std::filesystem::exists(kSourceFirmwareReadme, error)) return kSourceFirmwareReadme;
  return kInstalledFirmwareReadme;
}

// listener_ starts at the session's own do-nothing listener, so the calls through it need no null
// test; a listener set later must not be null. The references are kept, so what they name must
// outlive the session.
Session::Session(BytePort& port, LinkTimer& timer, Clock& clock, SessionHost& host, OutputModel& outputs,
                 ImageFiles& images)
    : port_(port),
      timer_(timer),
      clock_(clock),
      host_(host),
      outputs_(outputs),
      images_(images),
      listener_(&noListener_),
      tarvex_(port, clock, outputs, images),
      stk500_(port, clock, outputs) {
  tarvex_.SetEvents(this);
  stk500_.SetEvents(this);
  // The engine's deadline is stored instead of being given straight to the timer, because the
  // session's own wait may fall due sooner; Rearm() picks the earlier. A request from an engine
  // that is no longer running disarms the deadline.
  stk500_.ArmTimer = [this](uint32_t ms) {
    stkTimerArmed_ = stk500_.Running();
    stkDue_ = clock_.NowMs() + ms;
    Rearm();
  };
}

// Detaches both engines first: they are members, destroyed after this body, and must not call back
// into a session that is going away.
Session::~Session() {
  tarvex_.SetEvents(nullptr);
  stk500_.SetEvents(nullptr);
}

void Session::SetRequest(const SessionRequest& request) {
  // Stored first, because Writes() below reads the action from request_.
  request_ = request;
  // Reading or comparing: a target of ours that asks is sent nothing.
  tarvex_.SetFlashEnabled(Writes() && request.flash);
  tarvex_.SetEepromEnabled(Writes() && request.eeprom);
  tarvex_.SetLockBitsEnabled(Writes() && request.lockBits);
  tarvex_.SetLockChoice(request.lockChoice);
}

void Session::SetFlashEnabled(bool on) {
  // Both copies change together: the engine acts on its own setting, while Asked() judges the
  // target by request_.
  request_.flash = on;
  tarvex_.SetFlashEnabled(on);
}

void Session::SetEepromEnabled(bool on) {
  request_.eeprom = on;
  tarvex_.SetEepromEnabled(on);
}

void Session::SetLockBitsEnabled(bool on) {
  request_.lockBits = on;
  tarvex_.SetLockBitsEnabled(on);
}

void Session::SetLockChoice(const LockSelection& choice) {
  request_.lockChoice = choice;
  tarvex_.SetLockChoice(choice);
}

RunRequest Session::Asked() const {
  RunRequest asked;
  asked.flash = request_.flash;
  asked.eeprom = request_.eeprom;
  // Goes by the protocol now speaking and not by the one requested, which may have been changed
  // for the next board while this one is served. For STK500v1 a Verify run counts as asking for
  // verification whatever request_.verify says, and a Read run as not asking.
  if (speaking_ == Protocol::Stk500v1) {
    // lock bits cannot be asked of it: said before the run
    asked.verify = request_.action == Action::Program ? request_.verify : request_.action == Action::Verify;
  } else {
    asked.lockBits = request_.lockBits;
  }
  return asked;
}

// ---------------------------------------------------------------------------
// The link

void Session::LinkStarted() { tarvex_.LinkStarted(); }

void Session::LinkOpened() {
  tarvex_.LinkOpened();
  // The rate the port was really opened at replaces the requested one, since the messages, the
  // progress figures and the STK500v1 job use it.
  request_.baud = host_.LineBaud();
  ended_ = false;
  // Restart() leaves this count alone, so it covers all boards since the link was opened.
  served_ = 0;
  heardTarvex_ = false;
  heardTarvexLate_ = false;
  stkRunning_ = false;
  inSync_ = false;
  abortFailure_.reset();
  current_.reset();
  speaking_ = request_.protocol;
  // Begins on the next turn of the event loop, outside the caller's open.
  WaitFor(Wait::Start, 0);
}

// Drops both deadlines along with the timer. No target is judged here; a port lost in the middle
// of a run is reported through PortLost().
void Session::LinkStopped() {
  tarvex_.LinkStopped();
  wait_ = Wait::None;
  stkTimerArmed_ = false;
  timer_.Cancel();
}

void Session::Serve() {
  if (!stkRunning_) {
    tarvex_.Serve();
    return;
  }
  uint8_t buffer[256];
  const int got = port_.Read(buffer, sizeof buffer);
  // A negative count is a read error: it is cleared and nothing is passed on.
  if (got < 0) {
    port_.ClearError();
    return;
  }
  for (int i = 0; i < got; ++i) {
    if (monitor_) monitor_(buffer[i]);
    // Looked at only before the sync, as later a plain data byte could have the same value as a
    // device code. A hit means one of our targets spoke after the listening had ended, which
    // NoSyncAdvice() turns into a better hint.
    if (!inSync_ && !heardTarvexLate_) {
      const auto code = LookupInfoCode(buffer[i]);
      heardTarvexLate_ = code && code->kind == CodeKind::Device;
    }
  }
  // Before the sync and after the board is done, what arrives is noise.
  if (got > 0 && stk500_.Running()) stk500_.Receive(buffer, static_cast<size_t>(got));
}

void Session::MonitorOn(std::function<void(uint8_t byte)> sink) {
  // Copied before the move below empties it. Both sides need the sink, because either the session
  // or the Tarvex engine may be the one reading the port.
  monitor_ = sink;
  tarvex_.MonitorOn(std::move(sink));
}

void Session::MonitorOff() {
  monitor_ = nullptr;
  tarvex_.MonitorOff();
}

// ---------------------------------------------------------------------------
// Time

void Session::WaitFor(Wait wait, uint32_t ms) {
  // There is one wait at a time: a new one replaces whatever was pending.
  wait_ = wait;
  waitDue_ = clock_.NowMs() + ms;
  Rearm();
}

// Sets the shared timer to the earlier of the two deadlines, or cancels it when neither is armed.
// It must run after a deadline is set, or the timer keeps its old time.
void Session::Rearm() {
  const uint32_t now = clock_.NowMs();
  std::optional<int64_t> next;
  const auto consider = [&](uint32_t due) {
    // The signed difference stays right when the millisecond counter wraps: with now at 0xFFFFFFF0
    // and due at 0x54, the subtraction gives 100. It holds for deadlines less than 2^31 ms away,
    // about 24 days.
    const int64_t left = static_cast<int32_t>(due - now);
    if (!next || left < *next) next = left;
  };
  if (wait_ != Wait::None) consider(waitDue_);
  if (stkTimerArmed_) consider(stkDue_);
  if (!next) {
    timer_.Cancel();
    return;
  }
  // An overdue deadline fires at once. Without the clamp, -5 would turn into a wait of over four
  // billion milliseconds.
  timer_.Arm(static_cast<uint32_t>(*next < 0 ? 0 : *next));
}

// One timer serves two deadlines, so both are tested: either, both or, after an early call,
// neither may be due.
void Session::TimeUp() {
  const uint32_t now = clock_.NowMs();
  if (stkTimerArmed_ && static_cast<int32_t>(stkDue_ - now) <= 0) {
    // Cleared before the call, because the engine may arm its next deadline from inside OnTimer()
    // and clearing afterwards would lose it.
    stkTimerArmed_ = false;
    stk500_.OnTimer();
  }
  if (wait_ != Wait::None && static_cast<int32_t>(waitDue_ - now) <= 0) {
    const Wait due = wait_;
    // Cleared before the step runs for the same reason: most steps set the next wait themselves.
    wait_ = Wait::None;
    switch (due) {
      case Wait::Start: Begin(); break;
      case Wait::Listen:
        // The end of Auto's listening decides the protocol: with no device code or request of ours
        // heard, the board is taken for an STK500v1 one. Otherwise the session stays with ours and
        // starts counting silence.
        if (!ended_ && !heardTarvex_) {
          current_.reset();  // whatever was heard was not a target of ours
          StartStk500();
        } else if (request_.silenceMs > 0) {
          WaitFor(Wait::Silence, request_.silenceMs);
        }
        break;
      case Wait::Settle: Sync(); break;
      case Wait::Silence: {
        // The wait is not moved for each byte, so on expiry the real quiet time is worked out.
        // With silenceMs at 30000 and a last byte at 20000, the expiry at 30000 finds 10000 ms of
        // quiet and waits 20000 more.
        const uint32_t quiet = now - lastHeard_;
        if (quiet < request_.silenceMs) WaitFor(Wait::Silence, request_.silenceMs - quiet);
        else OnSilence();
        break;
      }
      case Wait::None: break;
    }
  }
  // Covers the deadline that was not yet due and whatever the steps above have set.
  Rearm();
}

// ---------------------------------------------------------------------------
// The run

void Session::Stage(const std::string& text) { listener_->StageChanged(text); }

std::string Session::ProtocolNote() const {
  return request_.protocolNote.empty() ? std::string() : ", " + request_.protocolNote;
}

// A failed pulse does not end the run, since the operator can still reset the board by hand. It
// goes to the log and to the listener, and the result lets StartStk500() skip the settling time.
bool Session::PulseReset(ResetLine line) {
  std::string why;
  if (!host_.PulseResetLine(line, kResetPulseMs, why)) {
    const std::string text = ResetPulseFailedText(why, line);
    outputs_.AddMessage(text);
    listener_->Notice(text);
    return false;
  }
  return true;
}

void Session::Begin() {
  // Begin() usually comes from the timer, so the session may have ended or the port closed since
  // it was scheduled.
  if (ended_ || !tarvex_.PortOpen()) return;
  if (speaking_ == Protocol::Stk500v1) {
    StartStk500();
    return;
  }
  // Here a line is pulsed only when one was named; StartStk500() falls back to DTR. The pulse and
  // the text come before lastHeard_ is set, so the silence is counted from after them.
  if (request_.resetLine) PulseReset(*request_.resetLine);
  if (request_.resetText) tarvex_.ResetTransfer(*request_.resetText);
  lastHeard_ = clock_.NowMs();
  Stage("waiting for a target at " + std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" +
        ProtocolNote());
  // Auto needs a bounded listen to choose a protocol. With ours chosen and silenceMs at 0 no wait
  // is set, and the session simply stays ready for bytes.
  if (speaking_ == Protocol::Auto) {
    WaitFor(Wait::Listen, kAutoListenMs);
  } else if (request_.silenceMs > 0) {
    WaitFor(Wait::Silence, request_.silenceMs);
  }
}

void Session::Restart() {
  if (!tarvex_.PortOpen()) return;
  ended_ = false;
  abortFailure_.reset();
  // When ours was speaking and is still wanted, clearing the flags above is enough: the target
  // leads, and the engine goes on listening. Any other case drops the old run's state and begins
  // anew.
  if (speaking_ != Protocol::Tarvex || request_.protocol != Protocol::Tarvex) {
    wait_ = Wait::None;  // Auto's listening ends with it
    speaking_ = request_.protocol;
    stkRunning_ = false;
    heardTarvex_ = false;
    current_.reset();
    Begin();
  }
}

void Session::ChangeProtocol(Protocol protocol) {
  request_.protocol = protocol;
  // With a board in progress only the request changes; speaking_ stays as it is until NextBoard()
  // or Reset() acts on the difference.
  if (!BoardInProgress()) Restart();
}

bool Session::BoardInProgress() const {
  if (speaking_ == Protocol::Stk500v1) return stkRunning_ && stk500_.Running();
  // A current target alone proves nothing, as TargetByte() creates one for noise too; it counts
  // once it has asked for something.
  return current_.has_value() && requested_;
}

// After an STK500v1 board: ours, when chosen meanwhile, is listened for at once.
void Session::NextBoard() {
  if (request_.protocol == Protocol::Tarvex) Restart();
}

bool Session::Reset(const std::string& text) {
  // STK500v1 now, or chosen while one of ours was served: the next board starts here.
  if ((speaking_ == Protocol::Stk500v1 || request_.protocol != speaking_) && tarvex_.PortOpen()) {
    // Aborted before Restart(), which clears current_: Finished() needs it to report the
    // unfinished board. abortFailure_ stays empty, so the failure comes from the engine's own
    // fault.
    if (stk500_.Running()) stk500_.Abort("reset before the board was done");
    outputs_.AddMessage("Reset has been send");
    Restart();
    return true;
  }
  return tarvex_.ResetTransfer(text);
}

void Session::StartStk500() {
  wait_ = Wait::None;
  speaking_ = Protocol::Stk500v1;
  // From here Serve() takes the bytes away from the Tarvex engine, although this engine starts
  // only in Sync(); bytes in between are dropped after the monitor and the late-target check have
  // seen them.
  stkRunning_ = true;
  inSync_ = false;
  heardTarvexLate_ = false;
  verified_[0] = verified_[1] = false;
  if (request_.lockBits) {
    const std::string text = "cannot be set through an STK500v1 bootloader";
    // Decided before the reset pulse, so a refused request leaves the board undisturbed.
    if (!request_.lockBitsBestEffort) {
      End(Failure::Unsupported, request_.portName + ": lock bits (" + request_.lockControl + ") " + text);
      return;
    }
    outputs_.AddMessage("Lock bits " + text + ": not sent");
  }
  // These boards reset by the line their adapter wires to the chip, DTR as a rule.
  const ResetLine line = request_.resetLine.value_or(ResetLine::Dtr);
  // Without a pulse no chip is starting up, so the settling time is 0 and the sync follows on the
  // next timer call.
  pulsed_ = PulseReset(line);
  const std::string rate =
      " at " + std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" + ProtocolNote();
  Stage(pulsed_ ? std::string("resetting the board (") + LineName(line) + ") and syncing" + rate : "syncing" + rate);
  WaitFor(Wait::Settle, pulsed_ ? kResetSettleMs : 0);
}

void Session::Sync() {
  if (ended_ || !stkRunning_) return;
  stk500::Job job;
  job.part = request_.part;
  job.partControl = request_.partControl;
  job.verify = request_.verify;
  job.baud = request_.baud;
  job.plan = request_.action == Action::Read     ? stk500::Plan::Read
             : request_.action == Action::Verify ? stk500::Plan::Compare
                                                 : stk500::Plan::Program;
  // Reading needs only to know which memories are wanted. The other plans get functions that
  // deliver the data, because the flash pages cannot be cut before the chip, and with it the page
  // size, is known.
  if (request_.action == Action::Read) {
    job.readFlash = request_.flash;
    job.readEeprom = request_.eeprom;
  } else {
    if (request_.flash) {
      // The functions capture the session; the engine that calls them is its member. A memory not
      // asked for leaves its function unset.
      job.flash = [this](const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
        return FlashPages(chip, pages, problem);
      };
    }
    if (request_.eeprom) {
      job.eeprom = [this](const stk500::Chip&, std::vector<stk500::Block>& bytes, std::string& problem) {
        return EepromBytes(bytes, problem);
      };
    }
  }
  targetStart_ = clock_.NowMs();
  stk500_.Start(job);
}

// The image layer reads the files as for our protocol (the end-of-file rule
// included), for the chip's page size.
bool Session::FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
  const LoadOutcome outcome = images_.LoadFlashHex(FileAnnouncement::Open, true, chip.pageBytes);
  if (outcome != LoadOutcome::Read) {
    // The loader returns just an outcome, so the last line of the log is taken as the detailed
    // reason and added to the problem text.
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the flash file " + images_.FileName(ImageKind::Flash) + " does not fit the " + std::string(chip.name) +
              (last.empty() ? std::string() : ": " + last);
    return false;
  }
  stk500::AppendFlashPages(images_, chip.pageBytes, pages);
  return true;
}

// Works as FlashPages() does, but needs no chip, since EEPROM data is not cut into pages.
bool Session::EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem) {
  const LoadOutcome outcome = images_.LoadEepromHex(FileAnnouncement::Open, true);
  if (outcome != LoadOutcome::Read) {
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the EEPROM file " + images_.FileName(ImageKind::Eeprom) + " could not be read" +
              (last.empty() ? "" : ": " + last);
    return false;
  }
  stk500::AppendEepromBytes(images_, bytes);
  return true;
}

// Opens a fresh report for a target that may still prove to be noise: requested_ stays false until
// it asks for something. It is numbered served_ + 1, so the first is 1.
void Session::BeginTarget(RunProtocol protocol) {
  current_.emplace();
  current_->protocol = protocol;
  current_->action = ReportAction(request_.action);
  current_->number = served_ + 1;
  targetStart_ = clock_.NowMs();
  transferActive_ = false;
  requested_ = false;
}

void Session::Judge(RunEnd end, Failure failure, const std::string& why, TargetReport& report,
                    const RunRequest& asked) {
  report.failure = failure;
  JudgeTarget(asked, end, why, report);
  // Failed targets count too. Raised before the listener is told, so Served() already includes
  // this one during the callback.
  ++served_;
  listener_->TargetJudged(report);
}

void Session::EndTarget(RunEnd end, Failure failure, const std::string& why) {
  if (!current_) return;
  // Copied and cleared before judging, so a listener that looks at the session finds no target in
  // progress.
  TargetReport report = *current_;
  current_.reset();
  transferActive_ = false;
  report.ms = clock_.NowMs() - targetStart_;
  report.device = outputs_.Field(TargetField::Device);
  if (report.pageSize == 0) report.pageSize = tarvex_.PageSize();
  Judge(end, failure, why, report, Asked());
  // A started application is the one ending after which the session carries on; for the others the
  // caller ends it. With count at 3, the third target to get this far ends the session.
  if (end != RunEnd::ApplicationRunning) return;
  Stage("waiting for the next target");
  if (request_.count > 0 && served_ >= request_.count) End(Failure::None, std::string());
}

void Session::End(Failure failure, const std::string& message) {
  // The first ending wins: a later call changes nothing and the listener is told once.
  if (ended_) return;
  ended_ = true;
  wait_ = Wait::None;
  stkTimerArmed_ = false;
  timer_.Cancel();
  listener_->SessionEnded(failure, message);
}

void Session::OnSilence() {
  if (ended_) return;
  const std::string s = Seconds(request_.silenceMs);
  const std::string& port = request_.portName;
  if (current_ && !requested_) current_.reset();  // it was never a target
  if (current_) {
    const std::string what = transferActive_ ? std::string(" during the ") + MemoryName(activeMemory_) : std::string();
    EndTarget(RunEnd::Silent, Failure::Silent,
              "the target went silent for " + s + what + ": is the cable still connected?");
    End(Failure::Silent, std::string());
    return;
  }
  // With nobody served, silence is a failure with advice. With no set count it is a normal end;
  // with one, such as 1 of 3 served, the missing boards make it a failure.
  if (served_ == 0) {
    End(Failure::NoTarget, NoTargetAdvice());
  } else if (request_.count == 0) {
    End(Failure::None, port + ": no further target within " + s + ", " + std::to_string(served_) + " served");
  } else {
    End(Failure::NoFurtherTarget, "no further target answered on " + port + " within " + s + " (" +
                                      std::to_string(served_) + " of " + std::to_string(request_.count) +
                                      " served): is the next board reset?");
  }
}

void Session::Interrupt(const std::string& why) { PortLost(Failure::Interrupted, why); }

void Session::PortLost(Failure failure, const std::string& why) {
  if (ended_) return;
  if (stkRunning_ && stk500_.Running()) {
    // Set before Abort(), because Finished() reads it, both for the failure to report and as the
    // sign that the session is ended by the call below and not there.
    abortFailure_ = failure;
    stk500_.Abort(why);  // judged in Finished()
  } else if (current_) {
    EndTarget(failure == Failure::Interrupted ? RunEnd::Interrupted : RunEnd::Vanished, failure, why);
  }
  End(failure, why);
}

// The likely causes, most likely first.
std::string Session::NoTargetAdvice() const {
  const std::string rate = std::to_string(request_.baud);
  return "no target answered on " + request_.portName + " within " + Seconds(request_.silenceMs) + " at " + rate +
         " baud (" + request_.baudSource + "). Likely causes: 1) the board was not reset (press its reset, or use " +
         request_.resetControls + "); 2) its firmware runs at another rate than " + rate + " (" +
         request_.baudControl + "); 3) it was sold with an Arduino bootloader (Uno, Nano, Pro Mini and their "
         "clones): use " + request_.autoControl + "; 4) the board runs another bootloader: put the one in "
         "firmware/ on it first with an ISP programmer (see " + FirmwareReadmePath() + ")";
}

// Each text starts with ": " so that it can follow the error in one message; Finished() cuts those
// two characters off for the log. Keep the prefix when changing a text.
std::string Session::NoSyncAdvice() const {
  if (heardTarvexLate_ && request_.protocol == Protocol::Auto) {
    if (!Writes()) return ": a target of ours spoke after the half second " + request_.autoControl + " listens, and " +
                          CannotReadText();
    return ": a target of ours spoke after the half second " + request_.autoControl + " listens; reset it sooner or "
           "use " + request_.tarvexControl;
  }
  const std::string line = LineName(request_.resetLine.value_or(ResetLine::Dtr));
  return ": does the board carry an STK500v1 bootloader (Optiboot), did the " + line + " pulse reset it, is " +
         std::to_string(request_.baud) + " baud its rate? 115200 baud: the Uno, the current Nano bootloader, most "
         "clones; 57600 baud: the older Nano bootloader, the Duemilanove, the Pro Mini (" + request_.baudControl + ")";
}

// ---------------------------------------------------------------------------
// Progress

void Session::ShowProgress(bool milestone) { listener_->ProgressChanged(progress_, milestone); }

// ---------------------------------------------------------------------------
// Our protocol's events

// A target of ours answered a read or a comparison: it cannot serve either.
bool Session::RefusedForReading() {
  if (Writes()) return false;
  // Ends the session with a message instead of judging a target. On true the caller must return at
  // once, or it would open a report for a session that is over.
  End(Failure::Unsupported, request_.portName + ": " + CannotReadText());
  return true;
}

void Session::TargetByte(uint8_t byte) {
  if (ended_) return;
  if (!heardTarvex_) {
    const auto code = LookupInfoCode(byte);
    heardTarvex_ = code && code->kind == CodeKind::Device;
    if (heardTarvex_ && RefusedForReading()) return;
  }
  if (!current_) BeginTarget(RunProtocol::Tarvex);
  // Bytes that never make a request (noise, a board at another rate) do not hold off
  // the time-out. Only the time is noted: re-arming for every byte would delay the answer.
  if (!requested_) return;
  lastHeard_ = clock_.NowMs();
  // Starts the silence wait only when nothing is pending, so Auto's listening spell is not cut
  // short.
  if (wait_ == Wait::None && request_.silenceMs > 0) WaitFor(Wait::Silence, request_.silenceMs);
}

// The target asked for something: it is a target, and its silence counts from now.
void Session::Requested() {
  requested_ = true;
  lastHeard_ = clock_.NowMs();
}

void Session::TransferStarted(Memory memory, uint32_t items) {
  heardTarvex_ = true;
  if (!current_) BeginTarget(RunProtocol::Tarvex);
  Requested();
  activeMemory_ = memory;
  transferActive_ = true;
  // An item counts as taken when the target asks for the next, so its size is held here until
  // then.
  itemBytes_ = 0;
  ackedBytes_ = 0;
  progress_.Start(MemoryName(memory), memory == Memory::Flash ? "pages" : "bytes", items, clock_.NowMs(),
                  request_.baud);
  if (memory == Memory::Flash) current_->pageSize = tarvex_.PageSize();
  ShowProgress(true);
}

void Session::ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) {
  if (!current_) return;
  const int m = static_cast<int>(memory);
  // Bytes include repeats, while items and progress do not. Three 128-byte pages with one sent
  // twice give 512 bytes, 3 items and 1 repeat, and progress ends at 384 bytes.
  current_->bytes[m] += bytes;
  if (repeat) {
    ++current_->repeats;
    return;
  }
  current_->items[m] = index + 1;
  // The target asked for this item: it has taken the one before.
  if (index > 0) {
    ackedBytes_ += itemBytes_;
    progress_.Acknowledged(index, ackedBytes_, clock_.NowMs());
    ShowProgress(false);
  }
  itemBytes_ = bytes;
}

void Session::TransferFinished(Memory memory, uint32_t) {
  if (!current_) return;
  current_->finished[static_cast<int>(memory)] = true;
  // No further request confirms the last item, so the end of the transfer does.
  ackedBytes_ += itemBytes_;
  itemBytes_ = 0;
  progress_.Acknowledged(progress_.Items(), ackedBytes_, clock_.NowMs());
  progress_.Finish(clock_.NowMs());
  ShowProgress(true);
  transferActive_ = false;
}

void Session::RequestDeclined(Memory memory, LoadOutcome why) {
  heardTarvex_ = true;
  if (RefusedForReading()) return;
  if (!current_) BeginTarget(RunProtocol::Tarvex);
  Requested();
  transferActive_ = false;
  if (!tarvex_.Enabled(memory)) return;  // 0xFF 0xFF for a memory not asked for: as it should be
  std::string reason;
  switch (why) {
    case LoadOutcome::Missing: reason = "its file is gone"; break;
    case LoadOutcome::Unreadable: reason = "its file could not be read"; break;
    // This outcome covers several causes, so the image layer is asked which one applies, and the
    // first match is named. Page size matters for flash alone.
    case LoadOutcome::FileError:
      if (images_.EndOfFileMissing()) {
        reason = "its file has no end-of-file record";
      } else if (images_.ImageTooLarge()) {
        reason = "its file holds more than this tool can send";
      } else if (memory == Memory::Flash && !ImageFiles::IsSupportedPageSize(tarvex_.PageSize())) {
        reason = "its file does not fit this target";
      } else {
        reason = "its file is broken";  // changed since it was checked
      }
      break;
    case LoadOutcome::Skipped: reason = "the target gave no page size"; break;
    case LoadOutcome::Read: break;
  }
  // The reader (or the dispatcher) has just said why, as the last line of the log;
  // a missing file only says so on the status line.
  if (why != LoadOutcome::Missing && !outputs_.Messages().empty()) reason += " (" + outputs_.Messages().back() + ")";
  // The refusal is noted and the target goes on; it weighs in when the target is judged.
  current_->refused[static_cast<int>(memory)] = reason;
}

void Session::LockBitsSent(uint8_t lockByte) {
  if (!current_) BeginTarget(RunProtocol::Tarvex);
  Requested();
  constexpr int kLock = static_cast<int>(Memory::LockBits);
  current_->lockByte = lockByte;
  // Adds two bytes per call, while lockByte keeps the latest value: after two calls the count is
  // 4.
  current_->bytes[kLock] += 2;
  current_->finished[kLock] = true;
}

void Session::ApplicationRunning() {
  // A target that starts its application without asking for anything still gets a report, judged
  // against what the operator wanted.
  if (!current_) BeginTarget(RunProtocol::Tarvex);
  Requested();
  EndTarget(RunEnd::ApplicationRunning, Failure::None, std::string());
}

// ---------------------------------------------------------------------------
// The STK500v1 engine's events

void Session::InSync(uint32_t) {
  inSync_ = true;
  // The report begins only now, and its time counts from here. A board that never syncs has no
  // report, so Finished() tells of it through the session's closing message.
  BeginTarget(RunProtocol::Stk500v1);
  Stage("target " + std::to_string(served_ + 1) + ": in sync, reading the signature");
}

void Session::ChipIdentified(const stk500::Chip& chip) {
  if (!current_) return;
  current_->device = std::string(chip.name);
  current_->pageSize = chip.pageBytes;
}

void Session::TransferStarted(stk500::Memory memory, bool verify, uint32_t items) {
  activeMemory_ = ReportMemory(memory);
  transferActive_ = true;
  ackedBytes_ = 0;
  // Progress counts EEPROM in runs here, while ours counts bytes. No item is held back as in
  // flight, because ItemDone() comes once the item is complete.
  progress_.Start(TransferName(memory, verify, request_.action), memory == stk500::Memory::Flash ? "pages" : "runs", items,
                  clock_.NowMs(), request_.baud);
  ShowProgress(true);
}

void Session::ItemSending(stk500::Memory memory, bool verify, uint32_t index, uint32_t address) {
  if (verify) return;  // the read-back has one line when it is done
  outputs_.AddMessage(memory == stk500::Memory::Flash ? "Sending Page #" + std::to_string(index)
                                                      : "Sending Byte #" + std::to_string(address));
}

void Session::ItemDone(stk500::Memory memory, bool verify, uint32_t index, uint32_t bytes) {
  ackedBytes_ += bytes;
  progress_.Acknowledged(index + 1, ackedBytes_, clock_.NowMs());
  // Reading and comparing count what was read; programming what was written.
  if ((!verify || !Writes()) && current_) {
    const int m = static_cast<int>(ReportMemory(memory));
    current_->bytes[m] += bytes;
    // Flash counts pages, EEPROM bytes, as for our bootloader.
    current_->items[m] = memory == stk500::Memory::Flash ? index + 1 : static_cast<uint32_t>(current_->bytes[m]);
  }
  ShowProgress(false);
}

void Session::TransferFinished(stk500::Memory memory, bool verify, uint32_t) {
  progress_.Finish(clock_.NowMs());
  ShowProgress(true);
  transferActive_ = false;
  // Index 0 is flash and 1 is EEPROM, the order in which Finished() reads them.
  if (verify) verified_[memory == stk500::Memory::Flash ? 0 : 1] = true;
  if ((!verify || !Writes()) && current_) current_->finished[static_cast<int>(ReportMemory(memory))] = true;
}

// Ends an STK500v1 run in a fixed order: settle the failure, hand over what was read, judge the
// board, then end the session or wait for the next board. A board that reached sync is told of in
// a report, one that did not in a message.
void Session::Finished(bool ok, const std::string& engineError) {
  stkTimerArmed_ = false;
  std::string error = engineError;
  Failure failure = ok ? Failure::None : abortFailure_.value_or(FailureOf(stk500_.FaultFound()));
  // What was read is handed over whole, and only then is the board judged.
  if (ok && request_.action == Action::Read && inSync_ && current_ &&
      !listener_->BoardRead(stk500_.MemoryRead(stk500::Memory::Flash), stk500_.MemoryRead(stk500::Memory::Eeprom),
                            error)) {
    // Data that could not be kept fails a run the engine completed; the listener has put the
    // reason in error.
    ok = false;
    failure = Failure::Output;
  }
  // Kept in a local, because the member is cleared for the next board while the answer is still
  // needed below.
  const bool aborted = abortFailure_.has_value();
  abortFailure_.reset();
  if (inSync_ && current_) {
    TargetReport report = *current_;
    current_.reset();
    const RunRequest asked = Asked();
    if (request_.action != Action::Read) {
      // A memory not asked for does not stand in the way: with flash alone requested, verified_[0]
      // decides. A Read run leaves the field untouched, as nothing was compared.
      report.verified = asked.verify && (!asked.flash || verified_[0]) && (!asked.eeprom || verified_[1]);
    }
    report.ms = clock_.NowMs() - targetStart_;
    RunEnd end = RunEnd::LeftProgrammingMode;
    // Only a lost port and an interruption have endings of their own; all other failures are
    // Stopped.
    if (!ok) end = failure == Failure::Vanished ? RunEnd::Vanished
                   : failure == Failure::Interrupted ? RunEnd::Interrupted
                                                     : RunEnd::Stopped;
    Judge(end, failure, error, report, asked);
    if (report.ok) outputs_.SetStatus("Succesful finished, Waiting for next target");
    if (aborted) return;  // the caller ends the session
    if (!request_.waitForNextBoard) End(Failure::None, std::string());  // the report said how it went
    else NextBoard();
    return;
  }
  if (aborted) return;
  // Never in sync: the port failed as one does where no target answers.
  const std::string& port = request_.portName;
  // The port name is put in front unless the error already starts with it: for COM3, "no answer"
  // becomes "COM3: no answer", and "COM3: no answer" stays as it is.
  std::string message = error.compare(0, port.size(), port) == 0 ? error : port + ": " + error;
  if (stk500_.FaultFound() == stk500::Fault::NoSync) {
    const std::string advice = NoSyncAdvice();
    outputs_.AddMessage(advice.substr(2));
    message += advice;
  }
  // Here the session ends with the failure itself, unlike after a judged board, where the report
  // already carries it and the session ends with None.
  if (!request_.waitForNextBoard) End(failure, message);
  else NextBoard();
}

}  // namespace tarvex
