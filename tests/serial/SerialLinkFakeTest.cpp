// The link on a port the test drives: the faults a pseudo-terminal cannot show
// (an unplugged USB adapter's ResourceError, the RTS and DTR lines, a line that
// stops taking bytes, more bytes at once than one pump may tick through).
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "FakeLine.h"
#include "LinkTestSupport.h"
#include "SerialLink.h"

namespace tarvex {
namespace {

using test::FakeLine;
using test::RunFor;
using test::RunUntil;

struct FakeLinked {
  FakeLinked() : line(new FakeLine), link(std::unique_ptr<SerialLine>(line)) {
    link.SetClient(&engine);
  }
  bool Open() { return test::OpenLink(link, engine, QStringLiteral("ttyUSB7"), 115200); }
  FakeLine* line;  // owned by the link
  SerialLink link;
  OutputModel outputs;
  test::NoImages images;
  SteadyClock clock;
  TarvexEngine engine{link, clock, outputs, images};
};

TEST(SerialLinkOnAFakeLine, HoldsRtsOffAndLeavesDtrAsItWas) {
  FakeLinked f;
  ASSERT_TRUE(f.Open());
  EXPECT_FALSE(f.line->rts);
  EXPECT_TRUE(f.line->dtr);
  EXPECT_EQ(f.line->dtrChanges, 0);
  EXPECT_EQ(f.line->baud, 115200);
}

TEST(SerialLinkOnAFakeLine, AnUnpluggedAdaptersResourceErrorClosesThePort) {
  FakeLinked f;
  QSignalSpy vanished(&f.link, &SerialLink::PortVanished);
  ASSERT_TRUE(f.Open());
  f.line->Arrive("^");
  ASSERT_TRUE(RunUntil([&] { return f.line->written == "$"; }, 2000));

  f.line->gone = true;
  f.line->Raise(QSerialPort::ResourceError);  // what a pulled USB adapter gives, not a ReadError
  EXPECT_FALSE(f.engine.PortOpen());  // no tick uses it from here on
  EXPECT_FALSE(f.link.Ticking());
  ASSERT_TRUE(RunUntil([&] { return vanished.size() > 0; }, 2000));
  EXPECT_EQ(vanished[0][0].toString(), "ttyUSB7");
  EXPECT_EQ(vanished[0][1].toString(), "Input/output error");
  EXPECT_EQ(vanished[0][2].value<SerialError>(), SerialError::Vanished);
  EXPECT_FALSE(f.link.HandleOpen());
  EXPECT_FALSE(f.engine.ReadReady());
  RunFor(50);
  EXPECT_EQ(vanished.size(), 1);
}

TEST(SerialLinkOnAFakeLine, AFullLineIsWaitedOutWithEveryByteInOrder) {
  FakeLinked f;
  QSignalSpy vanished(&f.link, &SerialLink::PortVanished);
  ASSERT_TRUE(f.Open());
  f.line->room = 1;  // takes one byte, then is full
  f.line->Arrive("^x^y");
  RunFor(50);
  EXPECT_EQ(f.line->written, "$");
  EXPECT_EQ(f.link.PendingBytes(), 1);  // "x" waits; no tick runs meanwhile
  EXPECT_FALSE(f.engine.QueueEmpty());
  EXPECT_TRUE(f.line->watching);

  // QSerialPort's word for EAGAIN while bytes wait: no removal.
  f.line->Raise(QSerialPort::ResourceError);
  f.line->Raise(QSerialPort::WriteError);
  RunFor(20);
  EXPECT_TRUE(f.link.IsOpen());
  EXPECT_TRUE(f.link.HandleOpen());

  f.line->Drain();
  ASSERT_TRUE(RunUntil([&] { return f.line->written.size() >= 4; }, 2000));
  EXPECT_EQ(f.line->written, "$x$y");
  EXPECT_EQ(f.link.PendingBytes(), 0);
  EXPECT_FALSE(f.line->watching);
  EXPECT_EQ(vanished.size(), 0);
  EXPECT_TRUE(f.engine.PortOpen());
}

TEST(SerialLinkOnAFakeLine, ALineThatDrainsBeforeAnyoneWaitsForItLetsTheTicksGoOn) {
  FakeLinked f;
  ASSERT_TRUE(f.Open());
  RunFor(10);  // the open's own pump has run
  f.line->fullNextWrites = 1;  // full at the tick's write, free again at the pump's last one
  f.line->Arrive("^x");
  ASSERT_TRUE(RunUntil([&] { return f.line->written.size() >= 2; }, 2000)) << f.line->written.constData();
  EXPECT_EQ(f.line->written, "$x");
}

TEST(SerialLinkOnAFakeLine, AFailedWriteThatIsNoRemovalGivesUpThatByteOnly) {
  FakeLinked f;
  QSignalSpy vanished(&f.link, &SerialLink::PortVanished);
  ASSERT_TRUE(f.Open());
  f.line->failNextWrites = 1;
  const uint8_t bytes[] = {'a', 'b', 'c'};
  f.engine.SendBytes(bytes, 3);
  EXPECT_EQ(f.line->written, "bc");
  EXPECT_TRUE(f.link.IsOpen());
  RunFor(20);
  EXPECT_EQ(vanished.size(), 0);
}

TEST(SerialLinkOnAFakeLine, ALineThatTakesNothingFailsClearlyBeyondTheBound) {
  FakeLinked f;
  QSignalSpy vanished(&f.link, &SerialLink::PortVanished);
  ASSERT_TRUE(f.Open());
  f.line->room = 0;
  std::vector<uint8_t> lot(static_cast<size_t>(SerialLink::kMaxPendingBytes), 'z');
  f.engine.SendBytes(lot.data(), static_cast<uint32_t>(lot.size()));
  EXPECT_EQ(f.link.PendingBytes(), SerialLink::kMaxPendingBytes);  // up to the bound, all kept
  EXPECT_TRUE(f.engine.PortOpen());
  const uint8_t one = '!';
  f.engine.SendBytes(&one, 1);
  EXPECT_FALSE(f.engine.PortOpen());
  ASSERT_TRUE(RunUntil([&] { return vanished.size() > 0; }, 2000));
  EXPECT_EQ(vanished[0][2].value<SerialError>(), SerialError::Overflow);
  EXPECT_EQ(vanished[0][1].toString(), "1048576 bytes wait for a line that has stopped taking them");
  EXPECT_FALSE(f.link.HandleOpen());
}

TEST(SerialLinkOnAFakeLine, ThePumpQueuesItselfAgainAfterItsBoundedRun) {
  FakeLinked f;
  ASSERT_TRUE(f.Open());
  // Far more than one pump's ticks: each byte is echoed, and no further
  // readyRead comes, so only the pump's own turns can work it all off.
  const QByteArray flood(40000, 'x');
  f.line->Arrive(flood);
  ASSERT_TRUE(RunUntil([&] { return f.line->written.size() >= flood.size(); }, 5000))
      << f.line->written.size() << " of " << flood.size() << " echoed";
  EXPECT_EQ(f.line->written, flood);
}

TEST(SerialLinkOnAFakeLine, AReadErrorOfALineThatIsStillThereKeepsItOpenAndReading) {
  FakeLinked f;
  QSignalSpy vanished(&f.link, &SerialLink::PortVanished);
  ASSERT_TRUE(f.Open());
  f.line->Raise(QSerialPort::ReadError);
  EXPECT_EQ(f.line->resumed, 1);
  f.line->Arrive("^");
  ASSERT_TRUE(RunUntil([&] { return f.line->written == "$"; }, 2000));
  EXPECT_EQ(vanished.size(), 0);
}

struct OpenKindCase {
  const char* what;
  bool opens;
  SerialError kind;  // of the open's failure
  bool baudAccepted;
  const char* text;
  SerialError reported;
};

class SerialLinkOpenKinds : public ::testing::TestWithParam<OpenKindCase> {};

TEST_P(SerialLinkOpenKinds, TheTextFollowsTheKindAndTheKindIsReported) {
  const OpenKindCase& c = GetParam();
  FakeLinked f;
  f.line->openResult = c.opens;
  f.line->openFailure = {c.kind, QStringLiteral("the system's words")};
  f.line->baudAccepted = c.baudAccepted;
  QSignalSpy errors(&f.link, &SerialLink::ErrorReported);
  EXPECT_FALSE(f.link.OpenPort(QStringLiteral("ttyUSB7"), 115200));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toString(), QString::fromLatin1(c.text));
  EXPECT_EQ(errors[0][2].value<SerialError>(), c.reported);
  EXPECT_EQ(f.link.LastErrorKind(), c.reported);
  EXPECT_FALSE(f.link.HandleOpen());
  EXPECT_FALSE(f.link.Ticking());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SerialLinkOpenKinds,
    ::testing::Values(
        OpenKindCase{"NotFound", false, SerialError::NotFound, true, "Error Opening ttyUSB7", SerialError::NotFound},
        OpenKindCase{"Permission", false, SerialError::Permission, true, "Error Opening ttyUSB7",
                     SerialError::Permission},
        OpenKindCase{"Held", false, SerialError::Held, true, "Error Opening ttyUSB7", SerialError::Held},
        OpenKindCase{"StaleLock", false, SerialError::StaleLock, true, "Error Opening ttyUSB7",
                     SerialError::StaleLock},
        OpenKindCase{"NotSerial", false, SerialError::NotSerial, true, "Get COMM Port Status ERROR!",
                     SerialError::NotSerial},
        OpenKindCase{"RateRefused", true, SerialError::None, false, "Set COMM Port Status ERROR!",
                     SerialError::SettingsRefused}),
    [](const ::testing::TestParamInfo<OpenKindCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarvex
