/*
 * Maps each failure kind to a string literal, which callers may keep and must not free.
 */
#include "SerialError.h"

namespace tarvex {

const char* SerialErrorName(SerialError kind) {
  switch (kind) {
    case SerialError::None: return "none";
    case SerialError::NotFound: return "not-found";
    case SerialError::Permission: return "permission";
    case SerialError::Held: return "held";
    case SerialError::StaleLock: return "stale-lock";
    case SerialError::NotSerial: return "line-settings";
    case SerialError::SettingsRefused: return "line-settings";
    case SerialError::Vanished: return "vanished";
    case SerialError::Overflow: return "overflow";
    case SerialError::Other: return "open";
  }
  // Only a value outside the enumerators gets here: SerialError::Other itself returns "open".
  return "other";
}

}  // namespace tarvex
