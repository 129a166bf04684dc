#pragma once
// STK500v1 as serial bootloaders of the Optiboot kind speak it: every command ends
// with Sync_CRC_EOP, and the bootloader answers INSYNC [data] OK.

#include <cstdint>
#include <string>
#include <vector>

#include "Codec.h"

namespace tarvex::hostled {

// Command and answer bytes (STK500 communication protocol, AVR061).
namespace stk500v1 {
inline constexpr uint8_t kOk = 0x10;
inline constexpr uint8_t kFailed = 0x11;
inline constexpr uint8_t kUnknown = 0x12;
inline constexpr uint8_t kNoDevice = 0x13;
inline constexpr uint8_t kInSync = 0x14;
inline constexpr uint8_t kNoSync = 0x15;
inline constexpr uint8_t kEop = 0x20;          // Sync_CRC_EOP ends every command
inline constexpr uint8_t kGetSync = 0x30;
inline constexpr uint8_t kGetParameter = 0x41;  // parameter
inline constexpr uint8_t kLeaveProgMode = 0x51;
inline constexpr uint8_t kLoadAddress = 0x55;  // addr_low, addr_high
inline constexpr uint8_t kUniversal = 0x56;    // four bytes of an ISP instruction
inline constexpr uint8_t kProgPage = 0x64;     // bytes_high, bytes_low, memtype, data
inline constexpr uint8_t kReadPage = 0x74;     // bytes_high, bytes_low, memtype
inline constexpr uint8_t kReadSign = 0x75;
inline constexpr uint8_t kMemFlash = 'F';
inline constexpr uint8_t kMemEeprom = 'E';
inline constexpr uint8_t kParamSwMajor = 0x81;
inline constexpr uint8_t kParamSwMinor = 0x82;
// ISP "Load Extended Address byte" (0x4D 0x00 ext 0x00): word address bits 23..16.
inline constexpr uint8_t kIspLoadExtendedAddress = 0x4D;
}  // namespace stk500v1

class Stk500v1Codec : public Codec {
 public:
  std::string_view Name() const override { return "STK500v1"; }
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

  // How the EEPROM's LOAD_ADDRESS is read: as a word address that the bootloader
  // doubles, as its flash address is (what most of them do), or as a byte address.
  bool EepromTakesWords() const;

 private:
  // One INSYNC [data] OK of the request's answers.
  enum class Part { Sync, Parameter, Signature, Extended, Address, Main, Leave };
  struct Frame {
    Part part;
    uint32_t dataBytes;
  };

  Op op_ = Op::Sync;
  std::vector<Frame> frames_;
  size_t frame_ = 0;
  uint32_t pos_ = 0;  // 0: INSYNC awaited, 1..dataBytes: data, then OK
  bool syncInSync_ = false;
  uint32_t lateSyncs_ = 0;  // syncs that timed out and may still be answered
  int32_t extended_ = -1;   // the extended address byte last sent; -1: none yet
  std::vector<uint8_t> data_;
  std::vector<uint8_t> frameData_;
  bool big_ = false;
  bool dropFirst_ = false;  // the read began a byte before the one asked for  // the chip's flash is above 128 KB: the extended address byte
  std::vector<uint8_t> parameters_;  // Identify's answers: major, minor
  std::vector<uint8_t> signature_;
  std::string problem_;
  Part failedPart_ = Part::Main;
};

}  // namespace tarvex::hostled
