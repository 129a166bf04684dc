// The AVR109 codec, bytes in and bytes out, and the host-led job through it against
// the virtual board's bootloader (the one avrdude is checked against).
#include "Avr109Codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "Avr109Board.h"
#include "HostJob.h"

#include "CodecTestSupport.h"

namespace tarvex::hostled {
namespace {

using namespace test;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Avr109Codec, RequestsOnTheWire) {
  Avr109Codec codec;
  codec.Begin();
  EXPECT_EQ(Encode(codec, Ask(Op::Sync)), Text("SVp"));
  EXPECT_EQ(codec.AnswerBytes(), 10u);
  EXPECT_EQ(Encode(codec, Ask(Op::Identify)), Text("b"));
  EXPECT_EQ(Encode(codec, Ask(Op::Signature)), Text("s"));
  EXPECT_EQ(Encode(codec, Ask(Op::Leave)), Text("LE"));
  EXPECT_EQ(codec.AnswerBytes(), 2u);

  // The first block enters programming mode; the flash address is in words, high byte first.
  const Bytes page(128, 0x5A);
  Bytes wire = Text("PA");
  wire.insert(wire.end(), {0x1E, 0x00, 'B', 0x00, 0x80, 'F'});
  wire.insert(wire.end(), page.begin(), page.end());
  EXPECT_EQ(Encode(codec, Write(Memory::Flash, 0x3C00, page)), wire);
  EXPECT_EQ(codec.AnswerBytes(), 3u);
  ASSERT_EQ(Feed(codec, Text("\r\r\r")), Taken::Done);

  // Once in, no 'P' again; the EEPROM's address is in bytes.
  EXPECT_EQ(Encode(codec, Read(Memory::Eeprom, 0x0123, 16)), (Bytes{'A', 0x01, 0x23, 'g', 0x00, 0x10, 'E'}));
  EXPECT_EQ(codec.AnswerBytes(), 1u + 16);
  EXPECT_EQ(Encode(codec, Write(Memory::Eeprom, 0x3FF, {7})), (Bytes{'A', 0x03, 0xFF, 'B', 0x00, 0x01, 'E', 7}));

  // An odd flash byte is reached from the word it is in: one byte more, the first dropped.
  EXPECT_EQ(Encode(codec, Read(Memory::Flash, 0x101, 3)), (Bytes{'A', 0x00, 0x80, 'g', 0x00, 0x04, 'F'}));
  ASSERT_EQ(Feed(codec, {'\r', 0xA0, 0xA1, 0xA2, 0xA3}), Taken::Done);
  EXPECT_EQ(codec.Data(), (Bytes{0xA1, 0xA2, 0xA3}));
}

TEST(Avr109Codec, SignatureComesLastByteFirstAndIdentifyReadsTheBlockSize) {
  struct Case {
    const char* name;
    Bytes answer;
    uint32_t maxRead;
    std::string identity;
  };
  for (const Case& c : std::vector<Case>{
           {"128-byte blocks", {'Y', 0x00, 0x80}, 128, "AVR109, CATERIN version 1.0, blocks of 128 bytes"},
           {"256-byte blocks", {'Y', 0x01, 0x00}, 256, "AVR109, CATERIN version 1.0, blocks of 256 bytes"},
           {"no block mode", {'N'}, Avr109Codec::kDefaultBlockBytes, "AVR109, CATERIN version 1.0, no block mode"},
       }) {
    SCOPED_TRACE(c.name);
    Avr109Codec codec;
    codec.Begin();
    Encode(codec, Ask(Op::Sync));
    ASSERT_EQ(Feed(codec, Text("CATERIN10S")), Taken::Done);
    Encode(codec, Ask(Op::Signature));
    ASSERT_EQ(Feed(codec, {0x87, 0x95, 0x1E}), Taken::Done);
    EXPECT_EQ(codec.Data(), (Bytes{0x1E, 0x95, 0x87}));
    Encode(codec, Ask(Op::Identify));
    ASSERT_EQ(Feed(codec, c.answer), Taken::Done);
    EXPECT_EQ(codec.Identity(), c.identity);
    const Abilities can = codec.Can(*FindChip("m32u4"));
    EXPECT_EQ(can.maxReadBytes, c.maxRead);
    EXPECT_EQ(can.eepromWriteAlign, 1u);
    EXPECT_FALSE(can.lockBits);
  }
}

// The sync is found after noise, not in a sketch's text, and a late answer to a sync
// that timed out is skipped before the signature.
TEST(Avr109Codec, SyncAmongNoiseTextThatIsNoAnswerAndALateAnswer) {
  Avr109Codec codec;
  codec.Begin();
  Encode(codec, Ask(Op::Sync));
  EXPECT_EQ(Feed(codec, Text("on the BUS\r\nSensor 12: OK\r\n")), Taken::More);
  EXPECT_EQ(Feed(codec, Bytes{0x00, 0xFF}), Taken::More);
  EXPECT_EQ(Feed(codec, Text("hiCATERIN1")), Taken::More);
  EXPECT_EQ(Feed(codec, Text("0S")), Taken::Done);
  EXPECT_EQ(codec.SoftwareId(), "CATERIN");
  EXPECT_EQ(codec.Version(), "1.0");

  codec.Begin();
  Encode(codec, Ask(Op::Sync));
  codec.TimedOut();
  Encode(codec, Ask(Op::Sync));
  ASSERT_EQ(Feed(codec, Text("CATERIN10S")), Taken::Done);
  Encode(codec, Ask(Op::Signature));
  Bytes late = Text("CATERIN10S");
  late.insert(late.end(), {0x87, 0x95, 0x1E});
  ASSERT_EQ(Feed(codec, late), Taken::Done);
  EXPECT_EQ(codec.Data(), (Bytes{0x1E, 0x95, 0x87}));
}

// A wrong byte fails the request, naming the command of its answer it came in.
TEST(Avr109Codec, AWrongAnswerSaysWhatAndToWhichCommand) {
  const std::string what = "the write of the flash page at 0x00080", where = "flash page at 0x00080";
  struct Case {
    bool entered;
    Bytes answer;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {false, {'?'},
            "the bootloader does not know the command 'P' (it answered '?') for the start of programming mode ('P') "
            "before the write of the flash page at 0x00080"},
           {true, {'A'},
            "unexpected byte 0x41 instead of the acknowledgement (0x0D) in the answer to the address ('A') of the "
            "flash page at 0x00080"},
           {true, {'\r', '?'},
            "the bootloader does not know the command 'B' (it answered '?') for the write of the flash page at "
            "0x00080"},
       }) {
    SCOPED_TRACE(c.problem);
    Avr109Codec codec;
    codec.Begin();
    const Bytes page(128, 0);
    if (c.entered) {
      Encode(codec, Write(Memory::Flash, 0, page));
      ASSERT_EQ(Feed(codec, Text("\r\r\r")), Taken::Done);
    }
    Encode(codec, Write(Memory::Flash, 0x80, page));
    ASSERT_EQ(Feed(codec, c.answer), Taken::Failed);
    EXPECT_EQ(codec.Problem(what, where), c.problem);
  }
}

