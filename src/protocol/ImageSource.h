#pragma once
// The seam between the dispatcher and the HEX readers: the dispatcher asks for a
// fresh reading at each handshake and sends straight from the readers' tables.

#include <cstdint>

namespace tarvex {

inline constexpr uint32_t kPageRecordSize = 258;   // 2 address bytes + up to 256 data
inline constexpr uint32_t kPageRecordCount = 4096;
inline constexpr uint32_t kEepromRecordSize = 4;   // address hi, lo, data, checksum
inline constexpr uint32_t kEepromRecordCount = 4096;

enum class LoadOutcome {
  Read,        // the file was read; the table holds exactly its image
  Skipped,     // programming off, or no page size known yet: nothing read, nothing changed
  Missing,     // no such file (the file check said so)
  FileError,   // an error in the file (a line, the page limit, the table size, the page size)
  Unreadable,  // the file exists but could not be read
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;

  // Reads the flash file named in the flash file box for this page size.
  virtual LoadOutcome LoadFlashHex(bool selectedWording, bool flashEnabled, uint32_t pageSize) = 0;
  // Reads the EEPROM file named in the EEPROM file box.
  virtual LoadOutcome LoadEepromHex(bool selectedWording, bool eepromEnabled) = 0;

  // Record k of PageTable: kPageRecordSize bytes, its first PageSize + 2 go to the wire.
  virtual const uint8_t* PageRecord(uint32_t index) const = 0;
  virtual int32_t PageCount() const = 0;
  // Record k of EepromRecords: kEepromRecordSize bytes, sent as they stand.
  virtual const uint8_t* EepromRecord(uint32_t index) const = 0;
  virtual uint32_t EepromRecordCount() const = 0;
};

}  // namespace tarvex
