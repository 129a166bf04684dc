// The session's verdicts for both protocols from one table: what was asked, how the
// board behaves, and the failure kind and report that must come out. The session
// runs as the link runs it: served while bytes wait, woken when its time is up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "ScriptedTarget.h"
#include "Session.h"
#include "TempDir.h"

namespace tarvex {
namespace {

using stk500::test::FakeClock;
using stk500::test::ScriptedTarget;

// Our target, scripted: its bytes arrive as soon as the host has answered the last one.
class TarvexBoard : public BytePort {
 public:
  std::deque<uint8_t> script;
  bool vanishAfterScript = false;
  int Read(uint8_t* buffer, uint32_t maxBytes) override {
    uint32_t n = 0;
    while (n < maxBytes && !script.empty()) {
      buffer[n++] = script.front();
      script.pop_front();
    }
    return static_cast<int>(n);
  }
  bool WriteByte(uint8_t) override { return true; }
  void ClearError() override {}
};

class FakeTimer : public LinkTimer {
 public:
  void Arm(uint32_t ms) override { armed = ms; }
  void Cancel() override { armed.reset(); }
  std::optional<uint32_t> armed;
};

class Host : public SessionHost {
 public:
  bool PulseResetLine(ResetLine, uint32_t, std::string&) override { return true; }
  uint32_t LineBaud() const override { return 115200; }
};

class Recorder : public SessionListener {
 public:
  void TargetJudged(const TargetReport& r) override { reports.push_back(r); }
  void SessionEnded(Failure f, const std::string& m) override {
    ended = f;
    message = m;
  }
  std::vector<TargetReport> reports;
  std::optional<Failure> ended;
  std::string message;
};

struct Case {
  const char* name;
  Protocol protocol;
  std::function<void(SessionRequest&)> ask;
  std::function<void(TarvexBoard&, ScriptedTarget&)> board;
  bool lose = false;        // the port goes away once the script is out
  Failure ended;            // why the session ended
  bool reported;            // a target's report went out
  bool ok = false;          // and its verdict
  Failure failure = Failure::None;
};

std::string WriteHex(const std::string& dir) {
  const std::string path = dir + "/app.hex";
  std::ofstream out(path);
  out << ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
  return path;
}

class SessionVerdicts : public ::testing::TestWithParam<Case> {};

TEST_P(SessionVerdicts, EndAsTheBoardBehaves) {
  const Case& c = GetParam();
  const tarvex::test::TempDir folder("tarvex-session", &::testing::Test::HasFailure);
  const std::string& dir = folder.Path();
  ASSERT_FALSE(dir.empty());

  FakeClock clock;
  TarvexBoard ours;
  ScriptedTarget optiboot(*FindChip("m328p"));
  optiboot.clock = &clock;
  c.board(ours, optiboot);
  BytePort& port = c.protocol == Protocol::Tarvex ? static_cast<BytePort&>(ours) : optiboot;

  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, WriteHex(dir));
  FakeTimer timer;
  Host host;
  Recorder recorder;
  Session session(port, timer, clock, host, outputs, images);
  SessionRequest request;
  request.protocol = c.protocol;
  request.count = 1;
  request.silenceMs = 200;
  request.portName = "ttyTEST";
  c.ask(request);
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.LinkStarted();
  session.LinkOpened();

  for (int guard = 0; !recorder.ended && guard < 100000; ++guard) {
    const bool bytes = c.protocol == Protocol::Tarvex ? !ours.script.empty() : optiboot.HasOutput();
    if (bytes || session.HasWork()) {
      session.Serve();
      continue;
    }
    if (c.lose && ours.script.empty() && c.protocol == Protocol::Tarvex) {
      session.LinkStopped();
      session.PortLost(Failure::Vanished, "ttyTEST vanished");
      break;
    }
    ASSERT_TRUE(timer.armed) << "the session waits on nothing";
    clock.now += std::max<uint32_t>(*timer.armed, 1);
    session.TimeUp();
  }
  ASSERT_TRUE(recorder.ended) << c.name;
  EXPECT_EQ(*recorder.ended, c.ended) << c.name << ": " << recorder.message;
  ASSERT_EQ(recorder.reports.size(), c.reported ? 1u : 0u) << c.name;
  if (c.reported) {
    const TargetReport& r = recorder.reports[0];
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.failure, c.failure) << c.name << ": " << r.error;
    EXPECT_EQ(r.protocol, c.protocol == Protocol::Tarvex ? Protocol::Tarvex : Protocol::Stk500v1);
  }
}

