/*
 * Runs a tarvex-cli job on each chosen port and turns the outcome into console lines, counts and
 * an exit status. RunProgram test-loads the image files, builds one PortJob per port, starts them
 * and runs a Qt event loop until each has finished. A job opens its port directly or after a
 * bootloader touch, and OpenLink then hands it to the session, whose callbacks come back here as
 * progress, reports and an end. Between boards one timer drives the wait for the port. A job ends
 * through Stop, and the jobs share one Console and one BenchTally.
 */
#include "PortJob.h"

#include "PortSelection.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QSerialPortInfo>
#include <QSysInfo>

#include <algorithm>
#include <csignal>
#include <limits>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>


namespace tarvex {
namespace {

// Applies only on a terminal: elsewhere the timer is not started, and RunProgram calls Refresh
// once at the end.
constexpr int kRefreshMs = 100;
// How often a port gone between boards is tried again: a board plugged in is
// served within this of its port appearing.
constexpr int kPortBackPollMs = 200;
// A USB board's sketch re-enumerates within about a second of its bootloader leaving; a
// port that appears later is taken for the next board (a sketch with no port of its own).
constexpr uint32_t kSketchBackMs = 3000;

// Why an open failed, as a kind for --json and the advice that goes with it; the
// serial layer tells the kind.
struct OpenFailure {
  const char* kind;
  // Starts with a colon because OpenLink appends it straight to the error text and its bracketed
  // detail.
  std::string advice;
};

// Kinds without advice of their own fall to the default, which asks about the port and names the
// baud rate that was tried.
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

// Carries a signal from OnSignal to the event loop: the handler writes to [1], the notifier in
// RunProgram reads from [0]. Both are -1 while no pair is open, so the handler may be installed
// only after the pair exists.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. It
// therefore sends one byte and leaves the console and the jobs to the notifier. The result is
// ignored because nothing could be done about it here.
void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// Reads a file the way the handshake will, so a bad file stops us before any
// byte goes out. Flash is checked for the largest page size: its lines and its
// addresses are then known good; the page limit of a smaller page is checked
// again at the handshake.
bool CheckFileUpFront(ImageKind kind, const std::string& path, const ProgramOptions& options, std::string& problem) {
  // A private output model collects the loader's messages, so this trial load adds nothing to the
  // output of the jobs, which have models of their own. The end-of-file and format settings must
  // match those in the PortJob constructor, or the check would judge the file by other rules than
  // the real load.
  OutputModel outputs;
  ImageFiles images(outputs);
  images.SetEndOfFileRequired(!options.allowNoEof);
  images.SetFormat(options.format);
  LoadOutcome outcome;
  if (kind == ImageKind::Flash) {
    images.NameFile(ImageKind::Flash, path);
    outcome = images.LoadFlashHex(FileAnnouncement::Open, true, ImageFiles::kMaxPageSize);
  } else {
    images.NameFile(ImageKind::Eeprom, path);
    outcome = images.LoadEepromHex(FileAnnouncement::Open, true);
  }
  const char* what = kind == ImageKind::Flash ? "flash" : "EEPROM";
  // The loader's last message supplies the reason in the error text; with no messages it is empty
  // and the text ends without one.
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
      // The hint is added only where the missing end-of-file record was noticed, since the option
      // helps with no other fault.
      if (images.EndOfFileMissing()) problem += " (--allow-no-eof programs it anyway)";
      break;
  }
  return false;
}

// The count of a run board after board.
std::string ServedText(int ok, int failed) {
  // Targets served are the sum of both outcomes: 2 and 1 give "3 targets served: 2 OK, 1 failed",
  // while 1 and 0 give "1 target served: 1 OK, 0 failed".
  const int all = ok + failed;
  return std::to_string(all) + (all == 1 ? " target" : " targets") + " served: " + std::to_string(ok) + " OK, " +
         std::to_string(failed) + " failed";
}

}  // namespace

