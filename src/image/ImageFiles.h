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
#include "HexRecords.h"
#include "ImageFileRead.h"
#include "ImagePieces.h"
#include "ImageSource.h"
#include "OutputModel.h"

namespace tarvex {

enum class ImageKind { Flash, Eeprom };

// The platform's FileExists: an existing entry that is not a directory.
bool ImageFileExists(const std::string& name);
// A file name as the front ends hold it (UTF-8), as a path of the platform.
std::filesystem::path PathOf(const std::string& name);

class ImageFiles : public ImageSource {
 public:
  // Records in the page table; data at kMaxFlashImageBytes or above stops a reading.
  static constexpr uint32_t kPageLimit = tarvex::kPageLimit;
  static constexpr uint32_t kMaxPageSize = 256;

  explicit ImageFiles(OutputModel& outputs);

  // The file each memory is to be read from, as the front end names it (the
  // window: the text of its file box, kept current; the command line: -f, -e).
  // Every check takes it as that memory's file name.
  void NameFile(ImageKind kind, const std::string& name);
  const std::string& NamedFile(ImageKind kind) const;
  // The path the readers open and the settings keep: taken from the named file
  // by every check, set at start from the settings, or by a file chosen.
  const std::string& FileName(ImageKind kind) const;
  void SetFileName(ImageKind kind, const std::string& name);
  // A file the operator chose: it is named and becomes the file name at once.
  void SelectFile(ImageKind kind, const std::string& name);

  // Takes the named file as the file name, tells the operator whether the file
  // is there, and returns whether it is.
  bool CheckImageFile(FileAnnouncement announcement, ImageKind kind);

  LoadOutcome LoadFlashHex(FileAnnouncement announcement, bool flashEnabled, uint32_t pageSize) override;
  LoadOutcome LoadEepromHex(FileAnnouncement announcement, bool eepromEnabled) override;

  const uint8_t* PageRecord(uint32_t index) const override;
  int32_t PageCount() const override { return pageCount_; }
  const uint8_t* EepromRecord(uint32_t index) const override;
  uint32_t EepromRecordCount() const override { return eepromRecordCount_; }

  // Read-only views for tests and for inspecting a file.
  std::span<const uint8_t> PageTable() const { return pageTable_; }
  std::span<const uint8_t> EepromRecords() const { return eepromRecords_; }

  static bool IsSupportedPageSize(uint32_t pageSize);

  // A file without an end-of-file record may be cut short (read while a build
  // wrote it). Where one is required, such a file is an error; otherwise it is
  // read, and a line says it has none.
  void SetEndOfFileRequired(bool required) { endOfFileRequired_ = required; }
  bool EndOfFileRequired() const { return endOfFileRequired_; }
  // The last reading found no end-of-file record.
  bool EndOfFileMissing() const { return endOfFileMissing_; }
  // The last reading stopped at the tool's own limit (the largest flash in the
  // chip table, 4096 EEPROM bytes): the file is sound, the image too large.
  bool ImageTooLarge() const { return imageTooLarge_; }

  // A span the bench numbers each board in (width 0: none). Every reading holds it
  // (the pages it falls in, a record for each of its EEPROM bytes), 0xFF where the
  // file has nothing, so the checks of fit see it; WriteReserved puts a board's bytes
  // into the tables as they were read, the EEPROM records' checksums with them.
  void SetReservedSpan(ImageKind kind, uint32_t address, uint32_t width);
  void WriteReserved(ImageKind kind, const std::vector<uint8_t>& bytes);
  // The memory as the tables would leave it: flash from address 0 to the end of the
  // last page, EEPROM to its last byte (the last record of an address wins), 0xFF
  // where nothing goes.
  std::vector<uint8_t> FlashImage() const;
  std::vector<uint8_t> EepromImage() const;

  // How files are read: Auto takes an ELF file by its first bytes, HEX otherwise;
  // the command line's --format forces one (bin: raw bytes from address 0).
  void SetFormat(ImageFormat format) { format_ = format; }
  ImageFormat Format() const { return format_; }

  // How the readers get a file's bytes; tests and fuzz targets replace it to
  // make a file vanish, fail, or hold what they like.
  std::function<bool(const std::string& path, std::string& contents, std::string& reason)> ReadWholeFile =
      ReadImageFileText;

 private:
  // The line that stopped a reading (0-based) and what is wrong on it.
  struct LineError {
    size_t line;
    std::string what;
  };

  bool ReadText(ImageKind kind, const std::string& path);
  std::optional<LineError> PlaceFlashLines(uint32_t pageSize);
  std::optional<LineError> FillEepromRecords();
  // The end of a reading that found every line sound: no record at all, or no
  // end-of-file record where one is required, is an error.
  std::optional<LineError> CheckEnding(const HexRecordReader& reader);
  void LayOutPages(uint32_t pageSize);
  // The reserved EEPROM bytes the file has not: appended as erased records. False
  // when they would not fit the records.
  bool AddReservedRecords();
  // "the image is N bytes, more than the ..." for a flash image past the page limit.
  static std::string TooLargeText(uint64_t imageEnd, uint32_t pageSize);

  // ELF and raw binary files (ImageFilesPieces.cpp): the same tables, laid out
  // from the pieces of the file instead of its HEX lines.
  // Auto: ELF by its magic bytes; a name ending in .bin is a raw image (it has no
  // mark of its own, and it is what a read-back writes under that name); else HEX.
  ImageFormat FormatOfText(ImageKind kind) const;
  LoadOutcome ReadFlashPieces(ImageFormat format, uint32_t pageSize);
  LoadOutcome ReadEepromPieces(ImageFormat format);
  std::string FilePieces(ImageFormat format, ImageKind kind);

  OutputModel& outputs_;

  struct FileNames {
    std::string named;  // what the front end names
    std::string taken;  // FlashFileName / EepromFileName
  };
  FileNames& Names(ImageKind kind) { return kind == ImageKind::Flash ? flashFile_ : eepromFile_; }
  const FileNames& Names(ImageKind kind) const { return kind == ImageKind::Flash ? flashFile_ : eepromFile_; }
  FileNames flashFile_;
  FileNames eepromFile_;

  std::vector<uint8_t> pageTable_;      // kPageLimit x kPageRecordSize, allocated once
  int32_t pageCount_ = 0;
  std::vector<uint8_t> eepromRecords_;  // kEepromRecordCount x kEepromRecordSize, allocated once
  uint32_t eepromRecordCount_ = 0;

  // Working space of one reading, kept between readings so that none allocates.
  std::vector<uint8_t> pageImage_;      // kMaxFlashImageBytes, laid out in pages of any size
  std::array<bool, kPageLimit> pageUsed_{};
  std::string text_;
  ImageFormat format_ = ImageFormat::Auto;
  ElfContainer elf_;
  std::vector<ImagePiece> pieces_;
  bool endOfFileRequired_ = false;
  struct Span {
    uint32_t address = 0;
    uint32_t width = 0;
  };
  Span reserved_[2];  // per ImageKind
  uint32_t laidOutPageSize_ = 0;
  bool endOfFileMissing_ = false;
  bool imageTooLarge_ = false;
};

}  // namespace tarvex
