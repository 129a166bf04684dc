#pragma once
// The seam between the dispatcher and the HEX readers: the dispatcher asks for a
// reading at each handshake (a fresh one when the window's reload box is on, or
// the page size has changed) and sends straight from the readers' tables.

#include <algorithm>
#include <cstdint>

#include "tarvex_chip_rows.h"

namespace tarvex {

inline constexpr uint32_t kPageRecordSize = 258;   // 2 address bytes + up to 256 data

// A flash image may be as large as the largest flash in the chip table, so that
// every chip's whole application section can be held, whatever its page size.
#define TARVEX_FLASH_OF(name, part, mcu, code, s0, s1, s2, flash, ...) uint32_t{flash},
inline constexpr uint32_t kMaxFlashImageBytes = std::max({TARVEX_CHIP_ROWS(TARVEX_FLASH_OF)});
#undef TARVEX_FLASH_OF
inline constexpr uint32_t kMinPageSize = 32;
// Pages a flash image of this page size may hold.
constexpr uint32_t FlashPageLimit(uint32_t pageSize) { return kMaxFlashImageBytes / pageSize; }
// Records in the page table: the pages of the smallest page size. A page number
// still fits the wire's two bytes.
inline constexpr uint32_t kPageLimit = FlashPageLimit(kMinPageSize);
static_assert(kPageLimit <= 0x10000);
inline constexpr uint32_t kEepromRecordSize = 4;   // address hi, lo, data, checksum
inline constexpr uint32_t kEepromRecordCount = 4096;

enum class LoadOutcome {
  Read,        // the file was read; the table holds exactly its image
  Skipped,     // programming off, or no page size known yet: nothing read, nothing changed
  Missing,     // no such file (the file check said so)
  FileError,   // an error in the file (a line, the page limit, the table size, the page size)
  Unreadable,  // the file exists but could not be read
  DoesNotFit,  // read, but larger than the application section the target reports: not sent
  Withheld,    // read, but the host holds it back (a bench that could not trace the board)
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
