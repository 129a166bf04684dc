#include "Program.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

constexpr int kFlash = static_cast<int>(Memory::Flash);
constexpr int kEeprom = static_cast<int>(Memory::Eeprom);
constexpr int kLock = static_cast<int>(Memory::LockBits);
constexpr int kBarWidth = 24;
constexpr int kRefreshMs = 100;
// --protocol auto: how long a target of ours has to speak first after the open.
constexpr int kAutoListenMs = 500;

const char* MemoryName(Memory memory) {
  switch (memory) {
    case Memory::Flash: return "flash";
    case Memory::Eeprom: return "EEPROM";
    case Memory::LockBits: return "lock bits";
  }
  return "";
}

std::string Hex2(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// Reads a file the way the handshake will, so a bad file stops us before any
// byte goes out. Flash is checked for the largest page size: its lines and its
// addresses are then known good; the page limit of a smaller page is checked
// again at the handshake.
bool CheckFileUpFront(ImageKind kind, const std::string& path, std::string& problem) {
  OutputModel outputs;
  ImageFiles images(outputs);
  LoadOutcome outcome;
  if (kind == ImageKind::Flash) {
    images.FlashFileBox = path;
    outcome = images.LoadFlashHex(false, true, ImageFiles::kMaxPageSize);
  } else {
    images.EepromFileBox = path;
    outcome = images.LoadEepromHex(false, true);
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
      problem = std::string("the ") + what + " file " + path + " is broken: " + last;
      break;
  }
  return false;
}

}  // namespace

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
  images_.FlashFileBox = options.flashFile;
  images_.EepromFileBox = options.eepromFile;
  engine_.FlashEnabled = !options.flashFile.empty();
  engine_.EepromEnabled = !options.eepromFile.empty();
  engine_.LockBitsEnabled = options.lockBits;
  engine_.LockChoice = options.lockChoice;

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

std::string PortJob::Where() const {
  if (!current_) return port_;
  return port_ + ": target " + std::to_string(current_->number);
}

