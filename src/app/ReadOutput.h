#pragma once
// The file a memory read from a board goes to. It is opened before the board is
// touched (a path that cannot be written fails first) as a temporary file beside
// it, and takes the file's name only once the whole memory was read: a read that
// fails half way leaves no file, and an older file of that name stays as it was.
// A device or a pipe (/dev/stdout) is written as it stands: it has no folder to
// put a temporary file in, and renaming over it would replace the device.

#include <QFileDevice>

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
  bool inPlace_ = false;  // a device or a pipe, written directly
  std::unique_ptr<QFileDevice> file_;
};

}  // namespace tarvex
