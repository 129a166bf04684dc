#pragma once
// AVR109 as the USB boards' bootloaders speak it (the Leonardo's, the Micro's and
// the Pro Micro's): one-letter commands, most acknowledged with a carriage return.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Codec.h"

namespace tarvex::hostled {

// Command and answer bytes (AVR109, self-programming).
namespace avr109 {
inline constexpr uint8_t kAck = '\r';
inline constexpr uint8_t kUnknown = '?';
inline constexpr uint8_t kSoftwareId = 'S';      // seven characters
inline constexpr uint8_t kSoftwareVersion = 'V'; // two digits
inline constexpr uint8_t kProgrammerType = 'p';  // 'S': serial
inline constexpr uint8_t kAutoIncrement = 'a';   // 'Y'
inline constexpr uint8_t kBlockSupport = 'b';    // 'Y', size high, low
inline constexpr uint8_t kSignature = 's';       // three bytes, the last signature byte first
inline constexpr uint8_t kSetAddress = 'A';      // high, low: flash in words, EEPROM in bytes
inline constexpr uint8_t kBlockWrite = 'B';      // size high, low, 'F'|'E', data
inline constexpr uint8_t kBlockRead = 'g';       // size high, low, 'F'|'E'
inline constexpr uint8_t kEnterProgramming = 'P';
inline constexpr uint8_t kLeaveProgramming = 'L';
inline constexpr uint8_t kExitBootloader = 'E';
inline constexpr uint8_t kChipErase = 'e';
inline constexpr uint8_t kMemFlash = 'F';
inline constexpr uint8_t kMemEeprom = 'E';
inline constexpr uint8_t kYes = 'Y';
inline constexpr uint8_t kSerialProgrammer = 'S';
inline constexpr uint32_t kSoftwareIdBytes = 7;
}  // namespace avr109

class Avr109Codec final : public Codec {
 public:
  // A bootloader that says no block size is taken to buffer one page of the 32U4's.
  static constexpr uint32_t kDefaultBlockBytes = 128;

  std::string_view Name() const override { return "AVR109"; }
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
  std::string UnerasedWrite() const override;

  // What the sync learned: the software id ("CATERIN") and version ("1.0").
  const std::string& SoftwareId() const { return id_; }
  const std::string& Version() const { return version_; }
  // The block size the bootloader reported; 0: none reported (yet).
  uint32_t BlockBytes() const { return blockBytes_; }

 private:
  // One command's answer within the request.
  enum class Part { Sync, Enter, Address, Main, BlockSupport, Signature, Leave, Exit };
  struct Frame {
    Part part;
    uint8_t command;
    uint32_t dataBytes;  // bytes before the acknowledgement, or the whole answer when ack is false
    bool ack;            // ends with '\r'
  };

  void Add(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes, Part part, uint32_t dataBytes, bool ack);
  Taken TakeSync(uint8_t byte);
  Taken Fail(const Frame& frame, std::string text);

  Op op_ = Op::Sync;
  std::vector<Frame> frames_;
  size_t frame_ = 0;
  std::vector<uint8_t> frameData_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> window_;  // the sync's last bytes, among noise
  uint32_t lateSyncs_ = 0;       // syncs that timed out: their answers may still come
  uint32_t lateBytes_ = 0;       // printable bytes skipped before the signature
  bool entered_ = false;         // 'P' was answered
  bool dropFirst_ = false;       // an odd flash read starts a byte early
  std::string id_;
  std::string version_;
  uint32_t blockBytes_ = 0;
  bool blockAnswered_ = false;   // 'b' was answered, yes or no
  std::string problem_;
  Part failedPart_ = Part::Main;
  uint8_t failedCommand_ = 0;
};

}  // namespace tarvex::hostled
