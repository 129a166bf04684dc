// The STK500v2 codec, bytes in and bytes out: each request as it goes on the wire,
// answers fed byte by byte as the Mega 2560's bootloader sent them on the simulated
// chip, and the answers a line or a late bootloader makes of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Stk500v2Codec.h"

namespace tarvex::hostled {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame as the bootloader sends one.
Bytes Frame(uint8_t sequence, const Bytes& body) {
  Bytes frame = {0x1B, sequence, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()), 0x0E};
  frame.insert(frame.end(), body.begin(), body.end());
  uint8_t sum = 0;
  for (uint8_t b : frame) sum ^= b;
  frame.push_back(sum);
  return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct Sent {
  uint8_t sequence;
  Bytes body;
  size_t spacerBefore;  // 0xFF bytes between it and the frame before
};

// The frames of a request, with the filler between them; fails the test on
// anything else.
std::vector<Sent> Frames(const Bytes& out) {
  std::vector<Sent> frames;
  size_t i = 0;
  while (i < out.size()) {
    size_t spacer = 0;
    while (i < out.size() && out[i] == 0xFF) ++i, ++spacer;
    if (i + 6 > out.size() || out[i] != 0x1B || out[i + 4] != 0x0E) {
      ADD_FAILURE() << "no frame at byte " << i;
      return frames;
    }
    const size_t size = out[i + 2] * 256u + out[i + 3];
    const Bytes frame(out.begin() + i, out.begin() + i + 6 + size);
    Sent sent{out[i + 1], Bytes(frame.begin() + 5, frame.end() - 1), spacer};
    EXPECT_EQ(Frame(sent.sequence, sent.body), frame) << "checksum of the frame at byte " << i;
    frames.push_back(sent);
    i += 6 + size;
  }
  return frames;
}

Request Only(Op op) { return {op, Memory::Flash, 0, 0, {}}; }

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Feeds the bytes one by one: More until the last, which must give want.
void Feed(Codec& codec, const Bytes& bytes, Taken want) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const Taken got = codec.Take(bytes[i]);
    if (i + 1 < bytes.size()) {
      ASSERT_EQ(got, Taken::More) << "at byte " << i << " of " << bytes.size();
    } else {
      ASSERT_EQ(got, want) << "at the last byte, " << i;
    }
  }
}

// The Mega 2560's bootloader's own answers, as it sent them in the simulator
// (sequence numbers as there).
const Bytes kSignOnAnswer1 = {0x1B, 0x01, 0x00, 0x0B, 0x0E, 0x01, 0x00, 0x08, 'A', 'V', 'R',
                              'I',  'S',  'P',  '_',  '2',  0x74};
const Bytes kHardwareAnswer2 = {0x1B, 0x02, 0x00, 0x03, 0x0E, 0x03, 0x00, 0x0F, 0x18};
const Bytes kMajorAnswer3 = {0x1B, 0x03, 0x00, 0x03, 0x0E, 0x03, 0x00, 0x02, 0x14};
const Bytes kMinorAnswer4 = {0x1B, 0x04, 0x00, 0x03, 0x0E, 0x03, 0x00, 0x0A, 0x1B};

// A board past sync (its first sign-on lost, as in the simulator), Identify and
// Signature: the codec knows the bootloader and the chip.
class Mega2560 : public testing::Test {
 protected:
  void SetUp() override {
    codec.Begin();
    Bytes out;
    codec.Encode(Only(Op::Sync), out);
    codec.TimedOut();
    out.clear();
    codec.Encode(Only(Op::Sync), out);
    Feed(codec, kSignOnAnswer1, Taken::Done);
    out.clear();
    codec.Encode(Only(Op::Identify), out);
    Feed(codec, Join({kHardwareAnswer2, kMajorAnswer3, kMinorAnswer4, Frame(0x05, {0x10, 0x00})}), Taken::Done);
    out.clear();
    codec.Encode(Only(Op::Signature), out);
    Feed(codec, Join({Frame(6, {0x1B, 0, 0x1E, 0}), Frame(7, {0x1B, 0, 0x98, 0}), Frame(8, {0x1B, 0, 0x01, 0})}),
         Taken::Done);
  }
  // Encodes the request and feeds OK answers to every command but the last;
  // returns the frames sent.
  std::vector<Sent> Ask(const Request& request) {
    Bytes out;
    codec.Encode(request, out);
    std::vector<Sent> frames = Frames(out);
    for (size_t k = 0; k + 1 < frames.size(); ++k) {
      Feed(codec, Frame(frames[k].sequence, {frames[k].body[0], 0x00}), Taken::More);
    }
    return frames;
  }
  Stk500v2Codec codec;
};

