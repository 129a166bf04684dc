#include "HostJob.h"
#include "Stk500v1Codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "ScriptedTarget.h"

namespace tarvex::stk500::test {
namespace {

using Bytes = std::vector<uint8_t>;

Chip ChipNamed(const char* part) { return *FindChip(part); }

// Pages of the chip's page size at the given page numbers, each byte telling its address.
std::vector<Block> Pages(const Chip& chip, const std::vector<uint32_t>& numbers) {
  std::vector<Block> pages;
  for (uint32_t n : numbers) {
    Block b{n * chip.pageBytes, Bytes(chip.pageBytes)};
    for (uint32_t i = 0; i < chip.pageBytes; ++i) {
      const uint32_t a = b.address + i;
      b.bytes[i] = static_cast<uint8_t>(a ^ (a >> 8) ^ (a >> 16) ^ 0x5A);
    }
    pages.push_back(b);
  }
  return pages;
}

// The lengths the host asked for in its READ_PAGEs, in order, leaving out the
// 16-byte reads that find the bootloader and check its EEPROM.
std::vector<uint32_t> ReadLengths(const ScriptedTarget& target) {
  std::vector<uint32_t> lengths;
  for (const Command& c : target.Commands()) {
    const uint32_t n = c.args.size() >= 2 ? c.args[0] << 8 | c.args[1] : 0;
    if (c.code == kReadPage && n != 16) lengths.push_back(n);
  }
  return lengths;
}

// The 16-byte check reads: where the bootloader is, and whether it has an EEPROM.
int CheckReads(const ScriptedTarget& target) {
  int n = 0;
  for (const Command& c : target.Commands()) n += c.code == kReadPage && (c.args[0] << 8 | c.args[1]) == 16 ? 1 : 0;
  return n;
}

bool Logged(const OutputModel& outputs, const std::string& line) {
  const auto& m = outputs.Messages();
  return std::find(m.begin(), m.end(), line) != m.end();
}

ImageFor Given(std::vector<Block> blocks) {
  return [blocks](const Chip&, std::vector<Block>& out, std::string&) {
    out = blocks;
    return true;
  };
}

class Recorder : public Events {
 public:
  void InSync(uint32_t tries) override { syncTries = tries; }
  void ChipIdentified(const Chip& chip) override { chipName = std::string(chip.name); }
  void TransferStarted(Memory memory, bool verify, uint32_t items) override {
    log.push_back(Name(memory, verify) + " start " + std::to_string(items));
  }
  void ItemDone(Memory memory, bool verify, uint32_t index, uint32_t bytes) override {
    ++items;
    itemBytes += bytes;
    lastItem[Name(memory, verify)] = index;
    if (verify) verified.push_back(index);
  }
  void TransferFinished(Memory memory, bool verify, uint32_t) override { log.push_back(Name(memory, verify) + " end"); }
  void Finished(bool ok, const std::string& error) override {
    ++finished;
    result = ok;
    message = error;
  }
  static std::string Name(Memory memory, bool verify) {
    return std::string(memory == Memory::Flash ? "flash" : "eeprom") + (verify ? " verify" : "");
  }

  uint32_t syncTries = 0;
  std::string chipName;
  std::vector<std::string> log;
  int items = 0;
  uint64_t itemBytes = 0;
  std::map<std::string, uint32_t> lastItem;
  std::vector<uint32_t> verified;  // items read back, in order
  int finished = 0;
  bool result = false;
  std::string message;
};

class Stk500Test : public ::testing::Test {
 protected:
  // Runs the job as a host would: bytes are handed over as they arrive; when none
  // wait, the clock jumps to the time the engine asked to be woken.
  void Run(ScriptedTarget& target, const Job& job) {
    HostJob engine(target, clock, outputs);
    Stk500v1Codec codec;
    engine.SetEvents(&events);
    engine.ArmTimer = [this](uint32_t ms) { armed = ms; };
    engine.Start(job, codec);
    for (int guard = 0; engine.Running() && guard < 100000; ++guard) {
      if (target.HasOutput()) {
        uint8_t buffer[256];
        const int got = target.Read(buffer, sizeof buffer);
        if (got > 0) engine.Receive(buffer, static_cast<size_t>(got));
        continue;
      }
      // Time passes to the engine's deadline, or to the moment a blind chip wakes.
      uint32_t step = armed;
      if (target.blindUntilMs > clock.now) step = std::min(step, target.blindUntilMs - clock.now);
      clock.now += step;
      engine.OnTimer();
    }
    state = engine.CurrentState();
    error = engine.Error();
    for (Memory m : {Memory::Flash, Memory::Eeprom}) readBack[static_cast<int>(m)] = engine.MemoryRead(m);
  }

