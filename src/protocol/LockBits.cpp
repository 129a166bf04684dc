/*
 * Turns the two chosen boot lock modes into the byte pair sent to the target, and holds the
 * selection texts. Each index picks a pattern already shifted to its own bit positions, so the
 * parts can simply be ORed with the constant bits. Pattern tables and texts share one index order
 * and must be reordered together.
 */
#include "LockBits.h"

namespace tarvex {
namespace {
// Bits 3..2 (BLB0) and 5..4 (BLB1) per mode, from the boot lock bit table of the datasheets.
constexpr std::array<uint8_t, kLockModeCount> kApplicationBits{0x0C, 0x08, 0x00, 0x04};
constexpr std::array<uint8_t, kLockModeCount> kBootLoaderBits{0x30, 0x20, 0x00, 0x10};
constexpr uint8_t kAlwaysSet = 0xC3;  // bits 7, 6 unused; 1, 0 the memory lock, never changed here

uint8_t ModeBits(const std::array<uint8_t, kLockModeCount>& table, int index) {
  return (index >= 0 && index < kLockModeCount) ? table[index] : table[0];
}
}  // namespace

const std::array<std::string_view, 3> kMemoryLockItems{
    "Mode 1: No memory lock features enabled",
    "Mode 2: Further programming disbled",
    "Mode 3: Further programming and verification disabled",
};
const std::array<std::string_view, kLockModeCount> kApplicationLockItems{
    "Mode 1: No lock on SPM and LPM in Application section",
    "Mode 2: SPM prohibited in Application section",
    "Mode 3: LPM and SPM prohibited in Application section",
    "Mode 4: LPM prohibited in Application section",
};
const std::array<std::string_view, kLockModeCount> kBootLoaderLockItems{
    "Mode 1: No lock on SPM and LPM in Boot Loader section",
    "Mode 2: SPM prohibited in Boot Loader section",
    "Mode 3: LPM and SPM prohibited in Boot Loader section",
    "Mode 4: LPM prohibited in Boot Loader section",
};

// Example: indices 1 and 2 give 0x08 | 0x00 | 0xC3 = 0xCB, followed by 0x34.
std::array<uint8_t, 2> ComposeLockBytes(int applicationIndex, int bootLoaderIndex) {
  uint8_t lock = 0;
  lock |= ModeBits(kApplicationBits, applicationIndex);
  lock |= ModeBits(kBootLoaderBits, bootLoaderIndex);
  lock |= kAlwaysSet;
  // ~ works on lock promoted to int; the cast keeps the low eight bits.
  return {lock, static_cast<uint8_t>(~lock)};
}

}  // namespace tarvex