TEST(Stk500v2Codec, SignOnIsFoundAmongNoiseAndLateAnswers) {
  const Bytes late = Frame(0x00, {0x01, 0x00, 0x08, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'});
  struct Case {
    const char* name;
    Bytes before;
  };
  const Case cases[] = {
      {"alone", {}},
      {"an application's text", {'h', 'e', 'l', 'l', 'o', '\r', '\n'}},
      {"a stray MESSAGE_START with the sequence number", {0x1B, 0x01, 0x00}},
      {"a start whose size runs past the answer", {0x1B, 0x01, 0x00, 0x40}},
      {"the late answer to the try before", late},
      {"the start of the late answer", Bytes(late.begin(), late.begin() + 9)},
      {"an answer with a bad checksum", Join({Bytes(kSignOnAnswer1.begin(), kSignOnAnswer1.end() - 1), {0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stk500v2Codec codec;
    codec.Begin();
    Bytes first;
    codec.Encode(Only(Op::Sync), first);
    EXPECT_EQ(first, (Bytes{0x1B, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x15}));
    codec.TimedOut();
    Bytes second;
    codec.Encode(Only(Op::Sync), second);
    EXPECT_EQ(second, (Bytes{0x1B, 0x01, 0x00, 0x01, 0x0E, 0x01, 0x14}));
    EXPECT_EQ(codec.AnswerBytes(), kSignOnAnswer1.size());
    Feed(codec, Join({c.before, kSignOnAnswer1}), Taken::Done);
    EXPECT_EQ(codec.SignOnName(), "AVRISP_2");
  }
}

TEST(Stk500v2Codec, ASignOnRefusedFails) {
  Stk500v2Codec codec;
  codec.Begin();
  Bytes out;
  codec.Encode(Only(Op::Sync), out);
  Feed(codec, Join({{'x'}, Frame(0x00, {0x01, 0xC9})}), Taken::Failed);
  EXPECT_EQ(codec.Problem("the sync", "the sync"), "the bootloader answered STATUS_CMD_UNKNOWN (0xC9) to the sync");
}

TEST_F(Mega2560, IdentifyAsksTheVersionAndEntersProgrammingMode) {
  EXPECT_TRUE(codec.Mega2560Bootloader());
  EXPECT_EQ(codec.Identity(), "\"AVRISP_2\", version 2.10, hardware 0x0F: the Mega 2560's stock bootloader");

  Stk500v2Codec fresh;
  fresh.Begin();
  Bytes out;
  fresh.Encode(Only(Op::Sync), out);
  fresh.Take(0);  // noise, so that the sync goes on
  Feed(fresh, Frame(0, {0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'}), Taken::Done);
  out.clear();
  fresh.Encode(Only(Op::Identify), out);
  const std::vector<Sent> frames = Frames(out);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x1B, 0x01, 0x00, 0x02, 0x0E, 0x03, 0x90, 0x85}));
  EXPECT_EQ(frames[1].body, (Bytes{0x03, 0x91}));
  EXPECT_EQ(frames[2].body, (Bytes{0x03, 0x92}));
  EXPECT_EQ(frames[3].body, (Bytes{0x10, 200, 100, 25, 32, 0, 0x53, 3, 0xAC, 0x53, 0x00, 0x00}));
  // Each command waits, in 0xFF bytes, for the answer before it (9 bytes) and a margin.
  EXPECT_EQ(frames[0].spacerBefore, 0u);
  EXPECT_EQ(frames[1].spacerBefore, 17u);
  EXPECT_EQ(frames[3].spacerBefore, 17u);
  EXPECT_EQ(fresh.AnswerBytes(), 3 * 9u + 8u);
  // A bootloader that refuses a parameter still identifies.
  Feed(fresh, Join({Frame(1, {0x03, 0xC0}), Frame(2, {0x03, 0x00, 0x02}), Frame(3, {0x03, 0x00, 0x0A}),
                    Frame(4, {0x10, 0x00})}),
       Taken::Done);
  EXPECT_FALSE(fresh.Mega2560Bootloader());
  EXPECT_EQ(fresh.Identity(), "\"STK500_2\", version 2.10");
}

TEST_F(Mega2560, SignatureReadsThreeBytes) {
  EXPECT_EQ(codec.Data(), (Bytes{0x1E, 0x98, 0x01}));
  Bytes out;
  codec.Encode(Only(Op::Signature), out);
  const std::vector<Sent> frames = Frames(out);
  ASSERT_EQ(frames.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].body, (Bytes{0x1B, 0x04, 0x30, 0x00, i, 0x00})) << int(i);
  EXPECT_EQ(frames[0].sequence, 9);
}

TEST_F(Mega2560, FlashAddressesAreWordsWithBit31OnThisChip) {
  Bytes page(256);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
  const std::vector<Sent> write = Ask({Op::Write, Memory::Flash, 0x00000, 256, page});
  ASSERT_EQ(write.size(), 2u);
  EXPECT_EQ(write[0].body, (Bytes{0x06, 0x80, 0x00, 0x00, 0x00}));
  Bytes program = {0x13, 0x01, 0x00, 0xC1, 10, 0x40, 0x4C, 0x20, 0x00, 0x00};
  program.insert(program.end(), page.begin(), page.end());
  EXPECT_EQ(write[1].body, program);
  EXPECT_EQ(write[1].spacerBefore, 8u + 8u);
  Feed(codec, Frame(write[1].sequence, {0x13, 0x00}), Taken::Done);

  const std::vector<Sent> read = Ask({Op::Read, Memory::Flash, 0x3C100, 256, {}});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].body, (Bytes{0x06, 0x80, 0x01, 0xE0, 0x80}));
  EXPECT_EQ(read[1].body, (Bytes{0x14, 0x01, 0x00, 0x20}));
  EXPECT_EQ(codec.AnswerBytes(), 8u + 6 + 259);
  Bytes answer = {0x14, 0x00};
  answer.insert(answer.end(), page.begin(), page.end());
  answer.push_back(0x00);
  Feed(codec, Frame(read[1].sequence, answer), Taken::Done);
  EXPECT_EQ(codec.Data(), page);
}

// Reads of an odd length never end on this bootloader, so a read asks for whole words.
TEST_F(Mega2560, FlashReadsAskForWholeWords) {
  const std::vector<Sent> read = Ask({Op::Read, Memory::Flash, 0x00101, 3, {}});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].body, (Bytes{0x06, 0x80, 0x00, 0x00, 0x80}));
  EXPECT_EQ(read[1].body, (Bytes{0x14, 0x00, 0x04, 0x20}));
  Feed(codec, Frame(read[1].sequence, {0x14, 0x00, 0xA0, 0xA1, 0xA2, 0xA3, 0x00}), Taken::Done);
  EXPECT_EQ(codec.Data(), (Bytes{0xA1, 0xA2, 0xA3}));
}

// It writes the EEPROM at the byte address loaded and reads it from twice that.
TEST_F(Mega2560, EepromReadsLoadHalfTheAddress) {
  const std::vector<Sent> write = Ask({Op::Write, Memory::Eeprom, 0x0051, 3, Bytes{0xB0, 0xB1, 0xB2}});
  ASSERT_EQ(write.size(), 2u);
  EXPECT_EQ(write[0].body, (Bytes{0x06, 0x00, 0x00, 0x00, 0x51}));
  EXPECT_EQ(write[1].body, (Bytes{0x15, 0x00, 0x03, 0xC1, 10, 0xC1, 0xC2, 0xA0, 0x00, 0x00, 0xB0, 0xB1, 0xB2}));
  Feed(codec, Frame(write[1].sequence, {0x15, 0x00}), Taken::Done);

  struct Case {
    uint32_t address, length;
    Bytes load;
    uint8_t count;
    Bytes answered, data;
  };
  const Case cases[] = {
      {0x0050, 4, {0x06, 0, 0, 0, 0x28}, 4, {0x50, 0xB0, 0xB1, 0xB2}, {0x50, 0xB0, 0xB1, 0xB2}},
      {0x0051, 3, {0x06, 0, 0, 0, 0x28}, 4, {0x50, 0xB0, 0xB1, 0xB2}, {0xB0, 0xB1, 0xB2}},
      {0x0FFF, 1, {0x06, 0, 0, 0x07, 0xFF}, 2, {0xAA, 0xAB}, {0xAB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::vector<Sent> read = Ask({Op::Read, Memory::Eeprom, c.address, c.length, {}});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].body, c.load);
    EXPECT_EQ(read[1].body, (Bytes{0x16, 0x00, c.count, 0xA0}));
    Bytes answer = {0x16, 0x00};
    answer.insert(answer.end(), c.answered.begin(), c.answered.end());
    answer.push_back(0x00);
    Feed(codec, Frame(read[1].sequence, answer), Taken::Done);
    EXPECT_EQ(codec.Data(), c.data);
  }
}

// Each flash write erases the next page of a count from 0: a page further on has
// the ones before it erased first, one below it is not written.
TEST_F(Mega2560, FlashWritesAreErasedInOrder) {
  const Bytes page(256, 0x5A);
  const std::vector<Sent> first = Ask({Op::Write, Memory::Flash, 0x00300, 256, page});
  ASSERT_EQ(first.size(), 1u + 3 + 2);
  EXPECT_EQ(first[0].body, (Bytes{0x06, 0x80, 0x00, 0x00, 0x00}));
  for (size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(first[k].body, (Bytes{0x13, 0x00, 0x02, 0xC1, 10, 0x40, 0x4C, 0x20, 0x00, 0x00, 0xFF, 0xFF})) << k;
  }
  EXPECT_EQ(first[2].spacerBefore, 8u + 8 + 104);  // the answer, a margin, a page erase and write
  EXPECT_EQ(first[4].body, (Bytes{0x06, 0x80, 0x00, 0x01, 0x80}));
  EXPECT_EQ(first[5].body[0], 0x13);
  EXPECT_EQ(first[5].spacerBefore, 8u + 8);
  Feed(codec, Frame(first[5].sequence, {0x13, 0x00}), Taken::Done);

  // The next page in order: the address stands there already.
  const std::vector<Sent> next = Ask({Op::Write, Memory::Flash, 0x00400, 256, page});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].body[0], 0x13);
  Feed(codec, Frame(next.back().sequence, {0x13, 0x00}), Taken::Done);

  // It never erases from 0x3C000 on: nothing is erased on the way there.
  const std::vector<Sent> top = Ask({Op::Write, Memory::Flash, 0x3D000, 256, page});
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].body, (Bytes{0x06, 0x80, 0x01, 0xE8, 0x00}));
  Feed(codec, Frame(top.back().sequence, {0x13, 0x00}), Taken::Done);

  // Only the address goes out; its answer ends the request.
  const std::vector<Sent> back = Ask({Op::Write, Memory::Flash, 0x00200, 256, page});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].body, (Bytes{0x06, 0x80, 0x00, 0x01, 0x00}));
  Feed(codec, Frame(back[0].sequence, {0x06, 0x00}), Taken::Failed);
  EXPECT_EQ(codec.Problem("the write of the flash page at 0x00200", "flash page at 0x00200"),
            "the write of the flash page at 0x00200 was not sent: the Mega 2560's bootloader erases one flash page "
            "per write, in order from 0x00000, and has gone past this one (it erases the page at 0x00600 next), "
            "which would be written unerased");
}

