/*
 * Turns the chosen flash and EEPROM files into fixed-size records, and plain images rebuilt from
 * those records. A load settles which file is taken, reads its text into a buffer that both kinds
 * share, and walks Intel HEX line by line; a text in another format goes down a separate path.
 * Flash bytes are first gathered in a flat image and then cut into page records, while EEPROM
 * bytes become records directly, one per byte. A reserved span has to be set before a load, which
 * makes sure records cover it; its bytes can be written into those records only afterwards.
 * Outcomes reach the user through the shared output model.
 */
#include "ImageFiles.h"

#include <algorithm>
#include <bit>
#include <filesystem>

namespace tarvex {

namespace {

const char* KindName(ImageKind kind) { return kind == ImageKind::Flash ? "Flash" : "EEPROM"; }

// Given only after a successful load: when the end-of-file record is required, its absence is an
// error instead.
std::string NoEndOfFileWarning(const char* kind) {
  return std::string(kind) + " Hex File has no end-of-file record: it may be cut short";
}

}  // namespace

// The name is taken as UTF-8. Going through u8string keeps non-ASCII names right on Windows, where
// a path built from a plain string would be read in the system's code page.
std::filesystem::path PathOf(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The error_code overload keeps a failing lookup from throwing; any such failure counts as no
// file.
bool ImageFileExists(const std::string& name) {
  if (name.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(PathOf(name), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The tables get their full size here and start as 0xFF throughout. LayOutPages counts on that: it
// blanks only the records the previous image used.
ImageFiles::ImageFiles(OutputModel& outputs)
    : outputs_(outputs),
      pageTable_(static_cast<size_t>(kPageLimit) * kPageRecordSize, 0xFF),
      eepromRecords_(static_cast<size_t>(kEepromRecordCount) * kEepromRecordSize, 0xFF),
      pageImage_(kMaxFlashImageBytes, 0xFF) {}

// Each of these is a power of two, which the shift and mask in PlaceFlashLines depend on.
bool ImageFiles::IsSupportedPageSize(uint32_t pageSize) {
  return pageSize == 32 || pageSize == 64 || pageSize == 128 || pageSize == 256;
}

// Changes only the name waiting to be used. FileName keeps giving the earlier one until
// CheckImageFile takes this one over.
void ImageFiles::NameFile(ImageKind kind, const std::string& name) { Names(kind).named = name; }

const std::string& ImageFiles::NamedFile(ImageKind kind) const { return Names(kind).named; }

const std::string& ImageFiles::FileName(ImageKind kind) const { return Names(kind).taken; }

// Sets the taken name alone, so the next CheckImageFile replaces it with the named one. SelectFile
// sets both.
void ImageFiles::SetFileName(ImageKind kind, const std::string& name) { Names(kind).taken = name; }

void ImageFiles::SelectFile(ImageKind kind, const std::string& name) {
  Names(kind).named = name;
  Names(kind).taken = name;
}

// The named file becomes the taken one before it is looked for, so after a miss FileName gives the
// name that was not found.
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

// The bound is the table's size, not the number of pages loaded: an index past the last loaded
// page gives a blank 0xFF record, not null.
const uint8_t* ImageFiles::PageRecord(uint32_t index) const {
  if (index >= kPageLimit) return nullptr;
  return pageTable_.data() + static_cast<size_t>(index) * kPageRecordSize;
}

// Bounded by the table as well, but records past the current count may still hold bytes of an
// earlier load, since loading resets only the count.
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
  // Tested after the file check, so that the file name is taken over and the messages appear even
  // while the page size is not known.
  if (pageSize == 0) return LoadOutcome::Skipped;
  if (!IsSupportedPageSize(pageSize)) {
    // A record carries at most 256 data bytes; any other size would be sent wrong.
    outputs_.AddMessage("Page size " + std::to_string(pageSize) + " Bytes is not supported: nothing to send");
    return LoadOutcome::FileError;
  }
  if (!ReadText(ImageKind::Flash, FileName(ImageKind::Flash))) return LoadOutcome::Unreadable;
  if (const ImageFormat format = FormatOfText(ImageKind::Flash); format != ImageFormat::Hex) return ReadFlashPieces(format, pageSize);

  // The image is built aside and only then laid out, so that a failed reading
  // leaves the previous image and its count together.
  if (const auto error = PlaceFlashLines(pageSize)) {
    outputs_.AddMessage("Error in HEX File Line #" + std::to_string(error->line + 1) + ": " + error->what);
    return LoadOutcome::FileError;
  }
  LayOutPages(pageSize);
  // Counts whole pages, those of the reserved span included: 3 used pages of 128 bytes give 384,
  // however few bytes the file filled.
  outputs_.AddMessage("Flash Hex File OK " + std::to_string(static_cast<uint32_t>(pageCount_) * pageSize) +
                      " Bytes");
  if (endOfFileMissing_) outputs_.AddMessage(NoEndOfFileWarning("Flash"));
  outputs_.SetGaugeMax(pageCount_);
  return LoadOutcome::Read;
}

std::optional<ImageFiles::LineError> ImageFiles::CheckEnding(const HexRecordReader& reader) {
  endOfFileMissing_ = !reader.EndedWithEndOfFile();
  if (const auto error = reader.Ending(endOfFileRequired_)) return LineError{error->line, error->what};
  return std::nullopt;
}

// Fills pageImage_ and pageUsed_ from the text and leaves the page records alone. Where a file
// gives an address twice, the later byte stays.
std::optional<ImageFiles::LineError> ImageFiles::PlaceFlashLines(uint32_t pageSize) {
  std::fill(pageImage_.begin(), pageImage_.end(), uint8_t{0xFF});
  pageUsed_.fill(false);

  // Page sizes are powers of two: a shift and a mask instead of a division per byte.
  const uint32_t pageShift = static_cast<uint32_t>(std::countr_zero(pageSize));
  const uint64_t offsetMask = pageSize - 1;

  // Past the page limit the rest of the file is only measured, to say how large
  // the image is.
  std::optional<size_t> beyondLimit;
  uint64_t imageEnd = 0;

  HexRecordReader reader(text_, HexRules::Flash);
  HexStep step;
  while (reader.Next(step)) {
    if (!step.error.empty()) {
      // Once the image is known to be too large, a bad line only ends the measuring; the size
      // error is the one reported, with the end reached so far.
      if (beyondLimit) break;
      return LineError{step.line, step.error};
    }
    if (!step.IsData()) continue;
    for (uint32_t t = 0; t < step.record.count; ++t) {
      const uint64_t address = step.Address(t);
      // The end is the highest address plus one, not a count of bytes: a single byte at 0x50000
      // makes an image of 327681 bytes.
      imageEnd = std::max(imageEnd, address + 1);
      const uint64_t page = address >> pageShift;
      if (address >= kMaxFlashImageBytes && !beyondLimit) beyondLimit = step.line;
      if (beyondLimit) continue;
      // With pages of 128 bytes the shift is 7 and the mask 127: address 389 falls in page 3 at
      // offset 5, and (3 << 7) | 5 is 389 again.
      pageImage_[(page << pageShift) | (address & offsetMask)] = step.record.DataByte(t);
      // A page counts as used even when the file fills it with 0xFF, so it is still given a
      // record.
      pageUsed_[page] = true;
    }
  }
  if (beyondLimit) {
    imageTooLarge_ = true;
    return LineError{*beyondLimit, TooLargeText(imageEnd, pageSize)};
  }
  return CheckEnding(reader);
}

std::string ImageFiles::TooLargeText(uint64_t imageEnd, uint32_t pageSize) {
  return "the image is " + std::to_string(imageEnd) + " bytes, more than the " + std::to_string(kMaxFlashImageBytes) +
         " bytes (" + std::to_string(FlashPageLimit(pageSize)) + " pages of " + std::to_string(pageSize) +
         " bytes) of the largest flash of any chip this tool knows";
}

// Packs the used pages into consecutive records, in ascending page order: the page number, high
// byte first, then the page's bytes. Pages the file leaves out take no record.
void ImageFiles::LayOutPages(uint32_t pageSize) {
  // The span's pages need records even where the file is silent, or WriteReserved would find
  // nowhere to put its bytes. With 128-byte pages, 4 bytes at 510 mark pages 3 and 4.
  if (const Span& span = reserved_[0]; span.width > 0) {
    for (uint64_t at = span.address; at < uint64_t{span.address} + span.width && at < kMaxFlashImageBytes;
         at += 1) {
      pageUsed_[at / pageSize] = true;
    }
  }
  // Records hold page numbers, not addresses, so WriteReserved and FlashImage need the size they
  // were laid out with.
  laidOutPageSize_ = pageSize;
  // Records past the previous image are blank already.
  std::fill_n(pageTable_.begin(), static_cast<size_t>(pageCount_) * kPageRecordSize, uint8_t{0xFF});
  uint32_t index = 0;
  const uint32_t pages = FlashPageLimit(pageSize);
  for (uint32_t page = 0; page < pages; ++page) {
    if (!pageUsed_[page]) continue;
    uint8_t* record = pageTable_.data() + static_cast<size_t>(index) * kPageRecordSize;
    // Page 300 is stored as 0x01 0x2C.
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
  if (const ImageFormat format = FormatOfText(ImageKind::Eeprom); format != ImageFormat::Hex) return ReadEepromPieces(format);

  if (const auto error = FillEepromRecords()) {
    outputs_.AddMessage("Error in EEPROM HEX File Line #" + std::to_string(error->line + 1) + ": " + error->what);
    return LoadOutcome::FileError;
  }
  // Runs after the file's own records are in, since it adds only the addresses they lack.
  if (!AddReservedRecords()) return LoadOutcome::FileError;
  outputs_.AddMessage("EEPROM Hex File OK " + std::to_string(eepromRecordCount_) + " Bytes");
  if (endOfFileMissing_) outputs_.AddMessage(NoEndOfFileWarning("EEPROM"));
  outputs_.SetGaugeMax(static_cast<int>(eepromRecordCount_));
  return LoadOutcome::Read;
}

// Writes straight into the record table, so the previous EEPROM records are given up as soon as
// reading starts. Records keep the file's order, and an address given twice gets two records.
std::optional<ImageFiles::LineError> ImageFiles::FillEepromRecords() {
  eepromRecordCount_ = 0;
  HexRecordReader reader(text_, HexRules::Eeprom);
  HexStep step;
  while (reader.Next(step)) {
    if (!step.error.empty()) return LineError{step.line, step.error};
    if (!step.IsData()) continue;
    // A line that would not fit is refused whole.
    if (eepromRecordCount_ + step.record.count > kEepromRecordCount) {
      imageTooLarge_ = true;
      return LineError{step.line, "more than the " + std::to_string(kEepromRecordCount) + " EEPROM bytes this tool can send"};
    }
    for (uint32_t t = 0; t < step.record.count; ++t) {
      const auto address = static_cast<uint32_t>(step.Address(t));
      uint8_t* out = eepromRecords_.data() + static_cast<size_t>(eepromRecordCount_) * kEepromRecordSize;
      out[0] = static_cast<uint8_t>(address >> 8);
      out[1] = static_cast<uint8_t>(address & 0xFF);
      out[2] = step.record.DataByte(t);
      // The low 8 bits of the sum: address 0x0123 with data 0xF0 gives 0x01 + 0x23 + 0xF0 = 0x114,
      // stored as 0x14.
      out[3] = static_cast<uint8_t>(out[0] + out[1] + out[2]);
      ++eepromRecordCount_;
    }
  }
  return CheckEnding(reader);
}

// ---------------------------------------------------------------------------
// The reserved span

void ImageFiles::SetReservedSpan(ImageKind kind, uint32_t address, uint32_t width) {
  reserved_[kind == ImageKind::Flash ? 0 : 1] = Span{address, width};
}

// Appends a record for each span address the file did not give. When the table is full it returns
// false, and the records added until then stay counted.
bool ImageFiles::AddReservedRecords() {
  const Span& span = reserved_[1];
  for (uint32_t at = span.address; at < span.address + span.width; ++at) {
    bool present = false;
    for (uint32_t k = 0; k < eepromRecordCount_ && !present; ++k) {
      const uint8_t* r = eepromRecords_.data() + static_cast<size_t>(k) * kEepromRecordSize;
      present = r[0] * 256u + r[1] == at;
    }
    if (present) continue;
    if (eepromRecordCount_ >= kEepromRecordCount) {
      imageTooLarge_ = true;
      outputs_.AddMessage("The EEPROM image and the serial number's " + std::to_string(span.width) +
                          " bytes are more than the " + std::to_string(kEepromRecordCount) +
                          " EEPROM bytes this tool can send");
      return false;
    }
    uint8_t* out = eepromRecords_.data() + static_cast<size_t>(eepromRecordCount_) * kEepromRecordSize;
    out[0] = static_cast<uint8_t>(at >> 8);
    out[1] = static_cast<uint8_t>(at & 0xFF);
    // Holds the place as an erased byte until WriteReserved puts the real one in.
    out[2] = 0xFF;
    out[3] = static_cast<uint8_t>(out[0] + out[1] + out[2]);
    ++eepromRecordCount_;
  }
  return true;
}

// Changes bytes in records that exist and creates none, so a load has to come first. Bytes beyond
// the span's width are ignored; with fewer, the rest of the span keeps what it had.
void ImageFiles::WriteReserved(ImageKind kind, const std::vector<uint8_t>& bytes) {
  const Span& span = reserved_[kind == ImageKind::Flash ? 0 : 1];
  const size_t n = std::min<size_t>(bytes.size(), span.width);
  if (kind == ImageKind::Flash) {
    if (laidOutPageSize_ == 0) return;
    for (int32_t k = 0; k < pageCount_; ++k) {
      uint8_t* record = pageTable_.data() + static_cast<size_t>(k) * kPageRecordSize;
      const uint64_t from = (record[0] * 256u + record[1]) * uint64_t{laidOutPageSize_};
      for (size_t i = 0; i < n; ++i) {
        const uint64_t at = uint64_t{span.address} + i;
        // A span may cross pages, so each record takes only its own part. For 4 bytes at 510 and
        // 128-byte pages, page 3 starts at 384 and takes the first two at offsets 126 and 127;
        // page 4 takes the others at 0 and 1.
        if (at >= from && at < from + laidOutPageSize_) record[2 + (at - from)] = bytes[i];
      }
    }
    return;
  }
  for (uint32_t k = 0; k < eepromRecordCount_; ++k) {
    uint8_t* r = eepromRecords_.data() + static_cast<size_t>(k) * kEepromRecordSize;
    const uint32_t at = r[0] * 256u + r[1];
    // The first test keeps the unsigned subtraction in the second from wrapping below the span.
    if (at < span.address || at - span.address >= n) continue;
    r[2] = bytes[at - span.address];
    // The checksum covers the data byte, so it has to be made anew. Every record of the address is
    // updated, duplicates included.
    r[3] = static_cast<uint8_t>(r[0] + r[1] + r[2]);
  }
}

// Rebuilt from the page records, so it shows what WriteReserved put in. Gaps read 0xFF and the
// size ends on a page boundary: pages 0 and 2 of 128 bytes give 384 bytes. Empty before the first
// layout.
std::vector<uint8_t> ImageFiles::FlashImage() const {
  std::vector<uint8_t> image;
  if (laidOutPageSize_ == 0) return image;
  for (int32_t k = 0; k < pageCount_; ++k) {
    const uint8_t* record = pageTable_.data() + static_cast<size_t>(k) * kPageRecordSize;
    const size_t from = (record[0] * 256u + record[1]) * size_t{laidOutPageSize_};
    if (image.size() < from + laidOutPageSize_) image.resize(from + laidOutPageSize_, 0xFF);
    std::copy_n(record + 2, laidOutPageSize_, image.begin() + static_cast<ptrdiff_t>(from));
  }
  return image;
}

// Runs through the records in order, so the last one for an address decides its byte. A lone
// record at address 5 gives 6 bytes, the first five 0xFF.
std::vector<uint8_t> ImageFiles::EepromImage() const {
  std::vector<uint8_t> image;
  for (uint32_t k = 0; k < eepromRecordCount_; ++k) {
    const uint8_t* r = eepromRecords_.data() + static_cast<size_t>(k) * kEepromRecordSize;
    const size_t at = r[0] * 256u + r[1];
    if (image.size() <= at) image.resize(at + 1, 0xFF);
    image[at] = r[2];
  }
  return image;
}

}  // namespace tarvex
