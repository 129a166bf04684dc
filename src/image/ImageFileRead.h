#pragma once
// Reading an image file: the one place the image layer touches the system.

#include <cstdint>
#include <string>

namespace tarvex {

// Far above any real image: the largest the readers take, the 256 KB of the
// largest flash in one-byte records, is under 4 MB of text.
inline constexpr uint64_t kMaxImageFileBytes = 32u << 20;

// Reads a whole file into contents. The file is opened once, without blocking,
// and checked on what was opened: only a regular file of at most
// kMaxImageFileBytes is read (a FIFO would block the tick, a device never ends).
// On failure reason says why, and contents is left empty.
bool ReadImageFileText(const std::string& name, std::string& contents, std::string& reason);

}  // namespace tarvex
