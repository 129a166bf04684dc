/*
 * Runs one board through stk500::Engine, which gets its bytes from the Tarvex engine's monitor,
 * its ticks from a single-shot timer and its images from callbacks placed in the job. Start leads
 * to BeginSync, at once or after the settle delay, and the engine's events then fill target_ and
 * move the progress line. Finished closes the run exactly once: a board that came in sync is
 * handed to report_, any other outcome becomes an error message, and Done is queued last.
 */
#include "Stk500Job.h"

#include "Codes.h"

namespace tarvex {
namespace {

// With no line chosen in the options, DTR is assumed.
const char* LineName(const ProgramOptions& options) {
  return options.resetLine.value_or(ResetLine::Dtr) == ResetLine::Dtr ? "DTR" : "RTS";
}

const char* TransferName(stk500::Memory memory, bool verify) {
  if (memory == stk500::Memory::Flash) return verify ? "flash verify" : "flash";
  return verify ? "EEPROM verify" : "EEPROM";
}

// The arrays in target_ are indexed by the Tarvex Memory enum, not by stk500::Memory, so every
// access to them has to go through this mapping.
int ReportIndex(stk500::Memory memory) {
  return static_cast<int>(memory == stk500::Memory::Flash ? Memory::Flash : Memory::Eeprom);
}

}  // namespace

Stk500Job::Stk500Job(int index, const std::string& port, const ProgramOptions& options, Console& console,
                     BytePort& link, Engine& tarvexEngine, OutputModel& outputs, ImageFiles& images, ReportFn report,
                     QObject* parent)
    : QObject(parent),
      index_(index),
      port_(port),
      options_(options),
      console_(console),
      tarvexEngine_(tarvexEngine),
      outputs_(outputs),
      images_(images),
      report_(std::move(report)),
      engine_(link, clock_, outputs) {
  engine_.SetEvents(this);
  target_.protocol = RunProtocol::Stk500v1;
  timer_.setSingleShot(true);
  // Qt's default coarse timers may be off by about five percent, which would stretch or cut the
  // engine's waits.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { engine_.OnTimer(); });
  // Starting the timer again replaces the earlier deadline, so at most one tick is pending. A call
  // made while the engine is not running cancels it instead.
  engine_.ArmTimer = [this](uint32_t ms) {
    if (engine_.Running()) timer_.start(static_cast<int>(ms));
    else timer_.stop();
  };
}

// The monitor's sink captures this, so it has to be removed before the members go. The Tarvex
// engine must therefore outlive this job.
Stk500Job::~Stk500Job() { tarvexEngine_.MonitorOff(); }

void Stk500Job::Start(bool reset) {
  // The link goes on driving the Tarvex engine's ticks; with its monitor on, every
  // byte from the port comes here and the Tarvex dispatcher answers nothing. The
  // monitor stays on once the job has finished (the sink then drops the bytes):
  // turning it off from inside the sink would destroy the sink as it runs.
  tarvexEngine_.MonitorOn([this](uint8_t byte) {
    if (finished_) return;
    // Only bytes before the sync are looked up, since later ones belong to the STK500 exchange and
    // could match a device code by chance. The byte is passed on to the engine either way.
    if (!inSync_ && !heardTarvexCode_) {
      const auto code = LookupInfoCode(byte);
      heardTarvexCode_ = code && code->kind == CodeKind::Device;
    }
    engine_.Receive(&byte, 1);
  });
  // Started before the settle delay, so the reported time covers the start-up wait and the sync as
  // well.
  boardTime_.start();
  const std::string rate = " at " + std::to_string(options_.baud) + " baud (" + options_.baudSource + ")";
  if (!reset) {
    console_.SetProgress(index_, port_ + ": syncing" + rate, true);
    BeginSync();
    return;
  }
  console_.SetProgress(index_, port_ + ": resetting the board (" + LineName(options_) + ") and syncing" + rate, true);
  // With this as context, Qt drops the call if the job is destroyed first. An Abort during the
  // wait is caught by the finished_ test in BeginSync.
  QTimer::singleShot(kResetSettleMs, this, [this] { BeginSync(); });
}

void Stk500Job::BeginSync() {
  if (finished_) return;
  stk500::Job job;
  job.part = options_.part;
  job.verify = options_.verify;
  job.baud = static_cast<uint32_t>(options_.baud);
  // A memory without a file keeps an empty callback. The images are loaded through callbacks
  // because the flash layout depends on the chip's page size, which is passed in with the chip.
  if (!options_.flashFile.empty()) {
    job.flash = [this](const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
      return FlashPages(chip, pages, problem);
    };
  }
  if (!options_.eepromFile.empty()) {
    job.eeprom = [this](const stk500::Chip&, std::vector<stk500::Block>& bytes, std::string& problem) {
      return EepromBytes(bytes, problem);
    };
  }
  engine_.Start(job);
}

void Stk500Job::Abort(RunEnd end, const std::string& why) {
  if (finished_) return;
  // Stored before the run is ended, because Finished reads it to tell the report how the run
  // ended. A failure without it is reported as Stopped.
  abortEnd_ = end;
  if (engine_.Running()) {
    engine_.Abort(why);
  } else {
    Finished(false, why);  // still waiting for the chip's start-up
  }
}

// The image layer reads the files as for the Tarvex protocol (the end-of-file rule
// included), for the chip's page size.
bool Stk500Job::FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
  const LoadOutcome outcome = images_.LoadFlashHex(FileAnnouncement::Open, true, chip.pageBytes);
  if (outcome != LoadOutcome::Read) {
    // The newest output message serves as the detail of the failure. The empty test is needed
    // because back() on an empty list is undefined.
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the flash file " + options_.flashFile + " does not fit the " + std::string(chip.name) +
              (last.empty() ? std::string() : ": " + last);
    return false;
  }
  stk500::AppendFlashPages(images_, chip.pageBytes, pages);
  return true;
}

