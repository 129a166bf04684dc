#include "ImageFiles.h"

#include <algorithm>
#include <bit>
#include <filesystem>

namespace tarvex {

namespace {

const char* KindName(ImageKind kind) { return kind == ImageKind::Flash ? "Flash" : "EEPROM"; }

// The value of an extended address record: its two data bytes, high first.
uint32_t AddressRecordValue(const HexRecord& record) {
  return static_cast<uint32_t>(record.DataByte(0)) << 8 | record.DataByte(1);
}

std::string AddressRecordLength(const HexRecord& record) {
  return std::string(HexRecordTypeName(record.type)) + " record with " + std::to_string(record.count) +
         (record.count == 1 ? " data byte" : " data bytes") + ", 2 expected";
}

// What editors and old tools leave after the last record: nothing, blanks, a
// DOS end-of-file mark (Ctrl-Z).
bool IsBlankTail(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\x1a'; });
}

std::string NoEndOfFileWarning(const char* kind) {
  return std::string(kind) + " Hex File has no end-of-file record: it may be cut short";
}

}  // namespace

std::filesystem::path PathOf(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

bool ImageFileExists(const std::string& name) {
  if (name.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(PathOf(name), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

ImageFiles::ImageFiles(OutputModel& outputs)
    : outputs_(outputs),
      pageTable_(static_cast<size_t>(kPageLimit) * kPageRecordSize, 0xFF),
      eepromRecords_(static_cast<size_t>(kEepromRecordCount) * kEepromRecordSize, 0xFF),
      pageImage_(static_cast<size_t>(kPageLimit) * kMaxPageSize, 0xFF) {}

bool ImageFiles::IsSupportedPageSize(uint32_t pageSize) {
  return pageSize == 32 || pageSize == 64 || pageSize == 128 || pageSize == 256;
}

void ImageFiles::NameFile(ImageKind kind, const std::string& name) { Names(kind).named = name; }

const std::string& ImageFiles::NamedFile(ImageKind kind) const { return Names(kind).named; }

const std::string& ImageFiles::FileName(ImageKind kind) const { return Names(kind).taken; }

void ImageFiles::SetFileName(ImageKind kind, const std::string& name) { Names(kind).taken = name; }

void ImageFiles::SelectFile(ImageKind kind, const std::string& name) {
  Names(kind).named = name;
  Names(kind).taken = name;
}

bool ImageFiles::CheckImageFile(FileAnnouncement announcement, ImageKind kind) {
  FileNames& names = Names(kind);
  names.taken = names.named;
  if (!ImageFileExists(names.taken)) {
    outputs_.SetStatusColorDefault();
    outputs_.SetStatus("No File...... Open file first!");
    return false;
  }
  outputs_.SetStatus("Ready, Waiting for target");
  const bool selected = announcement == FileAnnouncement::Selected;
  if (kind == ImageKind::Flash) {
    outputs_.AddMessage(selected ? "Flash File Selected" : "Open Flash Hex File");
  } else {
    outputs_.AddMessage(selected ? "EEPROM File Selected" : "Open EEPROM Hex File");
  }
  return true;
}

bool ImageFiles::ReadText(ImageKind kind, const std::string& path) {
  std::string reason;
  if (ReadWholeFile(path, text_, reason)) return true;
  outputs_.AddMessage(std::string("Cannot read ") + KindName(kind) + " Hex File " + path + ": " + reason);
  return false;
}

const uint8_t* ImageFiles::PageRecord(uint32_t index) const {
  if (index >= kPageLimit) return nullptr;
  return pageTable_.data() + static_cast<size_t>(index) * kPageRecordSize;
}

const uint8_t* ImageFiles::EepromRecord(uint32_t index) const {
  if (index >= kEepromRecordCount) return nullptr;
  return eepromRecords_.data() + static_cast<size_t>(index) * kEepromRecordSize;
}

// ---------------------------------------------------------------------------
// Flash

LoadOutcome ImageFiles::LoadFlashHex(FileAnnouncement announcement, bool flashEnabled, uint32_t pageSize) {
  if (!flashEnabled) return LoadOutcome::Skipped;
  endOfFileMissing_ = false;
  imageTooLarge_ = false;
  if (!CheckImageFile(announcement, ImageKind::Flash)) return LoadOutcome::Missing;
  if (pageSize == 0) return LoadOutcome::Skipped;
  if (!IsSupportedPageSize(pageSize)) {
    // A record carries at most 256 data bytes; any other size would be sent wrong.
    outputs_.AddMessage("Page size " + std::to_string(pageSize) + " Bytes is not supported: nothing to send");
    return LoadOutcome::FileError;
  }
  if (!ReadText(ImageKind::Flash, FileName(ImageKind::Flash))) return LoadOutcome::Unreadable;

  // The image is built aside and only then laid out, so that a failed reading
  // leaves the previous image and its count together.
  if (const auto error = PlaceFlashLines(pageSize)) {
    outputs_.AddMessage("Error in HEX File Line #" + std::to_string(error->line + 1) + ": " + error->what);
    return LoadOutcome::FileError;
  }
  LayOutPages(pageSize);
  outputs_.AddMessage("Flash Hex File OK " + std::to_string(static_cast<uint32_t>(pageCount_) * pageSize) +
                      " Bytes");
  if (endOfFileMissing_) outputs_.AddMessage(NoEndOfFileWarning("Flash"));
  outputs_.SetGaugeMax(pageCount_);
  return LoadOutcome::Read;
}

std::optional<ImageFiles::LineError> ImageFiles::CheckEnding(size_t lineCount, bool anyRecord, bool endOfFile) {
  if (!anyRecord) return LineError{0, "the file holds no record"};
  endOfFileMissing_ = !endOfFile;
  if (endOfFileMissing_ && endOfFileRequired_) {
    return LineError{lineCount, "no end-of-file record, the file may be cut short"};
  }
  return std::nullopt;
}

std::optional<ImageFiles::LineError> ImageFiles::PlaceFlashLines(uint32_t pageSize) {
  std::fill_n(pageImage_.begin(), static_cast<size_t>(kPageLimit) * pageSize, uint8_t{0xFF});
  pageUsed_.fill(false);

  // Real address of data byte t: type 2 gives segment x 16 with the offset
  // wrapping inside the 64K segment; type 4 gives the upper 16 bits.
  uint64_t base = 0;
  bool segmented = false;
  // Page sizes are powers of two: a shift and a mask instead of a division per byte.
  const uint32_t pageShift = static_cast<uint32_t>(std::countr_zero(pageSize));
  const uint64_t offsetMask = pageSize - 1;

  bool anyRecord = false;
  bool lastIsEndOfFile = false;
  // Past the page limit the rest of the file is only measured, to say how large
  // the image is.
  std::optional<size_t> beyondLimit;
  uint64_t imageEnd = 0;

  HexLineSplitter lines(text_);
  std::string_view line;
  size_t k = 0;
  for (; lines.Next(line); ++k) {
    if (lines.AtEnd() && IsBlankTail(line)) break;
    HexRecord record;
    const HexLineProblem problem = ParseHexLine(line, record);
    if (problem.fault != HexLineFault::None) {
      if (beyondLimit) break;
      return LineError{k, DescribeHexLineProblem(problem)};
    }
    anyRecord = true;
    lastIsEndOfFile = record.type == static_cast<uint8_t>(HexRecordType::EndOfFile);

    switch (static_cast<HexRecordType>(record.type)) {
      case HexRecordType::Data:
        for (uint32_t t = 0; t < record.count; ++t) {
          const uint64_t address = segmented ? base + ((record.address + t) & 0xFFFFu)
                                             : base + record.address + t;
          imageEnd = std::max(imageEnd, address + 1);
          const uint64_t page = address >> pageShift;
          if (page >= kPageLimit && !beyondLimit) beyondLimit = k;
          if (beyondLimit) continue;
          pageImage_[(page << pageShift) | (address & offsetMask)] = record.DataByte(t);
          pageUsed_[page] = true;
        }
        break;
      case HexRecordType::EndOfFile:
        // Does not end the reading (files are concatenated), but whatever
        // follows is a file of its own, starting from address 0.
        base = 0;
        segmented = false;
        break;
      case HexRecordType::ExtendedSegmentAddress:
      case HexRecordType::ExtendedLinearAddress:
        if (record.count != 2) {
          if (beyondLimit) break;
          return LineError{k, AddressRecordLength(record)};
        }
        segmented = record.type == static_cast<uint8_t>(HexRecordType::ExtendedSegmentAddress);
        base = segmented ? static_cast<uint64_t>(AddressRecordValue(record)) * 16
                         : static_cast<uint64_t>(AddressRecordValue(record)) << 16;
        break;
      default:
        break;  // start addresses and anything else mean nothing to the chip
    }
  }
  if (beyondLimit) {
    imageTooLarge_ = true;
    return LineError{*beyondLimit, "the image is " + std::to_string(imageEnd) + " bytes, more than the " +
                                       std::to_string(static_cast<uint64_t>(kPageLimit) * pageSize) + " bytes (" +
                                       std::to_string(kPageLimit) + " pages of " + std::to_string(pageSize) +
                                       " bytes) this tool can send"};
  }
  return CheckEnding(k, anyRecord, lastIsEndOfFile);
}

void ImageFiles::LayOutPages(uint32_t pageSize) {
  std::fill(pageTable_.begin(), pageTable_.end(), uint8_t{0xFF});
  uint32_t index = 0;
  for (uint32_t page = 0; page < kPageLimit; ++page) {
    if (!pageUsed_[page]) continue;
    uint8_t* record = pageTable_.data() + static_cast<size_t>(index) * kPageRecordSize;
    record[0] = static_cast<uint8_t>(page >> 8);
    record[1] = static_cast<uint8_t>(page & 0xFF);
    std::copy_n(pageImage_.begin() + static_cast<size_t>(page) * pageSize, pageSize, record + 2);
    ++index;
  }
  pageCount_ = static_cast<int32_t>(index);
}

// ---------------------------------------------------------------------------
// EEPROM

LoadOutcome ImageFiles::LoadEepromHex(FileAnnouncement announcement, bool eepromEnabled) {
  if (!eepromEnabled) return LoadOutcome::Skipped;
  endOfFileMissing_ = false;
  imageTooLarge_ = false;
  if (!CheckImageFile(announcement, ImageKind::Eeprom)) return LoadOutcome::Missing;
  if (!ReadText(ImageKind::Eeprom, FileName(ImageKind::Eeprom))) return LoadOutcome::Unreadable;

  if (const auto error = FillEepromRecords()) {
    outputs_.AddMessage("Error in EEPROM HEX File Line #" + std::to_string(error->line + 1) + ": " + error->what);
    return LoadOutcome::FileError;
  }
  outputs_.AddMessage("EEPROM Hex File OK " + std::to_string(eepromRecordCount_) + " Bytes");
  if (endOfFileMissing_) outputs_.AddMessage(NoEndOfFileWarning("EEPROM"));
  outputs_.SetGaugeMax(static_cast<int>(eepromRecordCount_));
  return LoadOutcome::Read;
}

std::optional<ImageFiles::LineError> ImageFiles::FillEepromRecords() {
  eepromRecordCount_ = 0;
  HexLineSplitter lines(text_);
  std::string_view line;
  size_t k = 0;
  bool anyRecord = false;
  for (; lines.Next(line); ++k) {
    HexRecord record;
    const HexLineProblem problem = ParseHexLine(line, record);
    if (problem.fault != HexLineFault::None) return LineError{k, DescribeHexLineProblem(problem)};
    anyRecord = true;

    if (record.type == static_cast<uint8_t>(HexRecordType::EndOfFile)) return CheckEnding(k, true, true);
    if (record.type != static_cast<uint8_t>(HexRecordType::Data)) {
      const char* name = HexRecordTypeName(record.type);
      if (name == nullptr) return LineError{k, "unknown record type " + ByteText(record.type)};
      return LineError{k, "record type " + ByteText(record.type) + " (" + name + ") is not allowed in an EEPROM file"};
    }
    // A line that would not fit is refused whole.
    if (eepromRecordCount_ + record.count > kEepromRecordCount) {
      imageTooLarge_ = true;
      return LineError{k, "more than the " + std::to_string(kEepromRecordCount) + " EEPROM bytes this tool can send"};
    }

    for (uint32_t t = 0; t < record.count; ++t) {
      const uint32_t address = (record.address + t) & 0xFFFFu;
      uint8_t* out = eepromRecords_.data() + static_cast<size_t>(eepromRecordCount_) * kEepromRecordSize;
      out[0] = static_cast<uint8_t>(address >> 8);
      out[1] = static_cast<uint8_t>(address & 0xFF);
      out[2] = record.DataByte(t);
      out[3] = static_cast<uint8_t>(out[0] + out[1] + out[2]);
      ++eepromRecordCount_;
    }
  }
  return CheckEnding(k, anyRecord, false);
}

}  // namespace tarvex