// Wires the parts together but opens neither the port nor the output files: PrepareOutputs and
// Start do that. The options, console and tally come from RunProgram, which declares them so that
// they outlive the jobs.
PortJob::PortJob(int index, const ProgramOptions& options, Console& console, BenchTally& tally, QObject* parent)
    : QObject(parent),
      index_(index),
      options_(options),
      console_(console),
      port_(options.ports[static_cast<size_t>(index)]),
      images_(outputs_),
      link_(this),
      session_(link_, link_, clock_, *this, outputs_, images_),
      tally_(tally) {
  link_.SetClient(&session_);
  outputs_.AddListener(this);
  images_.NameFile(ImageKind::Flash, options.flashFile);
  images_.NameFile(ImageKind::Eeprom, options.eepromFile);
  images_.SetEndOfFileRequired(!options.allowNoEof);
  images_.SetFormat(options.format);

  SessionRequest request;
  request.action = options.action;
  request.protocol = options.protocol;
  // For program and verify, naming an input file is what selects a memory. For read, the output
  // names below replace both choices, so a read with only flashOut set leaves the EEPROM out.
  request.flash = !options.flashFile.empty();
  request.eeprom = !options.eepromFile.empty();
  if (options.action == Action::Read) {
    request.flash = !options.flashOut.empty();
    request.eeprom = !options.eepromOut.empty();
  }
  request.lockBits = options.lockBits;
  request.lockChoice = options.lockChoice;
  request.verify = options.verify;
  request.part = options.part;
  request.baud = static_cast<uint32_t>(options.baud);
  request.resetLine = options.resetLine;
  request.resetText = options.reset;
  if (options.arduinoHint) request.arduinoHintMs = Session::kArduinoHintMs;
  request.count = options.count;
  request.nextByReplug = options.nextByReplug;
  // QTimer counts in int milliseconds: a longer wait is as good as for ever.
  request.silenceMs = static_cast<uint32_t>(
      std::min(options.timeoutS * 1000.0, static_cast<double>(std::numeric_limits<int>::max())));
  // The name starts as the operator's. Followed changes it to the bootloader's port after a touch,
  // and AwaitTouchedBoard puts it back between boards.
  request.portName = port_;
  request.baudSource = options.baudSource;
  request.protocolNote = options.protocolNote;
  session_.SetRequest(request);
  session_.SetListener(this);
  // Without serial numbers or a log, book_ stays null and the session gets no book; PrepareOutputs
  // tests for that.
  if (options.bench.Numbers() || options.bench.Logs()) {
    QString usbSerial;
    // Looks up the USB serial number of the adapter behind this port for the book. It stays empty
    // when no listed port is the same device.
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
      if (SamePortDevice(info.systemLocation(), QString::fromStdString(port_))) usbSerial = info.serialNumber();
    }
    book_ = std::make_unique<BenchBook>(options.bench, port_, usbSerial.toStdString(),
                                        QSysInfo::machineHostName().toStdString());
    // The session gets a plain pointer; the job keeps ownership, so book_ must stay in place while
    // the session can use it.
    session_.SetBook(book_.get());
  }

  connect(&link_, &SerialLink::PortVanished, this, &PortJob::OnVanished);
  backTimer_.setInterval(kPortBackPollMs);
  connect(&backTimer_, &QTimer::timeout, this, &PortJob::TryPortBack);
  // Keeps the latest error text of the link. OpenLink and ReopenLine build their failure messages
  // from it right after a failed open.
  connect(&link_, &SerialLink::ErrorReported, this,
          [this](const QString& text, const QString&) { openText_ = text.toStdString(); });
}

// Detaches the session and the output model from this object before closing the port, so that
// nothing said during the closing calls back into a job being destroyed.
PortJob::~PortJob() {
  session_.SetListener(nullptr);
  outputs_.RemoveListener(this);
  link_.ClosePort();
}

