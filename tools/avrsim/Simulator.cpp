#include "Simulator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "BoardDumps.h"
#include "HexImage.h"
#include "avr_eeprom.h"
#include "avr_flash.h"
#include "avr_ioport.h"
#include "avr_timer.h"
#include "avr_uart.h"
#include "avr_watchdog.h"
#include "sim_avr.h"
#include "sim_cycle_timers.h"
#include "sim_elf.h"
#include "sim_io.h"
#include "sim_irq.h"

namespace tarvex::avrsim {
namespace {

// SPMCSR (SPMCR) bits, the same on every chip here.
constexpr uint8_t kSpmEn = 0x01, kPgErs = 0x02, kPgWrt = 0x04, kBlbSet = 0x08, kRwwSre = 0x10, kSigRd = 0x20,
                  kRwwSb = 0x40, kSpmIe = 0x80;
// EECR bits.
constexpr uint8_t kEeRe = 0x01, kEePe = 0x02, kEeMpe = 0x04, kEeRie = 0x08;
// UCSRC's register select where it shares UBRRH's address, and its value after a
// reset (URSEL reads 1, 8 data bits).
constexpr uint8_t kUrsel = 0x80, kUcsrcReset = 0x86;
// Cycles in which SPM must follow the SPMCSR write, and EEPE the EEMPE write.
constexpr uint64_t kArmCycles = 4;
constexpr uint64_t kHouseCycles = 1024;
constexpr int kMaxWarnings = 20;
// The largest vector table here: 57 vectors of 4 bytes (atmega2560).
constexpr uint32_t kVectorTableBytes = 57 * 4;

Simulator* g_sim = nullptr;  // libsimavr's ioctl hook has no place for a pointer of ours
int g_simavrLogLevel = LOG_ERROR;

void Logger(avr_t*, const int level, const char* format, va_list ap) {
  if (level > g_simavrLogLevel) return;
  std::fputs("simavr: ", stderr);
  std::vfprintf(stderr, format, ap);
}

int SpmIoctl(avr_io_t*, uint32_t ctl, void*) {
  if (ctl != AVR_IOCTL_FLASH_SPM) return -1;
  g_sim->OnSpm();
  return 0;
}
void SpmcsrWrite(avr_t*, avr_io_addr_t, uint8_t v, void* p) { static_cast<Simulator*>(p)->OnSpmcsrWrite(v); }
void EecrWrite(avr_t*, avr_io_addr_t, uint8_t v, void* p) { static_cast<Simulator*>(p)->OnEecrWrite(v); }
uint8_t UdrRead(avr_t*, avr_io_addr_t, void* p) { return static_cast<Simulator*>(p)->OnUdrRead(); }
void WatchdogWrite(avr_t*, avr_io_addr_t, uint8_t v, void* p) { static_cast<Simulator*>(p)->OnWatchdogWrite(v); }
uint8_t RxStatusRead(avr_t*, avr_io_addr_t, void* p) { return static_cast<Simulator*>(p)->OnRxStatusRead(); }
void SharedUbrrhWrite(avr_t*, avr_io_addr_t, uint8_t v, void* p) { static_cast<Simulator*>(p)->OnSharedUbrrhWrite(v); }
uint8_t SharedUbrrhRead(avr_t*, avr_io_addr_t, void* p) { return static_cast<Simulator*>(p)->OnSharedUbrrhRead(); }
void UartOut(avr_irq_t*, uint32_t v, void* p) { static_cast<Simulator*>(p)->OnUartOut(static_cast<uint8_t>(v)); }
avr_cycle_count_t FeedTimer(avr_t*, avr_cycle_count_t when, void* p) {
  return static_cast<Simulator*>(p)->OnFeedTimer(when);
}
avr_cycle_count_t SpmDoneTimer(avr_t*, avr_cycle_count_t, void* p) {
  static_cast<Simulator*>(p)->OnSpmDone();
  return 0;
}
avr_cycle_count_t SpmArmTimer(avr_t*, avr_cycle_count_t, void* p) {
  static_cast<Simulator*>(p)->OnSpmArmExpired();
  return 0;
}
avr_cycle_count_t EepromDoneTimer(avr_t*, avr_cycle_count_t, void* p) {
  static_cast<Simulator*>(p)->OnEepromDone();
  return 0;
}
avr_cycle_count_t EempeTimer(avr_t*, avr_cycle_count_t, void* p) {
  static_cast<Simulator*>(p)->OnEempeExpired();
  return 0;
}
// Time is the harness's: simavr's own sleep would wait in wall-clock time.
void NoSleep(avr_t*, avr_cycle_count_t) {}

std::string Hex(uint32_t value, int digits = 4) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

avr_io_t* FindIo(avr_t* avr, const char* kind, char name = 0) {
  for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
    if (io->kind == nullptr || std::strcmp(io->kind, kind) != 0) continue;
    if (name != 0 && reinterpret_cast<avr_uart_t*>(io)->name != name) continue;
    return io;
  }
  return nullptr;
}

}  // namespace

Simulator::Simulator(SimOptions options) : o_(std::move(options)) { g_sim = this; }

Simulator::~Simulator() {
  if (avr_ != nullptr) avr_terminate(avr_);
  g_sim = nullptr;
}

