// The serial line both boards' tools use: frames at the sender's rate, as a receiver
// at its own rate takes them.

#include <gtest/gtest.h>

#include "UartLine.h"

namespace tarvex {
namespace {

const std::vector<uint8_t> kBytes{0x00, 0xFF, 0x55, 0xAA, 0x80, 0x01, 0x7F, 0xFE, 0x3C, 0xC3};

// Sends the bytes back to back at (1 + error) times the receiver's rate, from a start
// edge offset by phase (in receiver bits), and decodes the line once it is idle.
std::vector<UartFrame> Through(double error, double phase, int samples = 16) {
  const double receiverBit = 1000;
  UartLine line;
  double at = 50 * receiverBit + phase * receiverBit;
  for (uint8_t b : kBytes) {
    line.Send(at, receiverBit / (1 + error), b);
    at = line.Free();
  }
  std::vector<UartFrame> frames;
  line.Receive(at + 50 * receiverBit, receiverBit, samples, frames);
  return frames;
}

bool Clean(const std::vector<UartFrame>& frames) {
  if (frames.size() != kBytes.size()) return false;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].value != kBytes[i] || frames[i].frameError) return false;
  }
  return true;
}

TEST(UartLine, RatesWithinWhatTheReceiverTakesGiveTheBytesSentAtEveryPhase) {
  // +4.2 %: the next start bit begins before the stop bit's last sample and must
  // still be seen.
  for (double error : {0.0, 0.02, -0.02, 0.042, -0.045, -0.05}) {
    for (int k = 0; k < 16; ++k) {
      SCOPED_TRACE(testing::Message() << "error " << error << ", phase " << k << "/256 bit");
      EXPECT_TRUE(Clean(Through(error, k / 256.0)));
    }
  }
}

TEST(UartLine, RatesFurtherApartGarbleTheBytesOrEndThemInFrameErrors) {
  for (double error : {0.06, -0.07, 1.0, -0.5}) {
    SCOPED_TRACE(error);
    EXPECT_FALSE(Clean(Through(error, 0.3)));
  }
  // Too slow by a little: every value right, each stop bit read low.
  const std::vector<UartFrame> slow = Through(-0.056, 0.3);
  ASSERT_EQ(slow.size(), kBytes.size());
  bool anyFrameError = false;
  for (size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(slow[i].value, kBytes[i]);
    anyFrameError = anyFrameError || slow[i].frameError;
  }
  EXPECT_TRUE(anyFrameError);
}

TEST(UartLine, AStopBitHeldLowIsOneFrameErrorAndTheNextFrameAfterItsEdgeComesWhole) {
  UartLine line;
  line.Send(1000, 100, 0x00, false);  // a line held low through the stop bit
  line.Send(line.Free() + 100, 100, 0x42);
  std::vector<UartFrame> frames;
  line.Receive(1e9, 100, 16, frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].value, 0x00);
  EXPECT_TRUE(frames[0].frameError);
  EXPECT_EQ(frames[1].value, 0x42);
  EXPECT_FALSE(frames[1].frameError);
  EXPECT_LT(line.NextDone(100, 16), 0);
}

TEST(UartLine, FramesComeOnlyOnceTheReceiverHasSampledTheirStopBit) {
  UartLine line;
  line.Send(0, 100, 0x5A);
  std::vector<UartFrame> frames;
  line.Receive(940, 100, 16, frames);  // the stop bit's samples are at 950-962
  EXPECT_TRUE(frames.empty());
  const double done = line.NextDone(100, 16);
  EXPECT_GT(done, 940);
  EXPECT_LE(done, 1000);
  line.Receive(done, 100, 16, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].value, 0x5A);
}

TEST(UartLine, ReceiverTakesSaysWhatTheLineDoes) {
  for (double error : {-0.052, -0.045, 0.0, 0.045}) {
    EXPECT_TRUE(ReceiverTakes(115200 * (1 + error), 115200, 16)) << error;
  }
  for (double error : {-0.06, 0.047, 1.0}) EXPECT_FALSE(ReceiverTakes(115200 * (1 + error), 115200, 16)) << error;
  // Half the samples a bit, less room on the fast side.
  EXPECT_TRUE(ReceiverTakes(115200 * 1.035, 115200, 8));
  EXPECT_FALSE(ReceiverTakes(115200 * 1.045, 115200, 8));
}

TEST(UartLine, AFrameErrorReachesTheHostAsItsTtyPassesIt) {
  struct Case {
    TerminalSettings tty;
    std::vector<uint8_t> read;
  };
  const UartFrame bad{0x41, true, 0};
  for (const Case& c : {Case{{0, false, false, false}, {0x41}}, Case{{0, true, true, false}, {}},
                        Case{{0, true, false, true}, {0xFF, 0x00, 0x41}}, Case{{0, true, false, false}, {0x00}}}) {
    std::vector<uint8_t> out;
    AppendAsRead(bad, c.tty, out);
    EXPECT_EQ(out, c.read);
    out.clear();
    AppendAsRead(UartFrame{0x41, false, 0}, c.tty, out);
    EXPECT_EQ(out, std::vector<uint8_t>{0x41});
  }
}

}  // namespace
}  // namespace tarvex
