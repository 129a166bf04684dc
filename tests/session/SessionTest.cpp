// The session's verdicts for both protocols from one table: what was asked, how the
// board behaves, and the failure kind and report that must come out. The session
// runs as the link runs it: served while bytes wait, woken when its time is up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "ScriptedTarget.h"
#include "HexFile.h"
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
  bool WriteByte(uint8_t byte) override {
    written.push_back(byte);
    return true;
  }
  void ClearError() override {}
  std::vector<uint8_t> written;
};

class FakeTimer : public LinkTimer {
 public:
  void Arm(uint32_t ms) override { armed = ms; }
  void Cancel() override { armed.reset(); }
  std::optional<uint32_t> armed;
};

// Reopens the line at once, for the session set here.
class Host : public SessionHost {
 public:
  bool PulseResetLine(ResetLine, uint32_t, std::string&) override { return true; }
  uint32_t LineBaud() const override { return baud; }
  void ReopenLine(uint32_t rate) override {
    baud = rate;
    reopens.push_back(rate);
    if (session != nullptr) session->LineReopened(true, std::string());
  }
  uint32_t baud = 115200;
  std::vector<uint32_t> reopens;
  Session* session = nullptr;
};

class Recorder : public SessionListener {
 public:
  void TargetJudged(const TargetReport& r) override { reports.push_back(r); }
  // Every step of a transfer counts one item more than the last: never one ahead.
  void ProgressChanged(const Progress& p, bool milestone) override {
    if (milestone && !p.Finished()) {
      nextItem = 1;
      return;
    }
    if (milestone) return;
    if (p.Done() != nextItem) {
      skips += p.What() + " at " + std::to_string(p.Done()) + " of " + std::to_string(p.Items()) +
               " where " + std::to_string(nextItem) + " were done; ";
    }
    nextItem = p.Done() + 1;
  }
  void SessionEnded(Failure f, const std::string& m) override {
    ended = f;
    message = m;
  }
  std::vector<TargetReport> reports;
  uint32_t nextItem = 1;
  std::string skips;
  std::optional<Failure> ended;
  std::string message;
};

// Runs the session until it ends, at most turns steps: the board's bytes served while
// it has any, else the clock moved on to the session's next timer.
void RunUntilEnded(Session& session, FakeTimer& timer, FakeClock& clock, const Recorder& recorder,
                   const std::function<bool()>& hasBytes, int turns = 100000) {
  for (int guard = 0; !recorder.ended && guard < turns; ++guard) {
    if (hasBytes()) {
      session.Serve();
      continue;
    }
    ASSERT_TRUE(timer.armed) << "the session waits on nothing";
    clock.now += std::max<uint32_t>(*timer.armed, 1);
    session.TimeUp();
  }
}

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
  bool verified = false;    // host-led: the report says every page was read back equal
  const char* eepromFile = ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n";
};

// The test's name and what sets it apart, instead of the bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// Bytes 0 to 15 at address 0: one page.
std::string WriteHex(const std::string& dir) {
  const std::string path = dir + "/app.hex";
  std::ofstream out(path);
  out << ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
  return path;
}

// Three pages of a 128-byte-page chip.
std::string WriteThreePageHex(const std::string& dir) {
  const std::string path = dir + "/app.hex";
  tarvex::test::WriteHexFrom0(path, tarvex::test::Pattern(300, 1));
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
  images.NameFile(ImageKind::Flash, WriteThreePageHex(dir));
  std::ofstream(dir + "/data.hex") << c.eepromFile;
  images.NameFile(ImageKind::Eeprom, dir + "/data.hex");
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
    EXPECT_EQ(r.verified.value_or(false), c.verified) << c.name;
  }
  EXPECT_EQ(recorder.skips, "") << c.name;
}

const auto kNothing = [](SessionRequest&) {};
const auto kFlash = [](SessionRequest& r) { r.flash = true; };
const auto kFlashAndEeprom = [](SessionRequest& r) { r.flash = r.eeprom = true; };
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
        // An ATmega168 (128-byte pages) takes the three pages, then runs.
        Case{"ours: flash programmed", Protocol::Tarvex, kFlash, Says("HScm1(?~~~@"), false, Failure::None, true,
             true},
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
             false, Failure::None, true, true, Failure::None, true},
        Case{"stk500v1: flash and EEPROM verified", Protocol::Stk500v1, kFlashAndEeprom,
             [](TarvexBoard&, ScriptedTarget&) {}, false, Failure::None, true, true, Failure::None, true},
        // The window re-reads its files for every board: one broken since is no empty EEPROM.
        Case{"stk500v1: EEPROM file broken", Protocol::Stk500v1, kFlashAndEeprom,
             [](TarvexBoard&, ScriptedTarget&) {}, false, Failure::None, true, false, Failure::Image, false,
             ":10000000010203\n:00000001FF\n"},
        Case{"stk500v1: EEPROM file empty of data", Protocol::Stk500v1, kFlashAndEeprom,
             [](TarvexBoard&, ScriptedTarget&) {}, false, Failure::None, true, false, Failure::Image, false,
             ""},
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

