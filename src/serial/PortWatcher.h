#pragma once
// Tells when serial devices may have come or gone: the system's own events where
// PortWatcher_<platform>.cpp has them (Linux: a udev monitor, the "udev" source,
// or the "kernel" source where no udevd runs), else polling the port list.

#include <QObject>
#include <QStringList>
#include <QTimer>

#include "PortSelection.h"

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace tarvex {

class PortWatcher : public QObject {
  Q_OBJECT

 public:
  enum class Mode { Stopped, Udev, Kernel, Polling };

  static constexpr int kPollIntervalMs = 1000;
  // A device brings several events at once; they make one signal.
  static constexpr int kSettleMs = 100;

  // lister: what the polling fallback compares (the system's ports by default).
  explicit PortWatcher(PortLister* lister = nullptr, QObject* parent = nullptr);
  ~PortWatcher() override;

  // Starts watching; forcePolling skips udev.
  Mode Start(bool forcePolling = false);
  void Stop();
  Mode CurrentMode() const { return mode_; }

  // The polling fallback's check, callable directly.
  void Poll();

 signals:
  void PortsMayHaveChanged();

 private:
  // The platform's events; Mode::Stopped where there are none.
  Mode StartSystemWatch();
  void StopSystemWatch();
  void OnUdevEvent();

  PortLister* lister_;
  SystemPortLister systemLister_;
  Mode mode_ = Mode::Stopped;
  QTimer pollTimer_;
  QTimer settleTimer_;
  QStringList lastPorts_;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tarvex