  FakeClock clock;
  OutputModel outputs;
  Recorder events;
  uint32_t armed = 0;
  HostJob::State state = HostJob::State::Idle;
  std::string error;
  std::array<Bytes, 2> readBack;
};

TEST_F(Stk500Test, FlashWithVerifyWritesEachPageOnceAndReadsItBack) {
  const Chip chip = ChipNamed("m168");
  for (uint32_t chunk : {1u, 3u, 256u}) {
    SCOPED_TRACE("read chunk " + std::to_string(chunk));
    ScriptedTarget target(chip);
    target.readChunk = chunk;
    events = Recorder();
    Job job;
    job.part = "m168";
    const auto pages = Pages(chip, {0, 1, 5, 120});
    job.flash = Given(pages);
    Run(target, job);

    ASSERT_EQ(state, HostJob::State::Done) << error;
    for (const Block& p : pages) {
      EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), target.flash.begin() + p.address)) << p.address;
    }
    EXPECT_EQ(target.flash[2 * 128], 0xFF);  // pages not in the image are not touched

    // Nothing the job does not need: one sync, the signature, the version (two
    // parameters in one write), the first bytes of the four boot section starts,
    // address + page per page and pass (and the trial of a 256-byte read over pages
    // 0 and 1), the end; each page's address goes out in the page's write.
    EXPECT_EQ(target.CountOf(kGetSync), 1);
    EXPECT_EQ(target.CountOf(kReadSign), 1);
    EXPECT_EQ(target.CountOf(0x41), 2);
    EXPECT_EQ(CheckReads(target), 4);
    EXPECT_EQ(target.CountOf(kProgPage), 4);
    EXPECT_EQ(ReadLengths(target), (std::vector<uint32_t>{256, 128, 128, 128, 128}));
    EXPECT_EQ(target.CountOf(kLoadAddress), 4 + 9);
    EXPECT_EQ(target.CountOf(kUniversal), 0);
    EXPECT_EQ(target.Commands().back().code, kLeaveProgMode);
    EXPECT_EQ(target.Commands().size(), 1u + 1 + 2 + 8 + 8 + 10 + 1);
    EXPECT_EQ(target.flushes, 1 + 1 + 1 + 4 + 4 + 5 + 1);
    // Word addresses, low byte first: page 120 is at byte 0x3C00, word 0x1E00.
    EXPECT_EQ(target.Commands()[2 + 2 + 8 + 6].args, (Bytes{0x00, 0x1E}));

    EXPECT_EQ(events.chipName, "ATmega168");
    EXPECT_EQ(events.log, (std::vector<std::string>{"flash start 4", "flash end", "flash verify start 4",
                                                    "flash verify end"}));
    EXPECT_EQ(events.items, 8);
    EXPECT_EQ(events.itemBytes, 8u * 128);
    EXPECT_EQ(events.finished, 1);
    EXPECT_TRUE(events.result);
  }
  EXPECT_EQ(outputs.Field(TargetField::Device), "ATmega168");
  EXPECT_EQ(outputs.Field(TargetField::PageSize), "128 Bytes");
  EXPECT_EQ(outputs.Field(TargetField::FlashSize), "16k Bytes");
  EXPECT_EQ(outputs.Field(TargetField::EepromSize), "512 Bytes");
  EXPECT_EQ(outputs.Status(), "Successful finished");
}