// Opens the book, then the flash output, then the EEPROM output, skipping those not asked for and
// stopping at the first failure with the reason in why. RunProgram calls it before any job starts,
// so an unusable output ends the run before a board is touched.
bool PortJob::PrepareOutputs(std::string& why) {
  if (book_ && !book_->Open(why)) return false;
  if (!options_.flashOut.empty() && !flashOut_.Open(options_.flashOut, why, options_.flashOutRaw)) return false;
  return options_.eepromOut.empty() || eepromOut_.Open(options_.eepromOut, why, options_.eepromOutRaw);
}

// Stores what the session read. Flash is committed first: if that fails, the EEPROM commit is not
// tried, and if only the EEPROM fails, the flash commit has already been made.
bool PortJob::BoardRead(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& eeprom, std::string& why) {
  // The flash's erased runs are left out; the EEPROM keeps every byte, so that
  // programming the file back sets the erased ones too.
  if ((flashOut_.IsOpen() && !flashOut_.Commit(flash, true, why)) ||
      (eepromOut_.IsOpen() && !eepromOut_.Commit(eeprom, false, why))) {
    // Remembered apart from failed_ because RunProgram gives it precedence: the exit status is
    // then kExitUsage, not kExitFailed.
    outputFailed_ = true;
    return false;
  }
  if (console_.Verbosity() >= 0) {
    if (!options_.flashOut.empty()) console_.Note(port_ + ": flash written to " + options_.flashOut);
    if (!options_.eepromOut.empty()) console_.Note(port_ + ": EEPROM written to " + options_.eepromOut);
  }
  return true;
}

// Either path ends in OpenLink. A failure to open may call Stop before this returns, so a job can
// be done before the event loop runs.
void PortJob::Start() {
  if (RowOf(options_.protocol).touchStarted) {
    StartTouch();
    return;
  }
  OpenLink(port_);
}

// Begins a touch for the first board and again for each next one. A new starter replaces the
// previous one each time, and its signals lead to Followed when a port is ready or to Stop when no
// bootloader port turned up.
void PortJob::StartTouch() {
  starter_ = std::make_unique<BootloaderStarter>(lister_, this);
  connect(starter_.get(), &BootloaderStarter::Touched, this, [this](const QString&, const QString& why) {
    if (console_.Verbosity() >= 0) {
      console_.Note(port_ + ": " + TouchedText(port_) + (why.isEmpty() ? "" : " (" + why.toStdString() + ")"));
    }
    if (console_.Verbosity() > 0) {
      console_.Note(port_ + ": ports before the touch: " + starter_->Before().join(", ").toStdString());
    }
    console_.SetProgress(index_, port_ + ": waiting for the bootloader's port", true);
  });
  connect(starter_.get(), &BootloaderStarter::Ready, this, &PortJob::Followed);
  connect(starter_.get(), &BootloaderStarter::NotFound, this, [this](const QString&, int waitedMs) {
    if (console_.Verbosity() > 0) {
      console_.Note(port_ + ": ports after the touch: " + starter_->After().join(", ").toStdString());
    }
    Stop(true, port_ + ": " + NoBootloaderPortText(port_, static_cast<uint32_t>(waitedMs), "`tarvex-cli ports`"),
         "no-bootloader-port");
  });
  // The probe is dereferenced at once, so a protocol whose row has touchStarted set must also have
  // a probe.
  starter_->Start(QString::fromStdString(port_), options_.baud, *ProbeFor(options_.protocol));
}

// Continues with the port the starter found. With touched set, it may be another port than the one
// named, so it is remembered in programmedPort_ for the reports and for WatchNextBoard. Without
// it, the session runs on the given port with its request unchanged.
void PortJob::Followed(const QString& port, bool touched, bool sameName) {
  if (done_) return;
  if (touched) {
    programmedPort_ = port.toStdString();
    if (console_.Verbosity() > 0) {
      console_.Note(port_ + ": ports after the touch: " + starter_->After().join(", ").toStdString());
    }
    if (console_.Verbosity() >= 0) console_.Note(port_ + ": " + FollowedText(port_, programmedPort_, sameName));
    // The request is copied, changed and set again, so that only the port name differs and the
    // other choices stand.
    SessionRequest request = session_.Request();
    request.portName = programmedPort_;
    session_.SetRequest(request);
  } else if (nextBoardTouch_) {
    programmedPort_.clear();  // a next board found in its bootloader already
  }
  OpenLink(port.toStdString());
}

