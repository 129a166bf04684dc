#pragma once
// One virtual board: plays the bootloader side of the wire protocol for one session
// and keeps what the chip would hold afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Devices.h"
#include "PtyLink.h"

namespace tarvex {

enum class Wanted { Flash, Eeprom, LockBits };

struct TargetOptions {
  Device device{};
  std::vector<Wanted> wants{Wanted::Flash, Wanted::Eeprom, Wanted::LockBits};
  uint32_t baud = 115200;
  double pageWriteMs = 9.0;    // page erase and write
  double eepromWriteMs = 3.4;  // one EEPROM byte
  uint32_t nakEvery = 0;       // 0: never ask again unless the checksum is wrong
  bool noise = false;
  uint32_t sessions = 1;
  std::string outDir = ".";
  double timeoutS = 30.0;  // 0: wait for ever
  uint32_t vanishAfter = 0;
  double startDelayMs = 50.0;
  bool verbose = false;
};

// One request the target made, and how long the host took to start answering it.
struct RequestTiming {
  std::string memory;  // "flash", "eeprom", "lock", "ping", "noise"
  uint8_t request = 0;
  uint32_t item = 0;   // page, record or noise byte number within its memory
  int64_t turnaroundNs = 0;
};

// What one memory's transfers took, against what the wire and the writes allow.
struct PhaseFigures {
  bool requested = false;
  uint32_t items = 0;     // distinct pages / records programmed
  uint32_t repeats = 0;   // "-" / "%" asked for
  uint32_t badChecksums = 0;
  uint64_t bytesFromHost = 0;
  uint64_t bytesToHost = 0;
  uint32_t writes = 0;
  int64_t elapsedNs = 0;
  int64_t floorNs = 0;
};

enum class SessionEnd { Done, Failed, Vanished };

class Bootloader {
 public:
  Bootloader(PtyLink& link, const TargetOptions& options, uint32_t number);

  // Waits for a host, plays the whole session. On failure Error() says why.
  SessionEnd Play();

  const std::string& Error() const { return error_; }
  // The session ended as our bootloader ends one it refuses: silent, its application
  // started, the line left to the host.
  bool EndedSilent() const { return silent_; }
  const std::vector<uint8_t>& Flash() const { return flash_; }
  const std::vector<uint8_t>& Eeprom() const { return eeprom_; }
  std::optional<uint8_t> LockByte() const { return lockByte_; }
  const std::vector<RequestTiming>& Requests() const { return requests_; }
  const PhaseFigures& FlashFigures() const { return flashFigures_; }
  const PhaseFigures& EepromFigures() const { return eepromFigures_; }
  const PhaseFigures& LockFigures() const { return lockFigures_; }
  int64_t StartNs() const { return startNs_; }
  int64_t EndNs() const { return endNs_; }
  uint32_t Number() const { return number_; }

 private:
  struct Memory;    // what differs between the flash and the EEPROM transfer
  struct Transfer;  // one transfer's progress and counts
  enum class ItemRead { Item, End, Failed };

  bool Noise();
  bool TransferItems(const Memory& memory);
  ItemRead ReadItem(Transfer& t, const std::string& what);
  bool AskAgain(Transfer& t, const std::string& what, const std::string& why);
  bool CheckItemAddress(Transfer& t);
  bool StoreItem(Transfer& t, const std::vector<uint8_t>& message);
  bool HoldOrStoreItem(Transfer& t);
  bool StoreHeldItem(Transfer& t);
  void CloseTransfer(Transfer& t);
  bool LockBits();

  // Sends a byte after checking that the host has not said anything unasked.
  bool SendChecked(uint8_t byte, const std::string& context, int64_t notBeforeNs = 0);
  // Sends a request and waits for the first byte of its answer, timing the host.
  bool Ask(uint8_t byte, const std::string& memory, uint32_t item, const std::string& context,
           PtyLink::RxByte& first, int64_t notBeforeNs = 0);
  bool Next(PtyLink::RxByte& byte, const std::string& context);
  uint8_t RepeatByte();
  bool Fail(const std::string& message);
  void Log(const std::string& message) const;

  PtyLink& link_;
  const TargetOptions& options_;
  uint32_t number_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> eeprom_;
  std::optional<uint8_t> lockByte_;
  std::vector<RequestTiming> requests_;
  PhaseFigures flashFigures_;
  PhaseFigures eepromFigures_;
  PhaseFigures lockFigures_;
  uint32_t itemsReceived_ = 0;
  uint32_t repeatsAsked_ = 0;
  int64_t lastSentNs_ = 0;
  int64_t startNs_ = 0;
  int64_t endNs_ = 0;
  bool vanished_ = false;
  // Two messages in a row whose checks held (a page or record, then another or the
  // end) show a host; before that nothing is written and no lock bits are taken.
  bool hostShown_ = false;
  bool silent_ = false;
  int64_t busyUntilNs_ = 0;  // the held item's write, after the end: nothing goes out before
  std::string error_;
};

}  // namespace tarvex
