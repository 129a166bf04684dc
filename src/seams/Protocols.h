#pragma once
// The one table of the bootloader protocols Tarvex speaks: the command line's names
// and the spellings users type, the settings file's text, the label of the
// window's box and the page's list, and what each can do.
// Every front end takes its names and choices from here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// In the order of the window's Protocol box and the page's list (the page keeps its
// choice as this index, so a new protocol goes at the end).
enum class Protocol { Tarvex, Stk500v1, Auto, Stk500v2, Avr109 };

// A rate Auto tries a host-led protocol at, and how long after a reset its bootloaders
// take to answer the first sync there (Optiboot blinks its LED first).
struct ProbeRate {
  uint32_t baud;
  uint32_t answerMs;
};

struct ProtocolRow {
  Protocol protocol;
  std::string_view name;         // the command line's and the JSON's: "stk500v1"
  std::string_view otherNames;   // other spellings --protocol takes, blank-separated: "arduino"
  std::string_view settingText;  // [Comm] Protocol=: "STK500v1"
  std::string_view label;        // the box and the page: "STK500v1"
  std::string_view boards;       // where it is found, for help and advice
  bool hostLed;                  // the host leads: a codec of the host-led job
  bool reads;                    // the bootloader can send its memory (read, verify)
  bool lockBits;                 // lock bits can be set through it
  // Auto tries it (host-led: a sync, which writes nothing) at these rates, most
  // common first; none: not probed. Ours is listened for instead, at the line's rate.
  std::span<const ProbeRate> probeRates = {};
  // Board after board on one port (-n): the host resets each next board, waits for
  // its port to come back, or (AVR109) for the next board's port, which it touches.
  // Auto settles on one protocol per board: not yet.
  bool boardAfterBoard = true;
  // Its bootloader is started by a 1200-baud touch of the board's USB port (the chip
  // speaks USB itself: no reset line), and then speaks on a port of its own.
  bool touchStarted = false;
};

// Every row, in the box's order.
std::span<const ProtocolRow> Protocols();
const ProtocolRow& RowOf(Protocol protocol);
// By any of its names or the settings text, in any case; none for anything else.
std::optional<Protocol> ProtocolNamed(std::string_view text);
// "tarvex, stk500v1, ...": the command line's names, for help and messages.
std::string ProtocolNameList(bool withOtherNames);
inline bool HostLed(Protocol protocol) { return RowOf(protocol).hostLed; }

// One try of Auto: a host-led protocol at a rate.
struct ProbeTry {
  Protocol protocol;
  ProbeRate rate;
};
// Auto's tries, from the table: rate by rate in the order the rows first name them,
// the rows in table order within a rate, so that the line changes rate (and the
// board is reset) as seldom as can be. A sync at a rate that is not the bootloader's
// reaches it as garbage, which may start its application: a new rate gets a reset.
std::vector<ProbeTry> AutoTries();

}  // namespace tarvex
