#pragma once
// What the operator is told: message log, status line, progress gauge and the
// five target fields. Front ends observe it; it prints nothing.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

enum class TargetField { Device = 0, PageSize, BootSize, FlashSize, EepromSize };
inline constexpr int kTargetFieldCount = 5;

class OutputListener {
 public:
  virtual ~OutputListener() = default;
  virtual void MessageAdded(const std::string& /*line*/) {}
  virtual void MessagesCleared() {}
  virtual void StatusChanged() {}
  virtual void GaugeChanged() {}
  virtual void TargetFieldChanged(TargetField /*field*/) {}
};

// The progress bar's rules: position kept within minimum..maximum, a maximum of 0
// ignored, a maximum below the position lowers the position.
class Gauge {
 public:
  int MinValue() const { return min_; }
  int MaxValue() const { return max_; }
  int Progress() const { return pos_; }
  bool ShowText() const { return showText_; }
  // Whole part of 100 * (pos - min) / (max - min), then "%": "37%" for 3 of 8.
  std::string PercentText() const;
  int Percent() const;

  bool SetMaxValue(int value);
  bool SetProgress(int value);
  bool SetShowText(bool show);

 private:
  int min_ = 0;
  int max_ = 100;
  int pos_ = 0;
  bool showText_ = false;
};

// A byte as messages show it: "0x1A".
std::string ByteText(uint8_t value);
// "1 page", "2 pages".
std::string Plural(uint32_t n, const char* word);

class OutputModel {
 public:
  OutputModel();

  // Message log: AddMessage appends a line and selects it.
  void AddMessage(const std::string& text);
  void ClearMessages();
  const std::vector<std::string>& Messages() const { return messages_; }
  int SelectedMessage() const { return static_cast<int>(messages_.size()) - 1; }

  // Status line; its colour is either the designed one (StatusDefaultColor) or not.
  void SetStatus(const std::string& text);
  void SetStatusColorDefault();
  void SetStatusColorAlert();
  const std::string& Status() const { return status_; }
  bool StatusDefaultColor() const { return statusDefaultColor_; }

  // Progress gauge.
  const Gauge& Progress() const { return gauge_; }
  void SetGaugeMax(int value);
  void SetGaugePosition(int value);
  void SetGaugeShowText(bool show);

  // Target information, "xxxx" until the target reports.
  const std::string& Field(TargetField field) const { return fields_[static_cast<int>(field)]; }
  void SetField(TargetField field, const std::string& text);

  void AddListener(OutputListener* listener);
  void RemoveListener(OutputListener* listener);

 private:
  std::vector<std::string> messages_;
  std::string status_;
  bool statusDefaultColor_ = true;
  Gauge gauge_;
  std::array<std::string, kTargetFieldCount> fields_;
  std::vector<OutputListener*> listeners_;
};

}  // namespace tarvex