// A device code of the extension this host has no chip for is ours under Auto (no reset
// pulse, no sync), gets one notice for each target that sends it, and names the report.
TEST(SessionUnknownDevice, IsOursNoticedOnceATargetAndNamesTheReport) {
  struct Noticing : Recorder {
    void Notice(const std::string& text) override { notices.push_back(text); }
    std::vector<std::string> notices;
  };
  struct CountingHost : Host {
    bool PulseResetLine(ResetLine, uint32_t, std::string&) override {
      ++pulses;
      return true;
    }
    int pulses = 0;
  };
  FakeClock clock;
  TarvexBoard board;
  const std::string says = "\x8FR\x8F@\x8FR@";  // a repeated code, "@", then the next board
  board.script.assign(says.begin(), says.end());
  OutputModel outputs;
  ImageFiles images(outputs);
  FakeTimer timer;
  CountingHost host;
  Noticing recorder;
  Session session(board, timer, clock, host, outputs, images);
  SessionRequest request;
  request.protocol = Protocol::Auto;
  request.count = 2;
  request.portName = "ttyTEST";
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.LinkStarted();
  session.LinkOpened();
  RunUntilEnded(session, timer, clock, recorder, [&] { return !board.script.empty() || session.HasWork(); });
  ASSERT_TRUE(recorder.ended);
  EXPECT_EQ(*recorder.ended, Failure::None) << recorder.message;
  EXPECT_EQ(host.pulses, 0);
  const std::string notice =
      "ttyTEST: Unknown device code 0x8F: this Tarvex does not know the chip; it is served by the sizes the target "
      "reports";
  EXPECT_EQ(recorder.notices, (std::vector<std::string>{notice, notice}));
  ASSERT_EQ(recorder.reports.size(), 2u);
  for (const TargetReport& r : recorder.reports) {
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.protocol, Protocol::Tarvex);
    EXPECT_EQ(r.device, "Unknown (0x8F)");
  }
}

// Host-led boards one after another on a port that stays: after each board the next is
// reset and synced with again until one answers, within the silence. The host pulses
// the line, or reopens a port that has none.
TEST(SessionBoardAfterBoard, ResetsTheNextBoardUntilOneAnswersWithinTheSilence) {
  struct BenchHost : Host {
    bool PulseResetLine(ResetLine, uint32_t, std::string& why) override {
      ++pulses;
      if (!lines) why = "no line";
      if (lines) OnReset();
      return lines;
    }
    void ReopenLine(uint32_t rate) override {
      ++reopens;
      OnReset();
      Host::ReopenLine(rate);
    }
    // Which resets find a board: by the count of resets so far.
    void OnReset() {
      ++resets;
      if (target) target->ignoreSyncs = absentFrom && resets >= absentFrom ? 99 : resets == missAt ? 99 : 0;
    }
    bool lines = true;
    ScriptedTarget* target = nullptr;
    int resets = 0, pulses = 0, reopens = 0;
    int missAt = 0;      // this reset reaches no bootloader (an empty fixture, an application starting)
    int absentFrom = 0;  // from this reset on nothing answers
  };
  struct Bench {
    const char* name;
    int count;
    bool lines;
    int missAt, absentFrom;
    size_t boards;
    Failure ended;
    std::string message;
    int pulses, reopens;
  };
  const tarvex::test::TempDir folder("tarvex-session", &::testing::Test::HasFailure);
  for (const Bench& b : std::vector<Bench>{
           {"three boards, one reset missed", 3, true, 3, 0, 3, Failure::None, "", 4, 0},
           {"a port without the line: reopened", 3, false, 0, 0, 3, Failure::None, "", 3, 2},
           {"no second board", 3, true, 0, 2, 1, Failure::NoFurtherTarget,
            "no further target answered on ttyTEST within 5 s (1 of 3 served): is the next board reset?", -1, 0},
           {"-n 0 until none answers", 0, true, 0, 3, 2, Failure::None, "ttyTEST: no further target within 5 s, 2 served",
            -1, 0}}) {
    SCOPED_TRACE(b.name);
    FakeClock clock;
    ScriptedTarget board(*FindChip("m328p"));
    board.clock = &clock;
    OutputModel outputs;
    ImageFiles images(outputs);
    images.NameFile(ImageKind::Flash, WriteHex(folder.Path()));
    FakeTimer timer;
    BenchHost host;
    host.lines = b.lines;
    host.missAt = b.missAt;
    host.absentFrom = b.absentFrom;
    Recorder recorder;
    Session session(board, timer, clock, host, outputs, images);
    host.target = &board;
    host.session = &session;
    SessionRequest request;
    request.protocol = Protocol::Stk500v1;
    request.flash = true;
    request.count = b.count;
    request.silenceMs = 5000;
    request.portName = "ttyTEST";
    session.SetRequest(request);
    session.SetListener(&recorder);
    session.LinkStarted();
    session.LinkOpened();
    RunUntilEnded(session, timer, clock, recorder, [&] { return board.HasOutput(); });
    ASSERT_TRUE(recorder.ended);
    EXPECT_EQ(*recorder.ended, b.ended) << recorder.message;
    EXPECT_EQ(recorder.message, b.message);
    ASSERT_EQ(recorder.reports.size(), b.boards);
    for (size_t k = 0; k < b.boards; ++k) {
      EXPECT_TRUE(recorder.reports[k].ok) << recorder.reports[k].error;
      EXPECT_EQ(recorder.reports[k].number, static_cast<int>(k + 1));
    }
    if (b.pulses >= 0) {
      EXPECT_EQ(host.pulses, b.pulses);
    }
    EXPECT_EQ(host.reopens, b.reopens);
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
    RunUntilEnded(session, timer, clock, recorder, [&] { return silent.HasOutput(); }, 1000);
    ASSERT_TRUE(recorder.ended);
    EXPECT_EQ(*recorder.ended, Failure::NoTarget);
    for (const std::string& e : w.expected) EXPECT_NE(recorder.message.find(e), std::string::npos) << recorder.message;
  }
}

