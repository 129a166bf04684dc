// The host-led job against a codec of its own: a board at the level of requests,
// so that what the job asks, and in which order, is seen apart from any wire.
#include "HostJob.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvex::hostled {
namespace {

using Bytes = std::vector<uint8_t>;

// A bootloader that answers each request at once, from memories it keeps. Each
// request goes out as one byte; the host hands that byte back as the answer.
class FakeBoard : public Codec, public BytePort {
 public:
  explicit FakeBoard(const Chip& chip) : chip_(chip), flash(chip.flashBytes, 0xFF), eeprom(chip.eepromBytes, 0xFF) {}

  std::string_view Name() const override { return "fake"; }
  void Begin() override {}
  void Encode(const Request& request, std::vector<uint8_t>& out) override {
    requests.push_back(request);
    last_ = request;
    if (request.op == Op::Write) written.emplace_back(request.data.begin(), request.data.end());
    out.push_back(0);
  }
  uint32_t AnswerBytes() const override { return 1; }
  Taken Take(uint8_t) override {
    data_.clear();
    if (last_.op == Op::Identify && refuseIdentify) return Taken::Failed;
    switch (last_.op) {
      case Op::Signature: data_.assign(chip_.signature.begin(), chip_.signature.end()); break;
      case Op::Read:
        for (uint32_t i = 0; i < last_.length; ++i) data_.push_back(Cell(last_.memory, last_.address + i));
        break;
      case Op::Write:
        for (size_t i = 0; i < last_.data.size(); ++i) Cell(last_.memory, last_.address + static_cast<uint32_t>(i)) = written.back()[i];
        break;
      default: break;
    }
    return Taken::Done;
  }
  const std::vector<uint8_t>& Data() const override { return data_; }
  std::string Problem(const std::string& what, const std::string&) const override { return "bad answer to " + what; }
  void TimedOut() override {}
  Abilities Can(const Chip&) const override { return can; }

  int Read(uint8_t* buffer, uint32_t maxBytes) override {
    const uint32_t n = std::min<uint32_t>(maxBytes, static_cast<uint32_t>(out_.size()));
    std::copy_n(out_.begin(), n, buffer);
    out_.erase(out_.begin(), out_.begin() + n);
    return static_cast<int>(n);
  }
  bool WriteByte(uint8_t byte) override {
    out_.push_back(byte);
    return true;
  }
  void ClearError() override {}

  // A bootloader without EEPROM support answers EEPROM requests from its flash.
  uint8_t& Cell(Memory memory, uint32_t address) {
    if (memory == Memory::Flash || eepromIsFlash) return flash.at(address % flash.size());
    return eeprom.at(address % eeprom.size());
  }
  int Count(Op op, Memory memory) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const Request& r) { return r.op == op && r.memory == memory; }));
  }

  Chip chip_;
  Bytes flash, eeprom;
  bool eepromIsFlash = false;
  bool refuseIdentify = false;  // answers the version read with something else
  Abilities can;
  std::vector<Request> requests;
  std::vector<Bytes> written;

 private:
  Request last_;
  Bytes data_;
  Bytes out_;
};

class ManualClock : public Clock {
 public:
  uint32_t NowMs() override { return now; }
  uint32_t now = 0;
};

struct Outcome {
  HostJob::State state;
  Fault fault;
  std::string error;
  std::vector<std::string> messages;
};

Outcome RunJob(FakeBoard& board, const Job& job) {
  ManualClock clock;
  OutputModel outputs;
  HostJob engine(board, clock, outputs);
  uint32_t armed = 0;
  engine.ArmTimer = [&](uint32_t ms) { armed = ms; };
  engine.Start(job, board);
  for (int guard = 0; engine.Running() && guard < 100000; ++guard) {
    uint8_t buffer[64];
    const int got = board.Read(buffer, sizeof buffer);
    if (got > 0) {
      engine.Receive(buffer, static_cast<size_t>(got));
    } else {
      clock.now += armed;
      engine.OnTimer();
    }
  }
  return {engine.CurrentState(), engine.FaultFound(), engine.Error(), outputs.Messages()};
}

ImageFor Given(std::vector<Block> blocks) {
  return [blocks](const Chip&, std::vector<Block>& out, std::string&) {
    out = blocks;
    return true;
  };
}

Block Page(const Chip& chip, uint32_t number, uint8_t fill) { return {number * chip.pageBytes, Bytes(chip.pageBytes, fill)}; }

// A bootloader of 2 KB at 0x7800 on an ATmega328P, its first 1.5 KB holding code.
void PutBootloader(FakeBoard& board) {
  std::fill(board.flash.begin() + 0x7800, board.flash.begin() + 0x7E00, 0x0C);
}

TEST(HostJob, FindsTheBootloaderAndRefusesAnImageThatReachesItBeforeWriting) {
  const Chip chip = *FindChip("m328p");
  struct Case {
    uint32_t lastPage;
    bool refused;
  };
  for (const Case& c : {Case{0x77FF / 128, false}, Case{0x7800 / 128, true}}) {
    SCOPED_TRACE(c.lastPage);
    FakeBoard board(chip);
    PutBootloader(board);
    Job job;
    job.flash = Given({Page(chip, 0, 0x11), Page(chip, c.lastPage, 0x22)});
    const Outcome run = RunJob(board, job);
    EXPECT_TRUE(std::find(run.messages.begin(), run.messages.end(),
                          "The bootloader starts at 0x07800: the application section is 30720 bytes") !=
                run.messages.end());
    if (c.refused) {
      EXPECT_EQ(run.fault, Fault::Image);
      EXPECT_EQ(run.error, "the flash image reaches 0x0787F, into the bootloader at 0x07800: the ATmega328P's "
                           "application section is 30720 bytes here; nothing was written");
      EXPECT_EQ(board.Count(Op::Write, Memory::Flash), 0);
      EXPECT_EQ(board.flash[0], 0xFF);
    } else {
      EXPECT_EQ(run.state, HostJob::State::Done) << run.error;
      EXPECT_EQ(board.flash[c.lastPage * 128], 0x22);
    }
  }
}

