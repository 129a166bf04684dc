#include "SerialError.h"

namespace tarvex {

const char* SerialErrorName(SerialError kind) {
  switch (kind) {
    case SerialError::None: return "none";
    case SerialError::NotFound: return "not_found";
    case SerialError::Permission: return "permission";
    case SerialError::Held: return "held";
    case SerialError::StaleLock: return "stale_lock";
    case SerialError::NotSerial: return "not_serial";
    case SerialError::SettingsRefused: return "settings_refused";
    case SerialError::Vanished: return "vanished";
    case SerialError::Overflow: return "overflow";
    case SerialError::Other: return "other";
  }
  return "other";
}

}  // namespace tarvex
