#include "PortSelection.h"

#include <QSerialPortInfo>
#include <QThread>

#include "SerialLink.h"

namespace tarvex {

const std::array<int32_t, BaudTable::kCount> BaudTable::kRates = {
    110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
const std::array<const char*, BaudTable::kCount> BaudTable::kItems = {
    "110bps",  "150bps",   "300bps",   "600bps",   "1200bps",  "2400bps",
    "4800bps", "9600bps", "19200bps", "38400bps", "57600bps", "115200bps"};

std::optional<int> BaudTable::IndexOf(int32_t rate) {
  for (int i = 0; i < kCount; ++i) {
    if (kRates[i] == rate) return i;
  }
  return std::nullopt;
}

QStringList BaudTable::Items() {
  QStringList items;
  for (const char* item : kItems) items << QString::fromLatin1(item);
  return items;
}

QList<SerialPortEntry> SystemPortLister::ListPorts() {
  QList<SerialPortEntry> ports;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    SerialPortEntry entry;
    entry.portName = info.portName();
    entry.systemLocation = info.systemLocation();
    entry.description = info.description();
    entry.manufacturer = info.manufacturer();
    entry.serialNumber = info.serialNumber();
    if (info.hasVendorIdentifier()) entry.vendorId = info.vendorIdentifier();
    if (info.hasProductIdentifier()) entry.productId = info.productIdentifier();
    ports.append(entry);
  }
  return ports;
}

void ListSerialPorts(PortLister& lister, QStringList& list) {
  list.clear();
  for (const SerialPortEntry& entry : lister.ListPorts()) list.append(entry.portName);
}

PortSelection::PortSelection(PortLister& lister, SerialLink& link, QObject* parent)
    : QObject(parent), lister_(lister), link_(link) {
  Pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
}

bool PortSelection::RefreshPortList() {
  bool found = false;
  ListSerialPorts(lister_, entries_);
  if (entries_.isEmpty()) {
    selected_ = -1;
    emit ListChanged();
    return false;
  }
  selected_ = -1;
  for (int i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == link_.PortName) {  // exact and case-sensitive
      selected_ = i;
      found = true;
      break;
    }
  }
  if (!found) {
    selected_ = 0;
    link_.PortName = entries_[0];
  }
  link_.BaudRate = BaudTable::Rate(baudIndex_);
  emit ListChanged();
  if (link_.PortName.isEmpty()) emit Notice(QString::fromLatin1(kNoPortText));
  return found;
}

void PortSelection::PortListChanged() {
  if (link_.IsOpen()) {
    if (!RefreshPortList()) CloseLink(CloseReason::PortRemoved);
  } else {
    RefreshPortList();
  }
}

bool PortSelection::OpenLink() {
  if (!link_.OpenPort(link_.PortName)) return false;
  Engine* engine = link_.EngineOf();
  if (engine != nullptr) engine->LinkOpened();
  return true;
}

void PortSelection::CloseLink(CloseReason reason) {
  link_.ClosePort();
  emit LinkClosed(reason);
}

void PortSelection::SerialPortChanged(const QString& text) {
  const bool wasOpen = link_.IsOpen();
  link_.ClosePort();
  if (Pause) Pause(kReopenPauseMs);
  link_.PortName = text;
  RefreshPortList();
  if (wasOpen && !OpenLink()) CloseLink(CloseReason::ReopenFailed);
}

void PortSelection::BaudRateChanged(int index) {
  const bool wasOpen = link_.IsOpen();
  link_.ClosePort();
  if (Pause) Pause(kReopenPauseMs);
  SetBaudIndex(index);
  link_.BaudRate = BaudTable::Rate(baudIndex_);
  RefreshPortList();
  if (wasOpen && !OpenLink()) CloseLink(CloseReason::ReopenFailed);
}

}  // namespace tarvex
