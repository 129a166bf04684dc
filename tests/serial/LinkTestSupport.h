#pragma once
// An engine with nothing to program, on a SerialLink, and a way to let the event
// loop run until something has happened.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "TarvexEngine.h"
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

// A flash image of pageCount pages, laid out for whatever page size is asked;
// every byte tells its page and offset, so a reordered or lost byte shows.
class PagedImages : public NoImages {
 public:
  explicit PagedImages(int32_t pageCount) : pageCount_(pageCount), table_(kPageLimit) {}
  LoadOutcome LoadFlashHex(FileAnnouncement, bool flashEnabled, uint32_t pageSize) override {
    if (!flashEnabled || pageSize == 0) return LoadOutcome::Skipped;
    for (int32_t k = 0; k < pageCount_; ++k) {
      auto& r = table_[static_cast<size_t>(k)];
      r[0] = static_cast<uint8_t>(k >> 8);
      r[1] = static_cast<uint8_t>(k);
      for (uint32_t i = 0; i < pageSize; ++i) r[2 + i] = static_cast<uint8_t>(k * 7 + i);
    }
    pageSize_ = pageSize;
    return LoadOutcome::Read;
  }
  const uint8_t* PageRecord(uint32_t index) const override { return table_[index].data(); }
  int32_t PageCount() const override { return pageCount_; }

  // What the wire carries for page k: its record and the sum of its data.
  std::vector<uint8_t> PageOnTheWire(int32_t k) const {
    const auto& r = table_[static_cast<size_t>(k)];
    std::vector<uint8_t> bytes(r.begin(), r.begin() + pageSize_ + 2);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < pageSize_; ++i) sum = static_cast<uint8_t>(sum + r[2 + i]);
    bytes.push_back(sum);
    return bytes;
  }

 private:
  int32_t pageCount_;
  uint32_t pageSize_ = 0;
  std::vector<std::array<uint8_t, kPageRecordSize>> table_;
};

template <typename Images = NoImages>
struct LinkedEngineWith {
  template <typename... Args>
  explicit LinkedEngineWith(Args&&... args) : images(std::forward<Args>(args)...) { link.SetClient(&engine); }
  OutputModel outputs;
  Images images;
  SteadyClock clock;
  SerialLink link;
  TarvexEngine engine{link, clock, outputs, images};
};
using LinkedEngine = LinkedEngineWith<>;

// Opens the port as the port selection does: on success the link is in use.
inline bool OpenLink(SerialLink& link, TarvexEngine& engine, const QString& name, int32_t baud) {
  if (!link.OpenPort(name, baud)) return false;
  engine.LinkOpened();
  return true;
}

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