// Opens the port and tells the session, or ends the job with the error text, the detail and the
// advice joined into one line. The session hears LinkOpened for a first board and PortBack for a
// next one, chosen by nextBoardTouch_.
void PortJob::OpenLink(const std::string& port) {
  const QString name = QString::fromStdString(port);
  if (!link_.OpenPort(name, options_.baud)) {
    const std::string detail = link_.LastErrorDetail().toStdString();
    const OpenFailure failure = ClassifyOpenFailure(link_.LastErrorKind(), options_.baud);
    Stop(true, openText_ + (detail.empty() ? std::string() : " (" + detail + ")") + failure.advice, failure.kind);
    return;
  }
  if (nextBoardTouch_) {
    // The same session goes on: its count stands.
    nextBoardTouch_ = false;
    session_.PortBack();
    if (console_.Verbosity() > 0) console_.Note(port + ": Open Serial Port......");
    return;
  }
  session_.LinkOpened();
  if (console_.Verbosity() > 0) console_.Note(port + ": Open Serial Port......");
}

// Lets the session pulse DTR or RTS through the link. On failure it only fills why and returns
// false; the job itself goes on.
bool PortJob::PulseResetLine(ResetLine line, uint32_t ms, std::string& why) {
  const bool dtr = line == ResetLine::Dtr;
  QString reason;
  if (!link_.PulseLine(dtr ? SerialLink::ControlLine::Dtr : SerialLink::ControlLine::Rts, static_cast<int>(ms),
                       &reason)) {
    why = reason.toStdString();
    return false;
  }
  if (console_.Verbosity() > 0) console_.Note(port_ + ": pulsed " + (dtr ? "DTR" : "RTS"));
  return true;
}

// Opens the same port at another rate and reports the outcome through LineReopened in both cases.
// Unlike OpenLink it does not call Stop, so a failure here is left to the session.
void PortJob::ReopenLine(uint32_t baud) {
  if (link_.ReopenPort(static_cast<int32_t>(baud))) {
    if (console_.Verbosity() > 0) console_.Note(port_ + ": opened again at " + std::to_string(baud) + " baud");
    session_.LineReopened(true, std::string());
    return;
  }
  const std::string detail = link_.LastErrorDetail().toStdString();
  session_.LineReopened(false, openText_ + " at " + std::to_string(baud) + " baud" +
                                   (detail.empty() ? std::string() : " (" + detail + ")"));
}

// Starts the wait for the next board when boards are entered by a touch. The phases run Leaving,
// SketchBack, Unplug, Plug. With again set, the same port is touched once more as soon as it is
// back, so Unplug is skipped.
void PortJob::AwaitTouchedBoard(bool again) {
  touchAgain_ = again;
  nextTouch_ = NextTouch::Leaving;
  // What is said between boards names the port the operator named.
  SessionRequest request = session_.Request();
  request.portName = port_;
  session_.SetRequest(request);
  // Two start times: awaySinceMs_ stands for the whole wait and feeds the timeout, while
  // phaseSinceMs_ restarts with each phase.
  awaySinceMs_ = phaseSinceMs_ = clock_.NowMs();
  // Not from inside the port's own read, where the board's last answer arrived.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Stop may have run between queuing and now. It resets nextTouch_, and starting the timer
        // after that would keep polling for a finished job.
        if (done_ || nextTouch_ == NextTouch::None) return;
        link_.ClosePort();
        backTimer_.start();
        WatchNextBoard();
      },
      Qt::QueuedConnection);
}