TEST_F(Stk500Test, WithoutVerifyNothingIsReadBack) {
  const Chip chip = ChipNamed("m328p");
  ScriptedTarget target(chip);
  Job job;
  job.flash = Given(Pages(chip, {0, 1, 2}));
  job.verify = false;
  Run(target, job);
  ASSERT_EQ(state, HostJob::State::Done) << error;
  EXPECT_TRUE(ReadLengths(target).empty());
  EXPECT_EQ(target.CountOf(kProgPage), 3);
  EXPECT_EQ(events.chipName, "ATmega328P");  // picked by its signature
}

TEST_F(Stk500Test, EepromGoesInRunsOfAtMostAPageAtWordAddresses) {
  const Chip chip = ChipNamed("m328p");
  ScriptedTarget target(chip);
  Job job;
  Bytes long_(300);
  for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<uint8_t>(i * 7);
  // The same byte twice keeps its last value; 0x3FF is the last byte of the EEPROM.
  job.eeprom = Given({{0x100, long_}, {0x010, {0xAA, 0xBB}}, {0x011, {0xCC}}, {0x3FF, {0x42}}});
  Run(target, job);
  ASSERT_EQ(state, HostJob::State::Done) << error;
  EXPECT_EQ(target.eeprom[0x010], 0xAA);
  EXPECT_EQ(target.eeprom[0x011], 0xCC);
  EXPECT_EQ(target.eeprom[0x012], 0xFF);
  EXPECT_TRUE(std::equal(long_.begin(), long_.end(), target.eeprom.begin() + 0x100));
  EXPECT_EQ(target.eeprom[0x3FF], 0x42);
  // 0x010 (2 bytes), 0x100 (128), 0x180 (128), 0x200 (44), 0x3FE (the byte before
  // 0x3FF read first and written again as it was, as the bootloader doubles a word
  // address): written and read back, after the check that the bootloader tells
  // EEPROM from flash (both erased at 0, so again at the bootloader's start).
  EXPECT_EQ(target.CountOf(kProgPage), 5);
  EXPECT_EQ(CheckReads(target), 4 + 4);
  EXPECT_EQ(ReadLengths(target), (std::vector<uint32_t>{1, 2, 128, 128, 44, 2}));
  std::vector<Bytes> writes;  // the word address of each EEPROM write
  const auto& commands = target.Commands();
  for (size_t i = 1; i < commands.size(); ++i) {
    if (commands[i].code == kProgPage && commands[i].args[2] == kMemEeprom) writes.push_back(commands[i - 1].args);
  }
  EXPECT_EQ(writes, (std::vector<Bytes>{{0x08, 0x00}, {0x80, 0x00}, {0xC0, 0x00}, {0x00, 0x01}, {0xFF, 0x01}}));
  EXPECT_EQ(events.log, (std::vector<std::string>{"eeprom start 5", "eeprom end", "eeprom verify start 5",
                                                  "eeprom verify end"}));
}

// A bootloader built without EEPROM support takes EEPROM commands for flash ones:
// its EEPROM bytes would land in a flash page and read back as written.
TEST_F(Stk500Test, ABootloaderThatCannotWriteTheEepromIsStoppedBeforeItCorruptsTheFlash) {
  const Chip chip = ChipNamed("m168");
  ScriptedTarget target(chip);
  target.eepromIsFlash = true;
  Job job;
  const auto pages = Pages(chip, {0, 1});
  job.flash = Given(pages);
  job.eeprom = Given({{0x10, {1, 2, 3, 4}}});
  Run(target, job);
  EXPECT_EQ(state, HostJob::State::Failed);
  EXPECT_EQ(error,
            "the bootloader does not program the EEPROM: it answers an EEPROM read with its flash (the 16 bytes at "
            "0x3F00), and would write the EEPROM's bytes into the flash; nothing was written");
  // Found before anything was written: not the flash pages either.
  EXPECT_EQ(target.CountOf(kProgPage), 0);
  EXPECT_EQ(target.flash[0], 0xFF);
  EXPECT_TRUE(events.log.empty());
}

