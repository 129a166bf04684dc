#pragma once
// A port's book of the boards it serves: their numbers from the shared counter,
// their records in the shared log, and the count of good and failed boards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "BoardBook.h"
#include "SerialNumber.h"

namespace tarvex {

// What the operator set up: numbers (place, format, start, step, counter file)
// and the log, each optional.
struct BenchSetup {
  std::optional<SerialPlace> place;
  SerialFormat format;
  uint64_t start = 0;
  uint64_t step = 1;
  std::string counterFile;
  std::string logFile;
  bool Numbers() const { return place.has_value(); }
  bool Logs() const { return !logFile.empty(); }
};

// The bench as the settings file sets it up for the window, [Production]: Serial
// (the first number), Serial At, Serial Format, Serial Step, Serial File, Log. False
// when the section sets up nothing; why holds what is wrong in what it sets up.
bool BenchSetupFromSettings(const std::string& settingsPath, BenchSetup& setup, std::string& why);

class BenchBook : public BoardBook {
 public:
  // station: the host's name; usbSerial: the port's adapter's serial number, if any.
  BenchBook(BenchSetup setup, std::string port, std::string usbSerial, std::string station);

  // Opens the log; false, with why (nothing has been touched).
  bool Open(std::string& why);
  // The number the next board would get; false, with why.
  bool NextNumber(uint64_t& number, std::string& why) const;

  std::optional<SerialPlace> Place() const override { return setup_.place; }
  bool BoardBegins(const BoardStart& start, BoardNumber& number, std::string& why) override;
  bool BoardEnds(const TargetReport& report, std::string& why) override;

  // The port as it stands when a board begins (the window's changes); unset: the
  // one given at the start.
  std::function<void(std::string& port, std::string& usbSerial)> portNow;

  int Good() const { return good_; }
  int Failed() const { return failed_; }
  const BenchSetup& Setup() const { return setup_; }

  // SHA-256 of the bytes, in lower-case hexadecimal; empty bytes: empty text.
  static std::string Sha256(const std::vector<uint8_t>& bytes);

 private:
  BenchSetup setup_;
  std::unique_ptr<SerialCounter> counter_;
  ProductionLog log_;
  std::string port_;
  std::string usbSerial_;
  std::string station_;
  std::optional<ProductionLog::Record> record_;  // of the board begun
  std::optional<std::string> broken_;            // why no further board may begin
 public:
  // A bench that may not begin any board (its setup is wrong): why, on every board.
  void Refuse(const std::string& why) { broken_ = why; }
 private:
  int good_ = 0;
  int failed_ = 0;
};

}  // namespace tarvex