// One step of the wait, run at once by AwaitTouchedBoard and then every kPortBackPollMs. The
// switch moves on by at most one phase per call; the checks after it then start the next touch or
// end the wait on the timeout.
void PortJob::WatchNextBoard() {
  const uint32_t now = clock_.NowMs();
  const QString sketch = QString::fromStdString(port_);
  // An empty programmedPort_ means the session ran on the named port itself, so that is the port
  // to see leave.
  const QString left = QString::fromStdString(programmedPort_.empty() ? port_ : programmedPort_);
  const std::string n = std::to_string(session_.Served());
  const auto enter = [&](NextTouch phase) {
    nextTouch_ = phase;
    phaseSinceMs_ = now;
  };
  switch (nextTouch_) {
    case NextTouch::Leaving:
      // The port must be seen gone first. Where the bootloader and the sketch share a name, a port
      // not yet gone would otherwise pass for the sketch's return.
      if (!PortPresent(left)) enter(NextTouch::SketchBack);
      break;
    case NextTouch::SketchBack:
      if (PortPresent(sketch)) {
        // A repeated touch needs no new board, so the returned port goes straight to Plug and the
        // check below the switch can act on it in this same call.
        if (touchAgain_) {
          enter(NextTouch::Plug);
          break;
        }
        enter(NextTouch::Unplug);
        if (console_.Verbosity() >= 0) console_.Note(port_ + ": target " + n + " done: unplug it and plug in the next board");
        console_.SetProgress(index_, port_ + ": target " + n + " done: unplug it and plug in the next board", true);
      } else if (!touchAgain_ && now - phaseSinceMs_ >= kSketchBackMs) {
        // Reached only when waiting for another board: a phase begun at 1000 ms ends here at the
        // first poll from 4000 ms on. A repeated touch has no such limit and waits for the port
        // until the overall timeout.
        enter(NextTouch::Plug);  // its sketch has no port: it may be gone already
      }
      break;
    case NextTouch::Unplug:
      if (!PortPresent(sketch)) {
        enter(NextTouch::Plug);
        if (console_.Verbosity() > 0) console_.Note(port_ + ": unplugged");
        console_.SetProgress(index_, port_ + ": waiting for the next board to be plugged in", true);
      }
      break;
    case NextTouch::Plug:
    case NextTouch::None:
      break;
  }
  // Stands after the switch so that a phase just entered counts too. A port can be listed before
  // it can be opened; in that case the phase stays Plug and the next poll tries again.
  if (nextTouch_ == NextTouch::Plug && PortPresent(sketch) && PortOpenable(sketch)) {
    backTimer_.stop();
    nextTouch_ = NextTouch::None;
    if (console_.Verbosity() >= 0) {
      console_.Note(port_ + (touchAgain_ ? ": touching it again for target " : ": a board plugged in for target ") +
                    std::to_string(session_.Served() + 1));
    }
    // Makes OpenLink resume the running session with PortBack, so that its count goes on, and lets
    // Followed drop the old bootloader port name.
    nextBoardTouch_ = true;
    StartTouch();
    return;
  }
  // Converts to milliseconds and caps the value so that it fits uint32_t: 30.0 gives 30000, and
  // 5,000,000 seconds would be 5.0e9 but becomes 4.0e9. A timeoutS of 0 skips the check below and
  // waits for ever.
  const uint32_t limit = static_cast<uint32_t>(std::min(options_.timeoutS * 1000.0, 4.0e9));
  if (options_.timeoutS > 0 && now - awaySinceMs_ >= limit) {
    backTimer_.stop();
    // The phase is saved before it is cleared because it decides the report: in Unplug the old
    // board never left, in the other phases the port did not come back ready.
    const NextTouch phase = nextTouch_;
    nextTouch_ = NextTouch::None;
    if (phase == NextTouch::Unplug) session_.PortStayed(limit);
    else session_.PortStayedAway(limit);
  }
}

