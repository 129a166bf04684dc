/*
 * Holds what the operator sees and tells the registered listeners when it changes. The model
 * stores the new state first and notifies afterwards, so a listener can read it back from inside
 * its callback. Log, status and field setters notify even when the text is the same; the gauge's
 * setters return whether something changed, and listeners hear of it only then.
 */
#include "OutputModel.h"

#include <algorithm>
#include <cstdio>

namespace tarvex {

int Gauge::Percent() const {
  const int span = max_ - min_;
  // An empty range gives 0 rather than a division by zero.
  if (span <= 0) return 0;
  // 64-bit: a large maximum times 100 must not overflow.
  return static_cast<int>(100LL * (pos_ - min_) / span);
}

std::string ByteText(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string Plural(uint32_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string Gauge::PercentText() const { return std::to_string(Percent()) + "%"; }

bool Gauge::SetMaxValue(int value) {
  // A maximum of 0 (or one at or below the minimum) is ignored: the previous one stays.
  if (value == 0 || value <= min_ || value == max_) return false;
  max_ = value;
  // Keeps the position inside the new range: at 80 of 100, a maximum of 50 moves it to 50, which
  // then reads 100%.
  if (pos_ > max_) pos_ = max_;
  return true;
}

bool Gauge::SetProgress(int value) {
  // std::clamp needs min_ <= max_, which SetMaxValue keeps. With a maximum of 100, a value of 150
  // is stored as 100, and a second 150 changes nothing.
  const int clamped = std::clamp(value, min_, max_);
  if (clamped == pos_) return false;
  pos_ = clamped;
  return true;
}

bool Gauge::SetShowText(bool show) {
  if (show == showText_) return false;
  showText_ = show;
  return true;
}

OutputModel::OutputModel() { fields_.fill("xxxx"); }

void OutputModel::AddMessage(const std::string& text) {
  messages_.push_back(text);
  for (OutputListener* l : listeners_) l->MessageAdded(text);
}

void OutputModel::ClearMessages() {
  messages_.clear();
  for (OutputListener* l : listeners_) l->MessagesCleared();
}

void OutputModel::SetStatus(const std::string& text) {
  status_ = text;
  for (OutputListener* l : listeners_) l->StatusChanged();
}

void OutputModel::SetStatusColorDefault() {
  statusDefaultColor_ = true;
  for (OutputListener* l : listeners_) l->StatusChanged();
}

void OutputModel::SetStatusColorAlert() {
  statusDefaultColor_ = false;
  for (OutputListener* l : listeners_) l->StatusChanged();
}

void OutputModel::SetGaugeMax(int value) {
  if (gauge_.SetMaxValue(value))
    for (OutputListener* l : listeners_) l->GaugeChanged();
}

void OutputModel::SetGaugePosition(int value) {
  if (gauge_.SetProgress(value))
    for (OutputListener* l : listeners_) l->GaugeChanged();
}

void OutputModel::SetGaugeShowText(bool show) {
  if (gauge_.SetShowText(show))
    for (OutputListener* l : listeners_) l->GaugeChanged();
}

void OutputModel::SetField(TargetField field, const std::string& text) {
  fields_[static_cast<int>(field)] = text;
  for (OutputListener* l : listeners_) l->TargetFieldChanged(field);
}

// The pointers are not owned: a listener has to be removed before it is destroyed. Adding one
// twice still gives one call per change.
void OutputModel::AddListener(OutputListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void OutputModel::RemoveListener(OutputListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

}  // namespace tarvex
