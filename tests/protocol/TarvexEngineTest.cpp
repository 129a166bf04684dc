#include "TarvexEngine.h"

#include <gtest/gtest.h>

#include <set>

#include "Codes.h"
#include "ScriptedPort.h"

namespace tarvex::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The answer without data: it closes a finished transfer and also turns down a request whose
// memory is switched off, empty or unreadable.
const Bytes kEnd{0xFF, 0xFF};

class EngineTest : public ::testing::Test {
 protected:
  // Opening the link sets ReadReady, so the first Tick of a test already reads the port.
  EngineTest() : engine(port, clock, outputs, images) {
    engine.LinkOpened();
    engine.StartTicks();
  }

  // The port's tick moves before the engine runs, so bytes scripted for tick 1 are there for the
  // first Tick.
  void Tick() {
    ++port.tick;
    engine.Tick();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }

  // The target sends one byte and the tool works it off, as the link would.
  void Target(const Bytes& bytes) {
    for (uint8_t b : bytes) {
      port.Arrive(port.tick + 1, Bytes{b});
      // The first tick reads and handles the byte, the second finds the queue empty and sets
      // ReadReady, and the third polls an idle port. After a single tick the engine would not yet
      // be ready to read the next byte.
      Ticks(3);
    }
  }
  void Target(const std::string& s) { Target(Str(s)); }
  // The page size code the target sends for a size.
  void TargetPageSize(uint32_t size) {
    for (const InfoCode& code : AllInfoCodes()) {
      if (code.kind == CodeKind::PageSize && code.value == size) Target(Bytes{code.byte});
    }
    // A fatal assertion leaves only this helper, not the calling test, which carries on with the
    // wrong size.
    ASSERT_EQ(engine.PageSize(), size);
  }

