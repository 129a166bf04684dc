/*
 * Drives one serial port per job, through the Tarvex protocol or an STK500v1 bootloader, with all
 * jobs in one Qt event loop. In the Tarvex case the engine's events open a TargetReport in
 * current_, fill it and pass it through EndTarget() to JudgeAndReport(), which prints it and
 * counts it in served_. One timer notices silence; with protocol auto a second one decides whether
 * to hand the port to a Stk500Job, which reports through the same JudgeAndReport(). Stop() ends a
 * job once, and RunProgram() waits until every job is done.
 */
#include "Program.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <limits>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "Codes.h"

namespace tarvex {
namespace {

// Memory values serve as indices into the per-memory arrays of a TargetReport; this is the one for
// the lock bits.
constexpr int kLock = static_cast<int>(Memory::LockBits);
constexpr int kRefreshMs = 100;
// --protocol auto: how long a target of ours has to speak first after the open.
constexpr int kAutoListenMs = 500;

// Why an open failed, as a kind for --json and the advice that goes with it; the
// serial layer tells the kind.
struct OpenFailure {
  const char* kind;
  std::string advice;
};

// The texts start with a colon so that Start() can join them directly to the error message. The
// default case names the baud rate because an unsupported rate is one of the causes it covers.
OpenFailure ClassifyOpenFailure(SerialError kind, int32_t baud) {
  switch (kind) {
    case SerialError::Held:
      return {SerialErrorName(kind), ": is another program using it? Close it and try again"};
    case SerialError::StaleLock:
      return {SerialErrorName(kind), ": remove that lock file (as its owner or as root) and try again"};
    case SerialError::Permission:
      return {SerialErrorName(kind), ": is your user in the dialout group?"};
    case SerialError::NotFound:
      return {SerialErrorName(kind), ": is the adapter plugged in? `tarvex-cli ports` lists the ports"};
    default:
      return {SerialErrorName(kind), ": is it a serial port, and does it take " + std::to_string(baud) + " baud?"};
  }
}

int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here, so the handler passes one byte to the event loop,
// where the jobs can be interrupted with ordinary code.
void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// Reads a file the way the handshake will, so a bad file stops us before any
// byte goes out. Flash is checked for the largest page size: its lines and its
// addresses are then known good; the page limit of a smaller page is checked
// again at the handshake.
bool CheckFileUpFront(ImageKind kind, const std::string& path, bool allowNoEof, std::string& problem) {
  // The check works on its own model and reader, so its messages stay out of the jobs' logs; the
  // last one is used as the reason.
  OutputModel outputs;
  ImageFiles images(outputs);
  images.SetEndOfFileRequired(!allowNoEof);
  LoadOutcome outcome;
  if (kind == ImageKind::Flash) {
    images.NameFile(ImageKind::Flash, path);
    outcome = images.LoadFlashHex(FileAnnouncement::Open, true, ImageFiles::kMaxPageSize);
  } else {
    images.NameFile(ImageKind::Eeprom, path);
    outcome = images.LoadEepromHex(FileAnnouncement::Open, true);
  }
  const char* what = kind == ImageKind::Flash ? "flash" : "EEPROM";
  const std::string last = outputs.Messages().empty() ? std::string() : outputs.Messages().back();
  switch (outcome) {
    case LoadOutcome::Read:
      return true;
    case LoadOutcome::Missing:
      problem = std::string("the ") + what + " file " + path + " does not exist";
      break;
    case LoadOutcome::Unreadable:
      problem = last;
      break;
    default:
      problem = std::string("the ") + what + " file " + path +
                (images.ImageTooLarge() ? " holds more than this tool can send: " : " is broken: ") + last;
      if (images.EndOfFileMissing()) problem += " (--allow-no-eof programs it anyway)";
      break;
  }
  return false;
}

}  // namespace

// engine_ is given the link, clock, outputs and images, so these have to be declared before it. An
// empty file name leaves its memory switched off in the engine, and RequestDeclined() relies on
// that switch to tell an expected refusal from a fault.
PortJob::PortJob(int index, const ProgramOptions& options, Console& console, QObject* parent)
    : QObject(parent),
      index_(index),
      options_(options),
      console_(console),
      port_(options.ports[static_cast<size_t>(index)]),
      images_(outputs_),
      link_(this),
      engine_(link_, clock_, outputs_, images_) {
  link_.SetEngine(&engine_);
  link_.BaudRate = options.baud;
  engine_.SetEvents(this);
  outputs_.AddListener(this);
  images_.NameFile(ImageKind::Flash, options.flashFile);
  images_.NameFile(ImageKind::Eeprom, options.eepromFile);
  images_.SetEndOfFileRequired(!options.allowNoEof);
  engine_.SetFlashEnabled(!options.flashFile.empty());
  engine_.SetEepromEnabled(!options.eepromFile.empty());
  engine_.SetLockBitsEnabled(options.lockBits);
  engine_.SetLockChoice(options.lockChoice);

  // Both timers are single shot: OnSilenceTimer() starts its timer again for whatever time is
  // left, and the listening window is judged once.
  silence_.setSingleShot(true);
  connect(&silence_, &QTimer::timeout, this, &PortJob::OnSilenceTimer);
  listen_.setSingleShot(true);
  connect(&listen_, &QTimer::timeout, this, &PortJob::OnListenEnd);
  connect(&link_, &SerialLink::PortVanished, this, &PortJob::OnVanished);
  connect(&link_, &SerialLink::ErrorReported, this,
          [this](const QString& text, const QString&) { openText_ = text.toStdString(); });
}

PortJob::~PortJob() {
  outputs_.RemoveListener(this);
  link_.ClosePort();
}

// Without a current target the prefix is the port alone; with one it also carries the target's
// number.
std::string PortJob::Where() const {
  if (!current_) return port_;
  return port_ + ": target " + std::to_string(current_->number);
}

void PortJob::Start() {
  const QString name = QString::fromStdString(port_);
  if (!link_.OpenPort(name)) {
    const std::string detail = link_.LastErrorDetail().toStdString();
    const OpenFailure failure = ClassifyOpenFailure(link_.LastErrorKind(), options_.baud);
    Stop(true, openText_ + (detail.empty() ? std::string() : " (" + detail + ")") + failure.advice, failure.kind);
    return;
  }
  // The engine learns of the open port before any reset, because the reset text is sent through
  // it. The waiting time and the listening window start after the reset, so the pulse does not use
  // them up.
  engine_.LinkOpened();
  if (console_.Verbosity() > 0) console_.Note(port_ + ": Open Serial Port......");
  if (options_.protocol == Protocol::Stk500v1) {
    StartStk500();
    return;
  }
  if (options_.resetLine) PulseResetLine(*options_.resetLine);
  if (options_.reset) engine_.ResetTransfer(*options_.reset);
  console_.SetProgress(index_,
                       port_ + ": waiting for a target at " + std::to_string(options_.baud) + " baud (" +
                           options_.baudSource + ")",
                       true);
  RestartSilence();
  if (options_.protocol == Protocol::Auto) listen_.start(kAutoListenMs);
}

void PortJob::OnListenEnd() {
  // The port stays with the Tarvex engine once a device code or a request was heard. The done_
  // check is needed because Stop() does not stop this timer.
  if (done_ || stk500_ || heardTarvex_) return;
  current_.reset();  // whatever was heard was not a target of ours
  StartStk500();
}

void PortJob::StartStk500() {
  // From here the Stk500Job times the answers, so neither timer may end the port or start a second
  // job.
  silence_.stop();
  listen_.stop();
  if (options_.lockBits) {
    Stop(true, port_ + ": lock bits (-l) cannot be set through an STK500v1 bootloader", "unsupported");
    return;
  }
  // These boards reset by the line their adapter wires to the chip, DTR as a rule.
  const bool pulsed = PulseResetLine(options_.resetLine.value_or(ResetLine::Dtr));
  stk500_ = std::make_unique<Stk500Job>(
      index_, port_, options_, console_, link_, engine_, outputs_, images_,
      [this](const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report) {
        // The number is taken before JudgeAndReport() raises served_, so the first board is number
        // 1.
        report.number = served_ + 1;
        JudgeAndReport(asked, end, why, report);
      });
  // Connected before Start(), so that a Done emitted during the start is not missed. If the job
  // has already reported its board, a null kind keeps Stop() from adding a port failure to the
  // JSON stream; otherwise the failure is listed as a timeout.
  connect(stk500_.get(), &Stk500Job::Done, this, [this](bool ok, const QString& message) {
    // A board that never came in sync failed as a port does when no target answers.
    Stop(!ok, message.toStdString(), stk500_->Reported() ? nullptr : "timeout");
  });
  stk500_->Start(pulsed);
}

// A failed pulse is only noted, since the board can still be reset by hand. StartStk500() passes
// the result on to the Stk500Job; Start() goes on waiting either way.
bool PortJob::PulseResetLine(ResetLine line) {
  constexpr int kPulseMs = 50;  // well above the few microseconds a reset pin needs through its capacitor
  const bool dtr = line == ResetLine::Dtr;
  QString why;
  if (!link_.PulseLine(dtr ? SerialLink::ControlLine::Dtr : SerialLink::ControlLine::Rts, kPulseMs, &why)) {
    console_.Note("tarvex-cli: " + why.toStdString() + ": --reset-line " + (dtr ? "dtr" : "rts") +
                  " reset nothing; reset the board by hand");
    return false;
  }
  if (console_.Verbosity() > 0) console_.Note(port_ + ": pulsed " + (dtr ? "DTR" : "RTS"));
  return true;
}

// Only the first call has an effect, so callers may end a target and then call this without asking
// whether the job has already stopped. When message is empty, the JSON line carries
// lastTargetError_ instead and stderr gets no note.
void PortJob::Stop(bool failed, const std::string& message, const char* kind) {
  if (done_) return;
  if (failed) failed_ = true;
  // Every port that fails gets its line in the JSON stream, with the kind of failure.
  if (failed && options_.json && kind != nullptr) {
    console_.Result(PortFailureJson(port_, kind, message.empty() ? lastTargetError_ : message));
  }
  silence_.stop();
  link_.ClosePort();
  console_.ClearProgress(index_);
  if (!message.empty()) {
    if (failed) console_.Note("tarvex-cli: " + message);
    else if (console_.Verbosity() >= 0) console_.Note(message);
  }
  // Set before the signal, because the receiver in RunProgram() checks Done() on every job, this
  // one included.
  done_ = true;
  emit Finished();
}

void PortJob::Interrupt() {
  if (done_) return;
  if (stk500_) {
    stk500_->Abort(RunEnd::Interrupted, "interrupted before the board was done");
  } else if (current_) {
    EndTarget(RunEnd::Interrupted, "interrupted before the target said its application runs");
  }
  // Aborting the Stk500Job can emit Done, which calls Stop() at once; then nothing is left to do
  // here.
  if (done_) return;
  const bool short_ = options_.count > 0 && served_ < options_.count;
  Stop(short_,
       short_ ? port_ + ": interrupted after " + std::to_string(served_) + " of " + std::to_string(options_.count) +
                    " targets"
              : std::string(),
       "interrupted");
}

// A target is only provisional at first: any byte can open it, and requested_ stays false until
// the engine reports a real request. OnSilence() and OnListenEnd() discard a provisional one
// without a report.
void PortJob::BeginTarget() {
  current_.emplace();
  current_->number = served_ + 1;
  targetTime_.start();
  transferActive_ = false;
  requested_ = false;
}

void PortJob::TargetByte(uint8_t byte) {
  if (done_) return;
  if (!heardTarvex_) {
    // Only a byte that decodes to a device code counts as a sign of a Tarvex target; any other
    // byte leaves the switch to STK500v1 open.
    const auto code = LookupInfoCode(byte);
    heardTarvex_ = code && code->kind == CodeKind::Device;
  }
  if (!current_) BeginTarget();
  // Bytes that never make a request (noise, a board at another rate) do not hold off
  // the time-out. Only the time is noted: restarting a timer for every byte would
  // delay the answer.
  if (!requested_) return;
  lastHeard_.start();
  if (!silence_.isActive()) RestartSilence();
}

// A timeout of 30 seconds gives 30000; one of 3000000 seconds would give 3000000000 and is cut to
// 2147483647.
int PortJob::SilenceLimitMs() const {
  // QTimer counts in int milliseconds: a longer wait is as good as for ever.
  return static_cast<int>(
      std::min(options_.timeoutS * 1000.0, static_cast<double>(std::numeric_limits<int>::max())));
}

void PortJob::RestartSilence() {
  // With a timeout of 0 the timer is never started, and so the job waits for ever.
  if (options_.timeoutS <= 0) return;
  lastHeard_.start();
  silence_.start(SilenceLimitMs());
}

void PortJob::OnSilenceTimer() {
  if (stk500_) return;  // the STK500v1 job times each answer itself
  // Bytes only move lastHeard_, so the timer may fire early. With a limit of 30000 ms and a last
  // byte 12 s after the start, it fires at 30 s, finds 18000 ms of quiet and starts again for
  // 12000 ms, which ends at 42 s.
  const qint64 quiet = lastHeard_.isValid() ? lastHeard_.elapsed() : SilenceLimitMs();
  if (quiet < SilenceLimitMs()) {
    silence_.start(static_cast<int>(SilenceLimitMs() - quiet));
    return;
  }
  OnSilence();
}

void PortJob::MessageAdded(const std::string& line) {
  if (console_.Verbosity() > 0) console_.Note(port_ + ": " + line);
}

// A request proves that this is a Tarvex target, so it confirms a provisional target or opens a
// new one. transferActive_ lets OnSilence() say during which memory the target fell silent.
void PortJob::TransferStarted(Memory memory, uint32_t items) {
  heardTarvex_ = true;
  if (!current_) BeginTarget();
  requested_ = true;
  lastHeard_.start();
  activeMemory_ = memory;
  transferActive_ = true;
  progress_.Start(items);
  if (memory == Memory::Flash) current_->pageSize = engine_.PageSize();
  ShowProgress(true);
}

void PortJob::ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) {
  if (!current_) return;
  const int m = static_cast<int>(memory);
  // Repeated items add to the bytes sent but not to the items done. Sending index 4 sets the count
  // to 5; sending it again raises bytes and repeats and leaves the count at 5.
  current_->bytes[m] += bytes;
  progress_.AddBytes(bytes);
  if (repeat) {
    ++current_->repeats;
  } else {
    current_->items[m] = index + 1;
    progress_.SetDone(index + 1);
  }
  ShowProgress(false);
}