// The virtual board's bootloader on a byte port.
class BoardPort : public BytePort {
 public:
  explicit BoardPort(Avr109Board& board) : board_(board) {}
  int Read(uint8_t* buffer, uint32_t maxBytes) override {
    const uint32_t n = std::min<uint32_t>(maxBytes, static_cast<uint32_t>(pending_.size()));
    std::copy_n(pending_.begin(), n, buffer);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return static_cast<int>(n);
  }
  bool WriteByte(uint8_t byte) override {
    Bytes out;
    board_.Take(byte, out);
    if (!out.empty() && garble) garble(board_.CommandLog().back(), out);
    pending_.insert(pending_.end(), out.begin(), out.end());
    return true;
  }
  void ClearError() override {}
  // Spoils an answer on the way, given the command it answers.
  std::function<void(char command, Bytes& answer)> garble;

 private:
  Avr109Board& board_;
  std::deque<uint8_t> pending_;
};

class ManualClock : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  uint32_t now = 0;
};

struct JobRun {
  HostJob::State state;
  std::string error;
  std::vector<std::string> messages;
};

JobRun RunOn(Avr109Board& board, const Job& job, std::function<void(char, Bytes&)> garble = {}) {
  BoardPort port(board);
  port.garble = std::move(garble);
  ManualClock clock;
  OutputModel outputs;
  HostJob engine(port, clock, outputs);
  uint32_t armed = 0;
  engine.ArmTimer = [&](uint32_t ms) { armed = ms; };
  Avr109Codec codec;
  engine.Start(job, codec);
  for (int guard = 0; engine.Running() && guard < 100000; ++guard) {
    uint8_t buffer[64];
    const int got = port.Read(buffer, sizeof buffer);
    if (got > 0) {
      engine.Receive(buffer, static_cast<size_t>(got));
    } else {
      clock.now += armed;
      engine.OnTimer();
    }
  }
  return {engine.CurrentState(), engine.Error(), outputs.Messages()};
}