// An STK500v1 bootloader at one rate on a line the host may set to another: bytes
// at a wrong rate reach it as garbage, which leaves it deaf (as ATmegaBOOT, which then
// starts its application) until the next reset, which the port's reopening gives.
class RateBoard : public BytePort {
 public:
  RateBoard(ScriptedTarget& target, const Host& host, uint32_t baud) : target_(target), host_(host), baud_(baud) {}
  int Read(uint8_t* buffer, uint32_t maxBytes) override { return Hears() ? target_.Read(buffer, maxBytes) : 0; }
  bool WriteByte(uint8_t byte) override {
    written[host_.baud].push_back(byte);
    if (host_.baud != baud_) deaf_ = true;
    return Hears() ? target_.WriteByte(byte) : true;
  }
  void ClearError() override {}
  void Flush() override {
    if (Hears()) target_.Flush();
  }
  bool HasOutput() { return Hears() && target_.HasOutput(); }
  void Reset() { deaf_ = false; }
  std::map<uint32_t, std::vector<uint8_t>> written;  // by the line's rate

 private:
  bool Hears() const { return !deaf_ && host_.baud == baud_; }
  ScriptedTarget& target_;
  const Host& host_;
  uint32_t baud_;
  bool deaf_ = false;
};

struct Notices : Recorder {
  void Notice(const std::string& text) override { notices.push_back(text); }
  std::vector<std::string> notices;
};

// Auto finds the rate among the table's, resetting the board (the port opened again)
// for each new rate; what it writes before it is in sync is syncs and nothing else, and
// the report carries what it found.
TEST(SessionAuto, FindsTheBootloadersRateAndWritesNothingButSyncs) {
  std::vector<uint8_t> syncs;  // every sync of every protocol probed, as the codecs spell them
  for (Protocol protocol : {Protocol::Stk500v1, Protocol::Stk500v2}) {
    hostled::Stk500v1Codec v1;
    hostled::Stk500v2Codec v2;
    hostled::Codec& codec = protocol == Protocol::Stk500v1 ? static_cast<hostled::Codec&>(v1) : v2;
    codec.Begin();
    hostled::Request sync;
    codec.Encode(sync, syncs);
  }
  const auto onlySyncs = [&](const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [&](uint8_t b) { return std::find(syncs.begin(), syncs.end(), b) != syncs.end(); });
  };
  struct Rate {
    uint32_t baud;
    std::vector<uint32_t> reopens;
  };
  for (const Rate& c : std::vector<Rate>{{115200, {}}, {57600, {57600}}, {19200, {57600, 19200}}}) {
    SCOPED_TRACE(std::to_string(c.baud) + " baud");
    const tarvex::test::TempDir folder("tarvex-auto", &::testing::Test::HasFailure);
    FakeClock clock;
    ScriptedTarget stk(*FindChip("m328p"));
    stk.clock = &clock;
    Host host;
    RateBoard board(stk, host, c.baud);
    OutputModel outputs;
    ImageFiles images(outputs);
    images.NameFile(ImageKind::Flash, WriteHex(folder.Path()));
    FakeTimer timer;
    Recorder recorder;
    Session session(board, timer, clock, host, outputs, images);
    host.session = &session;
    SessionRequest request;
    request.protocol = Protocol::Auto;
    request.flash = true;
    request.portName = "ttyTEST";
    session.SetRequest(request);
    session.SetListener(&recorder);
    session.LinkStarted();
    session.LinkOpened();
    size_t reopensSeen = 0;
    for (int guard = 0; !recorder.ended && guard < 100000; ++guard) {
      if (host.reopens.size() != reopensSeen) {
        reopensSeen = host.reopens.size();
        board.Reset();
      }
      if (board.HasOutput() || session.HasWork()) {
        session.Serve();
        continue;
      }
      ASSERT_TRUE(timer.armed) << "the session waits on nothing";
      clock.now += std::max<uint32_t>(*timer.armed, 1);
      session.TimeUp();
    }
    ASSERT_TRUE(recorder.ended);
    EXPECT_EQ(*recorder.ended, Failure::None) << recorder.message;
    EXPECT_EQ(host.reopens, c.reopens);
    for (const auto& [baud, bytes] : board.written) {
      if (baud == c.baud) continue;
      EXPECT_FALSE(bytes.empty());
      EXPECT_TRUE(onlySyncs(bytes)) << "at " << baud << " baud the board got more than syncs";
    }
    ASSERT_EQ(recorder.reports.size(), 1u);
    const TargetReport& r = recorder.reports[0];
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.protocol, Protocol::Stk500v1);
    ASSERT_TRUE(r.foundBaud);
    EXPECT_EQ(*r.foundBaud, c.baud);
    EXPECT_EQ(stk.flash[1], 0x01) << "the flash was not written";
    const std::string line = ReportLine("ttyTEST", r);
    EXPECT_NE(line.find("ttyTEST: target 1: OK: ATmega328P, found STK500v1 at " + std::to_string(c.baud) +
                        " baud, flash 1 page of 128 bytes, verified, "),
              std::string::npos)
        << line;
    const std::string json = ReportJson("ttyTEST", r);
    EXPECT_NE(json.find("\"protocol\":\"stk500v1\",\"baud\":" + std::to_string(c.baud) + ","), std::string::npos)
        << json;
  }
}

// Nothing answers any try: the message lists what was tried, and the board is left as it was.
TEST(SessionAuto, NoBootloaderAnswersAnyTry) {
  FakeClock clock;
  ScriptedTarget silent(*FindChip("m328p"));
  silent.ignoreSyncs = 99;
  OutputModel outputs;
  ImageFiles images(outputs);
  FakeTimer timer;
  Host host;
  Recorder recorder;
  Session session(silent, timer, clock, host, outputs, images);
  host.session = &session;
  SessionRequest request;
  request.protocol = Protocol::Auto;
  request.portName = "ttyTEST";
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.LinkStarted();
  session.LinkOpened();
  RunUntilEnded(session, timer, clock, recorder, [&] { return silent.HasOutput(); }, 1000);
  ASSERT_TRUE(recorder.ended);
  EXPECT_EQ(*recorder.ended, Failure::NoTarget);
  EXPECT_EQ(recorder.message.rfind(
                "ttyTEST: no bootloader answered --protocol auto's tries (ours listened for at 115200 baud for 0.5 s, "
                "STK500v1 at 115200 baud, STK500v2 at 115200 baud, STK500v1 at 57600 baud, STK500v1 at 19200 baud, "
                "AVR109 at 19200 baud): "
                "was the board reset (by the DTR pulse or the port's open, or press its reset as the tries begin), "
                "and does it carry one of these bootloaders? By board: the Uno",
                0),
            0u)
      << recorder.message;
  EXPECT_EQ(silent.CountOf(0x64), 0) << "a page was written";
  EXPECT_EQ(host.reopens, (std::vector<uint32_t>{57600, 19200}));
}

// Ours, when no protocol was chosen: a board that has said nothing for the time asked
// gets the advice for an Arduino-class board once, and the session goes on waiting;
// a target of ours that speaks, or a front end that asks for none, gets no such word.
TEST(SessionArduinoHint, SaidOnceWhenNoTargetOfOursSpeaks) {
  struct HintCase {
    const char* name;
    SessionRequest request;
    std::string script;
    std::vector<std::string> expected;
  };
  SessionRequest cli;
  cli.arduinoHintMs = 3000;
  SessionRequest none;
  const std::string cliText =
      "no target of ours has spoken on ttyTEST within 3 s. An Arduino-class board (Uno, Nano, Pro Mini, Mega and "
      "their clones) does not speak first: its bootloader waits to be asked. For such a board use --protocol auto, "
      "which finds its protocol and rate; still waiting for a target of ours";
  const std::string windowText =
      "no target of ours has spoken on ttyTEST within 3 s. An Arduino-class board (Uno, Nano, Pro Mini, Mega and "
      "their clones) does not speak first: its bootloader waits to be asked. For such a board use the Protocol box's "
      "Auto, which finds its protocol and rate; still waiting for a target of ours";
  for (const HintCase& c : std::vector<HintCase>{{"command line, nobody", cli, "", {cliText}},
                                                 {"window, noise only", WindowRequest(), "\x55\xAA", {windowText}},
                                                 {"a target of ours asks", cli, "AR(?", {}},
                                                 {"not asked for", none, "", {}}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TarvexBoard board;
    board.script.assign(c.script.begin(), c.script.end());
    OutputModel outputs;
    ImageFiles images(outputs);
    FakeTimer timer;
    Host host;
    Notices recorder;
    Session session(board, timer, clock, host, outputs, images);
    SessionRequest request = c.request;
    request.protocol = Protocol::Tarvex;
    request.silenceMs = 30000;
    request.portName = "ttyTEST";
    session.SetRequest(request);
    session.SetListener(&recorder);
    session.LinkStarted();
    session.LinkOpened();
    while (clock.now < 10000 && !recorder.ended) {
      if (!board.script.empty() || session.HasWork()) {
        session.Serve();
        continue;
      }
      ASSERT_TRUE(timer.armed);
      clock.now += std::min<uint32_t>(std::max<uint32_t>(*timer.armed, 1), 10000);
      session.TimeUp();
    }
    EXPECT_FALSE(recorder.ended) << "the session stopped waiting: " << recorder.message;
    EXPECT_EQ(recorder.notices, c.expected);
    if (!c.expected.empty()) {
      EXPECT_NE(std::find(outputs.Messages().begin(), outputs.Messages().end(), c.expected[0]), outputs.Messages().end())
          << "not in the log";
    }
  }
}

// The bench's book: asked before the board's first byte, given the images as they
// will go, and its number in the page that is sent; a book that cannot begin the
// board leaves it untouched and stops the session.
class FakeBook : public BoardBook {
 public:
  std::optional<SerialPlace> place = SerialPlace{Memory::Flash, 0x10, 2};
  bool refuse = false;
  std::function<size_t()> writtenSoFar;
  std::vector<size_t> writtenAtBegin;
  std::vector<BoardStart> starts;
  std::vector<TargetReport> ends;
  std::optional<SerialPlace> Place() const override { return place; }
  bool BoardBegins(const BoardStart& start, BoardNumber& number, std::string& why) override {
    starts.push_back(start);
    writtenAtBegin.push_back(writtenSoFar());
    if (refuse) {
      why = "cannot write the production log log.jsonl: No space left on device";
      return false;
    }
    number.bytes = {0xA5, 0x5A};
    number.text = "42";
    return true;
  }
  bool BoardEnds(const TargetReport& report, std::string& why) override {
    ends.push_back(report);
    if (!finishes) why = "cannot write the production log log.jsonl: Input/output error";
    return finishes;
  }
  bool finishes = true;
};

TEST(SessionBook, NumbersTheBoardBeforeItsFirstPageOrTouchesNothing) {
  for (const Protocol protocol : {Protocol::Tarvex, Protocol::Stk500v1}) {
    for (const bool refuse : {false, true}) {
      SCOPED_TRACE(std::string(RowOf(protocol).name) + (refuse ? ", refused" : ", numbered"));
      const tarvex::test::TempDir folder("tarvex-book", &::testing::Test::HasFailure);
      FakeClock clock;
      TarvexBoard ours;
      ours.script.assign({'A', 'R', '(', '?', '~', '@'});  // 64-byte pages; one page, then its end
      ScriptedTarget optiboot(*FindChip("m328p"));
      optiboot.clock = &clock;
      const bool host = protocol != Protocol::Tarvex;
      BytePort& port = host ? static_cast<BytePort&>(optiboot) : ours;
      OutputModel outputs;
      ImageFiles images(outputs);
      images.NameFile(ImageKind::Flash, WriteHex(folder.Path()));
      FakeTimer timer;
      Host link;
      Recorder recorder;
      FakeBook book;
      book.refuse = refuse;
      book.writtenSoFar = [&] { return host ? static_cast<size_t>(optiboot.CountOf(hostled::stk500v1::kProgPage)) : ours.written.size(); };
      Session session(port, timer, clock, link, outputs, images);
      SessionRequest request;
      request.protocol = protocol;
      request.flash = true;
      request.count = 1;
      request.silenceMs = 200;
      request.portName = "ttyTEST";
      session.SetRequest(request);
      session.SetListener(&recorder);
      session.SetBook(&book);
      session.LinkStarted();
      session.LinkOpened();
      RunUntilEnded(session, timer, clock, recorder, [&] { return (host ? optiboot.HasOutput() : !ours.script.empty()) || session.HasWork(); });
      ASSERT_EQ(book.starts.size(), 1u);
      EXPECT_EQ(book.writtenAtBegin[0], 0u) << "a page went out before the board's record was begun";
      // The images as they will go, the number's bytes still erased: the book writes them in.
      ASSERT_GE(book.starts[0].flashImage.size(), 0x12u);
      EXPECT_EQ(book.starts[0].flashImage[0x0F], 0x0F);
      EXPECT_EQ(book.starts[0].flashImage[0x10], 0xFF);
      EXPECT_EQ(book.starts[0].chip, host ? "ATmega328P" : "ATmega8");  // ours: "A" is the ATmega8
      ASSERT_EQ(recorder.reports.size(), 1u);
      if (refuse) {
        EXPECT_FALSE(recorder.reports[0].ok);
        EXPECT_EQ(recorder.reports[0].failure, Failure::Output);
        EXPECT_NE(recorder.reports[0].error.find("No space left on device"), std::string::npos) << recorder.reports[0].error;
        EXPECT_TRUE(book.ends.empty());
        if (host) {
          EXPECT_EQ(optiboot.CountOf(hostled::stk500v1::kProgPage), 0);
        } else {
          EXPECT_EQ(ours.written, (std::vector<uint8_t>{0xFF, 0xFF}));  // nothing to program
          EXPECT_EQ(*recorder.ended, Failure::Output);
        }
        continue;
      }
      EXPECT_TRUE(recorder.reports[0].ok) << recorder.reports[0].error;
      EXPECT_EQ(recorder.reports[0].serial, "42");
      ASSERT_EQ(book.ends.size(), 1u);
      EXPECT_TRUE(book.ends[0].ok);
      if (host) {
        EXPECT_EQ(optiboot.flash[0x10], 0xA5);
        EXPECT_EQ(optiboot.flash[0x11], 0x5A);
        EXPECT_EQ(optiboot.flash[0x0F], 0x0F);
      } else {
        // Page 0: two address bytes, 64 data bytes, the checksum over the data.
        ASSERT_GE(ours.written.size(), 67u);
        EXPECT_EQ(ours.written[2 + 0x10], 0xA5);
        EXPECT_EQ(ours.written[2 + 0x11], 0x5A);
        uint8_t sum = 0;
        for (int i = 2; i < 66; ++i) sum = static_cast<uint8_t>(sum + ours.written[i]);
        EXPECT_EQ(ours.written[66], sum);
      }
    }
  }
}

// Host-led boards one after another: each next board's record is begun before its
// first page, and the page carries that board's own number, not the first board's.
TEST(SessionBook, EachNextHostLedBoardIsBegunAndNumberedAfresh) {
  struct BenchHost : Host {
    bool PulseResetLine(ResetLine, uint32_t, std::string&) override { return true; }
  };
  struct CountingBook : FakeBook {
    ScriptedTarget* board = nullptr;
    uint8_t next = 0x30;
    std::vector<uint8_t> given;     // the number's first byte, board by board
    std::vector<uint8_t> received;  // what the board's flash held there as it was judged
    bool BoardBegins(const BoardStart& start, BoardNumber& number, std::string& why) override {
      FakeBook::BoardBegins(start, number, why);
      number.bytes = {next, static_cast<uint8_t>(~next)};
      number.text = std::to_string(next);
      given.push_back(next++);
      return true;
    }
    bool BoardEnds(const TargetReport& report, std::string& why) override {
      received.push_back(board->flash[0x10]);
      EXPECT_EQ(board->flash[0x11], static_cast<uint8_t>(~received.back()));
      return FakeBook::BoardEnds(report, why);
    }
  };
  const tarvex::test::TempDir folder("tarvex-book", &::testing::Test::HasFailure);
  FakeClock clock;
  ScriptedTarget optiboot(*FindChip("m328p"));
  optiboot.clock = &clock;
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, WriteHex(folder.Path()));
  FakeTimer timer;
  BenchHost host;
  Recorder recorder;
  CountingBook book;
  book.board = &optiboot;
  book.writtenSoFar = [&] { return static_cast<size_t>(optiboot.CountOf(hostled::stk500v1::kProgPage)); };
  Session session(optiboot, timer, clock, host, outputs, images);
  SessionRequest request;
  request.protocol = Protocol::Stk500v1;
  request.flash = true;
  request.count = 3;
  request.silenceMs = 5000;
  request.portName = "ttyTEST";
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.SetBook(&book);
  session.LinkStarted();
  session.LinkOpened();
  RunUntilEnded(session, timer, clock, recorder, [&] { return optiboot.HasOutput(); });
  ASSERT_EQ(recorder.reports.size(), 3u);
  ASSERT_EQ(book.given.size(), 3u);
  EXPECT_EQ(book.received, book.given);
  const size_t pages = static_cast<size_t>(optiboot.CountOf(hostled::stk500v1::kProgPage)) / 3;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("board " + std::to_string(k + 1));
    EXPECT_EQ(book.writtenAtBegin[k], k * pages) << "a page went out before the board's record was begun";
    EXPECT_TRUE(recorder.reports[k].ok) << recorder.reports[k].error;
    EXPECT_EQ(recorder.reports[k].serial, std::to_string(book.given[k]));
  }
  EXPECT_EQ(book.ends.size(), 3u);
}