// Ends the job once; later calls return at the top, so Finished is emitted a single time. The
// timer and the starter are halted first, so neither can open a port after this. A null kind keeps
// the failure out of the JSON stream, and an empty message puts the last target's error there
// instead.
void PortJob::Stop(bool failed, const std::string& message, const char* kind) {
  if (done_) return;
  backTimer_.stop();
  nextTouch_ = NextTouch::None;
  if (starter_) starter_->Cancel();
  if (failed) failed_ = true;
  // Every port that fails gets its line in the JSON stream, with the kind of failure.
  if (failed && options_.json && kind != nullptr) {
    console_.Result(PortFailureJson(port_, kind, message.empty() ? lastTargetError_ : message));
  }
  link_.ClosePort();
  console_.ClearProgress(index_);
  if (!message.empty()) {
    if (failed) console_.Note("tarvex-cli: " + message);
    else if (console_.Verbosity() >= 0) console_.Note(message);
  }
  // Board after board: the port's count, however it ended.
  if (options_.count != 1 && console_.Verbosity() >= 0) console_.Note(port_ + ": " + ServedText(ok_, failedTargets_));
  // Set before Finished is emitted because RunProgram's slot asks each job Done() to decide
  // whether to leave the loop.
  done_ = true;
  emit Finished();
}

void PortJob::Interrupt() {
  if (done_) return;
  const bool board = HostLed(session_.Speaking());
  // Taken before the session is interrupted, so a target it may judge while ending does not count
  // as served in the message.
  const int served = session_.Served();
  session_.Interrupt(board ? "interrupted before the board was done"
                           : "interrupted before the target said its application runs");
  // If the session answers with SessionEnded, that Stop is only queued. The Stop below then runs
  // first, and the queued one finds done_ set.
  if (done_) return;
  // With a count of 3 and 1 served, the run is short and fails with "interrupted after 1 of 3
  // targets". With a count of 0 there is no goal to miss, so the interrupt alone is no failure.
  const bool short_ = options_.count > 0 && served < options_.count;
  Stop(short_,
       short_ ? port_ + ": interrupted after " + std::to_string(served) + " of " + std::to_string(options_.count) +
                    " targets"
              : std::string(),
       "interrupted");
}

void PortJob::MessageAdded(const std::string& line) {
  if (console_.Verbosity() > 0) console_.Note(port_ + ": " + line);
}

void PortJob::StageChanged(SessionStage stage, const std::string& text) {
  // A new stage starts its own series of plain lines, so figures of the previous stage cannot hold
  // back the first ones here.
  plain_.Reset();
  console_.SetProgress(index_, port_ + ": " + text, stage == SessionStage::WaitingForTarget ||
                                                        stage == SessionStage::Syncing);
}

void PortJob::Notice(const std::string& text) { console_.Note("tarvex-cli: " + text); }

void PortJob::ProgressChanged(const Progress& progress, bool milestone) {
  if (console_.Verbosity() < 0) return;
  // Served() counts finished targets, so the one in hand is one more: after 2 served, the line
  // says target 3.
  const std::string where = port_ + ": target " + std::to_string(session_.Served() + 1);
  console_.SetProgress(index_, where + ": " + progress.What() + " " + ProgressLine(progress),
                       plain_.Pass(progress.Percent(), milestone));
  // The next operation starts from a low figure again and must not be compared with this one's
  // last.
  if (milestone && progress.Finished()) plain_.Reset();
}

// Books the verdict on one board: the counts of this port, the tally over all ports, and the
// result line. One failed board sets failed_ for good, so the run exits with a failure even if
// later boards pass.
void PortJob::TargetJudged(const TargetReport& report) {
  ++(report.ok ? ok_ : failedTargets_);
  if (!report.ok) {
    lastTargetError_ = report.error;
    failed_ = true;
  }
  console_.Result(options_.json ? ReportJson(port_, report, programmedPort_) : ReportLine(port_, report));
  ++(report.ok ? good_ : failed_boards_);
  ++(report.ok ? tally_.good : tally_.failed);
  // Board after board, or several ports: the yield so far.
  if ((options_.count != 1 || options_.ports.size() > 1) && console_.Verbosity() >= 0) {
    console_.Note(port_ + ": " + std::to_string(good_) + " good, " + std::to_string(failed_boards_) +
                  " failed; all ports: " + std::to_string(tally_.good) + " good, " + std::to_string(tally_.failed) +
                  " failed");
  }
}

