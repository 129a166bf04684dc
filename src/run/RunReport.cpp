#include "RunReport.h"

#include <cstdio>
#include <vector>

namespace tarvex {
namespace {

// Indices into the report's per-memory arrays; they follow the order of the Memory enumerators.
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

// A JSON object on one line, its members in the order they are added.
class JsonObject {
 public:
  JsonObject& Text(const char* key, const std::string& value) { return Raw(key, JsonQuoted(value)); }
  JsonObject& Number(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }
  JsonObject& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  JsonObject& Null(const char* key) { return Raw(key, "null"); }
  // The value is inserted unquoted, so it must already be valid JSON, such as a number or a
  // finished nested object. The other adders end here.
  JsonObject& Raw(const char* key, const std::string& value) {
    body_ += (body_.empty() ? "" : ",") + JsonQuoted(key) + ":" + value;
    return *this;
  }
  std::string Str() const { return "{" + body_ + "}"; }

 private:
  // The members without braces; while it is empty, no comma is due. Keys are not checked for
  // duplicates.
  std::string body_;
};

const char* ActionWord(RunAction action) { return action == RunAction::Read ? "read" : "compared"; }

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

// Several failures share a word: the three kinds of waiting in vain all read "timeout". A value
// outside the cases gives "other".
const char* FailureName(Failure failure) {
  switch (failure) {
    case Failure::None: return "none";
    case Failure::NoTarget: return "timeout";
    case Failure::NoFurtherTarget: return "timeout";
    case Failure::Silent: return "timeout";
    case Failure::Incomplete: return "incomplete";
    case Failure::Vanished: return "vanished";
    case Failure::Overflow: return "overflow";
    case Failure::Interrupted: return "interrupted";
    case Failure::Unsupported: return "unsupported";
    case Failure::UnknownPart: return "unknown-part";
    case Failure::WrongSignature: return "wrong-signature";
    case Failure::UnknownSignature: return "unknown-signature";
    case Failure::Image: return "image";
    case Failure::NoAnswer: return "no-answer";
    case Failure::BadAnswer: return "bad-answer";
    case Failure::VerifyFailed: return "verify-failed";
    case Failure::NoEepromSupport: return "no-eeprom-support";
    case Failure::Output: return "output";
  }
  return "other";
}

void JudgeTarget(const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report) {
  std::vector<std::string> problems;
  if (end != RunEnd::ApplicationRunning && end != RunEnd::LeftProgrammingMode) {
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
    } else if (HostLed(report.protocol)) {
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
  if (report.ok) report.failure = Failure::None;
  else if (report.failure == Failure::None) report.failure = Failure::Incomplete;
  report.error.clear();
  for (const std::string& p : problems) {
    if (!report.error.empty()) report.error += "; ";
    report.error += p;
  }
}

std::string ReportLine(const std::string& port, const TargetReport& r) {
  std::string line = port + ": target " + std::to_string(r.number) + ": " + (r.ok ? "OK" : "FAILED");
  if (!r.device.empty() && r.device != "xxxx") line += ": " + r.device;
  if (r.foundBaud) {
    line += ", found " + std::string(RowOf(r.protocol).label) + " at " + std::to_string(*r.foundBaud) + " baud";
  }
  std::vector<std::string> parts;
  if (r.bytes[kFlash] > 0 || r.finished[kFlash])
    parts.push_back("flash " + Plural(r.items[kFlash], "page") + " of " + std::to_string(r.pageSize) + " bytes");
  if (r.bytes[kEeprom] > 0 || r.finished[kEeprom])
    parts.push_back("EEPROM " + Plural(r.items[kEeprom], "byte"));
  if (r.lockByte) parts.push_back("lock " + ByteText(*r.lockByte));
  if (!parts.empty() && r.action != RunAction::Program) parts[0] = ActionWord(r.action) + (" " + parts[0]);
  for (const std::string& p : parts) line += ", " + p;
  if (!r.serial.empty()) line += ", serial " + r.serial;
  if (r.protocol == Protocol::Tarvex) line += ", " + Plural(r.repeats, "repeat");
  // A comparison that passed says so by its OK.
  if (r.verified && r.ok && r.action == RunAction::Program) line += *r.verified ? ", verified" : ", not verified";
  line += ", " + std::to_string(r.ms) + " ms";
  if (!r.ok) line += ": " + r.error;
  return line;
}

std::string ReportJson(const std::string& port, const TargetReport& r, const std::string& programmedPort) {
  const std::string bytes = JsonObject()
                                .Number("flash", static_cast<int64_t>(r.bytes[kFlash]))
                                .Number("eeprom", static_cast<int64_t>(r.bytes[kEeprom]))
                                .Number("lock", static_cast<int64_t>(r.bytes[kLock]))
                                .Str();
  JsonObject o;
  o.Text("port", port);
  if (!programmedPort.empty()) o.Text("programmed_port", programmedPort);
  o.Number("target", r.number);
  if (HostLed(r.protocol) || r.foundBaud) o.Text("protocol", std::string(RowOf(r.protocol).name));
  if (r.foundBaud) o.Number("baud", *r.foundBaud);
  if (r.action != RunAction::Program) o.Text("action", r.action == RunAction::Read ? "read" : "verify");
  o.Text("device", r.device).Number("page_size", r.pageSize).Raw("bytes", bytes);
  if (!r.serial.empty()) o.Text("serial", r.serial);
  if (r.lockByte) o.Number("lock_byte", *r.lockByte);
  else o.Null("lock_byte");
  o.Number("repeats", r.repeats);
  if (r.verified) o.Bool("verified", r.ok && *r.verified);
  o.Number("milliseconds", r.ms).Text("result", r.ok ? "ok" : "failed");
  if (!r.ok) o.Text("error", r.error);
  return o.Str();
}

// Has no target number or device; "kind" carries the category beside the readable error.
std::string PortFailureJson(const std::string& port, const std::string& kind, const std::string& error) {
  return JsonObject().Text("port", port).Text("result", "failed").Text("kind", kind).Text("error", error).Str();
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and fall into
  // the control character branch below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);  // UTF-8 passes as it is
        }
    }
  }
  return out + "\"";
}

}  // namespace tarvex