// Reading and comparing never write: no PROG_PAGE goes out, and LEAVE_PROGMODE
// still ends the job.
TEST_F(Stk500Test, ReadTakesTheWholeMemoriesWithoutWriting) {
  for (const char* part : {"m168", "m2560"}) {
    SCOPED_TRACE(part);
    const Chip chip = ChipNamed(part);
    ScriptedTarget target(chip);
    for (size_t a = 0; a < target.flash.size(); a += 97) target.flash[a] = static_cast<uint8_t>(a >> 3);
    target.flash[chip.flashBytes - 1] = 0x42;  // the last byte of the boot section
    for (size_t a = 0; a < target.eeprom.size(); a += 5) target.eeprom[a] = static_cast<uint8_t>(a);
    const Bytes flash = target.flash;
    const Bytes eeprom = target.eeprom;
    Job job;
    job.plan = Plan::Read;
    job.readFlash = true;
    job.readEeprom = true;
    Run(target, job);
    ASSERT_EQ(state, HostJob::State::Done) << error;
    EXPECT_EQ(readBack[0], flash);
    EXPECT_EQ(readBack[1], eeprom);
    EXPECT_EQ(target.flash, flash);
    EXPECT_EQ(target.eeprom, eeprom);
    EXPECT_EQ(target.CountOf(kProgPage), 0);
    // Smaller pages: a trial read of 256 bytes, the two page reads it is held to, then
    // 256 bytes at a time. The EEPROM page by page, after the four reads that find the
    // bootloader and the two of the EEPROM check.
    const uint32_t flashReads =
        chip.pageBytes < 256 ? 1 + 2 + (chip.flashBytes - 256) / 256 : chip.flashBytes / chip.pageBytes;
    EXPECT_EQ(target.CountOf(kReadPage), static_cast<int>(flashReads + chip.eepromBytes / chip.pageBytes + 4 + 2));
    EXPECT_EQ(target.Commands().back().code, kLeaveProgMode);
  }
}

TEST_F(Stk500Test, CompareReadsEverythingAndNamesTheFirstDifferenceAndTheCount) {
  const Chip chip = ChipNamed("m328p");
  const auto pages = Pages(chip, {0, 3, 200});
  struct Case {
    std::vector<std::pair<uint32_t, uint8_t>> flashChanges;  // made on the board
    std::vector<std::pair<uint32_t, uint8_t>> eepromChanges;
    std::string error;
  };
  for (const Case& c : {Case{{}, {}, ""},
                        Case{{{3 * 128 + 5, 0x00}, {200 * 128 + 1, 0x01}, {200 * 128 + 127, 0x02}},
                             {},
                             "flash differs at 0x0185: board 0x00, file 0xDE (3 bytes differ)"},
                        Case{{{0x6401, 0xEE}}, {{0x11, 0x99}},
                             "flash differs at 0x6401: board 0xEE, file 0x3F (1 byte differs); "
                             "EEPROM differs at 0x0011: board 0x99, file 0x02 (1 byte differs)"}}) {
    SCOPED_TRACE(c.error);
    ScriptedTarget target(chip);
    for (const Block& p : pages) std::copy(p.bytes.begin(), p.bytes.end(), target.flash.begin() + p.address);
    target.eeprom[0x10] = 1;
    target.eeprom[0x11] = 2;
    for (auto [a, v] : c.flashChanges) target.flash[a] = v;
    for (auto [a, v] : c.eepromChanges) target.eeprom[a] = v;
    const Bytes flash = target.flash;
    events = Recorder();
    Job job;
    job.plan = Plan::Compare;
    job.flash = Given(pages);
    job.eeprom = Given({{0x10, {1, 2}}});
    Run(target, job);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(state, c.error.empty() ? HostJob::State::Done : HostJob::State::Failed);
    EXPECT_EQ(target.CountOf(kProgPage), 0);
    EXPECT_EQ(target.flash, flash);
    EXPECT_EQ(target.Commands().back().code, kLeaveProgMode);
    EXPECT_EQ(events.log, (std::vector<std::string>{"flash verify start 3", "flash verify end",
                                                    "eeprom verify start 1", "eeprom verify end"}));
  }
}

TEST_F(Stk500Test, ABootloaderThatAnswersEepromReadsFromItsFlashCannotBeRead) {
  const Chip chip = ChipNamed("m328p");
  ScriptedTarget target(chip);
  target.eepromIsFlash = true;
  target.flash[0] = 0x0C;
  Job job;
  job.plan = Plan::Read;
  job.readFlash = true;
  job.readEeprom = true;
  Run(target, job);
  EXPECT_EQ(state, HostJob::State::Failed);
  EXPECT_EQ(error, "the bootloader cannot read the EEPROM: it answers an EEPROM read with its flash (the 16 bytes at "
                   "0x0000), so its EEPROM cannot be read through it (an ISP programmer can)");
}

