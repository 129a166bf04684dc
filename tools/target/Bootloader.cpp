/*
 * Plays the chip's end of a serial session over a PtyLink. Play waits for a host, sends the
 * information codes, asks for the wanted memories in their given order and ends with "@". A flash
 * or EEPROM transfer loops in TransferItems: ReadItem collects an item, its checksum is tested,
 * and HoldOrStoreItem takes it and asks for the next. Steps that fail record a reason through Fail
 * and return false up to Play, which turns that into a SessionEnd. lastSentNs_ and busyUntilNs_
 * carry the timing from one step to the next, and hostShown_ carries what the transfers proved to
 * LockBits.
 */
#include "Bootloader.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "Codes.h"
#include "OutputModel.h"

namespace tarvex {
namespace {

// A host that gets the same item wrong this often in a row will not get it right.
constexpr uint32_t kMaxBadInARow = 16;
// Bytes a bootloader sends to check the host's echo: none is in the command table.
constexpr uint8_t kNoiseBytes[] = {0x00, kAutoBaud, 0x6A, 0x80, 0xFF};
// The shortest time to listen for a stray byte after "@". At 115200 baud and ten bits a byte, four
// bytes take about 0.35 ms, so these 5 ms decide; at 4800 baud the four take 8.3 ms and win.
constexpr int64_t kLingerNs = 5'000'000;

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

// Rounded, not cut off, so that a product just under a whole number does not lose a nanosecond:
// 3.4 ms gives 3400000.
int64_t MsToNs(double ms) { return static_cast<int64_t>(std::llround(ms * 1e6)); }

}  // namespace

// Lets one transfer loop serve both memories. Play fills it by position, so a change in the order
// of the fields must be made there too. image and figures point at the Bootloader's own members.
struct Bootloader::Memory {
  const char* name;        // "flash" / "eeprom"
  const char* itemWord;    // "page" / "byte"
  uint8_t wantedCode;      // "(" / ")"
  uint32_t dataBytes;      // data bytes of one item
  uint32_t addressUnit;    // bytes per step of the two address bytes
  bool sumCoversAddress;   // EEPROM records sum the address too
  std::vector<uint8_t>* image;
  int64_t writeNs;
  PhaseFigures* figures;
};

// Link and options are kept by reference and must outlive the session.
Bootloader::Bootloader(PtyLink& link, const TargetOptions& options, uint32_t number)
    : link_(link), options_(options), number_(number) {}

void Bootloader::Log(const std::string& message) const {
  if (options_.verbose) std::fprintf(stderr, "tarvex-target: session %u: %s\n", number_, message.c_str());
}

// Keeps the first reason: a later failure on the way out does not replace it. The result is false
// so that callers can return the call itself.
bool Bootloader::Fail(const std::string& message) {
  if (error_.empty()) error_ = message;
  return false;
}

// Alternates between the two repeat bytes. The count runs through the whole session, so a transfer
// may start with either, depending on how many repeats came before.
uint8_t Bootloader::RepeatByte() { return (repeatsAsked_++ % 2 == 0) ? kRepeat : kRepeatAlt; }

// Pending bytes are taken off the link before sending, since an early byte would otherwise pass
// for the answer to this request. The error lists at most 16 of them.
bool Bootloader::SendChecked(uint8_t byte, const std::string& context, int64_t notBeforeNs) {
  std::vector<uint8_t> stray = link_.TakePending();
  if (!stray.empty()) {
    std::string list;
    for (size_t i = 0; i < stray.size() && i < 16; ++i) list += " " + ByteText(stray[i]);
    if (stray.size() > 16) list += " ...";
    return Fail("the host sent " + std::to_string(stray.size()) + " byte(s) nobody asked for, " + context + ":" +
                list);
  }
  // The later of the two times holds: the caller's own limit, or the end of the held item's write
  // left by an earlier transfer.
  lastSentNs_ = link_.Send(byte, std::max(notBeforeNs, busyUntilNs_));
  return true;
}

bool Bootloader::Next(PtyLink::RxByte& byte, const std::string& context) {
  int64_t timeoutNs = options_.timeoutS > 0 ? static_cast<int64_t>(options_.timeoutS * 1e9) : 0;
  switch (link_.Receive(byte, timeoutNs)) {
    case PtyLink::Wait::Ok:
      return true;
    case PtyLink::Wait::Timeout:
      return Fail("the host was silent for " + Seconds(options_.timeoutS) + " " + context);
    case PtyLink::Wait::HostClosed:
      return Fail("the host closed " + link_.SlavePath() + " " + context);
    case PtyLink::Wait::Failed:
      break;
  }
  return Fail("reading " + link_.SlavePath() + " failed " + context);
}

// A request is recorded once its first answer byte is in, so one that timed out leaves no entry.
// The rest of the answer is for the caller to read with Next.
bool Bootloader::Ask(uint8_t byte, const std::string& memory, uint32_t item, const std::string& context,
                     PtyLink::RxByte& first, int64_t notBeforeNs) {
  if (!SendChecked(byte, "before " + context, notBeforeNs)) return false;
  int64_t sentNs = lastSentNs_;
  if (!Next(first, "while waiting for " + context)) return false;
  requests_.push_back({memory, byte, item, first.readNs - sentNs});
  return true;
}

bool Bootloader::Noise() {
  PtyLink::RxByte answer;
  if (!Ask(kPing, "ping", 0, "the answer to the ping \"^\"", answer)) return false;
  if (answer.value != kPingAnswer)
    return Fail("the host answered the ping \"^\" with " + ByteText(answer.value) + " instead of \"$\"");
  uint32_t index = 0;
  for (uint8_t byte : kNoiseBytes) {
    if (!Ask(byte, "noise", index++, "the echo of " + ByteText(byte), answer)) return false;
    if (answer.value != byte)
      return Fail("the host answered " + ByteText(byte) + " with " + ByteText(answer.value) + " instead of echoing it");
  }
  Log("ping and echoes right");
  return true;
}

// One flash or EEPROM transfer in progress.
struct Bootloader::Transfer {
  Transfer(const Memory& m, PhaseFigures& f, std::string n) : memory(m), figures(f), name(std::move(n)) {}
  const Memory& memory;
  PhaseFigures& figures;
  std::string name;
  uint64_t bytesToHost = 0;
  uint64_t bytesFromHost = 0;
  uint32_t writes = 0;
  uint32_t index = 0;          // item being asked for
  uint32_t firstReceipts = 0;  // good items seen for the first time, for --nak-every
  uint32_t badInARow = 0;
  bool forcedRepeat = false;
  std::vector<uint8_t> forcedCopy;
  std::vector<uint8_t> message;
  std::optional<std::vector<uint8_t>> held;  // the first good item, written after the end
  PtyLink::RxByte first;       // the first byte of the host's answer
  int64_t phaseStart = 0;
  int64_t phaseEnd = 0;
  int64_t lastByteNs = 0;      // when the last byte of the item arrived
};

bool Bootloader::TransferItems(const Memory& memory) {
  Transfer t{memory, *memory.figures, memory.name};
  t.figures.requested = true;
  if (!SendChecked(memory.wantedCode, "before the " + t.name + " request")) return false;
  // One byte time is taken off so that the phase includes the request byte's own time on the wire.
  t.phaseStart = lastSentNs_ - link_.ByteNs();
  ++t.bytesToHost;
  if (!Ask(kReady, t.name, 0, "the first " + t.name + " " + memory.itemWord, t.first)) return false;
  ++t.bytesToHost;

  // Each turn starts with t.first already filled by the latest Ask: the one above, AskAgain, or
  // the one in HoldOrStoreItem. A path that loops without asking would read a stale first byte.
  for (;;) {
    const std::string what = t.name + " " + memory.itemWord + " " + std::to_string(t.index);
    const ItemRead read = ReadItem(t, what);
    if (read == ItemRead::Failed) return false;
    if (read == ItemRead::End) break;

    uint8_t sum = 0;
    // Sums modulo 256, leaving out the last byte, which is the checksum. The EEPROM record 01 05
    // FF sums to 0x105, so 05 must follow; a page starts at index 2, past its address.
    for (size_t i = memory.sumCoversAddress ? 0 : 2; i < t.message.size() - 1; ++i) sum += t.message[i];
    if (sum != t.message.back()) {
      ++t.figures.badChecksums;
      // The 16th bad copy in a row ends the session, after 15 requests to repeat. A good copy in
      // between starts the count again.
      if (++t.badInARow >= kMaxBadInARow)
        return Fail(what + " came with a wrong checksum " + std::to_string(t.badInARow) + " times in a row");
      if (!AskAgain(t, what, "checksum " + ByteText(t.message.back()) + ", expected " + ByteText(sum))) return false;
      continue;
    }
    t.badInARow = 0;

    // Tested before the count below, so a repeated copy is not counted as a first receipt. With
    // nakEvery 3, items 2 and 5 are asked for twice. A repeat with a bad checksum leaves
    // forcedRepeat set, and the next good copy is compared instead.
    if (t.forcedRepeat) {
      if (t.message != t.forcedCopy) return Fail("the host sent different bytes when asked again for " + what);
      t.forcedRepeat = false;
    } else if (options_.nakEvery != 0 && ++t.firstReceipts % options_.nakEvery == 0) {
      t.forcedRepeat = true;
      t.forcedCopy = t.message;
      if (!AskAgain(t, what, "--nak-every")) return false;
      continue;
    }
    if (!HoldOrStoreItem(t)) return false;
  }
  if (!StoreHeldItem(t)) return false;
  CloseTransfer(t);
  return true;
}

// The rest of an item whose first byte came with the answer, or the end of the image.
Bootloader::ItemRead Bootloader::ReadItem(Transfer& t, const std::string& what) {
  // Two kNothing bytes in the address's place mean the end, so no item can have them as its
  // address.
  PtyLink::RxByte byte;
  if (!Next(byte, "in the middle of " + what)) return ItemRead::Failed;
  t.bytesFromHost += 2;
  if (t.first.value == kNothing && byte.value == kNothing) {
    if (t.forcedRepeat) {
      Fail("the host ended the " + t.name + " image when asked again for " + what);
      return ItemRead::Failed;
    }
    t.phaseEnd = byte.modelledNs;
    return ItemRead::End;
  }
  t.message.assign({t.first.value, byte.value});
  // The data and then the checksum: a 128-byte page makes a message of 131 bytes, two of them the
  // address.
  for (uint32_t i = 0; i < t.memory.dataBytes + 1; ++i) {
    if (!Next(byte, "in the middle of " + what)) return ItemRead::Failed;
    t.message.push_back(byte.value);
  }
  t.bytesFromHost += t.memory.dataBytes + 1;
  t.lastByteNs = byte.modelledNs;
  // Counts items as they arrive, before their checksum is tested and across both memories, so
  // repeats and bad copies count too.
  if (options_.vanishAfter != 0 && ++itemsReceived_ >= options_.vanishAfter) {
    vanished_ = true;
    Fail("vanished after " + std::to_string(itemsReceived_) + " items, as asked");
    return ItemRead::Failed;
  }
  return ItemRead::Item;
}

// Leaves t.index alone, so the repeat is recorded under the same item number, and puts the new
// copy's first byte in t.first for the next ReadItem.
bool Bootloader::AskAgain(Transfer& t, const std::string& what, const std::string& why) {
  const uint8_t again = RepeatByte();
  Log(what + ": " + why + "; asking again with \"" + std::string(1, static_cast<char>(again)) + "\"");
  ++t.figures.repeats;
  ++t.bytesToHost;
  return Ask(again, t.name, t.index, what + " again", t.first);
}

// Checks the range only; the address is not compared with t.index. With 32768 bytes of flash and
// 128-byte pages, page 255 ends exactly at 32768 and passes, page 256 is refused.
bool Bootloader::CheckItemAddress(Transfer& t) {
  const Memory& memory = t.memory;
  const uint32_t number = t.message[0] * 256u + t.message[1];
  const uint64_t address = static_cast<uint64_t>(number) * memory.addressUnit;
  if (address + memory.dataBytes <= memory.image->size()) return true;
  return Fail("the host sent " + t.name + " " + memory.itemWord + " " + std::to_string(t.index) +
              " for address bytes " + ByteText(t.message[0]) + " " + ByteText(t.message[1]) + " (byte " +
              std::to_string(address) + "), outside the " + std::to_string(memory.image->size()) + "-byte " +
              t.name + " of the " + std::string(options_.device.name));
}

// Does no range check of its own: HoldOrStoreItem has run CheckItemAddress on the message before
// storing or holding it.
bool Bootloader::StoreItem(Transfer& t, const std::vector<uint8_t>& message) {
  const Memory& memory = t.memory;
  const uint64_t address = static_cast<uint64_t>(message[0] * 256u + message[1]) * memory.addressUnit;
  std::copy(message.begin() + 2, message.begin() + 2 + memory.dataBytes, memory.image->begin() + address);
  ++t.writes;
  ++t.figures.items;
  return true;
}

// A good item. A transfer's first is held back, acknowledged at once and written after
// the end; any later one shows a host and is written where its address says. The next
// is asked for once the chip's write time has passed.
bool Bootloader::HoldOrStoreItem(Transfer& t) {
  if (!CheckItemAddress(t)) return false;
  int64_t notBeforeNs = t.lastByteNs;
  if (!t.held) {
    t.held = t.message;
  } else {
    hostShown_ = true;
    StoreItem(t, t.message);
    notBeforeNs += t.memory.writeNs;
  }
  ++t.index;
  ++t.bytesToHost;
  const std::string next = t.name + " " + t.memory.itemWord + " " + std::to_string(t.index);
  // kItemDone both acknowledges this item and asks for the next, so the index has already moved
  // on. After a stored page with the default 9 ms, it leaves no sooner than 9 ms after the page's
  // last byte.
  return Ask(kItemDone, t.name, t.index, next, t.first, notBeforeNs);
}

// The end after a held item: the two together show a host, and the held item is
// written now; the chip says nothing more until that write has ended.
bool Bootloader::StoreHeldItem(Transfer& t) {
  // An empty image held nothing: hostShown_ stays as it was, as an end alone shows no host.
  if (!t.held) return true;
  hostShown_ = true;
  StoreItem(t, *t.held);
  busyUntilNs_ = t.phaseEnd + t.memory.writeNs;
  t.held.reset();
  return true;
}

// Reached only after a clean end, so a failed transfer's byte and write counts do not get into the
// figures, while its items, repeats and bad checksums, counted as they happen, do. The sums are
// added to, as wants may name a memory twice.
void Bootloader::CloseTransfer(Transfer& t) {
  PhaseFigures& figures = t.figures;
  figures.bytesToHost += t.bytesToHost;
  figures.bytesFromHost += t.bytesFromHost;
  figures.writes += t.writes;
  figures.elapsedNs += t.phaseEnd - t.phaseStart;
  figures.floorNs +=
      static_cast<int64_t>(t.bytesToHost + t.bytesFromHost) * link_.ByteNs() + t.writes * t.memory.writeNs;
  Log(t.name + ": " + std::to_string(t.index) + " " + t.memory.itemWord + "(s) programmed, " +
      std::to_string(figures.repeats) + " repeat(s)");
}

// Takes a byte and its complement, such as 0xCF then 0x30. The wire figures are added before the
// checks, so a refused pair counts there as well.
bool Bootloader::LockBits() {
  lockFigures_.requested = true;
  PtyLink::RxByte lock;
  PtyLink::RxByte complement;
  if (!Ask(kLockBitsWanted, "lock", 0, "the lock bits", lock)) return false;
  int64_t phaseStart = lastSentNs_ - link_.ByteNs();
  if (!Next(complement, "in the middle of the lock bits")) return false;
  lockFigures_.bytesToHost += 1;
  lockFigures_.bytesFromHost += 2;
  lockFigures_.elapsedNs += complement.modelledNs - phaseStart;
  lockFigures_.floorNs += 3 * link_.ByteNs();
  // No byte equals its own complement, so this pair cannot be mistaken for real lock bits. It has
  // to be tested first, or the complement check would refuse it.
  if (lock.value == kNothing && complement.value == kNothing) {
    Log("lock bits: not programmed");
    return true;
  }
  // Either refusal stops our bootloader at once: no "@", and its application starts.
  if (complement.value != static_cast<uint8_t>(~lock.value)) {
    silent_ = true;
    return Fail("the lock bits came as " + ByteText(lock.value) + " " + ByteText(complement.value) +
                ": the second byte is not the complement of the first");
  }
  // hostShown_ comes from the transfers before this one, so lock bits asked for first are refused
  // unless the host has none to program.
  if (!hostShown_) {
    silent_ = true;
    return Fail("the lock bits came as " + ByteText(lock.value) + " " + ByteText(complement.value) +
                " with no flash page or EEPROM byte before them: a line that has not shown itself a host, "
                "whose lock bits are not taken");
  }
  lockByte_ = lock.value;
  ++lockFigures_.items;
  ++lockFigures_.writes;
  Log("lock bits: " + ByteText(lock.value));
  return true;
}

SessionEnd Bootloader::Play() {
  int64_t timeoutNs = options_.timeoutS > 0 ? static_cast<int64_t>(options_.timeoutS * 1e9) : 0;
  for (;;) {
    switch (link_.WaitForHost(timeoutNs)) {
      case PtyLink::Wait::Ok:
        break;
      case PtyLink::Wait::Timeout:
        Fail("no host opened " + link_.SlavePath() + " within " + Seconds(options_.timeoutS));
        return SessionEnd::Failed;
      default:
        Fail("cannot watch " + link_.SlavePath() + " for a host");
        return SessionEnd::Failed;
    }
    // The board boots a moment after the port opens; what comes before is not heard.
    size_t discarded = 0;
    PtyLink::Wait idle = link_.Idle(MsToNs(options_.startDelayMs), discarded);
    if (discarded != 0) Log("ignored " + std::to_string(discarded) + " byte(s) sent before the board started");
    if (idle == PtyLink::Wait::Ok) break;
    // Any other result, such as the host closing the port during the start delay, goes back to
    // waiting for a host.
    if (idle == PtyLink::Wait::Failed) {
      Fail("reading " + link_.SlavePath() + " failed");
      return SessionEnd::Failed;
    }
  }

  const Device& device = options_.device;
  // The chip starts erased. Figures, requests, counters and error_ are not reset here, so a second
  // Play on the same object would add to the first's.
  flash_.assign(device.flashBytes, 0xFF);
  eeprom_.assign(device.eepromBytes, 0xFF);
  lockByte_.reset();
  hostShown_ = false;
  silent_ = false;
  busyUntilNs_ = 0;
  startNs_ = MonotonicNs();
  Log("started as " + std::string(device.name));
  const uint32_t hostBaud = link_.HostBaud();
  if (link_.Mismatched(hostBaud)) {
    // Doubles, because an unsigned difference would wrap for a slower host: 57600 against 115200
    // gives -50.0%. The mismatch is only reported, and the session goes on.
    const double host = hostBaud;
    const double board = options_.baud;
    std::fprintf(stderr, "tarvex-target: warning: the host set %s to %u baud, the target runs at %u (%+.1f%%): %s\n",
                 link_.SlavePath().c_str(), hostBaud, options_.baud, (host - board) / board * 100,
                 link_.Garbles(hostBaud) ? "beyond what a receiver takes, the bytes are garbled"
                                         : "within what a receiver takes");
  }

  // Reads vanished_ when called, not here, so a planned disappearance in the middle of a transfer
  // is told apart from a failure.
  auto end = [this] { return vanished_ ? SessionEnd::Vanished : SessionEnd::Failed; };
  if (options_.noise && !Noise()) return end();
  // The codes ask for no answer. A host that replies to one is caught as a stray byte by a later
  // SendChecked.
  for (uint8_t code : InfoCodesFor(device)) {
    if (!SendChecked(code, "before the information code " + ByteText(code))) return end();
  }
  for (Wanted wanted : options_.wants) {
    bool ok = true;
    switch (wanted) {
      case Wanted::Flash:
        // The page size goes in twice, as the item's data size and as the step of its address. The
        // temporary lives until TransferItems returns, which the reference in Transfer relies on.
        ok = TransferItems({"flash", "page", kFlashWanted, device.pageBytes, device.pageBytes, false, &flash_,
                            MsToNs(options_.pageWriteMs), &flashFigures_});
        break;
      case Wanted::Eeprom:
        ok = TransferItems({"eeprom", "byte", kEepromWanted, 1, 1, true, &eeprom_, MsToNs(options_.eepromWriteMs),
                            &eepromFigures_});
        break;
      case Wanted::LockBits:
        ok = LockBits();
        break;
    }
    if (!ok) return end();
  }
  if (!SendChecked(kAppRunning, "before \"@\"")) return end();
  // Set only once "@" has gone out; a session that fails earlier leaves it at 0.
  endNs_ = lastSentNs_;

  // A host that answers "@" (it must not) is caught here, before the next board.
  PtyLink::RxByte stray;
  // Only a received byte is a failure here: silence or a host that closes the port ends the
  // session as Done.
  if (link_.Receive(stray, std::max(kLingerNs, 4 * link_.ByteNs())) == PtyLink::Wait::Ok) {
    Fail("the host sent " + ByteText(stray.value) + " after \"@\", which needs no answer");
    return SessionEnd::Failed;
  }
  Log("application running");
  return SessionEnd::Done;
}

}  // namespace tarvex
