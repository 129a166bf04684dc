// The dispatcher fed random target bytes, with the real readers behind it. Every
// byte the dispatcher takes is checked against what it sent for it: pages equal
// to the image with their address, length and checksum, EEPROM records likewise,
// the lock bytes, "$", the echo, or 0xFF 0xFF. After every tick the queue is
// within its bounds and the two transfers are never busy at once.
//
// Input: byte 0 the options (bit 0 flash, 1 EEPROM, 2 lock bits, 3-4 and 5-6 the
// lock modes, 7 reads that fail now and then), byte 1 the most bytes a read
// hands over (1 to 4, bits 0-1) and, with bit 3, a flash file of the input's
// own: its length in bytes 2 and 3 (low first), then its text. Then the bytes
// from the target.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Codes.h"
#include "TarvexEngine.h"
#include "FuzzSupport.h"
#include "HexWriter.h"

using namespace tarvex;

namespace {

// The engine's entry points this target uses, in one place.
namespace use {
void Open(TarvexEngine& e, bool flash, bool eeprom, bool lock, LockSelection choice) {
  e.LinkOpened();
  e.SetFlashEnabled(flash);
  e.SetEepromEnabled(eeprom);
  e.SetLockBitsEnabled(lock);
  e.SetLockChoice(choice);
}
void Tick(TarvexEngine& e) { e.Tick(); }
bool BothBusy(const TarvexEngine& e) { return e.FlashBusy() && e.EepromBusy(); }
bool QueueInBounds(const TarvexEngine& e) {
  return e.RxQueuePos() <= e.RxQueueLength() && e.RxQueueLength() <= TarvexEngine::kQueueSize;
}
bool QueueEmpty(const TarvexEngine& e) { return e.QueueEmpty(); }
}  // namespace use

// The image: two sections with a gap, so that pages are not all contiguous.
bool InFlash(uint32_t a) { return a < 700 || (a >= 0x2000 && a < 0x2000 + 300); }
uint8_t FlashByte(uint32_t a) { return InFlash(a) ? static_cast<uint8_t>(a * 13 + 5) : 0xFF; }
uint8_t EepromByte(uint32_t a) { return static_cast<uint8_t>(a ^ 0x5A); }
constexpr uint32_t kEepromStart = 0x0FFA, kEepromBytes = 10;  // runs over 0x1000

std::string Text(bool flash) {
  std::string text;
  auto section = [&](uint32_t start, uint32_t end, uint8_t (*value)(uint32_t)) {
    for (uint32_t a = start; a < end; a += 16) {
      std::vector<uint8_t> data;
      for (uint32_t t = a; t < std::min(end, a + 16); ++t) data.push_back(value(t));
      text += test::HexLine(0, static_cast<uint16_t>(a), data) + "\n";
    }
  };
  if (flash) {
    section(0, 700, FlashByte);
    section(0x2000, 0x2000 + 300, FlashByte);
  } else {
    section(kEepromStart, kEepromStart + kEepromBytes, EepromByte);
  }
  return text + test::HexLine(1, 0, {}) + "\n";
}

class FuzzPort : public BytePort {
 public:
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  uint32_t perRead = 4;
  bool failures = false;
  uint32_t reads = 0;
  std::vector<uint8_t>* sink = nullptr;

  int Read(uint8_t* buffer, uint32_t maxBytes) override {
    FUZZ_CHECK(maxBytes <= TarvexEngine::kReadSize);
    if (failures && ++reads % 7 == 0) return -1;
    const size_t n = std::min<size_t>({maxBytes, perRead, size - pos});
    std::copy_n(data + pos, n, buffer);
    pos += n;
    return static_cast<int>(n);
  }
  bool WriteByte(uint8_t byte) override {
    sink->push_back(byte);
    return true;
  }
  void ClearError() override {}
};

class FuzzClock : public Clock {
 public:
  uint32_t NowMs() override { return now += 3; }
  uint32_t now = 0xFFFFFF00u;  // wraps during a run
};

// What the dispatcher sent for one byte, and what it said it did.
struct Answer {
  bool open = false;
  uint8_t byte = 0;
  std::vector<uint8_t> sent;
  int itemMemory = -1;
  uint32_t itemIndex = 0;
  bool flashStarted = false;
};

class Checker : public EngineEvents {
 public:
  Checker(ImageFiles& images, bool lock, LockSelection choice, bool ownImage)
      : images_(images), lock_(lock), choice_(choice), ownImage_(ownImage) {}
  std::vector<uint8_t> wire;  // the port writes here

  void TargetByte(uint8_t byte) override {
    Close();
    answer_ = Answer{};
    answer_.open = true;
    answer_.byte = byte;
    wire.clear();
  }
  void TransferStarted(Memory memory, uint32_t) override {
    if (memory == Memory::Flash) answer_.flashStarted = true;
  }
  void ItemSent(Memory memory, uint32_t index, uint32_t, bool) override {
    FUZZ_CHECK(answer_.itemMemory == -1);
    answer_.itemMemory = static_cast<int>(memory);
    answer_.itemIndex = index;
  }

  void Close() {
    if (!answer_.open) {
      FUZZ_CHECK(wire.empty());  // nothing is sent unasked
      return;
    }
    answer_.open = false;
    Check(answer_.byte, wire);
  }

 private:
  static const std::vector<uint8_t> kNothingMore;