TEST_F(Stk500Test, FlashAbove64KUsesTheWordAddressAndAbove128KTheExtendedByte) {
  {
    const Chip chip = ChipNamed("m1280");
    ScriptedTarget target(chip);
    Job job;
    const auto pages = Pages(chip, {0, 300, 490});  // 0x1EA00: a word address above 64 K
    job.flash = Given(pages);
    Run(target, job);
    ASSERT_EQ(state, HostJob::State::Done) << error;
    for (const Block& p : pages) {
      EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), target.flash.begin() + p.address)) << p.address;
    }
    EXPECT_EQ(target.CountOf(kUniversal), 0);
    EXPECT_EQ(target.Commands()[2 + 2 + 8 + 4].args, (Bytes{0x00, 0xF5}));
  }
  {
    const Chip chip = ChipNamed("m2560");
    ScriptedTarget target(chip);
    Job job;
    // Page 511 below 128 KB, 512 and 1000 above it; the extended byte is 1 for the
    // boot section reads, changes 1 -> 0 -> 1 when writing, and again when reading back.
    const auto pages = Pages(chip, {1000, 0, 511, 512});
    job.flash = Given(pages);
    Run(target, job);
    ASSERT_EQ(state, HostJob::State::Done) << error;
    for (const Block& p : pages) {
      EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), target.flash.begin() + p.address)) << p.address;
    }
    std::vector<uint8_t> extended;
    for (const Command& c : target.Commands()) {
      if (c.code == kUniversal) {
        EXPECT_EQ(c.args[0], kIspLoadExtendedAddress);
        extended.push_back(c.args[2]);
      }
    }
    EXPECT_EQ(extended, (Bytes{1, 0, 1, 0, 1}));
  }
}

TEST_F(Stk500Test, SyncRetriesAfterAResetAndIgnoresNoiseAndLateAnswers) {
  const Chip chip = ChipNamed("m168");
  struct Case {
    const char* name;
    int ignoreSyncs;
    bool lateSync;
    std::string noise;
    uint32_t tries;
  };
  for (const Case& c : {Case{"chip starting", 2, false, "", 3}, Case{"late answer", 0, true, "", 2},
                        Case{"application output", 0, false, std::string("Hello\x14\r\n", 8), 1},
                        // A running application's binary output: an OK (0x10) not after INSYNC is noise too.
                        Case{"application output with a lone OK", 0, false, std::string("T\x10\x22\x01\r\n", 6),
                             1}}) {
    SCOPED_TRACE(c.name);
    ScriptedTarget target(chip);
    target.ignoreSyncs = c.ignoreSyncs;
    target.lateSync = c.lateSync;
    target.noiseFirst = c.noise;
    events = Recorder();
    Job job;
    job.flash = Given(Pages(chip, {3}));
    Run(target, job);
    ASSERT_EQ(state, HostJob::State::Done) << error;
    EXPECT_EQ(events.syncTries, c.tries);
    EXPECT_EQ(target.CountOf(kReadSign), 1);
    EXPECT_EQ(target.flash[3 * 128 + 1], Pages(chip, {3})[0].bytes[1]);
  }
}

// A bootloader that does not read the line for 0.4 s after its reset: the first
// sync waits in the chip and is answered; a second one sent into that time would
// leave a stray byte that breaks the next command.
TEST_F(Stk500Test, SyncTriesAreSpacedSoThatABlindBootloaderGetsOneWholeSync) {
  const Chip chip = ChipNamed("m168");
  for (uint32_t spacing : {500u, 150u}) {
    SCOPED_TRACE("sync answer wait " + std::to_string(spacing));
    ScriptedTarget target(chip);
    target.clock = &clock;
    target.blindUntilMs = clock.now + 400;
    events = Recorder();
    Job job;
    job.flash = Given(Pages(chip, {0}));
    job.timing.syncAnswerMs = spacing;
    Run(target, job);
    if (spacing == 500) {
      EXPECT_EQ(state, HostJob::State::Done) << error;
      EXPECT_EQ(events.syncTries, 1u);
      EXPECT_EQ(target.overruns, 0);
    } else {
      // Two tries more went in while it was blind: three bytes lost, the last left over.
      EXPECT_EQ(target.overruns, 3);
      EXPECT_EQ(error, "the bootloader is out of sync: it answered NOSYNC (0x15) to the signature read");
    }
  }
}

