#pragma once
// The seam between the dispatcher and the HEX readers: the dispatcher asks for a
// reading at each handshake (a fresh one when the window's reload box is on, or
// the page size has changed) and sends straight from the readers' tables.

#include <cstdint>

namespace tarvex {

inline constexpr uint32_t kPageRecordSize = 258;   // 2 address bytes + up to 256 data
// Pages a flash image may hold, and so records in the page table.
inline constexpr uint32_t kPageLimit = 504;
inline constexpr uint32_t kEepromRecordSize = 4;   // address hi, lo, data, checksum
inline constexpr uint32_t kEepromRecordCount = 4096;

enum class LoadOutcome {
  Read,        // the file was read; the table holds exactly its image
  Skipped,     // programming off, or no page size known yet: nothing read, nothing changed
  Missing,     // no such file (the file check said so)
  FileError,   // an error in the file (a line, the page limit, the table size, the page size)
  Unreadable,  // the file exists but could not be read
};

// How a reading announces its file: Open ("Open Flash Hex File") when the tool
// reads it of its own accord, Selected ("Flash File Selected") when the operator
// has just chosen it or a flash transfer starts.
enum class FileAnnouncement { Open, Selected };

class ImageSource {
 public:
  virtual ~ImageSource() = default;

  // Reads the flash file the front end names for this page size.
  virtual LoadOutcome LoadFlashHex(FileAnnouncement announcement, bool flashEnabled, uint32_t pageSize) = 0;
  // Reads the EEPROM file the front end names.
  virtual LoadOutcome LoadEepromHex(FileAnnouncement announcement, bool eepromEnabled) = 0;

  // Record k of PageTable: kPageRecordSize bytes, its first PageSize + 2 go to the wire.
  virtual const uint8_t* PageRecord(uint32_t index) const = 0;
  virtual int32_t PageCount() const = 0;
  // Record k of EepromRecords: kEepromRecordSize bytes, sent as they stand.
  virtual const uint8_t* EepromRecord(uint32_t index) const = 0;
  virtual uint32_t EepromRecordCount() const = 0;
};

}  // namespace tarvex
