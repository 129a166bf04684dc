#pragma once
// Helpers shared by the image reader tests: fixture paths, the fixtures' data
// pattern, a scratch folder, and turning a page table back into flash contents.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "HexWriter.h"
#include "ImageFiles.h"

namespace tarvex::test {

inline std::string Fixture(const std::string& name) { return std::string(TARVEX_HEX_FIXTURES) + "/" + name; }

// The value make_fixtures.py gives the byte at each address.
inline uint8_t Pattern(uint32_t address) {
  return static_cast<uint8_t>(address + 7 * (address >> 8) + 13 * (address >> 16));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own under the system's temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-image-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(PathOf(File(name)), std::ios::binary) << text;  // a UTF-8 name, on every platform
    return File(name);
  }

 private:
  std::filesystem::path path_;
};

// The flash as the chip holds it after the pages are sent: from address 0 to the
// end of the last page, 0xFF where no page goes.
inline std::vector<uint8_t> FlashContents(const ImageFiles& images, uint32_t pageSize) {
  std::vector<uint8_t> flash;
  for (int32_t k = 0; k < images.PageCount(); ++k) {
    const uint8_t* record = images.PageRecord(static_cast<uint32_t>(k));
    const size_t start = (record[0] * 256u + record[1]) * static_cast<size_t>(pageSize);
    if (flash.size() < start + pageSize) flash.resize(start + pageSize, 0xFF);
    std::copy_n(record + 2, pageSize, flash.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return flash;
}

// The flash the pages give holds the binary (avr-objcopy -O binary of the same
// program), then 0xFF to the end of its last page.
inline void ExpectFlashIsBinary(const ImageFiles& images, uint32_t pageSize, const std::vector<uint8_t>& binary) {
  ASSERT_FALSE(binary.empty());
  std::vector<uint8_t> flash = FlashContents(images, pageSize);
  ASSERT_GE(flash.size(), binary.size());
  ASSERT_LT(flash.size(), binary.size() + pageSize);
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(binary.size()), flash.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  flash.resize(binary.size());
  EXPECT_TRUE(flash == binary);
}

// One EEPROM record per byte of the binary, in order: address high, low, the byte,
// and their sum.
inline void ExpectEepromIsBinary(const ImageFiles& images, const std::vector<uint8_t>& binary) {
  ASSERT_EQ(images.EepromRecordCount(), binary.size());
  for (uint32_t i = 0; i < binary.size(); ++i) {
    const uint8_t* record = images.EepromRecord(i);
    EXPECT_EQ(record[0] * 256 + record[1], static_cast<int>(i));
    EXPECT_EQ(record[2], binary[i]) << i;
    EXPECT_EQ(record[3], static_cast<uint8_t>(record[0] + record[1] + record[2]));
  }
}

}  // namespace tarvex::test