ImageFor Given(std::vector<Block> blocks) {
  return [blocks](const Chip&, std::vector<Block>& out, std::string&) {
    out = blocks;
    return true;
  };
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Avr109Job, ProgramsAndVerifiesFlashAndEepromWithoutAChipErase) {
  const Chip chip = *FindChip("m32u4");
  Avr109Board board(chip, {});
  Bytes page0(128), page5(128);
  for (size_t i = 0; i < 128; ++i) {
    page0[i] = static_cast<uint8_t>(i * 3);
    page5[i] = static_cast<uint8_t>(0xFF - i);
  }
  Job job;
  job.part = "m32u4";
  job.flash = Given({{0, page0}, {5 * 128, page5}});
  job.eeprom = Given({{0x3FE, {0xAB, 0xCD}}});
  const JobRun run = RunOn(board, job);
  ASSERT_EQ(run.state, HostJob::State::Done) << run.error;
  EXPECT_TRUE(std::equal(page0.begin(), page0.end(), board.Flash().begin()));
  EXPECT_TRUE(std::equal(page5.begin(), page5.end(), board.Flash().begin() + 5 * 128));
  EXPECT_EQ(board.Flash()[128], 0xFF);
  EXPECT_EQ(board.Eeprom()[0x3FE], 0xAB);
  EXPECT_EQ(board.Eeprom()[0x3FF], 0xCD);
  EXPECT_TRUE(board.Exited());
  EXPECT_EQ(board.Unknown(), 0u);
  EXPECT_TRUE(Has(run.messages, "The bootloader: AVR109, CATERIN version 1.0, blocks of 128 bytes"));
  EXPECT_TRUE(Has(run.messages, "The bootloader starts at 0x07000: the application section is 28672 bytes"));
  // The block writes are the only writes: no chip erase went out.
  EXPECT_EQ(board.CommandLog().find('e'), std::string::npos) << board.CommandLog();
  EXPECT_EQ(board.CommandLog().substr(0, 5), "SVpsb");
}

// A bootloader that programs a block without erasing its page first leaves the old
// bits cleared: the read-back says why.
TEST(Avr109Job, ABootloaderThatDoesNotEraseThePagesItWritesIsCaughtByTheReadBack) {
  const Chip chip = *FindChip("m32u4");
  Avr109Board board(chip, {.erasePages = false});
  Job old;
  old.flash = Given({{0, Bytes(128, 0x0F)}});
  ASSERT_EQ(RunOn(board, old).state, HostJob::State::Done);
  board.Enter();
  Job job;
  job.flash = Given({{0, Bytes(128, 0x3C)}});
  const JobRun run = RunOn(board, job);
  EXPECT_EQ(run.state, HostJob::State::Failed);
  EXPECT_EQ(run.error,
            "flash verify failed at 0x00000: wrote 0x3C, read 0x0C (128 of the 128 bytes at 0x00000 differ): every "
            "byte read keeps only bits of the byte written, as when a page is written without being erased: this "
            "bootloader does not erase the pages its block writes fill, and Tarvex never erases the whole chip");
}