// A host-led board's bootloader is found before anything is written: a number placed
// on it fails the board untouched, and no number is taken.
TEST(SessionBook, ANumberOnTheBootloaderFailsTheBoardUntouched) {
  const tarvex::test::TempDir folder("tarvex-book", &::testing::Test::HasFailure);
  FakeClock clock;
  ScriptedTarget optiboot(*FindChip("m328p"));  // its bootloader at 0x7E00
  optiboot.clock = &clock;
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, WriteHex(folder.Path()));
  FakeTimer timer;
  Host link;
  Recorder recorder;
  FakeBook book;
  book.place = SerialPlace{Memory::Flash, 0x7E00, 2};
  book.writtenSoFar = [&] { return size_t{0}; };
  Session session(optiboot, timer, clock, link, outputs, images);
  SessionRequest request;
  request.protocol = Protocol::Stk500v1;
  request.flash = true;
  request.portName = "ttyTEST";
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.SetBook(&book);
  session.LinkStarted();
  session.LinkOpened();
  RunUntilEnded(session, timer, clock, recorder, [&] { return optiboot.HasOutput(); });
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_EQ(recorder.reports[0].failure, Failure::Image);
  EXPECT_EQ(recorder.reports[0].error,
            "the serial number's place, flash:0x7E00 (2 bytes), lies past the start of the ATmega328P's bootloader, "
            "32256 bytes in: nothing was written");
  EXPECT_EQ(optiboot.CountOf(hostled::stk500v1::kProgPage), 0);
  EXPECT_TRUE(book.starts.empty()) << "a number was taken";
}

