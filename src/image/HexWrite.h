#pragma once
// Writes an image as Intel HEX: data records of 16 bytes, an extended linear
// address record (type 04) wherever the upper 16 bits of the address change, and
// the end-of-file record. Lines end in CR LF, as the files avr-gcc's tools write.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex {

// One record with its checksum, without the line end.
std::string HexRecordLine(uint8_t type, uint16_t address, const uint8_t* data, size_t count);

// bytes[0] goes to address base. Runs of 16 bytes that are all 0xFF (erased flash)
// are left out when skipErased is set; the image then still reads back the same.
std::string WriteIntelHex(const uint8_t* bytes, size_t size, uint32_t base = 0, bool skipErased = false);

}  // namespace tarvex
