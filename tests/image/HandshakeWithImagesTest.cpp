// The readers behind the real dispatcher: what goes to the target for a sound
// file, and that a file the reader refuses is never sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "TarvexEngine.h"
#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::Pattern;

// Stands in for the serial line with two buffers: a test puts what the target says into incoming,
// and whatever the engine sends collects in written.
class TargetPort : public BytePort {
 public:
  // Never waits: it hands over what is there, up to maxBytes, and returns 0 when nothing is left.
  int Read(uint8_t* buffer, uint32_t maxBytes) override {
    int n = 0;
    while (n < static_cast<int>(maxBytes) && !incoming.empty()) {
      buffer[n++] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  bool WriteByte(uint8_t byte) override {
    written.push_back(byte);
    return true;
  }
  void ClearError() override {}

  std::deque<uint8_t> incoming;
  std::vector<uint8_t> written;
};

// Time stands still, so no interval that the engine measures with this clock can run out during a
// test, however often it ticks.
class FixedClock : public Clock {
 public:
  uint32_t NowMs() override { return 1000; }
};

// The engine holds the port, clock, outputs and images by way of its constructor, so it has to be
// declared after them.
class HandshakeWithImages : public testing::Test {
 protected:
  TargetPort port;
  FixedClock clock;
  OutputModel outputs;
  ImageFiles images{outputs};
  TarvexEngine engine{port, clock, outputs, images};

  void SetUp() override {
    engine.LinkOpened();
    engine.SetFlashEnabled(true);
    engine.SetEepromEnabled(true);
  }
  // The target sends text; the engine answers. Returns what it wrote.
  std::vector<uint8_t> Say(const std::string& text) {
    // Only the reply to this text is returned, not what earlier calls made the engine write.
    port.written.clear();
    port.incoming.insert(port.incoming.end(), text.begin(), text.end());
    // Ticks a fixed number of times instead of waiting for an answer: 20 for "S(?" and 12 for "~".
    // A complete page has to go out within that number.
    for (size_t i = 0; i < 4 * text.size() + 8; ++i) engine.Tick();
    return port.written;
  }
  // Builds the message expected for one Flash page: number with high byte first, the data with
  // 0xFF in the gaps, then the sum of the data modulo 256. The page number is not part of the sum.
  // At 128 bytes this makes 131 bytes in all.
  static std::vector<uint8_t> Page(uint32_t page, uint32_t pageSize, const std::vector<std::pair<uint32_t, uint32_t>>& spans) {
    std::vector<uint8_t> message = {static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page & 0xFF)};
    uint8_t sum = 0;
    for (uint32_t x = 0; x < pageSize; ++x) {
      const uint32_t a = page * pageSize + x;
      uint8_t value = 0xFF;
      for (const auto& [start, length] : spans)
        if (a >= start && a < start + length) value = Pattern(a);
      message.push_back(value);
      sum = static_cast<uint8_t>(sum + value);
    }
    message.push_back(sum);
    return message;
  }
};

// Stands where a page number or an EEPROM address would be, with no data or sum behind it. It ends
// a transfer and is also the answer when there is nothing to send.
const std::vector<uint8_t> kNothing = {0xFF, 0xFF};

TEST_F(HandshakeWithImages, PagesGoOutAtTheirRealAddressesThenTheEnd) {
  images.NameFile(ImageKind::Flash, Fixture("gap_between_sections.hex"));
  const std::vector<std::pair<uint32_t, uint32_t>> spans = {{0, 0x40}, {0x400, 0x40}};
  // S brings pages of 128 bytes here and T below pages of 256. Each "~" asks for the next record,
  // and page 8 follows page 0 directly because the gap between them is never sent.
  EXPECT_EQ(Say("S(?"), Page(0, 128, spans));
  EXPECT_EQ(Say("~"), Page(8, 128, spans));
  EXPECT_EQ(Say("~"), kNothing);
  EXPECT_EQ(outputs.Status(), "Succesful finished, Waiting for next target");

  images.NameFile(ImageKind::Flash, Fixture("type4_above_64k.hex"));
  const std::vector<std::pair<uint32_t, uint32_t>> high = {{0, 0x20}, {0x10000, 0x20}};
  EXPECT_EQ(Say("T(?"), Page(0, 256, high));
  EXPECT_EQ(Say("~"), Page(256, 256, high));
  EXPECT_EQ(Say("~"), kNothing);
}

TEST_F(HandshakeWithImages, AnEmptyImageEndsAtOnce) {
  images.NameFile(ImageKind::Flash, Fixture("only_eof_record.hex"));
  // The end comes as the first answer, without a "~" to ask for it.
  EXPECT_EQ(Say("R(?"), kNothing);
  EXPECT_EQ(outputs.Messages()[1], "Flash Hex File OK 0 Bytes");
}

TEST_F(HandshakeWithImages, AFileInErrorIsNeverSentNotEvenTheImageBefore) {
  images.NameFile(ImageKind::Flash, Fixture("contiguous_1000_bytes.hex"));
  // Leaves the first image partly sent: one page of 128 bytes plus 3 is out and seven more are
  // waiting. None of them may follow once the new file is refused.
  ASSERT_EQ(Say("S(?").size(), 128u + 3);
  images.NameFile(ImageKind::Flash, Fixture("bad_checksum_line3.hex"));
  outputs.ClearMessages();
  // The answer must be the end mark and not page 0 of the good image, which the reader still keeps
  // in its table after a refusal.
  EXPECT_EQ(Say("(?"), kNothing);
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{"Flash File Selected",
                                                          "Error in HEX File Line #3: wrong checksum, 0x59 found, "
                                                          "0x58 expected"}));
  EXPECT_FALSE(engine.FlashBusy());
  // With no transfer running, a request for the next page gets no bytes at all, not even the end
  // mark.
  EXPECT_EQ(Say("~"), std::vector<uint8_t>{});

  images.NameFile(ImageKind::Eeprom, Fixture("eeprom_bad_line4.hex"));
  outputs.ClearMessages();
  EXPECT_EQ(Say(")?"), kNothing);
  EXPECT_EQ(outputs.Messages(), (std::vector<std::string>{"Open EEPROM Hex File",
                                                          "Error in EEPROM HEX File Line #4: no ':' at the start of "
                                                          "the line"}));
  EXPECT_FALSE(engine.EepromBusy());
}