void PortJob::SessionEnded(Failure failure, const std::string& message) {
  // The session may end inside the port's read: stop once that has returned.
  QMetaObject::invokeMethod(
      this,
      [this, failure, message] {
        // Only a real failure passes a kind; a normal end passes null and adds no failure object
        // to the JSON stream.
        Stop(failure != Failure::None, message, failure != Failure::None ? FailureName(failure) : nullptr);
      },
      Qt::QueuedConnection);
}

// Sorts out a lost port in order: a finished job or a touch wait ignores it, a port lost between
// boards is polled for, and otherwise the session decides. If PortLost returns false, the job
// stops with the reason.
void PortJob::OnVanished(const QString&, const QString& detail, SerialError kind) {
  if (done_) return;
  if (nextTouch_ != NextTouch::None) return;  // the bootloader's port, left: watched for
  if (kind == SerialError::Vanished && session_.BetweenBoards()) {
    // A USB board unplugged: its port comes back with the next one.
    console_.Note(port_ + " vanished (" + detail.toStdString() + ") after target " +
                  std::to_string(session_.Served()) + ": waiting for it to come back with the next board");
    session_.PortAway();
    // Start of the absence, from which TryPortBack measures both the time it reports and the
    // timeout.
    awaySinceMs_ = clock_.NowMs();
    backTimer_.start();
    return;
  }
  const std::string why =
      kind == SerialError::Overflow
          ? port_ + " takes no bytes (" + detail.toStdString() + "): is the target reading its line?"
          : port_ + " vanished (" + detail.toStdString() + "): is the cable or the adapter still plugged in?";
  // A board that leaves its bootloader may take its port with it (a USB board's does):
  // that is no failure, and the session's end says how it went.
  if (session_.PortLost(kind == SerialError::Overflow ? Failure::Overflow : Failure::Vanished, why)) return;
  Stop(true, why, SerialErrorName(kind));
}

// Serves both waits that use backTimer_. During a touch wait it hands over to WatchNextBoard;
// otherwise it tries to open the port and, on success, resumes the session with PortBack.
void PortJob::TryPortBack() {
  if (done_) return;
  if (nextTouch_ != NextTouch::None) {
    WatchNextBoard();
    return;
  }
  // Unsigned subtraction stays right across a wrap of the counter: a start at 4294967000 and a
  // present 704 give 1000 ms.
  const uint32_t away = clock_.NowMs() - awaySinceMs_;
  if (link_.OpenPort(QString::fromStdString(port_), options_.baud)) {
    backTimer_.stop();
    if (console_.Verbosity() >= 0) console_.Note(port_ + ": back after " + std::to_string(away) + " ms");
    session_.PortBack();
    return;
  }
  // Not there yet, or not ready (udev sets its group a moment after it appears).
  const uint32_t limit = static_cast<uint32_t>(std::min(options_.timeoutS * 1000.0, 4.0e9));
  if (options_.timeoutS > 0 && away >= limit) {
    backTimer_.stop();
    session_.PortStayedAway(limit);
  }
}

// ---------------------------------------------------------------------------

