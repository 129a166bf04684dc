#include <QFileInfo>
#include <QSocketNotifier>

#include <libudev.h>

#include "PortWatcher.h"

namespace tarvex {

PortWatcher::Mode PortWatcher::StartSystemWatch() {
  // Without a running udevd nobody relays the kernel's events: listen to them directly.
  const bool udevd = QFileInfo::exists(QStringLiteral("/run/udev/control"));
  udev_ = udev_new();
  if (udev_ == nullptr) return Mode::Stopped;
  monitor_ = udev_monitor_new_from_netlink(udev_, udevd ? "udev" : "kernel");
  // Serial ports are tty devices; the USB side of an adapter follows them.
  if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0 || udev_monitor_get_fd(monitor_) < 0) {
    StopSystemWatch();
    return Mode::Stopped;
  }
  notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &PortWatcher::OnUdevEvent);
  return udevd ? Mode::Udev : Mode::Kernel;
}

void PortWatcher::StopSystemWatch() {
  delete notifier_;
  notifier_ = nullptr;
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
  monitor_ = nullptr;
  udev_ = nullptr;
}

void PortWatcher::OnUdevEvent() {
  // Drain every pending event so the notifier does not fire again for them.
  while (struct udev_device* device = udev_monitor_receive_device(monitor_)) {
    udev_device_unref(device);
  }
  settleTimer_.start();
}

}  // namespace tarvex
