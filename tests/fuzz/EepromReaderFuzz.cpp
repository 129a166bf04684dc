// The EEPROM reader: a sound reading gives at most 4096 records, each with its
// checksum; a failed one says which line. Either way the count never exceeds the
// table.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"

using namespace tarvex;
using tarvex::fuzz::StartsWith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvex::fuzz::FedReaders readers;
  OutputModel& outputs = readers.outputs;
  ImageFiles& images = readers.images;
  std::string& text = readers.text;
  outputs.ClearMessages();
  text.assign(reinterpret_cast<const char*>(data), size);
  const LoadOutcome outcome = images.LoadEepromHex(FileAnnouncement::Open, true);
  const auto& log = outputs.Messages();
  FUZZ_CHECK(log.size() >= 2 && log[0] == "Open EEPROM Hex File");
  FUZZ_CHECK(images.EepromRecordCount() <= kEepromRecordCount);
  for (uint32_t k = 0; k < images.EepromRecordCount(); ++k) {
    const uint8_t* r = images.EepromRecord(k);
    FUZZ_CHECK(static_cast<uint8_t>(r[0] + r[1] + r[2]) == r[3]);
  }
  if (outcome == LoadOutcome::Read) {
    FUZZ_CHECK(log[1] == "EEPROM Hex File OK " + std::to_string(images.EepromRecordCount()) + " Bytes");
  } else {
    FUZZ_CHECK(outcome == LoadOutcome::FileError);
    FUZZ_CHECK(log.size() == 2 && StartsWith(log[1], "Error in EEPROM HEX File Line #"));
  }
  return 0;
}