const auto kNothing = [](SessionRequest&) {};
const auto kFlash = [](SessionRequest& r) { r.flash = true; };
std::function<void(TarvexBoard&, ScriptedTarget&)> Says(const std::string& bytes) {
  return [bytes](TarvexBoard& b, ScriptedTarget&) { b.script.assign(bytes.begin(), bytes.end()); };
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionVerdicts,
    ::testing::Values(
        // Ours: the target leads.
        Case{"ours: application runs", Protocol::Tarvex, kNothing, Says("A@"), false, Failure::None, true, true},
        Case{"ours: runs before the flash", Protocol::Tarvex, kFlash, Says("A@"), false, Failure::None, true, false,
             Failure::Incomplete},
        // It asked for the flash (64-byte pages), took the first page and fell silent.
        Case{"ours: silent mid-run", Protocol::Tarvex, kFlash, Says("AR(?"), false, Failure::Silent, true, false,
             Failure::Silent},
        // Bytes that never make a request (a board at another rate, noise) are no target.
        Case{"ours: codes but no request", Protocol::Tarvex, kFlash, Says("A"), false, Failure::NoTarget, false},
        Case{"ours: nobody", Protocol::Tarvex, kFlash, Says(""), false, Failure::NoTarget, false},
        Case{"ours: port lost", Protocol::Tarvex, kFlash, Says("A"), true, Failure::Vanished, true, false,
             Failure::Vanished},
        // STK500v1: the host leads.
        Case{"stk500v1: programmed and verified", Protocol::Stk500v1, kFlash, [](TarvexBoard&, ScriptedTarget&) {},
             false, Failure::None, true, true},
        Case{"stk500v1: no sync", Protocol::Stk500v1, kFlash,
             [](TarvexBoard&, ScriptedTarget& t) { t.ignoreSyncs = 99; }, false, Failure::NoTarget, false},
        Case{"stk500v1: wrong part", Protocol::Stk500v1, [](SessionRequest& r) { r.flash = true; r.part = "m168"; },
             [](TarvexBoard&, ScriptedTarget&) {}, false, Failure::None, true, false, Failure::WrongSignature},
        Case{"stk500v1: page reads back wrong", Protocol::Stk500v1, kFlash,
             [](TarvexBoard&, ScriptedTarget& t) { t.corruptFlashAt = 5; }, false, Failure::None, true, false,
             Failure::VerifyFailed},
        Case{"stk500v1: stops answering", Protocol::Stk500v1, kFlash,
             [](TarvexBoard&, ScriptedTarget& t) { t.silentAfter = 1; }, false, Failure::None, true, false,
             Failure::NoAnswer},
        Case{"stk500v1: write refused", Protocol::Stk500v1, kFlash,
             [](TarvexBoard&, ScriptedTarget& t) { t.failWriteAt = 0; }, false, Failure::None, true, false,
             Failure::BadAnswer},
        Case{"stk500v1: lock bits asked", Protocol::Stk500v1, [](SessionRequest& r) { r.lockBits = true; },
             [](TarvexBoard&, ScriptedTarget&) {}, false, Failure::Unsupported, false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The window's Protocol box changed while the port is open counts from the next board: a
// board of ours in progress ends as ours (no reset pulse, no sync into it), and Auto's
// listening gives way to ours at once.
TEST(SessionProtocolChange, CountsFromTheNextBoard) {
  struct CountingHost : Host {
    bool PulseResetLine(ResetLine, uint32_t, std::string&) override {
      ++pulses;
      return true;
    }
    int pulses = 0;
  };
  struct WrittenBoard : TarvexBoard {
    bool WriteByte(uint8_t byte) override {
      written.push_back(byte);
      return true;
    }
    std::vector<uint8_t> written;
  };
  for (const bool inProgress : {true, false}) {
    SCOPED_TRACE(inProgress ? "a board of ours in progress" : "Auto listening");
    FakeClock clock;
    WrittenBoard board;
    OutputModel outputs;
    ImageFiles images(outputs);
    FakeTimer timer;
    CountingHost host;
    Recorder recorder;
    Session session(board, timer, clock, host, outputs, images);
    SessionRequest request;
    request.protocol = inProgress ? Protocol::Tarvex : Protocol::Auto;
    request.count = 1;
    request.waitForNextBoard = true;
    session.SetRequest(request);
    session.SetListener(&recorder);
    session.LinkStarted();
    session.LinkOpened();
    const auto run = [&](uint32_t forMs) {
      const uint32_t until = clock.now + forMs;
      while (clock.now < until && !recorder.ended) {
        if (!board.script.empty() || session.HasWork()) {
          session.Serve();
          continue;
        }
        clock.now += std::min(timer.armed ? std::max<uint32_t>(*timer.armed, 1) : until, until - clock.now);
        session.TimeUp();
      }
    };
    if (inProgress) {
      const std::string asks = "AR(?";  // it asks for the flash
      board.script.assign(asks.begin(), asks.end());
      run(50);
      board.written.clear();
      session.ChangeProtocol(Protocol::Stk500v1);
      board.script.push_back('@');
      run(2000);
      ASSERT_EQ(recorder.reports.size(), 1u);
      EXPECT_TRUE(recorder.reports[0].ok) << recorder.reports[0].error;
      EXPECT_EQ(recorder.reports[0].protocol, Protocol::Tarvex);
    } else {
      run(100);
      session.ChangeProtocol(Protocol::Tarvex);
      run(2000);
    }
    EXPECT_EQ(host.pulses, 0);
    EXPECT_TRUE(board.written.empty()) << board.written.size() << " bytes went to the board";
  }
}

// The rate comes from what the target took, never above the line's ceiling, and
// there is none from the first few microseconds.
TEST(Progress, RateIsAcknowledgedBytesAtMostTheCeiling) {
  Progress p;
  p.Start("flash", "pages", 10, 0, 115200);
  p.Acknowledged(1, 131, 0);
  EXPECT_FALSE(p.Rate()) << "a reading from no time at all";
  EXPECT_FALSE(p.SecondsLeft());
  p.Acknowledged(2, 262, 100);
  EXPECT_FALSE(p.Rate()) << "under the shortest reading";
  p.Acknowledged(4, 524, 300);
  ASSERT_TRUE(p.Rate());
  EXPECT_NEAR(*p.Rate(), 524 / 0.3, 1);
  EXPECT_NEAR(*p.SecondsLeft(), 0.3 / 4 * 6, 1e-6);
  p.Acknowledged(10, 100000, 301);  // more than the line could have carried
  EXPECT_DOUBLE_EQ(*p.Rate(), 11520.0);
  EXPECT_NE(ProgressLine(p).find(" 11.2 KB/s "), std::string::npos) << ProgressLine(p);
}

// A host-led board that never answers: the advice names what to choose for each
// family of boards, in the words of the front end (options typed, or the window's boxes).
TEST(SessionAdvice, ABoardThatNeverSyncsGetsTheBoardFamiliesInTheFrontEndsWords) {
  struct Words {
    const char* name;
    SessionRequest request;
    std::vector<std::string> expected;
  };
  SessionRequest typed;
  for (const Words& w : std::vector<Words>{
           {"command line", typed,
            {"the older Nano, the Duemilanove, the Pro Mini and the Mega 1280: --protocol stk500v1 -b 57600",
             "the Diecimila, the NG and the ATmega8 boards: --protocol stk500v1 -b 19200",
             "the Mega 2560: --protocol stk500v2 -b 115200",
             "the Leonardo, the Micro and the Pro Micro: --protocol avr109 (a 1200-baud touch or a double press of "
             "the reset button starts the bootloader, whose port may have another name)",
             "the Nano Every and other UPDI boards"}},
           {"window", WindowRequest(),
            {"the older Nano, the Duemilanove, the Pro Mini and the Mega 1280: the Protocol box's STK500v1 at 57600 "
             "baud (the BaudRate box)",
             "the Mega 2560: the Protocol box's STK500v2 at 115200 baud (the BaudRate box)",
             "the Leonardo, the Micro and the Pro Micro: the Protocol box's AVR109 (a 1200-baud touch"}}}) {
    SCOPED_TRACE(w.name);
    FakeClock clock;
    ScriptedTarget silent(*FindChip("m328p"));
    silent.ignoreSyncs = 99;
    OutputModel outputs;
    ImageFiles images(outputs);
    FakeTimer timer;
    Host host;
    Recorder recorder;
    Session session(silent, timer, clock, host, outputs, images);
    SessionRequest request = w.request;
    request.protocol = Protocol::Stk500v1;
    request.waitForNextBoard = false;
    request.portName = "ttyTEST";
    session.SetRequest(request);
    session.SetListener(&recorder);
    session.LinkStarted();
    session.LinkOpened();
    for (int guard = 0; !recorder.ended && guard < 1000; ++guard) {
      if (silent.HasOutput()) {
        session.Serve();
        continue;
      }
      ASSERT_TRUE(timer.armed);
      clock.now += std::max<uint32_t>(*timer.armed, 1);
      session.TimeUp();
    }
    ASSERT_TRUE(recorder.ended);
    EXPECT_EQ(*recorder.ended, Failure::NoTarget);
    for (const std::string& e : w.expected) EXPECT_NE(recorder.message.find(e), std::string::npos) << recorder.message;
  }
}

// An AVR109 board speaks USB itself: no line resets it, and a board that never answers
// is asked about its bootloader and its port.
TEST(SessionAdvice, AnAvr109BoardIsNotPulsedAndASilentOneIsAskedWhetherItsBootloaderRuns) {
  class CountingHost : public Host {
   public:
    bool PulseResetLine(ResetLine, uint32_t, std::string&) override {
      ++pulses;
      return true;
    }
    int pulses = 0;
  };
  FakeClock clock;
  ScriptedTarget silent(*FindChip("m32u4"));
  silent.ignoreSyncs = 99;
  OutputModel outputs;
  ImageFiles images(outputs);
  FakeTimer timer;
  CountingHost host;
  Recorder recorder;
  Session session(silent, timer, clock, host, outputs, images);
  SessionRequest request;
  request.protocol = Protocol::Avr109;
  request.portName = "ttyACM1";
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.LinkStarted();
  session.LinkOpened();
  for (int guard = 0; !recorder.ended && guard < 1000; ++guard) {
    if (silent.HasOutput()) {
      session.Serve();
      continue;
    }
    ASSERT_TRUE(timer.armed);
    clock.now += std::max<uint32_t>(*timer.armed, 1);
    session.TimeUp();
  }
  ASSERT_TRUE(recorder.ended);
  EXPECT_EQ(host.pulses, 0);
  EXPECT_NE(recorder.message.find("no answer to the AVR109 sync after 6 tries: is the board in its bootloader (it "
                                  "stays there about 8 s after a 1200-baud touch or a double press of its reset "
                                  "button), and is this the bootloader's port (it often has another name than the "
                                  "sketch's)?"),
            std::string::npos)
      << recorder.message;
}

}  // namespace
}  // namespace tarvex
