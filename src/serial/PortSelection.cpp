/*
 * Keeps the port list, the selected port and the baud rate in step with the system and with the
 * link. Ports come from a PortLister, already sorted for the operator when it is SystemPortLister,
 * and RefreshPortList copies them and settles which entry PortName stands for. The change handlers
 * close the link, pause, refresh and reopen it if it was open; a failure ends in CloseLink, whose
 * signal carries the reason. Separate helpers reduce port names to device paths so that two names
 * can be compared.
 */
#include "PortSelection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "SerialLink.h"

namespace tarvex {

// Parallel to kItems: index 4 is 1200 here and "1200bps" there. A new rate needs an entry in both
// arrays and a larger kCount; a forgotten entry would still compile and leave a rate of 0.
// Inserting in the middle shifts the meaning of any index kept elsewhere.
const std::array<int32_t, BaudTable::kCount> BaudTable::kRates = {
    110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 250000, 500000, 1000000};
const std::array<const char*, BaudTable::kCount> BaudTable::kItems = {
    "110bps",  "150bps",   "300bps",   "600bps",   "1200bps",  "2400bps",
    "4800bps", "9600bps", "19200bps", "38400bps", "57600bps", "115200bps",
    "250000bps", "500000bps", "1000000bps"};

// Exact matches only: 115200 gives 11, while 14400 gives no index rather than the nearest rate.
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
    // The ids stay unset when the system knows none, which differs from an id of 0;
    // OrderForOperator counts a set vendorId as a sign of a USB adapter.
    if (info.hasVendorIdentifier()) entry.vendorId = info.vendorIdentifier();
    if (info.hasProductIdentifier()) entry.productId = info.productIdentifier();
    ports.append(entry);
  }
  OrderForOperator(ports);
  return ports;
}

void OrderForOperator(QList<SerialPortEntry>& ports) {
  // Lower ranks come first: 0 for USB adapters, 2 for ttyS ports, 1 for the rest. The USB test
  // runs first, so a ttyS port with a vendor id still ranks 0.
  const auto rank = [](const SerialPortEntry& e) {
    const QString& n = e.portName;
    if (e.vendorId || n.startsWith(QLatin1String("ttyUSB")) || n.startsWith(QLatin1String("ttyACM")) ||
        n.startsWith(QLatin1String("cu.usb")) || n.startsWith(QLatin1String("tty.usb")))
      return 0;
    if (n.startsWith(QLatin1String("ttyS"))) return 2;
    return 1;
  };
  // By name, with the number at the end as a number: ttyUSB2 before ttyUSB10.
  const auto split = [](const QString& name) {
    // Walks back over the trailing digits: ttyUSB10 splits into "ttyUSB" and 10. A name without a
    // final number gets 0 and so sorts ahead of its numbered siblings.
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit()) --digits;
    return std::make_pair(name.left(digits), name.mid(digits).toULongLong());
  };
  std::stable_sort(ports.begin(), ports.end(), [&](const SerialPortEntry& a, const SerialPortEntry& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    return split(a.portName) < split(b.portName);
  });
}

QString PortDevicePath(const QString& name) {
#ifdef Q_OS_WIN
  // Upper case and no device prefix, so that com3 and COM3 compare equal.
  QString n = name.toUpper();
  if (n.startsWith(QLatin1String("\\\\.\\"))) n = n.mid(4);
  return n;
#else
  if (name.isEmpty()) return name;
  // As QSerialPort takes a name: a path when it starts with / or ., else under /dev.
  const QString path = name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))
                           ? QFileInfo(name).absoluteFilePath()
                           : QStringLiteral("/dev/") + name;
  // canonicalFilePath follows links but is empty when the node does not exist; the cleaned path
  // then still gives an unplugged device a comparable name.
  const QString real = QFileInfo(path).canonicalFilePath();
  return real.isEmpty() ? QDir::cleanPath(path) : real;
#endif
}