bool Simulator::Load(std::string& error) {
  // An ELF may name its chip and clock (simavr's .mmcu section); the options win.
  elf_firmware_t elf{};
  const bool isElf = LooksLikeElf(o_.firmware);
  if (isElf) {
    if (elf_read_firmware(o_.firmware.c_str(), &elf) != 0 || elf.flash == nullptr) {
      error = "cannot read the ELF file " + o_.firmware;
      return false;
    }
    if (o_.mcu.empty()) o_.mcu = elf.mmcu;
    if (o_.frequency == 0) o_.frequency = elf.frequency;
  }
  if (o_.frequency == 0) o_.frequency = 16'000'000;
  if (o_.mcu.empty()) {
    error = "no --mcu given, and " + o_.firmware + " does not name its chip";
    return false;
  }
  auto spec = FindChip(o_.mcu);
  if (!spec) {
    error = "unknown chip \"" + o_.mcu + "\"";
    return false;
  }
  chip_ = *spec;
  g_simavrLogLevel = o_.verbose ? LOG_WARNING : LOG_ERROR;
  avr_global_logger_set(Logger);
  avr_ = avr_make_mcu_by_name(std::string(chip_.name).c_str());
  if (avr_ != nullptr) avr_init(avr_);
  if (avr_ == nullptr) {
    error = "libsimavr has no " + std::string(chip_.name);
    return false;
  }
  avr_->frequency = o_.frequency;
  avr_->log = o_.verbose ? LOG_WARNING : LOG_ERROR;
  avr_->sleep = NoSleep;
  rawRun_ = avr_->run;
  flashSize_ = avr_->flashend + 1;
  eepromSize_ = avr_->e2end + 1;
  rwwEnd_ = flashSize_ - chip_.nrwwBytes;
  avr_->codeend = avr_->flashend;

  flashIo_ = reinterpret_cast<avr_flash_t*>(FindIo(avr_, "flash"));
  eepromIo_ = reinterpret_cast<avr_eeprom_t*>(FindIo(avr_, "eeprom"));
  uartIo_ = reinterpret_cast<avr_uart_t*>(FindIo(avr_, "uart", '0'));
  watchdogIo_ = reinterpret_cast<avr_watchdog_t*>(FindIo(avr_, "watchdog"));
  if (flashIo_ == nullptr || eepromIo_ == nullptr || uartIo_ == nullptr || watchdogIo_ == nullptr) {
    error = "libsimavr's " + std::string(chip_.name) + " lacks the flash, EEPROM, UART or watchdog module";
    return false;
  }
  pageSize_ = flashIo_->spm_pagesize;
  for (avr_io_t* io = avr_->io_port; io != nullptr; io = io->next) {
    if (io->kind != nullptr && std::strcmp(io->kind, "port") == 0 &&
        reinterpret_cast<avr_ioport_t*>(io)->name == chip_.rxdPort)
      rxdPort_ = reinterpret_cast<avr_ioport_t*>(io)->r_port;
  }
  temp_.assign(pageSize_ / 2, 0xFFFF);
  tempUsed_.assign(pageSize_ / 2, 0);
  spmcsr_ = flashIo_->r_spm;
  eecr_ = eepromIo_->r_eecr;
  // Take SPM, SPMCSR and EECR over: simavr does the writes at once.
  flashIo_->io.ioctl = SpmIoctl;
  avr_->io[AVR_DATA_TO_IO(spmcsr_)].w.c = SpmcsrWrite;
  avr_->io[AVR_DATA_TO_IO(spmcsr_)].w.param = this;
  avr_->io[AVR_DATA_TO_IO(eecr_)].w.c = EecrWrite;
  avr_->io[AVR_DATA_TO_IO(eecr_)].w.param = this;

  uint32_t flags = 0;
  avr_ioctl(avr_, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
  flags &= ~(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
  avr_ioctl(avr_, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
  avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), UartOut, this);
  // The receive side is ours too: simavr's delays every byte after the first of a
  // burst by a byte time and has no overrun.
  avr_->io[AVR_DATA_TO_IO(uartIo_->r_udr)].r.c = UdrRead;
  avr_->io[AVR_DATA_TO_IO(uartIo_->r_udr)].r.param = this;
  // A poll of RXC with nothing coming is the chip waiting for the host (see Housekeeping).
  if (uartIo_->rxc.raised.reg != 0) {
    auto& io = avr_->io[AVR_DATA_TO_IO(uartIo_->rxc.raised.reg)];
    rxStatusRead_ = io.r.c;
    rxStatusReadParam_ = io.r.param;
    io.r.c = RxStatusRead;
    io.r.param = this;
  }
  // simavr gives UBRRH and UCSRC one byte where they share an address: the frame
  // format a bootloader writes there (0x86) would become UBRRH's 6 and the rate 1/100th.
  if (uartIo_->ubrrh.reg != 0 && uartIo_->ubrrh.reg == uartIo_->r_ucsrc) {
    sharedUbrrh_ = uartIo_->ubrrh.reg;
    auto& io = avr_->io[AVR_DATA_TO_IO(sharedUbrrh_)];
    ubrrhWrite_ = io.w.c;
    ubrrhWriteParam_ = io.w.param;
    io.w.c = SharedUbrrhWrite;
    io.w.param = this;
    io.r.c = SharedUbrrhRead;
    io.r.param = this;
    ResetSharedUbrrh();
  }
  line_.baud = o_.baud;
  noisePending_ = !o_.noiseAtReset.empty();
  afterAskPending_ = !o_.noiseAfterAsk.empty();
  noiseState_ = (static_cast<uint64_t>(o_.noiseSeed) << 1 | 1) * 0x9E3779B97F4A7C15ULL;
  if (o_.wdton) {
    // The fuse holds WDE at 1: a write cannot clear it.
    auto& io = avr_->io[AVR_DATA_TO_IO(watchdogIo_->wde.reg)];
    watchdogWrite_ = io.w.c;
    watchdogWriteParam_ = io.w.param;
    io.w.c = WatchdogWrite;
    io.w.param = this;
    ForceWatchdog();
  }

  // The images: application first, then the bootloader over it.
  std::vector<uint8_t> flash(flashSize_, 0xFF);
  MemoryImage boot;
  if (!(isElf ? ReadElfFlash(o_.firmware, flashSize_, boot, error)
              : ReadHexFile(o_.firmware, o_.wrapImage || o_.dropPastEnd ? 2 * flashSize_ : flashSize_, boot,
                            error)))
    return false;
  if (boot.empty) {
    error = o_.firmware + " holds no data";
    return false;
  }
  // --wrap-image: a firmware that runs past the end of the flash (Debian's Optiboot
  // images for the 168 and 328P, 532 bytes) has its last bytes at address - flash
  // size, where the chip, whose program counter is only as wide as its flash, runs them.
  // --drop-past-end leaves them out, as a burner that writes only what lies in the
  // flash does: the flash from 0 stays erased, and the program counter still wraps.
  std::vector<uint8_t>& wrapped = wrapped_;
  if ((o_.wrapImage || o_.dropPastEnd) && boot.highest > flashSize_) {
    if (!o_.dropPastEnd) wrapped.assign(boot.bytes.begin() + flashSize_, boot.bytes.begin() + boot.highest);
    wrapEnd_ = boot.highest - flashSize_;
    boot.highest = flashSize_;
  }
  for (uint32_t a = boot.lowest; a < boot.highest; ++a) flash[a] = boot.bytes[a];
  const uint32_t bootLow = boot.lowest, bootHigh = boot.highest;
  bootStart_ = o_.bootStart >= 0 ? static_cast<uint32_t>(o_.bootStart) : bootLow;
  bool validBoot = false;
  for (uint32_t k : {1u, 2u, 4u, 8u}) validBoot = validBoot || bootStart_ == flashSize_ - k * chip_.smallestBootBytes;
  if (!validBoot) {
    error = "the firmware starts at " + Hex(bootStart_) + ", which is no boot section start of the " +
            std::string(chip_.name) + " (BOOTSZ gives " + Hex(flashSize_ - chip_.smallestBootBytes) + ", " +
            Hex(flashSize_ - 2 * chip_.smallestBootBytes) + ", " + Hex(flashSize_ - 4 * chip_.smallestBootBytes) +
            " or " + Hex(flashSize_ - 8 * chip_.smallestBootBytes) + ")";
    return false;
  }
  if (bootLow < bootStart_ || bootHigh > flashSize_) {
    error = o_.firmware + " reaches outside the boot section";
    return false;
  }
  // An application given was programmed after the bootloader: it lies over the
  // wrapped bytes, as the first application a host programs does.
  std::copy(wrapped.begin(), wrapped.end(), flash.begin());
  if (!o_.app.empty()) {
    MemoryImage app;
    if (!ReadHexFile(o_.app, flashSize_, app, error)) return false;
    if (!app.empty && app.highest > bootStart_) {
      error = o_.app + " reaches into the boot section at " + Hex(bootStart_);
      return false;
    }
    std::copy(app.bytes.begin(), app.bytes.begin() + bootStart_, flash.begin());
  }
  wrappedLive_ = !wrapped.empty() && o_.app.empty();
  std::copy(flash.begin(), flash.end(), avr_->flash);

  std::vector<uint8_t> eeprom(eepromSize_, 0xFF);
  if (!o_.eepromInit.empty()) {
    MemoryImage image;
    const bool hex = o_.eepromInit.size() > 4 &&
                     (o_.eepromInit.ends_with(".hex") || o_.eepromInit.ends_with(".HEX") ||
                      o_.eepromInit.ends_with(".eep") || o_.eepromInit.ends_with(".ihx"));
    if (!(hex ? ReadHexFile(o_.eepromInit, eepromSize_, image, error, HexRules::Eeprom)
              : ReadBinFile(o_.eepromInit, eepromSize_, image, error)))
      return false;
    eeprom = image.bytes;
  }
  std::copy(eeprom.begin(), eeprom.end(), eepromIo_->eeprom);
  freshEeprom_ = eeprom;

  // BOOTRST programmed, BOOTSZ for this start; everything else unprogrammed.
  const uint32_t bootBytes = flashSize_ - bootStart_;
  const uint8_t bootsz = bootBytes == chip_.smallestBootBytes       ? 3
                         : bootBytes == 2 * chip_.smallestBootBytes ? 2
                         : bootBytes == 4 * chip_.smallestBootBytes ? 1
                                                                    : 0;
  const uint8_t bootFuses = static_cast<uint8_t>(0xF8 | (bootsz << 1));  // BOOTSZ1:0 at bits 2:1, BOOTRST bit 0 = 0
  if (chip_.bootFusesExtended) {
    fuseExt_ = bootFuses;
  } else {
    fuseHigh_ = bootFuses;
  }
  avr_->reset_pc = bootStart_;
  avr_->pc = bootStart_;
  if (o_.externalReset) {
    avr_regbit_clear(avr_, avr_->reset_flags.porf);
    avr_regbit_set(avr_, avr_->reset_flags.extrf);
  }
  return true;
}

uint64_t Simulator::MsToCycles(double ms) const {
  return static_cast<uint64_t>(ms * o_.frequency / 1000.0 + 0.5);
}

int64_t Simulator::SimNs() const {
  return static_cast<int64_t>(static_cast<__int128>(avr_->cycle) * 1'000'000'000 / o_.frequency);
}

double Simulator::SimMs() const { return static_cast<double>(avr_->cycle) * 1000.0 / o_.frequency; }

void Simulator::Warn(const std::string& text) {
  if (++warnings_ <= kMaxWarnings || o_.verbose) {
    std::fprintf(stderr, "tarvex-avrsim: %.3f ms: %s\n", SimMs(), text.c_str());
  } else if (warnings_ == kMaxWarnings + 1) {
    std::fprintf(stderr, "tarvex-avrsim: further warnings are counted in sim.txt only\n");
  }
}

uint8_t& Simulator::FlashCell(uint32_t address) {
  return rwwHidden_ && address < rwwEnd_ ? rwwCopy_[address] : avr_->flash[address];
}

// While the RWW section is busy the CPU must not read it (datasheet: the result is
// undefined); it reads as erased here, and reads and jumps into it are reported.
void Simulator::HideRww() {
  if (rwwHidden_) return;
  rwwCopy_.assign(avr_->flash, avr_->flash + rwwEnd_);
  std::memset(avr_->flash, 0xFF, rwwEnd_);
  rwwHidden_ = true;
  avr_->data[spmcsr_] |= kRwwSb;
}

void Simulator::ShowRww() {
  if (!rwwHidden_) return;
  std::copy(rwwCopy_.begin(), rwwCopy_.end(), avr_->flash);
  rwwHidden_ = false;
  avr_->data[spmcsr_] &= static_cast<uint8_t>(~kRwwSb);
}

void Simulator::ClearTempPage() {
  std::fill(temp_.begin(), temp_.end(), 0xFFFF);
  std::fill(tempUsed_.begin(), tempUsed_.end(), 0);
}

void Simulator::OnSpmcsrWrite(uint8_t value) {
  uint8_t& reg = avr_->data[spmcsr_];
  if (spmBusy_) {
    // Only the interrupt enable can change while an operation runs.
    reg = static_cast<uint8_t>((reg & ~kSpmIe) | (value & kSpmIe));
    if (value & kSpmEn) {
      ++stats_.ignoredSpm;
      Warn("SPMCSR written with SPMEN while an erase or write runs: ignored");
    }
    return;
  }
  reg = static_cast<uint8_t>((value & ~kRwwSb) | (reg & kRwwSb));
  if (value & kSpmEn) {
    spmArmed_ = true;
    avr_cycle_timer_cancel(avr_, SpmArmTimer, this);
    avr_cycle_timer_register(avr_, kArmCycles, SpmArmTimer, this);
  }
}

void Simulator::OnSpmArmExpired() {
  spmArmed_ = false;
  if (!spmBusy_) avr_->data[spmcsr_] &= static_cast<uint8_t>(kSpmIe | kRwwSb);
}

void Simulator::OnSpm() {
  uint8_t& reg = avr_->data[spmcsr_];
  if (!spmArmed_ || !(reg & kSpmEn)) return;  // SPM without SPMEN just now does nothing
  avr_cycle_timer_cancel(avr_, SpmArmTimer, this);
  spmArmed_ = false;
  const uint8_t command = reg & (kPgErs | kPgWrt | kBlbSet | kRwwSre | kSigRd);
  auto done = [&] { reg &= static_cast<uint8_t>(kSpmIe | kRwwSb); };
  if (avr_->pc < bootStart_) {
    ++stats_.ignoredSpm;
    Warn("SPM executed in the application section at " + Hex(avr_->pc) + ": ignored (works only from the boot section)");
    return done();
  }
  if (eepromBusy_) {
    ++stats_.ignoredSpm;
    Warn("SPM while an EEPROM write runs: ignored (an EEPROM write blocks self-programming)");
    return done();
  }
  uint32_t z = avr_->data[R_ZL] | (avr_->data[R_ZH] << 8);
  if (avr_->rampz) z |= static_cast<uint32_t>(avr_->data[avr_->rampz]) << 16;
  const uint16_t r1r0 = static_cast<uint16_t>(avr_->data[0] | (avr_->data[1] << 8));

  if (command == 0) {  // load the temporary page buffer; each word only once until it is cleared
    const uint32_t index = (z >> 1) & (pageSize_ / 2 - 1);
    if (!tempUsed_[index]) {
      temp_[index] = r1r0;
      tempUsed_[index] = 1;
    }
    return done();
  }
  if (command == kRwwSre) {
    ShowRww();
    ClearTempPage();
    return done();
  }
  if (command == kSigRd) return done();
  double ms = 0;
  if (command == kPgErs || command == kPgWrt) {
    const uint32_t page = z & ~(pageSize_ - 1);
    if (page >= flashSize_) {
      ++stats_.ignoredSpm;
      Warn("SPM page operation at " + Hex(z, 5) + ", outside the flash: ignored");
      return done();
    }
    const bool inBoot = page >= bootStart_;
    const uint8_t allowBit = inBoot ? 0x10 : 0x04;  // BLB11, BLB01 programmed: SPM may not write there
    if (!(lock_ & allowBit)) {
      ++stats_.ignoredSpm;
      Warn(std::string("SPM page operation at ") + Hex(page, 5) + " refused by the lock bits (" + Hex(lock_, 2) + ")");
      return done();
    }
    if (inBoot) Warn("SPM erases or writes the boot section itself at " + Hex(page, 5));
    spmOp_ = command == kPgErs ? SpmOp::Erase : SpmOp::Write;
    spmPage_ = page;
    ms = command == kPgErs ? o_.pageEraseMs : o_.pageWriteMs;
    if (page < rwwEnd_) {
      HideRww();  // the CPU runs on in the NRWW section
    } else {
      haltUntil_ = avr_->cycle + MsToCycles(ms);  // no read-while-write: the CPU stops
    }
  } else if (command == kBlbSet) {
    spmOp_ = SpmOp::Lock;
    spmR0_ = avr_->data[0];
    ms = o_.lockWriteMs;
  } else {
    ++stats_.ignoredSpm;
    Warn("SPM with SPMCSR " + Hex(reg, 2) + ": no such operation, ignored");
    return done();
  }
  spmBusy_ = true;  // SPMEN and the command bits read as set until it is over
  avr_cycle_timer_register(avr_, MsToCycles(ms), SpmDoneTimer, this);
}

void Simulator::OnSpmDone() {
  switch (spmOp_) {
    case SpmOp::Erase:
      for (uint32_t k = 0; k < pageSize_; ++k) FlashCell(spmPage_ + k) = 0xFF;
      if (spmPage_ < wrapEnd_) wrappedLive_ = false;  // the host's page 0 replaces the wrapped bytes
      ++stats_.pagesErased;
      break;
    case SpmOp::Write:
      // Programming only clears bits: an unerased page keeps its zeros.
      for (uint32_t k = 0; k < pageSize_ / 2; ++k) {
        FlashCell(spmPage_ + 2 * k) &= static_cast<uint8_t>(temp_[k]);
        FlashCell(spmPage_ + 2 * k + 1) &= static_cast<uint8_t>(temp_[k] >> 8);
      }
      if (spmPage_ < wrapEnd_) wrappedLive_ = false;
      ClearTempPage();
      ++stats_.pagesWritten;
      if (o_.badWritePage >= 0 && spmPage_ == o_.badWritePage * pageSize_ && o_.badWrites > 0) {
        // A worn cell: the first bit this write should have cleared stays 1.
        for (uint32_t k = 0; k < pageSize_; ++k) {
          uint8_t& cell = FlashCell(spmPage_ + k);
          if (cell != 0xFF) {
            const uint8_t bit = static_cast<uint8_t>(~cell & (cell + 1));  // its lowest 0 bit
            cell |= bit;
            Warn("page " + std::to_string(o_.badWritePage) + " written wrong on purpose: byte " + std::to_string(k) +
                 " keeps bit " + Hex(bit, 2) + " at 1");
            break;
          }
        }
        --o_.badWrites;
      }
      break;
    case SpmOp::Lock:
      lock_ &= static_cast<uint8_t>(spmR0_ | ~chip_.spmLockMask);
      ++stats_.lockWrites;
      break;
    case SpmOp::None:
      break;
  }
  spmOp_ = SpmOp::None;
  spmBusy_ = false;
  uint8_t& reg = avr_->data[spmcsr_];
  reg &= static_cast<uint8_t>(kSpmIe | kRwwSb);
  if (reg & kSpmIe) avr_raise_interrupt(avr_, &flashIo_->flash);
}

void Simulator::OnEecrWrite(uint8_t value) {
  uint8_t& reg = avr_->data[eecr_];
  const uint8_t old = reg;
  const uint8_t keep = chip_.eepromModes ? 0x30 : 0x00;  // EEPM1:0
  if (eepromBusy_) {
    // The datasheet: while EEPE is set the EEPROM can be neither read nor written.
    if (value & (kEeRe | kEePe)) {
      ++stats_.ignoredEeprom;
      Warn("EEPROM accessed while a write runs: ignored");
    }
    reg = static_cast<uint8_t>((old & ~kEeRie) | (value & kEeRie) | kEePe);
    return;
  }
  uint8_t next = static_cast<uint8_t>(value & (kEeRie | kEeMpe | keep));
  if ((value & kEeMpe) && !(old & kEeMpe)) {
    eempeArmed_ = true;
    avr_cycle_timer_cancel(avr_, EempeTimer, this);
    avr_cycle_timer_register(avr_, kArmCycles, EempeTimer, this);
  }
  uint16_t address = avr_->data[eepromIo_->r_eearl];
  if (eepromIo_->r_eearh) address = static_cast<uint16_t>(address | (avr_->data[eepromIo_->r_eearh] << 8));
  if ((value & (kEeRe | kEePe)) && address >= eepromSize_) {
    Warn("EEPROM address " + Hex(address) + " beyond the EEPROM: wraps");
    address = static_cast<uint16_t>(address & (eepromSize_ - 1));
  }
  if ((value & kEePe) && (old & kEeMpe) && eempeArmed_) {
    const int mode = chip_.eepromModes ? (value >> 4) & 3 : 0;
    if (spmBusy_) {
      ++stats_.ignoredEeprom;
      Warn("EEPROM write while the flash is being programmed: ignored");
    } else if (mode == 3) {
      ++stats_.ignoredEeprom;
      Warn("EEPROM write with the reserved EEPM mode 3: ignored");
    } else {
      if (std::any_of(tempUsed_.begin(), tempUsed_.end(), [](uint8_t u) { return u != 0; })) {
        Warn("EEPROM write during a page load: the temporary page buffer is lost");
        ClearTempPage();
      }
      eepromBusy_ = true;
      eepromAddr_ = address;
      eepromData_ = avr_->data[eepromIo_->r_eedr];
      eepromMode_ = mode;
      const double ms = o_.eepromWriteMs > 0    ? o_.eepromWriteMs
                        : !chip_.eepromModes    ? kEepromClassicMs
                        : mode == 0             ? kEepromAtomicMs
                                                : kEepromSplitMs;
      avr_cycle_timer_register(avr_, MsToCycles(ms), EepromDoneTimer, this);
      next = static_cast<uint8_t>((next & ~kEeMpe) | kEePe);
      eempeArmed_ = false;
      avr_->cycle += 2;  // the CPU stops two cycles after EEPE is set
    }
  }
  if (value & kEeRe) {
    avr_->data[eepromIo_->r_eedr] = eepromIo_->eeprom[address];
    avr_->cycle += 4;  // and four after EERE
  }
  reg = next;
}

void Simulator::OnEempeExpired() {
  eempeArmed_ = false;
  avr_->data[eecr_] &= static_cast<uint8_t>(~kEeMpe);
}

void Simulator::OnEepromDone() {
  uint8_t& cell = eepromIo_->eeprom[eepromAddr_];
  cell = eepromMode_ == 0 ? eepromData_ : eepromMode_ == 1 ? 0xFF : static_cast<uint8_t>(cell & eepromData_);
  ++stats_.eepromWrites;
  eepromBusy_ = false;
  uint8_t& reg = avr_->data[eecr_];
  reg &= static_cast<uint8_t>(~kEePe);
  if (reg & kEeRie) avr_raise_interrupt(avr_, &eepromIo_->ready);
}

// The wire from the host: each frame reaches the UART when the receiver, at the chip's
// rate, has sampled its stop bit.
uint64_t Simulator::OnFeedTimer(uint64_t when) {
  std::vector<UartFrame> frames;
  rxLine_.Receive(static_cast<double>(when), ChipBitCycles(), ChipSamples(), frames);
  for (const UartFrame& frame : frames) {
    ++stats_.bytesIn;
    // Two bytes waiting in the receive buffer and a third completed: data overrun, the
    // third is lost (the USART's receive buffer is two bytes deep).
    if (!avr_regbit_get(avr_, uartIo_->rxen)) {
      // A receiver that is off hears nothing.
    } else if (rxBuffer_.size() >= 2) {
      ++stats_.overruns;
      avr_regbit_set(avr_, uartIo_->dor);
      Warn("UART overrun: the chip had not read two bytes when a third came; byte " + Hex(frame.value, 2) + " lost");
    } else {
      rxBuffer_.push_back({frame.value, frame.frameError});
      if (rxBuffer_.size() == 1) ShowFrameError();
      avr_raise_interrupt(avr_, &uartIo_->rxc);
    }
  }
  const double next = rxLine_.NextDone(ChipBitCycles(), ChipSamples());
  if (next < 0) {
    rxArmed_ = false;
    return 0;
  }
  return std::max<uint64_t>(when + 1, static_cast<uint64_t>(std::ceil(next)));
}

// (Re)arms the feed for the next frame the receiver will have whole.
void Simulator::ArmReceiver() {
  if (rxArmed_) avr_cycle_timer_cancel(avr_, FeedTimer, this);
  const double next = rxLine_.NextDone(ChipBitCycles(), ChipSamples());
  rxArmed_ = next >= 0;
  if (rxArmed_) {
    const uint64_t at = std::max<uint64_t>(avr_->cycle + 1, static_cast<uint64_t>(std::ceil(next)));
    avr_cycle_timer_register(avr_, at - avr_->cycle, FeedTimer, this);
  }
}

// FE belongs to the byte at the front of the receive buffer, read before UDR.
void Simulator::ShowFrameError() {
  if (!rxBuffer_.empty() && rxBuffer_.front().frameError) {
    avr_regbit_set(avr_, uartIo_->fe);
  } else {
    avr_regbit_clear(avr_, uartIo_->fe);
  }
}

double Simulator::ChipBitCycles() const {
  const uint32_t ubrr = avr_regbit_get(avr_, uartIo_->ubrrl) | (avr_regbit_get(avr_, uartIo_->ubrrh) << 8);
  return static_cast<double>(ChipSamples()) * (ubrr + 1.0);
}

int Simulator::ChipSamples() const { return avr_regbit_get(avr_, uartIo_->u2x) ? 8 : 16; }

uint64_t Simulator::UsbFrameEnd(double cycle) const {
  if (o_.usbFrameMs <= 0) return static_cast<uint64_t>(std::ceil(cycle));
  const double frame = o_.usbFrameMs * o_.frequency / 1000.0;
  return static_cast<uint64_t>(std::ceil(cycle / frame) * frame);
}

uint8_t Simulator::OnUdrRead() {
  uint8_t& udr = avr_->data[uartIo_->r_udr];
  if (!rxBuffer_.empty()) {
    udr = rxBuffer_.front().value;
    rxBuffer_.pop_front();
  }
  ShowFrameError();
  avr_regbit_clear(avr_, uartIo_->dor);  // valid until the receive buffer is read
  if (rxBuffer_.empty()) {
    avr_clear_interrupt(avr_, &uartIo_->rxc);
    avr_regbit_clear(avr_, uartIo_->rxc.raised);  // RXC is "sticky" in simavr
  } else {
    avr_raise_interrupt(avr_, &uartIo_->rxc);  // RXC is a level: the next byte is waiting
  }
  return udr;
}

// Nothing in the receive buffer or on the line: whatever the chip does now, until the
// host sends, passes in the host's time, not as fast as the simulation runs.
bool Simulator::NothingComing() const {
  return rxBuffer_.empty() && !rxArmed_ && !rxLine_.Busy(static_cast<double>(avr_->cycle)) &&
         avr_regbit_get(avr_, uartIo_->rxen);
}

uint8_t Simulator::OnRxStatusRead() {
  if (NothingComing()) awaitingHost_ = true;
  const uint16_t address = uartIo_->rxc.raised.reg;
  return rxStatusRead_ != nullptr ? rxStatusRead_(avr_, address, rxStatusReadParam_) : avr_->data[address];
}

// Both registers as after a reset: simavr's reset leaves UCSRC's 8-bit frame (0x06)
// in the shared byte, where it reads as UBRRH = 6; a firmware that relies on UBRRH's
// reset value of 0 (Optiboot for the ATmega8) then runs at a hundredth of its rate.
void Simulator::ResetSharedUbrrh() {
  ucsrc_ = kUcsrcReset;
  sharedReadValid_ = restoreUbrrh_ = false;
  if (sharedUbrrh_ != 0) avr_->data[sharedUbrrh_] = 0;
}

// A write with URSEL set goes to UCSRC (only 8N1 is modelled, so it is kept, not
// acted on); one without goes to UBRRH, through simavr's handler as before.
void Simulator::OnSharedUbrrhWrite(uint8_t value) {
  if (value & kUrsel) {
    ucsrc_ = value;
    return;
  }
  if (ubrrhWrite_ != nullptr) {
    ubrrhWrite_(avr_, sharedUbrrh_, value, ubrrhWriteParam_);
  } else {
    avr_->data[sharedUbrrh_] = value;
  }
}

// The datasheet's timed sequence: a read gives UBRRH, a read in the very next cycle
// gives UCSRC.
uint8_t Simulator::OnSharedUbrrhRead() {
  const bool second = sharedReadValid_ && avr_->cycle == sharedReadCycle_ + 1;
  sharedReadCycle_ = avr_->cycle;
  sharedReadValid_ = !second;
  if (!second) return avr_->data[sharedUbrrh_];
  restoreUbrrh_ = true;  // simavr keeps what a read returned as the register's value
  ubrrh_ = avr_->data[sharedUbrrh_];
  return static_cast<uint8_t>(ucsrc_ | kUrsel);
}

// What the host's tty makes of a byte its adapter took with a frame error (Linux n_tty).
void Simulator::WriteToHost(const UartFrame& frame) {
  std::vector<uint8_t> bytes;
  AppendAsRead(frame, line_, bytes);
  for (uint8_t b : bytes) pty_.Write(b);
}

void Simulator::OnUartOut(uint8_t byte) {
  txLine_.Send(std::max<double>(static_cast<double>(avr_->cycle), txLine_.Free()), ChipBitCycles(), byte);
  ++stats_.bytesOut;
  SniffFromChip(byte);
}

// Enough of the wire format to follow the transfers: the page size code, "(" or ")"
// then "?" starting the flash or the EEPROM transfer, "~" "-" "%" asking for the next
// item or the same again, and the host's answer to each: a page message (two address
// bytes, the page, a checksum) or an EEPROM record (four bytes), or 0xFF 0xFF for the end.
void Simulator::SniffFromChip(uint8_t byte) {
  if (std::strchr("()&~-@", byte) != nullptr && byte != 0 && stats_.prompts.size() < 64) stats_.prompts += static_cast<char>(byte);
  if (byte == '?' && afterAskPending_) {
    // Once the "?" has left the chip's UART, as another device would talk over the host.
    afterAskPending_ = false;
    double start = txLine_.Free();
    for (const SimOptions::Noise& noise : o_.noiseAfterAsk) {
      rxLine_.Send(std::max(start, rxLine_.Free()), ChipBitCycles(), noise.value, !noise.frameError);
      start = rxLine_.Free() + (noise.frameError ? ChipBitCycles() : 0);
    }
    ArmReceiver();
  }
  if (wire_.ending != Transfer::None) {
    // The chip's first word after the end message: every write of the transfer is done.
    TransferStats& t = wire_.ending == Transfer::Flash ? stats_.flash : stats_.eeprom;
    t.endCycle = avr_->cycle;
    t.done = true;
    wire_.ending = Transfer::None;
  }
  if (wire_.active != Transfer::None) {
    TransferStats& t = wire_.active == Transfer::Flash ? stats_.flash : stats_.eeprom;
    if (byte == '~' || byte == '-' || byte == '%') {
      ++t.bytesOut;
      ++wire_.answersDue;
      return;
    }
    wire_.active = Transfer::None;  // anything else ends it from the chip's side
    wire_.answersDue = 0;
  }
  switch (byte) {
    case 'Q': wire_.pageSize = 32; break;
    case 'R': wire_.pageSize = 64; break;
    case 'S': wire_.pageSize = 128; break;
    case 'T': wire_.pageSize = 256; break;
    case 'V': wire_.pageSize = 512; break;
    case '(': wire_.asked = Transfer::Flash; break;
    case ')': wire_.asked = Transfer::Eeprom; break;
    case '?':
      if (wire_.asked != Transfer::None && (wire_.asked == Transfer::Eeprom || wire_.pageSize != 0)) {
        wire_.active = wire_.asked;
        wire_.answersDue = 1;
        wire_.inMessage = false;
        TransferStats& t = wire_.active == Transfer::Flash ? stats_.flash : stats_.eeprom;
        t = TransferStats{};
        t.startCycle = avr_->cycle;
        t.bytesOut = 1;
      }
      wire_.asked = Transfer::None;
      break;
    default:
      break;
  }
}

uint8_t Simulator::SniffFromHost(uint8_t byte, bool& frameError) {
  if (wire_.active == Transfer::None) return byte;
  TransferStats& t = wire_.active == Transfer::Flash ? stats_.flash : stats_.eeprom;
  if (!wire_.inMessage) {
    if (wire_.answersDue == 0) return byte;  // nothing asked for: not ours to follow
    --wire_.answersDue;
    wire_.inMessage = true;
    wire_.index = 0;
  }
  ++t.bytesIn;
  const uint32_t index = wire_.index++;
  const uint32_t length = wire_.active == Transfer::Flash ? wire_.pageSize + 3 : 4;
  if (index == 0) wire_.first = byte;
  if (index == 1) {
    if (wire_.first == 0xFF && byte == 0xFF) {
      wire_.inMessage = false;
      wire_.ending = wire_.active;
      wire_.active = Transfer::None;
      wire_.answersDue = 0;
      return byte;
    }
    ++t.items;
    if (wire_.active == Transfer::Flash) ++flashMessages_;
    if (wire_.active == Transfer::Eeprom) ++eepromRecords_;
  }
  uint8_t out = byte;
  // A record's number is counted at its second byte; its first is the address's high byte.
  if (wire_.active == Transfer::Eeprom && eepromRecords_ + 1 == o_.corruptRecord && index == 0 && byte != 0xFF) {
    out = static_cast<uint8_t>(byte ^ 0x01);
    Warn("corrupting EEPROM record " + std::to_string(o_.corruptRecord) + " on the wire: its address's high byte " +
         Hex(byte, 2) + " -> " + Hex(out, 2));
  }
  if (wire_.active == Transfer::Flash && flashMessages_ == o_.frameErrorPage && index == 2 + wire_.pageSize / 2) {
    frameError = true;
    Warn("flash page message " + std::to_string(flashMessages_) + ": byte " + std::to_string(index) +
         " arrives with a frame error");
  }
  if (wire_.active == Transfer::Flash && o_.corruptPage > 0 && flashMessages_ >= o_.corruptPage &&
      flashMessages_ < o_.corruptPage + o_.corruptPages && index == 2 + wire_.pageSize / 2) {
    out = static_cast<uint8_t>(byte ^ 0x5A);
    Warn("corrupting flash page message " + std::to_string(flashMessages_) + " on the wire: byte " +
         std::to_string(index) + " " + Hex(byte, 2) + " -> " + Hex(out, 2));
  }
  if (index + 1 == length) wire_.inMessage = false;
  return out;
}

// Says once for each setting when the host's rate is beyond what the receivers take:
// the bytes are garbled from then on.
void Simulator::CheckUartRate() {
  if (!avr_regbit_get(avr_, uartIo_->rxen)) return;
  const uint32_t ubrr = avr_regbit_get(avr_, uartIo_->ubrrl) | (avr_regbit_get(avr_, uartIo_->ubrrh) << 8);
  const uint64_t setting = (static_cast<uint64_t>(line_.baud) << 20) | (ubrr << 1) | (ChipSamples() == 8 ? 1 : 0);
  if (setting == rateChecked_) return;
  rateChecked_ = setting;
  const double rate = o_.frequency / ChipBitCycles();
  const double error = (line_.baud - rate) / rate;
  // The same receiver model as the line's: the chip hears the host, the host's adapter
  // (16 samples a bit) hears the chip.
  const bool u2x = ChipSamples() == 8;
  if (!ReceiverTakes(line_.baud, rate, ChipSamples()) || !ReceiverTakes(rate, line_.baud, 16)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the host's %u baud is %+.1f%% from the chip's %.0f baud (UBRR %u%s): beyond what a receiver "
                  "takes, the bytes are garbled",
                  line_.baud, error * 100, rate, ubrr, u2x ? ", U2X" : "");
    Warn(text);
  }
}

std::string Simulator::SessionDir() const {
  return o_.sessions > 1 ? o_.outDir + "/session-" + std::to_string(session_) : o_.outDir;
}

bool Simulator::WriteDumps(const std::string& result) {
  const std::string dir = SessionDir();
  std::vector<uint8_t> flash(avr_->flash, avr_->flash + flashSize_);
  if (rwwHidden_) std::copy(rwwCopy_.begin(), rwwCopy_.end(), flash.begin());
  const double sessionMs =
      static_cast<double>(avr_->cycle - stats_.startCycle) * 1000.0 / o_.frequency;
  char sim[2048];
  std::snprintf(sim, sizeof sim,
                "result %s\nchip %s\nsession %u\nsimulated_ms %.3f\nsession_ms %.3f\nrealtime %d\nmax_lag_ms %.3f\n"
                "pages_erased %u\npages_written %u\nlock_writes %u\neeprom_writes %u\nbytes_in %u\nbytes_out %u\n"
                "uart_overruns %u\nrww_busy_reads %u\nignored_spm %u\nignored_eeprom %u\nwarnings %u\nwatchdog_resets %u\n"
                "prompts %s\n%s",
                result.c_str(), std::string(chip_.name).c_str(), session_, SimMs(), sessionMs, o_.realtime ? 1 : 0,
                static_cast<double>(maxLagNs_) / 1e6, stats_.pagesErased, stats_.pagesWritten, stats_.lockWrites,
                stats_.eepromWrites, stats_.bytesIn, stats_.bytesOut, stats_.overruns, stats_.rwwBusyReads,
                stats_.ignoredSpm, stats_.ignoredEeprom, warnings_, stats_.watchdogResets,
                stats_.prompts.empty() ? "-" : stats_.prompts.c_str(), (TransferLines() + handOver_).c_str());
  std::string error;
  if (!WriteBoardDumps(dir, flash, std::span<const uint8_t>(eepromIo_->eeprom, eepromSize_), lock_, error) ||
      !WriteBoardFile(dir, "sim.txt", std::string(sim), error)) {
    std::fprintf(stderr, "tarvex-avrsim: cannot write the dumps into %s: %s\n", dir.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Each transfer from the chip's "?" to its first word after the end message, in
// simulated time, with the bytes it took each way.
std::string Simulator::TransferLines() const {
  std::string lines;
  for (const auto& [name, t] : {std::pair{"flash", &stats_.flash}, std::pair{"eeprom", &stats_.eeprom}}) {
    if (!t->done) continue;
    char text[256];
    std::snprintf(text, sizeof text, "%s_ms %.3f\n%s_items %u\n%s_bytes_in %u\n%s_bytes_out %u\n", name,
                  static_cast<double>(t->endCycle - t->startCycle) * 1000.0 / o_.frequency, name, t->items, name,
                  t->bytesIn, name, t->bytesOut);
    lines += text;
  }
  return lines;
}

// What the bootloader leaves the application of what it used: timer 1's flags (a set one
// fires as soon as the application enables its interrupt) and RXD's pull-up, and whether
// the pull-up was on while it ran.
void Simulator::NoteHandOver() {
  handOver_.clear();
  int flags = 0;
  int count = -1;
  auto raised = [&](const avr_int_vector_t& v) { return v.raised.reg != 0 && avr_regbit_get(avr_, v.raised); };
  for (avr_io_t* io = avr_->io_port; io != nullptr; io = io->next) {
    if (io->kind == nullptr) continue;
    if (std::strcmp(io->kind, "timer") == 0 && reinterpret_cast<avr_timer_t*>(io)->name == '1') {
      const auto* timer = reinterpret_cast<avr_timer_t*>(io);
      flags += raised(timer->overflow) + raised(timer->icr);
      count = avr_->data[timer->r_tcnt] | (timer->r_tcnth ? avr_->data[timer->r_tcnth] << 8 : 0);
      for (const auto& comp : timer->comp) flags += raised(comp.interrupt);
    }
  }
  const int pullup = rxdPort_ != 0 ? (avr_->data[rxdPort_] >> chip_.rxdBit) & 1 : -1;
  handOver_ = "timer1_flags " + std::to_string(flags) + "\ntimer1_count " + std::to_string(count) + "\nrxd_pullup " + std::to_string(pullup) +
              "\nrxd_pullup_in_bootloader " + std::to_string(pullupSeen_ ? 1 : 0) + "\n";
  pullupSeen_ = false;
}

bool Simulator::OnAppStart() {
  appRunning_ = true;
  if (session_ > o_.sessions) return true;  // after DONE (a watchdog the fuse holds on may restart it)
  NoteHandOver();
  if (!WriteDumps("ok")) return false;
  std::printf("APP %u %.3f ms\n", session_, SimMs());
  // Once per board: an application that restarts itself (through the watchdog) keeps its board.
  if (session_ < o_.sessions && o_.nextBoardMs >= 0 && nextBoardCycle_ == 0)
    nextBoardCycle_ = avr_->cycle + MsToCycles(o_.nextBoardMs) + 1;
  if (session_ < o_.sessions && o_.replugMs >= 0) unplugDue_ = true;
  if (session_ >= o_.sessions) {
    std::printf("DONE\n");
    finishing_ = true;
    finishDeadlineNs_ = MonotonicNs() + 2'000'000'000;
  }
  std::fflush(stdout);
  return true;
}

void Simulator::OnReset() {
  // A reset aborts whatever self-programming or EEPROM write ran.
  if (spmBusy_ || eepromBusy_) Warn("reset while the flash or the EEPROM was being written");
  ShowRww();
  ClearTempPage();
  spmBusy_ = spmArmed_ = eepromBusy_ = eempeArmed_ = false;
  spmOp_ = SpmOp::None;
  haltUntil_ = 0;
  rxBuffer_.clear();
  rxArmed_ = false;  // the reset dropped every cycle timer
  ArmReceiver();
  // A bootloader after a reset waits for the host's first byte with a time-out of its
  // own; a host takes real time to send it (one that pulses DTR first waits a few
  // hundred ms), so that wait passes at the wall clock's pace too.
  awaitingHost_ = true;
  if (o_.wdton) {
    ForceWatchdog();
  } else if (!chip_.wdrfKeepsWatchdog) {
    // The older chips come out of any reset with the watchdog off.
    const uint16_t wdtcr = watchdogIo_->wde.reg;
    auto& w = avr_->io[AVR_DATA_TO_IO(wdtcr)].w;
    if (w.c != nullptr) {
      // simavr lets WDRF force WDE, as the newer chips do: lift WDRF for the switch-off.
      const uint8_t wdrf = avr_regbit_get(avr_, watchdogIo_->wdrf);
      avr_regbit_clear(avr_, watchdogIo_->wdrf);
      w.c(avr_, wdtcr, static_cast<uint8_t>((1 << watchdogIo_->wdce.bit) | (1 << watchdogIo_->wde.bit)), w.param);
      w.c(avr_, wdtcr, 0, w.param);
      if (wdrf) avr_regbit_set(avr_, watchdogIo_->wdrf);
    }
  }
  ResetSharedUbrrh();
  rateChecked_ = 0;
  const uint32_t pageSize = wire_.pageSize;
  wire_ = WireState{};
  wire_.pageSize = pageSize;
  if (appRunning_) {
    appRunning_ = false;
    // With --next-board-ms a session is a board: only a fresh one starts the next.
    if (o_.nextBoardMs < 0 && o_.replugMs < 0) NextSession();
  }
  if (o_.verbose) std::fprintf(stderr, "tarvex-avrsim: %.3f ms: reset, session %u\n", SimMs(), session_);
}

// A host sets its line within microseconds of its open, long before a chip reset
// by that open has started; here it may take milliseconds, and bytes the chip sent
// meanwhile would reach it at the pty's old rate. So the chip waits for the host's
// settings to stand still.
int64_t Simulator::AwaitHostSettings() {
  constexpr int64_t kStillNs = 30'000'000;
  constexpr int64_t kLimitNs = 500'000'000;
  return pty_.AwaitHostSettings(kStillNs, kLimitNs);
}

// The reset pin pulled low and let go: the chip restarts at the boot section with EXTRF.
void Simulator::ResetByTheLine() {
  ShowRww();
  avr_reset(avr_);
  OnReset();
  avr_regbit_clear(avr_, avr_->reset_flags.porf);
  avr_regbit_set(avr_, avr_->reset_flags.extrf);
  if (o_.verbose) std::fprintf(stderr, "tarvex-avrsim: %.3f ms: reset by the line, session %u\n", SimMs(), session_);
}

void Simulator::NextSession() {
  ++session_;
  stats_ = SessionStats{};
  stats_.startCycle = avr_->cycle;
}

// The next board on the cable: the same chip with only the bootloader, powered up.
void Simulator::FreshBoard() {
  nextBoardCycle_ = 0;
  ShowRww();
  std::memset(avr_->flash, 0xFF, bootStart_);
  // The bootloader's bytes past the flash's end are part of it, as on the first board.
  std::copy(wrapped_.begin(), wrapped_.end(), avr_->flash);
  wrappedLive_ = !wrapped_.empty();
  std::copy(freshEeprom_.begin(), freshEeprom_.end(), eepromIo_->eeprom);
  lock_ = 0xFF;
  noisePending_ = !o_.noiseAtReset.empty();
  appRunning_ = false;
  NextSession();
  avr_reset(avr_);
  if (o_.externalReset) {
    avr_regbit_clear(avr_, avr_->reset_flags.porf);
    avr_regbit_set(avr_, avr_->reset_flags.extrf);
  }
  OnReset();
  if (o_.verbose) std::fprintf(stderr, "tarvex-avrsim: %.3f ms: a fresh board, session %u\n", SimMs(), session_);
}

// The board unplugged and the next plugged in: what the chip sent reaches the host,
// the pty goes (the host's end hangs up, its node and the link go), and after the
// pause a fresh board comes on a new pty, started by the host's open as the first was.
bool Simulator::Replug() {
  unplugDue_ = false;
  std::vector<UartFrame> frames;
  txLine_.Receive(static_cast<double>(avr_->cycle) + 1e9, HostBitCycles(), 16, frames);
  txOut_.insert(txOut_.end(), frames.begin(), frames.end());
  for (const UartFrame& frame : txOut_) WriteToHost(frame);
  txOut_.clear();
  pty_.Close();
  if (!o_.link.empty()) ::unlink(o_.link.c_str());
  std::printf("UNPLUGGED %u\n", session_);
  std::fflush(stdout);
  const int64_t pause = static_cast<int64_t>(o_.replugMs * 1e6);
  timespec t{static_cast<time_t>(pause / 1'000'000'000), static_cast<long>(pause % 1'000'000'000)};
  nanosleep(&t, nullptr);
  std::string error;
  if (!pty_.Open(o_.baud, error)) {
    fault_ = "the next board's pty: " + error;
    return false;
  }
  Relink();
  std::printf("PTY %s\n", pty_.SlavePath().c_str());
  std::fflush(stdout);
  FreshBoard();
  while (pty_.HostCount() == 0) {
    if (MonotonicNs() - wall0_ > static_cast<int64_t>(o_.timeLimitS * 1e9)) {
      fault_ = "no host opened the next board's " + pty_.SlavePath();
      return false;
    }
    pty_.Wait(10'000'000);
  }
  hostWasThere_ = true;  // its open is the power-up
  AwaitHostSettings();
  pacedValid_ = false;
  awaitingHost_ = true;
  return true;
}

// --link: a name that stays, as /dev/serial/by-id does for a USB board.
void Simulator::Relink() {
  if (o_.link.empty()) return;
  ::unlink(o_.link.c_str());
  if (::symlink(pty_.SlavePath().c_str(), o_.link.c_str()) != 0) Warn("cannot make the link " + o_.link);
}

int Simulator::Fail(const std::string& why) {
  std::fprintf(stderr, "tarvex-avrsim: session %u at %.3f ms: %s\n", session_, SimMs(), why.c_str());
  if (!appRunning_) WriteDumps("failed: " + why);
  return 1;
}

bool Simulator::Housekeeping() {
  nextHouse_ = avr_->cycle + kHouseCycles;
  const int64_t now = MonotonicNs();
  if (now - wall0_ > static_cast<int64_t>(o_.timeLimitS * 1e9)) {
    char text[64];
    std::snprintf(text, sizeof text, "time limit reached (%.1f s of wall-clock time)", (now - wall0_) / 1e9);
    fault_ = text;
    return false;
  }
  // The chip's bytes go out once their stop bit is over; with no host on the line they
  // are lost, as on a cable whose port nobody has open.
  const bool hostThere = pty_.HostCount() > 0;
  // A pty has no modem lines: the host's open is the edge it shows. On a real port the
  // open raises DTR, which resets a board wired for it through its capacitor.
  if (hostThere && !hostWasThere_ && o_.externalReset && !finishing_) {
    // The reset's start, so that the hold below is not counted as lag.
    wall0_ += AwaitHostSettings();
    ResetByTheLine();
  }
  hostWasThere_ = hostThere;
  pty_.Settings(line_);
  std::vector<UartFrame> frames;
  txLine_.Receive(static_cast<double>(avr_->cycle), HostBitCycles(), 16, frames);
  txOut_.insert(txOut_.end(), frames.begin(), frames.end());
  while (!txOut_.empty() && UsbFrameEnd(txOut_.front().done) <= avr_->cycle) {
    if (hostThere) WriteToHost(txOut_.front());
    txOut_.pop_front();
    awaitingHost_ = true;
  }
  // A rate is only wrong against a host that is there: before its open the line is nobody's.
  if (hostThere) CheckUartRate();
  if (!appRunning_ && rxdPort_ != 0 && ((avr_->data[rxdPort_] >> chip_.rxdBit) & 1)) pullupSeen_ = true;
  if (noisePending_ && avr_regbit_get(avr_, uartIo_->rxen)) {
    // Power-up noise at the chip's own rate, so it arrives as given; a frame error
    // holds the line low through the stop bit, and an idle bit follows each.
    noisePending_ = false;
    for (const SimOptions::Noise& noise : o_.noiseAtReset) {
      const double start = std::max<double>(static_cast<double>(avr_->cycle), rxLine_.Free() + ChipBitCycles());
      rxLine_.Send(start, ChipBitCycles(), noise.value, !noise.frameError);
    }
    ArmReceiver();
  }
  FeedNoise();
  std::vector<uint8_t> in;
  auto take = [&] {
    in.clear();
    if (!pty_.Read(in)) {
      fault_ = "the pseudo-terminal broke";
      return false;
    }
    if (in.empty()) return true;
    // Bytes go on the wire one after the other at the host's rate; through USB no
    // sooner than the frame after the one they were written in.
    double start = static_cast<double>(UsbFrameEnd(static_cast<double>(avr_->cycle) + 1));
    for (uint8_t b : in) {
      bool frameError = false;
      const uint8_t value = SniffFromHost(b, frameError);
      rxLine_.Send(std::max(start, rxLine_.Free()), HostBitCycles(), value, !frameError);
      // A stop bit held low leaves no edge for a start bit right after it: an idle bit.
      if (frameError) start = rxLine_.Free() + HostBitCycles();
    }
    awaitingHost_ = false;
    ArmReceiver();
    return true;
  };
  if (!take()) return false;
  // A chip that waits for the host without having sent since its last bytes (they were
  // lost, or it wants more) is waiting as much as one that has just answered: polling
  // RXC (OnRxStatusRead) or with the receive interrupt on.
  if (!awaitingHost_ && avr_regbit_get(avr_, uartIo_->rxc.enable) && NothingComing()) awaitingHost_ = true;
  const double cycle = static_cast<double>(avr_->cycle);
  const bool txIdle = txOut_.empty() && txLine_.Free() + 20 * HostBitCycles() < cycle;
  if (finishing_ && txIdle && (pty_.HostCount() == 0 || now > finishDeadlineNs_)) return false;

  const bool paced = o_.realtime || (awaitingHost_ && !rxArmed_ && !rxLine_.Busy(cycle) && txIdle);
  if (!paced) {
    pacedValid_ = false;
    return true;
  }
  if (!pacedValid_) {
    pacedOffsetNs_ = o_.realtime ? 0 : SimNs() - (now - wall0_);
    pacedValid_ = true;
  }
  for (;;) {
    const int64_t wall = MonotonicNs() - wall0_ + pacedOffsetNs_;
    const int64_t ahead = SimNs() - wall;
    if (ahead <= 0) {
      maxLagNs_ = std::max(maxLagNs_, -ahead);
      return true;
    }
    pty_.Wait(std::min<int64_t>(ahead, 1'000'000));
    if (!take()) return false;
    if (!in.empty()) return true;
  }
}

void Simulator::AdvanceHalted() {
  while (haltUntil_ > avr_->cycle && avr_->cycle < nextHouse_) {
    const avr_cycle_count_t next = avr_cycle_timer_process(avr_);
    const uint64_t step = std::max<uint64_t>(
        1, std::min<uint64_t>({next, haltUntil_ - avr_->cycle, nextHouse_ - avr_->cycle}));
    avr_->cycle += step;
  }
  if (haltUntil_ <= avr_->cycle) avr_cycle_timer_process(avr_);
}

int Simulator::Run() {
  std::string error;
  if (!pty_.Open(o_.baud, error)) {
    std::fprintf(stderr, "tarvex-avrsim: %s\n", error.c_str());
    return 1;
  }
  Relink();
  std::printf("PTY %s\n", pty_.SlavePath().c_str());
  std::fflush(stdout);
  wall0_ = MonotonicNs();
  if (!o_.startNow) {
    // A board on a cable starts with its host; nothing runs before the host opens the line.
    while (pty_.HostCount() == 0) {
      if (MonotonicNs() - wall0_ > static_cast<int64_t>(o_.timeLimitS * 1e9)) {
        std::fprintf(stderr, "tarvex-avrsim: no host opened %s within %.0f s\n", pty_.SlavePath().c_str(),
                     o_.timeLimitS);
        return 1;
      }
      pty_.Wait(100'000'000);
    }
  }
  hostWasThere_ = pty_.HostCount() > 0;  // the first open is the power-up
  if (hostWasThere_) AwaitHostSettings();
  const int64_t started = MonotonicNs();
  const int64_t limitNs = static_cast<int64_t>(o_.timeLimitS * 1e9) - (started - wall0_);
  wall0_ = started;
  o_.timeLimitS = static_cast<double>(std::max<int64_t>(limitNs, 0)) / 1e9;
  stats_.startCycle = avr_->cycle;
  awaitingHost_ = true;  // as after a reset (see OnReset)

  bool resetPending = false;
  for (;;) {
    if (avr_->cycle >= nextHouse_ && !Housekeeping()) break;
    if (nextBoardCycle_ != 0 && avr_->cycle >= nextBoardCycle_) FreshBoard();
    if (unplugDue_ && !Replug()) break;
    if (haltUntil_ > avr_->cycle) {
      AdvanceHalted();
      continue;
    }
    if (wrapEnd_ != 0 && avr_->pc >= flashSize_) avr_->pc -= flashSize_;
    const uint32_t pc = avr_->pc;
    // The wrapped firmware bytes are not the application, until a page written over them is.
    if (pc < bootStart_ && (pc >= wrapEnd_ || !wrappedLive_)) {
      if (rwwHidden_ && pc < rwwEnd_) {
        fault_ = "the CPU runs code at " + Hex(pc) + " in the RWW section while it is busy (RWWSB set)";
        break;
      }
      if (!appRunning_ && !OnAppStart()) return 1;
    }
    if (pc >= avr_->flashend) {  // simavr would read its flash array out of bounds
      fault_ = "the CPU runs code at " + Hex(pc) + ", beyond the flash";
      break;
    }
    const uint16_t op = static_cast<uint16_t>(avr_->flash[pc] | (avr_->flash[pc + 1] << 8));
    int lpmTarget = -1;  // the register an LPM or ELPM loads
    if ((op & 0xFE0C) == 0x9004 || op == 0x95C8 || op == 0x95D8) {
      lpmTarget = (op == 0x95C8 || op == 0x95D8) ? 0 : (op >> 4) & 0x1F;
      const bool elpm = op == 0x95D8 || (op & 0xFE0E) == 0x9006;
      uint32_t z = avr_->data[R_ZL] | (avr_->data[R_ZH] << 8);
      if (elpm && avr_->rampz) z |= static_cast<uint32_t>(avr_->data[avr_->rampz]) << 16;
      const uint8_t csr = avr_->data[spmcsr_];
      if (spmArmed_ && (csr & (kBlbSet | kSpmEn)) == (kBlbSet | kSpmEn)) {
        lpmTarget |= 0x100 | ((z & 3) << 9);  // lock or fuse read, patched after the step
      } else {
        lpmTarget = -1;
        if (rwwHidden_ && z < rwwEnd_) {
          ++stats_.rwwBusyReads;
          Warn("LPM reads " + Hex(z, 5) + " in the RWW section while it is busy (RWWSB set): reads 0xFF");
        }
      }
    }
    if (avr_->run != rawRun_) resetPending = true;  // the watchdog has fired
    const bool interruptsOn = avr_->sreg[S_I];
    avr_run(avr_);
    // simavr takes interrupts at the application section's vectors whatever IVSEL says:
    // an interrupt just taken with IVSEL set goes to the boot section's table instead.
    if (interruptsOn && !avr_->sreg[S_I] && avr_->pc != 0 && avr_->pc < kVectorTableBytes &&
        avr_->pc % avr_->vector_size == 0 && (avr_->data[chip_.ivselAddress] & 0x02)) {
      avr_->pc += bootStart_;
    }
    if (restoreUbrrh_) {
      restoreUbrrh_ = false;
      avr_->data[sharedUbrrh_] = ubrrh_;
    }
    if (resetPending && avr_->run == rawRun_) {
      resetPending = false;
      ++stats_.watchdogResets;
      OnReset();
    }
    if (lpmTarget >= 0x100) {
      const uint32_t which = (lpmTarget >> 9) & 3;
      const uint8_t value = which == 0 ? fuseLow_ : which == 1 ? lock_ : which == 2 ? fuseExt_ : fuseHigh_;
      avr_->data[lpmTarget & 0x1F] = value;
    }
    if (avr_->state == cpu_Done || avr_->state == cpu_Crashed) {
      fault_ = avr_->state == cpu_Done ? "the CPU stopped (sleep with interrupts off)" : "the CPU crashed";
      break;
    }
  }
  Drain();
  if (finishing_) {
    if (!fault_.empty()) std::fprintf(stderr, "tarvex-avrsim: after the last session: %s\n", fault_.c_str());
    return 0;
  }
  return Fail(fault_.empty() ? "stopped" : fault_);
}

// What the chip sent before it stopped reaches the host before the line closes, and
// the line stays until the host is done with it: a host that has read the bytes may
// not yet have acted on them when the line goes.
void Simulator::Drain() {
  std::vector<UartFrame> frames;
  txLine_.Receive(1e300, HostBitCycles(), 16, frames);  // the line stays idle
  txOut_.insert(txOut_.end(), frames.begin(), frames.end());
  for (const UartFrame& frame : txOut_) WriteToHost(frame);
  txOut_.clear();
  const int64_t deadline = MonotonicNs() + 2'000'000'000;
  std::vector<uint8_t> unanswered;  // the chip no longer reads
  while (pty_.HostCount() > 0 && MonotonicNs() < deadline) {
    pty_.Wait(1'000'000);
    unanswered.clear();
    if (!pty_.Read(unanswered)) break;
  }
}

// xorshift64*: the same noise for the same seed, on every machine.
uint32_t Simulator::NoiseRandom(uint32_t below) {
  noiseState_ ^= noiseState_ >> 12;
  noiseState_ ^= noiseState_ << 25;
  noiseState_ ^= noiseState_ >> 27;
  return static_cast<uint32_t>(((noiseState_ * 0x2545F4914F6CDD1DULL) >> 32) % below);
}

// Keeps another device's bytes on the chip's line, at the chip's own rate, a little
// ahead of the simulation, until the application starts.
void Simulator::FeedNoise() {
  if (o_.noiseKind.empty() || appRunning_ || !avr_regbit_get(avr_, uartIo_->rxen)) return;
  const double now = static_cast<double>(avr_->cycle);
  const double bit = ChipBitCycles();
  const double ms = o_.frequency / 1000.0;
  const double horizon = now + 2 * ms;
  if (noiseNext_ < now) noiseNext_ = now;
  bool sent = false;
  auto send = [&](uint8_t value, bool frameError) {
    // A frame error holds the line low through the stop bit; an idle bit follows it.
    const double start = std::max(noiseNext_, rxLine_.Free());
    rxLine_.Send(start, bit, value, !frameError);
    noiseNext_ = rxLine_.Free() + (frameError ? bit : 0);
    sent = true;
  };
  while (noiseNext_ < horizon) {
    if (o_.noiseKind == "random") {
      send(static_cast<uint8_t>(NoiseRandom(256)), false);
    } else if (o_.noiseKind == "bursts") {
      for (uint32_t n = 1 + NoiseRandom(40); n > 0; --n) send(static_cast<uint8_t>(NoiseRandom(256)), NoiseRandom(4) == 0);
      noiseNext_ += NoiseRandom(static_cast<uint32_t>(25 * ms));
    } else {
      static const char* const kTypes[] = {"GPGGA", "GPRMC", "GPGSA", "GPGSV", "GPVTG"};
      for (uint32_t n = 2 + NoiseRandom(4); n > 0; --n) {
        std::string body = kTypes[NoiseRandom(5)];
        auto digits = [&](int count) {
          for (int k = 0; k < count; ++k) body += static_cast<char>('0' + NoiseRandom(10));
        };
        body += ',';
        digits(6);
        body += ".00,";
        digits(4);
        body += '.';
        digits(4);
        body += NoiseRandom(2) ? ",N," : ",S,";
        digits(5);
        body += '.';
        digits(4);
        body += NoiseRandom(2) ? ",E," : ",W,";
        digits(1);
        body += ',';
        digits(2);
        body += ",0.";
        digits(1);
        body += ',';
        digits(3);
        body += ".0,M,,";
        uint8_t sum = 0;
        for (char c : body) sum ^= static_cast<uint8_t>(c);
        char tail[8];
        std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
        for (char c : "$" + body + tail) send(static_cast<uint8_t>(c), false);
      }
      noiseNext_ += (20 + NoiseRandom(180)) * ms;
    }
  }
  if (sent) ArmReceiver();
}

// The WDTON fuse: the watchdog on, resetting the chip, at its time-out after a reset.
void Simulator::ForceWatchdog() {
  if (watchdogWrite_ == nullptr) return;
  const uint16_t reg = watchdogIo_->wde.reg;
  const uint8_t wde = static_cast<uint8_t>(1 << watchdogIo_->wde.bit);
  watchdogWrite_(avr_, reg, static_cast<uint8_t>((1 << watchdogIo_->wdce.bit) | wde), watchdogWriteParam_);
  watchdogWrite_(avr_, reg, wde, watchdogWriteParam_);
}

void Simulator::OnWatchdogWrite(uint8_t value) {
  const uint8_t wde = static_cast<uint8_t>(1 << watchdogIo_->wde.bit);
  watchdogWrite_(avr_, watchdogIo_->wde.reg, static_cast<uint8_t>(value | wde), watchdogWriteParam_);
}

}  // namespace tarvex::avrsim
