#include "Stk500Job.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "Codes.h"

namespace tarvex {
namespace {

constexpr int kBarWidth = 24;

const char* MemoryName(stk500::Memory memory, bool verify) {
  if (memory == stk500::Memory::Flash) return verify ? "flash verify" : "flash";
  return verify ? "EEPROM verify" : "EEPROM";
}

}  // namespace

Stk500Job::Stk500Job(int index, const std::string& port, const ProgramOptions& options, Console& console,
                     SerialLink& link, Engine& tarvexEngine, OutputModel& outputs, ImageFiles& images,
                     QObject* parent)
    : QObject(parent),
      index_(index),
      port_(port),
      options_(options),
      console_(console),
      link_(link),
      tarvexEngine_(tarvexEngine),
      outputs_(outputs),
      images_(images),
      engine_(link, clock_, outputs) {
  engine_.SetEvents(this);
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { engine_.OnTimer(); });
  engine_.ArmTimer = [this](uint32_t ms) {
    if (engine_.Running()) timer_.start(static_cast<int>(ms));
    else timer_.stop();
  };
}

Stk500Job::~Stk500Job() {
  tarvexEngine_.AppendReceivedByte = nullptr;
  tarvexEngine_.MonitorActive = false;
}

void Stk500Job::Start() {
  // The link goes on driving the Tarvex engine's ticks; with its monitor on, every
  // byte from the port comes here and the Tarvex dispatcher answers nothing.
  tarvexEngine_.MonitorActive = true;
  tarvexEngine_.AppendReceivedByte = [this](uint8_t byte) {
    if (!inSync_ && !heardTarvexCode_) {
      const auto code = LookupInfoCode(byte);
      heardTarvexCode_ = code && code->kind == CodeKind::Device;
    }
    engine_.Receive(&byte, 1);
  };
  boardTime_.start();
  console_.SetProgress(index_, port_ + ": resetting the board (DTR) and syncing", true);
  if (!link_.SetDataTerminalReady(false)) {
    if (console_.Verbosity() >= 0) {
      console_.Note(port_ + ": the port has no DTR line to reset the board (a pseudo-terminal?): reset it by hand");
    }
    BeginSync();
    return;
  }
  QTimer::singleShot(kResetPulseMs, this, [this] {
    link_.SetDataTerminalReady(true);
    QTimer::singleShot(kResetSettleMs, this, [this] { BeginSync(); });
  });
}