TEST(Stk500v2Codec, OtherBootloadersGetByteAddressedEepromAndPlainWrites) {
  Stk500v2Codec codec;
  codec.Begin();
  Bytes out;
  codec.Encode(Only(Op::Sync), out);
  Feed(codec, Frame(0, {0x01, 0x00, 0x08, 'S', 'T', 'K', '5', '0', '0', '_', '2'}), Taken::Done);
  out.clear();
  codec.Encode({Op::Read, Memory::Eeprom, 0x0051, 3, {}}, out);
  std::vector<Sent> frames = Frames(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body, (Bytes{0x06, 0, 0, 0, 0x51}));
  EXPECT_EQ(frames[1].body, (Bytes{0x16, 0x00, 0x03, 0xA0}));
  out.clear();
  codec.Encode({Op::Write, Memory::Flash, 0x00300, 4, Bytes{1, 2, 3, 4}}, out);
  frames = Frames(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body, (Bytes{0x06, 0, 0, 0x01, 0x80}));  // no chip known yet: no bit 31 below 128 KB
  const Chip m2560 = *FindChip("m2560");
  EXPECT_TRUE(codec.Can(m2560).wideReadsNeedTrial);
  EXPECT_EQ(codec.Can(m2560).maxReadBytes, 256u);
}

