#include "PageLink.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ChipTable.h"
#include "RunReport.h"

#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#endif

namespace tarvex::web {
namespace {

int KindIndex(ImageKind kind) { return kind == ImageKind::Flash ? 0 : 1; }

// A file's name as the browser gives it, made safe as one entry of a folder.
std::string EntryName(const std::string& name) {
  // Separators and NUL become '_', so the name cannot lead out of its folder: "../a.hex" turns
  // into ".._a.hex". The names that stand for a folder itself, and the empty one, become "file".
  std::string entry;
  for (char c : name) entry += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  if (entry.empty() || entry == "." || entry == "..") entry = "file";
  return entry;
}

// With quote false the texts must already be JSON, as the reports are; quoting them would turn
// objects into strings. An empty list gives "[]".
std::string JsonList(const std::vector<std::string>& texts, bool quote) {
  std::string out = "[";
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) out += ',';
    out += quote ? JsonQuoted(texts[k]) : texts[k];
  }
  return out + "]";
}

// One decimal, so 12.34 gives 12.3; a value that is not known yet becomes JSON null rather than a
// misleading 0.
std::string JsonNumber(const std::optional<double>& value) {
  if (!value) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The port, the clock and the timer

int PagePort::Read(uint8_t* buffer, uint32_t maxBytes) {
  // A closed port is told apart from an idle one: -1 when closed, 0 when open with nothing
  // waiting.
  if (!open_) return -1;
  const size_t n = std::min<size_t>(maxBytes, in_.size() - readPos_);
  std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(readPos_), n, buffer);
  readPos_ += n;
  // Reading moves readPos_ and erases nothing, which keeps small reads cheap. The buffer is
  // emptied once all of it is read; readPos_ must return to 0 with it, or Pending and the
  // subtraction above would work from a stale position.
  if (readPos_ == in_.size()) {
    in_.clear();
    readPos_ = 0;
  }
  return static_cast<int>(n);
}

bool PagePort::WriteByte(uint8_t byte) {
  if (!open_) return false;
  out_.push_back(byte);
  return true;
}

// Drops unread input and untaken output alike, so the next connection starts with empty buffers.
// Output that still matters has to be taken before this.
void PagePort::Close() {
  open_ = false;
  in_.clear();
  readPos_ = 0;
  out_.clear();
}

void PagePort::Arrived(const uint8_t* bytes, size_t count) {
  if (open_) in_.insert(in_.end(), bytes, bytes + count);
}

uint32_t PageClock::NowMs() {
#ifdef __EMSCRIPTEN__
  // The clock gives a double. Going through 64 bits makes the value wrap modulo 2^32, after about
  // 49.7 days, whereas converting a too large double straight to uint32_t is undefined.
  return static_cast<uint32_t>(static_cast<uint64_t>(emscripten_get_now()));
#else
  return SteadyClock::NowMs();
#endif
}

// Arming again replaces the earlier deadline. The delay is kept beside it so that Restart can
// count the same time anew.
void PageTimer::Arm(uint32_t ms) {
  armed_ = true;
  delay_ = ms;
  due_ = clock_.NowMs() + ms;
}

