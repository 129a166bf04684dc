// ELF and raw binary files, laid out into the same page table and EEPROM records
// as a HEX file's: only the reading differs.
#include <algorithm>
#include <bit>
#include <cctype>
#include <string>

#include "ImageFiles.h"

namespace tarvex {

namespace {

const char* KindName(ImageKind kind) { return kind == ImageKind::Flash ? "Flash" : "EEPROM"; }

}  // namespace

// A forced format wins before any look at the file. Otherwise text_ must already hold the
// contents, and ELF bytes count before the name, so an ELF file named x.bin is still read as ELF.
// Lower-casing makes DUMP.BIN match; a name of just ".bin" falls through to HEX.
ImageFormat ImageFiles::FormatOfText(ImageKind kind) const {
  if (format_ != ImageFormat::Auto) return format_;
  if (IsElfFile(text_)) return ImageFormat::Elf;
  std::string name = FileName(kind);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0 ? ImageFormat::Bin : ImageFormat::Hex;
}

// Fills pieces_ and returns the problem, empty when there is none. The pieces carry spans rather
// than copies, so text_ and elf_ must stay unchanged until the caller has laid them out.
std::string ImageFiles::FilePieces(ImageFormat format, ImageKind kind) {
  if (format == ImageFormat::Bin) return BinPieces(text_, pieces_);
  // Cleared first because a container that fails to parse returns before the piece builders run,
  // and would otherwise leave the last reading's pieces behind.
  pieces_.clear();
  if (std::string problem = ReadElfContainer(text_, elf_); !problem.empty()) return problem;
  return kind == ImageKind::Flash ? ElfFlashPieces(elf_, pieces_) : ElfEepromPieces(elf_, pieces_);
}

LoadOutcome ImageFiles::ReadFlashPieces(ImageFormat format, uint32_t pageSize) {
  const std::string name = ImageFormatName(format);
  std::string problem = FilePieces(format, ImageKind::Flash);
  if (problem.empty()) {
    // Built aside, as for HEX: a failed reading leaves the previous image.
    std::fill(pageImage_.begin(), pageImage_.end(), uint8_t{0xFF});
    pageUsed_.fill(false);
    // The trailing zero count is the page size's logarithm only for a power of two: 128 gives 7,
    // so address 0x1F0 falls in page 3.
    const uint32_t pageShift = static_cast<uint32_t>(std::countr_zero(pageSize));
    uint64_t imageEnd = 0;
    // The end is exclusive and taken over all pieces before any copy, since pageImage_ has room
    // for kMaxFlashImageBytes and no more.
    for (const ImagePiece& piece : pieces_) imageEnd = std::max(imageEnd, piece.address + piece.bytes.size());
    if (imageEnd > kMaxFlashImageBytes) {
      imageTooLarge_ = true;
      problem = TooLargeText(imageEnd, pageSize);
    } else {
      for (const ImagePiece& piece : pieces_) {
        std::copy(piece.bytes.begin(), piece.bytes.end(), pageImage_.begin() + static_cast<ptrdiff_t>(piece.address));
        // Marks every page the piece touches, even partly. With 128-byte pages, 0x20 bytes at 0x70
        // end at 0x8F and mark pages 0 and 1; the untouched rest of both stays 0xFF.
        for (uint64_t page = piece.address >> pageShift; page <= (piece.address + piece.bytes.size() - 1) >> pageShift;
             ++page) {
          pageUsed_[page] = true;
        }
      }
    }
  }
  if (!problem.empty()) {
    outputs_.AddMessage("Error in " + name + " File: " + problem);
    return LoadOutcome::FileError;
  }
  LayOutPages(pageSize);
  // The size told is that of whole pages: 3 pages of 128 bytes read as 384, however few bytes the
  // file put in them.
  outputs_.AddMessage("Flash " + name + " File OK " +
                      std::to_string(static_cast<uint32_t>(pageCount_) * pageSize) + " Bytes");
  outputs_.SetGaugeMax(pageCount_);
  return LoadOutcome::Read;
}

LoadOutcome ImageFiles::ReadEepromPieces(ImageFormat format) {
  const std::string name = ImageFormatName(format);
  std::string problem = FilePieces(format, ImageKind::Eeprom);
  uint64_t count = 0;
  for (const ImagePiece& piece : pieces_) count += piece.bytes.size();
  // One record goes out per byte, so the sum over all pieces is what must fit the record table,
  // whatever their addresses.
  if (problem.empty() && count > kEepromRecordCount) {
    imageTooLarge_ = true;
    problem = std::to_string(count) + " bytes, more than the " + std::to_string(kEepromRecordCount) +
              " EEPROM bytes this tool can send";
  }
  if (problem.empty()) {
    for (const ImagePiece& piece : pieces_) {
      // A piece may end exactly at 0x10000, its last byte then being at 0xFFFF.
      if (piece.address + piece.bytes.size() > 0x10000) {
        problem = "EEPROM bytes up to " + ElfHex(piece.address + piece.bytes.size() - 1) +
                  ", beyond the 16-bit addresses an EEPROM record carries";
      }
    }
  }
  // As the HEX reader does, the records hold what was read before the error:
  // here nothing.
  eepromRecordCount_ = 0;
  if (!problem.empty()) {
    outputs_.AddMessage("Error in EEPROM " + name + " File: " + problem);
    return LoadOutcome::FileError;
  }
  for (const ImagePiece& piece : pieces_) {
    for (size_t t = 0; t < piece.bytes.size(); ++t) {
      const uint32_t address = static_cast<uint32_t>(piece.address + t);
      uint8_t* out = eepromRecords_.data() + static_cast<size_t>(eepromRecordCount_) * kEepromRecordSize;
      // Address high byte, low byte, data, then their sum modulo 256: 0x45 at 0x0123 becomes 01 23
      // 45 69.
      out[0] = static_cast<uint8_t>(address >> 8);
      out[1] = static_cast<uint8_t>(address & 0xFF);
      out[2] = piece.bytes[t];
      out[3] = static_cast<uint8_t>(out[0] + out[1] + out[2]);
      ++eepromRecordCount_;
    }
  }
  // Runs after the file's own records, as it appends only what they lack; the count in the message
  // below includes what it added.
  if (!AddReservedRecords()) return LoadOutcome::FileError;
  outputs_.AddMessage(std::string(KindName(ImageKind::Eeprom)) + " " + name + " File OK " +
                      std::to_string(eepromRecordCount_) + " Bytes");
  outputs_.SetGaugeMax(static_cast<int>(eepromRecordCount_));
  return LoadOutcome::Read;
}

}  // namespace tarvex
