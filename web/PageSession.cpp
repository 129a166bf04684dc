/*
 * Moves a connection through phases, with one engine for our protocol and one for STK500v1 sharing
 * the port, the clock and the outputs. Open starts in Listening, Serving or ResetWanted, according
 * to the protocol. The STK500v1 path runs from ResetWanted through ResetDone, Settling and
 * BeginSync to Programming, and Finished ends it as done or failed; NextBoard leads back to
 * ResetWanted. Nothing here waits: up to three deadlines are kept, NextTimerMs gives the nearest
 * and OnTimer acts on those that are due. Engine events update the transfer figures and counts,
 * which TakeView writes out as JSON.
 */
#include "PageSession.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Codes.h"

#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#else
#include <chrono>
#endif

namespace tarvex::web {
namespace {

// Same order as KindIndex, which also indexes hasFile_ and fileName_; the three have to stay in
// step.
const char* const kFileDirs[] = {"/page/flash", "/page/eeprom"};

int KindIndex(ImageKind kind) { return kind == ImageKind::Flash ? 0 : 1; }

// A file's name as the browser gives it, made safe as one entry of a folder.
std::string EntryName(const std::string& name) {
  // Each byte is replaced one for one, so "a\b.hex" is kept as "a_b.hex". "." and ".." contain no
  // separator and are caught by the check after the loop.
  std::string entry;
  for (char c : name) entry += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  if (entry.empty() || entry == "." || entry == "..") entry = "file";
  return entry;
}

// Appends text as a quoted JSON string to out, which saves building a temporary for each piece of
// the view.
void Json(std::string& out, const std::string& text) {
  out += '"';
  // The unsigned type matters: as a signed char, the bytes of UTF-8 letters would be negative,
  // fall below 0x20 and be escaped as control characters. As it is they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Closed: return "closed";
    case Phase::Listening: return "listening";
    case Phase::Serving: return "serving";
    case Phase::ResetWanted: return "reset";
    case Phase::Settling: return "settling";
    case Phase::Programming: return "programming";
    case Phase::BoardDone: return "done";
    case Phase::BoardFailed: return "failed";
  }
  // Reached only by a value outside the enumerators, so the caller gets a valid string in that
  // case too.
  return "closed";
}

// ---------------------------------------------------------------------------
// The port and the clock

int PagePort::Read(uint8_t* buffer, uint32_t maxBytes) {
  if (!open_) return -1;
  // Stops at maxBytes or when the input runs dry, so a short count is normal: 3 bytes waiting and
  // room for 8 give 3. Only a closed port gives -1.
  uint32_t n = 0;
  while (n < maxBytes && !in_.empty()) {
    buffer[n++] = in_.front();
    in_.pop_front();
  }
  return static_cast<int>(n);
}

bool PagePort::WriteByte(uint8_t byte) {
  if (!open_) return false;
  answer_.push_back(byte);
  return true;
}

// Turns the bytes written since the last flush into one entry of writes_, so an answer goes out
// whole and answers keep their order. With nothing written no empty entry is queued.
void PagePort::Flush() {
  if (answer_.empty()) return;
  writes_.push_back(std::move(answer_));
  // A moved-from container is valid but its content is unspecified; clear makes it surely empty
  // for the next answer.
  answer_.clear();
}

// Finished writes that nobody has fetched are discarded together with the half-built answer and
// the unread input.
void PagePort::Close() {
  open_ = false;
  in_.clear();
  answer_.clear();
  writes_.clear();
}

void PagePort::Arrived(const uint8_t* bytes, size_t count) {
  if (open_) in_.insert(in_.end(), bytes, bytes + count);
}

uint32_t PageClock::NowMs() {
#ifdef __EMSCRIPTEN__
  // The step through uint64_t gives a defined wrap at 2^32. The deadlines here are compared by
  // signed difference, so they work across that wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(emscripten_get_now()));
#else
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
#endif
}

// ---------------------------------------------------------------------------
// The session

PageSession::PageSession() : images_(outputs_), engine_(port_, clock_, outputs_, images_), stk500_(port_, clock_, outputs_) {
  engine_.SetEvents(this);
  stk500_.SetEvents(this);
  // The STK500v1 engine has one deadline: each request replaces the one before, and a request made
  // while the engine is not running clears it.
  stk500_.ArmTimer = [this](uint32_t ms) {
    if (stk500_.Running()) stkTimer_ = clock_.NowMs() + ms;
    else stkTimer_.reset();
  };
  outputs_.AddListener(this);
  outputs_.SetGaugeMax(100);
  outputs_.SetGaugePosition(0);
  // The page reads the file the operator chose, never one left from an earlier build.
  images_.SetEndOfFileRequired(false);
  for (const char* dir : kFileDirs) std::filesystem::create_directories(dir);
}

PageSession::~PageSession() { outputs_.RemoveListener(this); }

void PageSession::SetFile(ImageKind kind, const std::string& name, const uint8_t* bytes, size_t count) {
  const int k = KindIndex(kind);
  // Also removes the earlier file from the folder; otherwise each newly named file would leave its
  // predecessor behind in memory.
  ClearFile(kind);
  const std::string path = std::string(kFileDirs[k]) + "/" + EntryName(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (!out) {
      outputs_.AddMessage("Cannot keep the file " + name + " in the page's memory");
      // At this point ClearFile has already run, so hasFile_ is false and BeginSync will not offer
      // this memory to the board.
      return;
    }
  }
  hasFile_[k] = true;
  fileName_[k] = path;
  images_.SelectFile(kind, path);
  // As the window does when a file is chosen: read it at once, so an error shows.
  if (kind == ImageKind::Flash) {
    // A page size of 0 means that no target has told one yet; the file is then read with the
    // largest size, so that errors in it still show.
    images_.LoadFlashHex(FileAnnouncement::Selected, engine_.FlashEnabled(),
                         engine_.PageSize() != 0 ? engine_.PageSize() : ImageFiles::kMaxPageSize);
  } else {
    images_.LoadEepromHex(FileAnnouncement::Selected, engine_.EepromEnabled());
  }
}

void PageSession::ClearFile(ImageKind kind) {
  const int k = KindIndex(kind);
  if (hasFile_[k]) {
    std::error_code ec;
    std::filesystem::remove(fileName_[k], ec);
  }
  hasFile_[k] = false;
  fileName_[k].clear();
  images_.SelectFile(kind, "");
}

void PageSession::SetOptions(bool flash, bool eeprom, bool lockBits, int applicationMode, int bootLoaderMode) {
  engine_.SetFlashEnabled(flash);
  engine_.SetEepromEnabled(eeprom);
  engine_.SetLockBitsEnabled(lockBits);
  engine_.SetLockChoice({applicationMode, bootLoaderMode});
}

void PageSession::Open(Protocol protocol, uint32_t baud) {
  protocol_ = protocol;
  baud_ = baud;
  // Everything learnt on the last connection is forgotten, the deadlines included: an old
  // listenEnd_ could otherwise end the new listening early.
  heardTarvex_ = false;
  served_ = 0;
  failed_ = 0;
  verdict_.clear();
  transfer_ = {};
  listenEnd_.reset();
  settleEnd_.reset();
  stkTimer_.reset();
  outputs_.ClearMessages();
  // Opened before the engine learns of the link, since WriteByte takes nothing while the port is
  // closed. MonitorOff takes away a byte handler that an earlier STK500v1 run may have set.
  port_.Open();
  engine_.MonitorOff();
  engine_.LinkOpened();
  engine_.StartTicks();
  outputs_.AddMessage("Open Serial Port......");
  images_.LoadFlashHex(FileAnnouncement::Open, engine_.FlashEnabled(), engine_.PageSize());
  switch (protocol) {
    case Protocol::Tarvex: phase_ = Phase::Serving; break;
    case Protocol::Stk500v1: phase_ = Phase::ResetWanted; break;
    case Protocol::Auto:
      phase_ = Phase::Listening;
      // Auto gives a target of ours kAutoListenMs to speak. TargetByte ends the wait early when it
      // hears one; otherwise OnTimer decides.
      listenEnd_ = clock_.NowMs() + kAutoListenMs;
      break;
  }
}

void PageSession::Close(const std::string& why) {
  if (phase_ == Phase::Closed) return;
  // A running job is aborted while the port is still open and before the phase is set, so a phase
  // that Finished sets on the way does not outlast the close.
  if (stk500_.Running()) stk500_.Abort(why.empty() ? "the port was closed" : why);
  engine_.StopTicks();
  engine_.LinkClosed();
  engine_.MonitorOff();
  port_.Close();
  listenEnd_.reset();
  settleEnd_.reset();
  stkTimer_.reset();
  transfer_.active = false;
  phase_ = Phase::Closed;
  if (!why.empty()) {
    outputs_.SetStatusColorAlert();
    outputs_.SetStatus(why);
    outputs_.AddMessage(why);
  }
  outputs_.AddMessage("Close Serial Port......");
}

void PageSession::Receive(const uint8_t* bytes, size_t count) {
  port_.Arrived(bytes, count);
  Pump();
}

// As the link's pump: ticks back to back while bytes wait, each tick's answer
// going out before the next byte is looked at.
void PageSession::Pump() {
  while (engine_.Ticking() && port_.IsOpen() && (!engine_.QueueEmpty() || port_.Pending())) engine_.Tick();
}

int32_t PageSession::NextTimerMs() {
  std::optional<uint32_t> next;
  for (const auto& t : {listenEnd_, settleEnd_, stkTimer_}) {
    // Picks the earliest deadline by signed difference, which holds across the clock's wrap:
    // 0xFFFFFFF0 against 0x10 gives -32 and so counts as earlier.
    if (t && (!next || static_cast<int32_t>(*t - *next) < 0)) next = t;
  }
  if (!next) return -1;
  const int32_t left = static_cast<int32_t>(*next - clock_.NowMs());
  // An overdue deadline gives 0, not a negative number, because -1 is kept for "no timer wanted".
  return std::max(left, 0);
}

void PageSession::OnTimer() {
  const uint32_t now = clock_.NowMs();
  // Clears a deadline before its handler runs, so one the handler sets anew survives. The phase is
  // tested after due, so a deadline that its phase no longer needs is dropped as well.
  const auto due = [now](std::optional<uint32_t>& t) {
    if (!t || static_cast<int32_t>(now - *t) < 0) return false;
    t.reset();
    return true;
  };
  if (due(listenEnd_) && phase_ == Phase::Listening) {
    // TransferStarted sets heardTarvex_ without changing the phase, so a target of ours may have
    // been heard while the phase is still Listening.
    if (heardTarvex_) {
      phase_ = Phase::Serving;
    } else {
      // Whatever was heard was not a target of ours: an STK500v1 board, after a reset.
      phase_ = Phase::ResetWanted;
    }
  }
  if (due(settleEnd_) && phase_ == Phase::Settling) BeginSync();
  if (due(stkTimer_) && stk500_.Running()) stk500_.OnTimer();
}

void PageSession::ResetDone(bool pulsed) {
  if (phase_ != Phase::ResetWanted) return;
  // Refused before anything is sent to the board, because the job built in BeginSync carries flash
  // and EEPROM only.
  if (engine_.LockBitsEnabled()) {
    Fail("Lock bits cannot be set through an STK500v1 bootloader");
    return;
  }
  if (!pulsed) outputs_.AddMessage("The DTR line could not be pulsed: reset the board by hand");
  // Every byte from the port goes to the STK500v1 engine; our dispatcher answers nothing.
  engine_.MonitorOn([this](uint8_t byte) {
    // Bytes that come before Start, while the phase is Settling, are taken and dropped here, so
    // they do not reach the sync as stale input.
    if (stk500_.Running()) stk500_.Receive(&byte, 1);
  });
  phase_ = Phase::Settling;
  // The first sync waits for the chip's start-up, so that it reaches a bootloader.
  settleEnd_ = clock_.NowMs() + (pulsed ? kResetSettleMs : 0);
}

void PageSession::NextBoard() {
  // Accepted only once a board has ended. The counts and the chosen files stay, so a series of
  // boards can be programmed with the same job.
  if (phase_ != Phase::BoardDone && phase_ != Phase::BoardFailed) return;
  verdict_.clear();
  transfer_ = {};
  outputs_.ClearMessages();
  phase_ = Phase::ResetWanted;
}

void PageSession::BeginSync() {
  stk500::Job job;
  job.verify = true;
  job.baud = baud_;
  const int flash = KindIndex(ImageKind::Flash);
  const int eeprom = KindIndex(ImageKind::Eeprom);
  // A memory is programmed only if it is ticked and has a file. The callbacks read the file later,
  // when the engine passes in the chip, since the page size depends on it.
  if (engine_.FlashEnabled() && hasFile_[flash]) {
    job.flash = [this](const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
      return FlashPages(chip, pages, problem);
    };
  }
  if (engine_.EepromEnabled() && hasFile_[eeprom]) {
    job.eeprom = [this](const stk500::Chip&, std::vector<stk500::Block>& bytes, std::string& problem) {
      return EepromBytes(bytes, problem);
    };
  }
  // An unset std::function tests false, so this catches the job in which neither memory was given
  // a callback.
  if (!job.flash && !job.eeprom) {
    Fail("Nothing to program: choose a flash or EEPROM file and tick it");
    return;
  }
  // Set before Start, so that an outcome reported from within Start is not overwritten with
  // Programming.
  phase_ = Phase::Programming;
  stk500_.Start(job);
}

// Ends a board that is refused before the STK500v1 engine starts. It counts as failed, like one
// that breaks off later, and NextBoard can follow it.
void PageSession::Fail(const std::string& why) {
  ++failed_;
  verdict_ = why;
  phase_ = Phase::BoardFailed;
  outputs_.SetStatusColorAlert();
  outputs_.SetStatus(why);
  outputs_.AddMessage(why);
}

// The image layer reads the files as for our protocol, for the chip's page size.
bool PageSession::FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem) {
  // Reads the file again although Open has read it: the pages must be cut to this chip's size. Any
  // outcome but Read stops the job, and problem then carries the reason.
  if (images_.LoadFlashHex(FileAnnouncement::Open, true, chip.pageBytes) != LoadOutcome::Read) {
    problem = "The flash file does not fit the " + std::string(chip.name);
    return false;
  }
  stk500::AppendFlashPages(images_, chip.pageBytes, pages);
  return true;
}