bool SamePortDevice(const QString& a, const QString& b) {
  const QString pa = PortDevicePath(a);
  const QString pb = PortDevicePath(b);
  if (pa == pb) return true;
#ifdef Q_OS_UNIX
  // Two nodes of one device (a copy made with mknod, a bind mount).
  struct stat sa {}, sb {};
  // st_rdev identifies a device only for device nodes, hence the S_ISCHR tests. If either stat
  // fails, the paths already found different decide and the answer is false.
  if (::stat(QFile::encodeName(pa).constData(), &sa) == 0 && ::stat(QFile::encodeName(pb).constData(), &sb) == 0 &&
      S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) {
    return sa.st_rdev == sb.st_rdev;
  }
#endif
  return false;
}

void ListSerialPorts(PortLister& lister, QStringList& list) {
  list.clear();
  for (const SerialPortEntry& entry : lister.ListPorts()) list.append(entry.portName);
}

PortSelection::PortSelection(PortLister& lister, SerialLink& link, QObject* parent)
    : QObject(parent), lister_(lister), link_(link) {
  // Blocks the calling thread, and with it that thread's event loop, for the whole pause. The
  // handlers skip an empty Pause.
  Pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
}

bool PortSelection::RefreshPortList() {
  bool found = false;
  entries_.clear();
  descriptions_.clear();
  for (const SerialPortEntry& entry : lister_.ListPorts()) {
    entries_.append(entry.portName);
    descriptions_.append(entry.description);
  }
  // PortName and BaudRate survive an empty list, so the choice can be found again when the device
  // returns.
  if (entries_.isEmpty()) {
    selected_ = -1;
    emit ListChanged();
    return false;
  }
  selected_ = -1;
  for (int i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == PortName) {  // exact and case-sensitive
      selected_ = i;
      found = true;
      break;
    }
  }
  // The first entry takes over, yet found stays false: with ttyUSB1 gone and ttyUSB0 left,
  // PortName becomes ttyUSB0 and the caller still learns that its port was missing.
  if (!found) {
    selected_ = 0;
    PortName = entries_[0];
  }
  // Set before ListChanged goes out, so a connected slot sees the rate that belongs to the current
  // index.
  BaudRate = BaudTable::Rate(baudIndex_);
  emit ListChanged();
  if (PortName.isEmpty()) emit Notice(QString::fromLatin1(kNoPortText));
  return found;
}

void PortSelection::PortListChanged() {
  if (link_.IsOpen()) {
    // The refresh may already have moved PortName to another entry; CloseLink does not depend on
    // the name, it closes whatever the link has open.
    if (!RefreshPortList()) CloseLink(CloseReason::PortRemoved);
  } else {
    RefreshPortList();
  }
}

bool PortSelection::OpenLink() {
  if (!link_.OpenPort(PortName, BaudRate)) return false;
  // A link may have no client; the port then counts as opened all the same.
  if (LinkClient* client = link_.Client()) client->LinkOpened();
  return true;
}

void PortSelection::CloseLink(CloseReason reason) {
  link_.ClosePort();
  emit LinkClosed(reason);
}

void PortSelection::SerialPortChanged(const QString& text) {
  // Has to be read before ClosePort, after which the link no longer tells whether a reopen is due.
  const bool wasOpen = link_.IsOpen();
  link_.ClosePort();
  if (Pause) Pause(kReopenPauseMs);
  PortName = text;
  RefreshPortList();
  // The port is already closed here; CloseLink is called for its signal, which tells the window
  // that the reopen failed.
  if (wasOpen && !OpenLink()) CloseLink(CloseReason::ReopenFailed);
}

void PortSelection::BaudRateChanged(int index) {
  const bool wasOpen = link_.IsOpen();
  link_.ClosePort();
  if (Pause) Pause(kReopenPauseMs);
  SetBaudIndex(index);
  // Needed besides the refresh, which returns before setting BaudRate when no port is listed.
  // SetBaudIndex alone changes only the index.
  BaudRate = BaudTable::Rate(baudIndex_);
  RefreshPortList();
  if (wasOpen && !OpenLink()) CloseLink(CloseReason::ReopenFailed);
}

}  // namespace tarvex
