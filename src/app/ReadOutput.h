#pragma once
// The file a memory read from a board goes to. It is opened before the board is
// touched (a path that cannot be written fails first) as a temporary file beside
// it, and takes the file's name only once the whole memory was read: a read that
// fails half way leaves no file, and an older file of that name stays as it was.

#include <QSaveFile>

#include <cstdint>
#include <memory>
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
  // False, with the reason, when the file cannot be written.
  bool Open(const std::string& path, std::string& why);
  bool IsOpen() const { return file_ != nullptr; }
  const std::string& Path() const { return path_; }

  // Writes the whole memory and puts the file in place. Intel HEX leaves out each
  // run of 16 bytes that are all 0xFF when skipErased is set (erased flash reads
  // back the same); raw images hold every byte.
  bool Commit(const std::vector<uint8_t>& memory, bool skipErased, std::string& why);

 private:
  std::string path_;
  std::unique_ptr<QSaveFile> file_;
};

}  // namespace tarvex
