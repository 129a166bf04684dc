/*
 * Walks a HEX text line by line, carries the base address set by address records from one step to
 * the next, and can gather the data bytes into a memory image. Next cuts a line, parses it and
 * puts the base in force on the step, so a caller gets real addresses without following address
 * records itself. Steps come in file order, and Ending is meant to be asked once Next has returned
 * false. ReadHexMemory drives the reader this way and stops at the first faulty line.
 */
#include "HexRecords.h"

#include <algorithm>
#include <cstdio>

#include "OutputModel.h"

namespace tarvex {
namespace {

// What editors and old tools leave after the last record: nothing, blanks, a
// DOS end-of-file mark (Ctrl-Z).
bool IsBlankTail(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\x1a'; });
}

std::string AddressRecordLength(const HexRecord& record) {
  return std::string(HexRecordTypeName(record.type)) + " record with " + Plural(record.count, "data byte") +
         ", 2 expected";
}

std::string EepromTypeProblem(uint8_t type) {
  const char* name = HexRecordTypeName(type);
  if (name == nullptr) return "unknown record type " + ByteText(type);
  return "record type " + ByteText(type) + " (" + name + ") is not allowed in an EEPROM file";
}

}  // namespace

HexRecordReader::HexRecordReader(std::string_view text, HexRules rules) : lines_(text), rules_(rules) {}

bool HexRecordReader::Next(HexStep& step) {
  std::string_view line;
  if (done_ || !lines_.Next(line)) return false;
  // The splitter has already handed this line out, so AtEnd says whether it was the last one. A
  // blank line in the middle goes on to ParseHexLine and counts as a line without a colon.
  if (rules_ == HexRules::Flash && lines_.AtEnd() && IsBlankTail(line)) {
    done_ = true;
    return false;
  }
  step.line = next_++;
  step.error.clear();
  const HexLineProblem problem = ParseHexLine(line, step.record);
  if (problem.fault != HexLineFault::None) {
    step.error = DescribeHexLineProblem(problem);
    return true;
  }
  anyRecord_ = true;
  const HexRecord& record = step.record;
  // Each sound record overwrites this, so data after an end-of-file record needs another one to
  // close the text.
  lastIsEndOfFile_ = record.type == static_cast<uint8_t>(HexRecordType::EndOfFile);

  if (rules_ == HexRules::Eeprom) {
    step.base = 0;
    // With base 0 and wrapping on, a two-byte record at 0xFFFF fills 0xFFFF and then 0x0000.
    step.segmented = true;
    if (lastIsEndOfFile_) done_ = true;
    else if (record.type != static_cast<uint8_t>(HexRecordType::Data)) step.error = EepromTypeProblem(record.type);
    return true;
  }

  switch (static_cast<HexRecordType>(record.type)) {
    case HexRecordType::EndOfFile:
      // Whatever follows is a file of its own, starting from address 0.
      base_ = 0;
      segmented_ = false;
      break;
    case HexRecordType::ExtendedSegmentAddress:
    case HexRecordType::ExtendedLinearAddress: {
      if (record.count != 2) {
        step.error = AddressRecordLength(record);
        break;
      }
      // Data bytes 12 34 make a base of 0x12340 for a segment record and 0x12340000 for a linear
      // one. The 64-bit type lets addresses run past 0xFFFFFFFF without wrapping to 0.
      const uint64_t value = static_cast<uint64_t>(record.DataByte(0)) << 8 | record.DataByte(1);
      segmented_ = record.type == static_cast<uint8_t>(HexRecordType::ExtendedSegmentAddress);
      base_ = segmented_ ? value * 16 : value << 16;
      break;
    }
    default:
      break;
  }
  step.base = base_;
  step.segmented = segmented_;
  return true;
}

std::optional<HexLineError> HexRecordReader::Ending(bool endOfFileRequired) const {
  if (!anyRecord_) return HexLineError{0, "the file holds no record"};
  if (!lastIsEndOfFile_ && endOfFileRequired) {
    return HexLineError{next_, "no end-of-file record, the file may be cut short"};
  }
  return std::nullopt;
}

// The range is half open: a single byte at 0x10 gives lowest 0x10 and highest 0x11. Data bytes of
// 0xFF count as filled too, which the memory's contents alone could not show.
void MarkFilled(MemoryImage& image, uint32_t address) {
  if (image.empty) {
    image.lowest = address;
    image.highest = address + 1;
    image.empty = false;
  } else {
    image.lowest = std::min(image.lowest, address);
    image.highest = std::max(image.highest, address + 1);
  }
}

std::optional<HexLineError> ReadHexMemory(std::string_view text, HexRules rules, uint32_t size, MemoryImage& image) {
  image = MemoryImage{};
  image.bytes.assign(size, 0xFF);
  HexRecordReader reader(text, rules);
  HexStep step;
  while (reader.Next(step)) {
    if (!step.error.empty()) return HexLineError{step.line, step.error};
    if (!step.IsData()) continue;
    for (uint32_t t = 0; t < step.record.count; ++t) {
      const uint64_t address = step.Address(t);
      // Tested for each byte, because a record may start inside the memory and run out of it. The
      // bytes before the offending one stay in the image.
      if (address >= size) {
        char text[96];
        std::snprintf(text, sizeof text, "address 0x%llX is outside the memory of %u bytes",
                      static_cast<unsigned long long>(address), size);
        return HexLineError{step.line, text};
      }
      image.bytes[address] = step.record.DataByte(t);
      MarkFilled(image, static_cast<uint32_t>(address));
    }
  }
  return reader.Ending(true);
}

}  // namespace tarvex