void Stk500Job::BeginSync() {
  if (finished_) return;
  stk500::Job job;
  job.part = options_.part;
  job.verify = options_.verify;
  job.baud = static_cast<uint32_t>(options_.baud);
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

void Stk500Job::Abort(const std::string& why) {
  if (finished_) return;
  if (engine_.Running()) {
    engine_.Abort(why);
  } else {
    Finished(false, why);  // still in the reset pulse
  }
}

bool Stk500Job::FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
  const LoadOutcome outcome = images_.LoadFlashHex(false, true, chip.pageBytes);
  if (outcome != LoadOutcome::Read) {
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the flash file " + options_.flashFile + " does not fit the " + std::string(chip.name) +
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

bool Stk500Job::EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem) {
  const LoadOutcome outcome = images_.LoadEepromHex(false, true);
  if (outcome != LoadOutcome::Read) {
    const std::string last = outputs_.Messages().empty() ? std::string() : outputs_.Messages().back();
    problem = "the EEPROM file " + options_.eepromFile + " could not be read" + (last.empty() ? "" : ": " + last);
    return false;
  }
  for (uint32_t k = 0; k < images_.EepromRecordCount(); ++k) {
    const uint8_t* r = images_.EepromRecord(k);
    bytes.push_back({r[0] * 256u + r[1], {r[2]}});
  }
  return true;
}

// ---------------------------------------------------------------------------
// Events

void Stk500Job::InSync(uint32_t) {
  inSync_ = true;
  console_.SetProgress(index_, port_ + ": target 1: in sync, reading the signature", false);
}

void Stk500Job::ChipIdentified(const stk500::Chip& chip) {
  device_ = std::string(chip.name);
  pageSize_ = chip.pageBytes;
}

void Stk500Job::TransferStarted(stk500::Memory memory, bool verify, uint32_t items) {
  activeMemory_ = memory;
  activeVerify_ = verify;
  activeTotal_ = items;
  activeDone_ = 0;
  activeBytes_ = 0;
  lastMilestone_ = -1;
  lastPlainPercent_ = -1;
  transferTime_.start();
  ShowProgress(true);
}

void Stk500Job::ItemDone(stk500::Memory memory, bool verify, uint32_t index, uint32_t bytes) {
  activeDone_ = index + 1;
  activeBytes_ += bytes;
  if (!verify) {
    if (memory == stk500::Memory::Flash) {
      flashBytes_ += bytes;
      flashPages_ = index + 1;
    } else {
      eepromBytes_ += bytes;
      eepromRuns_ = index + 1;
    }
  }
  ShowProgress(false);
}

void Stk500Job::TransferFinished(stk500::Memory memory, bool verify, uint32_t) {
  activeDone_ = activeTotal_;
  ShowProgress(true);
  if (verify && memory == stk500::Memory::Flash) flashVerified_ = true;
  if (verify && memory == stk500::Memory::Eeprom) eepromVerified_ = true;
}

void Stk500Job::Finished(bool ok, const std::string& error) {
  if (finished_) return;
  finished_ = true;
  timer_.stop();
  tarvexEngine_.AppendReceivedByte = nullptr;
  console_.ClearProgress(index_);
  std::string message;
  if (inSync_) {
    PrintReport(ok, error);
  } else {
    const bool namesPort = error.compare(0, port_.size(), port_) == 0;
    std::string advice;
    if (error.find("sync") != std::string::npos) {
      advice = heardTarvexCode_ && options_.protocol == Protocol::Auto
                   ? ": a target of ours spoke after the half second --protocol auto listens; reset it sooner or "
                     "use --protocol tarvex"
                   : ": does the board carry an STK500v1 bootloader (Optiboot), did the DTR pulse reset it, is " +
                         std::to_string(options_.baud) + " baud its rate?";
    }
    message = (namesPort ? std::string() : port_ + ": ") + error + advice;
  }
  // The engine may finish inside the port's read: tell the job once that has returned.
  QMetaObject::invokeMethod(
      this, [this, ok, message] { emit Done(ok, QString::fromStdString(message)); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Output

void Stk500Job::ShowProgress(bool milestone) {
  if (console_.Verbosity() < 0) return;
  const int percent = activeTotal_ == 0 ? 100 : static_cast<int>(100.0 * activeDone_ / activeTotal_);
  const int quarter = percent / 25;
  const bool plain = (milestone || quarter != lastMilestone_) && percent != lastPlainPercent_;
  lastMilestone_ = quarter;
  if (plain) lastPlainPercent_ = percent;
  const double seconds = transferTime_.isValid() ? transferTime_.nsecsElapsed() / 1e9 : 0.0;
  const double rate = seconds > 0 ? activeBytes_ / seconds : 0.0;
  const double left = activeDone_ > 0 ? seconds / activeDone_ * (activeTotal_ - activeDone_) : 0.0;
  const char* unit = activeMemory_ == stk500::Memory::Flash ? "pages" : "runs";
  char tail[96];
  std::snprintf(tail, sizeof tail, " %3d%%  %u/%u %s  ", percent, activeDone_, activeTotal_, unit);
  console_.SetProgress(index_,
                       port_ + ": target 1: " + MemoryName(activeMemory_, activeVerify_) + " " +
                           ProgressBar(percent, kBarWidth) + tail + FormatRate(rate) + "  " + FormatDuration(left) +
                           " left",
                       plain);
}

void Stk500Job::PrintReport(bool ok, const std::string& error) {
  const qint64 ms = boardTime_.elapsed();
  const bool verified = options_.verify && (options_.flashFile.empty() || flashVerified_) &&
                        (options_.eepromFile.empty() || eepromVerified_);
  if (options_.json) {
    QJsonObject bytes;
    bytes["flash"] = static_cast<qint64>(flashBytes_);
    bytes["eeprom"] = static_cast<qint64>(eepromBytes_);
    bytes["lock"] = 0;
    QJsonObject o;
    o["port"] = QString::fromStdString(port_);
    o["target"] = 1;
    o["protocol"] = "stk500v1";
    o["device"] = QString::fromStdString(device_);
    o["page_size"] = static_cast<qint64>(pageSize_);
    o["bytes"] = bytes;
    o["lock_byte"] = QJsonValue(QJsonValue::Null);
    o["repeats"] = 0;
    o["verified"] = ok && verified;
    o["milliseconds"] = ms;
    o["result"] = ok ? "ok" : "failed";
    if (!ok) o["error"] = QString::fromStdString(error);
    console_.Result(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
    return;
  }
  std::string line = port_ + ": target 1: " + (ok ? "OK" : "FAILED");
  if (!device_.empty()) line += ": " + device_;
  if (flashPages_ > 0 || (ok && !options_.flashFile.empty())) {
    line += ", flash " + std::to_string(flashPages_) + " pages of " + std::to_string(pageSize_) + " bytes";
  }
  if (eepromBytes_ > 0 || (ok && !options_.eepromFile.empty())) {
    line += ", EEPROM " + std::to_string(eepromBytes_) + " bytes";
  }
  if (ok) line += verified ? ", verified" : ", not verified";
  line += ", " + std::to_string(ms) + " ms";
  if (!ok) line += ": " + error;
  console_.Result(line);
}

}  // namespace tarvex