void PortJob::Start() {
  const QString name = QString::fromStdString(port_);
  if (!link_.OpenPort(name)) {
    std::string advice;
    const std::string detail = link_.LastErrorDetail().toStdString();
    if (detail.find("held by another") != std::string::npos || detail.find("lock") != std::string::npos) {
      advice = ": is another program using it? Close it and try again";
    } else if (detail.find("ermission") != std::string::npos) {
      advice = ": is your user in the dialout group?";
    } else if (detail.find("No such file") != std::string::npos || detail.find("not found") != std::string::npos ||
               detail.find("no port name") != std::string::npos) {
      advice = ": is the adapter plugged in? `tarvex-cli ports` lists the ports";
    } else {
      advice = ": is it a serial port, and does it take " + std::to_string(options_.baud) + " baud?";
    }
    Stop(true, openText_ + (detail.empty() ? std::string() : " (" + detail + ")") + advice);
    return;
  }
  engine_.PortOpen = true;
  engine_.ReadReady = true;
  if (console_.Verbosity() > 0) console_.Note(port_ + ": Open Serial Port......");
  if (options_.reset) {
    const std::string& text = *options_.reset;
    engine_.SendBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
  if (options_.protocol == Protocol::Stk500v1) {
    StartStk500();
    return;
  }
  console_.SetProgress(index_, port_ + ": waiting for a target", true);
  RestartSilence();
  if (options_.protocol == Protocol::Auto) listen_.start(kAutoListenMs);
}

void PortJob::OnListenEnd() {
  if (done_ || stk500_ || heardTarvex_) return;
  current_.reset();  // whatever was heard was not a target of ours
  StartStk500();
}

void PortJob::StartStk500() {
  silence_.stop();
  listen_.stop();
  if (options_.lockBits) {
    Stop(true, port_ + ": lock bits (-l) cannot be set through an STK500v1 bootloader");
    return;
  }
  stk500_ = std::make_unique<Stk500Job>(index_, port_, options_, console_, link_, engine_, outputs_, images_);
  connect(stk500_.get(), &Stk500Job::Done, this, [this](bool ok, const QString& message) {
    ++served_;
    Stop(!ok, message.toStdString());
  });
  stk500_->Start();
}

void PortJob::Stop(bool failed, const std::string& message) {
  if (done_) return;
  if (failed) failed_ = true;
  silence_.stop();
  link_.ClosePort();
  console_.ClearProgress(index_);
  if (!message.empty()) {
    if (failed) console_.Note("tarvex-cli: " + message);
    else if (console_.Verbosity() >= 0) console_.Note(message);
  }
  done_ = true;
  emit Finished();
}

void PortJob::Interrupt() {
  if (done_) return;
  if (stk500_) {
    stk500_->Abort("interrupted before the board was done");
    return;
  }
  if (current_) {
    EndTarget(false, "interrupted before the target said its application runs");
  }
  if (done_) return;
  const bool short_ = options_.count > 0 && served_ < options_.count;
  Stop(short_, short_ ? port_ + ": interrupted after " + std::to_string(served_) + " of " +
                            std::to_string(options_.count) + " targets"
                      : std::string());
}

void PortJob::BeginTarget() {
  current_.emplace();
  current_->number = served_ + 1;
  targetTime_.start();
  transferActive_ = false;
}

void PortJob::TargetByte(uint8_t byte) {
  if (done_) return;
  if (!heardTarvex_) {
    const auto code = LookupInfoCode(byte);
    heardTarvex_ = code && code->kind == CodeKind::Device;
  }
  if (!current_) BeginTarget();
  // Only the time is noted here: restarting a timer for every byte would delay the answer.
  lastHeard_.start();
  if (!silence_.isActive()) RestartSilence();
}

int PortJob::SilenceLimitMs() const {
  // QTimer counts in int milliseconds: a longer wait is as good as for ever.
  return static_cast<int>(
      std::min(options_.timeoutS * 1000.0, static_cast<double>(std::numeric_limits<int>::max())));
}

void PortJob::RestartSilence() {
  if (options_.timeoutS <= 0) return;
  lastHeard_.start();
  silence_.start(SilenceLimitMs());
}

void PortJob::OnSilenceTimer() {
  if (stk500_) return;  // the STK500v1 job times each answer itself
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

void PortJob::TransferStarted(Memory memory, uint32_t items) {
  heardTarvex_ = true;
  if (!current_) BeginTarget();
  activeMemory_ = memory;
  transferActive_ = true;
  activeTotal_ = items;
  activeSent_ = 0;
  activeBytes_ = 0;
  lastMilestone_ = -1;
  lastPlainPercent_ = -1;
  transferTime_.start();
  if (memory == Memory::Flash) current_->pageSize = engine_.PageSize;
  ShowProgress(true);
}

void PortJob::ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) {
  if (!current_) return;
  const int m = static_cast<int>(memory);
  current_->bytes[m] += bytes;
  activeBytes_ += bytes;
  if (repeat) {
    ++current_->repeats;
  } else {
    current_->items[m] = index + 1;
    activeSent_ = index + 1;
  }
  ShowProgress(false);
}

void PortJob::TransferFinished(Memory memory, uint32_t) {
  if (!current_) return;
  current_->finished[static_cast<int>(memory)] = true;
  activeSent_ = activeTotal_;
  ShowProgress(true);
  transferActive_ = false;
}

void PortJob::RequestDeclined(Memory memory, LoadOutcome why) {
  heardTarvex_ = true;
  if (!current_) BeginTarget();
  const int m = static_cast<int>(memory);
  const bool wanted = (memory == Memory::Flash && engine_.FlashEnabled) ||
                      (memory == Memory::Eeprom && engine_.EepromEnabled) ||
                      (memory == Memory::LockBits && engine_.LockBitsEnabled);
  if (!wanted) return;  // 0xFF 0xFF for a memory not asked for: as it should be
  std::string reason;
  switch (why) {
    case LoadOutcome::Missing: reason = "its file is gone"; break;
    case LoadOutcome::Unreadable: reason = "its file could not be read"; break;
    case LoadOutcome::FileError: reason = "its file does not fit this target"; break;
    case LoadOutcome::Skipped: reason = "the target gave no page size"; break;
    case LoadOutcome::Read: break;
  }
  // The reader (or the dispatcher) has just said why, as the last line of the log;
  // a missing file only says so on the status line.
  if (why != LoadOutcome::Missing && !outputs_.Messages().empty()) reason += " (" + outputs_.Messages().back() + ")";
  current_->refused[m] = reason;
  transferActive_ = false;
}

void PortJob::LockBitsSent(uint8_t lockByte) {
  if (!current_) BeginTarget();
  current_->lockByte = lockByte;
  current_->bytes[kLock] += 2;
  current_->finished[kLock] = true;
}

void PortJob::ApplicationRunning() {
  if (!current_) BeginTarget();
  EndTarget(true, std::string());
}

void PortJob::Judge(TargetReport& report) const {
  std::vector<std::string> problems;
  const auto need = [&](bool asked, int m, const char* option) {
    if (!asked || report.finished[m]) return;
    if (!report.refused[m].empty()) {
      problems.push_back(std::string(MemoryName(static_cast<Memory>(m))) + " not sent: " + report.refused[m]);
    } else if (report.items[m] > 0) {
      problems.push_back(std::string(MemoryName(static_cast<Memory>(m))) + " stopped after " +
                         std::to_string(report.items[m]) + (m == kFlash ? " pages" : " bytes"));
    } else {
      problems.push_back(std::string("the target never asked for the ") + MemoryName(static_cast<Memory>(m)) +
                         " (" + option + " given): does its bootloader program it?");
    }
  };
  need(engine_.FlashEnabled, kFlash, "-f");
  need(engine_.EepromEnabled, kEeprom, "-e");
  need(engine_.LockBitsEnabled, kLock, "-l");
  report.ok = problems.empty() && report.error.empty();
  for (const std::string& p : problems) {
    if (!report.error.empty()) report.error += "; ";
    report.error += p;
  }
}

void PortJob::EndTarget(bool appRunning, const std::string& why) {
  if (!current_) return;
  TargetReport report = *current_;
  current_.reset();
  transferActive_ = false;
  report.ms = targetTime_.elapsed();
  report.device = outputs_.Field(TargetField::Device);
  if (report.pageSize == 0) report.pageSize = engine_.PageSize;
  if (!appRunning) report.error = why;
  Judge(report);
  ++served_;
  PrintReport(report);
  if (!report.ok) failed_ = true;
  console_.SetProgress(index_, port_ + ": waiting for the next target", false);
  if (!appRunning) return;
  if (options_.count > 0 && served_ >= options_.count) {
    Stop(false, std::string());
  }
}

void PortJob::PrintReport(const TargetReport& r) {
  if (options_.json) {
    QJsonObject bytes;
    bytes["flash"] = static_cast<qint64>(r.bytes[kFlash]);
    bytes["eeprom"] = static_cast<qint64>(r.bytes[kEeprom]);
    bytes["lock"] = static_cast<qint64>(r.bytes[kLock]);
    QJsonObject o;
    o["port"] = QString::fromStdString(port_);
    o["target"] = r.number;
    o["device"] = QString::fromStdString(r.device);
    o["page_size"] = static_cast<qint64>(r.pageSize);
    o["bytes"] = bytes;
    o["lock_byte"] = r.lockByte ? QJsonValue(static_cast<int>(*r.lockByte)) : QJsonValue(QJsonValue::Null);
    o["repeats"] = static_cast<qint64>(r.repeats);
    o["milliseconds"] = static_cast<qint64>(r.ms);
    o["result"] = r.ok ? "ok" : "failed";
    if (!r.ok) o["error"] = QString::fromStdString(r.error);
    console_.Result(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
    return;
  }
  std::string line = port_ + ": target " + std::to_string(r.number) + ": " + (r.ok ? "OK" : "FAILED");
  if (!r.device.empty() && r.device != "xxxx") line += ": " + r.device;
  std::vector<std::string> parts;
  if (r.bytes[kFlash] > 0 || r.finished[kFlash])
    parts.push_back("flash " + std::to_string(r.items[kFlash]) + " pages of " + std::to_string(r.pageSize) +
                    " bytes");
  if (r.bytes[kEeprom] > 0 || r.finished[kEeprom])
    parts.push_back("EEPROM " + std::to_string(r.items[kEeprom]) + " bytes");
  if (r.lockByte) parts.push_back("lock " + Hex2(*r.lockByte));
  for (const std::string& p : parts) line += ", " + p;
  line += ", " + std::to_string(r.repeats) + " repeats, " + std::to_string(r.ms) + " ms";
  if (!r.ok) line += ": " + r.error;
  console_.Result(line);
}

void PortJob::ShowProgress(bool milestone) {
  if (!current_ || console_.Verbosity() < 0) return;
  const int percent = activeTotal_ == 0 ? 100 : static_cast<int>(100.0 * activeSent_ / activeTotal_);
  // Plain lines (not a terminal): at the start, at each quarter, at the end; never twice for one figure.
  const int quarter = percent / 25;
  const bool plain = (milestone || quarter != lastMilestone_) && percent != lastPlainPercent_;
  lastMilestone_ = quarter;
  if (plain) lastPlainPercent_ = percent;
  const double seconds = transferTime_.isValid() ? transferTime_.nsecsElapsed() / 1e9 : 0.0;
  const double rate = seconds > 0 ? activeBytes_ / seconds : 0.0;
  const double left = activeSent_ > 0 ? seconds / activeSent_ * (activeTotal_ - activeSent_) : 0.0;
  const char* unit = activeMemory_ == Memory::Flash ? "pages" : "bytes";
  char tail[96];
  std::snprintf(tail, sizeof tail, " %3d%%  %u/%u %s  ", percent, activeSent_, activeTotal_, unit);
  console_.SetProgress(index_,
                       Where() + ": " + MemoryName(activeMemory_) + " " + ProgressBar(percent, kBarWidth) + tail +
                           FormatRate(rate) + "  " + FormatDuration(left) + " left",
                       plain);
}

void PortJob::OnSilence() {
  if (done_) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g s", options_.timeoutS);
  const std::string s = seconds;
  if (current_) {
    std::string what = transferActive_ ? std::string(" during the ") + MemoryName(activeMemory_) : std::string();
    EndTarget(false, "the target went silent for " + s + what + ": is the cable still connected?");
    Stop(true, std::string());
    return;
  }
  if (served_ == 0) {
    Stop(true, "no target answered on " + port_ + " within " + s + ": is the board reset, is the baud rate " +
                   std::to_string(options_.baud) + " right?");
  } else if (options_.count == 0) {
    Stop(false, port_ + ": no further target within " + s + ", " + std::to_string(served_) + " served");
  } else {
    Stop(true, "no further target answered on " + port_ + " within " + s + " (" + std::to_string(served_) +
                   " of " + std::to_string(options_.count) + " served): is the next board reset?");
  }
}

void PortJob::OnVanished(const QString&, const QString& detail) {
  if (done_) return;
  const std::string why = port_ + " vanished (" + detail.toStdString() + "): is the cable or the adapter still plugged in?";
  if (stk500_) {
    stk500_->Abort(why);
    return;
  }
  if (current_) EndTarget(false, why);
  Stop(true, why);
}

// ---------------------------------------------------------------------------

int RunProgram(const ProgramOptions& options) {
  std::string problem;
  if (!options.flashFile.empty() && !CheckFileUpFront(ImageKind::Flash, options.flashFile, problem)) {
    std::fprintf(stderr, "tarvex-cli: %s\n", problem.c_str());
    return kExitUsage;
  }
  if (!options.eepromFile.empty() && !CheckFileUpFront(ImageKind::Eeprom, options.eepromFile, problem)) {
    std::fprintf(stderr, "tarvex-cli: %s\n", problem.c_str());
    return kExitUsage;
  }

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
  if (console.Interactive()) refresh.start(kRefreshMs);

  for (const auto& job : jobs) job->Start();
  if (!allDone()) loop.exec();
  console.Refresh();
  console.Finish();

  if (signalNotifier) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    signalNotifier.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }

  bool failed = false;
  for (const auto& job : jobs) failed = failed || job->Failed();
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tarvex