bool PageSession::EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem) {
  // EEPROM data is not cut into pages, so the chip plays no part here. As with the flash, problem
  // is written only on failure.
  if (images_.LoadEepromHex(FileAnnouncement::Open, true) != LoadOutcome::Read) {
    problem = "The EEPROM file could not be read";
    return false;
  }
  stk500::AppendEepromBytes(images_, bytes);
  return true;
}

void PageSession::StartTransfer(const char* memory, bool verify, uint32_t items) {
  // Starts from an empty record, so no count of the transfer before remains; a verify pass after
  // writing therefore counts from zero again.
  transfer_ = {};
  transfer_.active = true;
  transfer_.verify = verify;
  transfer_.memory = memory;
  transfer_.total = items;
  transfer_.startMs = clock_.NowMs();
}

// --- STK500v1 events ---------------------------------------------------------

void PageSession::InSync(uint32_t) {}

void PageSession::ChipIdentified(const stk500::Chip& chip) {
  outputs_.SetField(TargetField::Device, std::string(chip.name));
  outputs_.SetField(TargetField::PageSize, std::to_string(chip.pageBytes) + " Bytes");
}

void PageSession::TransferStarted(stk500::Memory memory, bool verify, uint32_t items) {
  StartTransfer(memory == stk500::Memory::Flash ? "flash" : "EEPROM", verify, items);
}