// A record that cannot be finished stops the bench after that board: the next one
// is not begun, and its request gets "nothing to program".
TEST(SessionBook, ARecordThatCannotBeFinishedStopsTheBenchBeforeTheNextBoard) {
  const tarvex::test::TempDir folder("tarvex-book", &::testing::Test::HasFailure);
  FakeClock clock;
  TarvexBoard ours;
  ours.script.assign({'A', 'R', '(', '?', '~', '@', 'A', 'R', '(', '?', '~', '@'});  // two boards
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, WriteHex(folder.Path()));
  FakeTimer timer;
  Host link;
  Recorder recorder;
  FakeBook book;
  book.finishes = false;
  book.writtenSoFar = [&] { return ours.written.size(); };
  Session session(ours, timer, clock, link, outputs, images);
  SessionRequest request;
  request.flash = true;
  request.count = 0;
  request.silenceMs = 200;
  request.portName = "ttyTEST";
  session.SetRequest(request);
  session.SetListener(&recorder);
  session.SetBook(&book);
  session.LinkStarted();
  session.LinkOpened();
  RunUntilEnded(session, timer, clock, recorder, [&] { return !ours.script.empty() || session.HasWork(); });
  ASSERT_TRUE(recorder.ended);
  EXPECT_EQ(*recorder.ended, Failure::Output);
  EXPECT_EQ(recorder.message, "ttyTEST: cannot write the production log log.jsonl: Input/output error");
  ASSERT_EQ(recorder.reports.size(), 1u);
  EXPECT_TRUE(recorder.reports[0].ok);
  EXPECT_EQ(book.starts.size(), 1u) << "the next board was begun";
  const size_t firstBoard = ours.written.size();
  while (!ours.script.empty() || session.HasWork()) session.Serve();
  EXPECT_EQ(std::vector<uint8_t>(ours.written.begin() + static_cast<ptrdiff_t>(firstBoard), ours.written.end()),
            (std::vector<uint8_t>{0xFF, 0xFF}))
      << "the next board was sent a page";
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
  RunUntilEnded(session, timer, clock, recorder, [&] { return silent.HasOutput(); }, 1000);
  ASSERT_TRUE(recorder.ended);
  EXPECT_EQ(host.pulses, 0);
  EXPECT_NE(recorder.message.find("no answer to the AVR109 sync after 6 tries: is the board in its bootloader (it "
                                  "stays there about 8 s after a 1200-baud touch or a double press of its reset "
                                  "button), and is this the bootloader's port (it often has another name than the "
                                  "sketch's)?"),
            std::string::npos)
      << recorder.message;
}

