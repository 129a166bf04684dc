#pragma once
// The job every host-led bootloader gets: sync, what the bootloader says of
// itself, the signature against -p, where the bootloader sits, the plan of
// writes and reads, read-back and comparison, deadlines and typed faults. The
// codec alone knows the bytes. Standard library only: the host hands it a port,
// a clock and the outputs, feeds it the bytes that arrive and calls OnTimer()
// when the time it asked for is up.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChipTable.h"
#include "Codec.h"
#include "OutputModel.h"
#include "Ports.h"

namespace tarvex::hostled {

// The BootSize field of a host-led board: its bootloader does not tell it.
inline constexpr const char* kBootSizeUnknownText = "unknown";

// Why a job failed, beside the words that say what and where.
enum class Fault {
  None,
  UnknownPart,       // the part named is not in the table
  WrongSignature,    // the chip is not the part named
  UnknownSignature,  // the chip is not in the table
  Image,             // an image could not be had or does not fit the chip
  NoSync,            // no answer to any sync
  NoAnswer,          // an answer did not come in time
  BadAnswer,         // an answer the protocol does not allow there
  VerifyFailed,      // a page read back differs
  NoEepromSupport,   // the bootloader answers EEPROM reads from its flash, or cannot be told apart
  Aborted,           // the host ended it (port gone, interrupted)
  Withheld,          // the host held the writes back (beforeWrites said no)
};

struct Block {
  uint32_t address = 0;  // byte address
  std::vector<uint8_t> bytes;
};

// Gives the image of a memory once the chip is known: flash as whole pages of
// chip.pageBytes at page-aligned addresses, EEPROM as runs of bytes. False, with
// the reason in problem, when the image cannot be had.
using ImageFor = std::function<bool(const Chip& chip, std::vector<Block>& blocks, std::string& problem)>;

struct Timing {
  // After a reset the bootloader may not read the line for a while (Optiboot blinks
  // its LED for about 0.3 s at 16 MHz); the chip holds the first sync's two bytes,
  // but a second one sent then would leave its last byte in the receive shift
  // register, to be taken for the start of the next command. So a try waits long.
  uint32_t syncTries = 6;
  uint32_t syncAnswerMs = 500;    // the wait for each sync's answer
  uint32_t answerMarginMs = 300;  // on top of the wire and write times of each answer
};

// What a job does to the board. Read and Compare never write: they read every
// block and keep it, or compare it with the images and count what differs.
enum class Plan { Program, Read, Compare };

struct Job {
  Plan plan = Plan::Program;
  std::string part;     // empty: the signature picks the chip
  std::string partControl = "-p";  // how the front end names a chip; empty: it has no such control
  ImageFor flash;       // unset: flash not programmed (Compare: not compared)
  ImageFor eeprom;      // unset: EEPROM not programmed (Compare: not compared)
  bool verify = true;   // read every written page back
  // Called once, just before the first write, with the images as planned (flash
  // pages, EEPROM runs): the host may change their bytes, never their addresses or
  // sizes. False, with why, fails the job with nothing written.
  std::function<bool(std::vector<Block>& flash, std::vector<Block>& eeprom, std::string& why)> beforeWrites;
  bool readFlash = false;   // Read: the whole flash
  bool readEeprom = false;  // Read: the whole EEPROM
  uint32_t baud = 115200;
  Timing timing;
};

// Item-level events, for front ends that count and time.
class Events {
 public:
  virtual ~Events() = default;
  virtual void InSync(uint32_t /*tries*/) {}
  virtual void ChipIdentified(const Chip& /*chip*/) {}
  virtual void TransferStarted(Memory /*memory*/, bool /*verify*/, uint32_t /*items*/) {}
  // An item (page or EEPROM run at its byte address) is about to be written or read.
  virtual void ItemSending(Memory /*memory*/, bool /*verify*/, uint32_t /*index*/, uint32_t /*address*/) {}
  // An item (page or EEPROM run) was written, or read back and found equal.
  virtual void ItemDone(Memory /*memory*/, bool /*verify*/, uint32_t /*index*/, uint32_t /*bytes*/) {}
  virtual void TransferFinished(Memory /*memory*/, bool /*verify*/, uint32_t /*elapsedMs*/) {}
  virtual void Finished(bool /*ok*/, const std::string& /*error*/) {}
};

class HostJob {
 public:
  enum class State { Idle, Syncing, Running, Done, Failed };

  HostJob(BytePort& port, Clock& clock, OutputModel& outputs);

  void SetEvents(Events* events) { events_ = events != nullptr ? events : &noEvents_; }
  // The job wants OnTimer() called after this many milliseconds; a new call
  // replaces the previous one.
  std::function<void(uint32_t delayMs)> ArmTimer;