TEST_F(Mega2560, AbilitiesAndLeave) {
  const Abilities can = codec.Can(*FindChip("m2560"));
  EXPECT_TRUE(can.eeprom);
  EXPECT_TRUE(can.reads);
  EXPECT_FALSE(can.lockBits);
  EXPECT_EQ(can.maxReadBytes, 256u);
  EXPECT_FALSE(can.wideReadsNeedTrial);
  Bytes out;
  codec.Encode(Only(Op::Leave), out);
  EXPECT_EQ(out, Frame(9, {0x11, 0x01, 0x01}));
  Feed(codec, {0x1B, 0x09, 0x00, 0x02, 0x0E, 0x11, 0x00, 0x0F}, Taken::Done);  // as the bootloader sent it

  codec.Begin();
  EXPECT_FALSE(codec.Mega2560Bootloader());
  EXPECT_EQ(codec.Identity(), "");
  out.clear();
  codec.Encode(Only(Op::Sync), out);
  EXPECT_EQ(out[1], 0x00);
}

// Past sync every answer must be whole and right; the problem says which byte
// and whose answer, in the job's words.
TEST_F(Mega2560, WrongAnswersFailAtTheirFirstWrongByte) {
  const std::string what = "the read of the flash page at 0x00100";
  const std::string where = "flash page at 0x00100";
  const Bytes loaded = Frame(9, {0x06, 0x00});
  const Bytes good = Frame(10, {0x14, 0x00, 0xAB, 0xCD, 0x00});
  Bytes badSum = good;
  badSum.back() ^= 0x01;
  Bytes badToken = good;
  badToken[4] = 0x0F;
  struct Case {
    const char* name;
    Bytes answers;  // to the load (sequence 9) and the read (10)
    size_t failsAt;
    std::string problem;
  };
  const Case cases[] = {
      {"a byte before the frame", Join({loaded, {0x41}, good}), 8,
       "unexpected byte 0x41 instead of MESSAGE_START in the answer to " + what},
      {"another sequence number", Join({loaded, Frame(11, {0x14, 0x00, 0xAB, 0xCD, 0x00})}), 9,
       "unexpected sequence number 0x0B instead of 0x0A in the answer to " + what},
      {"too long", Join({loaded, Frame(10, {0x14, 0x00, 0xAB, 0xCD, 0xEF, 0x00})}), 11,
       "unexpected size 6 instead of 5 in the answer to " + what},
      {"no TOKEN", Join({loaded, badToken}), 12, "unexpected byte 0x0F instead of TOKEN in the answer to " + what},
      {"a bad checksum", Join({loaded, badSum}), 18,
       "bad checksum " + Hex(badSum.back()) + " instead of " + Hex(good.back()) + " in the answer to " + what},
      {"another command's answer", Join({loaded, Frame(10, {0x13, 0x00, 0xAB, 0xCD, 0x00})}), 18,
       "unexpected answer id 0x13 instead of CMD_READ_FLASH_ISP (0x14) in the answer to " + what},
      {"a failed status", Join({loaded, Frame(10, {0x14, 0xC0})}), 15,
       "the bootloader answered STATUS_CMD_FAILED (0xC0) to " + what},
      {"a failed status after the data", Join({loaded, Frame(10, {0x14, 0x00, 0xAB, 0xCD, 0xC0})}), 18,
       "the bootloader answered STATUS_CMD_FAILED (0xC0) to " + what},
      {"the address refused", Frame(9, {0x06, 0xC0}), 7,
       "the bootloader answered STATUS_CMD_FAILED (0xC0) to the address of the " + where},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    codec.Encode({Op::Read, Memory::Flash, 0x00100, 2, {}}, out);
    EXPECT_EQ(codec.Awaited(what, where), "the address of the " + where);
    Feed(codec, Bytes(c.answers.begin(), c.answers.begin() + c.failsAt + 1), Taken::Failed);
    EXPECT_EQ(codec.Problem(what, where), c.problem);
    SetUp();  // a new board: the same sequence numbers for the next case
  }
  Bytes out;
  codec.Encode({Op::Read, Memory::Flash, 0x00100, 2, {}}, out);
  Feed(codec, loaded, Taken::More);
  EXPECT_EQ(codec.Awaited(what, where), what);
}

