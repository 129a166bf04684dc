/*
 * Tries the platform's own events first and falls back to a timer that compares port lists. Events
 * are gathered by the single-shot settle timer, while a poll that finds a difference signals at
 * once.
 */
#include "PortWatcher.h"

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
    mode_ = StartSystemWatch();
    if (mode_ != Mode::Stopped) return mode_;
  }
  // The baseline is taken before the timer runs, so ports present at the start raise no signal.
  ListSerialPorts(*lister_, lastPorts_);
  pollTimer_.start();
  mode_ = Mode::Polling;
  return mode_;
}

void PortWatcher::Stop() {
  pollTimer_.stop();
  settleTimer_.stop();
  StopSystemWatch();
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

}  // namespace tarvex