// Lock bits with no image for our bootloader, which takes lock bits only after a page or
// a record: refused before any byte where the choices cannot change, said and held back
// from the target where they can (the window, the page), never sent to a target that got
// no page or record first.
TEST(SessionLockBitsAlone, AreRefusedUpFrontAndNeverSentWithoutAPageOrRecordBefore) {
  struct Noticing : Recorder {
    void Notice(const std::string& text) override { notices.push_back(text); }
    std::vector<std::string> notices;
  };
  const std::string cliText =
      "lock bits alone (-l) are refused by our bootloader: it takes lock bits only from a host that has sent it a "
      "flash page or an EEPROM byte first, since a lock byte on its own is what noise on the line can make, so it "
      "would take nothing and start its application. Give the flash or EEPROM image with the lock bits (-f FILE or "
      "-e FILE beside -l)";
  const std::string windowText =
      "lock bits alone (the Lock bits box) are refused by our bootloader: it takes lock bits only from a host that "
      "has sent it a flash page or an EEPROM byte first, since a lock byte on its own is what noise on the line can "
      "make, so it would take nothing and start its application. Give the flash or EEPROM image with the lock bits "
      "(tick Flash or EEPROM and name its file)";
  const std::string withheld =
      "no flash page or EEPROM byte went to the target before them, and our bootloader takes lock bits only after one";
  const std::string codes = "ARdl1";
  struct LockCase {
    const char* name;
    bool window;
    Protocol protocol;
    bool flashFile;     // a flash file named (and ticked)
    std::string says;   // the target, once the port is open
    std::optional<std::string> upFront;
    std::vector<uint8_t> written;  // all the host sent
    std::string error;             // of the one report; empty: none
    std::string log;               // a line of the log
  };
  const std::vector<uint8_t> page = [] {
    std::vector<uint8_t> p{0x00, 0x00};
    for (uint8_t b = 0; b < 16; ++b) p.push_back(b);
    p.resize(66, 0xFF);
    uint8_t sum = 0;
    for (size_t k = 2; k < p.size(); ++k) sum = static_cast<uint8_t>(sum + p[k]);
    p.push_back(sum);
    return p;
  }();
  const auto then = [&page](std::vector<uint8_t> before, std::vector<uint8_t> after) {
    before.insert(before.end(), page.begin(), page.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const std::vector<LockCase> cases = {
      {"command_line", false, Protocol::Tarvex, false, codes + "(?)?&@", cliText, {}, "", cliText},
      {"window", true, Protocol::Tarvex, false, codes + "(?)?&@", windowText, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "lock bits not sent: " + windowText, windowText},
      // Auto cannot know up front; a target of ours gets them held back all the same.
      {"auto_finds_ours", false, Protocol::Auto, false, codes + "(?)?&@", std::nullopt,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "lock bits not sent: " + cliText, cliText},
      // A file named, but the target asked for lock bits first.
      {"lock_asked_first", false, Protocol::Tarvex, true, codes + "&(?~)?@", std::nullopt,
       then({0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}), "lock bits not sent: " + withheld,
       "Lock bits not sent: " + withheld},
      // The end, the EEPROM's 0xFF 0xFF, then application mode 2, boot-loader mode 1.
      {"after_a_page", false, Protocol::Tarvex, true, codes + "(?~)?&@", std::nullopt,
       then({}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0x04}), "", "Sending LockBits......0xFB"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("tarvex-session-lock");
    FakeClock clock;
    TarvexBoard board;
    board.script.assign(c.says.begin(), c.says.end());
    OutputModel outputs;
    ImageFiles images(outputs);
    if (c.flashFile) images.NameFile(ImageKind::Flash, WriteHex(dir.Path()));
    FakeTimer timer;
    Host host;
    Noticing recorder;
    Session session(board, timer, clock, host, outputs, images);
    SessionRequest request = c.window ? WindowRequest() : SessionRequest();
    request.protocol = c.protocol;
    request.flash = c.window || c.flashFile;  // the window's Flash box is ticked, its file box empty
    request.lockBits = true;
    request.lockChoice = {1, 0};
    request.count = c.window ? 0 : 1;
    request.silenceMs = c.window ? 0 : 2000;
    request.portName = "ttyTEST";
    session.SetRequest(request);
    session.SetListener(&recorder);
    EXPECT_EQ(session.RefusedUpFront(), c.upFront);
    session.LinkStarted();
    session.LinkOpened();
    // The session begins on the event loop's next turn, before the board has spoken.
    ASSERT_EQ(timer.armed, std::optional<uint32_t>(0));
    session.TimeUp();
    for (int guard = 0; !recorder.ended && guard < 100000; ++guard) {
      if (!board.script.empty() || session.HasWork()) {
        session.Serve();
        continue;
      }
      if (!timer.armed) break;  // the window waits for the next target
      clock.now += std::max<uint32_t>(*timer.armed, 1);
      session.TimeUp();
    }
    EXPECT_EQ(board.written, c.written);
    const std::vector<std::string>& log = outputs.Messages();
    EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end()) << c.log;
    if (c.name == std::string("command_line")) {
      // Refused before any byte: no target, the session over.
      EXPECT_TRUE(recorder.reports.empty());
      ASSERT_TRUE(recorder.ended);
      EXPECT_EQ(*recorder.ended, Failure::Unsupported);
      EXPECT_EQ(recorder.message, "ttyTEST: " + cliText);
      EXPECT_EQ(recorder.notices, (std::vector<std::string>{"ttyTEST: " + cliText}));
      continue;
    }
    if (c.error.empty()) {
      ASSERT_EQ(recorder.reports.size(), 1u);
      EXPECT_TRUE(recorder.reports[0].ok) << recorder.reports[0].error;
      continue;
    }
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_FALSE(recorder.reports[0].ok);
    EXPECT_FALSE(recorder.reports[0].lockByte.has_value());
    EXPECT_NE(recorder.reports[0].error.find(c.error), std::string::npos) << recorder.reports[0].error;
    EXPECT_FALSE(outputs.StatusDefaultColor());
    if (c.window) {
      // Said as the port opened, and the Reset button sends nothing meanwhile.
      EXPECT_EQ(recorder.notices, (std::vector<std::string>{"ttyTEST: " + windowText}));
      board.written.clear();
      EXPECT_FALSE(session.Reset("RESET"));
      EXPECT_TRUE(board.written.empty());
      EXPECT_EQ(outputs.Status(), windowText);
    }
  }
}

}  // namespace
}  // namespace tarvex