void PageSession::ItemDone(stk500::Memory, bool, uint32_t index, uint32_t bytes) {
  // index counts from 0, so done is the number of items finished: after index 3 it is 4. The
  // unsigned difference for the time stays right across a wrap of the clock.
  transfer_.done = index + 1;
  transfer_.bytes += bytes;
  transfer_.elapsedMs = clock_.NowMs() - transfer_.startMs;
}

void PageSession::TransferFinished(stk500::Memory, bool, uint32_t elapsedMs) {
  transfer_.active = false;
  // The engine's own figure replaces the running estimate that ItemDone took from the page's
  // clock.
  transfer_.elapsedMs = elapsedMs;
}

void PageSession::Finished(bool ok, const std::string& error) {
  // The engine has ended, so a deadline it left must not keep NextTimerMs asking for calls.
  stkTimer_.reset();
  transfer_.active = false;
  if (ok) {
    ++served_;
    phase_ = Phase::BoardDone;
    // The number is the count of boards that passed, not of those tried: after one pass and one
    // failure the next good board is "Board 2".
    verdict_ = "Board " + std::to_string(served_) + " programmed and verified";
    outputs_.AddMessage(verdict_);
    return;
  }
  ++failed_;
  phase_ = Phase::BoardFailed;
  verdict_ = error;
  // Chosen by the error's wording: an error text without "sync" in it gets no advice, so rewording
  // the engine's messages changes what the operator sees here.
  if (error.find("sync") != std::string::npos) {
    const std::string advice = "Does the board carry an STK500v1 bootloader (Optiboot), did the DTR pulse reset it, is " +
                               std::to_string(baud_) + " baud its rate?";
    outputs_.AddMessage(advice);
    verdict_ += ". " + advice;
  }
}

