// A target that asks faster than it reads: the line's output buffer fills, and
// every answer must still arrive, in order, on a port that stays open.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "LinkTestSupport.h"
#include "SerialLink.h"
#include "TestPty.h"

namespace tarvex {
namespace {

using test::LinkedEngineWith;
using test::PagedImages;
using test::RunFor;
using test::TestPty;

constexpr int32_t kPages = 504;

struct FloodCase {
  const char* name;
  char ack;         // what follows "(" "?": "-" asks for page 0 again, "~" for the next page
  int count;
  int stallMs;      // the target reads nothing for this long
};

class LinkUnderBackPressure : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LinkUnderBackPressure, KeepsEveryByteInOrderAndStaysOpen) {
  const FloodCase& c = GetParam();
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  LinkedEngineWith<PagedImages> e(kPages);
  e.engine.SetFlashEnabled(true);
  QSignalSpy vanished(&e.link, &SerialLink::PortVanished);
  ASSERT_TRUE(test::OpenLink(e.link, e.engine, QString::fromStdString(pty.Path()), 115200));

  // Page size 256, flash wanted, ready, then the whole flood in one write.
  std::vector<uint8_t> request = {'T', '(', '?'};
  request.insert(request.end(), static_cast<size_t>(c.count), static_cast<uint8_t>(c.ack));
  pty.Send(request);
  RunFor(c.stallMs);

  std::vector<uint8_t> expected;
  const auto page = [&](int32_t k) {
    const auto bytes = e.images.PageOnTheWire(k);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  };
  page(0);
  for (int i = 1; i <= c.count; ++i) {
    if (c.ack == '-') {
      page(0);
    } else if (i < kPages) {
      page(i);
    } else {
      expected.push_back(0xFF);
      expected.push_back(0xFF);
      break;
    }
  }

  std::vector<uint8_t> got;
  test::RunUntil(
      [&] {
        const auto more = pty.Receive(expected.size() - got.size(), 0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= expected.size() || vanished.size() > 0;
      },
      10000);
  RunFor(20);
  const auto rest = pty.Receive(1, 0);
  got.insert(got.end(), rest.begin(), rest.end());

  EXPECT_EQ(vanished.size(), 0) << vanished.value(0).value(1).toString().toStdString();
  EXPECT_TRUE(e.link.IsOpen());
  EXPECT_TRUE(e.link.HandleOpen());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes arrived out of order";
}

INSTANTIATE_TEST_SUITE_P(Floods, LinkUnderBackPressure,
                         ::testing::Values(FloodCase{"HundredRepeatsOfPage0", '-', 100, 500},
                                           FloodCase{"AllPagesAcknowledgedAtOnce", '~', kPages, 500}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex
