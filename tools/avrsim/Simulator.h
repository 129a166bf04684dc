#pragma once
// One simulated chip: libsimavr's core and peripherals, with the flash and EEPROM
// write times, the read-while-write rules and the UART's wire modelled here.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Chips.h"
#include "HostPty.h"
#include "UartLine.h"

struct avr_t;
struct avr_io_t;
struct avr_irq_t;
struct avr_flash_t;
struct avr_eeprom_t;
struct avr_uart_t;
struct avr_watchdog_t;

namespace tarvex::avrsim {

struct SimOptions {
  std::string mcu;
  uint32_t frequency = 0;  // 0: the ELF's, else 16 MHz
  uint32_t baud = 115'200;  // the pty's rate until the host sets its own
  struct Noise {
    uint8_t value;
    bool frameError;
  };
  std::vector<Noise> noiseAtReset;  // on the line as the receiver comes on after power-up
  std::vector<Noise> noiseAfterAsk;  // on the line once the chip's first "?" has gone out
  // Another device on the line while the bootloader runs (until the application starts),
  // at the chip's own rate: "random" (bytes back to back), "bursts" (random bytes, a
  // quarter of them with a frame error, in bursts between quiet gaps), "nmea" (bursts of
  // GPS-like sentences); from noiseSeed.
  std::string noiseKind;
  uint32_t noiseSeed = 0;
  double usbFrameMs = 0;            // > 0: each direction moves in USB frames this long
  std::string firmware;    // ELF or HEX, linked at the boot section's start
  std::string app;         // HEX laid into the application section first
  std::string eepromInit;  // HEX or raw binary
  std::string outDir = ".";
  uint32_t sessions = 1;
  double nextBoardMs = -1;  // >= 0: a fresh board this long after each application start
  // >= 0: each board unplugged as its application starts (the pty gone), the next
  // plugged in this long (wall clock) after, on a new pty; link follows it.
  double replugMs = -1;
  std::string link;
  bool realtime = false;
  bool startNow = false;
  bool externalReset = false;  // start as after an external reset (EXTRF): a DTR pulse, the button
  bool wrapImage = false;      // firmware bytes past the flash's end go from address 0
  bool dropPastEnd = false;    // ... or are left out (the flash from 0 erased); the PC wraps either way
  uint32_t corruptPage = 0;  // 1-based: the Nth flash page message on the wire
  uint32_t corruptPages = 1;  // ... and so many after it, one after the other
  uint32_t corruptRecord = 0;  // 1-based: the Nth EEPROM record: its address's high byte changed
  uint32_t frameErrorPage = 0;  // 1-based: the Nth flash page message: a byte with a frame error
  bool wdton = false;  // the WDTON fuse programmed: the watchdog always on, resetting the chip
  int64_t badWritePage = -1;  // this flash page's next badWrites writes leave a bit unprogrammed
  uint32_t badWrites = 0;
  double timeLimitS = 120;
  double pageEraseMs = kFlashOpMs;
  double pageWriteMs = kFlashOpMs;
  double lockWriteMs = kFlashOpMs;
  double eepromWriteMs = 0;  // 0: the chip's own times
  int64_t bootStart = -1;    // -1: where the firmware starts
  bool verbose = false;
};

struct TransferStats {
  uint64_t startCycle = 0;
  uint64_t endCycle = 0;
  bool done = false;
  uint32_t items = 0;     // page messages or EEPROM records, repeats included
  uint32_t bytesIn = 0;   // host to chip
  uint32_t bytesOut = 0;  // chip to host
};

struct SessionStats {
  uint64_t startCycle = 0;
  uint32_t pagesErased = 0;
  uint32_t pagesWritten = 0;
  uint32_t lockWrites = 0;
  uint32_t eepromWrites = 0;
  uint32_t overruns = 0;
  uint32_t rwwBusyReads = 0;
  uint32_t ignoredSpm = 0;
  uint32_t ignoredEeprom = 0;
  uint32_t watchdogResets = 0;
  std::string prompts;  // the chip's "(", ")", "&", "~", "-" and "@", in order (at most 64)
  uint32_t bytesIn = 0;
  uint32_t bytesOut = 0;
  TransferStats flash;
  TransferStats eeprom;
};

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();

