#pragma once
// A host-led bootloader's bytes: the job (HostJob) decides what to ask and when,
// a codec only says how each request is spelt on the wire and reads its answer
// byte by byte. Standard library only; no I/O, no clock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ChipTable.h"
#include "Memory.h"

namespace tarvex::hostled {

enum class Op {
  Sync,       // until answered: the bootloader is listening (STK500v2: its sign-on)
  Identify,   // what the bootloader says of itself (its version); a codec may send nothing
  Signature,  // three bytes, in the datasheet's order
  Write,      // data at address (a flash page at a page address, or EEPROM bytes)
  Read,       // length bytes from address
  Leave,      // leave programming mode: the application starts
};

struct Request {
  Op op = Op::Sync;
  Memory memory = Memory::Flash;
  uint32_t address = 0;  // a byte address in its memory
  uint32_t length = 0;   // Read: bytes wanted; Write: data.size()
  std::span<const uint8_t> data;  // Write
};

// What the bootloader can do, as far as its protocol (and what it said in
// Identify and Signature) tells. A build may still lack the EEPROM: the job
// checks that with reads before anything is written.
struct Abilities {
  bool eeprom = true;           // has EEPROM commands
  bool reads = true;            // can send its memory
  bool lockBits = false;
  uint32_t maxReadBytes = 256;  // the longest read one request may ask for
  bool wideReadsNeedTrial = true;  // reads longer than a page only once a trial shows them right
  // EEPROM writes must start at a multiple of this (a bootloader that takes a word
  // address): the job first reads the byte before an odd start and writes it again.
  uint32_t eepromWriteAlign = 1;
};

enum class Taken { More, Done, Failed };

class Codec {
 public:
  virtual ~Codec() = default;
  // "STK500v1", as messages name the protocol.
  virtual std::string_view Name() const = 0;
  // A new board: forget what was learned of the last.
  virtual void Begin() = 0;
  // Appends the bytes that ask for request. Nothing appended: the codec has no
  // such request and the job goes on as if it had been answered (Identify).
  virtual void Encode(const Request& request, std::vector<uint8_t>& out) = 0;
  // Bytes the answer to the request last encoded has on the wire, for its deadline.
  virtual uint32_t AnswerBytes() const = 0;
  // One byte from the port while an answer is awaited. Sync answers are looked for
  // among noise; any other answer must be whole and right.
  virtual Taken Take(uint8_t byte) = 0;
  // Done: the answer's data (Signature: its three bytes; Read: the bytes read).
  virtual const std::vector<uint8_t>& Data() const = 0;
  // Failed: what went wrong. what names the request ("the write of the flash page
  // at 0x00100"), where its memory and address ("flash page at 0x00100"), for a
  // codec whose request has answers of its own parts: "unexpected byte 0x41
  // instead of INSYNC in the answer to the address of the " + where.
  virtual std::string Problem(const std::string& what, const std::string& where) const = 0;
  // The answer that did not come in time, in the same words: what by default.
  virtual std::string Awaited(const std::string& what, const std::string& /*where*/) const { return what; }
  // The answer to the request last encoded did not come in time: it may still
  // come, before the answer to the next one.
  virtual void TimedOut() = 0;
  // Once Identify and Signature are answered: what this bootloader on this chip can do.
  virtual Abilities Can(const Chip& chip) const = 0;
  // What Identify learned, for the log ("version 4.4"); empty: nothing.
  virtual std::string Identity() const { return std::string(); }
  // A flash page read back holds only bits of what was written, as one written over
  // without being erased does: why, where the protocol knows (its bootloader must
  // erase what it writes); empty: nothing to add.
  virtual std::string UnerasedWrite() const { return std::string(); }
};

}  // namespace tarvex::hostled
