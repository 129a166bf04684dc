/*
 * Takes boards one after another through programming, reading or comparing over a byte port. Two
 * engines share that port: tarvex_ serves targets that speak first, job_ asks bootloaders that
 * wait for a question, and hostRunning_ decides which of them gets the bytes. LinkOpened() starts
 * a run, whose steps then follow from TimeUp(), from the engines' events and from the host's news
 * of the port. Four deadlines share the one link timer, so each change to them goes through
 * Rearm(). A board's report grows in current_ from BeginTarget() until Judge() hands it on, and
 * End() closes the session once.
 */
#include "Session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Codes.h"
#include "TarvexPaths.h"

namespace tarvex {
namespace {

const char* LineName(ResetLine line) { return line == ResetLine::Dtr ? "DTR" : "RTS"; }

// A plain write goes by the memory's name alone. The read-back pass is called a read when reading
// was the whole request and a verify otherwise, so an EEPROM pass under Action::Read shows as
// "EEPROM read".
std::string TransferName(Memory memory, bool verify, Action action) {
  const std::string name = memory == Memory::Flash ? "flash" : "EEPROM";
  if (!verify) return name;
  return name + (action == Action::Read ? " read" : " verify");
}

// The switch has no default, so a compiler can warn when an Action is added and not mapped here;
// the return after it covers a value outside the enumerators.
RunAction ReportAction(Action action) {
  switch (action) {
    case Action::Program: return RunAction::Program;
    case Action::Read: return RunAction::Read;
    case Action::Verify: return RunAction::Verify;
  }
  return RunAction::Program;
}

// Two of these change their meaning on the way: a job that got no sync counts as having found no
// target, and one that was withheld before its writes counts as an output failure, the same kind a
// board record that cannot be written gets.
Failure FailureOf(hostled::Fault fault) {
  switch (fault) {
    case hostled::Fault::None: return Failure::None;
    case hostled::Fault::UnknownPart: return Failure::UnknownPart;
    case hostled::Fault::WrongSignature: return Failure::WrongSignature;
    case hostled::Fault::UnknownSignature: return Failure::UnknownSignature;
    case hostled::Fault::Image: return Failure::Image;
    case hostled::Fault::NoSync: return Failure::NoTarget;
    case hostled::Fault::NoAnswer: return Failure::NoAnswer;
    case hostled::Fault::BadAnswer: return Failure::BadAnswer;
    case hostled::Fault::VerifyFailed: return Failure::VerifyFailed;
    case hostled::Fault::NoEepromSupport: return Failure::NoEepromSupport;
    case hostled::Fault::Aborted: return Failure::Interrupted;
    case hostled::Fault::Withheld: return Failure::Output;
  }
  return Failure::BadAnswer;
}

// The address is written in hex without padding: EEPROM address 510 gives "eeprom:0x1FE". Sixteen
// characters hold the longest case, "0x" with eight digits and the terminating zero.
std::string PlaceText(const SerialPlace& place) {
  char address[16];
  std::snprintf(address, sizeof address, "0x%X", place.address);
  return std::string(place.memory == Memory::Flash ? "flash:" : "eeprom:") + address;
}

// %g drops trailing zeros, so 8000 ms reads "8 s" and 500 ms reads "0.5 s".
std::string Seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

}  // namespace

// Builds a stand-alone sync question for a host-led protocol: the bytes to send, a way to prepare
// for sending them again, and a test fed with each answer byte. Tarvex targets speak first and
// Auto is no single protocol, so both yield nothing.
std::optional<BootloaderProbe> ProbeFor(Protocol protocol) {
  // Shared ownership, because both lambdas below outlive this function and must work on the same
  // codec: answered() reads the state that begin() set up.
  std::shared_ptr<hostled::Codec> codec;
  switch (protocol) {
    case Protocol::Stk500v1: codec = std::make_shared<hostled::Stk500v1Codec>(); break;
    case Protocol::Stk500v2: codec = std::make_shared<hostled::Stk500v2Codec>(); break;
    case Protocol::Avr109: codec = std::make_shared<hostled::Avr109Codec>(); break;
    case Protocol::Tarvex:
    case Protocol::Auto: return std::nullopt;
  }
  hostled::Request sync;
  sync.op = hostled::Op::Sync;
  BootloaderProbe probe;
  codec->Begin();
  codec->Encode(sync, probe.request);
  // Encoding again puts the codec back where it stands right after a question, ready to judge a
  // new answer. The bytes themselves are dropped, as probe.request already holds them.
  probe.begin = [codec, sync] {
    std::vector<uint8_t> again;
    codec->Begin();
    codec->Encode(sync, again);
  };
  probe.answered = [codec](uint8_t byte) { return codec->Take(byte) == hostled::Taken::Done; };
  return probe;
}

std::string TouchedText(const std::string& port) {
  return "no AVR109 bootloader answered on " + port + ": touched it at 1200 baud to start the board's bootloader";
}

std::string FollowedText(const std::string& touched, const std::string& found, bool sameName) {
  if (sameName) return "the bootloader's port is " + found + ", which vanished after the touch and came back";
  return "the bootloader's port is " + found + ", which appeared after the touch of " + touched;
}

std::string NoBootloaderPortText(const std::string& port, uint32_t waitedMs, const std::string& portsControl) {
  return "no bootloader's port appeared within " + Seconds(waitedMs) + " of the 1200-baud touch of " + port +
         ": press the board's reset button twice quickly (its LED then pulses for 8 s) and run this again at once "
         "with the bootloader's port, if it has another name (" + portsControl + " lists the ports); the touch "
         "starts the bootloader of the Leonardo, the Micro and the Pro Micro, not of other boards";
}

std::string SketchBackText(const std::string& port) { return "the sketch's port " + port + " is back"; }

std::string SketchNotBackText(const std::string& port, uint32_t waitedMs) {
  return "the sketch's port " + port + " has not come back within " + Seconds(waitedMs) +
         " of the bootloader's port closing";
}

std::string CannotReadText() {
  return "our bootloader cannot read memory back: it takes the pages it asks for and checks each one on the way, "
         "but has no command that sends its memory. Program the board again to be sure of what it holds, or read "
         "the chip with an ISP programmer";
}

// Refuses just one combination: programming, by our own protocol, with lock bits and neither
// memory. Auto passes, since its protocol is not Tarvex; a caller that has learnt who is speaking
// must put that protocol into the request first, as LockBitsAlone() does.
std::optional<std::string> LockBitsAloneRefusal(const SessionRequest& request) {
  if (request.action != Action::Program || request.protocol != Protocol::Tarvex || !request.lockBits ||
      request.flash || request.eeprom) {
    return std::nullopt;
  }
  return "lock bits alone (" + request.lockControl + ") are refused by our bootloader: it takes lock bits only "
         "from a host that has sent it a flash page or an EEPROM byte first, since a lock byte on its own is what "
         "noise on the line can make, so it would take nothing and start its application. Give the flash or EEPROM "
         "image with the lock bits (" + request.imageControls + ")";
}

std::string LockBitsWithheldText() {
  return "no flash page or EEPROM byte went to the target before them, and our bootloader takes lock bits only "
         "after one";
}

std::string ResetPulseFailedText(const std::string& why, ResetLine line) {
  return why + ": the " + LineName(line) + " pulse reset nothing; reset the board by hand";
}

// The control names are pasted into the advice and refusal texts, so they have to read well in
// mid-sentence. The protocol's name here does not begin with "--", which makes BoardFamilies()
// choose its prose form over command-line options.
SessionRequest WindowRequest() {
  SessionRequest request;
  request.verify = true;
  request.lockBitsBestEffort = true;  // the box says what it would do; the log says it cannot
  request.waitForNextBoard = true;    // the operator's button programs the next board
  request.baudSource = "the BaudRate box";
  request.baudControl = "the BaudRate box";
  request.resetControls = "the board's reset button";
  request.autoControl = "the Protocol box's Auto";
  request.protocolControl = "the Protocol box's";
  request.tarvexControl = "the Protocol box's Tarvex";
  request.lockControl = "the Lock bits box";
  request.imageControls = "tick Flash or EEPROM and name its file";
  request.partControl.clear();  // no part box: the signature names the chip
  request.arduinoHintMs = Session::kArduinoHintMs;
  return request;
}

std::string FirmwareReadmePath() {
  // Beside an installed program; a program run from its build tree (or the page)
  // names the README in the sources, wherever they were.
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // lexically_normal() folds ".." out of the joined path by text alone, without touching the
    // disk. The check after it takes the error code, so a path that cannot be examined falls
    // through to the source tree's name instead of throwing.
    const std::filesystem::path installed = (program.parent_path() / kFirmwareReadmeFromPrograms).lexically_normal();
    if (std::filesystem::is_regular_file(installed, error)) return installed.string();
  }
  return "firmware/README.md in Tarvex's sources";
}

// listener_ starts out on noListener_, so the calls through it need no null check. Both engines
// get this object as their event sink and work on the same port and clock.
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
      job_(port, clock, outputs) {
  tarvex_.SetEvents(this);
  job_.SetEvents(this);
  // The job's deadline is stored beside the session's own and merged in Rearm(), since there is
  // one link timer. A request that comes while the job is not running leaves the deadline
  // disarmed.
  job_.ArmTimer = [this](uint32_t ms) {
    hostTimerArmed_ = job_.Running();
    hostDue_ = clock_.NowMs() + ms;
    Rearm();
  };
}