  // Makes the chip and lays the images into it; false with a message.
  bool Load(std::string& error);
  // Prints PTY, runs every session; the exit status.
  int Run();

  // libsimavr's hooks land here.
  void OnSpm();
  void OnSpmcsrWrite(uint8_t value);
  void OnEecrWrite(uint8_t value);
  void OnUartOut(uint8_t byte);
  uint8_t OnUdrRead();
  uint8_t OnRxStatusRead();
  void OnSharedUbrrhWrite(uint8_t value);
  uint8_t OnSharedUbrrhRead();
  void ResetSharedUbrrh();
  uint64_t OnFeedTimer(uint64_t when);
  void OnSpmDone();
  void OnSpmArmExpired();
  void OnEepromDone();
  void OnEempeExpired();
  void OnWatchdogWrite(uint8_t value);

 private:
  enum class SpmOp { None, Erase, Write, Lock };

  bool Housekeeping();
  void AdvanceHalted();
  bool OnAppStart();
  void OnReset();
  void NextSession();
  void FreshBoard();
  bool Replug();
  void Relink();
  int64_t AwaitHostSettings();
  void ResetByTheLine();
  void NoteHandOver();
  bool WriteDumps(const std::string& result);
  std::string SessionDir() const;
  double SimMs() const;
  int64_t SimNs() const;
  uint64_t MsToCycles(double ms) const;
  uint8_t& FlashCell(uint32_t address);
  void HideRww();
  void ShowRww();
  void ClearTempPage();
  void Warn(const std::string& text);
  void SniffFromChip(uint8_t byte);
  uint8_t SniffFromHost(uint8_t byte, bool& frameError);
  void FeedNoise();
  void ForceWatchdog();
  void CheckUartRate();
  // The chip's UART as the firmware set it: cycles a bit, samples a bit (16, 8 with U2X).
  double ChipBitCycles() const;
  int ChipSamples() const;
  double HostBitCycles() const { return static_cast<double>(o_.frequency) / line_.baud; }
  uint64_t UsbFrameEnd(double cycle) const;  // the USB frame a byte at cycle moves in
  void ArmReceiver();
  bool NothingComing() const;
  void ShowFrameError();
  void WriteToHost(const UartFrame& frame);
  int Fail(const std::string& why);
  void Drain();

  SimOptions o_;
  ChipSpec chip_{};
  avr_t* avr_ = nullptr;
  avr_flash_t* flashIo_ = nullptr;
  avr_eeprom_t* eepromIo_ = nullptr;
  avr_uart_t* uartIo_ = nullptr;
  avr_watchdog_t* watchdogIo_ = nullptr;
  void (*rawRun_)(avr_t*) = nullptr;
  // UBRRH and UCSRC at one address (the 8, 16, 32): URSEL in a write picks UCSRC, a
  // read right after a read of it gets UCSRC. simavr keeps both in one byte; UCSRC is here.
  uint16_t sharedUbrrh_ = 0;  // its data address, 0: none
  uint8_t ucsrc_ = 0;
  uint64_t sharedReadCycle_ = 0;
  bool sharedReadValid_ = false;
  bool restoreUbrrh_ = false;  // simavr stored the UCSRC read as the register's value
  uint8_t ubrrh_ = 0;
  void (*ubrrhWrite_)(avr_t*, uint16_t, uint8_t, void*) = nullptr;  // simavr's own handler
  void* ubrrhWriteParam_ = nullptr;
  uint8_t (*rxStatusRead_)(avr_t*, uint16_t, void*) = nullptr;  // simavr's own UCSRA reader
  void* rxStatusReadParam_ = nullptr;