// A board fresh from its bootloader's burning: flash erased at 0, EEPROM erased. A
// bootloader without EEPROM support would read both alike there; at its own start
// it cannot, and is found out before anything of the EEPROM is written.
TEST(HostJob, TheEepromCheckLooksAgainAtTheBootloaderWhereBothReadErasedAndRefusesWhenItCannotTell) {
  const Chip chip = *FindChip("m328p");
  struct Case {
    const char* name;
    bool bootloader;
    bool eepromIsFlash;
    Fault fault;
    std::string error;
  };
  const std::string refused = "the bootloader does not program the EEPROM: ";
  for (const Case& c : std::vector<Case>{
           {"EEPROM supported", true, false, Fault::None, ""},
           {"EEPROM answered from the flash", true, true, Fault::NoEepromSupport,
            refused + "it answers an EEPROM read with its flash (the 16 bytes at 0x7800), and would write the "
                      "EEPROM's bytes into the flash; nothing was written"},
           {"no bootloader found", false, false, Fault::NoEepromSupport,
            refused + "its flash and EEPROM both read erased where it was asked, so it cannot be told whether it "
                      "reads the EEPROM or its flash, and would write the EEPROM's bytes into the flash; nothing was "
                      "written"}}) {
    SCOPED_TRACE(c.name);
    FakeBoard board(chip);
    if (c.bootloader) PutBootloader(board);
    board.eepromIsFlash = c.eepromIsFlash;
    Job job;
    job.flash = Given({Page(chip, 1, 0x11)});
    job.eeprom = Given({{0x10, {1, 2, 3}}});
    const Outcome run = RunJob(board, job);
    EXPECT_EQ(run.fault, c.fault) << run.error;
    EXPECT_EQ(run.error, c.error);
    // Refused before anything is written: neither memory.
    const int writes = c.fault == Fault::None ? 1 : 0;
    EXPECT_EQ(board.Count(Op::Write, Memory::Eeprom), writes);
    EXPECT_EQ(board.Count(Op::Write, Memory::Flash), writes);
    if (c.fault == Fault::None) {
      EXPECT_EQ(board.eeprom[0x12], 3);
      EXPECT_EQ(board.flash[128], 0x11);
    } else {
      EXPECT_TRUE(std::all_of(board.flash.begin(), board.flash.begin() + 0x7800, [](uint8_t b) { return b == 0xFF; }));
    }
  }
}

// A bootloader that doubles a word address reaches even EEPROM bytes only: a run at
// an odd address is written from the byte before it, as the board held it.
TEST(HostJob, AnOddEepromRunStartsAtTheByteBeforeWhenTheBootloaderTakesWords) {
  const Chip chip = *FindChip("m328p");
  FakeBoard board(chip);
  PutBootloader(board);
  board.can.eepromWriteAlign = 2;
  board.eeprom[0x40] = 0x5A;
  Job job;
  job.eeprom = Given({{0x41, {0xA1, 0xA2}}, {0x3FF, {0x42}}});
  const Outcome run = RunJob(board, job);
  ASSERT_EQ(run.state, HostJob::State::Done) << run.error;
  std::vector<std::pair<uint32_t, Bytes>> writes;
  for (size_t i = 0, w = 0; i < board.requests.size(); ++i) {
    const Request& r = board.requests[i];
    if (r.op == Op::Write && r.memory == Memory::Eeprom) writes.emplace_back(r.address, board.written[w]);
    if (r.op == Op::Write) ++w;
  }
  EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, Bytes>>{{0x40, {0x5A, 0xA1, 0xA2}}, {0x3FE, {0xFF, 0x42}}}));
  EXPECT_EQ(board.eeprom[0x40], 0x5A);
  EXPECT_EQ(board.eeprom[0x42], 0xA2);
  EXPECT_EQ(board.eeprom[0x3FF], 0x42);
}

// A bootloader that does not take the version read is still served, by its signature.
TEST(HostJob, ABootloaderThatDoesNotSayItsVersionIsServedAllTheSame) {
  const Chip chip = *FindChip("m328p");
  FakeBoard board(chip);
  PutBootloader(board);
  board.refuseIdentify = true;
  Job job;
  job.flash = Given({Page(chip, 0, 0x11)});
  const Outcome run = RunJob(board, job);
  ASSERT_EQ(run.state, HostJob::State::Done) << run.error;
  EXPECT_EQ(board.flash[0], 0x11);
  EXPECT_TRUE(std::find(run.messages.begin(), run.messages.end(),
                        "The bootloader did not say its version: it is served by its signature alone") !=
              run.messages.end());
  int identifies = 0;
  for (const Request& r : board.requests) identifies += r.op == Op::Identify ? 1 : 0;
  EXPECT_EQ(identifies, 1);  // asked once
}

}  // namespace
}  // namespace tarvex::hostled
