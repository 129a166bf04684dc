#pragma once
// The record layer every HEX reader stands on (the window's flash and EEPROM
// readers, the simulator's memory images): a text walked record by record, each
// line checked (HexLines.h), the address records followed.
//
// The two kinds of image keep their own rules:
//   Flash   extended segment (2) and extended linear (4) address records place the
//           data; an end-of-file record does not end the text: what follows is a file
//           of its own, from address 0 (two files joined into one are read whole);
//           a last line of blanks or Ctrl-Z ends it; other record types are passed on.
//   Eeprom  the end-of-file record ends the text; any record but data and end of
//           file is an error; addresses are the record's 16 bits.
// Addresses follow the Intel HEX definition: after a linear address record a
// record's bytes run on across a 64 KB boundary; after a segment address record
// they wrap inside the segment's 64 KB.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HexLines.h"

namespace tarvex {

enum class HexRules { Flash, Eeprom };

// One line of the text: a sound record, or what is wrong with it.
struct HexStep {
  size_t line = 0;    // 0-based
  HexRecord record;
  std::string error;  // empty: the record is sound and, for its kind, allowed

  bool IsData() const { return record.type == static_cast<uint8_t>(HexRecordType::Data); }
  // The real address of data byte t.
  uint64_t Address(uint32_t t) const {
    const uint32_t offset = record.address + t;
    return segmented ? base + (offset & 0xFFFFu) : base + offset;
  }

  uint64_t base = 0;
  bool segmented = false;  // also set for EEPROM records: their addresses wrap at 16 bits
};

// A line that stops a reading and what is wrong on it.
struct HexLineError {
  size_t line;  // 0-based
  std::string what;
};

class HexRecordReader {
 public:
  HexRecordReader(std::string_view text, HexRules rules);
  // The next line, false when none is left.
  bool Next(HexStep& step);
  // At the end of a text whose every line was sound: no record at all is an
  // error, and so is no end-of-file record where one is required.
  std::optional<HexLineError> Ending(bool endOfFileRequired) const;
  // The last record read was an end-of-file record.
  bool EndedWithEndOfFile() const { return lastIsEndOfFile_; }

 private:
  HexLineSplitter lines_;
  HexRules rules_;
  size_t next_ = 0;  // lines taken so far (a blank tail not counted)
  bool done_ = false;
  bool anyRecord_ = false;
  bool lastIsEndOfFile_ = false;
  uint64_t base_ = 0;
  bool segmented_ = false;
};

// A whole memory as a HEX text fills it, under the rules of its kind; the end-of-file
// record is required. 0xFF where the text says nothing.
struct MemoryImage {
  std::vector<uint8_t> bytes;  // the memory's size
  uint32_t lowest = 0;         // lowest address the text fills
  uint32_t highest = 0;        // one past the highest
  bool empty = true;
};
void MarkFilled(MemoryImage& image, uint32_t address);
// False with the line and what is wrong on it; a byte outside the memory is an error.
std::optional<HexLineError> ReadHexMemory(std::string_view text, HexRules rules, uint32_t size, MemoryImage& image);

}  // namespace tarvex
