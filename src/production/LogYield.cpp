/*
 * Reads a production log back and turns it into counts and report lines. ReadProductionLog tells
 * CSV from JSON Lines by the first line, fills a record from each further line through SetField,
 * and lists lines it cannot use instead of stopping at them. CountYield sums the records in one
 * pass, and YieldLines sets the sums out as text. Both forms take their field names from
 * ProductionLog::CsvHeader, so writer and reader share one list.
 */
#include "LogYield.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdio>

namespace tarvex {
namespace {

// Removes the padding behind a record, and the carriage return when lines end in CRLF. Text made
// of nothing else comes back empty.
std::string Trimmed(const std::string& text) {
  const size_t from = text.find_first_not_of(" \r");
  if (from == std::string::npos) return std::string();
  return text.substr(from, text.find_last_not_of(" \r") - from + 1);
}

// One CSV line into its fields; false when a quote is left open.
bool SplitCsv(const std::string& line, std::vector<std::string>& fields) {
  // One empty field stands ready from the start and each comma outside quotes adds another, so 15
  // commas yield 16 fields.
  fields.assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Two quotes inside a quoted field stand for one: "a""b" gives a"b. The second is skipped so
      // that it does not close the field.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != ' ' && c != '\r') {
      fields.back() += c;  // the padding after the last field is dropped
    }
  }
  return !quoted;
}

// Split once, at the first call, and kept for the life of the program.
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> fields;
    SplitCsv(ProductionLog::CsvHeader(), fields);
    return fields;
  }();
  return columns;
}

void SetField(ProductionLog::Record& r, const std::string& name, const std::string& value) {
  // The pointers have to stand in the header's order, since columns[i] names fields[i]. The last
  // two columns, ms and error, are handled below. An unknown name changes nothing.
  std::string* fields[] = {&r.time, &r.station, &r.port, &r.usbSerial, &r.version, &r.protocol, &r.chip,
                           &r.signature, &r.flashSha256, &r.eepromSha256, &r.imageSha256, &r.serial, &r.result, &r.failure};
  const std::vector<std::string>& columns = Columns();
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (columns[i] == name) *fields[i] = value;
  }
  if (name == "ms") r.ms = value.empty() ? -1 : std::atoll(value.c_str());
  if (name == "error") r.error = value;
}

bool KnownResult(const std::string& result) {
  return result == "ok" || result == "failed" || result == "interrupted";
}

std::string Short(const std::string& hash) { return hash.empty() ? std::string("none") : hash.substr(0, 12); }

}  // namespace

bool ReadProductionLog(const std::string& path, LogRead& read, std::string& why) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    why = "cannot read the production log " + path + ": " + file.errorString().toStdString();
    return false;
  }
  const QList<QByteArray> lines = file.readAll().split('\n');
  bool csv = false;
  for (qsizetype n = 0; n < lines.size(); ++n) {
    const std::string line = Trimmed(lines[n].toStdString());
    const std::string where = "line " + std::to_string(n + 1) + ": ";
    // This also passes over the empty piece after the file's last line break. Blank lines still
    // count in the line numbers reported.
    if (line.empty()) continue;
    // Only the very first line can switch to CSV. A header further down a CSV log lands among the
    // damaged lines, because "result" is not a known result.
    if (n == 0 && line == ProductionLog::CsvHeader()) {
      csv = true;
      continue;
    }
    ProductionLog::Record record;
    if (csv) {
      std::vector<std::string> fields;
      if (!SplitCsv(line, fields) || fields.size() != Columns().size()) {
        read.damaged.push_back(where + "not a record of " + std::to_string(Columns().size()) + " fields");
        continue;
      }
      for (size_t i = 0; i < Columns().size(); ++i) SetField(record, Columns()[i], fields[i]);
    } else {
      QJsonParseError error{};
      const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
      if (!document.isObject()) {
        read.damaged.push_back(where + "not a JSON record (" + error.errorString().toStdString() + ")");
        continue;
      }
      const QJsonObject object = document.object();
      for (const std::string& name : Columns()) SetField(record, name, object.value(QString::fromStdString(name)).toString().toStdString());
      // toString gives empty text for a number, so SetField has left ms at -1 and it is read again
      // here. null or a missing key stays -1.
      record.ms = object.value("ms").isDouble() ? static_cast<int64_t>(object.value("ms").toDouble()) : -1;
      record.error = object.value("error").toString().toStdString();
    }
    // A missing JSON result arrives as empty text, which has replaced the record's default
    // "interrupted", so such a line is listed as damaged rather than counted.
    if (!KnownResult(record.result)) {
      read.damaged.push_back(where + "its result \"" + record.result + "\" is none of ok, failed, interrupted");
      continue;
    }
    read.records.push_back(record);
  }
  return true;
}

Yield CountYield(const std::vector<ProductionLog::Record>& records) {
  Yield yield;
  std::map<std::string, int> serials;
  for (const ProductionLog::Record& r : records) {
    // Run three times per record, so the port counts and the image counts each add up to the
    // total. Any result but ok and failed goes to interrupted.
    const auto add = [&](YieldCount& count) {
      if (r.result == "ok") ++count.good;
      else if (r.result == "failed") ++count.failed;
      else ++count.interrupted;
    };
    add(yield.total);
    // The adapter's number is part of the key, so two adapters seen under one port name get a row
    // each.
    add(yield.perPort[r.usbSerial.empty() ? r.port : r.port + " (" + r.usbSerial + ")"]);
    // Without a batch hash the flash and EEPROM hashes together form the key, "none" standing for
    // an absent one.
    add(yield.perImage[r.imageSha256.empty() ? "flash " + Short(r.flashSha256) + " eeprom " + Short(r.eepromSha256)
                                              : Short(r.imageSha256)]);
    if (r.result == "failed") ++yield.failures[r.failure.empty() ? std::string("unknown") : r.failure];
    // Counted whatever the result, so a board that failed and ran again under the same number
    // shows up as well.
    if (!r.serial.empty()) ++serials[r.serial];
  }
  for (const auto& [serial, count] : serials) {
    if (count > 1) yield.twice[serial] = count;
  }
  return yield;
}

std::string YieldText(const YieldCount& c) {
  std::string text = std::to_string(c.Boards()) + (c.Boards() == 1 ? " board: " : " boards: ") +
                     std::to_string(c.good) + " good, " + std::to_string(c.failed) + " failed, " +
                     std::to_string(c.interrupted) + " interrupted";
  // An empty log gets no percentage, which would divide by zero. 11 good boards of 12 give 91.7;
  // the 100.0 keeps the division from dropping the fraction.
  if (c.Boards() > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.1f", 100.0 * c.good / c.Boards());
    text += std::string(" (") + percent + "% good)";
  }
  return text;
}

std::vector<std::string> YieldLines(const std::string& path, const Yield& yield) {
  std::vector<std::string> lines;
  lines.push_back(path + ": " + YieldText(yield.total));
  std::string kinds;
  // The maps are sorted by key, so kinds, ports, images and numbers come out in the same order for
  // the same log.
  for (const auto& [kind, count] : yield.failures) kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  if (!kinds.empty()) lines.push_back("failed by kind: " + kinds);
  for (const auto& [port, count] : yield.perPort) lines.push_back("port " + port + ": " + YieldText(count));
  for (const auto& [image, count] : yield.perImage) lines.push_back("image " + image + ": " + YieldText(count));
  for (const auto& [serial, count] : yield.twice) {
    lines.push_back("serial number " + serial + " is on " + std::to_string(count) + " records");
  }
  return lines;
}

}  // namespace tarvex
