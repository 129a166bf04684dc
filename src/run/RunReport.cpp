#include "RunReport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace tarvex {
namespace {

constexpr int kFlash = static_cast<int>(Memory::Flash);
constexpr int kEeprom = static_cast<int>(Memory::Eeprom);
constexpr int kLock = static_cast<int>(Memory::LockBits);

const char* OptionOf(Memory memory) {
  switch (memory) {
    case Memory::Flash: return "-f";
    case Memory::Eeprom: return "-e";
    case Memory::LockBits: return "-l";
  }
  return "";
}

std::string Compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

}  // namespace

bool RunRequest::Wants(Memory memory) const {
  switch (memory) {
    case Memory::Flash: return flash;
    case Memory::Eeprom: return eeprom;
    case Memory::LockBits: return lockBits;
  }
  return false;
}

const char* MemoryName(Memory memory) {
  switch (memory) {
    case Memory::Flash: return "flash";
    case Memory::Eeprom: return "EEPROM";
    case Memory::LockBits: return "lock bits";
  }
  return "";
}

void JudgeTarget(const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report) {
  std::vector<std::string> problems;
  if (end != RunEnd::ApplicationRunning) {
    problems.push_back(why.empty() ? std::string("the target never said its application runs") : why);
  }
  for (Memory memory : {Memory::Flash, Memory::Eeprom, Memory::LockBits}) {
    const int m = static_cast<int>(memory);
    if (!asked.Wants(memory) || report.finished[m] || end == RunEnd::Stopped) continue;
    if (!report.refused[m].empty()) {
      problems.push_back(std::string(MemoryName(memory)) + " not sent: " + report.refused[m]);
    } else if (report.items[m] > 0) {
      problems.push_back(std::string(MemoryName(memory)) + " stopped after " +
                         Plural(report.items[m], memory == Memory::Flash ? "page" : "byte"));
    } else if (report.protocol == RunProtocol::Stk500v1) {
      problems.push_back(std::string(MemoryName(memory)) + " not written");
    } else {
      problems.push_back(std::string("the target never asked for the ") + MemoryName(memory) + " (" +
                         OptionOf(memory) + " given): does its bootloader program it?");
    }
  }
  if (asked.verify && problems.empty() && !report.verified.value_or(false)) {
    problems.push_back("the pages written were not all read back");
  }
  report.ok = problems.empty();
  report.error.clear();
  for (const std::string& p : problems) {
    if (!report.error.empty()) report.error += "; ";
    report.error += p;
  }
}

std::string ReportLine(const std::string& port, const TargetReport& r) {
  std::string line = port + ": target " + std::to_string(r.number) + ": " + (r.ok ? "OK" : "FAILED");
  if (!r.device.empty() && r.device != "xxxx") line += ": " + r.device;
  std::vector<std::string> parts;
  if (r.bytes[kFlash] > 0 || r.finished[kFlash])
    parts.push_back("flash " + Plural(r.items[kFlash], "page") + " of " + std::to_string(r.pageSize) + " bytes");
  if (r.bytes[kEeprom] > 0 || r.finished[kEeprom])
    parts.push_back("EEPROM " + Plural(r.items[kEeprom], "byte"));
  if (r.lockByte) parts.push_back("lock " + ByteText(*r.lockByte));
  for (const std::string& p : parts) line += ", " + p;
  if (r.protocol == RunProtocol::Tarvex) line += ", " + Plural(r.repeats, "repeat");
  if (r.verified && r.ok) line += *r.verified ? ", verified" : ", not verified";
  line += ", " + std::to_string(r.ms) + " ms";
  if (!r.ok) line += ": " + r.error;
  return line;
}

std::string ReportJson(const std::string& port, const TargetReport& r) {
  QJsonObject bytes;
  bytes["flash"] = static_cast<qint64>(r.bytes[kFlash]);
  bytes["eeprom"] = static_cast<qint64>(r.bytes[kEeprom]);
  bytes["lock"] = static_cast<qint64>(r.bytes[kLock]);
  QJsonObject o;
  o["port"] = QString::fromStdString(port);
  o["target"] = r.number;
  if (r.protocol == RunProtocol::Stk500v1) o["protocol"] = "stk500v1";
  o["device"] = QString::fromStdString(r.device);
  o["page_size"] = static_cast<qint64>(r.pageSize);
  o["bytes"] = bytes;
  o["lock_byte"] = r.lockByte ? QJsonValue(static_cast<int>(*r.lockByte)) : QJsonValue(QJsonValue::Null);
  o["repeats"] = static_cast<qint64>(r.repeats);
  if (r.verified) o["verified"] = r.ok && *r.verified;
  o["milliseconds"] = static_cast<qint64>(r.ms);
  o["result"] = r.ok ? "ok" : "failed";
  if (!r.ok) o["error"] = QString::fromStdString(r.error);
  return Compact(o);
}

std::string PortFailureJson(const std::string& port, const std::string& kind, const std::string& error) {
  QJsonObject o;
  o["port"] = QString::fromStdString(port);
  o["result"] = "failed";
  o["kind"] = QString::fromStdString(kind);
  o["error"] = QString::fromStdString(error);
  return Compact(o);
}

}  // namespace tarvex
