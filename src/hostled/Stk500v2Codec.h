#pragma once
// STK500v2 as serial bootloaders speak it (the Arduino Mega 2560's among them):
// every command and answer is a frame, MESSAGE_START, a sequence number, the
// body's size (big-endian), TOKEN, the body, and the XOR of all the bytes before
// the checksum. An answer carries its command's sequence number and id, then a
// status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Codec.h"

namespace tarvex::hostled {

class Stk500v2Codec final : public Codec {
 public:
  std::string_view Name() const override { return "STK500v2"; }
  void Begin() override;
  void Encode(const Request& request, std::vector<uint8_t>& out) override;
  uint32_t AnswerBytes() const override;
  Taken Take(uint8_t byte) override;
  const std::vector<uint8_t>& Data() const override { return data_; }
  std::string Problem(const std::string& what, const std::string& where) const override;
  std::string Awaited(const std::string& what, const std::string& where) const override;
  void TimedOut() override;
  Abilities Can(const Chip& chip) const override;
  std::string Identity() const override;

  // What the sign-on named ("AVRISP_2"); empty before it was answered.
  const std::string& SignOnName() const { return signOn_; }
  // The Mega 2560's stock bootloader, told by its sign-on and version (see the .cpp).
  bool Mega2560Bootloader() const { return mega2560_; }

 private:
  enum class Role : uint8_t { SignOn, Parameter, EnterProgmode, SignatureByte, LoadAddress, Program, Read, Leave, Refuse };
  struct Expected {
    uint8_t command = 0;
    uint8_t sequence = 0;
    Role role = Role::SignOn;
    uint8_t index = 0;        // Parameter: its id; SignatureByte: which byte
    uint32_t bodyBytes = 0;   // the answer's body when it succeeds
    int64_t erases = -1;      // a write of nothing that erases the flash page at this address
  };

  void Add(std::vector<uint8_t>& out, const std::vector<uint8_t>& body, Role role, uint32_t answerBody,
           uint8_t index = 0);
  void Spacer(std::vector<uint8_t>& out, uint32_t bytes) const;
  void LoadAddress(std::vector<uint8_t>& out, uint32_t address);
  void EncodeWrite(const Request& request, std::vector<uint8_t>& out);
  void EncodeRead(const Request& request, std::vector<uint8_t>& out);
  bool Extended(uint32_t wordAddress) const;
  Taken TakeSync(uint8_t byte);
  Taken TakeStrict(uint8_t byte);
  Taken Answered(const std::vector<uint8_t>& body);
  Taken FailIn(const std::string& what);
  Taken FailStatus(uint8_t status);
  std::string Subject(size_t index, const std::string& what, const std::string& where) const;
  bool Late(uint8_t sequence) const;
  void Forget(uint8_t sequence);

  // The board.
  uint8_t sequence_ = 0;
  std::string signOn_;
  int hardware_ = -1;  // PARAM_HW_VER, -1: not answered
  int major_ = -1;     // PARAM_SW_MAJOR
  int minor_ = -1;     // PARAM_SW_MINOR
  bool mega2560_ = false;
  uint32_t flashBytes_ = 0;  // from the signature; 0: not known
  uint32_t pageBytes_ = 256;
  // Where the bootloader's flash address stands after the last request answered
  // (unset: not known), and where it will once the request in flight is.
  std::optional<uint32_t> flashAt_;
  std::optional<uint32_t> following_;
  bool Continues(uint32_t byteAddress) const;
  uint32_t nextErase_ = 0;   // Mega 2560's bootloader: the page its next flash write erases
  std::vector<uint8_t> late_;  // sequence numbers of answers that timed out

  // The request in flight.
  Op op_ = Op::Sync;
  std::vector<Expected> expected_;
  size_t next_ = 0;
  uint32_t skip_ = 0;    // Read: leading bytes read only for the alignment
  uint32_t length_ = 0;  // Read: the bytes wanted
  std::vector<uint8_t> pending_;  // the frame being taken
  bool skipping_ = false;         // it is a late answer
  std::vector<uint8_t> data_;
  Taken state_ = Taken::More;
  std::string problemHead_;  // Problem(): head + the answer's subject
  size_t failed_ = 0;        // the answer that went wrong
  std::string refusal_;      // Refuse: why the request was not sent, after where
};

}  // namespace tarvex::hostled
