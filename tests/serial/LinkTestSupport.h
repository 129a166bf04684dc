#pragma once
// An engine with nothing to program, on a SerialLink, and a way to let the event
// loop run until something has happened.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

#include "Engine.h"
#include "ImageSource.h"
#include "OutputModel.h"
#include "SerialLink.h"

namespace tarvex::test {

class NoImages : public ImageSource {
 public:
  LoadOutcome LoadFlashHex(FileAnnouncement, bool, uint32_t) override { return LoadOutcome::Skipped; }
  LoadOutcome LoadEepromHex(FileAnnouncement, bool) override { return LoadOutcome::Skipped; }
  const uint8_t* PageRecord(uint32_t) const override { return nullptr; }
  int32_t PageCount() const override { return 0; }
  const uint8_t* EepromRecord(uint32_t) const override { return nullptr; }
  uint32_t EepromRecordCount() const override { return 0; }
};

struct LinkedEngine {
  LinkedEngine() { link.SetEngine(&engine); }
  OutputModel outputs;
  NoImages images;
  SteadyClock clock;
  SerialLink link;
  Engine engine{link, clock, outputs, images};
};

// Runs the event loop until done() or timeoutMs; returns done(). The check runs
// every millisecond; the loop sleeps in between.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  check.start(1);
  loop.exec();
  return done();
}

// Lets the event loop run for ms with nothing else going on.
inline void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace tarvex::test