// After a time-out the late answer may come first: it is skipped whole.
TEST_F(Mega2560, ALateAnswerBeforeTheNextIsSkipped) {
  Ask({Op::Read, Memory::Flash, 0x00000, 2, {}});  // load answered; the read (10) times out
  codec.TimedOut();
  const std::vector<Sent> frames = Ask({Op::Read, Memory::Flash, 0x00100, 2, {}});
  ASSERT_EQ(frames.back().sequence, 12);
  Feed(codec, Join({Frame(10, {0x14, 0x00, 0x11, 0x22, 0x00}), Frame(12, {0x14, 0x00, 0x33, 0x44, 0x00})}),
       Taken::Done);
  EXPECT_EQ(codec.Data(), (Bytes{0x33, 0x44}));
}

}  // namespace
}  // namespace tarvex::hostled

namespace tarvex::hostled {
namespace {

// After a page command the bootloader's address stands past it: the next page in
// order goes without CMD_LOAD_ADDRESS, but not at 128 KB (the extended part), nor
// after an answer that did not come.
TEST_F(Mega2560, PagesInOrderGoWithoutTheirAddress) {
  const auto read = [&](uint32_t address, bool answer) {
    const std::vector<Sent> sent = Ask({Op::Read, Memory::Flash, address, 256, {}});
    if (answer) {
      Bytes body = {0x14, 0x00};
      body.insert(body.end(), 256, 0xA5);
      body.push_back(0x00);
      Feed(codec, Frame(sent.back().sequence, body), Taken::Done);
    }
    return sent;
  };
  EXPECT_EQ(read(0x1FE00, true).size(), 2u);
  EXPECT_EQ(read(0x1FF00, true).size(), 1u);
  const std::vector<Sent> at128k = read(0x20000, true);
  ASSERT_EQ(at128k.size(), 2u);
  EXPECT_EQ(at128k[0].body, (Bytes{0x06, 0x80, 0x01, 0x00, 0x00}));
  read(0x20100, false);
  codec.TimedOut();
  EXPECT_EQ(read(0x20200, true).size(), 2u);  // where the address stands is not known
  EXPECT_EQ(read(0x00000, true).size(), 2u);  // not where it stands
}

}  // namespace
}  // namespace tarvex::hostled
