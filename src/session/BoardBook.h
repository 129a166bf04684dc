#pragma once
// The bench's book of boards: a number for each board, put into the image it is
// sent, and a record of what it got and how it went. The session calls it at two
// points only: before a board's first byte is written, and once it is judged.
// Standard library only; the book with its files is the front ends' (src/production).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Memory.h"
#include "Protocols.h"
#include "RunReport.h"

namespace tarvex {

// Where a board's number goes: width bytes at a byte address of flash or EEPROM.
struct SerialPlace {
  Memory memory = Memory::Eeprom;
  uint32_t address = 0;
  uint32_t width = 0;
};

// A board about to be written: what it is and the images it will get, the
// number's bytes still erased (the book writes them into its copies).
struct BoardStart {
  Protocol protocol = Protocol::Tarvex;
  std::string chip;       // as the Device field names it; empty: not known
  std::string signature;  // "1E 95 0F"; empty: not known
  bool flash = false;     // the memories that will be sent
  bool eeprom = false;
  std::vector<uint8_t> flashImage;   // from address 0 to the end of the last page
  std::vector<uint8_t> eepromImage;  // from address 0 to the last byte
};

// A board's number: its bytes as they go into the image, and as people read it.
struct BoardNumber {
  std::vector<uint8_t> bytes;
  std::string text;
};

class BoardBook {
 public:
  virtual ~BoardBook() = default;
  // Where the number goes; none: boards are not numbered.
  virtual std::optional<SerialPlace> Place() const = 0;
  // Takes the board's number for good and begins its record, durably, before
  // anything is sent: number gets Place()->width bytes (none without a place). False, with why: the
  // bench stops and the board is left untouched.
  virtual bool BoardBegins(const BoardStart& start, BoardNumber& number, std::string& why) = 0;
  // The verdict of the board last begun. False, with why, when it could not be
  // recorded: the bench stops.
  virtual bool BoardEnds(const TargetReport& report, std::string& why) = 0;
};

}  // namespace tarvex
