/*
 * Reads the bench's production settings, then keeps the books for each board: it takes a serial
 * number, writes a log record when the board begins and completes it when the board ends. Open
 * comes first, then BoardBegins and BoardEnds in pairs, with the pending record held between the
 * two. A failure of the counter or the log is remembered, and every later BoardBegins is refused
 * with the same reason.
 */
#include "BenchBook.h"

#include <QByteArray>
#include <QCryptographicHash>

#include "SettingsFile.h"
#include "TarvexVersion.h"

namespace tarvex {

// False means that neither Serial nor Log is present, and setup is left untouched. True means
// production settings were found, not that they are good: the caller must also look at why, which
// holds the text of the first bad key.
bool BenchSetupFromSettings(const std::string& settingsPath, BenchSetup& setup, std::string& why) {
  const IniFile ini(QString::fromStdString(settingsPath));
  // Passed as the default so that a key left out can be told from one present but empty.
  const QString absent = QStringLiteral("\x01");
  const auto read = [&](const char* key) {
    const QString value = ini.ReadString(QStringLiteral("Production"), QString::fromLatin1(key), absent);
    return value == absent ? std::optional<std::string>() : std::optional<std::string>(value.trimmed().toStdString());
  };
  const std::optional<std::string> start = read("Serial");
  const std::optional<std::string> log = read("Log");
  if (!start && !log) return false;
  const std::string where = " ([Production] of " + settingsPath + ")";
  // Starting afresh and filling in place, format, start and step only after the last check keeps a
  // refused numbering from being half set.
  setup = BenchSetup{};
  if (log) setup.logFile = *log;
  if (!start) return true;
  const std::optional<uint64_t> first = ParseSerialNumber(*start);
  if (!first) {
    why = "Serial=" + *start + " is not a number" + where;
    return true;
  }
  const std::optional<SerialFormat> format = ParseSerialFormat(read("Serial Format").value_or("u32le"), why);
  if (!format) {
    why = "Serial Format=" + why + where;
    return true;
  }
  // The format is parsed first because the place is checked against it.
  const std::optional<SerialPlace> place = ParseSerialPlace(read("Serial At").value_or(std::string()), *format, why);
  if (!place) {
    why = "Serial At=" + why + where;
    return true;
  }
  const std::optional<uint64_t> step = ParseSerialNumber(read("Serial Step").value_or("1"));
  // A step of 0 would give every board the same number.
  if (!step || *step < 1) {
    why = "Serial Step=" + read("Serial Step").value_or("") + " is not a number of 1 or more" + where;
    return true;
  }
  setup.counterFile = read("Serial File").value_or(std::string());
  if (setup.counterFile.empty()) {
    why = "Serial File= names no counter file: the file that holds the next number" + where;
    return true;
  }
  if (*first > SerialMaximum(*format)) {
    why = "Serial=" + *start + " does not fit Serial Format=" + SerialFormatName(*format) + where;
    return true;
  }
  setup.place = place;
  setup.format = *format;
  setup.start = *first;
  setup.step = *step;
  return true;
}

BenchBook::BenchBook(BenchSetup setup, std::string port, std::string usbSerial, std::string station)
    : setup_(std::move(setup)), port_(std::move(port)), usbSerial_(std::move(usbSerial)), station_(std::move(station)) {
  // Tests setup_, not the parameter, which has been moved from by now. Without numbering counter_
  // stays null, which NextNumber checks.
  if (setup_.Numbers()) counter_ = std::make_unique<SerialCounter>(setup_.counterFile);
}

bool BenchBook::Open(std::string& why) {
  if (setup_.Logs() && !log_.Open(setup_.logFile, why)) return false;
  uint64_t next = 0;
  // The number itself is dropped; the call is made so that a counter that cannot answer stops the
  // work before the first board.
  return !setup_.Numbers() || NextNumber(next, why);
}

bool BenchBook::NextNumber(uint64_t& number, std::string& why) const {
  if (!counter_) {
    why = "boards are not numbered";
    return false;
  }
  return counter_->Next(setup_.start, number, why);
}

std::string BenchBook::Sha256(const std::vector<uint8_t>& bytes) {
  // A memory that is not written gets an empty field, not the hash of zero bytes.
  if (bytes.empty()) return std::string();
  const QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

bool BenchBook::BoardBegins(const BoardStart& start, BoardNumber& number, std::string& why) {
  if (broken_) {
    why = *broken_;
    return false;
  }
  number = BoardNumber{};
  std::vector<uint8_t> flash = start.flash ? start.flashImage : std::vector<uint8_t>();
  std::vector<uint8_t> eeprom = start.eeprom ? start.eepromImage : std::vector<uint8_t>();
  // Copied before the number goes in, so imageSha256 is the same for all boards of a batch, while
  // the hash of the numbered memory differs from board to board.
  std::vector<uint8_t> batch = flash;
  batch.insert(batch.end(), eeprom.begin(), eeprom.end());
  if (setup_.Numbers()) {
    uint64_t value = 0;
    if (!counter_->Take(setup_.start, setup_.step, SerialMaximum(setup_.format), value, why)) {
      broken_ = why;
      return false;
    }
    SerialBytes(value, setup_.format, number.bytes);
    number.text = std::to_string(value);
    std::vector<uint8_t>& image = setup_.place->memory == Memory::Flash ? flash : eeprom;
    const size_t end = setup_.place->address + number.bytes.size();
    // Fills the gap as erased memory: 4 number bytes at address 16 grow an 8-byte image to 20,
    // with 0xFF at 8 to 15.
    if (image.size() < end) image.resize(end, 0xFF);
    std::copy(number.bytes.begin(), number.bytes.end(), image.begin() + setup_.place->address);
  }
  if (portNow) portNow(port_, usbSerial_);
  ProductionLog::Record record;
  record.time = UtcNow();
  record.station = station_;
  record.port = port_;
  record.usbSerial = usbSerial_;
  record.version = TARVEX_VERSION;
  record.protocol = std::string(RowOf(start.protocol).name);
  record.chip = start.chip;
  record.signature = start.signature;
  record.flashSha256 = Sha256(flash);
  record.eepromSha256 = Sha256(eeprom);
  record.imageSha256 = Sha256(batch);
  record.serial = number.text;
  if (setup_.Logs() && !log_.Begin(record, why)) {
    // The number is taken and no board gets it: it is lost, never given twice.
    broken_ = why;
    return false;
  }
  // Kept only once the log has accepted the beginning, so BoardEnds never finishes a record that
  // was not begun.
  record_ = record;
  return true;
}

bool BenchBook::BoardEnds(const TargetReport& report, std::string& why) {
  if (report.ok) ++good_;
  else ++failed_;
  // The board is counted above even when no record is pending.
  if (!record_) return true;
  ProductionLog::Record record = *record_;
  // Emptied before the log is written, so a second call cannot finish the same record twice.
  record_.reset();
  record.result = report.ok ? "ok" : "failed";
  record.failure = report.ok ? std::string() : FailureName(report.failure);
  record.ms = report.ms;
  record.error = report.ok ? std::string() : report.error;
  // The chip the report names replaces the one given at the start, unless it is empty or "xxxx".
  if (!report.device.empty() && report.device != "xxxx") record.chip = report.device;
  if (setup_.Logs() && !log_.Finish(record, why)) {
    broken_ = why;
    return false;
  }
  return true;
}

}  // namespace tarvex
