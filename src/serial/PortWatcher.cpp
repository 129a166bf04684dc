#include "PortWatcher.h"

#include <QFileInfo>
#include <QSocketNotifier>

#ifdef TARVEX_HAVE_UDEV
#include <libudev.h>
#endif

namespace tarvex {

PortWatcher::PortWatcher(PortLister* lister, QObject* parent)
    : QObject(parent), lister_(lister != nullptr ? lister : &systemLister_) {
  pollTimer_.setInterval(kPollIntervalMs);
  connect(&pollTimer_, &QTimer::timeout, this, &PortWatcher::Poll);
  settleTimer_.setSingleShot(true);
  settleTimer_.setInterval(kSettleMs);
  connect(&settleTimer_, &QTimer::timeout, this, &PortWatcher::PortsMayHaveChanged);
}

PortWatcher::~PortWatcher() { Stop(); }

PortWatcher::Mode PortWatcher::Start(bool forcePolling) {
  Stop();
  if (!forcePolling) {
    // Without a running udevd nobody relays the kernel's events: listen to them directly.
    const bool udevd = QFileInfo::exists(QStringLiteral("/run/udev/control"));
    if (StartUdev(udevd ? "udev" : "kernel")) {
      mode_ = udevd ? Mode::Udev : Mode::Kernel;
      return mode_;
    }
  }
  ListSerialPorts(*lister_, lastPorts_);
  pollTimer_.start();
  mode_ = Mode::Polling;
  return mode_;
}

void PortWatcher::Stop() {
  pollTimer_.stop();
  settleTimer_.stop();
  delete notifier_;
  notifier_ = nullptr;
#ifdef TARVEX_HAVE_UDEV
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
#endif
  monitor_ = nullptr;
  udev_ = nullptr;
  mode_ = Mode::Stopped;
}

void PortWatcher::Poll() {
  QStringList now;
  ListSerialPorts(*lister_, now);
  if (now != lastPorts_) {
    lastPorts_ = now;
    emit PortsMayHaveChanged();
  }
}

bool PortWatcher::StartUdev(const char* source) {
#ifdef TARVEX_HAVE_UDEV
  udev_ = udev_new();
  if (udev_ == nullptr) return false;
  monitor_ = udev_monitor_new_from_netlink(udev_, source);
  // Serial ports are tty devices; the USB side of an adapter follows them.
  if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    Stop();
    return false;
  }
  const int fd = udev_monitor_get_fd(monitor_);
  if (fd < 0) {
    Stop();
    return false;
  }
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &PortWatcher::OnUdevEvent);
  return true;
#else
  (void)source;
  return false;
#endif
}

void PortWatcher::OnUdevEvent() {
#ifdef TARVEX_HAVE_UDEV
  // Drain every pending event so the notifier does not fire again for them.
  while (struct udev_device* device = udev_monitor_receive_device(monitor_)) {
    udev_device_unref(device);
  }
#endif
  settleTimer_.start();
}

}  // namespace tarvex