// --- our protocol's events ---------------------------------------------------

void PageSession::TransferStarted(Memory memory, uint32_t items) {
  // A transfer proves a target of ours even if no device code was seen. The phase follows at the
  // next TargetByte or when the listening time ends.
  heardTarvex_ = true;
  StartTransfer(memory == Memory::Flash ? "flash" : memory == Memory::Eeprom ? "EEPROM" : "lock bits", false, items);
}

void PageSession::ItemSent(Memory, uint32_t index, uint32_t bytes, bool repeat) {
  // A repeated item adds to the bytes but not to the items done: items 0 and 1 of 128 bytes with
  // item 1 sent twice give 2 done and 384 bytes.
  transfer_.bytes += bytes;
  if (!repeat) transfer_.done = index + 1;
  transfer_.elapsedMs = clock_.NowMs() - transfer_.startMs;
}

void PageSession::TransferFinished(Memory, uint32_t elapsedMs) {
  transfer_.active = false;
  transfer_.elapsedMs = elapsedMs;
}

void PageSession::ApplicationRunning() {
  // For our protocol a target counts as served when its application runs, not when a transfer
  // ends, since one target may take several transfers.
  ++served_;
  transfer_.active = false;
}

void PageSession::TargetByte(uint8_t byte) {
  // Once a device code has been heard the answer stays true; other bytes, such as line noise,
  // leave the session listening.
  if (!heardTarvex_) {
    const auto code = LookupInfoCode(byte);
    heardTarvex_ = code && code->kind == CodeKind::Device;
  }
  if (heardTarvex_ && phase_ == Phase::Listening) {
    // The deadline goes together with the phase, so NextTimerMs stops asking for a call that has
    // nothing left to decide.
    listenEnd_.reset();
    phase_ = Phase::Serving;
  }
}