TEST_F(HandshakeWithImages, AFileWithoutAnEndOfFileRecordIsNotSentWhereOneIsRequired) {
  // One setting covers both kinds of file, as the Flash and the EEPROM request below are both
  // refused.
  images.SetEndOfFileRequired(true);
  images.NameFile(ImageKind::Flash, Fixture("no_eof_record.hex"));
  EXPECT_EQ(Say("Q(?"), kNothing);
  EXPECT_FALSE(engine.FlashBusy());
  images.NameFile(ImageKind::Eeprom, Fixture("eeprom_no_eof_record.hex"));
  EXPECT_EQ(Say(")?"), kNothing);
  EXPECT_FALSE(engine.EepromBusy());

  images.SetEndOfFileRequired(false);
  // The request has no letter in front, so the page size of 32 set by Q still holds, and the file
  // named earlier is read again.
  EXPECT_EQ(Say("(?").size(), 32u + 3);
  const auto& log = outputs.Messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "Flash Hex File has no end-of-file record: it may be cut short"),
            log.end());
}

TEST_F(HandshakeWithImages, PagesOf512BytesAreRefusedWithTheReadersMessage) {
  images.NameFile(ImageKind::Flash, Fixture("contiguous_1000_bytes.hex"));
  EXPECT_EQ(Say("V(?"), kNothing);
  EXPECT_EQ(outputs.Messages().back(), "Page size 512 Bytes is not supported: nothing to send");
  EXPECT_FALSE(engine.FlashBusy());
}

TEST_F(HandshakeWithImages, EepromRecordsGoOutOneByOne) {
  images.NameFile(ImageKind::Eeprom, Fixture("eeprom_two_bytes_at_0x0010.hex"));
  // An EEPROM record is address high, address low, data and a sum over all three: 0x00 + 0x10 +
  // 0xAB = 0xBB. This differs from a Flash page, whose sum leaves out the page number.
  EXPECT_EQ(Say(")?"), (std::vector<uint8_t>{0x00, 0x10, 0xAB, 0xBB}));
  EXPECT_EQ(Say("~"), (std::vector<uint8_t>{0x00, 0x11, 0xCD, 0xDE}));
  EXPECT_EQ(Say("~"), kNothing);
}

}  // namespace
}  // namespace tarvex