  // The page message for page p of the fake image.
  Bytes Page(int p) const {
    // Built with the engine's current page size, so take the expected page before a new size code
    // arrives. The result has PageSize + 3 bytes, 67 for 64-byte pages: two address bytes, the
    // data and a checksum over the data alone.
    const uint8_t* rec = images.PageRecord(p);
    Bytes out(rec, rec + engine.PageSize() + 2);
    uint8_t sum = 0;
    for (uint32_t i = 2; i < engine.PageSize() + 2; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
    out.push_back(sum);
    return out;
  }
  Bytes Record(int i) const {
    const uint8_t* rec = images.EepromRecord(i);
    return Bytes(rec, rec + 4);
  }

  ScriptedPort port;
  FakeClock clock;
  OutputModel outputs;
  FakeImages images;
  TarvexEngine engine;
};

// Moves each page's data on by 16, so page 1 starts at 0x10 and neighbouring pages never compare
// equal. The value wraps at 256, so page 16 would repeat page 0.
uint8_t PagePattern(int page, uint32_t offset) { return static_cast<uint8_t>(page * 16 + offset); }

// ---------------------------------------------------------------------------
// Pump

TEST_F(EngineTest, FourBytesReadAtOnceAreActedOnOnePerTickAndTheNextReadWaits) {
  port.Arrive(1, Str("ASma"));  // device, page size, flash size, boot size
  Tick();  // tick 1: read all four, act on 'A'
  EXPECT_EQ(port.reads, 1);
  EXPECT_EQ(outputs.Field(TargetField::Device), "ATmega8");
  EXPECT_EQ(outputs.Field(TargetField::PageSize), "xxxx");
  EXPECT_FALSE(engine.ReadReady());
  Tick();  // 2: 'S'
  EXPECT_EQ(outputs.Field(TargetField::PageSize), "128 Bytes");
  EXPECT_EQ(engine.PageSize(), 128u);
  Tick();  // 3: 'm'
  EXPECT_EQ(outputs.Field(TargetField::FlashSize), "16k Bytes");
  Tick();  // 4: 'a', the last queued byte
  EXPECT_EQ(outputs.Field(TargetField::BootSize), "128 Words");
  EXPECT_EQ(engine.RxQueueLength(), 0u);
  EXPECT_EQ(engine.RxQueuePos(), 0u);
  EXPECT_EQ(port.reads, 1);
  Tick();  // 5: queue empty, ReadReady set, no read yet
  EXPECT_EQ(port.reads, 1);
  EXPECT_TRUE(engine.ReadReady());
  Tick();  // 6: reads again
  EXPECT_EQ(port.reads, 2);
  EXPECT_TRUE(port.written.empty());
}

TEST_F(EngineTest, TickWithoutReadReadyStillDispatchesOneQueuedByte) {
  port.Arrive(1, Str("BA"));
  Tick();
  EXPECT_EQ(engine.RxQueuePos(), 1u);
  EXPECT_FALSE(engine.ReadReady());
  // The 'C' is due on tick 2 yet stays in the port: ReadReady is false while 'A' is still queued,
  // so the tick dispatches without reading.
  port.Arrive(2, Str("C"));
  Tick();
  EXPECT_EQ(port.reads, 1);
  EXPECT_EQ(outputs.Field(TargetField::Device), "ATmega8");
  EXPECT_EQ(engine.RxQueuePos(), 0u);
}

// Only an open of the link sets ReadReady with bytes still queued: that is how the
// queue can fill (four bytes read, one taken, per open).
TEST_F(EngineTest, FullQueueDropsTheChunkAndClearsIt) {
  port.Arrive(0, Bytes(TarvexEngine::kQueueSize, 'A'));
  // Each pass stores four bytes and takes one. Taken bytes still count in the length until the
  // queue runs empty, so after kQueueSize / kReadSize passes it is full although some bytes are
  // already handled.
  for (uint32_t i = 0; i < TarvexEngine::kQueueSize / TarvexEngine::kReadSize; ++i) {
    engine.LinkOpened();
    Tick();
  }
  ASSERT_EQ(engine.RxQueueLength(), TarvexEngine::kQueueSize);
  const uint32_t pos = engine.RxQueuePos();
  port.Arrive(0, Str("^^^^"));
  engine.LinkOpened();
  Tick();
  EXPECT_EQ(engine.RxQueueLength(), TarvexEngine::kQueueSize);  // nothing stored beyond the end
  EXPECT_EQ(engine.RxQueuePos(), pos + 1);
  EXPECT_TRUE(port.written.empty());
}

TEST_F(EngineTest, FailedReadIsClearedAndRoutesNothing) {
  port.failReads = true;
  port.Arrive(0, Str("A"));
  Tick();
  EXPECT_EQ(port.clears, 1);
  EXPECT_EQ(engine.RxQueueLength(), 0u);
  EXPECT_TRUE(engine.ReadReady());  // dispatcher found the queue empty
}

TEST_F(EngineTest, ClosedPortStopsTheTicksButTheTickRunsToItsEnd) {
  port.Arrive(1, Str("^^"));
  Tick();
  EXPECT_TRUE(engine.Ticking());
  engine.LinkClosed();
  EXPECT_FALSE(engine.ReadReady());
  // This tick still answers the queued second '^' and only then stops the ticking; with ReadReady
  // cleared by the close it does not read the port.
  Tick();
  EXPECT_FALSE(engine.Ticking());
  EXPECT_EQ(port.WrittenBytes(), Str("$$"));
  EXPECT_EQ(port.reads, 1);
}

TEST_F(EngineTest, MonitorTakesNewBytesButQueuedOnesAreStillAnswered) {
  Bytes shown;
  port.Arrive(1, Str("^^"));
  Tick();  // answers the first, the second stays queued
  engine.MonitorOn([&](uint8_t b) { shown.push_back(b); });
  EXPECT_TRUE(engine.MonitorActive());
  port.Arrive(0, Str("^(?"));
  // The first tick answers the '^' queued before the monitor came on, the second finds the queue
  // empty, and the third reads the new bytes, which go to the callback instead of the queue and so
  // bring no answer.
  Ticks(4);
  EXPECT_EQ(shown, Str("^(?"));
  EXPECT_EQ(port.WrittenBytes(), Str("$$"));  // only the bytes queued before
  EXPECT_EQ(engine.RxQueueLength(), 0u);
  engine.MonitorOff();
  port.Arrive(0, Str("^"));
  Ticks(2);
  EXPECT_EQ(port.WrittenBytes(), Str("$$$"));
  EXPECT_EQ(shown, Str("^(?"));
}

TEST_F(EngineTest, SendBytesWritesEachByteOnceEvenWhenEveryWriteFails) {
  const Bytes data{1, 2, 3};
  engine.SendBytes(data.data(), 0);
  EXPECT_TRUE(port.written.empty());
  port.failWrites = true;
  engine.SendBytes(data.data(), 3);
  // The fake logs failed writes too, so three entries and three clears mean one attempt and one
  // clear per byte, with no retry.
  EXPECT_EQ(port.WrittenBytes(), data);
  EXPECT_EQ(port.clears, 3);
  EXPECT_TRUE(outputs.Messages().empty());
}

// ---------------------------------------------------------------------------
// Dispatcher tables

TEST_F(EngineTest, EveryInformationCodeFillsItsFieldAndSendsNothing) {
  for (const InfoCode& code : AllInfoCodes()) {
    Target(Bytes{code.byte});
    // The cast holds only while CodeKind and TargetField give the shared kinds the same values.
    EXPECT_EQ(outputs.Field(static_cast<TargetField>(code.kind)), code.text) << int(code.byte);
    if (code.kind == CodeKind::PageSize) {
      EXPECT_EQ(engine.PageSize(), code.value);
    }
  }
  EXPECT_TRUE(port.written.empty());
  EXPECT_TRUE(outputs.Messages().empty());
}

// The ATmega328P's bootloader sends the ATmega168's code ('H') with its own 32 KB
// ('n'): the pair names it. A device code starts a new target's facts.
TEST_F(EngineTest, TheDeviceCodeAndTheFlashSizeAfterItNameTheChip) {
  const struct {
    std::string codes;
    const char* shown;
  } cases[] = {
      {"HSc", "ATmega168"},         {"HScn2", "ATmega328P"},     {"HScm1", "ATmega168"},
      {"HScl1", "ATmega168"},       {"HScn2H", "ATmega168"},     {"HScn2HScm", "ATmega168"},
      {"nH", "ATmega168"},          {"EScn2", "ATmega32"},       {"Hn", "ATmega328P"},
      // The extension's codes: chips whose sizes repeat an older chip's.
      {"\x86Sdn2", "ATmega324P"},     {"\x87Teo3", "ATmega644P"}, {"\x88Tep4", "ATmega1284P"},
      {"\x83Tep4", "ATmega1281"},     {"\x86Sdo", "ATmega324P"},  {"\x9FTep4", "Unknown (0x9F)"},
      {"\x89TepH", "ATmega168"},      {"HScn\x89", "Unknown (0x89)"},
  };
  for (const auto& c : cases) {
    outputs.SetField(TargetField::Device, "xxxx");
    Target("A");  // a fresh target's first code
    Target(c.codes);
    EXPECT_EQ(outputs.Field(TargetField::Device), c.shown) << c.codes;
  }
  EXPECT_TRUE(port.written.empty());
}

TEST_F(EngineTest, EveryByteOutsideTheCommandTableIsEchoed) {
  const std::set<uint8_t> commands{'(', ')', '?', '~', '-', '%', '&', '^', '@'};
  int echoed = 0;
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    if (commands.count(byte) || LookupInfoCode(byte) || InDeviceCodeExtension(byte)) continue;
    port.ClearWritten();
    outputs.ClearMessages();
    Target(Bytes{byte});
    EXPECT_EQ(port.WrittenBytes(), Bytes{byte}) << b;
    if (byte == 'U') {
      EXPECT_EQ(outputs.Messages(), std::vector<std::string>{"Auto BaudRate PING!!!"});
    } else {
      EXPECT_TRUE(outputs.Messages().empty()) << b;
    }
    ++echoed;
  }
  EXPECT_EQ(echoed, 256 - 9 - 49 - 23);
}

