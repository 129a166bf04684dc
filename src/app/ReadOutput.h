#pragma once
// The file a memory read from a board goes to. It is opened before the board is
// touched (a path that cannot be written fails first) as a temporary file beside
// it, and takes the file's name only once the whole memory was read: a read that
// fails half way leaves no file, and an older file of that name stays as it was.

#include <QSaveFile>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// A name ending in .bin (any case) is a raw image from address 0; other names
// are Intel HEX.
bool IsRawImageName(const std::string& path);
// A name ending in .elf: not written (a board's memory is no program).
bool IsElfName(const std::string& path);

class ReadOutput {
 public:
  // False, with the reason, when the file cannot be written. raw: a raw image or
  // Intel HEX whatever the name (avrdude's :r and :i); none: by the name.
  bool Open(const std::string& path, std::string& why, std::optional<bool> raw = std::nullopt);
  bool IsOpen() const { return file_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Writes the whole memory and puts the file in place. Intel HEX leaves out each
  // run of 16 bytes that are all 0xFF when skipErased is set (erased flash reads
  // back the same); raw images hold every byte.
  bool Commit(const std::vector<uint8_t>& memory, bool skipErased, std::string& why);

 private:
  std::string path_;
  bool raw_ = false;
  std::unique_ptr<QSaveFile> file_;
};

}  // namespace tarvex