  // Starts the job in the codec's words: the first sync goes out at once (the host
  // has reset the board). The codec must outlive the job's run.
  void Start(const Job& job, Codec& codec);
  // Bytes from the port, in order of arrival.
  void Receive(const uint8_t* bytes, size_t count);
  void OnTimer();
  // Ends a running job as failed (the port vanished, the user interrupted).
  void Abort(const std::string& why);
  // The port went away once the request to leave programming mode was out, after
  // every page was written and read back: the board left as asked (a USB board's
  // bootloader takes its port with it), and the job ends as if answered. False, and
  // nothing done, anywhere else.
  bool PortGoneWhileLeaving();
  // The request to leave programming mode is out and its answer awaited.
  bool Leaving() const;

  State CurrentState() const { return state_; }
  bool Running() const { return state_ == State::Syncing || state_ == State::Running; }
  const std::string& Error() const { return error_; }
  Fault FaultFound() const { return fault_; }
  // What a Read job read of a memory, the whole memory from address 0 once the
  // job is done; empty for a memory not read.
  const std::vector<uint8_t>& MemoryRead(Memory memory) const { return read_[static_cast<int>(memory)]; }
  // Where the bootloader was found to start, once its section starts are read.
  std::optional<uint32_t> BootStart() const { return bootStart_; }

 private:
  enum class StepKind { Identify, Signature, Locate, Write, Read, Probe, Fill, Leave };
  struct Step {
    StepKind kind;
    Memory memory = Memory::Flash;
    uint32_t index = 0;  // into flash_ / eeprom_ / locate_ / probe_
  };

  void SendSync();
  void Synced();
  void OnSignature(const Signature& signature);
  bool PlanImages();
  void PlanSteps();
  bool CheckBootloader();
  void SendStep();
  void Answered();
  void StepDone();
  bool CheckReadBack();
  bool CheckProbe();
  uint32_t WideSpan() const;
  bool ReadAnswered();
  void TrialDone(bool answered);
  void CompareWithTrial();
  void CountItem(const Step& step);
  void Consume(uint8_t byte);
  void Fail(Fault fault, const std::string& why);
  void Finish();
  void Send(const std::vector<uint8_t>& request);
  void ArmDeadline(uint32_t allowanceMs);
  uint32_t WireMs(uint32_t bytes) const;
  const Block& BlockOf(const Step& step) const;
  std::string What() const;
  std::string Where() const;

  BytePort& port_;
  Clock& clock_;
  OutputModel& outputs_;
  Events* events_;
  Events noEvents_;
  Codec* codec_ = nullptr;

  Job job_;
  State state_ = State::Idle;
  std::string error_;
  Fault fault_ = Fault::None;
  Signature signature_{};
  std::optional<Chip> chip_;
  Abilities can_;
  std::vector<Block> flash_;
  std::vector<Block> eeprom_;
  // The first bytes of each of the chip's boot section starts, highest first: the
  // bootloader is where they are not erased.
  std::vector<Block> locate_;
  std::optional<uint32_t> bootStart_;
  // Before the EEPROM is touched: flash and EEPROM read at the same address. A
  // bootloader that ignores the memory type answers both from its flash, and
  // would write the EEPROM's bytes into it. At 0, then (where the flash there is
  // erased and the EEPROM reads erased too) at the bootloader's own start.
  std::array<Block, 4> probe_;
  std::array<std::vector<uint8_t>, 2> read_;  // Read: per Memory

  // Where a Compare job found the board unlike the image.
  struct Difference {
    uint32_t count = 0;  // bytes that differ
    uint32_t first = 0;  // the lowest address among them
    uint8_t board = 0;
    uint8_t image = 0;
  };
  std::array<Difference, 2> differences_;

  // Sync.
  uint32_t syncTries_ = 0;

  // The step in flight.
  std::vector<Step> steps_;
  size_t stepIndex_ = 0;
  uint32_t allowanceMs_ = 0;
  bool awaiting_ = false;
  std::vector<uint8_t> data_;  // the page read being judged

  // Flash is read back in wider reads once the bootloader has shown it can: one
  // such read (the trial), then the same pages one by one, which judge the verify
  // and must equal it.
  enum class WideReads { Untried, Checking, Taken, Refused };
  WideReads wide_ = WideReads::Untried;
  uint32_t span_ = 1;           // the steps the read in flight covers
  bool trialInFlight_ = false;
  uint32_t trialsLeft_ = 0;
  size_t trialFrom_ = 0;        // the steps it covers
  uint32_t trialSteps_ = 0;
  std::vector<uint8_t> trial_;  // what it answered
  bool trialDiffers_ = false;   // from the page reads
  bool trialPagesAlike_ = true; // every page alike: a read that repeats one page would pass
  bool resync_ = false;         // after a trial not answered whole: a sync, then the page reads
  bool identifyRefused_ = false;  // the version read got no good answer: not asked again
  bool writesBegun_ = false;
  uint32_t deadline_ = 0;
  uint32_t transferStart_ = 0;
};

}  // namespace tarvex::hostled