uint32_t PageTimer::Left() {
  // The signed difference stays right when the clock wraps: with due_ at 5 and the clock at
  // 0xFFFFFFFB it is 10 ms. This holds for waits below 2^31 ms.
  const int32_t left = static_cast<int32_t>(due_ - clock_.NowMs());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void PageTimer::Restart() { due_ = clock_.NowMs() + delay_; }

// ---------------------------------------------------------------------------
// The link

PageLink::PageLink(const std::string& fileRoot)
    : images_(outputs_), session_(port_, timer_, clock_, *this, outputs_, images_) {
  fileDirs_[0] = fileRoot + "/flash";
  fileDirs_[1] = fileRoot + "/eeprom";
  session_.SetRequest(WindowRequest());  // "Program next board" serves the next one
  session_.SetListener(this);
  outputs_.AddListener(this);
  outputs_.SetGaugeMax(100);
  outputs_.SetGaugePosition(0);
  // The page reads the file the operator chose, never one left from an earlier build.
  images_.SetEndOfFileRequired(false);
  for (const std::string& dir : fileDirs_) std::filesystem::create_directories(dir);
}

PageLink::~PageLink() {
  // Undoes the constructor's registrations, so that neither the session nor the outputs call back
  // into this object while its members are being destroyed.
  session_.SetListener(nullptr);
  outputs_.RemoveListener(this);
}

bool PageLink::SetFile(ImageKind kind, const std::string& name, const uint8_t* bytes, size_t count) {
  const int k = KindIndex(kind);
  ClearFile(kind);
  const std::string path = fileDirs_[k] + "/" + EntryName(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (!out) {
      SayFailure("Cannot keep the file " + name + " in the page's memory");
      return false;
    }
  }
  hasFile_[k] = true;
  fileName_[k] = path;
  images_.SelectFile(kind, path);
  // As the window does when a file is chosen: read it at once, so an error shows.
  // The page checks it whether or not its box is ticked: the box may be ticked later.
  const TarvexEngine& engine = session_.Tarvex();
  const uint32_t pageSize = engine.PageSize() != 0 ? engine.PageSize() : ImageFiles::kMaxPageSize;
  const LoadOutcome outcome = kind == ImageKind::Flash
                                  ? images_.LoadFlashHex(FileAnnouncement::Selected, true, pageSize)
                                  : images_.LoadEepromHex(FileAnnouncement::Selected, true);
  if (outcome != LoadOutcome::Read) {
    SayFailure(outputs_.Messages().empty() ? "The file " + name + " cannot be read" : outputs_.Messages().back());
    return false;
  }
  if (!FitsKnownChip(kind, name, pageSize)) return false;
  // The reader has said "Ready, Waiting for target": not in the colour of an earlier failure.
  outputs_.SetStatusColorDefault();
  return true;
}

// Against the chip of the last board, or before any board the largest chip here.
bool PageLink::FitsKnownChip(ImageKind kind, const std::string& name, uint32_t pageSize) {
  const bool flash = kind == ImageKind::Flash;
  uint32_t end = 0;
  if (flash) {
    for (int32_t k = 0; k < images_.PageCount(); ++k) {
      const uint8_t* record = images_.PageRecord(static_cast<uint32_t>(k));
      end = std::max(end, (record[0] * 256u + record[1] + 1) * pageSize);
    }
  } else {
    for (uint32_t k = 0; k < images_.EepromRecordCount(); ++k) {
      const uint8_t* record = images_.EepromRecord(k);
      end = std::max(end, record[0] * 256u + record[1] + 1);
    }
  }
  const std::optional<Chip> known = FindChip(outputs_.Field(TargetField::Device));
  uint32_t room = 0;
  std::string whose;
  if (known) {
    room = flash ? known->flashBytes : known->eepromBytes;
    whose = "the " + std::string(known->name) + "'s";
  } else {
    for (const Chip& chip : AllChips()) room = std::max(room, flash ? chip.flashBytes : chip.eepromBytes);
    whose = "the largest chip's";
  }
  if (end <= room) return true;
  SayFailure("The " + std::string(flash ? "flash" : "EEPROM") + " file " + name + " reaches " + std::to_string(end) +
             " bytes, more than " + whose + " " + std::to_string(room) + " bytes of " + (flash ? "flash" : "EEPROM"));
  return false;
}

void PageLink::SayFailure(const std::string& text) {
  if (outputs_.Messages().empty() || outputs_.Messages().back() != text) outputs_.AddMessage(text);
  outputs_.SetStatusColorAlert();
  outputs_.SetStatus(text);
}

void PageLink::Failed(const std::string& text) { SayFailure(text); }

void PageLink::ClearFile(ImageKind kind) {
  const int k = KindIndex(kind);
  if (hasFile_[k]) {
    // The error_code overload does not throw when the file cannot be removed; the selection is
    // cleared in either case.
    std::error_code ec;
    std::filesystem::remove(fileName_[k], ec);
  }
  hasFile_[k] = false;
  fileName_[k].clear();
  images_.SelectFile(kind, "");
}

void PageLink::SetOptions(bool flash, bool eeprom, bool lockBits, int applicationMode, int bootLoaderMode) {
  session_.SetFlashEnabled(flash);
  session_.SetEepromEnabled(eeprom);
  session_.SetLockBitsEnabled(lockBits);
  session_.SetLockChoice({applicationMode, bootLoaderMode});
}

void PageLink::Open(Protocol protocol, uint32_t baud, const std::string& name) {
  if (port_.IsOpen()) return;
  baud_ = baud;
  portName_ = name;
  openedMs_ = clock_.NowMs();
  served_ = failed_ = 0;
  verdict_.clear();
  boardEnded_.reset();
  stage_.clear();
  progress_.reset();
  ended_.reset();
  notice_.clear();
  outputs_.SetStatusColorDefault();  // a failure before this connection is not this one's
  ForgetTurn();
  SessionRequest request = session_.Request();
  request.protocol = protocol;
  request.portName = name;
  session_.SetRequest(request);
  if (!keepMessages_) outputs_.ClearMessages();
  keepMessages_ = false;
  port_.Open();
  session_.LinkStarted();
  session_.LinkOpened();
  outputs_.AddMessage("Open Serial Port......");
  // As the window: our targets get the file as it is now, and an error shows at once.
  if (protocol == Protocol::Tarvex) {
    const LoadOutcome flash = images_.LoadFlashHex(FileAnnouncement::Open, session_.Tarvex().FlashEnabled(),
                                                   session_.Tarvex().PageSize());
    // Both files before any board: a broken EEPROM file would otherwise show only
    // once the flash was written.
    const bool eepromAsked = session_.Tarvex().EepromEnabled() && hasFile_[1];
    const LoadOutcome eeprom = eepromAsked ? images_.LoadEepromHex(FileAnnouncement::Open, true) : LoadOutcome::Read;
    const bool broken = (session_.Tarvex().FlashEnabled() && hasFile_[0] && flash != LoadOutcome::Read &&
                         flash != LoadOutcome::Skipped) ||
                        eeprom != LoadOutcome::Read;
    if (broken && !outputs_.Messages().empty()) SayFailure(outputs_.Messages().back());
  }
  AfterTurn();
}

void PageLink::Close(const std::string& why) {
  if (!port_.IsOpen()) return;
  // A USB board's bootloader takes its port with it when it leaves for the sketch:
  // after a board that passed, that is how it ends.
  if (!why.empty() && RowOf(session_.Request().protocol).touchStarted && boardEnded_ == true) {
    session_.LinkStopped();
    port_.Close();
    timer_.Cancel();
    ForgetTurn();
    outputs_.AddMessage("Close Serial Port......");
    return;
  }
  if (why.empty()) {
    session_.Interrupt(HostLed(session_.Speaking())
                           ? "disconnected before the board was done"
                           : "disconnected before the target said its application runs");
  } else {
    session_.PortLost(Failure::Vanished, why);
  }
  session_.LinkStopped();
  port_.Close();
  timer_.Cancel();
  ForgetTurn();
  // A board cut off mid-run has said so already.
  if (!why.empty()) SayFailure(why);
  outputs_.AddMessage("Close Serial Port......");
}

// Nothing of the last connection's turn is left for the next.
void PageLink::ForgetTurn() {
  pulseWanted_.reset();
  pulsing_ = false;
  reopenWanted_ = 0;
  reopening_ = false;
  morePending_ = false;
}

void PageLink::Receive(const uint8_t* bytes, size_t count) {
  port_.Arrived(bytes, count);
  Pump();
  AfterTurn();
}

// As the serial link's pump: the session serves back to back while bytes wait or
// it holds work; what it writes meanwhile goes out at the end of the turn.
void PageLink::Pump() {
  // The cap keeps a long backlog from holding the event loop. If work remains after 4096 serves,
  // the next pass raises serves to 4097 and breaks, so morePending_ is set; if the work ends at
  // exactly 4096, the loop condition stops it and morePending_ stays false.
  int serves = 0;
  while (port_.IsOpen() && session_.Serving() && (session_.HasWork() || port_.Pending())) {
    if (serves++ == kMaxServesPerTurn) break;
    session_.Serve();
  }
  morePending_ = serves > kMaxServesPerTurn;
}

void PageLink::OnTimer() {
  if (!port_.IsOpen()) return;
  // This call serves two purposes: going on with a backlog Pump cut short, for which NextTimerMs
  // returned 0, and the session's own timer. A call that comes early for the timer finds it not
  // due and leaves it armed.
  if (morePending_) Pump();
  if (!pulsing_ && timer_.Due()) {
    // Cancelled before TimeUp, so that a new wait the session arms in there is not wiped out.
    timer_.Cancel();
    session_.TimeUp();
    Pump();
  }
  AfterTurn();
}

void PageLink::AfterTurn() {}

int32_t PageLink::NextTimerMs() {
  if (!port_.IsOpen()) return -1;
  if (morePending_) return 0;
  // The session's wait after a pulse counts from the pulse's end, as in the window,
  // where the pulse holds the thread.
  if (pulsing_ || pulseWanted_ || reopening_ || !timer_.Armed()) return -1;
  return static_cast<int32_t>(timer_.Left());
}

// Returns true as soon as the pulse is queued, not when it has been given. Until PulseDone,
// pulsing_ holds the session's timer back in OnTimer and NextTimerMs.
bool PageLink::PulseResetLine(ResetLine line, uint32_t ms, std::string& why) {
  if (!port_.IsOpen()) {
    why = "the port is not open";
    return false;
  }
  // Given by the page once this turn is over; a refusal is logged when it comes.
  pulseWanted_ = line;
  pulseLine_ = line;
  pulseMs_ = ms;
  pulsing_ = true;
  return true;
}

std::optional<ResetLine> PageLink::TakePulse(uint32_t& ms) {
  const std::optional<ResetLine> line = pulseWanted_;
  // Handing the pulse out clears the wish but not pulsing_: the pulse counts as under way until
  // PulseDone. The length is written even when no line is returned.
  pulseWanted_.reset();
  ms = pulseMs_;
  return line;
}

void PageLink::PulseDone(bool pulsed, const std::string& why) {
  if (!pulsing_ || !port_.IsOpen()) return;
  pulsing_ = false;
  if (!pulsed) {
    const std::string text = ResetPulseFailedText(why.empty() ? "the port refused the line" : why, pulseLine_);
    outputs_.AddMessage(text);
    Notice(text);
  }
  // A wait of 50 ms armed with a 100 ms pulse thus ends 50 ms after the pulse, not halfway through
  // it. A refused pulse restarts the wait too, so the session goes on and the board can be reset
  // by hand.
  if (timer_.Armed()) timer_.Restart();
}

// Web Serial sets the rate only as the port opens: the page closes it and opens it
// again once this turn is over.
void PageLink::ReopenLine(uint32_t baud) {
  reopenWanted_ = baud;
  reopenBaud_ = baud;
  reopening_ = true;
}

uint32_t PageLink::TakeReopen() {
  const uint32_t baud = reopenWanted_;
  reopenWanted_ = 0;
  return baud;
}

void PageLink::ReopenDone(bool opened, const std::string& why) {
  if (!reopening_ || !port_.IsOpen()) return;
  reopening_ = false;
  if (opened) baud_ = reopenBaud_;
  session_.LineReopened(opened, opened ? std::string()
                                       : "the port did not open again at " + std::to_string(reopenBaud_) + " baud" +
                                             (why.empty() ? std::string() : " (" + why + ")"));
  Pump();
}

void PageLink::NextBoard() {
  const char* phase = Phase();
  if (std::string(phase) != "done" && std::string(phase) != "failed") return;
  verdict_.clear();
  boardEnded_.reset();
  progress_.reset();
  notice_.clear();
  outputs_.ClearMessages();
  session_.Restart();
  Pump();
  AfterTurn();
}

void PageLink::Touched(const std::string& name, const std::string& why) {
  outputs_.ClearMessages();
  outputs_.SetStatusColorDefault();
  outputs_.AddMessage(TouchedText(name) + (why.empty() ? std::string() : " (" + why + ")"));
}

void PageLink::Followed(const std::string& touched, const std::string& found, bool sameName) {
  outputs_.AddMessage(FollowedText(touched, found, sameName));
  keepMessages_ = true;
}

void PageLink::NoBootloaderPort(const std::string& name, uint32_t waitedMs) {
  SayFailure(NoBootloaderPortText(name, waitedMs, "the browser's port chooser"));
}

void PageLink::SketchBack(const std::string& name) { outputs_.AddMessage(SketchBackText(name)); }

const char* PageLink::Phase() {
  if (!port_.IsOpen()) return "closed";
  if (session_.Speaking() == Protocol::Tarvex) return "serving";
  if (session_.Speaking() == Protocol::Auto) return session_.Listening() && !progress_ ? "listening" : "serving";
  if (pulsing_ || session_.Resetting()) return "reset";
  if (session_.BoardRunning()) return "programming";
  if (boardEnded_) return *boardEnded_ ? "done" : "failed";
  return "reset";
}

// --- what the session tells ----------------------------------------------------

void PageLink::StageChanged(SessionStage stage, const std::string& text) {
  stage_ = text;
  hostInSync_ = stage == SessionStage::InSync;
}

void PageLink::Notice(const std::string& text) {
  newNotices_.push_back(text);
  notice_ = text;
  noticeBeforeSync_ = !hostInSync_;
}

void PageLink::ProgressChanged(const Progress& progress, bool) { progress_ = progress; }

void PageLink::TargetJudged(const TargetReport& report) {
  if (report.ok) ++served_;
  else ++failed_;
  if (HostLed(report.protocol)) boardEnded_ = report.ok;
  verdict_ = ReportLine(portName_, report);
  outputs_.AddMessage(verdict_);
  newReports_.push_back(ReportJson(portName_, report));
  // A host-led board that passed leaves no warning about its start (a refused reset
  // pulse) standing beside it; what a target of ours said of itself stays.
  if (!report.ok) SayFailure(verdict_);
  else if (HostLed(report.protocol) && noticeBeforeSync_) notice_.clear();
}

void PageLink::SessionEnded(Failure failure, const std::string& message) {
  ended_.emplace(failure, message);
  // The operator's own Disconnect is no failure; a board it cut short was judged already.
  if (failure != Failure::None && failure != Failure::Interrupted && !message.empty()) SayFailure(message);
}

// A host-led board that never answered: failed, and the message says why.
void PageLink::BoardNotReached(Failure, const std::string& message) {
  ++failed_;
  verdict_ = message;
  boardEnded_ = false;
  SayFailure(message);
}

void PageLink::MessageAdded(const std::string& line) { newMessages_.push_back(line); }

void PageLink::MessagesCleared() {
  // Lines not yet taken are dropped with the rest, so the messages in a view marked cleared are
  // those added after the clearing.
  cleared_ = true;
  newMessages_.clear();
}

std::string PageLink::TakeView() {
  std::string out = "{\"phase\":\"";
  out += Phase();
  out += "\",\"cleared\":";
  out += cleared_ ? "true" : "false";
  out += ",\"messages\":" + JsonList(newMessages_, true);
  out += ",\"notices\":" + JsonList(newNotices_, true);
  out += ",\"notice\":" + JsonQuoted(notice_);
  out += ",\"reports\":" + JsonList(newReports_, false);
  out += ",\"stage\":" + JsonQuoted(stage_);
  out += ",\"hostLed\":";
  out += port_.IsOpen() && HostLed(session_.Speaking()) ? "true" : "false";
  out += ",\"status\":" + JsonQuoted(outputs_.Status());
  out += ",\"statusDefault\":";
  out += outputs_.StatusDefaultColor() ? "true" : "false";
  const Gauge& gauge = outputs_.Progress();
  out += ",\"gauge\":{\"max\":" + std::to_string(gauge.MaxValue()) + ",\"pos\":" + std::to_string(gauge.Progress()) +
         ",\"percent\":" + std::to_string(gauge.Percent()) + ",\"showText\":" + (gauge.ShowText() ? "true" : "false") +
         "},\"fields\":[";
  for (int k = 0; k < kTargetFieldCount; ++k) {
    if (k > 0) out += ',';
    out += JsonQuoted(outputs_.Field(static_cast<TargetField>(k)));
  }
  // The bar follows the transfer's figures, which stay at their end (the gauge
  // empties when a run ends).
  out += "],\"bar\":" + std::to_string(progress_ ? progress_->Percent() : gauge.Percent());
  out += ",\"progress\":";
  if (progress_) {
    const Progress& p = *progress_;
    out += "{\"what\":" + JsonQuoted(p.What()) + ",\"unit\":" + JsonQuoted(p.Unit()) +
           ",\"done\":" + std::to_string(p.Done()) + ",\"items\":" + std::to_string(p.Items()) +
           ",\"bytes\":" + std::to_string(p.Bytes()) + ",\"percent\":" + std::to_string(p.Percent()) +
           ",\"finished\":" + (p.Finished() ? "true" : "false") + ",\"rate\":" + JsonNumber(p.Rate()) +
           ",\"secondsLeft\":" + JsonNumber(p.SecondsLeft()) +
           ",\"text\":" + JsonQuoted(p.What() + ": " + ProgressFigures(p)) + "}";
  } else {
    out += "null";
  }
  out += ",\"ended\":";
  if (ended_) {
    out += "{\"failure\":" + JsonQuoted(ended_->first == Failure::None ? "" : FailureName(ended_->first)) +
           ",\"message\":" + JsonQuoted(ended_->second) + "}";
  } else {
    out += "null";
  }
  out += ",\"served\":" + std::to_string(served_) + ",\"failed\":" + std::to_string(failed_) +
         ",\"verdict\":" + JsonQuoted(verdict_) + '}';
  cleared_ = false;
  newMessages_.clear();
  newNotices_.clear();
  newReports_.clear();
  return out;
}

}  // namespace tarvex::web
