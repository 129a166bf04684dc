#include "Protocols.h"

#include <array>
#include <cctype>

namespace tarvex {
namespace {

constexpr std::array<ProtocolRow, 5> kRows{{
    {Protocol::Tarvex, "tarvex", "", "Tarvex", "Tarvex", "any board our bootloader (firmware/) was put on", false,
     false, true},
    {Protocol::Stk500v1, "stk500v1", "arduino", "STK500v1", "STK500v1",
     "Optiboot and the older Arduino bootloaders: Uno, Nano, Duemilanove, Pro Mini, Diecimila", true, true, false},
    {Protocol::Auto, "auto", "", "Auto", "Auto", "whichever answers", false, true, false},
    {Protocol::Stk500v2, "stk500v2", "wiring", "STK500v2", "STK500v2", "the Arduino Mega 2560's bootloader", true,
     true, false},
    {Protocol::Avr109, "avr109", "butterfly", "AVR109", "AVR109", "Leonardo, Micro, Pro Micro", true, true, false},
}};

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::span<const ProtocolRow> Protocols() { return kRows; }

const ProtocolRow& RowOf(Protocol protocol) {
  for (const ProtocolRow& row : kRows) {
    if (row.protocol == protocol) return row;
  }
  return kRows[0];
}

std::optional<Protocol> ProtocolNamed(std::string_view text) {
  text = Trimmed(text);
  if (text.empty()) return std::nullopt;
  for (const ProtocolRow& row : kRows) {
    if (SameText(text, row.name) || SameText(text, row.settingText)) return row.protocol;
    std::string_view others = row.otherNames;
    while (!others.empty()) {
      const size_t blank = others.find(' ');
      if (SameText(text, others.substr(0, blank))) return row.protocol;
      others = blank == std::string_view::npos ? std::string_view() : others.substr(blank + 1);
    }
  }
  return std::nullopt;
}

std::string ProtocolNameList(bool withOtherNames) {
  std::string list;
  for (const ProtocolRow& row : kRows) {
    list += (list.empty() ? "" : ", ") + std::string(row.name);
    if (withOtherNames && !row.otherNames.empty()) list += " (" + std::string(row.otherNames) + ")";
  }
  return list;
}

}  // namespace tarvex