// The members are destroyed after this body has run, so the engines are detached first; an event
// raised during their own destruction would otherwise reach a session that is already going away.
Session::~Session() {
  tarvex_.SetEvents(nullptr);
  job_.SetEvents(nullptr);
}

// Replaces the whole request but leaves speaking_ alone: another protocol takes hold at the next
// LinkOpened() or Restart(). The memories and lock bits are passed to tarvex_ too, because it
// answers the target's questions from its own switches.
void Session::SetRequest(const SessionRequest& request) {
  request_ = request;
  // Reading or comparing: a target of ours that asks is sent nothing.
  tarvex_.SetFlashEnabled(Writes() && request.flash);
  tarvex_.SetEepromEnabled(Writes() && request.eeprom);
  tarvex_.SetLockBitsEnabled(Writes() && request.lockBits);
  tarvex_.SetLockChoice(request.lockChoice);
}

std::optional<std::string> Session::RefusedUpFront() const { return LockBitsAlone(request_.protocol); }

// Asks the refusal rule about a copy of the request, with the protocol given by the caller and
// with a ticked memory counted only when it has a file named. Flash ticked without a file plus
// lock bits is therefore still lock bits alone.
std::optional<std::string> Session::LockBitsAlone(Protocol protocol) const {
  SessionRequest asked = request_;
  asked.protocol = protocol;
  asked.flash = asked.flash && !images_.NamedFile(ImageKind::Flash).empty();
  asked.eeprom = asked.eeprom && !images_.NamedFile(ImageKind::Eeprom).empty();
  return LockBitsAloneRefusal(asked);
}

// The notice is for callers with no other way to the front end. TransferStarting() passes false,
// because it puts the same reason into the board's report.
void Session::SayRefusal(const std::string& text, bool notice) {
  outputs_.AddMessage(text);
  outputs_.SetStatusColorAlert();
  outputs_.SetStatus(text);
  if (notice) listener_->Notice(request_.portName.empty() ? text : request_.portName + ": " + text);
}

// The place is asked for once and kept in place_. Both spans are set to zero width first, so that
// a place from an earlier book, perhaps in the other memory, does not stay reserved. With a place,
// each board gets its own number laid into the loaded image, hence the request to load the flash
// files again.
void Session::SetBook(BoardBook* book) {
  book_ = book;
  place_ = book != nullptr ? book->Place() : std::nullopt;
  images_.SetReservedSpan(ImageKind::Flash, 0, 0);
  images_.SetReservedSpan(ImageKind::Eeprom, 0, 0);
  if (place_) {
    images_.SetReservedSpan(place_->memory == Memory::Flash ? ImageKind::Flash : ImageKind::Eeprom, place_->address,
                            place_->width);
    tarvex_.SetReloadFlashFiles(true);
  }
}