int RunProgram(const ProgramOptions& options) {
  std::string problem;
  // Both files are checked before a console or a job exists, so a bad one ends the run with
  // kExitUsage and no port opened. An empty name means that memory is not wanted.
  for (const auto& [kind, file] : {std::pair{ImageKind::Flash, options.flashFile},
                                   std::pair{ImageKind::Eeprom, options.eepromFile}}) {
    if (file.empty()) continue;
    if (!CheckFileUpFront(kind, file, options, problem)) {
      std::fprintf(stderr, "tarvex-cli: %s\n", problem.c_str());
      return kExitUsage;
    }
  }

  Console console(static_cast<int>(options.ports.size()), options.verbosity, options.json);
  // Declared before the jobs, as the console is, because each job keeps a reference and locals are
  // destroyed in reverse order.
  BenchTally tally;
  std::vector<std::unique_ptr<PortJob>> jobs;
  for (size_t i = 0; i < options.ports.size(); ++i) {
    jobs.push_back(std::make_unique<PortJob>(static_cast<int>(i), options, console, tally));
    // All jobs are built and their outputs prepared before the first one starts, so a refusal on
    // the last port still stops the run before any board is served.
    if (const std::optional<std::string> refusal = jobs.back()->RefusedUpFront()) {
      std::fprintf(stderr, "tarvex-cli program: %s\n", refusal->c_str());
      return kExitUsage;
    }
    if (!jobs.back()->PrepareOutputs(problem)) {
      std::fprintf(stderr, "tarvex-cli: %s\n", problem.c_str());
      return kExitUsage;
    }
  }

  if (options.bench.Numbers() && options.verbosity >= 0) {
    uint64_t next = 0;
    std::string why;
    // The number is fetched here for the notice alone; if that fails, the notice is left out and
    // the run goes on.
    if (SerialCounter(options.bench.counterFile).Next(options.bench.start, next, why)) {
      console.Note("tarvex-cli: serial numbers from " + std::to_string(next) + " (" + options.bench.counterFile +
                   "), step " + std::to_string(options.bench.step) + ", into " + SerialPlaceName(*options.bench.place) +
                   " as " + SerialFormatName(options.bench.format));
    }
  }
  if (options.bench.Logs() && options.verbosity >= 0) {
    console.Note("tarvex-cli: one record per board in " + options.bench.logFile);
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
  // Handlers are installed only if the pair could be made; otherwise SIGINT and SIGTERM keep the
  // behaviour they had.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
      // Takes out one byte per activation. A byte from a second signal stays in the socket and
      // activates the notifier again; jobs already done ignore the repeated Interrupt.
      char c;
      [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &c, 1);
      if (console.Verbosity() >= 0) console.Note("tarvex-cli: interrupted, closing the ports");
      for (const auto& job : jobs) job->Interrupt();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted where the system allows it, so a signal does not
    // surface as an EINTR failure in the middle of other work.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt);
    ::sigaction(SIGTERM, &action, &oldTerm);
  }

  QTimer refresh;
  QObject::connect(&refresh, &QTimer::timeout, [&] { console.Refresh(); });
  if (console.Interactive()) refresh.start(kRefreshMs);

  for (const auto& job : jobs) job->Start();
  // A job may have finished inside Start, for example when its port did not open. If all have,
  // their quit() came before exec() and had no effect, so entering the loop now would hang.
  if (!allDone()) loop.exec();
  if (options.count != 1 && jobs.size() > 1 && console.Verbosity() >= 0) {
    int ok = 0, bad = 0;
    for (const auto& job : jobs) {
      ok += job->TargetsOk();
      bad += job->TargetsFailed();
    }
    console.Note("all ports: " + ServedText(ok, bad));
  }
  console.Refresh();
  console.Finish();

  // The old handlers go back before the descriptors are closed, so OnSignal cannot write to a
  // closed or reused one. The notifier is also removed before the socket it watches.
  if (signalNotifier) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    signalNotifier.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }

  bool failed = false;
  bool outputFailed = false;
  // One failed job is enough to fail the run, and one failed output outranks it in the status
  // returned below.
  for (const auto& job : jobs) {
    failed = failed || job->Failed();
    outputFailed = outputFailed || job->OutputFailed();
  }
  // An output that cannot be written is the operator's to fix, as when it fails up front.
  if (outputFailed) return kExitUsage;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tarvex
