#pragma once
// The image files: the check that a named HEX file exists, the flash reader that
// lays the file out as page records for the target's page size, and the EEPROM
// reader that turns it into one record per byte. Standard library only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HexLines.h"
#include "ImageSource.h"
#include "OutputModel.h"

namespace tarvex {

enum class ImageKind { Flash, Eeprom };

// The platform's FileExists: an existing entry that is not a directory.
bool ImageFileExists(const std::string& name);
// A file name as the boxes hold it (UTF-8), as a path of the platform.
std::filesystem::path PathOf(const std::string& name);

// Reads a whole file into contents. Only regular files are read (a FIFO would
// block the tick, a device never ends); on failure reason says why.
bool ReadImageFileText(const std::string& name, std::string& contents, std::string& reason);

class ImageFiles : public ImageSource {
 public:
  // Data on this page or above stops a reading.
  static constexpr uint32_t kPageLimit = 504;
  static constexpr uint32_t kMaxPageSize = 256;

  explicit ImageFiles(OutputModel& outputs);

  // What the file boxes hold (window: the edit boxes; command line: -f / -e).
  std::string FlashFileBox;
  std::string EepromFileBox;
  // The paths the readers open: set from the boxes by every CheckImageFile, and
  // by SetSelectedFile when the operator picks a file.
  std::string FlashFileName;
  std::string EepromFileName;

  // Copies the box into the file name, tells the operator whether the file is
  // there, and returns whether it is.
  bool CheckImageFile(bool selectedWording, ImageKind kind);
  // A file chosen in the open dialog: both the name and its box take the path.
  void SetSelectedFile(ImageKind kind, const std::string& path);

  LoadOutcome LoadFlashHex(bool selectedWording, bool flashEnabled, uint32_t pageSize) override;
  LoadOutcome LoadEepromHex(bool selectedWording, bool eepromEnabled) override;

  const uint8_t* PageRecord(uint32_t index) const override;
  int32_t PageCount() const override { return pageCount_; }
  const uint8_t* EepromRecord(uint32_t index) const override;
  uint32_t EepromRecordCount() const override { return eepromRecordCount_; }

  // Read-only views for tests and for inspecting a file.
  std::span<const uint8_t> PageTable() const { return pageTable_; }
  std::span<const uint8_t> EepromRecords() const { return eepromRecords_; }
  // The page size the table was laid out for by the last successful flash reading.
  uint32_t TablePageSize() const { return tablePageSize_; }

  static bool IsSupportedPageSize(uint32_t pageSize);

  // How the readers get a file's bytes; tests replace it to make a file vanish
  // or fail between the check and the reading.
  std::function<bool(const std::string& path, std::string& contents, std::string& reason)> ReadWholeFile =
      ReadImageFileText;

 private:
  bool ReadText(ImageKind kind, const std::string& path);
  // Each returns the index of the line that stopped the reading, if one did.
  std::optional<size_t> PlaceFlashLines(uint32_t pageSize);
  std::optional<size_t> FillEepromRecords();
  void LayOutPages(uint32_t pageSize);

  OutputModel& outputs_;

  std::vector<uint8_t> pageTable_;      // kPageRecordCount x kPageRecordSize, allocated once
  int32_t pageCount_ = 0;
  uint32_t tablePageSize_ = 0;
  std::vector<uint8_t> eepromRecords_;  // kEepromRecordCount x kEepromRecordSize, allocated once
  uint32_t eepromRecordCount_ = 0;

  // Working space of one reading, kept between readings so that none allocates.
  std::vector<uint8_t> pageImage_;      // kPageLimit pages of up to kMaxPageSize bytes
  std::array<bool, kPageLimit> pageUsed_{};
  std::string text_;
  std::vector<std::string_view> lines_;
};

}  // namespace tarvex