// The choice is kept twice and both must agree: request_ feeds Asked() and the host-led job, while
// tarvex_ decides by its own switch what a target that asks is given. The EEPROM and lock-bit
// setters follow the same pattern.
void Session::SetFlashEnabled(bool on) {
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

// States what the board is judged against, which depends on who is speaking. A host-led board is
// not held to lock bits, and one of ours is not held to a read-back. For a host-led board, verify
// follows the option when programming, is true for Verify and false for Read.
RunRequest Session::Asked() const {
  RunRequest asked;
  asked.flash = request_.flash;
  asked.eeprom = request_.eeprom;
  if (HostLed(speaking_)) {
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

// Sets the counters and flags of a new session. A port that comes back between two boards goes
// through PortBack() instead, which keeps served_ and the bench's place in its count.
void Session::LinkOpened() {
  tarvex_.LinkOpened();
  // The line's actual rate replaces the requested one, so the texts that quote a rate name the one
  // in use. openBaud_ keeps it as well, since Auto's tries may leave the line at another rate and
  // Begin() has to find the way back.
  request_.baud = host_.LineBaud();
  ended_ = false;
  served_ = 0;
  heardTarvex_ = false;
  heardTarvexLate_ = false;
  hostRunning_ = false;
  inSync_ = false;
  abortFailure_.reset();
  untraced_.reset();
  current_.reset();
  nextBoard_ = nextArmed_ = false;
  speaking_ = request_.protocol;
  openBaud_ = request_.baud;
  // The open resets a board whose adapter raises DTR as the port opens.
  resetKnown_ = true;
  resetAt_ = clock_.NowMs();
  pulseRefused_ = false;
  probing_ = false;
  afterReopen_ = nullptr;
  // Begins on the next turn of the event loop, outside the caller's open.
  WaitFor(Wait::Start, 0);
}

// All four deadlines are dropped with the timer, so nothing acts on a closed port. With wait_ and
// afterReopen_ cleared, a LineReopened() that arrives late finds nobody waiting and is ignored.
void Session::LinkStopped() {
  tarvex_.LinkStopped();
  wait_ = Wait::None;
  hostTimerArmed_ = false;
  hintArmed_ = false;
  afterReopen_ = nullptr;
  nextArmed_ = false;
  timer_.Cancel();
}

// Without a host-led run, tarvex_ does its own reading. Otherwise up to 256 bytes are taken per
// call. A failed read clears the port's error and leaves the rest to a later call.
void Session::Serve() {
  if (!hostRunning_) {
    tarvex_.Serve();
    return;
  }
  uint8_t buffer[256];
  const int got = port_.Read(buffer, sizeof buffer);
  if (got < 0) {
    port_.ClearError();
    return;
  }
  for (int i = 0; i < got; ++i) {
    if (monitor_) monitor_(buffer[i]);
    // A device code heard before the sync is noted, not acted on. Finished() then stops Auto's
    // tries, whose resets would only restart that target, and NoSyncAdvice() explains what
    // happened.
    if (!inSync_ && !heardTarvexLate_) {
      heardTarvexLate_ = IsDeviceCode(buffer[i]);
    }
  }
  // Before the sync and after the board is done, what arrives is noise.
  if (got > 0 && job_.Running()) job_.Receive(buffer, static_cast<size_t>(got));
}

// Both routes need the sink, because either may be the one that reads the port. The copy has to
// come before the move, which may leave the parameter empty.
void Session::MonitorOn(std::function<void(uint8_t byte)> sink) {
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
  // There is one session wait at a time, and a new one replaces the old. The due time may wrap
  // past 32 bits; Rearm() and TimeUp() compare by signed difference, which allows for that.
  wait_ = wait;
  waitDue_ = clock_.NowMs() + ms;
  Rearm();
}

// Arms the link timer for the nearest of the deadlines that are set, or cancels it when there are
// none. To be called after a change to a deadline or its flag, or the timer would fire for the old
// state.
void Session::Rearm() {
  const uint32_t now = clock_.NowMs();
  std::optional<int64_t> next;
  const auto consider = [&](uint32_t due) {
    // The signed difference keeps the order right across the clock's wrap: with now at 0xFFFFFFF0
    // and due at 0x00000010 it gives 32 ms ahead, not a long way back. It holds for distances
    // below 2^31 ms, about 24 days.
    const int64_t left = static_cast<int32_t>(due - now);
    if (!next || left < *next) next = left;
  };
  // A reopening has no deadline: it ends with LineReopened(). waitDue_ is left over from an
  // earlier wait at that point and must not be looked at.
  if (wait_ != Wait::None && wait_ != Wait::Reopen) consider(waitDue_);
  if (hostTimerArmed_) consider(hostDue_);
  if (hintArmed_) consider(hintDue_);
  if (nextArmed_) consider(nextDue_);
  if (!next) {
    timer_.Cancel();
    return;
  }
  // An overdue deadline becomes 0, the next turn of the event loop; a negative value turned
  // unsigned would be a wait of weeks.
  timer_.Arm(static_cast<uint32_t>(*next < 0 ? 0 : *next));
}

// More than one deadline can be due in one call, so they are checked in turn against a single
// reading of the clock. Each flag is cleared before its handler runs, because the handler may set
// the same deadline again.
void Session::TimeUp() {
  const uint32_t now = clock_.NowMs();
  if (hintArmed_ && static_cast<int32_t>(hintDue_ - now) <= 0) {
    hintArmed_ = false;
    ArduinoHint();
  }
  if (nextArmed_ && static_cast<int32_t>(nextDue_ - now) <= 0) {
    nextArmed_ = false;
    // When a board has answered in the meantime, this limit has lost its meaning and is simply
    // dropped.
    if (BetweenBoards()) {
      // No next board within the time: whatever reset and sync ran ends unsaid.
      wait_ = Wait::None;
      nextBoard_ = false;
      if (job_.Running()) {
        // Set before the abort so that Finished() sees a deliberate stop: for a job not yet in
        // sync it then returns without a message or another reset, and the end of the session is
        // announced below.
        abortFailure_ = Failure::NoFurtherTarget;
        job_.Abort("no further board answered");
      }
      hostTimerArmed_ = false;
      // A bench that waits for boards to be unplugged is told that the port stayed; one that
      // resets its boards is told that none answered.
      if (request_.nextByReplug) {
        PortStayed(request_.silenceMs);
      } else {
        OnSilence();
      }
      Rearm();
      return;
    }
  }
  if (hostTimerArmed_ && static_cast<int32_t>(hostDue_ - now) <= 0) {
    hostTimerArmed_ = false;
    job_.OnTimer();
  }
  if (wait_ != Wait::None && wait_ != Wait::Reopen && static_cast<int32_t>(waitDue_ - now) <= 0) {
    // The wait is copied and cleared before the switch, since most handlers begin the next one
    // through WaitFor(); clearing it afterwards would wipe that out.
    const Wait due = wait_;
    wait_ = Wait::None;
    switch (due) {
      case Wait::Start: Begin(); break;
      case Wait::Listen:
        // The end of Auto's listening time. If no target of ours spoke, the host-led protocols are
        // tried; if one did, it keeps the line and from here on its silence is watched.
        if (!ended_ && !heardTarvex_) {
          StartProbes();
        } else if (request_.silenceMs > 0) {
          WaitFor(Wait::Silence, request_.silenceMs);
        }
        break;
      case Wait::Settle: Sync(); break;
      case Wait::Leave: StartHostLed(BoardReset::Next); break;
      case Wait::Silence: {
        // Bytes only move lastHeard_, not the timer, so the true silence is worked out here. With
        // a limit of 5000 ms and the last byte heard 2000 ms ago, the wait goes on for the
        // remaining 3000 ms.
        const uint32_t quiet = now - lastHeard_;
        if (quiet < request_.silenceMs) WaitFor(Wait::Silence, request_.silenceMs - quiet);
        else OnSilence();
        break;
      }
      case Wait::Reopen:
      case Wait::None: break;
    }
  }
  Rearm();
}

// ---------------------------------------------------------------------------
// The run

void Session::Stage(SessionStage stage, const std::string& text) { listener_->StageChanged(stage, text); }

std::string Session::ProtocolNote() const {
  return request_.protocolNote.empty() ? std::string() : ", " + request_.protocolNote;
}

// Reports a failed pulse to both the log and the listener, for runs where the pulse was expected
// to work. ProbePulse() is the silent counterpart, where a refusal just leads to reopening the
// port.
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
  // Begin() runs from a timer, so the session may have ended or the port closed since the wait was
  // set.
  if (ended_ || !tarvex_.PortOpen()) return;
  foundBaud_.reset();
  probing_ = false;
  if (HostLed(speaking_)) {
    StartHostLed();
    return;
  }
  // Auto found the last board at another rate: ours is listened for at the operator's.
  if (speaking_ == Protocol::Auto && openBaud_ != 0 && host_.LineBaud() != openBaud_) {
    Reopen(openBaud_, [this] { Listen(); });
    return;
  }
  Listen();
}

// Waits for a target that speaks first. The reset comes before the clocks are read, so the silence
// limit, Auto's listening time and the hint all count from a board that has just been reset.
void Session::Listen() {
  if (request_.resetLine && PulseReset(*request_.resetLine)) {
    resetKnown_ = true;
    resetAt_ = clock_.NowMs();
  }
  if (request_.resetText) tarvex_.ResetTransfer(*request_.resetText);
  // Said before any target speaks; a front end whose choices cannot change is done.
  if (speaking_ == Protocol::Tarvex) {
    if (const std::optional<std::string> refusal = RefusedUpFront()) {
      SayRefusal(*refusal, true);
      if (!request_.waitForNextBoard) {
        End(Failure::Unsupported, request_.portName + ": " + *refusal);
        return;
      }
    }
  }
  lastHeard_ = clock_.NowMs();
  Stage(SessionStage::WaitingForTarget, "waiting for a target at " + std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" +
        ProtocolNote());
  if (speaking_ == Protocol::Auto) {
    // The reset's time, when known, is the zero point for the figure InSync() logs as the time
    // Auto needed.
    autoStart_ = resetKnown_ ? resetAt_ : clock_.NowMs();
    WaitFor(Wait::Listen, kAutoListenMs);
  } else if (request_.silenceMs > 0) {
    WaitFor(Wait::Silence, request_.silenceMs);
  }
  // Armed for the first target only: once one of ours has been heard or served, advice about other
  // kinds of board would mislead.
  if (speaking_ == Protocol::Tarvex && request_.arduinoHintMs > 0 && served_ == 0 && !heardTarvex_) {
    hintArmed_ = true;
    hintDue_ = clock_.NowMs() + request_.arduinoHintMs;
    Rearm();
  }
}

// Ours speaks first; an Arduino-class bootloader waits to be asked, so its owner
// hears nothing at all: say what to choose, and go on waiting.
void Session::ArduinoHint() {
  // Checked again here because the state may have changed since the hint was armed. Bytes alone do
  // not silence the hint; a recognised device code or a request does. The silence wait goes on
  // untouched.
  if (ended_ || heardTarvex_ || served_ > 0 || speaking_ != Protocol::Tarvex || (current_ && requested_)) return;
  const std::string text =
      "no target of ours has spoken on " + request_.portName + " within " + Seconds(request_.arduinoHintMs) +
      ". An Arduino-class board (Uno, Nano, Pro Mini, Mega and their clones) does not speak first: its bootloader "
      "waits to be asked. For such a board use " + request_.autoControl +
      ", which finds its protocol and rate; still waiting for a target of ours";
  outputs_.AddMessage(text);
  listener_->Notice(text);
}

// ---------------------------------------------------------------------------
// Auto's tries

void Session::StartProbes() {
  current_.reset();  // whatever was heard was not a target of ours
  tries_ = AutoTries();
  tryIndex_ = 0;
  probing_ = true;
  NextProbe();
}

// Gets the board into a just-reset state in the cheapest way that works: relying on a recent reset
// at the same rate, pulsing the line, or reopening the port, which is also how the rate is
// changed.
void Session::NextProbe() {
  if (ended_ || !tarvex_.PortOpen()) return;
  wait_ = Wait::None;
  const ProbeTry& probe = tries_[tryIndex_];
  const bool sameRate = probe.rate.baud == host_.LineBaud();
  // A wrong rate's sync reaches a bootloader as garbage, which may start its
  // application: a new rate gets a reset, and so does a reset grown old.
  const bool fresh = resetKnown_ && sameRate && clock_.NowMs() - resetAt_ < kProbeFreshMs;
  // speaking_ becomes the protocol being tried while request_.protocol stays Auto. Code that
  // reports on Auto tests the request; code that talks to the board goes by speaking_.
  speaking_ = probe.protocol;
  hostRunning_ = true;  // what arrives between tries is noise, not a target of ours
  if (fresh) {
    ProbeFrom(false);
  } else if (sameRate && ProbePulse()) {
    ProbeFrom(true);
  } else {
    // The port opened again: that resets a board whose adapter raises DTR as it opens,
    // and the pulse after it one that does not.
    Reopen(probe.rate.baud, [this] {
      // The pulse's result does not matter here: the open itself counts as a reset and
      // LineReopened() has noted its time. A pulse that works moves resetAt_ to the later moment.
      ProbePulse();
      ProbeFrom(true);
    });
  }
}

// The probe's reset line, once refused not asked again: the port's open resets then
// (a pseudo-terminal has no lines), so a refusal is no news here.
bool Session::ProbePulse() {
  if (pulseRefused_) return false;
  std::string why;
  if (!host_.PulseResetLine(request_.resetLine.value_or(ResetLine::Dtr), kResetPulseMs, why)) {
    pulseRefused_ = true;
    return false;
  }
  resetKnown_ = true;
  resetAt_ = clock_.NowMs();
  return true;
}

// Prepares one try once its reset is settled. With reset true the board gets kResetSettleMs before
// the sync; with an earlier reset still fresh, the sync follows at once and Sync() allows for the
// time already gone.
void Session::ProbeFrom(bool reset) {
  const ProbeTry& probe = tries_[tryIndex_];
  inSync_ = false;
  verified_[0] = verified_[1] = false;
  // Cleared at the first try only, so a device code heard during one try still counts when a later
  // one fails.
  if (tryIndex_ == 0) heardTarvexLate_ = false;
  // The check belongs to the single try, since each may bring another protocol. With best effort,
  // the log line is written on the first try alone and not repeated by those after it.
  if (request_.lockBits && !RowOf(speaking_).lockBits) {
    const std::string text = "cannot be set through an " + std::string(RowOf(speaking_).label) + " bootloader";
    if (!request_.lockBitsBestEffort) {
      End(Failure::Unsupported, request_.portName + ": lock bits (" + request_.lockControl + ") " + text);
      return;
    }
    if (tryIndex_ == 0) outputs_.AddMessage("Lock bits " + text + ": not sent");
  }
  Stage(SessionStage::Syncing, "trying " + std::string(RowOf(speaking_).label) + " at " +
                                   std::to_string(probe.rate.baud) + " baud" + ProtocolNote());
  WaitFor(Wait::Settle, reset ? kResetSettleMs : 0);
}

// The continuation and the wait are in place before the host is asked, so an answer that came from
// within ReopenLine() would already find them.
void Session::Reopen(uint32_t baud, std::function<void()> then) {
  afterReopen_ = std::move(then);
  wait_ = Wait::Reopen;
  Rearm();
  host_.ReopenLine(baud);
}

void Session::LineReopened(bool ok, const std::string& why) {
  if (wait_ != Wait::Reopen || !afterReopen_) return;
  wait_ = Wait::None;
  // Taken out of the member before it runs: a continuation that asks for another reopening can
  // store its own there without it being wiped on return.
  std::function<void()> then = std::move(afterReopen_);
  afterReopen_ = nullptr;
  if (!ok) {
    hostRunning_ = false;
    End(Failure::NoTarget, request_.portName + ": " + why);
    return;
  }
  // A successful reopening counts as a reset of the board, since adapters that raise DTR on
  // opening cause one. Auto's timing is measured from here.
  resetKnown_ = true;
  resetAt_ = clock_.NowMs();
  then();
  Rearm();
}

// Lists the tries begun so far, the current one included: with tryIndex_ at 1 it names the
// listening time and two tries. The second bound covers an index beyond the table.
std::string Session::TriesText() const {
  std::string text = "ours listened for at " + std::to_string(request_.baud) + " baud for " + Seconds(kAutoListenMs);
  for (size_t k = 0; k <= tryIndex_ && k < tries_.size(); ++k) {
    text += ", " + std::string(RowOf(tries_[k].protocol).label) + " at " + std::to_string(tries_[k].rate.baud) + " baud";
  }
  return text;
}

void Session::Restart() {
  if (!tarvex_.PortOpen()) return;
  ended_ = false;
  abortFailure_.reset();
  // When our own protocol is both spoken and requested, tarvex_ is listening already and clearing
  // the end marks is enough. In the other cases the run begins anew under the requested protocol;
  // served_ is kept, so the numbering goes on.
  if (speaking_ != Protocol::Tarvex || request_.protocol != Protocol::Tarvex) {
    wait_ = Wait::None;  // Auto's listening ends with it
    afterReopen_ = nullptr;
    resetKnown_ = false;  // the next board's reset is not known before it is given
    speaking_ = request_.protocol;
    hostRunning_ = false;
    heardTarvex_ = false;
    current_.reset();
    Begin();
  }
}

// A board in progress is finished under the protocol it began with, because speaking_ stays as it
// is until a Restart(); without one, the new choice is taken up at once.
void Session::ChangeProtocol(Protocol protocol) {
  request_.protocol = protocol;
  if (!BoardInProgress()) Restart();
}

// Host-led, a running job counts, even before the sync. With ours, bytes are not enough: the
// target must have asked for something, so noise on the line does not hold up a change of
// protocol.
bool Session::BoardInProgress() const {
  if (HostLed(speaking_)) return hostRunning_ && job_.Running();
  return current_.has_value() && requested_;
}

// After a host-led board: ours, when chosen meanwhile, is listened for at once.
void Session::NextBoard() {
  // For the other protocols nothing is started here. The next host-led board waits for Reset(),
  // where the operator says that it is in place.
  if (request_.protocol == Protocol::Tarvex) Restart();
}

bool Session::Reset(const std::string& text) {
  // Host-led now, or chosen while one of ours was served: the next board starts here.
  if ((HostLed(speaking_) || request_.protocol != speaking_) && tarvex_.PortOpen()) {
    // Aborted before the restart, so the unfinished board goes through Finished() while its report
    // still exists; Restart() clears current_ and hostRunning_.
    if (job_.Running()) job_.Abort("reset before the board was done");
    outputs_.AddMessage("Reset has been send");
    Restart();
    return true;
  }
  if (request_.protocol == Protocol::Tarvex) {
    if (const std::optional<std::string> refusal = RefusedUpFront()) {
      SayRefusal(*refusal, true);
      return false;
    }
  }
  return tarvex_.ResetTransfer(text);
}

// STK500v1 is the fall-through answer, so call this for a host-led protocol only; Tarvex or Auto
// would be given that codec too.
hostled::Codec& Session::CodecFor(Protocol protocol) {
  if (protocol == Protocol::Stk500v2) return stk500v2_;
  if (protocol == Protocol::Avr109) return avr109_;
  return stk500v1_;
}

// Starts a host-led attempt after making sure the board is reset, and the mode says how. Next
// pulses the line or else reopens the port; Opened takes the fresh open as the reset; the
// remaining mode does the lock-bit check and tries a pulse, but syncs even when there was none.
void Session::StartHostLed(BoardReset how) {
  wait_ = Wait::None;
  hostRunning_ = true;
  inSync_ = false;
  heardTarvexLate_ = false;
  verified_[0] = verified_[1] = false;
  if (how == BoardReset::Opened && RowOf(speaking_).touchStarted) {
    // Its bootloader runs already: the touch started it.
    Stage(SessionStage::Syncing, "target " + std::to_string(served_ + 1) + ": syncing at " +
                                   std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" +
                                   ProtocolNote());
    WaitFor(Wait::Settle, 0);
    return;
  }
  if (how != BoardReset::First) {
    // The next board: the line pulsed once more, else the port reopened (whose open
    // resets a board wired to DTR); a port just opened has reset it already.
    const ResetLine line = request_.resetLine.value_or(ResetLine::Dtr);
    // Captures nothing but this and takes the rest as arguments, because the reopening below keeps
    // a copy that can run after this method has returned.
    const auto syncAfter = [this](const std::string& by, bool reset) {
      Stage(SessionStage::Syncing, "target " + std::to_string(served_ + 1) + ": resetting the board " + by +
                                       " and syncing at " + std::to_string(request_.baud) + " baud (" +
                                       request_.baudSource + ")" + ProtocolNote());
      WaitFor(Wait::Settle, reset ? kResetSettleMs : 0);
    };
    std::string why;
    const bool pulsed = host_.PulseResetLine(line, kResetPulseMs, why);
    // The port may be lost while its line is being pulsed; there is then nothing to sync with.
    if (!tarvex_.PortOpen()) return;
    if (!pulsed && how == BoardReset::Next) {
      // A port that does not open again is lost: the front end hears of it.
      Reopen(host_.LineBaud(), [syncAfter] { syncAfter("(the port reopened)", true); });
      return;
    }
    if (how == BoardReset::Opened) syncAfter("(the port opened)", true);
    else syncAfter(std::string("(") + LineName(line) + ")", pulsed);
    return;
  }
  if (request_.lockBits && !RowOf(speaking_).lockBits) {
    const std::string text = "cannot be set through an " + std::string(RowOf(speaking_).label) + " bootloader";
    if (!request_.lockBitsBestEffort) {
      End(Failure::Unsupported, request_.portName + ": lock bits (" + request_.lockControl + ") " + text);
      return;
    }
    outputs_.AddMessage("Lock bits " + text + ": not sent");
  }
  // These boards reset by the line their adapter wires to the chip, DTR as a rule.
  // A board a touch starts has no such line: its chip speaks USB itself, and its
  // bootloader is already running.
  const ResetLine line = request_.resetLine.value_or(ResetLine::Dtr);
  // A board started by a touch is pulsed only when a reset line was named explicitly. Without a
  // pulse the sync begins at once, as there is no start-up to wait for.
  const bool pulsed = (!RowOf(speaking_).touchStarted || request_.resetLine) && PulseReset(line);
  const std::string rate =
      " at " + std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" + ProtocolNote();
  Stage(SessionStage::Syncing, pulsed ? std::string("resetting the board (") + LineName(line) + ") and syncing" + rate : "syncing" + rate);
  WaitFor(Wait::Settle, pulsed ? kResetSettleMs : 0);
}

// Turns the request into a job and hands it to the engine with the codec of the protocol now
// spoken. The job carries callbacks instead of data: the files are read once the chip, and with it
// the page size, is known.
void Session::Sync() {
  if (ended_ || !hostRunning_) return;
  hostled::Job job;
  job.part = request_.part;
  job.partControl = request_.partControl;
  job.verify = request_.verify;
  job.baud = host_.LineBaud();
  if (probing_) {
    // One sync, answered once its bootloader listens after the reset: a second one sent
    // while it starts would be taken for the start of a command.
    const ProbeRate& rate = tries_[tryIndex_].rate;
    // The time left until the bootloader is expected to answer, counted from the reset. With a
    // reset at 1000, an answerMs of 600 and the clock at 1200, that is 400 ms. When the moment has
    // passed the value is zero or negative, and kProbeMarginMs takes its place.
    const int32_t listening = static_cast<int32_t>(resetAt_ + rate.answerMs - clock_.NowMs());
    job.timing.syncTries = 1;
    job.timing.syncAnswerMs = std::max<int32_t>(listening, static_cast<int32_t>(kProbeMarginMs));
  }
  job.plan = request_.action == Action::Read     ? hostled::Plan::Read
             : request_.action == Action::Verify ? hostled::Plan::Compare
                                                 : hostled::Plan::Program;
  if (request_.action == Action::Read) {
    job.readFlash = request_.flash;
    job.readEeprom = request_.eeprom;
  } else {
    if (request_.flash) {
      job.flash = [this](const Chip& chip, std::vector<hostled::Block>& pages, std::string& problem) {
        return FlashPages(chip, pages, problem);
      };
    }
    if (request_.eeprom) {
      job.eeprom = [this](const Chip&, std::vector<hostled::Block>& bytes, std::string& problem) {
        return EepromBytes(bytes, problem);
      };
    }
  }
  // Hooked in only when something will be written: reading and comparing use up no number and
  // begin no record.
  if (book_ != nullptr && Writes()) {
    job.beforeWrites = [this](std::vector<hostled::Block>& flash, std::vector<hostled::Block>& eeprom,
                              std::string& why) { return BeginHostBoard(flash, eeprom, why); };
  }
  targetStart_ = clock_.NowMs();
  job_.Start(job, CodecFor(speaking_));
}

// The image layer reads the files as for our protocol (the end-of-file rule
// included), for the chip's page size.
bool Session::FlashPages(const Chip& chip, std::vector<hostled::Block>& pages, std::string& problem) {
  const LoadOutcome outcome = images_.LoadFlashHex(FileAnnouncement::Open, true, chip.pageBytes);
  if (outcome != LoadOutcome::Read) {
    // The loader tells its reason through the log, so the last message there is taken as the
    // explanation and added to the error.
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the flash file " + images_.FileName(ImageKind::Flash) + " does not fit the " + std::string(chip.name) +
              (last.empty() ? std::string() : ": " + last);
    return false;
  }
  for (int32_t k = 0; k < images_.PageCount(); ++k) {
    const uint8_t* record = images_.PageRecord(static_cast<uint32_t>(k));
    // A page record starts with its page number, high byte first, and the data follows. The bytes
    // 0x01 0x02 mean page 258, which at 128 bytes a page lies at address 33024.
    const uint32_t page = record[0] * 256u + record[1];
    pages.push_back({page * chip.pageBytes, std::vector<uint8_t>(record + 2, record + 2 + chip.pageBytes)});
  }
  return true;
}

bool Session::EepromBytes(std::vector<hostled::Block>& bytes, std::string& problem) {
  const LoadOutcome outcome = images_.LoadEepromHex(FileAnnouncement::Open, true);
  if (outcome != LoadOutcome::Read) {
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the EEPROM file " + images_.FileName(ImageKind::Eeprom) + " could not be read" +
              (last.empty() ? "" : ": " + last);
    return false;
  }
  for (uint32_t k = 0; k < images_.EepromRecordCount(); ++k) {
    const uint8_t* r = images_.EepromRecord(k);
    // An EEPROM record is an address, high byte first, and one value: 0x01 0x10 0x5A puts 0x5A at
    // address 272. Each becomes a block of a single byte.
    bytes.push_back({r[0] * 256u + r[1], {r[2]}});
  }
  return true;
}

// Opens a fresh report, with numbers counted from 1. For our protocol this happens on the first
// byte, before it is clear that a target is there; requested_ stays false until it asks for
// something, and OnSilence() discards a report that never got that far.
void Session::BeginTarget(Protocol protocol) {
  current_.emplace();
  current_->protocol = protocol;
  current_->action = ReportAction(request_.action);
  current_->number = served_ + 1;
  if (request_.protocol == Protocol::Auto) {
    foundBaud_ = host_.LineBaud();
    current_->foundBaud = foundBaud_;
  }
  targetStart_ = clock_.NowMs();
  transferActive_ = false;
  requested_ = false;
  deviceNoticed_ = false;
  boardBegun_ = false;
  boardNumber_.clear();
  boardChip_.reset();
}

// The common end for both engines. The board is counted whether it passed or failed, then the book
// records the verdict, then the listener hears it. Only after that does a verdict that could not
// be recorded end the session, so the front end still learns how the board fared.
void Session::Judge(RunEnd end, Failure failure, const std::string& why, TargetReport& report,
                    const RunRequest& asked) {
  report.failure = failure;
  JudgeTarget(asked, end, why, report);
  ++served_;
  std::string unrecorded;
  if (book_ != nullptr && boardBegun_) {
    // Cleared first, so one begun record gets one verdict. A board whose record was never begun
    // does not reach the book.
    boardBegun_ = false;
    if (!book_->BoardEnds(report, unrecorded)) untraced_ = unrecorded;
  }
  listener_->TargetJudged(report);
  if (!unrecorded.empty()) {
    End(Failure::Output, request_.portName.empty() ? unrecorded : request_.portName + ": " + unrecorded);
  }
}

// Judges a board of our protocol. The report is moved out of current_ before anyone is told, so a
// call back into the session finds no board open. When the application was started the bench goes
// on; for other ends the caller closes the session.
void Session::EndTarget(RunEnd end, Failure failure, const std::string& why) {
  if (!current_) return;
  TargetReport report = *current_;
  current_.reset();
  transferActive_ = false;
  report.ms = clock_.NowMs() - targetStart_;
  report.device = outputs_.Field(TargetField::Device);
  if (report.pageSize == 0) report.pageSize = tarvex_.PageSize();
  Judge(end, failure, why, report, Asked());
  if (end != RunEnd::ApplicationRunning) return;
  Stage(SessionStage::WaitingForNext, "waiting for the next target");
  // A count of 0 sets no limit. If Judge() has already ended the session over the book, this
  // second End() changes nothing.
  if (request_.count > 0 && served_ >= request_.count) End(Failure::None, std::string());
}

// The first reason given wins. Several paths judge a board and then end the session, and that
// judgement may itself have ended it for a more precise reason. ended_ is set before the listener
// is told, so a call back from there does not end it twice.
void Session::End(Failure failure, const std::string& message) {
  if (ended_) return;
  ended_ = true;
  wait_ = Wait::None;
  hostTimerArmed_ = false;
  timer_.Cancel();
  listener_->SessionEnded(failure, message);
}

void Session::OnSilence() {
  if (ended_) return;
  const std::string s = Seconds(request_.silenceMs);
  const std::string& port = request_.portName;
  // Bytes that never became a request were noise or a wrong rate: they are dropped without a
  // verdict, and the session ends as if nothing had been heard.
  if (current_ && !requested_) current_.reset();  // it was never a target
  if (current_) {
    const std::string what = transferActive_ ? std::string(" during the ") + MemoryName(activeMemory_) : std::string();
    EndTarget(RunEnd::Silent, Failure::Silent,
              "the target went silent for " + s + what + ": is the cable still connected?");
    // No message, because the report just judged has said what happened.
    End(Failure::Silent, std::string());
    return;
  }
  if (served_ == 0) {
    // An open-ended bench that has served boards ends normally when no more come. With a count
    // given, the same silence is a failure, since boards are still owed.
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

// Waits for the next host-led board in one of three ways: the host looks for a touched board's
// port, the operator replugs, or the board on the port is reset again. The time limit set here
// spans the repeated resets that Finished() starts while nothing answers.
void Session::AwaitNextBoard() {
  nextBoard_ = true;
  inSync_ = false;
  if (request_.silenceMs > 0) {
    nextArmed_ = true;
    nextDue_ = clock_.NowMs() + request_.silenceMs;
  }
  // A board the touch starts: the host finds the next and opens its bootloader's port,
  // and bounds that wait itself.
  if (RowOf(speaking_).touchStarted) {
    nextArmed_ = false;
    wait_ = Wait::None;
    Stage(SessionStage::WaitingForNext,
          request_.nextByReplug ? "target " + std::to_string(served_) +
                                      " done: waiting for it to be unplugged and the next plugged in"
                                : "waiting for the next target");
    Rearm();
    host_.AwaitTouchedBoard(!request_.nextByReplug);
    return;
  }
  if (request_.nextByReplug) {
    Stage(SessionStage::WaitingForNext, "target " + std::to_string(served_) +
                                            " done: waiting for it to be unplugged and the next plugged in");
    Rearm();
    return;
  }
  Stage(SessionStage::WaitingForNext, "waiting for the next target");
  // Leaves the finished board kLeaveMs to start its application before the line is reset for the
  // next one.
  WaitFor(Wait::Leave, kLeaveMs);
}

// The port going away is expected between boards. A sync attempt still running is aborted with
// abortFailure_ set, so Finished() neither reports it nor resets a port that is gone.
void Session::PortAway() {
  if (!BetweenBoards()) return;
  wait_ = Wait::None;
  hostTimerArmed_ = false;
  nextArmed_ = false;  // the front end bounds the wait for the port
  if (job_.Running()) {
    abortFailure_ = Failure::Vanished;
    job_.Abort("the port went away before the next board answered");
  }
  Stage(SessionStage::WaitingForNext, "waiting for " + request_.portName + " to come back with the next board");
}

void Session::PortBack() {
  if (!BetweenBoards()) return;
  // Passed straight to tarvex_ and not through LinkOpened() of this class, which would set served_
  // back to 0. The rate is read again, and the time limit starts afresh with the port's return.
  tarvex_.LinkOpened();
  request_.baud = host_.LineBaud();
  if (request_.silenceMs > 0) {
    nextArmed_ = true;
    nextDue_ = clock_.NowMs() + request_.silenceMs;
  }
  StartHostLed(BoardReset::Opened);
}

void Session::PortStayed(uint32_t ms) {
  // TimeUp() has already cleared nextBoard_ when it calls this, so the guard is ended_ and not
  // BetweenBoards() as in PortStayedAway().
  if (ended_) return;
  nextBoard_ = false;
  const std::string s = Seconds(ms);
  const std::string& port = request_.portName;
  const std::string n = std::to_string(served_);
  if (request_.count == 0) {
    End(Failure::None, port + ": did not go away within " + s + " after target " + n + ", " + n + " served");
  } else {
    End(Failure::NoFurtherTarget, port + " did not go away within " + s + " after target " + n + " (" + n + " of " +
                                      std::to_string(request_.count) +
                                      " served): unplug each board once it is done, or use --next-board "
                                      "reset for boards that stay on the port");
  }
}

void Session::PortStayedAway(uint32_t ms) {
  if (!BetweenBoards()) return;
  nextBoard_ = false;
  const std::string s = Seconds(ms);
  const std::string& port = request_.portName;
  if (request_.count == 0) {
    End(Failure::None, port + ": did not come back within " + s + ", " + std::to_string(served_) + " served");
  } else {
    End(Failure::NoFurtherTarget, port + " did not come back within " + s + " (" + std::to_string(served_) + " of " +
                                      std::to_string(request_.count) + " served): is the next board plugged in?");
  }
}

// Tells the front end whether the loss was harmless: true when the session was over or the board
// was just leaving programming mode, false when it ended the session.
bool Session::PortLost(Failure failure, const std::string& why) {
  if (ended_) return true;
  // A board whose chip is its own USB device can take the port with it as it starts its
  // application. Once the job is at that last step, the loss counts as part of leaving and not as
  // a failure.
  if (failure == Failure::Vanished && hostRunning_ && job_.Leaving()) {
    outputs_.AddMessage("The port went away as the board left programming mode");
    job_.PortGoneWhileLeaving();
    return true;
  }
  if (hostRunning_ && job_.Running()) {
    // Lets Finished() report the cause given here instead of the engine's own fault for an abort,
    // and leaves ending the session to the call below.
    abortFailure_ = failure;
    job_.Abort(why);  // judged in Finished()
  } else if (current_) {
    EndTarget(failure == Failure::Interrupted ? RunEnd::Interrupted : RunEnd::Vanished, failure, why);
  }
  End(failure, why);
  return false;
}

// The likely causes, most likely first.
std::string Session::NoTargetAdvice() const {
  const std::string rate = std::to_string(request_.baud);
  return "no target answered on " + request_.portName + " within " + Seconds(request_.silenceMs) + " at " + rate +
         " baud (" + request_.baudSource + "). Likely causes: 1) the board was not reset (press its reset, or use " +
         request_.resetControls + "); 2) its firmware runs at another rate than " + rate + " (" +
         request_.baudControl + "); 3) it was sold with an Arduino bootloader (Uno, Nano, Pro Mini, Mega and their "
         "clones): use " + request_.autoControl + ", or by board: " + BoardFamilies() + "; 4) the board runs another "
         "bootloader: put the one in "
         "firmware/ on it first with an ISP programmer (see " + FirmwareReadmePath() + ")";
}

// The texts start with ": " so that they can be appended to a message; Finished() cuts those two
// characters off for the log. A target of ours that spoke too late comes first, since it explains
// the failure better than a guess about bootloaders.
std::string Session::NoSyncAdvice() const {
  if (heardTarvexLate_ && request_.protocol == Protocol::Auto) {
    if (!Writes()) return ": a target of ours spoke after the half second " + request_.autoControl + " listens, and " +
                          CannotReadText();
    return ": a target of ours spoke after the half second " + request_.autoControl + " listens; reset it sooner or "
           "use " + request_.tarvexControl;
  }
  const std::string line = LineName(request_.resetLine.value_or(ResetLine::Dtr));
  if (request_.protocol == Protocol::Auto) {
    return ": was the board reset (by the " + line + " pulse or the port's open, or press its reset as the tries "
           "begin), and does it carry one of these bootloaders? By board: " + BoardFamilies();
  }
  if (speaking_ == Protocol::Avr109) {
    return ": is the board in its bootloader (it stays there about 8 s after a 1200-baud touch or a double press "
           "of its reset button), and is this the bootloader's port (it often has another name than the sketch's)? "
           "By board: " + BoardFamilies();
  }
  if (speaking_ == Protocol::Stk500v2) {
    return ": does the board carry an STK500v2 bootloader (the Arduino Mega 2560's), did the " + line +
           " pulse reset it, is " + std::to_string(request_.baud) + " baud its rate? By board: " + BoardFamilies();
  }
  return ": does the board carry an STK500v1 bootloader (Optiboot), did the " + line + " pulse reset it, is " +
         std::to_string(request_.baud) + " baud its rate? By board: " + BoardFamilies();
}

// What to choose for the boards people own, in the front end's words.
std::string Session::BoardFamilies() const {
  // The command line's options as they are typed; a window's boxes by their names.
  const bool typed = request_.protocolControl.rfind("--", 0) == 0 && request_.baudControl.rfind("-", 0) == 0;
  // The typed form gives options that can be copied, with the protocol's short name. The other
  // makes a sentence: with the window's words, the Pro Mini gets "the Protocol box's", the
  // protocol's label and "at 57600 baud (the BaudRate box)".
  const auto choose = [&](Protocol protocol, uint32_t baud) {
    if (typed) {
      return request_.protocolControl + " " + std::string(RowOf(protocol).name) + " " + request_.baudControl + " " +
             std::to_string(baud);
    }
    return request_.protocolControl + " " + std::string(RowOf(protocol).label) + " at " + std::to_string(baud) +
           " baud (" + request_.baudControl + ")";
  };
  return "the Uno, the current Nano and most clones: " + choose(Protocol::Stk500v1, 115200) +
         "; the older Nano, the Duemilanove, the Pro Mini and the Mega 1280: " + choose(Protocol::Stk500v1, 57600) +
         "; the Diecimila, the NG and the ATmega8 boards: " + choose(Protocol::Stk500v1, 19200) +
         "; the Mega 2560: " + choose(Protocol::Stk500v2, 115200) +
         "; the Leonardo, the Micro and the Pro Micro: " + request_.protocolControl + " " +
         std::string(typed ? RowOf(Protocol::Avr109).name : RowOf(Protocol::Avr109).label) +
         " (a 1200-baud touch or a double press of the reset button starts the bootloader, whose port may have "
         "another name); the Nano Every and other UPDI boards have no serial bootloader of this kind: program those "
         "with their own upload tool or a UPDI programmer";
}

// ---------------------------------------------------------------------------
// Progress

void Session::ShowProgress(bool milestone) { listener_->ProgressChanged(progress_, milestone); }

// ---------------------------------------------------------------------------
// Our protocol's events

// A target of ours answered a read or a comparison: it cannot serve either.
bool Session::RefusedForReading() {
  if (Writes()) return false;
  End(Failure::Unsupported, request_.portName + ": " + CannotReadText());
  return true;
}

void Session::TargetByte(uint8_t byte) {
  if (ended_) return;
  // Tested until the first device code arrives. A read or comparison is refused right there,
  // before a report is opened, so such a target is not counted as a board.
  if (!heardTarvex_) {
    heardTarvex_ = IsDeviceCode(byte);
    if (heardTarvex_ && RefusedForReading()) return;
  }
  if (!current_) BeginTarget(Protocol::Tarvex);
  // Bytes that never make a request (noise, a board at another rate) do not hold off
  // the time-out. Only the time is noted: re-arming for every byte would delay the answer.
  if (!requested_) return;
  lastHeard_ = clock_.NowMs();
  // Starts the silence watch if no wait is running. One that is running needs no change, since
  // TimeUp() measures from lastHeard_ when it fires.
  if (wait_ == Wait::None && request_.silenceMs > 0) WaitFor(Wait::Silence, request_.silenceMs);
}

// The log has it; the command line hears of it without -v too, once a target (bytes
// garbled by a wrong rate can fall in the range too).
void Session::DeviceUnknown(uint8_t code) {
  if (deviceNoticed_) return;
  deviceNoticed_ = true;
  const std::string where = request_.portName.empty() ? std::string() : request_.portName + ": ";
  listener_->Notice(where + UnknownDeviceText(code));
}

// The target asked for something: it is a target, and its silence counts from now.
void Session::Requested() {
  requested_ = true;
  lastHeard_ = clock_.NowMs();
}

void Session::TransferStarted(Memory memory, uint32_t items) {
  heardTarvex_ = true;
  if (!current_) BeginTarget(Protocol::Tarvex);
  Requested();
  activeMemory_ = memory;
  transferActive_ = true;
  // itemBytes_ is the size of the item sent last and not yet acknowledged; ackedBytes_ is the sum
  // of those the target has taken.
  itemBytes_ = 0;
  ackedBytes_ = 0;
  progress_.Start(MemoryName(memory), memory == Memory::Flash ? "pages" : "bytes", items, clock_.NowMs(),
                  host_.LineBaud());
  if (memory == Memory::Flash) current_->pageSize = tarvex_.PageSize();
  ShowProgress(true);
}

// Our protocol has no separate acknowledgement, so a request for an item proves that the one
// before it was taken. With three pages of 128 bytes, sending the third makes items 3 but bytes
// 256; TransferFinished() adds the last 128. A repeat is counted and moves nothing else.
void Session::ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) {
  if (!current_) return;
  const int m = static_cast<int>(memory);
  if (repeat) {
    ++current_->repeats;
    return;
  }
  current_->items[m] = index + 1;
  // The target asked for this item: it has taken the one before.
  if (index > 0) {
    current_->bytes[m] += ImageBytesPerItem(memory);
    ackedBytes_ += itemBytes_;
    progress_.Acknowledged(index, ackedBytes_, clock_.NowMs());
    ShowProgress(false);
  }
  itemBytes_ = bytes;
}

// The report counts the image's bytes the target took, as for a host-led board:
// a page's data without its number and checksum, an EEPROM record's one byte.
uint32_t Session::ImageBytesPerItem(Memory memory) const {
  return memory == Memory::Flash ? tarvex_.PageSize() : 1;
}

void Session::TransferFinished(Memory memory, uint32_t) {
  if (!current_) return;
  current_->finished[static_cast<int>(memory)] = true;
  // The end of the transfer acknowledges the last item. A transfer that sent none has itemBytes_
  // at 0 and adds nothing.
  if (itemBytes_ > 0) current_->bytes[static_cast<int>(memory)] += ImageBytesPerItem(memory);
  ackedBytes_ += itemBytes_;
  itemBytes_ = 0;
  progress_.Acknowledged(progress_.Items(), ackedBytes_, clock_.NowMs());
  progress_.Finish(clock_.NowMs());
  ShowProgress(true);
  transferActive_ = false;
}

// Records why a target that asked got nothing. Asking still proves that it is a target, so its
// silence clock restarts. Without an untraced board the reason goes into the report; with one the
// whole bench stops.
void Session::RequestDeclined(Memory memory, LoadOutcome why) {
  heardTarvex_ = true;
  if (RefusedForReading()) return;
  if (!current_) BeginTarget(Protocol::Tarvex);
  Requested();
  transferActive_ = false;
  if (!tarvex_.Enabled(memory)) return;  // 0xFF 0xFF for a memory not asked for: as it should be
  if (memory == Memory::LockBits) return;  // held back, and said why, as they were asked for
  std::string reason;
  switch (why) {
    case LoadOutcome::Missing: reason = "its file is gone"; break;
    case LoadOutcome::Unreadable: reason = "its file could not be read"; break;
    case LoadOutcome::FileError:
      // The more specific causes are asked about first, and "broken" is what remains when none of
      // them applies.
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
    case LoadOutcome::DoesNotFit: reason = "it does not fit the target"; break;
    case LoadOutcome::Withheld: reason = "the bench held it back"; break;
    case LoadOutcome::Read: break;
  }
  if (why == LoadOutcome::Withheld || why == LoadOutcome::DoesNotFit) {
    // A number that has no room on the target explains the refusal better than whatever was noted
    // before, so it replaces it.
    if (const std::optional<std::string> outside = PlaceOutside()) untraced_ = *outside;
    if (untraced_) {
      StopUntraced(*untraced_);
      return;
    }
  }
  // The reader (or the dispatcher) has just said why, as the last line of the log;
  // a missing file only says so on the status line.
  if (why != LoadOutcome::Missing && !outputs_.Messages().empty()) reason += " (" + outputs_.Messages().back() + ")";
  current_->refused[static_cast<int>(memory)] = reason;
}

void Session::LockBitsSent(uint8_t lockByte) {
  if (!current_) BeginTarget(Protocol::Tarvex);
  Requested();
  constexpr int kLock = static_cast<int>(Memory::LockBits);
  // The lock byte goes out in one step, so being sent is counted as done: one byte, finished.
  current_->lockByte = lockByte;
  current_->bytes[kLock] += 1;
  current_->finished[kLock] = true;
}

void Session::ApplicationRunning() {
  if (ended_ && untraced_) return;  // judged already, when the bench stopped
  // A board may start its application without having asked for anything; it still gets a report
  // and a verdict.
  if (!current_) BeginTarget(Protocol::Tarvex);
  Requested();
  EndTarget(RunEnd::ApplicationRunning, Failure::None, std::string());
}

// ---------------------------------------------------------------------------
// The bench's book

namespace {

// Merges blocks into one image from address 0, filling gaps with 0xFF, the value of erased flash.
// A 128-byte block at 256 in an empty image makes it 384 bytes long, the first 256 of them 0xFF.
// Where blocks overlap, the later one stands.
void LayBlocks(const std::vector<hostled::Block>& blocks, std::vector<uint8_t>& image) {
  for (const hostled::Block& block : blocks) {
    if (image.size() < block.address + block.bytes.size()) image.resize(block.address + block.bytes.size(), 0xFF);
    std::copy(block.bytes.begin(), block.bytes.end(), image.begin() + block.address);
  }
}

}  // namespace

// Ours: where the number would go that the target's codes leave no room for.
std::optional<std::string> Session::PlaceOutside() const {
  if (!place_) return std::nullopt;
  // Added in 64 bits, so a place near the top of the address range cannot wrap round and seem to
  // fit.
  const uint64_t end = uint64_t{place_->address} + place_->width;
  const std::string device = outputs_.Field(TargetField::Device);
  const std::string chip = device.empty() ? "target's" : device + "'s";
  const std::string where = "the serial number's place, " + PlaceText(*place_) + " (" +
                            std::to_string(place_->width) + " bytes), lies outside the " + chip;
  // A size of 0 means the target's codes have not given one, and then nothing is judged. With
  // 32768 bytes of flash and 512 of bootloader the application has 32256, so a 4-byte number at
  // 32254 ends at 32258 and is refused.
  if (place_->memory == Memory::Flash && tarvex_.TargetFlashBytes() > 0) {
    const uint32_t boot = tarvex_.TargetBootBytes();
    const uint32_t flash = tarvex_.TargetFlashBytes();
    const uint32_t application = flash > boot ? flash - boot : 0;
    if (end > application) {
      return where + " " + std::to_string(application) + "-byte application section: nothing was written";
    }
  }
  if (place_->memory == Memory::Eeprom && tarvex_.TargetEepromBytes() > 0 && end > tarvex_.TargetEepromBytes()) {
    return where + " " + std::to_string(tarvex_.TargetEepromBytes()) + " bytes of EEPROM: nothing was written";
  }
  return std::nullopt;
}

// The board is failed untouched and the bench stops: no board may go untraced, and
// a number that cannot be placed would fail every board the same way.
void Session::StopUntraced(const std::string& why) {
  // Asked again here to tell the two causes apart: a place that does not fit is a fault of the
  // image, anything else a record that could not be begun.
  const Failure failure = PlaceOutside() ? Failure::Image : Failure::Output;
  if (current_) EndTarget(RunEnd::Stopped, failure, why);
  End(failure, request_.portName.empty() ? why : request_.portName + ": " + why);
}

// boardBegun_ is set only once the book has accepted the board, so Judge() does not close a record
// that was never opened. The number is kept for the moment its memory is sent.
bool Session::BeginBoard(BoardStart& start, std::string& why) {
  BoardNumber number;
  if (!book_->BoardBegins(start, number, why)) return false;
  boardBegun_ = true;
  boardNumber_ = number.bytes;
  if (current_) current_->serial = number.text;
  return true;
}

// Has the last word before a memory goes to a target of ours; false holds the transfer back. It
// lets lock bits pass only after flash or EEPROM, and with a book it sees to it that the record
// exists and the number is in the image before the first byte leaves.
bool Session::TransferStarting(Memory memory) {
  if (memory == Memory::LockBits) {
    // Our bootloader refuses them from a line that has not shown itself a host, and
    // then stops without "@": held back, the board starts its application at once.
    if (!current_) BeginTarget(Protocol::Tarvex);
    constexpr int kFlash = static_cast<int>(Memory::Flash);
    constexpr int kEeprom = static_cast<int>(Memory::Eeprom);
    if (current_->items[kFlash] > 0 || current_->items[kEeprom] > 0) return true;
    const std::optional<std::string> alone = LockBitsAlone(Protocol::Tarvex);
    current_->refused[static_cast<int>(Memory::LockBits)] = alone ? *alone : LockBitsWithheldText();
    SayRefusal(alone ? *alone : "Lock bits not sent: " + LockBitsWithheldText(), false);
    return false;
  }
  if (book_ == nullptr) return true;
  if (untraced_) return false;
  if (!current_) BeginTarget(Protocol::Tarvex);
  const bool flash = memory == Memory::Flash;
  // One record covers the board even when it asks for both memories: the first transfer begins it,
  // and the second finds it begun.
  if (!boardBegun_) {
    if (const std::optional<std::string> outside = PlaceOutside()) {
      untraced_ = *outside;
      return false;
    }
    BoardStart start;
    start.protocol = Protocol::Tarvex;
    start.chip = outputs_.Field(TargetField::Device);
    if (const std::optional<Chip> chip = FindChip(start.chip)) start.signature = SignatureText(chip->signature);
    start.flash = request_.flash && tarvex_.FlashEnabled();
    start.eeprom = request_.eeprom && tarvex_.EepromEnabled();
    // This memory as just read; the other, asked for later, read aside as it will be.
    (flash ? start.flashImage : start.eepromImage) = flash ? images_.FlashImage() : images_.EepromImage();
    // The book gets both images at once, but the target asks for one memory at a time. The other
    // is therefore read through a second ImageFiles with the same settings, so the image about to
    // be sent is not disturbed and the loading messages go to asideOutputs_.
    if (flash ? start.eeprom : start.flash) {
      if (!aside_) aside_ = std::make_unique<ImageFiles>(asideOutputs_);
      ImageFiles& aside = *aside_;
      aside.ReadWholeFile = images_.ReadWholeFile;
      aside.SetFormat(images_.Format());
      aside.SetEndOfFileRequired(images_.EndOfFileRequired());
      for (ImageKind kind : {ImageKind::Flash, ImageKind::Eeprom}) {
        aside.NameFile(kind, images_.NamedFile(kind));
        aside.SetReservedSpan(kind, 0, 0);
      }
      if (place_) {
        aside.SetReservedSpan(place_->memory == Memory::Flash ? ImageKind::Flash : ImageKind::Eeprom,
                              place_->address, place_->width);
      }
      if (flash) {
        // A file that cannot be read leaves its image empty here without stopping the board; the
        // problem is met again when the target asks for that memory.
        if (aside.LoadEepromHex(FileAnnouncement::Open, true) == LoadOutcome::Read) start.eepromImage = aside.EepromImage();
      } else if (aside.LoadFlashHex(FileAnnouncement::Open, true, tarvex_.PageSize()) == LoadOutcome::Read) {
        start.flashImage = aside.FlashImage();
      }
    }
    std::string why;
    if (!BeginBoard(start, why)) {
      untraced_ = why;
      return false;
    }
  }
  // Must come after BeginBoard(), which supplies the number, and is tested for each transfer
  // because the place may be in the memory asked for second.
  if (place_ && place_->memory == memory) images_.WriteReserved(flash ? ImageKind::Flash : ImageKind::Eeprom, boardNumber_);
  return true;
}

// The host-led counterpart of TransferStarting(): called once the job has its blocks and before it
// writes. The book gets the images as they stand without the number, which is then put into the
// blocks themselves, as those are what the job sends.
bool Session::BeginHostBoard(std::vector<hostled::Block>& flash, std::vector<hostled::Block>& eeprom,
                             std::string& why) {
  if (!current_) return true;
  BoardStart start;
  start.protocol = speaking_;
  if (boardChip_) {
    start.chip = std::string(boardChip_->name);
    start.signature = SignatureText(boardChip_->signature);
  }
  start.flash = !flash.empty();
  start.eeprom = !eeprom.empty();
  LayBlocks(flash, start.flashImage);
  LayBlocks(eeprom, start.eepromImage);
  if (!BeginBoard(start, why)) return false;
  if (!place_) return true;
  for (hostled::Block& block : place_->memory == Memory::Flash ? flash : eeprom) {
    for (size_t i = 0; i < boardNumber_.size(); ++i) {
      // Each byte of the number is looked up by address, so it may cross from one block into the
      // next. With 128-byte pages, a 4-byte number at 254 fills offsets 126 and 127 of the page at
      // 128 and offsets 0 and 1 of the page at 256.
      const uint64_t at = uint64_t{place_->address} + i;
      if (at >= block.address && at < block.address + block.bytes.size()) block.bytes[at - block.address] = boardNumber_[i];
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The host-led job's events

void Session::InSync(uint32_t) {
  inSync_ = true;
  if (probing_) {
    probing_ = false;
    outputs_.AddMessage("Auto found " + std::string(RowOf(speaking_).label) + " at " +
                        std::to_string(host_.LineBaud()) + " baud, " + std::to_string(clock_.NowMs() - autoStart_) +
                        " ms after the reset (try " + std::to_string(tryIndex_ + 1) + ")");
  }
  // The next board has answered, so its time limit no longer applies and a failure from here on
  // belongs to this board.
  nextBoard_ = nextArmed_ = false;
  BeginTarget(speaking_);
  Stage(SessionStage::InSync, "target " + std::to_string(served_ + 1) + ": in sync, reading the signature");
}

void Session::ChipIdentified(const Chip& chip) {
  if (!current_) return;
  // Kept apart from the report because BeginHostBoard() needs the signature, and Finished() the
  // memory sizes after the report has been moved out.
  boardChip_ = chip;
  current_->device = std::string(chip.name);
  current_->pageSize = chip.pageBytes;
}

void Session::TransferStarted(Memory memory, bool verify, uint32_t items) {
  activeMemory_ = memory;
  transferActive_ = true;
  ackedBytes_ = 0;
  progress_.Start(TransferName(memory, verify, request_.action), memory == Memory::Flash ? "pages" : "runs", items,
                  clock_.NowMs(), host_.LineBaud());
  ShowProgress(true);
}

void Session::ItemSending(Memory memory, bool verify, uint32_t index, uint32_t address) {
  if (verify) return;  // the read-back has one line when it is done
  outputs_.AddMessage(memory == Memory::Flash ? "Sending Page #" + std::to_string(index)
                                                      : "Sending Byte #" + std::to_string(address));
}

// The call itself is the acknowledgement, so there is no outstanding item to carry along as in
// ItemSent(). In the verify pass after programming only the progress moves; the report keeps the
// figures of the write. Two EEPROM runs of 64 bytes count as 128 items.
void Session::ItemDone(Memory memory, bool verify, uint32_t index, uint32_t bytes) {
  ackedBytes_ += bytes;
  progress_.Acknowledged(index + 1, ackedBytes_, clock_.NowMs());
  // Reading and comparing count what was read; programming what was written.
  if ((!verify || !Writes()) && current_) {
    const int m = static_cast<int>(memory);
    current_->bytes[m] += bytes;
    // Flash counts pages, EEPROM bytes, as for our bootloader.
    current_->items[m] = memory == Memory::Flash ? index + 1 : static_cast<uint32_t>(current_->bytes[m]);
  }
  ShowProgress(false);
}

void Session::TransferFinished(Memory memory, bool verify, uint32_t) {
  progress_.Finish(clock_.NowMs());
  ShowProgress(true);
  transferActive_ = false;
  // Index 0 is flash and 1 is EEPROM. Set once the whole pass has finished; Finished() needs the
  // mark for each memory that was asked for.
  if (verify) verified_[memory == Memory::Flash ? 0 : 1] = true;
  if ((!verify || !Writes()) && current_) current_->finished[static_cast<int>(memory)] = true;
}

// The single exit of a host-led job. A board that was in sync is judged, and the bench goes on or
// ends. One that never answered leads to Auto's next try, another reset while the next board is
// awaited, or a message with advice.
void Session::Finished(bool ok, const std::string& engineError) {
  hostTimerArmed_ = false;
  std::string error = engineError;
  // A deliberate abort has left its own cause in abortFailure_, which takes precedence over the
  // fault the engine noted.
  Failure failure = ok ? Failure::None : abortFailure_.value_or(FailureOf(job_.FaultFound()));
  // What was read is handed over whole, and only then is the board judged.
  if (ok && request_.action == Action::Read && inSync_ && current_ &&
      !listener_->BoardRead(job_.MemoryRead(Memory::Flash), job_.MemoryRead(Memory::Eeprom),
                            error)) {
    // The board answered well, but what was read could not be delivered, so the run fails as an
    // output failure with the listener's text.
    ok = false;
    failure = Failure::Output;
  }
  // The image refused because of the number's place: said as such.
  bool placeRefused = false;
  if (!ok && failure == Failure::Image && place_ && boardChip_) {
    const uint64_t end = uint64_t{place_->address} + place_->width;
    const std::string where = "the serial number's place, " + PlaceText(*place_) + " (" +
                              std::to_string(place_->width) + " bytes), lies ";
    const std::string chip = std::string(boardChip_->name);
    if (place_->memory == Memory::Eeprom && end > boardChip_->eepromBytes) {
      error = where + "outside the " + chip + "'s " + std::to_string(boardChip_->eepromBytes) +
              " bytes of EEPROM: nothing was written";
      placeRefused = true;
    } else if (place_->memory == Memory::Flash && end > boardChip_->flashBytes) {
      error = where + "outside the " + chip + "'s " + std::to_string(boardChip_->flashBytes) +
              " bytes of flash: nothing was written";
      placeRefused = true;
    } else if (place_->memory == Memory::Flash && job_.BootStart() && end > *job_.BootStart()) {
      error = where + "past the start of the " + chip + "'s bootloader, " + std::to_string(*job_.BootStart()) +
              " bytes in: nothing was written";
      placeRefused = true;
    }
  }
  // Remembered and cleared before judging, so the cause of this abort cannot be taken for the next
  // board's.
  const bool aborted = abortFailure_.has_value();
  abortFailure_.reset();
  if (inSync_ && current_) {
    TargetReport report = *current_;
    current_.reset();
    const RunRequest asked = Asked();
    if (request_.action != Action::Read) {
      // A memory that was not asked for does not count against the board: with flash alone
      // requested, verified_[0] decides.
      report.verified = asked.verify && (!asked.flash || verified_[0]) && (!asked.eeprom || verified_[1]);
    }
    report.ms = clock_.NowMs() - targetStart_;
    RunEnd end = RunEnd::LeftProgrammingMode;
    if (!ok) end = failure == Failure::Vanished ? RunEnd::Vanished
                   : failure == Failure::Interrupted ? RunEnd::Interrupted
                                                     : RunEnd::Stopped;
    Judge(end, failure, error, report, asked);
    if (report.ok) outputs_.SetStatus("Succesful finished, Waiting for next target");
    if (aborted) return;  // the caller ends the session
    // A number with no room on the board, or a board the log could not trace, stops
    // the bench: every next board would fare the same, or go untraced.
    if (placeRefused || untraced_) {
      End(failure == Failure::None ? Failure::Output : failure,
          request_.portName + ": " + (untraced_ ? *untraced_ : error));
      return;
    }
    // With an operator at the window, the next board waits for the button. Otherwise the bench
    // moves on by itself while boards are owed, and ends when none are.
    if (request_.waitForNextBoard) NextBoard();
    else if (MoreBoards()) AwaitNextBoard();
    else End(Failure::None, std::string());  // the report said how it went
    return;
  }
  if (aborted) return;
  // A target of ours spoke meanwhile: the tries would only reset it again.
  if (probing_ && job_.FaultFound() == hostled::Fault::NoSync && !heardTarvexLate_ && tryIndex_ + 1 < tries_.size()) {
    // Reached only when nothing answered the sync and tries are left. Any other fault means that
    // something did answer, and trying another protocol would hide it.
    ++tryIndex_;
    NextProbe();
    return;
  }
  probing_ = false;
  if (nextBoard_) {
    // Nothing there yet, or the reset fell where the board started its application:
    // reset it again, until the time for the next board is up.
    StartHostLed(BoardReset::Next);
    return;
  }
  // Never in sync: the port failed as one does where no target answers.
  const std::string& port = request_.portName;
  // Some errors begin with the port's name already; it is then not put in front a second time.
  std::string message = error.compare(0, port.size(), port) == 0 ? error : port + ": " + error;
  if (job_.FaultFound() == hostled::Fault::NoSync && request_.protocol == Protocol::Auto) {
    message = port + ": no bootloader answered " + request_.autoControl + "'s tries (" + TriesText() + ")";
  }
  if (job_.FaultFound() == hostled::Fault::NoSync) {
    const std::string advice = NoSyncAdvice();
    outputs_.AddMessage(advice.substr(2));
    message += advice;
  }
  if (!request_.waitForNextBoard) {
    End(failure, message);
    return;
  }
  // The session stays open here: the listener hears of the failure, and the operator can put on
  // another board or press reset.
  listener_->BoardNotReached(failure, message);
  NextBoard();
}

}  // namespace tarvex
