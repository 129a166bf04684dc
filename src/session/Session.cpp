#include "Session.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Codes.h"
#include "TarvexPaths.h"

namespace tarvex {
namespace {

const char* LineName(ResetLine line) { return line == ResetLine::Dtr ? "DTR" : "RTS"; }

std::string TransferName(Memory memory, bool verify, Action action) {
  const std::string name = memory == Memory::Flash ? "flash" : "EEPROM";
  if (!verify) return name;
  return name + (action == Action::Read ? " read" : " verify");
}

RunAction ReportAction(Action action) {
  switch (action) {
    case Action::Program: return RunAction::Program;
    case Action::Read: return RunAction::Read;
    case Action::Verify: return RunAction::Verify;
  }
  return RunAction::Program;
}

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
  }
  return Failure::BadAnswer;
}

std::string Seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

}  // namespace

std::optional<BootloaderProbe> ProbeFor(Protocol protocol) {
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

std::string CannotReadText() {
  return "our bootloader cannot read memory back: it takes the pages it asks for and checks each one on the way, "
         "but has no command that sends its memory. Program the board again to be sure of what it holds, or read "
         "the chip with an ISP programmer";
}

std::string ResetPulseFailedText(const std::string& why, ResetLine line) {
  return why + ": the " + LineName(line) + " pulse reset nothing; reset the board by hand";
}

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
  request.partControl.clear();  // no part box: the signature names the chip
  return request;
}

std::string FirmwareReadmePath() {
  std::error_code error;
  if (std::filesystem::exists(kInstalledFirmwareReadme, error)) return kInstalledFirmwareReadme;
  if (std::filesystem::exists(kSourceFirmwareReadme, error)) return kSourceFirmwareReadme;
  return kInstalledFirmwareReadme;
}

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
  job_.ArmTimer = [this](uint32_t ms) {
    hostTimerArmed_ = job_.Running();
    hostDue_ = clock_.NowMs() + ms;
    Rearm();
  };
}

Session::~Session() {
  tarvex_.SetEvents(nullptr);
  job_.SetEvents(nullptr);
}

void Session::SetRequest(const SessionRequest& request) {
  request_ = request;
  // Reading or comparing: a target of ours that asks is sent nothing.
  tarvex_.SetFlashEnabled(Writes() && request.flash);
  tarvex_.SetEepromEnabled(Writes() && request.eeprom);
  tarvex_.SetLockBitsEnabled(Writes() && request.lockBits);
  tarvex_.SetLockChoice(request.lockChoice);
}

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

void Session::LinkOpened() {
  tarvex_.LinkOpened();
  request_.baud = host_.LineBaud();
  ended_ = false;
  served_ = 0;
  heardTarvex_ = false;
  heardTarvexLate_ = false;
  hostRunning_ = false;
  inSync_ = false;
  abortFailure_.reset();
  current_.reset();
  speaking_ = request_.protocol;
  // Begins on the next turn of the event loop, outside the caller's open.
  WaitFor(Wait::Start, 0);
}

void Session::LinkStopped() {
  tarvex_.LinkStopped();
  wait_ = Wait::None;
  hostTimerArmed_ = false;
  timer_.Cancel();
}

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
    if (!inSync_ && !heardTarvexLate_) {
      const auto code = LookupInfoCode(buffer[i]);
      heardTarvexLate_ = code && code->kind == CodeKind::Device;
    }
  }
  // Before the sync and after the board is done, what arrives is noise.
  if (got > 0 && job_.Running()) job_.Receive(buffer, static_cast<size_t>(got));
}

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
  wait_ = wait;
  waitDue_ = clock_.NowMs() + ms;
  Rearm();
}

void Session::Rearm() {
  const uint32_t now = clock_.NowMs();
  std::optional<int64_t> next;
  const auto consider = [&](uint32_t due) {
    const int64_t left = static_cast<int32_t>(due - now);
    if (!next || left < *next) next = left;
  };
  if (wait_ != Wait::None) consider(waitDue_);
  if (hostTimerArmed_) consider(hostDue_);
  if (!next) {
    timer_.Cancel();
    return;
  }
  timer_.Arm(static_cast<uint32_t>(*next < 0 ? 0 : *next));
}

void Session::TimeUp() {
  const uint32_t now = clock_.NowMs();
  if (hostTimerArmed_ && static_cast<int32_t>(hostDue_ - now) <= 0) {
    hostTimerArmed_ = false;
    job_.OnTimer();
  }
  if (wait_ != Wait::None && static_cast<int32_t>(waitDue_ - now) <= 0) {
    const Wait due = wait_;
    wait_ = Wait::None;
    switch (due) {
      case Wait::Start: Begin(); break;
      case Wait::Listen:
        if (!ended_ && !heardTarvex_) {
          current_.reset();  // whatever was heard was not a target of ours
          speaking_ = Protocol::Stk500v1;  // Auto's second try
          StartHostLed();
        } else if (request_.silenceMs > 0) {
          WaitFor(Wait::Silence, request_.silenceMs);
        }
        break;
      case Wait::Settle: Sync(); break;
      case Wait::Silence: {
        const uint32_t quiet = now - lastHeard_;
        if (quiet < request_.silenceMs) WaitFor(Wait::Silence, request_.silenceMs - quiet);
        else OnSilence();
        break;
      }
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
  if (ended_ || !tarvex_.PortOpen()) return;
  if (HostLed(speaking_)) {
    StartHostLed();
    return;
  }
  if (request_.resetLine) PulseReset(*request_.resetLine);
  if (request_.resetText) tarvex_.ResetTransfer(*request_.resetText);
  lastHeard_ = clock_.NowMs();
  Stage(SessionStage::WaitingForTarget, "waiting for a target at " + std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" +
        ProtocolNote());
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
  if (speaking_ != Protocol::Tarvex || request_.protocol != Protocol::Tarvex) {
    wait_ = Wait::None;  // Auto's listening ends with it
    speaking_ = request_.protocol;
    hostRunning_ = false;
    heardTarvex_ = false;
    current_.reset();
    Begin();
  }
}

void Session::ChangeProtocol(Protocol protocol) {
  request_.protocol = protocol;
  if (!BoardInProgress()) Restart();
}

bool Session::BoardInProgress() const {
  if (HostLed(speaking_)) return hostRunning_ && job_.Running();
  return current_.has_value() && requested_;
}

// After a host-led board: ours, when chosen meanwhile, is listened for at once.
void Session::NextBoard() {
  if (request_.protocol == Protocol::Tarvex) Restart();
}

bool Session::Reset(const std::string& text) {
  // Host-led now, or chosen while one of ours was served: the next board starts here.
  if ((HostLed(speaking_) || request_.protocol != speaking_) && tarvex_.PortOpen()) {
    if (job_.Running()) job_.Abort("reset before the board was done");
    outputs_.AddMessage("Reset has been send");
    Restart();
    return true;
  }
  return tarvex_.ResetTransfer(text);
}

hostled::Codec& Session::CodecFor(Protocol protocol) {
  if (protocol == Protocol::Stk500v2) return stk500v2_;
  if (protocol == Protocol::Avr109) return avr109_;
  return stk500v1_;
}

void Session::StartHostLed() {
  wait_ = Wait::None;
  hostRunning_ = true;
  inSync_ = false;
  heardTarvexLate_ = false;
  verified_[0] = verified_[1] = false;
  if (request_.lockBits && !RowOf(speaking_).lockBits) {
    const std::string text = "cannot be set through an " + std::string(RowOf(speaking_).label) + " bootloader";
    if (!request_.lockBitsBestEffort) {
      End(Failure::Unsupported, request_.portName + ": lock bits (" + request_.lockControl + ") " + text);
      return;
    }
    outputs_.AddMessage("Lock bits " + text + ": not sent");
  }
  // These boards reset by the line their adapter wires to the chip, DTR as a rule.
  // An AVR109 board has no such line: its chip speaks USB itself, and its bootloader
  // is already running (a touch started it).
  const ResetLine line = request_.resetLine.value_or(ResetLine::Dtr);
  const bool pulsed = (speaking_ != Protocol::Avr109 || request_.resetLine) && PulseReset(line);
  const std::string rate =
      " at " + std::to_string(request_.baud) + " baud (" + request_.baudSource + ")" + ProtocolNote();
  Stage(SessionStage::Syncing, pulsed ? std::string("resetting the board (") + LineName(line) + ") and syncing" + rate : "syncing" + rate);
  WaitFor(Wait::Settle, pulsed ? kResetSettleMs : 0);
}

void Session::Sync() {
  if (ended_ || !hostRunning_) return;
  hostled::Job job;
  job.part = request_.part;
  job.partControl = request_.partControl;
  job.verify = request_.verify;
  job.baud = request_.baud;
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
  targetStart_ = clock_.NowMs();
  job_.Start(job, CodecFor(speaking_));
}

// The image layer reads the files as for our protocol (the end-of-file rule
// included), for the chip's page size.
bool Session::FlashPages(const Chip& chip, std::vector<hostled::Block>& pages, std::string& problem) {
  const LoadOutcome outcome = images_.LoadFlashHex(FileAnnouncement::Open, true, chip.pageBytes);
  if (outcome != LoadOutcome::Read) {
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the flash file " + images_.FileName(ImageKind::Flash) + " does not fit the " + std::string(chip.name) +
              (last.empty() ? std::string() : ": " + last);
    return false;
  }
  for (int32_t k = 0; k < images_.PageCount(); ++k) {
    const uint8_t* record = images_.PageRecord(static_cast<uint32_t>(k));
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
    bytes.push_back({r[0] * 256u + r[1], {r[2]}});
  }
  return true;
}

void Session::BeginTarget(Protocol protocol) {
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
  ++served_;
  listener_->TargetJudged(report);
}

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
  if (request_.count > 0 && served_ >= request_.count) End(Failure::None, std::string());
}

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
  if (current_ && !requested_) current_.reset();  // it was never a target
  if (current_) {
    const std::string what = transferActive_ ? std::string(" during the ") + MemoryName(activeMemory_) : std::string();
    EndTarget(RunEnd::Silent, Failure::Silent,
              "the target went silent for " + s + what + ": is the cable still connected?");
    End(Failure::Silent, std::string());
    return;
  }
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

bool Session::PortLost(Failure failure, const std::string& why) {
  if (ended_) return true;
  if (failure == Failure::Vanished && hostRunning_ && job_.Leaving()) {
    outputs_.AddMessage("The port went away as the board left programming mode");
    job_.PortGoneWhileLeaving();
    return true;
  }
  if (hostRunning_ && job_.Running()) {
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

std::string Session::NoSyncAdvice() const {
  if (heardTarvexLate_ && request_.protocol == Protocol::Auto) {
    if (!Writes()) return ": a target of ours spoke after the half second " + request_.autoControl + " listens, and " +
                          CannotReadText();
    return ": a target of ours spoke after the half second " + request_.autoControl + " listens; reset it sooner or "
           "use " + request_.tarvexControl;
  }
  const std::string line = LineName(request_.resetLine.value_or(ResetLine::Dtr));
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
  if (!heardTarvex_) {
    const auto code = LookupInfoCode(byte);
    heardTarvex_ = code && code->kind == CodeKind::Device;
    if (heardTarvex_ && RefusedForReading()) return;
  }
  if (!current_) BeginTarget(Protocol::Tarvex);
  // Bytes that never make a request (noise, a board at another rate) do not hold off
  // the time-out. Only the time is noted: re-arming for every byte would delay the answer.
  if (!requested_) return;
  lastHeard_ = clock_.NowMs();
  if (wait_ == Wait::None && request_.silenceMs > 0) WaitFor(Wait::Silence, request_.silenceMs);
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
  if (!current_) BeginTarget(Protocol::Tarvex);
  Requested();
  transferActive_ = false;
  if (!tarvex_.Enabled(memory)) return;  // 0xFF 0xFF for a memory not asked for: as it should be
  std::string reason;
  switch (why) {
    case LoadOutcome::Missing: reason = "its file is gone"; break;
    case LoadOutcome::Unreadable: reason = "its file could not be read"; break;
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
    case LoadOutcome::DoesNotFit: reason = "it does not fit the target"; break;
    case LoadOutcome::Read: break;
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
  current_->lockByte = lockByte;
  current_->bytes[kLock] += 2;
  current_->finished[kLock] = true;
}

void Session::ApplicationRunning() {
  if (!current_) BeginTarget(Protocol::Tarvex);
  Requested();
  EndTarget(RunEnd::ApplicationRunning, Failure::None, std::string());
}

// ---------------------------------------------------------------------------
// The host-led job's events

void Session::InSync(uint32_t) {
  inSync_ = true;
  BeginTarget(speaking_);
  Stage(SessionStage::InSync, "target " + std::to_string(served_ + 1) + ": in sync, reading the signature");
}

void Session::ChipIdentified(const Chip& chip) {
  if (!current_) return;
  current_->device = std::string(chip.name);
  current_->pageSize = chip.pageBytes;
}

void Session::TransferStarted(Memory memory, bool verify, uint32_t items) {
  activeMemory_ = memory;
  transferActive_ = true;
  ackedBytes_ = 0;
  progress_.Start(TransferName(memory, verify, request_.action), memory == Memory::Flash ? "pages" : "runs", items,
                  clock_.NowMs(), request_.baud);
  ShowProgress(true);
}

void Session::ItemSending(Memory memory, bool verify, uint32_t index, uint32_t address) {
  if (verify) return;  // the read-back has one line when it is done
  outputs_.AddMessage(memory == Memory::Flash ? "Sending Page #" + std::to_string(index)
                                                      : "Sending Byte #" + std::to_string(address));
}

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
  if (verify) verified_[memory == Memory::Flash ? 0 : 1] = true;
  if ((!verify || !Writes()) && current_) current_->finished[static_cast<int>(memory)] = true;
}

void Session::Finished(bool ok, const std::string& engineError) {
  hostTimerArmed_ = false;
  std::string error = engineError;
  Failure failure = ok ? Failure::None : abortFailure_.value_or(FailureOf(job_.FaultFound()));
  // What was read is handed over whole, and only then is the board judged.
  if (ok && request_.action == Action::Read && inSync_ && current_ &&
      !listener_->BoardRead(job_.MemoryRead(Memory::Flash), job_.MemoryRead(Memory::Eeprom),
                            error)) {
    ok = false;
    failure = Failure::Output;
  }
  const bool aborted = abortFailure_.has_value();
  abortFailure_.reset();
  if (inSync_ && current_) {
    TargetReport report = *current_;
    current_.reset();
    const RunRequest asked = Asked();
    if (request_.action != Action::Read) {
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
    if (!request_.waitForNextBoard) End(Failure::None, std::string());  // the report said how it went
    else NextBoard();
    return;
  }
  if (aborted) return;
  // Never in sync: the port failed as one does where no target answers.
  const std::string& port = request_.portName;
  std::string message = error.compare(0, port.size(), port) == 0 ? error : port + ": " + error;
  if (job_.FaultFound() == hostled::Fault::NoSync) {
    const std::string advice = NoSyncAdvice();
    outputs_.AddMessage(advice.substr(2));
    message += advice;
  }
  if (!request_.waitForNextBoard) {
    End(failure, message);
    return;
  }
  listener_->BoardNotReached(failure, message);
  NextBoard();
}

}  // namespace tarvex