// Every way the bootloader can let the job down: each fails the job with a message
// that says what and where, and nothing more is sent once it has failed.
TEST_F(Stk500Test, FaultsFailTheJobWithWhatAndWhere) {
  const Chip m168 = ChipNamed("m168");
  struct Case {
    const char* name;
    void (*arrange)(ScriptedTarget&, Job&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no answer to any sync", [](ScriptedTarget& t, Job&) { t.ignoreSyncs = 100; },
       "no answer to the STK500v1 sync after 6 tries"},
      // The version read unanswered is waited out and one sync sent, in case the
      // bootloader only did not take it; that goes unanswered too.
      {"silent after the signature", [](ScriptedTarget& t, Job&) { t.silentAfter = 1; },
       "no answer from the bootloader to the sync that follows its version read within 301 ms"},
      {"silent after the boot section reads", [](ScriptedTarget& t, Job&) { t.silentAfter = 1 + 2 + 8; },
       "no answer from the bootloader to the address of the flash page at 0x00000 within 322 ms"},
      {"silent during the page write", [](ScriptedTarget& t, Job&) { t.silentAfter = 1 + 2 + 8 + 1; },
       "no answer from the bootloader to the write of the flash page at 0x00000 within 322 ms"},
      {"out of sync", [](ScriptedTarget& t, Job&) { t.noSyncOn = kProgPage; },
       "the bootloader is out of sync: it answered NOSYNC (0x15) to the write of the flash page at 0x00000"},
      {"wrong signature", [](ScriptedTarget& t, Job&) { t.signature = {0x1E, 0x95, 0x0F}; },
       "wrong signature: the chip answers 1E 95 0F (ATmega328P), -p m168 is the ATmega168 (1E 94 06)"},
      {"unknown signature without -p",
       [](ScriptedTarget& t, Job& j) {
         t.signature = {0x1E, 0x90, 0x01};
         j.part.clear();
       },
       "the signature 1E 90 01 is not one of a chip known here: name the chip with -p"},
      {"failed page", [](ScriptedTarget& t, Job&) { t.failWriteAt = 0x80; },
       "the bootloader answered FAILED (0x11) to the write of the flash page at 0x00080"},
      {"verify mismatch", [](ScriptedTarget& t, Job&) { t.corruptFlashAt = 0x85; },
       "flash verify failed at 0x00085: wrote 0xDF, read 0x20 (1 of the 128 bytes at 0x00080 differ)"},
      {"image beyond the flash",
       [](ScriptedTarget&, Job& j) { j.flash = Given(Pages(*FindChip("m168"), {0, 128})); },
       "the flash image reaches 0x0407F, beyond the ATmega168's 16384 bytes of flash"},
      {"image refused by its reader",
       [](ScriptedTarget&, Job& j) {
         j.flash = [](const Chip&, std::vector<Block>&, std::string& problem) {
           problem = "Error in HEX File Line #3";
           return false;
         };
       },
       "Error in HEX File Line #3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTarget target(m168);
    events = Recorder();
    outputs = OutputModel();
    Job job;
    job.part = "m168";
    job.flash = Given(Pages(m168, {0, 1, 2}));
    c.arrange(target, job);
    const std::vector<uint8_t> before = target.flash;
    Run(target, job);
    EXPECT_EQ(state, HostJob::State::Failed);
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(events.finished, 1);
    EXPECT_FALSE(events.result);
    EXPECT_EQ(events.message, c.message);
    EXPECT_EQ(outputs.Status(), c.message);
    EXPECT_FALSE(outputs.StatusDefaultColor());
    // Nothing more once an answer failed to come, but that one sync.
    EXPECT_EQ(target.writesAfterSilence, std::string(c.name) == "silent after the signature" ? 2 : 0);
    EXPECT_EQ(target.CountOf(kLeaveProgMode), 0);
    if (c.message.find("signature") != std::string::npos || c.message.find("image") != std::string::npos ||
        c.message.find("HEX") != std::string::npos) {
      EXPECT_EQ(target.flash, before);  // refused before anything was written
      EXPECT_EQ(target.CountOf(kProgPage), 0);
    }
  }
}

const char kWholeLine[] = "Reading the flash 256 bytes at a time: the bootloader answers such reads rightly";

// A bootloader that answers a 256-byte read whole and like its page reads gets
// the rest of the flash so; one that does not is read page by page, and the job
// goes on. Either way every page is verified.
TEST_F(Stk500Test, FlashIsReadBack256BytesAtATimeWhereTheBootloaderAnswersSuchReadsRightly) {
  using LongReads = ScriptedTarget::LongReads;
  const Chip chip = ChipNamed("m328p");
  const std::vector<uint32_t> pageByPage = {256, 128, 128, 128, 128, 128, 128, 128, 128};
  struct Case {
    const char* name;
    LongReads longReads;
    std::vector<uint32_t> lengths;
    std::string line;
    int syncs;  // a trial not answered whole is followed by a sync
  };
  const std::string notWhole =
      "Reading the flash a page at a time: the bootloader's answer to a 256-byte read was not whole";
  for (const Case& c :
       {Case{"whole", LongReads::Whole, {256, 128, 128, 128, 256, 256, 128}, kWholeLine, 1},
        Case{"cut to a page", LongReads::Cut, pageByPage, notWhole, 2},
        Case{"the length's low byte only", LongReads::LowByte, pageByPage, notWhole, 2},
        Case{"NOSYNC", LongReads::NoSync, pageByPage, notWhole, 2},
        Case{"its end only before the next answer", LongReads::Late, pageByPage, notWhole, 2},
        Case{"the first page again", LongReads::RepeatPage, pageByPage,
             "Reading the flash a page at a time: the bootloader's answer to a 256-byte read differs from its page "
             "reads", 1}}) {
    SCOPED_TRACE(c.name);
    ScriptedTarget target(chip);
    target.longReads = c.longReads;
    events = Recorder();
    outputs = OutputModel();
    Job job;
    // Pages 0 and 1 (the trial), 2 alone, 4 to 7, 9 alone: a 256-byte read covers
    // two consecutive pages, never a gap.
    const auto pages = Pages(chip, {0, 1, 2, 4, 5, 6, 7, 9});
    job.flash = Given(pages);
    Run(target, job);
    ASSERT_EQ(state, HostJob::State::Done) << error;
    for (const Block& p : pages) {
      EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), target.flash.begin() + p.address)) << p.address;
    }
    EXPECT_EQ(ReadLengths(target), c.lengths);
    EXPECT_TRUE(Logged(outputs, c.line));
    EXPECT_EQ(target.CountOf(kGetSync), c.syncs);
    // Each page counted once, in order, whatever read brought it.
    EXPECT_EQ(events.items, 16);
    EXPECT_EQ(events.itemBytes, 16u * 128);
    EXPECT_EQ(events.verified, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
}