  uint32_t flashSize_ = 0;
  uint32_t pageSize_ = 0;
  uint32_t eepromSize_ = 0;
  uint32_t bootStart_ = 0;
  uint32_t wrapEnd_ = 0;  // --wrap-image: the firmware's bytes laid from 0 end here
  std::vector<uint8_t> wrapped_;  // those bytes, laid again on each fresh board
  bool wrappedLive_ = false;      // they are still there: no page has been written over them
  uint32_t rwwEnd_ = 0;  // start of the NRWW section
  uint16_t spmcsr_ = 0;
  uint16_t eecr_ = 0;
  uint8_t lock_ = 0xFF;
  uint8_t fuseLow_ = 0xFF, fuseHigh_ = 0xFF, fuseExt_ = 0xFF;

  // Self-programming.
  bool spmArmed_ = false;
  bool spmBusy_ = false;
  SpmOp spmOp_ = SpmOp::None;
  uint32_t spmPage_ = 0;
  uint8_t spmR0_ = 0;
  std::vector<uint16_t> temp_;
  std::vector<uint8_t> tempUsed_;
  bool rwwHidden_ = false;
  std::vector<uint8_t> rwwCopy_;
  uint64_t haltUntil_ = 0;

  // EEPROM.
  bool eempeArmed_ = false;
  bool eepromBusy_ = false;
  uint16_t eepromAddr_ = 0;
  uint8_t eepromData_ = 0;
  int eepromMode_ = 0;

  // The wire, in cycles: the host's frames at its rate as the chip's receiver takes
  // them, and the chip's at its rate as the host's adapter takes them.
  UartLine rxLine_;
  UartLine txLine_;
  struct RxByte {
    uint8_t value;
    bool frameError;
  };
  std::deque<RxByte> rxBuffer_;  // the USART's two-byte receive buffer
  bool rxArmed_ = false;
  std::deque<UartFrame> txOut_;  // whole at the host's adapter, not yet on the pty
  HostPty::LineSettings line_;   // the host's, as the pty's termios says
  bool noisePending_ = false;
  bool afterAskPending_ = false;
  double noiseNext_ = 0;      // the next burst of line noise starts here (cycles)
  uint64_t noiseState_ = 0;   // the noise's random generator
  uint32_t NoiseRandom(uint32_t below);
  void (*watchdogWrite_)(avr_t*, uint16_t, uint8_t, void*) = nullptr;  // simavr's own handler
  void* watchdogWriteParam_ = nullptr;
  uint64_t rateChecked_ = 0;  // the UBRR, U2X and host rate last checked
  bool awaitingHost_ = false;
  bool pacedValid_ = false;
  int64_t pacedOffsetNs_ = 0;
  int64_t wall0_ = 0;
  int64_t maxLagNs_ = 0;

  // Following the transfers on the wire (for --corrupt-page and the transfer times).
  enum class Transfer { None, Flash, Eeprom };
  struct WireState {
    uint32_t pageSize = 0;
    Transfer asked = Transfer::None;   // "(" or ")" seen, "?" to come
    Transfer active = Transfer::None;  // answers expected
    Transfer ending = Transfer::None;  // the end message went by; the chip's next word ends it
    uint32_t answersDue = 0;
    bool inMessage = false;
    uint32_t index = 0;
    uint8_t first = 0;
  };
  WireState wire_;
  uint32_t flashMessages_ = 0;  // over the whole run, for --corrupt-page
  uint32_t eepromRecords_ = 0;  // over the whole run, for --corrupt-record
  std::string TransferLines() const;

  HostPty pty_;
  uint32_t session_ = 1;
  bool appRunning_ = false;
  bool hostWasThere_ = false;
  std::string handOver_;  // sim.txt lines on the chip as the application got it
  uint16_t rxdPort_ = 0;  // data address of the PORT register with RXD0 (the chip table's pin)
  bool pullupSeen_ = false;
  bool finishing_ = false;
  int64_t finishDeadlineNs_ = 0;
  uint64_t nextHouse_ = 0;
  uint64_t nextBoardCycle_ = 0;  // 0: none due
  bool unplugDue_ = false;
  std::vector<uint8_t> freshEeprom_;
  SessionStats stats_;
  uint32_t warnings_ = 0;
  std::string fault_;
};

}  // namespace tarvex::avrsim
