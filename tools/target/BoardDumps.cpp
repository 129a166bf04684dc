/*
 * Puts a played board's memories into a directory, one file each. WriteBoardDumps makes the
 * directory, turns the lock byte into a line of text and passes the three contents to
 * WriteBoardFile, whose text form hands its bytes to the binary one.
 */
#include "BoardDumps.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tarvex {

bool WriteBoardFile(const std::string& dir, const std::string& name, std::span<const uint8_t> bytes,
                    std::string& error) {
  const std::filesystem::path path = std::filesystem::path(dir) / name;
  // Written aside and renamed: a board rewrites its dumps each time its application
  // starts, and whoever reads them meanwhile gets the old file or the new, never half.
  const std::filesystem::path aside = std::filesystem::path(dir) / ("." + name + ".new");
  std::ofstream file(aside, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  std::error_code ec;
  // The stream is tested after close, as buffered bytes may fail only when flushed. A failed
  // stream skips the rename, so a file already at path keeps its old contents.
  if (!file || (std::filesystem::rename(aside, path, ec), ec)) {
    std::filesystem::remove(aside, ec);
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool WriteBoardFile(const std::string& dir, const std::string& name, const std::string& text, std::string& error) {
  return WriteBoardFile(dir, name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

bool WriteBoardDumps(const std::string& dir, std::span<const uint8_t> flash, std::span<const uint8_t> eeprom,
                     std::optional<uint8_t> lock, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  char lockText[16];
  if (lock) {
    std::snprintf(lockText, sizeof lockText, "0x%02X\n", *lock);
  } else {
    std::snprintf(lockText, sizeof lockText, "none\n");
  }
  // Stops at the first failure, whose reason is left in error. If eeprom.bin fails, flash.bin is
  // already the new one and lock.txt is untouched.
  return WriteBoardFile(dir, "flash.bin", flash, error) && WriteBoardFile(dir, "eeprom.bin", eeprom, error) &&
         WriteBoardFile(dir, "lock.txt", std::string(lockText), error);
}

}  // namespace tarvex