struct UnknownDevices : EngineEvents {
  void DeviceUnknown(uint8_t code) override { codes.push_back(code); }
  std::vector<uint8_t> codes;
};

// A device code of the extension that this host has no chip for (a newer bootloader's):
// named in the field and the log, not echoed (the echo would land in the target's first
// page), and the target is served by the sizes it reports.
TEST_F(EngineTest, AnUnknownDeviceCodeOfTheExtensionIsNamedNotEchoedAndTheTargetServed) {
  UnknownDevices events;
  engine.SetEvents(&events);
  engine.SetFlashEnabled(true);
  Target("\x8F");
  EXPECT_TRUE(port.written.empty());
  EXPECT_EQ(outputs.Field(TargetField::Device), "Unknown (0x8F)");
  EXPECT_EQ(outputs.Messages(),
            std::vector<std::string>{
                "Unknown device code 0x8F: this Tarvex does not know the chip; it is served by the sizes the target "
                "reports"});
  EXPECT_EQ(events.codes, Bytes{0x8F});
  Target("Tep4");
  EXPECT_EQ(outputs.Field(TargetField::Device), "Unknown (0x8F)");
  EXPECT_EQ(outputs.Field(TargetField::FlashSize), "128k Bytes");
  images.SetPages(2, 256, PagePattern);
  Target("(?~~");
  EXPECT_EQ(port.WrittenBytes(), Page(0) + Page(1) + kEnd);
  // A byte past the extension is echoed as ever.
  port.ClearWritten();
  Target("\xA0");
  EXPECT_EQ(port.WrittenBytes(), Bytes{0xA0});
  EXPECT_EQ(events.codes, Bytes{0x8F});
}

