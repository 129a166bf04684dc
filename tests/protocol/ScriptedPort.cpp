/*
 * Feeds the engine tests with scripted input. Queued bytes become readable once the tick set by
 * the test reaches theirs, and writes are logged with their tick. The image part counts load calls
 * and returns outcomes the test picks; loading never fills the tables, so a test lays them out
 * through the setters.
 */
#include "ScriptedPort.h"

namespace tarvex::test {

void ScriptedPort::Arrive(uint32_t when, const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) pending_.push_back({when, b});
}

void ScriptedPort::Arrive(uint32_t when, const std::string& text) {
  Arrive(when, std::vector<uint8_t>(text.begin(), text.end()));
}

int ScriptedPort::Read(uint8_t* buffer, uint32_t maxBytes) {
  ++reads;
  if (failReads) return -1;
  uint32_t n = 0;
  // Stops at the first byte not yet due, so bytes leave in Arrive order: one queued for tick 0
  // after one for tick 5 waits until tick 5.
  while (n < maxBytes && !pending_.empty() && pending_.front().tick <= tick) {
    buffer[n++] = pending_.front().byte;
    pending_.pop_front();
  }
  return static_cast<int>(n);
}

bool ScriptedPort::WriteByte(uint8_t byte) {
  // Logged even when the write is set to fail, so tests can count attempts.
  written.push_back({byte, tick});
  return !failWrites;
}

std::vector<uint8_t> ScriptedPort::WrittenBytes() const {
  std::vector<uint8_t> out;
  for (const Written& w : written) out.push_back(w.byte);
  return out;
}

FakeImages::FakeImages()
    : pageTable(kPageLimit * kPageRecordSize, 0xFF),
      eepromRecords(kEepromRecordCount * kEepromRecordSize, 0) {}

LoadOutcome FakeImages::LoadFlashHex(FileAnnouncement, bool flashEnabled, uint32_t pageSize) {
  ++flashLoads;
  lastPageSize = pageSize;
  if (!flashEnabled || pageSize == 0) return LoadOutcome::Skipped;
  return flashOutcome;
}

LoadOutcome FakeImages::LoadEepromHex(FileAnnouncement, bool eepromEnabled) {
  ++eepromLoads;
  if (!eepromEnabled) return LoadOutcome::Skipped;
  return eepromOutcome;
}

void FakeImages::SetPages(int count, uint32_t pageSize, uint8_t (*data)(int, uint32_t)) {
  pageCount = count;
  for (int p = 0; p < count; ++p) {
    uint8_t* rec = &pageTable[p * kPageRecordSize];
    rec[0] = static_cast<uint8_t>(p >> 8);
    rec[1] = static_cast<uint8_t>(p);
    for (uint32_t i = 0; i < pageSize; ++i) rec[2 + i] = data(p, i);
  }
}

void FakeImages::SetEeprom(const std::vector<std::pair<uint16_t, uint8_t>>& bytes) {
  eepromCount = static_cast<uint32_t>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t* rec = &eepromRecords[i * kEepromRecordSize];
    rec[0] = static_cast<uint8_t>(bytes[i].first >> 8);
    rec[1] = static_cast<uint8_t>(bytes[i].first);
    rec[2] = bytes[i].second;
    // Sums address and data modulo 256: 0x01 + 0xFF + 0xCD = 0x1CD gives 0xCD.
    rec[3] = static_cast<uint8_t>(rec[0] + rec[1] + rec[2]);
  }
}

}  // namespace tarvex::test
