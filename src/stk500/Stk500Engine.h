#pragma once
// The host side of STK500v1 as serial bootloaders of the Optiboot kind speak it:
// the host asks, the bootloader answers each command with INSYNC [data] OK.
// Standard library only. The host hands it a port, a clock and the outputs, feeds
// it the bytes that arrive and calls OnTimer() when the time it asked for is up.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Chips.h"
#include "ImageSource.h"
#include "OutputModel.h"
#include "Ports.h"

namespace tarvex::stk500 {

// Command and answer bytes (STK500 communication protocol, AVR061).
inline constexpr uint8_t kOk = 0x10;
inline constexpr uint8_t kFailed = 0x11;
inline constexpr uint8_t kUnknown = 0x12;
inline constexpr uint8_t kNoDevice = 0x13;
inline constexpr uint8_t kInSync = 0x14;
inline constexpr uint8_t kNoSync = 0x15;
inline constexpr uint8_t kEop = 0x20;          // Sync_CRC_EOP ends every command
inline constexpr uint8_t kGetSync = 0x30;
inline constexpr uint8_t kLeaveProgMode = 0x51;
inline constexpr uint8_t kLoadAddress = 0x55;  // addr_low, addr_high
inline constexpr uint8_t kUniversal = 0x56;    // four bytes of an ISP instruction
inline constexpr uint8_t kProgPage = 0x64;     // bytes_high, bytes_low, memtype, data
inline constexpr uint8_t kReadPage = 0x74;     // bytes_high, bytes_low, memtype
inline constexpr uint8_t kReadSign = 0x75;
inline constexpr uint8_t kMemFlash = 'F';
inline constexpr uint8_t kMemEeprom = 'E';
// ISP "Load Extended Address byte" (0x4D 0x00 ext 0x00): word address bits 23..16.
inline constexpr uint8_t kIspLoadExtendedAddress = 0x4D;

enum class Memory { Flash, Eeprom };

// Why a job failed, beside the words that say what and where.
enum class Fault {
  None,
  UnknownPart,       // the part named is not in the table
  WrongSignature,    // the chip is not the part named
  UnknownSignature,  // the chip is not in the table
  Image,             // an image could not be had or does not fit the chip
  NoSync,            // no answer to any sync
  NoAnswer,          // an answer did not come in time
  BadAnswer,         // NOSYNC, FAILED, UNKNOWN, NODEVICE or a byte out of place
  VerifyFailed,      // a page read back differs
  NoEepromSupport,   // the bootloader answers EEPROM reads from its flash
  Aborted,           // the host ended it (port gone, interrupted)
};

struct Block {
  uint32_t address = 0;  // byte address
  std::vector<uint8_t> bytes;
};

// The readers' tables as the engine's blocks: each page record at its page's byte
// address, each EEPROM record as a run of one byte.
void AppendFlashPages(const ImageSource& images, uint32_t pageBytes, std::vector<Block>& pages);
void AppendEepromBytes(const ImageSource& images, std::vector<Block>& bytes);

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
  uint32_t syncAnswerMs = 500;  // the wait for each sync's answer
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

class Engine {
 public:
  enum class State { Idle, Syncing, Running, Done, Failed };

  Engine(BytePort& port, Clock& clock, OutputModel& outputs);

  void SetEvents(Events* events) { events_ = events != nullptr ? events : &noEvents_; }
  // The engine wants OnTimer() called after this many milliseconds; a new call
  // replaces the previous one.
  std::function<void(uint32_t delayMs)> ArmTimer;

  // Starts the job: the first sync goes out at once (the host has reset the board).
  void Start(const Job& job);
  // Bytes from the port, in order of arrival.
  void Receive(const uint8_t* bytes, size_t count);
  void OnTimer();
  // Ends a running job as failed (the port vanished, the user interrupted).
  void Abort(const std::string& why);

