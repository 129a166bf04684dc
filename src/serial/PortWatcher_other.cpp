#include "PortWatcher.h"

// No device events of the system's own here: the port list is polled.

namespace tarvex {

PortWatcher::Mode PortWatcher::StartSystemWatch() { return Mode::Stopped; }

void PortWatcher::StopSystemWatch() {}

void PortWatcher::OnUdevEvent() {}

}  // namespace tarvex
