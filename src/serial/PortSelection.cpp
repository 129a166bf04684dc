/*
 * Keeps the operator's choice of port and baud rate, and opens and closes the serial link on it.
 * With a probe set, opening is asynchronous: a BootloaderStarter asks or touches the named port,
 * and OpenFollowed then opens the link on the port it reports. PortName stays the operator's
 * choice, while followed_ holds the port a touched board was found on and takes precedence when
 * opening. After such a board's link closes, a timer polls until the sketch's port is listed again
 * or the wait runs out. RefreshPortList reads this shared state to decide whether another port may
 * be selected.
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

#include <QDateTime>

#include "BootloaderTouch.h"
#include "SerialLink.h"

namespace tarvex {

// kRates and kItems run in parallel: an index into one must name the same rate in the other.
// IndexOf(9600) gives 7, and item 7 is "9600bps".
const std::array<int32_t, BaudTable::kCount> BaudTable::kRates = {
    110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 250000, 500000, 1000000};
const std::array<const char*, BaudTable::kCount> BaudTable::kItems = {
    "110bps",  "150bps",   "300bps",   "600bps",   "1200bps",  "2400bps",
    "4800bps", "9600bps", "19200bps", "38400bps", "57600bps", "115200bps",
    "250000bps", "500000bps", "1000000bps"};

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
  OrderForOperator(ports);
  return ports;
}

// Likely boards come first (a USB vendor id or a USB-style name), then other ports, then the ttyS
// ones. The order matters beyond display, because RefreshPortList falls back to the first entry.
void OrderForOperator(QList<SerialPortEntry>& ports) {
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
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit()) --digits;
    // "ttyUSB10" becomes ("ttyUSB", 10). A name without digits at its end gets 0, since an empty
    // text converts to 0.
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
  QString n = name.toUpper();
  // Drops the Windows device prefix, so that the long and the short spelling of a COM port compare
  // equal.
  if (n.startsWith(QLatin1String("\\\\.\\"))) n = n.mid(4);
  return n;
#else
  if (name.isEmpty()) return name;
  // As QSerialPort takes a name: a path when it starts with / or ., else under /dev.
  const QString path = name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))
                           ? QFileInfo(name).absoluteFilePath()
                           : QStringLiteral("/dev/") + name;
  const QString real = QFileInfo(path).canonicalFilePath();
  // canonicalFilePath() resolves links but is empty for a path that does not exist. The cleaned
  // path stands in then, so a port that is away can still be compared by name.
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
  if (::stat(QFile::encodeName(pa).constData(), &sa) == 0 && ::stat(QFile::encodeName(pb).constData(), &sb) == 0 &&
      S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) {
    // st_rdev is the device a node stands for, so two nodes with different paths match when it is
    // equal.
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
  // Replaceable, and may be empty: the callers test it before the pause between close and reopen.
  Pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
  returnTimer_.setInterval(BootloaderStarter::kPollMs);
  connect(&returnTimer_, &QTimer::timeout, this, &PortSelection::PollSketch);
}

PortSelection::~PortSelection() = default;

void PortSelection::SetTouch(std::optional<BootloaderProbe> probe) { probe_ = std::move(probe); }

bool PortSelection::Following() const { return starting_; }

bool PortSelection::InUse() const { return link_.IsOpen() || Following(); }

// Returns true only when the wanted port itself is listed. Falling back to the first entry selects
// a port but still returns false, which PortListChanged takes as the open port having gone.
bool PortSelection::RefreshPortList() {
  bool found = false;
  entries_.clear();
  descriptions_.clear();
  for (const SerialPortEntry& entry : lister_.ListPorts()) {
    entries_.append(entry.portName);
    descriptions_.append(entry.description);
  }
  if (entries_.isEmpty()) {
    selected_ = -1;
    emit ListChanged();
    return false;
  }
  selected_ = -1;
  const QString& shown = followed_.isEmpty() ? PortName : followed_;
  for (int i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == shown) {  // exact and case-sensitive
      selected_ = i;
      found = true;
      break;
    }
  }
  if (!found && !followed_.isEmpty()) {
    // The followed port may be listed under another name than the one kept, so a second pass
    // compares devices instead of text.
    for (int i = 0; i < entries_.size() && !found; ++i) {
      if (SamePortDevice(entries_[i], followed_)) {
        selected_ = i;
        found = true;
      }
    }
  }
  // A board on its way between its sketch and its bootloader: its name is kept while
  // its port is away, and no other port takes its place.
  if (!found && (starting_ || !followed_.isEmpty() || returnTimer_.isActive())) {
    BaudRate = BaudTable::Rate(baudIndex_);
    emit ListChanged();
    return false;
  }
  if (!found) {
    // The fallback overwrites PortName, so the operator's former choice is not restored if its
    // port returns later.
    selected_ = 0;
    PortName = entries_[0];
  }
  BaudRate = BaudTable::Rate(baudIndex_);
  emit ListChanged();
  if (PortName.isEmpty()) emit Notice(QString::fromLatin1(kNoPortText));
  return found;
}

void PortSelection::PortListChanged() {
  if (link_.IsOpen()) {
    if (!RefreshPortList()) CloseLink(CloseReason::PortRemoved);
  } else {
    RefreshPortList();
  }
}

// True means opened or, with a probe set, merely under way: the result then arrives through
// OpenFollowed or the NotFound handler. Once a board is followed, its port is opened directly
// without another touch.
bool PortSelection::OpenLink() {
  if (starting_) return true;  // the touch under way opens it
  if (probe_ && followed_.isEmpty()) {
    StopFollowing();
    returnTimer_.stop();
    starting_ = true;
    starter_ = std::make_unique<BootloaderStarter>(lister_);
    connect(starter_.get(), &BootloaderStarter::Touched, this,
            [this](const QString& port, const QString& why) { emit Touched(port, why); });
    connect(starter_.get(), &BootloaderStarter::Ready, this, &PortSelection::OpenFollowed);
    connect(starter_.get(), &BootloaderStarter::NotFound, this, [this](const QString& port, int waitedMs) {
      starting_ = false;
      emit BootloaderNotFound(port, waitedMs);
      CloseLink(CloseReason::NoBootloaderPort);
    });
    starter_->Start(PortName, BaudRate, *probe_);
    return true;
  }
  if (!link_.OpenPort(followed_.isEmpty() ? PortName : followed_, BaudRate)) return false;
  if (LinkClient* client = link_.Client()) client->LinkOpened();
  return true;
}

// With touched false the named port answered, or could not be opened for the probe. followed_ is
// then still empty and PortName is opened.
void PortSelection::OpenFollowed(const QString& port, bool touched, bool sameName) {
  starting_ = false;
  if (touched) {
    // As the box lists it (ttyACM1), where it lists it; else the path found.
    followed_ = port;
    for (const SerialPortEntry& entry : lister_.ListPorts()) {
      if (SamePortDevice(entry.portName, port)) {
        followed_ = entry.portName;
        break;
      }
    }
    RefreshPortList();
    emit Followed(PortName, followed_, sameName);
  }
  // Kept as a resolved path for PollSketch, which must tell whether bootloader and sketch share
  // one device path.
  followedDevice_ = PortDevicePath(port);
  if (!link_.OpenPort(followed_.isEmpty() ? PortName : followed_, BaudRate)) {
    CloseLink(CloseReason::ReopenFailed);
    return;
  }
  if (LinkClient* client = link_.Client()) client->LinkOpened();
}

// The follow is over: its port is given back to the other starters of this process.
void PortSelection::StopFollowing() {
  starting_ = false;
  if (starter_) {
    starter_->Cancel();
    starter_->disconnect(this);
    starter_.release()->deleteLater();  // it may be inside its own signal
  }
  followed_.clear();
}

void PortSelection::CloseLink(CloseReason reason) {
  // A board's bootloader on the named port goes the same way when it leaves.
  const bool followed = !followed_.isEmpty() || (probe_ && reason == CloseReason::PortRemoved);
  // Clears followed_, so it has to come after followed is worked out from it.
  StopFollowing();
  link_.ClosePort();
  if (followed) {
    // The bootloader gives way to the sketch, whose port comes back.
    sketchAway_ = false;
    returnDeadline_ = QDateTime::currentMSecsSinceEpoch() + BootloaderStarter::kFollowMs;
    // Must be running before the refresh below: RefreshPortList keeps PortName while this timer is
    // active, instead of switching to another port.
    returnTimer_.start();
  }
  emit LinkClosed(reason);
  if (followed) RefreshPortList();
}

// If the bootloader used /dev/ttyACM1 and the sketch's port is /dev/ttyACM0, being present and
// listed is enough. If both use one path, the port must first be seen to vanish, or the leaving
// bootloader would pass for the returned sketch.
void PortSelection::PollSketch() {
  const QString path = PortDevicePath(PortName);
  const bool there = QFileInfo::exists(path);
  if (!there) sketchAway_ = true;
  // Back once it is listed too (udev may list it a moment after its node appears).
  if (there && (sketchAway_ || path != followedDevice_) && RefreshPortList()) {
    returnTimer_.stop();
    emit SketchBack(PortName);
    return;
  }
  if (QDateTime::currentMSecsSinceEpoch() >= returnDeadline_) {
    // Stopped before the refresh, which may now fall back to the first listed port.
    returnTimer_.stop();
    emit SketchNotBack(PortName, BootloaderStarter::kFollowMs);
    RefreshPortList();
  }
}

void PortSelection::SerialPortChanged(const QString& text) {
  // Read before StopFollowing(), which clears the starting_ flag that InUse() looks at. A touch
  // under way counts as open and is begun again on the new port.
  const bool wasOpen = InUse();
  StopFollowing();
  returnTimer_.stop();
  // Closes the link directly rather than through CloseLink, so LinkClosed is emitted only if the
  // reopen fails.
  link_.ClosePort();
  if (Pause) Pause(kReopenPauseMs);
  PortName = text;
  RefreshPortList();
  if (wasOpen && !OpenLink()) CloseLink(CloseReason::ReopenFailed);
}

// Unlike a change of port, this keeps followed_ unless a touch is under way, so OpenLink reopens
// the bootloader's port at the new rate without touching the board again.
void PortSelection::BaudRateChanged(int index) {
  const bool wasOpen = InUse();
  // A board in its bootloader stays on its port; a touch under way starts again.
  if (starting_) StopFollowing();
  link_.ClosePort();
  if (Pause) Pause(kReopenPauseMs);
  SetBaudIndex(index);
  BaudRate = BaudTable::Rate(baudIndex_);
  RefreshPortList();
  if (wasOpen && !OpenLink()) CloseLink(CloseReason::ReopenFailed);
}

}  // namespace tarvex