  State CurrentState() const { return state_; }
  bool Running() const { return state_ == State::Syncing || state_ == State::Running; }
  const std::string& Error() const { return error_; }
  Fault FaultFound() const { return fault_; }
  const std::optional<Chip>& ChipFound() const { return chip_; }
  // What a Read job read of a memory, the whole memory from address 0 once the
  // job is done; empty for a memory not read.
  const std::vector<uint8_t>& MemoryRead(Memory memory) const { return read_[static_cast<int>(memory)]; }

  // Where a Compare job found the board unlike the image.
  struct Difference {
    uint32_t count = 0;  // bytes that differ
    uint32_t first = 0;  // the lowest address among them
    uint8_t board = 0;
    uint8_t image = 0;
  };
  const Difference& DifferenceFound(Memory memory) const { return differences_[static_cast<int>(memory)]; }

 private:
  enum class StepKind { Signature, Write, Read, Probe, Leave };
  struct Step {
    StepKind kind;
    Memory memory = Memory::Flash;
    uint32_t index = 0;  // into flash_ / eeprom_
  };
  enum class AnswerKind { Universal, Address, Signature, Write, Read, Probe, Leave };
  struct Answer {
    AnswerKind kind;
    uint32_t dataBytes;
    uint32_t allowanceMs;
  };

  void SendSync();
  void Synced();
  void OnSignature(const Signature& signature);
  bool PlanTransfers();
  void SendStep();
  void AnswerDone();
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
  void Write(const std::vector<uint8_t>& request);
  void ArmDeadline(uint32_t allowanceMs);
  uint32_t WireMs(uint32_t bytes) const;
  const Block& BlockOf(const Step& step) const;
  std::string What(AnswerKind kind) const;

  BytePort& port_;
  Clock& clock_;
  OutputModel& outputs_;
  Events* events_;
  Events noEvents_;

  Job job_;
  State state_ = State::Idle;
  std::string error_;
  Fault fault_ = Fault::None;
  std::optional<Chip> chip_;
  std::vector<Block> flash_;
  std::vector<Block> eeprom_;
  // Before the EEPROM is written: the first bytes of flash and of EEPROM, read
  // back with the same address. A bootloader that ignores the memory type
  // answers both from its flash, and would write the EEPROM's bytes into it.
  std::array<Block, 2> probe_;
  std::array<std::vector<uint8_t>, 2> read_;     // Read: per Memory
  std::array<Difference, 2> differences_;        // Compare: per Memory

  // Sync.
  uint32_t syncTries_ = 0;
  uint32_t lateSyncs_ = 0;  // syncs that timed out and may still be answered
  bool syncInSync_ = false;

  // The step in flight and the answers it waits for.
  std::vector<Step> steps_;
  size_t stepIndex_ = 0;
  std::vector<Answer> answers_;
  size_t answerIndex_ = 0;
  uint32_t answerPos_ = 0;  // 0: INSYNC awaited, 1..dataBytes: data, then OK
  std::vector<uint8_t> data_;
  int32_t extendedAddress_ = -1;  // last sent, -1: none yet

  // Flash is read back 256 bytes at a time once the bootloader has shown it can:
  // one such read (the trial), then the same pages one by one, which judge the
  // verify and must equal it.
  enum class WideReads { Untried, Checking, Taken, Refused };
  WideReads wide_ = WideReads::Untried;
  uint32_t span_ = 1;           // the steps the read in flight covers
  bool trialInFlight_ = false;
  bool trialSpoiled_ = false;   // its answer went wrong: the rest is waited out
  uint32_t trialsLeft_ = 0;
  size_t trialFrom_ = 0;        // the steps it covers
  uint32_t trialSteps_ = 0;
  std::vector<uint8_t> trial_;  // what it answered
  bool trialDiffers_ = false;   // from the page reads
  bool trialPagesAlike_ = true; // every page alike: a read that repeats one page would pass
  bool resync_ = false;         // after a trial not answered whole: a sync, then the page reads
  uint32_t deadline_ = 0;
  uint32_t transferStart_ = 0;
};

}  // namespace tarvex::stk500
