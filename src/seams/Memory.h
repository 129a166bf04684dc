#pragma once
// The memories a board is programmed in, for every protocol.

namespace tarvex {

enum class Memory { Flash, Eeprom, LockBits };

}  // namespace tarvex