  void Check(uint8_t b, const std::vector<uint8_t>& r) {
    if (const auto code = LookupInfoCode(b)) {
      FUZZ_CHECK(r.empty());
      if (code->kind == CodeKind::PageSize) pageSize_ = code->value;
      return;
    }
    // A device code of the extension this host has no chip for: named, never echoed.
    if (InDeviceCodeExtension(b)) {
      FUZZ_CHECK(r.empty());
      return;
    }
    switch (b) {
      case kFlashWanted:
      case kEepromWanted:
      case kAppRunning:
        FUZZ_CHECK(r.empty());
        return;
      case kPing:
        FUZZ_CHECK(r == std::vector<uint8_t>{kPingAnswer});
        return;
      case kLockBitsWanted: {
        const auto bytes = lock_ ? ComposeLockBytes(choice_) : std::array<uint8_t, 2>{kNothing, kNothing};
        FUZZ_CHECK(r == std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return;
      }
      case kReady:
      case kItemDone:
      case kRepeat:
      case kRepeatAlt:
        if (answer_.flashStarted) loadedPageSize_ = pageSize_;
        if (answer_.itemMemory == static_cast<int>(Memory::Flash)) {
          CheckPage(r);
        } else if (answer_.itemMemory == static_cast<int>(Memory::Eeprom)) {
          CheckEepromRecord(r);
        } else {
          // The end of an image, a request for nothing; "~", "-", "%" with no transfer send nothing.
          FUZZ_CHECK(r == kNothingMore || (b != kReady && r.empty()));
        }
        return;
      default:
        FUZZ_CHECK(r == std::vector<uint8_t>{b});
    }
  }

  void CheckPage(const std::vector<uint8_t>& r) {
    const uint32_t ps = loadedPageSize_;
    FUZZ_CHECK(ps == 32 || ps == 64 || ps == 128 || ps == 256);
    FUZZ_CHECK(r.size() == ps + 3);
    FUZZ_CHECK(answer_.itemIndex < static_cast<uint32_t>(images_.PageCount()));
    const uint8_t* record = images_.PageRecord(answer_.itemIndex);
    FUZZ_CHECK(std::equal(r.begin(), r.begin() + ps + 2, record));
    const uint32_t page = r[0] * 256u + r[1];
    FUZZ_CHECK(page < ImageFiles::kPageLimit);
    uint8_t sum = 0;
    for (uint32_t x = 0; x < ps; ++x) {
      FUZZ_CHECK(ownImage_ || r[2 + x] == FlashByte(page * ps + x));
      sum = static_cast<uint8_t>(sum + r[2 + x]);
    }
    FUZZ_CHECK(r.back() == sum);
    if (ownImage_) return;
    // Only pages that hold data go out.
    bool any = false;
    for (uint32_t x = 0; x < ps; ++x) any = any || InFlash(page * ps + x);
    FUZZ_CHECK(any);
  }

  void CheckEepromRecord(const std::vector<uint8_t>& r) {
    FUZZ_CHECK(r.size() == kEepromRecordSize);
    FUZZ_CHECK(answer_.itemIndex < kEepromBytes);
    const uint32_t address = (kEepromStart + answer_.itemIndex) & 0xFFFF;
    FUZZ_CHECK(r[0] == address >> 8 && r[1] == (address & 0xFF));
    FUZZ_CHECK(r[2] == EepromByte(address));
    FUZZ_CHECK(r[3] == static_cast<uint8_t>(r[0] + r[1] + r[2]));
  }

  ImageFiles& images_;
  bool lock_;
  LockSelection choice_;
  bool ownImage_;
  Answer answer_;
  uint32_t pageSize_ = 0;
  uint32_t loadedPageSize_ = 0;
};

const std::vector<uint8_t> Checker::kNothingMore = {kNothing, kNothing};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string kFlashText = Text(true);
  static const std::string eepromText = Text(false);
  static std::string flashText;

  const uint8_t options = data[0];
  const bool lock = options & 4;
  const LockSelection choice{(options >> 3) & 3, (options >> 5) & 3};

  size_t start = 2;
  const bool ownImage = data[1] & 8;
  flashText = kFlashText;
  if (ownImage) {
    if (size < 4) return 0;
    const size_t length = std::min<size_t>(data[2] | data[3] << 8, size - 4);
    flashText.assign(reinterpret_cast<const char*>(data + 4), length);
    start = 4 + length;
  }

  OutputModel outputs;
  ImageFiles images(outputs);
  images.ReadWholeFile = [](const std::string& name, std::string& contents, std::string&) {
    contents = name == "/dev/null" ? flashText : eepromText;
    return true;
  };
  images.NameFile(ImageKind::Flash, "/dev/null");
  images.NameFile(ImageKind::Eeprom, "/dev/zero");

  FuzzPort port;
  port.data = data + start;
  port.size = size - start;
  port.perRead = 1 + data[1] % 4;
  port.failures = options & 0x80;
  FuzzClock clock;
  Checker checker(images, lock, choice, ownImage);
  port.sink = &checker.wire;

  TarvexEngine engine(port, clock, outputs, images);
  engine.SetEvents(&checker);
  use::Open(engine, options & 1, options & 2, lock, choice);

  // Every byte is taken in at most a few ticks; the bound only guards the loop.
  const size_t maxTicks = 8 * size + 16;
  for (size_t tick = 0; tick < maxTicks && (port.pos < port.size || !use::QueueEmpty(engine)); ++tick) {
    use::Tick(engine);
    FUZZ_CHECK(use::QueueInBounds(engine));
    FUZZ_CHECK(!use::BothBusy(engine));
  }
  use::Tick(engine);
  FUZZ_CHECK(port.pos == port.size && use::QueueEmpty(engine));
  checker.Close();
  return 0;
}