// The 256-byte reads are compared byte for byte as the page reads were: a byte
// that differs fails the job with the same words, wherever it lies.
TEST_F(Stk500Test, A256ByteReadIsVerifiedAsStrictlyAsThePageReads) {
  const Chip chip = ChipNamed("m168");
  const auto pages = Pages(chip, {0, 1, 2, 3});
  struct Case {
    uint32_t corruptAt;
    std::vector<uint32_t> lengths;
    std::string message;
  };
  for (const Case& c :
       {// In the trial's pages: the page read fails it, as before.
        Case{0x0085, {256, 128, 128},
             "flash verify failed at 0x00085: wrote 0xDF, read 0x20 (1 of the 128 bytes at 0x00080 differ)"},
        // In the second page of a 256-byte read.
        Case{0x01F0, {256, 128, 128, 256},
             "flash verify failed at 0x001F0: wrote 0xAB, read 0x54 (1 of the 128 bytes at 0x00180 differ)"}}) {
    SCOPED_TRACE(c.corruptAt);
    ScriptedTarget target(chip);
    target.corruptFlashAt = c.corruptAt;
    events = Recorder();
    Job job;
    job.flash = Given(pages);
    Run(target, job);
    EXPECT_EQ(state, HostJob::State::Failed);
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(ReadLengths(target), c.lengths);
    EXPECT_EQ(target.CountOf(kLeaveProgMode), 0);
  }
}