// The board's bootloader may take its port with it as it leaves: once the request to
// leave is out, that ends the job as done; before, it is no such thing.
TEST(Avr109Job, APortGoneOnlyOnceTheBoardWasAskedToLeaveEndsTheJobAsDone) {
  const Chip chip = *FindChip("m32u4");
  Avr109Board board(chip, {});
  BoardPort port(board);
  port.garble = [](char command, Bytes& answer) {
    if (command == 'L' || command == 'E') answer.clear();  // gone before it answered
  };
  ManualClock clock;
  OutputModel outputs;
  HostJob engine(port, clock, outputs);
  Avr109Codec codec;
  Job job;
  job.flash = Given({{0, Bytes(128, 0x42)}});
  engine.Start(job, codec);
  EXPECT_FALSE(engine.Leaving());
  EXPECT_FALSE(engine.PortGoneWhileLeaving());  // in the sync: nothing done
  for (int guard = 0; guard < 1000; ++guard) {
    uint8_t buffer[64];
    const int got = port.Read(buffer, sizeof buffer);
    if (got <= 0) break;
    engine.Receive(buffer, static_cast<size_t>(got));
  }
  ASSERT_EQ(board.CommandLog().substr(board.CommandLog().size() - 2), "LE");
  ASSERT_TRUE(engine.Leaving());
  EXPECT_TRUE(engine.PortGoneWhileLeaving());
  EXPECT_EQ(engine.CurrentState(), HostJob::State::Done);
  EXPECT_EQ(board.Flash()[0], 0x42);
}

// A garbled or cut answer fails the job saying which request it was, and nothing
// is written after it.
TEST(Avr109Job, AGarbledOrShortAnswerFailsTheJobNamingTheRequest) {
  const Chip chip = *FindChip("m32u4");
  struct Case {
    const char* name;
    char command;
    int occurrence;  // of that command's answers, from 1
    std::function<void(Bytes&)> spoil;
    std::string error;  // its start
  };
  for (const Case& c : std::vector<Case>{
           {"a block write's acknowledgement", 'B', 1, [](Bytes& a) { a.back() = 'x'; },
            "unexpected byte 0x78 instead of the acknowledgement (0x0D) in the answer to the write of the flash page "
            "at 0x00000"},
           // The four reads of the boot section starts come first.
           {"a page read cut short", 'g', 5, [](Bytes& a) { a.pop_back(); },
            "no answer from the bootloader to the read of the flash page at 0x00000 within "},
           {"a signature from another chip", 's', 1, [](Bytes& a) { a = {0x0F, 0x95, 0x1E}; },
            "wrong signature: the chip answers 1E 95 0F (ATmega328P), -p m32u4 is the ATmega32U4 (1E 95 87)"},
       }) {
    SCOPED_TRACE(c.name);
    Avr109Board board(chip, {});
    Job job;
    job.part = "m32u4";
    job.flash = Given({{0, Bytes(128, 0x11)}, {128, Bytes(128, 0x22)}});
    int seen = 0;
    const JobRun run = RunOn(board, job, [&](char command, Bytes& answer) {
      if (command == c.command && ++seen == c.occurrence) c.spoil(answer);
    });
    EXPECT_EQ(run.state, HostJob::State::Failed);
    EXPECT_EQ(run.error.substr(0, c.error.size()), c.error) << run.error;
    EXPECT_EQ(board.Flash()[128], c.command == 'g' ? 0x22 : 0xFF) << "written after the failure";
  }
}

}  // namespace
}  // namespace tarvex::hostled
