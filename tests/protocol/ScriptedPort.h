#pragma once
// A port whose incoming bytes arrive on given ticks and whose writes are logged
// with the tick on which they happened; a fake clock beside it.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ImageSource.h"
#include "Ports.h"

namespace tarvex::test {

struct Written {
  uint8_t byte;
  uint32_t tick;
};

class ScriptedPort : public BytePort {
 public:
  // Bytes that become readable on the given tick.
  void Arrive(uint32_t tick, const std::vector<uint8_t>& bytes);
  void Arrive(uint32_t tick, const std::string& text);

  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override { ++clears; }

  std::vector<uint8_t> WrittenBytes() const;
  void ClearWritten() { written.clear(); }

  uint32_t tick = 0;      // advanced by the test harness
  bool failWrites = false;
  bool failReads = false;
  int reads = 0;
  int clears = 0;
  std::vector<Written> written;

 private:
  struct Pending {
    uint32_t tick;
    uint8_t byte;
  };
  std::deque<Pending> pending_;
};

class FakeClock : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  uint32_t now = 0;
};

// Images set up by the test: what each reading reports and what the tables hold.
class FakeImages : public ImageSource {
 public:
  FakeImages();
  LoadOutcome LoadFlashHex(FileAnnouncement announcement, bool flashEnabled, uint32_t pageSize) override;
  LoadOutcome LoadEepromHex(FileAnnouncement announcement, bool eepromEnabled) override;
  const uint8_t* PageRecord(uint32_t index) const override { return &pageTable[index * kPageRecordSize]; }
  int32_t PageCount() const override { return pageCount; }
  const uint8_t* EepromRecord(uint32_t index) const override { return &eepromRecords[index * kEepromRecordSize]; }
  uint32_t EepromRecordCount() const override { return eepromCount; }

  // Fills page k with its number as address and data from a generator.
  void SetPages(int count, uint32_t pageSize, uint8_t (*data)(int page, uint32_t offset));
  void SetEeprom(const std::vector<std::pair<uint16_t, uint8_t>>& bytes);

  LoadOutcome flashOutcome = LoadOutcome::Read;
  LoadOutcome eepromOutcome = LoadOutcome::Read;
  int flashLoads = 0;
  int eepromLoads = 0;
  uint32_t lastPageSize = 0;
  std::vector<uint8_t> pageTable;
  int32_t pageCount = 0;
  std::vector<uint8_t> eepromRecords;
  uint32_t eepromCount = 0;
};

}  // namespace tarvex::test
