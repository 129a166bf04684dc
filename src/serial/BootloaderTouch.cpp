#include "BootloaderTouch.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSerialPort>

#include <algorithm>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace tarvex {
namespace {

// As QSerialPort takes a name: a path when it starts with / or ., else under /dev.
QString PathOf(const QString& name) {
#ifdef Q_OS_WIN
  return name;
#else
  if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) return QFileInfo(name).absoluteFilePath();
  return QStringLiteral("/dev/") + name;
#endif
}

bool CharacterDevice(const QString& path) {
#ifdef Q_OS_UNIX
  struct stat s {};
  return ::stat(QFile::encodeName(path).constData(), &s) == 0 && S_ISCHR(s.st_mode);
#else
  Q_UNUSED(path);
  return false;
#endif
}

int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The ports found by the starters of this process: boards touched at once each get
// a port of their own (which board is which, only their names can tell).
QStringList& Claimed() {
  static QStringList claimed;
  return claimed;
}

}  // namespace

bool TouchPort(const QString& name, QString* why) {
#ifdef Q_OS_UNIX
  // By hand rather than through QSerialPort: the line coding the board sees is what
  // the port holds when it closes, and nothing may set it back first.
  const int fd = ::open(QFile::encodeName(PathOf(name)).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (why) *why = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    cfsetispeed(&tio, B1200);
    cfsetospeed(&tio, B1200);
    tio.c_cflag |= HUPCL;  // the close drops DTR too
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  int dtr = TIOCM_DTR;
  ::ioctl(fd, TIOCMBIC, &dtr);  // a pty has no DTR: the close is the touch then
  ::close(fd);
  return true;
#else
  QSerialPort port(name);
  if (!port.open(QIODevice::ReadWrite)) {
    if (why) *why = port.errorString();
    return false;
  }
  port.setBaudRate(1200);
  port.setDataTerminalReady(false);
  port.close();
  return true;
#endif
}

bool PortPresent(const QString& name) { return QFileInfo::exists(PathOf(name)); }

bool PortOpenable(const QString& name) {
  QSerialPort line(name);
  if (!line.open(QIODevice::ReadWrite)) return false;
  line.close();
  return true;
}

QStringList PortsBeside(const QString& named, PortLister& lister) {
  QStringList folder;
  const QDir dir = QFileInfo(PathOf(named)).absoluteDir();
  for (const QFileInfo& entry : dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
    if (entry.fileName().startsWith(QLatin1Char('.'))) continue;
    if (CharacterDevice(entry.absoluteFilePath())) folder << entry.absoluteFilePath();
  }
  QStringList system;
  for (const SerialPortEntry& port : lister.ListPorts()) {
    const QString path = port.systemLocation.isEmpty() ? PathOf(port.portName) : port.systemLocation;
    if (!folder.contains(path)) system << path;
  }
  system.sort();
  return folder + system;
}

BootloaderStarter::BootloaderStarter(PortLister& lister, QObject* parent) : QObject(parent), lister_(lister) {
  connect(&timer_, &QTimer::timeout, this, &BootloaderStarter::Poll);
  probeTimer_.setSingleShot(true);
  connect(&probeTimer_, &QTimer::timeout, this, [this] { ProbeDone(false); });
}

BootloaderStarter::~BootloaderStarter() {
  if (!found_.isEmpty()) Claimed().removeOne(found_);
}

void BootloaderStarter::Cancel() {
  timer_.stop();
  probeTimer_.stop();
  if (probePort_) probePort_->close();
}

void BootloaderStarter::Start(const QString& name, int32_t baud, const BootloaderProbe& probe, int followMs) {
  name_ = name;
  baud_ = baud;
  probe_ = probe;
  followMs_ = followMs;
  namedPath_ = PathOf(name);
  before_.clear();
  after_.clear();
  vanished_ = false;
  // A port that cannot be opened counts as answering: the link's own open then says why.
  probePort_ = std::make_unique<QSerialPort>(name_);
  if (!probePort_->open(QIODevice::ReadWrite)) {
    QTimer::singleShot(0, this, [this] { emit Ready(name_, false, false); });
    return;
  }
  probePort_->setBaudRate(baud_);
  probePort_->clear();
  connect(probePort_.get(), &QSerialPort::readyRead, this, &BootloaderStarter::TakeProbeAnswer);
  if (probe_.begin) probe_.begin();
  probePort_->write(reinterpret_cast<const char*>(probe_.request.data()), static_cast<qint64>(probe_.request.size()));
  probeTimer_.start(kProbeMs);
}

void BootloaderStarter::TakeProbeAnswer() {
  if (!probePort_ || !probeTimer_.isActive()) return;
  const QByteArray bytes = probePort_->readAll();
  for (char c : bytes) {
    if (probe_.answered(static_cast<uint8_t>(c))) {
      ProbeDone(true);
      return;
    }
  }
}

void BootloaderStarter::ProbeDone(bool answered) {
  probeTimer_.stop();
  if (probePort_) {
    probePort_->disconnect(this);
    probePort_->close();
  }
  if (answered) {
    // Not from inside the probe port's own signal: the caller opens the port next.
    QTimer::singleShot(0, this, [this] { emit Ready(name_, false, false); });
    return;
  }
  before_ = PortsBeside(name_, lister_);
  QString why;
  TouchPort(name_, &why);
  deadline_ = NowMs() + followMs_;
  emit Touched(name_, why);
  timer_.start(kPollMs);
}

bool BootloaderStarter::Openable(const QString& port) const { return PortOpenable(port); }

void BootloaderStarter::Poll() {
  after_ = PortsBeside(name_, lister_);
  const bool there = QFileInfo::exists(namedPath_);
  if (!there) vanished_ = true;
  for (const QString& port : after_) {
    if (before_.contains(port) || port == namedPath_ || Claimed().contains(port)) continue;
    if (!Openable(port)) continue;  // not ready yet (udev still at it)
    timer_.stop();
    found_ = port;
    Claimed() << port;
    emit Ready(port, true, false);
    return;
  }
  if (vanished_ && there && Openable(name_)) {
    timer_.stop();
    emit Ready(name_, true, true);
    return;
  }
  if (NowMs() >= deadline_) {
    timer_.stop();
    emit NotFound(name_, followMs_);
  }
}

}  // namespace tarvex
