#pragma once
// Why the link failed, as a kind the front ends choose their advice by, with the
// system's own words beside it.

#include <QMetaType>
#include <QString>

namespace tarvex {

enum class SerialError {
  None,
  NotFound,         // no such device, or no name given
  Permission,       // the system refuses this user the device
  Held,             // another program has the port
  StaleLock,        // a lock file left by a program that has ended, which this user cannot remove
  NotSerial,        // the device opened, but it has no line settings to read
  SettingsRefused,  // the driver refused the rate or the frame format
  Vanished,         // the device went away under the open port
  Overflow,         // the line took nothing while more than the bound waited for it
  Other,
};

// A short fixed name for machines: "not-found", "permission", "held",
// "stale-lock", "line-settings" (not a serial line, or its settings refused),
// "vanished", "overflow", "open" (any other failure).
const char* SerialErrorName(SerialError kind);

struct SerialFailure {
  SerialError kind = SerialError::None;
  QString detail;  // the system's text
};

}  // namespace tarvex

Q_DECLARE_METATYPE(tarvex::SerialError)