// --- the outputs -------------------------------------------------------------

void PageSession::MessageAdded(const std::string& line) { newMessages_.push_back(line); }

void PageSession::MessagesCleared() {
  // Tells the next view that its messages follow a clearing; lines added before it and not yet
  // taken are dropped.
  cleared_ = true;
  newMessages_.clear();
}

// Only the messages and the cleared flag are handed out once. Status, gauge, fields, transfer and
// counts are written in full each time, so a skipped view loses none of their current state.
std::string PageSession::TakeView() {
  std::string out = "{\"phase\":\"";
  out += PhaseName(phase_);
  out += "\",\"cleared\":";
  out += cleared_ ? "true" : "false";
  out += ",\"messages\":[";
  for (size_t k = 0; k < newMessages_.size(); ++k) {
    if (k > 0) out += ',';
    Json(out, newMessages_[k]);
  }
  out += "],\"status\":";
  Json(out, outputs_.Status());
  out += ",\"statusDefault\":";
  out += outputs_.StatusDefaultColor() ? "true" : "false";
  const Gauge& gauge = outputs_.Progress();
  out += ",\"gauge\":{\"max\":" + std::to_string(gauge.MaxValue()) + ",\"pos\":" + std::to_string(gauge.Progress()) +
         ",\"percent\":" + std::to_string(gauge.Percent()) + ",\"showText\":" + (gauge.ShowText() ? "true" : "false") +
         "},\"fields\":[";
  for (int k = 0; k < kTargetFieldCount; ++k) {
    if (k > 0) out += ',';
    Json(out, outputs_.Field(static_cast<TargetField>(k)));
  }
  out += "],\"transfer\":{\"active\":";
  out += transfer_.active ? "true" : "false";
  out += ",\"verify\":";
  out += transfer_.verify ? "true" : "false";
  out += ",\"memory\":";
  Json(out, transfer_.memory);
  out += ",\"done\":" + std::to_string(transfer_.done) + ",\"total\":" + std::to_string(transfer_.total) +
         ",\"bytes\":" + std::to_string(transfer_.bytes) + ",\"elapsedMs\":" + std::to_string(transfer_.elapsedMs) +
         "},\"served\":" + std::to_string(served_) + ",\"failed\":" + std::to_string(failed_) + ",\"verdict\":";
  Json(out, verdict_);
  out += '}';
  // Forgotten only now that the text holds them, so each message is reported in one view and not
  // again in the next.
  cleared_ = false;
  newMessages_.clear();
  return out;
}

}  // namespace tarvex::web
