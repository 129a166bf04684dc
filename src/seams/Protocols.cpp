#include "Protocols.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvex {
namespace {

// Measured on the simulated boards of Debian's images in real time: Optiboot answers
// about 0.4 s after its reset, ATmegaBOOT 0.25 s (0.3 s on the ATmega8, 0.65 s on
// the NG), the Mega 2560's bootloader at once; each with room for a slow host or adapter.
constexpr ProbeRate kStk500v1Rates[] = {{115200, 550}, {57600, 400}, {19200, 750}};
constexpr ProbeRate kStk500v2Rates[] = {{115200, 250}};
// An AVR109 bootloader on USB (the Leonardo's) takes any rate and answers at once, but
// only once started: tried last, at the rate the tries end on, after the STK500v1 one.
constexpr ProbeRate kAvr109Rates[] = {{19200, 100}};

constexpr std::array<ProtocolRow, 5> kRows{{
    {Protocol::Tarvex, "tarvex", "", "Tarvex", "Tarvex", "any board our bootloader (firmware/) was put on", false,
     false, true},
    {Protocol::Stk500v1, "stk500v1", "arduino", "STK500v1", "STK500v1",
     "Optiboot and the older Arduino bootloaders: Uno, Nano, Duemilanove, Pro Mini, Diecimila", true, true, false,
     kStk500v1Rates},
    {Protocol::Auto, "auto", "", "Auto", "Auto", "whichever answers", false, true, false, {}, false},
    {Protocol::Stk500v2, "stk500v2", "wiring", "STK500v2", "STK500v2", "the Arduino Mega 2560's bootloader", true,
     true, false, kStk500v2Rates},
    {Protocol::Avr109, "avr109", "butterfly", "AVR109", "AVR109", "Leonardo, Micro, Pro Micro", true, true, false,
     kAvr109Rates, true, true},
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

std::vector<ProbeTry> AutoTries() {
  std::vector<uint32_t> rates;
  for (const ProtocolRow& row : kRows) {
    for (const ProbeRate& rate : row.probeRates) {
      if (std::find(rates.begin(), rates.end(), rate.baud) == rates.end()) rates.push_back(rate.baud);
    }
  }
  std::vector<ProbeTry> tries;
  for (uint32_t baud : rates) {
    for (const ProtocolRow& row : kRows) {
      for (const ProbeRate& rate : row.probeRates) {
        if (rate.baud == baud) tries.push_back({row.protocol, rate});
      }
    }
  }
  return tries;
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
