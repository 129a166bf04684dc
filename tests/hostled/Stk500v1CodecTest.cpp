// The STK500v1 codec, bytes in and bytes out: what each request is on the wire,
// and how answers are read, whole or wrong.
#include "Stk500v1Codec.h"

#include <gtest/gtest.h>

#include "CodecTestSupport.h"

namespace tarvex::hostled {
namespace {

using namespace test;

// A codec that has read this signature and version.
void Introduce(Stk500v1Codec& codec, Bytes signature, uint8_t major, uint8_t minor) {
  codec.Begin();
  Encode(codec, Ask(Op::Signature));
  Bytes answer = {0x14};
  answer.insert(answer.end(), signature.begin(), signature.end());
  answer.push_back(0x10);
  ASSERT_EQ(Feed(codec, answer), Taken::Done);
  Encode(codec, Ask(Op::Identify));
  ASSERT_EQ(Feed(codec, {0x14, major, 0x10, 0x14, minor, 0x10, 0x14, 0x10}), Taken::Done);
}

TEST(Stk500v1Codec, RequestsOnTheWire) {
  Stk500v1Codec codec;
  EXPECT_EQ(Encode(codec, Ask(Op::Sync)), (Bytes{0x30, 0x20}));
  EXPECT_EQ(Encode(codec, Ask(Op::Signature)), (Bytes{0x75, 0x20}));
  EXPECT_EQ(Encode(codec, Ask(Op::Leave)), (Bytes{0x51, 0x20}));
  EXPECT_EQ(Encode(codec, Ask(Op::Identify)), (Bytes{0x41, 0x81, 0x20, 0x41, 0x82, 0x20}));
  // Flash: a word address, low byte first, in one write with the page command.
  EXPECT_EQ(Encode(codec, Read(Memory::Flash, 0x3C00, 128)), (Bytes{0x55, 0x00, 0x1E, 0x20, 0x74, 0x00, 0x80, 'F', 0x20}));
  EXPECT_EQ(codec.AnswerBytes(), 2u + 2 + 128);
}

// The bootloaders disagree on the EEPROM's address; the version and signature tell.
TEST(Stk500v1Codec, TheEepromAddressAsEachBootloaderTakesIt) {
  struct Case {
    const char* name;
    Bytes signature;
    uint8_t major, minor;
    uint32_t address;
    Bytes wire;  // LOAD_ADDRESS and READ_PAGE
    uint32_t align;  // of an EEPROM write
  };
  for (const Case& c : std::vector<Case>{
           // ATmegaBOOT 1.16 on the 328P: a word address it doubles.
           {"older, 328P", {0x1E, 0x95, 0x0F}, 1, 16, 0x200, {0x55, 0x00, 0x01, 0x20, 0x74, 0x00, 0x04, 'E', 0x20}, 2},
           // An odd start: from the byte before, one byte more.
           {"older, 328P, odd", {0x1E, 0x95, 0x0F}, 1, 16, 0x41, {0x55, 0x20, 0x00, 0x20, 0x74, 0x00, 0x05, 'E', 0x20}, 2},
           // The ATmega8's older bootloader: a byte address.
           {"older, ATmega8", {0x1E, 0x93, 0x07}, 1, 18, 0x41, {0x55, 0x41, 0x00, 0x20, 0x74, 0x00, 0x04, 'E', 0x20}, 1},
           // Optiboot on the ATmega8 doubles, as on every chip.
           {"Optiboot, ATmega8", {0x1E, 0x93, 0x07}, 4, 4, 0x40, {0x55, 0x20, 0x00, 0x20, 0x74, 0x00, 0x04, 'E', 0x20}, 2},
       }) {
    SCOPED_TRACE(c.name);
    Stk500v1Codec codec;
    Introduce(codec, c.signature, c.major, c.minor);
    EXPECT_EQ(Encode(codec, Read(Memory::Eeprom, c.address, 4)), c.wire);
    Bytes answer = {0x14, 0x10, 0x14};
    const bool early = c.wire[6] == 5;
    for (uint8_t k = 0; k < c.wire[6]; ++k) answer.push_back(static_cast<uint8_t>(0xA0 + k));
    answer.push_back(0x10);
    ASSERT_EQ(Feed(codec, answer), Taken::Done);
    EXPECT_EQ(codec.Data(), early ? (Bytes{0xA1, 0xA2, 0xA3, 0xA4}) : (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(codec.Can(*FindChipBySignature({c.signature[0], c.signature[1], c.signature[2]})).eepromWriteAlign,
              c.align);
  }
}

TEST(Stk500v1Codec, SyncIsFoundAmongNoiseAndALateOneBeforeTheSignatureIsSkipped) {
  Stk500v1Codec codec;
  Encode(codec, Ask(Op::Sync));
  EXPECT_EQ(Feed(codec, {'h', 'i', 0x14, 0x99, 0x10, 0x14}), Taken::More);
  EXPECT_EQ(Feed(codec, {0x10}), Taken::Done);
  // A sync that timed out, answered just before the signature.
  Encode(codec, Ask(Op::Sync));
  codec.TimedOut();
  Encode(codec, Ask(Op::Signature));
  EXPECT_EQ(Feed(codec, {0x14, 0x10, 0x14, 0x1E, 0x95, 0x0F, 0x10}), Taken::Done);
  EXPECT_EQ(codec.Data(), (Bytes{0x1E, 0x95, 0x0F}));
}

// A wrong byte fails the request, naming the part of its answer it came in.
TEST(Stk500v1Codec, AWrongAnswerSaysWhatAndInWhichPart) {
  struct Case {
    Bytes answer;
    std::string problem;
  };
  const std::string what = "the read of the flash page at 0x03C00", where = "flash page at 0x03C00";
  for (const Case& c : std::vector<Case>{
           {{0x41}, "unexpected byte 0x41 instead of INSYNC in the answer to the address of the flash page at 0x03C00"},
           {{0x15}, "the bootloader is out of sync: it answered NOSYNC (0x15) to the address of the flash page at 0x03C00"},
           {{0x14, 0x10, 0x14, 0x00, 0x33}, "unexpected byte 0x33 instead of OK in the answer to " + what},
           {{0x14, 0x10, 0x14, 0x00, 0x11}, "the bootloader answered FAILED (0x11) to " + what},
       }) {
    Stk500v1Codec codec;
    Encode(codec, Read(Memory::Flash, 0x3C00, 1));
    EXPECT_EQ(Feed(codec, c.answer), Taken::Failed);
    EXPECT_EQ(codec.Problem(what, where), c.problem);
  }
  Stk500v1Codec codec;
  Encode(codec, Read(Memory::Flash, 0x3C00, 1));
  EXPECT_EQ(codec.Awaited(what, where), "the address of the flash page at 0x03C00");
  Feed(codec, {0x14, 0x10});
  EXPECT_EQ(codec.Awaited(what, where), what);
}

}  // namespace
}  // namespace tarvex::hostled