// Over pages all alike, a read that repeats its first page would pass: such a
// trial proves nothing, and after three the flash is read page by page.
TEST_F(Stk500Test, TrialsOverPagesAllAlikeDecideNothing) {
  const Chip chip = ChipNamed("m168");
  std::vector<Block> pages;
  for (uint32_t n = 0; n < 8; ++n) pages.push_back({n * 128, Bytes(128, 0x3C)});
  const std::vector<uint32_t> threeTrials = {256, 128, 128, 256, 128, 128, 256, 128, 128, 128, 128};
  for (const bool lastPagesDiffer : {false, true}) {
    SCOPED_TRACE(lastPagesDiffer ? "then pages that differ" : "all alike");
    ScriptedTarget target(chip);
    target.longReads = ScriptedTarget::LongReads::RepeatPage;
    outputs = OutputModel();
    std::vector<Block> image = pages;
    if (lastPagesDiffer) image[3].bytes[5] = 0x00;
    Job job;
    job.flash = Given(image);
    Run(target, job);
    if (!lastPagesDiffer) {
      ASSERT_EQ(state, HostJob::State::Done) << error;
      EXPECT_EQ(ReadLengths(target), threeTrials);
      EXPECT_FALSE(Logged(outputs, kWholeLine));
    } else {
      // The second trial meets pages 2 and 3, which differ: the repeated page shows.
      ASSERT_EQ(state, HostJob::State::Done) << error;
      EXPECT_EQ(ReadLengths(target), (std::vector<uint32_t>{256, 128, 128, 256, 128, 128, 128, 128, 128, 128}));
    }
  }
}

// A bootloader that falls silent during the reads: the job fails saying which read.
TEST_F(Stk500Test, A256ByteReadOrTheTrialThatGetsNoAnswerFailsSayingWhich) {
  const Chip chip = ChipNamed("m168");
  struct Case {
    int answered;  // commands answered after the sync
    std::string message;
  };
  // The signature, the version (two), the boot section reads (address + read, four),
  // four writes (address + page), then the trial (address + read).
  const int before = 1 + 2 + 2 * 4;
  for (const Case& c : {// After the trial and pages 0 and 1: the read of pages 2 and 3.
                        Case{before + 2 * 4 + 2 * 3 + 1,
                             "no answer from the bootloader to the read of the 256 bytes of flash at 0x00100 within 324 ms"},
                        // At the trial's read: the sync after it goes unanswered too.
                        Case{before + 2 * 4 + 1,
                             "no answer from the bootloader to the sync that follows a 256-byte read within 301 ms"}}) {
    SCOPED_TRACE(c.answered);
    ScriptedTarget target(chip);
    target.silentAfter = c.answered;
    Job job;
    job.flash = Given(Pages(chip, {0, 1, 2, 3}));
    Run(target, job);
    EXPECT_EQ(state, HostJob::State::Failed);
    EXPECT_EQ(error, c.message);
  }
}

TEST_F(Stk500Test, TimeOutsGrowWithTheWireTimeAtLowRates) {
  const Chip chip = ChipNamed("m168");
  ScriptedTarget target(chip);
  target.silentAfter = 1 + 2 + 2 * 4 + 1;  // the address of the page is answered, its write not
  Job job;
  job.flash = Given(Pages(chip, {0}));
  job.baud = 9600;
  Run(target, job);
  // 300 ms, the request and its answers, 141 bytes at 9600 baud (147 ms), the page write (9 ms).
  EXPECT_EQ(error, "no answer from the bootloader to the write of the flash page at 0x00000 within 456 ms");
}

}  // namespace
}  // namespace tarvex::stk500::test
