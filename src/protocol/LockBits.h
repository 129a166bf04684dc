#pragma once
// The boot lock bits: the form's two chosen protection modes as the lock-bit message.

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex {

// Item indices 0..3 of the application (BLB0) and boot-loader (BLB1) groups.
struct LockSelection {
  int application = 0;
  int bootLoader = 0;
};

// Byte 0: bits 7, 6, 1, 0 set; 3..2 the BLB0 mode, 5..4 the BLB1 mode. Byte 1: its complement.
// An index outside 0..3 counts as item 0 (no lock).
std::array<uint8_t, 2> ComposeLockBytes(int applicationIndex, int bootLoaderIndex);
inline std::array<uint8_t, 2> ComposeLockBytes(LockSelection s) {
  return ComposeLockBytes(s.application, s.bootLoader);
}

inline constexpr int kLockModeCount = 4;
extern const std::array<std::string_view, 3> kMemoryLockItems;
extern const std::array<std::string_view, kLockModeCount> kApplicationLockItems;
extern const std::array<std::string_view, kLockModeCount> kBootLoaderLockItems;

}  // namespace tarvex