TEST_F(EngineTest, PingIsAnsweredWithDollarAndStrayAcknowledgementsSendNothing) {
  Target("^~-%@");
  EXPECT_EQ(port.WrittenBytes(), Str("$"));
}

// One exchange: the target's bytes, the two memory switches, the whole expected answer and the
// readings it may cost.
struct HandshakeCase {
  const char* name;
  std::string bytes;
  bool flash, eeprom;
  Bytes expected;  // built from page 0 = P, record 0 = R
  int flashLoads, eepromLoads;
};

TEST_F(EngineTest, HandshakeChoosesTheRequestFromTheLastParenthesis) {
  images.SetPages(2, 32, PagePattern);
  images.SetEeprom({{0x10, 0xAB}});
  TargetPageSize(32);
  const Bytes P = Page(0);
  const Bytes R = Record(0);
  const std::vector<HandshakeCase> cases{
      {"question alone", "?", true, true, kEnd, 0, 0},
      {"flash off", "(?", false, true, kEnd, 0, 0},
      {"eeprom off", ")?", true, false, kEnd, 0, 0},
      {"( then ) is eeprom", "()?", true, true, R, 0, 1},
      {") then ( is flash", ")(?", true, true, P, 1, 0},
      {"second ? answers nothing", "(??", true, true, P + kEnd, 1, 0},
      {"other bytes between", "(j?", true, true, Bytes{'j'} + P, 1, 0},
  };
  for (const HandshakeCase& c : cases) {
    port.ClearWritten();
    images.flashLoads = images.eepromLoads = 0;
    // Two pages mean a flash case stops after its first with the run still open; this ends it
    // before the next case.
    engine.ResetTransfer("");
    engine.SetFlashEnabled(c.flash);
    engine.SetEepromEnabled(c.eeprom);
    Target(c.bytes);
    EXPECT_EQ(port.WrittenBytes(), c.expected) << c.name;
    EXPECT_EQ(images.flashLoads, c.flashLoads) << c.name;
    EXPECT_EQ(images.eepromLoads, c.eepromLoads) << c.name;
    EXPECT_EQ(engine.Handshake(), HandshakeState::Idle) << c.name;
    EXPECT_FALSE(engine.FlashBusy() && engine.EepromBusy()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Whole runs

TEST_F(EngineTest, FlashRunWithRepeatsSendsExactPagesAndLogs) {
  engine.SetFlashEnabled(true);
  images.SetPages(3, 64, PagePattern);
  Target("HRc");  // ATmega168, 64-byte pages, 512-word boot section
  clock.now = 1000;
  Target("(?");
  EXPECT_TRUE(engine.FlashBusy());
  EXPECT_EQ(images.lastPageSize, 64u);
  EXPECT_EQ(outputs.Status(), "Programming...... Please wait.");
  EXPECT_TRUE(outputs.Progress().ShowText());
  // '~' moves on to page 1, '-' and '%' each repeat it, and the second '~' brings page 2, hence
  // page 1 three times in the log.
  Target("~-%~");
  clock.now = 2250;
  // The acknowledgement of the last page ends the run; 2250 - 1000 gives the 1250 ms.
  Target("~");
  EXPECT_FALSE(engine.FlashBusy());
  Target("~");  // after the end: nothing

  EXPECT_EQ(port.WrittenBytes(), Page(0) + Page(1) + Page(1) + Page(1) + Page(2) + kEnd);
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{
                                    "Sending Page #0", "Sending Page #1", "Sending Page #1",
                                    "Sending Page #1", "Sending Page #2", "All Done in : 1250ms"}));
  EXPECT_EQ(outputs.Status(), "Succesful finished, Waiting for next target");
  EXPECT_EQ(outputs.Progress().Progress(), 3);
  EXPECT_EQ(outputs.Field(TargetField::Device), "ATmega168");
  EXPECT_EQ(outputs.Field(TargetField::BootSize), "512 Words");

  // Each page goes out as PageSize + 2 bytes, then the checksum: all on the tick of the request.
  const uint32_t firstTick = port.written.front().tick;
  for (size_t i = 0; i < 67; ++i) EXPECT_EQ(port.written[i].tick, firstTick);

  Target("@");
  EXPECT_FALSE(outputs.Progress().ShowText());
  EXPECT_EQ(outputs.Progress().Progress(), 0);
  EXPECT_EQ(outputs.Messages().back(), "Application Code Runing!!!");
}

TEST_F(EngineTest, PageChecksums) {
  struct Case {
    uint32_t pageSize;
    uint8_t (*data)(int, uint32_t);
    uint8_t sum;
  };
  // The low byte of the data sum: 64 * 0xFF = 0x3FC0 gives 0xC0, 0 + 1 + ... + 31 = 0x1F0 gives
  // 0xF0, and 256 * 0xFF = 0xFF00 gives 0x00.
  const Case cases[] = {
      {64, [](int, uint32_t) -> uint8_t { return 0xFF; }, 0xC0},
      {32, [](int, uint32_t i) -> uint8_t { return static_cast<uint8_t>(i); }, 0xF0},
      {256, [](int, uint32_t) -> uint8_t { return 0xFF; }, 0x00},
  };
  engine.SetFlashEnabled(true);
  for (const Case& c : cases) {
    port.ClearWritten();
    images.SetPages(1, c.pageSize, c.data);
    TargetPageSize(c.pageSize);
    Target("(?");
    ASSERT_EQ(port.written.size(), c.pageSize + 3);
    EXPECT_EQ(port.written.back().byte, c.sum) << c.pageSize;
    Target("~");
  }
}

TEST_F(EngineTest, EmptyFlashImageEndsAtOnceAndElapsedSurvivesAClockWrap) {
  engine.SetFlashEnabled(true);
  TargetPageSize(128);
  images.pageCount = 0;
  clock.now = 0xFFFFFF00u;
  Target("(?");
  // With no page to send, '?' itself brings the end bytes and the closing message; no
  // acknowledgement is needed.
  EXPECT_EQ(port.WrittenBytes(), kEnd);
  EXPECT_FALSE(engine.FlashBusy());
  EXPECT_EQ(outputs.Messages().back(), "All Done in : 0ms");

  images.SetPages(1, 128, PagePattern);
  clock.now = 0xFFFFFFF0u;
  Target("(?");
  // Unsigned subtraction carries over the wrap: 0x10 - 0xFFFFFFF0 = 0x20, which is 32 ms.
  clock.now = 0x10;
  Target("~");  // a run across the wrap
  EXPECT_EQ(outputs.Messages().back(), "All Done in : 32ms");
}

TEST_F(EngineTest, EepromRunWithRepeatNamesAddressesAndEnds) {
  engine.SetEepromEnabled(true);
  images.SetEeprom({{0x0010, 0xAB}, {0x01FF, 0xCD}});
  clock.now = 50;
  Target(")?");
  EXPECT_TRUE(engine.EepromBusy());
  EXPECT_EQ(outputs.Progress().Progress(), 1);
  // '%' repeats the first record without moving the progress, and '~' takes it from 1 to 2.
  Target("%~");
  EXPECT_EQ(outputs.Progress().Progress(), 2);
  clock.now = 57;
  Target("~");
  const Bytes first{0x00, 0x10, 0xAB, 0xBB};
  // Here the checksum covers the address too: 0x01 + 0xFF + 0xCD = 0x1CD, so its low byte happens
  // to equal the data byte.
  const Bytes second{0x01, 0xFF, 0xCD, 0xCD};
  EXPECT_EQ(port.WrittenBytes(), first + first + second + kEnd);
  EXPECT_EQ(outputs.Messages(),
            (std::vector<std::string>{"Sending Byte #16", "Sending Byte #16", "Sending Byte #511",
                                      "EEPROM Program Done in : 7ms"}));
  EXPECT_FALSE(engine.EepromBusy());
  EXPECT_EQ(images.eepromLoads, 1);
}

TEST_F(EngineTest, EmptyEepromImageEndsAtOnce) {
  engine.SetEepromEnabled(true);
  images.eepromCount = 0;
  Target(")?");
  EXPECT_EQ(port.WrittenBytes(), kEnd);
  EXPECT_EQ(outputs.Messages().back(), "EEPROM Program Done in : 0ms");
  EXPECT_EQ(outputs.Status(), "Succesful finished, Waiting for next target");
}

TEST_F(EngineTest, LockBitsOffOnAndChosen) {
  Target("&");
  EXPECT_EQ(port.WrittenBytes(), kEnd);
  EXPECT_TRUE(outputs.Messages().empty());

  engine.SetLockBitsEnabled(true);
  port.ClearWritten();
  Target("&");
  // An enabled answer is the lock byte and its complement, 0xE3 with 0x1C further down, so the
  // pair for 0xFF cannot be confused with the 0xFF 0xFF sent when lock bits are off.
  EXPECT_EQ(port.WrittenBytes(), (Bytes{0xFF, 0x00}));
  EXPECT_EQ(outputs.Messages().back(), "Sending LockBits......0xFF");

  engine.SetLockChoice({2, 1});
  port.ClearWritten();
  Target("&");
  EXPECT_EQ(port.WrittenBytes(), (Bytes{0xE3, 0x1C}));
  EXPECT_EQ(outputs.Messages().back(), "Sending LockBits......0xE3");
}

TEST_F(EngineTest, NewHandshakeMidTransferStartsOver) {
  engine.SetFlashEnabled(true);
  TargetPageSize(32);
  images.SetPages(3, 32, PagePattern);
  Target("(?~");
  port.ClearWritten();
  Target("(?");
  EXPECT_EQ(port.WrittenBytes(), Page(0));
  EXPECT_EQ(images.flashLoads, 2);
  EXPECT_EQ(engine.PageIndex(), 0);
}

// A flash request in the middle of an EEPROM run takes over: once the flash is
// done, an acknowledgement must not send the rest of the EEPROM.
TEST_F(EngineTest, FlashStartEndsARunningEepromTransfer) {
  engine.SetFlashEnabled(true);
  engine.SetEepromEnabled(true);
  // Three records leave two unsent when the flash takes over, so an EEPROM run left alive would
  // show up as extra bytes.
  images.SetEeprom({{0x10, 0xAB}, {0x11, 0xCD}, {0x12, 0xEF}});
  images.SetPages(1, 32, PagePattern);
  TargetPageSize(32);
  Target(")?");
  ASSERT_TRUE(engine.EepromBusy());
  Target("(?");
  EXPECT_TRUE(engine.FlashBusy());
  EXPECT_FALSE(engine.EepromBusy());
  port.ClearWritten();
  Target("~");  // the flash ends
  EXPECT_EQ(port.WrittenBytes(), kEnd);
  Target("~-");  // stray: nothing is running
  EXPECT_EQ(port.WrittenBytes(), kEnd);
}

// The Reset button and -r: one operation ends whatever runs, clears the gauge,
// and sends the text only on an open port.
TEST_F(EngineTest, ResetTransferEndsTheRunClearsTheGaugeAndSendsTheText) {
  engine.SetFlashEnabled(true);
  images.SetPages(3, 32, PagePattern);
  TargetPageSize(32);
  Target("(?~");
  ASSERT_TRUE(engine.FlashBusy());
  ASSERT_EQ(outputs.Progress().Progress(), 2);
  port.ClearWritten();
  EXPECT_TRUE(engine.ResetTransfer("RESET"));
  EXPECT_EQ(port.WrittenBytes(), Str("RESET"));
  EXPECT_FALSE(engine.FlashBusy() || engine.EepromBusy());
  EXPECT_EQ(outputs.Progress().Progress(), 0);
  EXPECT_FALSE(outputs.Progress().ShowText());
  EXPECT_EQ(outputs.Messages().back(), "Reset has been send");
  EXPECT_EQ(outputs.Status(), "Ready, Waiting for target");
  Target("~");  // the old run does not go on
  EXPECT_EQ(port.WrittenBytes(), Str("RESET"));

  engine.LinkClosed();
  EXPECT_FALSE(engine.ResetTransfer("RESET"));
  EXPECT_EQ(port.WrittenBytes(), Str("RESET"));
  EXPECT_EQ(outputs.Messages().back(), "Your comm port is close!");
}

// The table was laid out for the size of the handshake; a page size code in the
// middle of the run must neither silence the next answer (512) nor send pages
// of another size from it. The new size counts from the next handshake.
TEST_F(EngineTest, PageSizeCodeMidTransferKeepsThePagesOfTheHandshake) {
  engine.SetFlashEnabled(true);
  images.SetPages(2, 64, PagePattern);
  Target("R(?");
  // Both are built while the size is still 64, because Page() follows the engine's current size
  // and the codes below change it.
  const Bytes first = Page(0), second = Page(1);
  port.ClearWritten();
  // 'V' announces 512 and 'T' below 256, yet '~' and '-' keep sending 64-byte pages.
  Target("V~");
  EXPECT_EQ(port.WrittenBytes(), second);
  Target("T-");
  EXPECT_EQ(port.WrittenBytes(), second + second);
  Target("~");
  EXPECT_EQ(port.WrittenBytes(), second + second + kEnd);
  EXPECT_FALSE(engine.FlashBusy());

  images.SetPages(1, 256, PagePattern);
  port.ClearWritten();
  Target("(?");
  EXPECT_EQ(images.lastPageSize, 256u);
  EXPECT_EQ(port.WrittenBytes(), Page(0));
  ASSERT_EQ(Page(0).size(), 256u + 3);
  EXPECT_NE(Page(0), first);
}

TEST_F(EngineTest, PageSizeChangeReadsTheImageForTheNewSize) {
  engine.SetFlashEnabled(true);
  engine.SetReloadFlashFiles(false);
  images.SetPages(1, 64, PagePattern);
  Target("R(?~");
  EXPECT_EQ(images.flashLoads, 1);
  Target("(?~");  // same size, reload off: no new reading
  EXPECT_EQ(images.flashLoads, 1);
  // With reload off a reading is kept only for the size it was made for: 64 was loaded, 128 is
  // asked, so the reader runs again.
  Target("S(?");
  EXPECT_EQ(images.flashLoads, 2);
  EXPECT_EQ(images.lastPageSize, 128u);
  EXPECT_EQ(engine.LoadedPageSize(), 128u);
}

// ---------------------------------------------------------------------------
// Requests that cannot be served with the file's image

TEST_F(EngineTest, FailedReadingAnswersNothingToProgramAndLeavesTheReadersTexts) {
  for (LoadOutcome outcome : {LoadOutcome::Missing, LoadOutcome::FileError, LoadOutcome::Unreadable}) {
    port.ClearWritten();
    engine.SetFlashEnabled(true);
    engine.SetEepromEnabled(true);
    TargetPageSize(64);
    images.SetPages(2, 64, PagePattern);  // a stale image that must not go out
    images.SetEeprom({{0, 1}});
    images.flashOutcome = images.eepromOutcome = outcome;
    outputs.SetStatus("No File...... Open file first!");
    Target("(?");
    EXPECT_EQ(port.WrittenBytes(), kEnd);
    EXPECT_FALSE(engine.FlashBusy());
    EXPECT_EQ(engine.Handshake(), HandshakeState::Idle);
    Target(")?");
    EXPECT_EQ(port.WrittenBytes(), kEnd + kEnd);
    EXPECT_FALSE(engine.EepromBusy());
    EXPECT_EQ(outputs.Status(), "No File...... Open file first!");
    Target("~");  // nothing is running
    EXPECT_EQ(port.WrittenBytes(), kEnd + kEnd);
  }
}

TEST_F(EngineTest, FlashRequestWithoutPageSizeOrWithOversizedPagesSendsNothingToProgram) {
  engine.SetFlashEnabled(true);
  images.SetPages(1, 64, PagePattern);
  Target("(?");
  EXPECT_EQ(port.WrittenBytes(), kEnd);
  EXPECT_EQ(outputs.Messages().back(), "No PageSize from the target: flash not sent");

  port.ClearWritten();
  outputs.ClearMessages();
  Target("V(?");  // 512-byte pages do not fit a page record, even if a reader said otherwise
  EXPECT_EQ(port.WrittenBytes(), kEnd);
  // The reader is asked on both handshakes, even without a page size. The fake reports Read for
  // 512, so the refusal comes from the engine, and unlike the first case it leaves no message.
  EXPECT_EQ(images.flashLoads, 2);
  EXPECT_TRUE(outputs.Messages().empty());
  EXPECT_FALSE(engine.FlashBusy());
}

struct Declines : EngineEvents {
  void RequestDeclined(Memory memory, LoadOutcome why) override { seen.push_back({memory, why}); }
  void ItemSent(Memory, uint32_t, uint32_t, bool) override { ++items; }
  std::vector<std::pair<Memory, LoadOutcome>> seen;
  int items = 0;
};

// The application section is the flash less the boot section the target reports;
// an image reaching past it gets "nothing to program" before its first page. The
// cases run in order on one engine: each target's codes replace the last one's.
TEST_F(EngineTest, AnImagePastTheApplicationSectionTheTargetReportsIsNotSent) {
  const struct {
    const char* codes;  // device, page size, boot size, flash size
    int pages;          // pages 0.. of 128 or 64 bytes
    int lastPage;       // -1: the last of them; else the one record's page number
    const char* refusal;  // nullptr: the first page goes out
  } cases[] = {
      // ATmega328P: 32 KB less a 2k-word boot section, 224 pages of 128 bytes.
      {"HSen", 224, -1, nullptr},
      {"HSen", 225, -1,
       "The flash image needs 28800 bytes of flash, more than the 28672 bytes of the ATmega328P's application "
       "section, its 32768 bytes of flash less a 4096-byte boot section: nothing sent"},
      // One page beyond the flash, after a gap: the end counts, not the pages.
      {"HSen", 1, 320,
       "The flash image needs 41088 bytes of flash, more than the 28672 bytes of the ATmega328P's application "
       "section, its 32768 bytes of flash less a 4096-byte boot section: nothing sent"},
      // The ATmega48 reports no boot section: its whole flash is the application's.
      {"LRi", 64, -1, nullptr},
      {"LRi", 65, -1, "The flash image needs 4160 bytes of flash, more than the 4096 bytes of the ATmega48's flash: "
                      "nothing sent"},
      // A target that reports no flash size gets the image as before.
      {"HS", 400, -1, nullptr},
      // A chip this host does not know is the target.
      {"\x8FSen", 225, -1,
       "The flash image needs 28800 bytes of flash, more than the 28672 bytes of the target's application "
       "section, its 32768 bytes of flash less a 4096-byte boot section: nothing sent"},
  };
  Declines events;
  engine.SetEvents(&events);
  engine.SetFlashEnabled(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codes) + " " + std::to_string(c.pages) + " pages");
    port.ClearWritten();
    outputs.ClearMessages();
    events = Declines{};
    Target(c.codes);
    images.SetPages(c.pages, engine.PageSize(), PagePattern);
    if (c.lastPage >= 0) {
      images.pageTable[0] = static_cast<uint8_t>(c.lastPage >> 8);
      images.pageTable[1] = static_cast<uint8_t>(c.lastPage);
    }
    Target("(?");
    if (c.refusal == nullptr) {
      EXPECT_EQ(port.WrittenBytes(), Page(0));
      EXPECT_TRUE(engine.FlashBusy());
      EXPECT_TRUE(events.seen.empty());
    } else {
      EXPECT_EQ(port.WrittenBytes(), kEnd);
      EXPECT_FALSE(engine.FlashBusy());
      EXPECT_EQ(events.seen, (std::vector<std::pair<Memory, LoadOutcome>>{{Memory::Flash, LoadOutcome::DoesNotFit}}));
      EXPECT_EQ(events.items, 0);
      EXPECT_EQ(outputs.Messages().back(), c.refusal);
      Target("~");  // nothing is running
      EXPECT_EQ(port.WrittenBytes(), kEnd);
    }
    Target("@");
  }
}

TEST_F(EngineTest, FlashRunOnAPortWhoseEveryWriteFailsStillGoesThrough) {
  engine.SetFlashEnabled(true);
  TargetPageSize(32);
  images.SetPages(2, 32, PagePattern);
  port.failWrites = true;
  Target("(?~~");
  EXPECT_EQ(port.WrittenBytes(), Page(0) + Page(1) + kEnd);
  // A page is 32 + 3 = 35 bytes; two pages and the two end bytes make 72 failed writes, each
  // cleared once.
  EXPECT_EQ(port.clears, static_cast<int>(2 * 35 + 2));
  EXPECT_EQ(outputs.Messages().back().rfind("All Done in : ", 0), 0u);
}

}  // namespace
}  // namespace tarvex::test