void PortJob::TransferFinished(Memory memory, uint32_t) {
  if (!current_) return;
  current_->finished[static_cast<int>(memory)] = true;
  progress_.Finish();
  ShowProgress(true);
  transferActive_ = false;
}

// A declined request still shows that a target is there, so it is noted as heard before the reason
// is looked at. The reason is stored in the report for the judgement and does not end the target.
void PortJob::RequestDeclined(Memory memory, LoadOutcome why) {
  heardTarvex_ = true;
  if (!current_) BeginTarget();
  requested_ = true;
  lastHeard_.start();
  const int m = static_cast<int>(memory);
  if (!engine_.Enabled(memory)) return;  // 0xFF 0xFF for a memory not asked for: as it should be
  std::string reason;
  switch (why) {
    case LoadOutcome::Missing: reason = "its file is gone"; break;
    case LoadOutcome::Unreadable: reason = "its file could not be read"; break;
    case LoadOutcome::FileError:
      // The tests run from the most specific cause to the general one, and the first that holds
      // gives the reason.
      if (images_.EndOfFileMissing()) {
        reason = "its file has no end-of-file record";
      } else if (images_.ImageTooLarge()) {
        reason = "its file holds more than this tool can send";
      } else if (memory == Memory::Flash && !ImageFiles::IsSupportedPageSize(engine_.PageSize())) {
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
  current_->refused[m] = reason;
  transferActive_ = false;
}

// Lock bits come as a single event, so the bytes and the finished mark are set here without a
// progress line.
void PortJob::LockBitsSent(uint8_t lockByte) {
  if (!current_) BeginTarget();
  requested_ = true;
  lastHeard_.start();
  current_->lockByte = lockByte;
  current_->bytes[kLock] += 2;
  current_->finished[kLock] = true;
}

// This is the normal end of a target. One is opened if none exists, so a board that reports its
// application without asking for a memory still gets a result.
void PortJob::ApplicationRunning() {
  if (!current_) BeginTarget();
  requested_ = true;
  lastHeard_.start();
  EndTarget(RunEnd::ApplicationRunning, std::string());
}

void PortJob::EndTarget(RunEnd end, const std::string& why) {
  if (!current_) return;
  // The report is copied and current_ cleared before judging, so a second call for the same target
  // returns at the top and cannot count it twice.
  TargetReport report = *current_;
  current_.reset();
  transferActive_ = false;
  report.ms = targetTime_.elapsed();
  report.device = outputs_.Field(TargetField::Device);
  // The page size is stored when a flash transfer starts; without one, the engine's present value
  // is used.
  if (report.pageSize == 0) report.pageSize = engine_.PageSize();
  RunRequest asked;
  asked.flash = engine_.FlashEnabled();
  asked.eeprom = engine_.EepromEnabled();
  asked.lockBits = engine_.LockBitsEnabled();
  JudgeAndReport(asked, end, why, report);
  console_.SetProgress(index_, port_ + ": waiting for the next target", false);
  // The other ends come from callers that call Stop() themselves with their own message. After a
  // normal end with count 2, the first target leaves the job waiting and the second stops it.
  if (end != RunEnd::ApplicationRunning) return;
  if (options_.count > 0 && served_ >= options_.count) {
    Stop(false, std::string());
  }
}

// Both protocols end here. Failed targets are counted in served_ too, and one of them is enough to
// make the port fail, even if later targets succeed.
void PortJob::JudgeAndReport(const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report) {
  JudgeTarget(asked, end, why, report);
  if (!report.ok) lastTargetError_ = report.error;
  ++served_;
  console_.Result(options_.json ? ReportJson(port_, report) : ReportLine(port_, report));
  if (!report.ok) failed_ = true;
}

void PortJob::ShowProgress(bool milestone) {
  if (!current_ || console_.Verbosity() < 0) return;
  bool plain = false;
  // Line() also decides through plain whether this figure is printed when stderr is not a
  // terminal.
  const std::string figures = progress_.Line(activeMemory_ == Memory::Flash ? "pages" : "bytes", milestone, plain);
  console_.SetProgress(index_, Where() + ": " + MemoryName(activeMemory_) + " " + figures, plain);
}

void PortJob::OnSilence() {
  if (done_) return;
  char seconds[32];
  // The %g format drops needless zeros: 30.0 becomes "30 s" and 0.5 becomes "0.5 s".
  std::snprintf(seconds, sizeof seconds, "%g s", options_.timeoutS);
  const std::string s = seconds;
  if (current_ && !requested_) current_.reset();  // it was never a target
  if (current_) {
    std::string what = transferActive_ ? std::string(" during the ") + MemoryName(activeMemory_) : std::string();
    EndTarget(RunEnd::Silent, "the target went silent for " + s + what + ": is the cable still connected?");
    // EndTarget() has already stored the reason in lastTargetError_, so the empty message avoids a
    // second note while the JSON line still gets the text.
    Stop(true, std::string(), "timeout");
    return;
  }
  // Silence with nothing served is a failure for any count. After at least one target it is the
  // normal end of an open-ended run (count 0), but a failure if a fixed number was asked for.
  if (served_ == 0) {
    Stop(true, NoTargetAdvice(s), "timeout");
  } else if (options_.count == 0) {
    Stop(false, port_ + ": no further target within " + s + ", " + std::to_string(served_) + " served");
  } else {
    Stop(true,
         "no further target answered on " + port_ + " within " + s + " (" + std::to_string(served_) + " of " +
             std::to_string(options_.count) + " served): is the next board reset?",
         "timeout");
  }
}

// The likely causes, most likely first.
std::string PortJob::NoTargetAdvice(const std::string& waited) const {
  const std::string rate = std::to_string(options_.baud);
  return "no target answered on " + port_ + " within " + waited + " at " + rate + " baud (" + options_.baudSource +
         "). Likely causes: 1) the board was not reset (press its reset, or use -r or --reset-line dtr|rts); "
         "2) its firmware runs at another rate than " + rate + " (-b); 3) the board runs another bootloader: "
         "put the one in firmware/ on it first with an ISP programmer (see firmware/README.md)";
}

void PortJob::OnVanished(const QString&, const QString& detail, SerialError kind) {
  if (done_) return;
  const std::string why =
      kind == SerialError::Overflow
          ? port_ + " takes no bytes (" + detail.toStdString() + "): is the target reading its line?"
          : port_ + " vanished (" + detail.toStdString() + "): is the cable or the adapter still plugged in?";
  // The unfinished target gets its own result before the port is reported. If the abort already
  // led to Stop(), the call below returns at done_.
  if (stk500_) {
    stk500_->Abort(RunEnd::Vanished, why);
  } else if (current_) {
    EndTarget(RunEnd::Vanished, why);
  }
  Stop(true, why, SerialErrorName(kind));
}

// ---------------------------------------------------------------------------

int RunProgram(const ProgramOptions& options) {
  std::string problem;
  // Both files are checked before a port is opened, flash first; a bad one ends the run with the
  // usage status.
  if (!options.flashFile.empty() && !CheckFileUpFront(ImageKind::Flash, options.flashFile, options.allowNoEof, problem)) {
    std::fprintf(stderr, "tarvex-cli: %s\n", problem.c_str());
    return kExitUsage;
  }
  if (!options.eepromFile.empty() && !CheckFileUpFront(ImageKind::Eeprom, options.eepromFile, options.allowNoEof, problem)) {
    std::fprintf(stderr, "tarvex-cli: %s\n", problem.c_str());
    return kExitUsage;
  }

  // The jobs keep a reference to the console, so it has to be created before them and is destroyed
  // after them.
  Console console(static_cast<int>(options.ports.size()), options.verbosity, options.json);
  std::vector<std::unique_ptr<PortJob>> jobs;
  for (size_t i = 0; i < options.ports.size(); ++i) {
    jobs.push_back(std::make_unique<PortJob>(static_cast<int>(i), options, console));
  }

  QEventLoop loop;
  const auto allDone = [&] {
    for (const auto& job : jobs) {
      if (!job->Done()) return false;
    }
    return true;
  };
  for (const auto& job : jobs) {
    QObject::connect(job.get(), &PortJob::Finished, &loop, [&] {
      if (allDone()) loop.quit();
    });
  }

  // SIGINT / SIGTERM end every port cleanly through the event loop.
  std::unique_ptr<QSocketNotifier> signalNotifier;
  struct sigaction oldInt {}, oldTerm {};
  // If no socket pair can be made, the handlers are not installed and the signals keep their
  // previous effect.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
      char c;
      [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &c, 1);
      if (console.Verbosity() >= 0) console.Note("tarvex-cli: interrupted, closing the ports");
      for (const auto& job : jobs) job->Interrupt();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt);
    ::sigaction(SIGTERM, &action, &oldTerm);
  }

  QTimer refresh;
  QObject::connect(&refresh, &QTimer::timeout, [&] { console.Refresh(); });
  // SetProgress() only marks the block as changed, so this timer limits redrawing to about ten
  // times a second. Off a terminal there is no block to redraw.
  if (console.Interactive()) refresh.start(kRefreshMs);

  for (const auto& job : jobs) job->Start();
  // Jobs whose port does not open finish inside Start(). If that holds for all, the loop must not
  // be entered, because a quit() before exec() is lost and nothing would end it.
  if (!allDone()) loop.exec();
  console.Refresh();
  console.Finish();

  // The previous handlers are restored first, then the notifier goes, and only then are its
  // descriptors closed, so neither can use a closed one.
  if (signalNotifier) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    signalNotifier.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }

  // One failed port makes the whole run fail, whatever the others did.
  bool failed = false;
  for (const auto& job : jobs) failed = failed || job->Failed();
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tarvex