bool Stk500Job::EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem) {
  const LoadOutcome outcome = images_.LoadEepromHex(FileAnnouncement::Open, true);
  if (outcome != LoadOutcome::Read) {
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the EEPROM file " + options_.eepromFile + " could not be read" + (last.empty() ? "" : ": " + last);
    return false;
  }
  stk500::AppendEepromBytes(images_, bytes);
  return true;
}

// ---------------------------------------------------------------------------
// Events

void Stk500Job::InSync(uint32_t) {
  // From here on a failure goes out through report_ with the figures gathered so far, no longer as
  // a bare message.
  inSync_ = true;
  console_.SetProgress(index_, port_ + ": target 1: in sync, reading the signature", false);
}

void Stk500Job::ChipIdentified(const stk500::Chip& chip) {
  target_.device = std::string(chip.name);
  target_.pageSize = chip.pageBytes;
}

void Stk500Job::TransferStarted(stk500::Memory memory, bool verify, uint32_t items) {
  activeMemory_ = memory;
  activeVerify_ = verify;
  progress_.Start(items);
  ShowProgress(true);
}

// Verify passes move only the progress line, so bytes are not counted twice in target_. The index
// starts at zero: flash page index 2 gives 3 items, while EEPROM runs of 4 and then 8 bytes give
// 12 items and 12 bytes.
void Stk500Job::ItemDone(stk500::Memory memory, bool verify, uint32_t index, uint32_t bytes) {
  progress_.SetDone(index + 1);
  progress_.AddBytes(bytes);
  if (!verify) {
    const int m = ReportIndex(memory);
    target_.bytes[m] += bytes;
    // Flash counts pages, EEPROM bytes, as for our bootloader.
    target_.items[m] = memory == stk500::Memory::Flash ? index + 1 : static_cast<uint32_t>(target_.bytes[m]);
  }
  ShowProgress(false);
}

void Stk500Job::TransferFinished(stk500::Memory memory, bool verify, uint32_t) {
  progress_.Finish();
  ShowProgress(true);
  // Slot 0 is flash and slot 1 EEPROM, the order Finished relies on. Written and verified are kept
  // apart, so a memory can be finished without being verified.
  if (verify) verified_[memory == stk500::Memory::Flash ? 0 : 1] = true;
  else target_.finished[ReportIndex(memory)] = true;
}

void Stk500Job::Finished(bool ok, const std::string& error) {
  if (finished_) return;
  finished_ = true;
  timer_.stop();
  console_.ClearProgress(index_);
  std::string message;
  bool judgedOk = ok;
  if (inSync_) {
    RunRequest asked;
    asked.flash = !options_.flashFile.empty();
    asked.eeprom = !options_.eepromFile.empty();
    asked.verify = options_.verify;
    // A memory that was not asked for cannot spoil the result: with only a flash file,
    // verified_[0] alone decides. Without the verify option this is false even if everything was
    // written.
    target_.verified = options_.verify && (!asked.flash || verified_[0]) && (!asked.eeprom || verified_[1]);
    target_.ms = boardTime_.elapsed();
    // Leaving programming mode starts the application, as "@" says it runs.
    const RunEnd end = ok ? RunEnd::ApplicationRunning : abortEnd_.value_or(RunEnd::Stopped);
    report_(asked, end, error, target_);
    reported_ = true;
    // Read only after report_ has had target_ by reference, since the job's success is the verdict
    // left there and not the engine's own ok.
    judgedOk = target_.ok;
  } else {
    // Avoids naming the port twice: for port COM3, "COM3: closed" stays as it is, while "closed"
    // becomes "COM3: closed".
    const bool namesPort = error.compare(0, port_.size(), port_) == 0;
    std::string advice;
    // The advice hangs on the word "sync" in the engine's error text, so rewording that error
    // would silently drop it. A device code heard earlier points to a target that spoke too late
    // rather than to wiring or baud rate.
    if (error.find("sync") != std::string::npos) {
      advice = heardTarvexCode_ && options_.protocol == Protocol::Auto
                   ? ": a target of ours spoke after the half second --protocol auto listens; reset it sooner or "
                     "use --protocol tarvex"
                   : ": does the board carry an STK500v1 bootloader (Optiboot), did the " + std::string(LineName(options_)) +
                         " pulse reset it, is " + std::to_string(options_.baud) + " baud its rate?";
    }
    message = (namesPort ? std::string() : port_ + ": ") + error + advice;
  }
  // The engine may finish inside the port's read: tell the job once that has returned.
  QMetaObject::invokeMethod(
      this, [this, judgedOk, message] { emit Done(judgedOk, QString::fromStdString(message)); },
      Qt::QueuedConnection);
}

void Stk500Job::ShowProgress(bool milestone) {
  if (console_.Verbosity() < 0) return;
  bool plain = false;
  // EEPROM progress is counted in runs, unlike the byte count kept in target_. Line also sets
  // plain, so it has to be called before SetProgress uses that flag.
  const std::string figures =
      progress_.Line(activeMemory_ == stk500::Memory::Flash ? "pages" : "runs", milestone, plain);
  console_.SetProgress(index_, port_ + ": target 1: " + TransferName(activeMemory_, activeVerify_) + " " + figures,
                       plain);
}

}  // namespace tarvex
