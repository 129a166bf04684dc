#pragma once
// The page's link: the one board session, driven as the serial link drives it in
// the window, over the bytes the page reads from its port. The page owns the port,
// its reset line and its timers; this class gathers what the session writes into
// one write per turn of the event loop, says when the session wants its timer, and
// turns what the session tells it into the page's view. Standard library only, so
// that it builds natively as well as WebAssembly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "OutputModel.h"
#include "Ports.h"
#include "Progress.h"
#include "Session.h"

namespace tarvex::web {

// The bytes read from the port, and those written since the page last took them.
class PagePort : public BytePort {
 public:
  int Read(uint8_t* buffer, uint32_t maxBytes) override;
  bool WriteByte(uint8_t byte) override;
  void ClearError() override {}

  void Open() { open_ = true; }
  void Close();
  bool IsOpen() const { return open_; }
  void Arrived(const uint8_t* bytes, size_t count);
  bool Pending() const { return readPos_ < in_.size(); }
  // What to write in this turn (empty: nothing); cleared once taken.
  const std::vector<uint8_t>& Written() const { return out_; }
  void TakeWritten() { out_.clear(); }

 private:
  bool open_ = false;
  std::vector<uint8_t> in_;
  size_t readPos_ = 0;
  std::vector<uint8_t> out_;
};

// The page's performance.now() in the browser; the steady clock elsewhere.
class PageClock : public SteadyClock {
 public:
  uint32_t NowMs() override;
};

// The session's one timer, kept here until the page sets its setTimeout for it.
class PageTimer : public LinkTimer {
 public:
  explicit PageTimer(Clock& clock) : clock_(clock) {}
  void Arm(uint32_t ms) override;
  void Cancel() override { armed_ = false; }
  bool Armed() const { return armed_; }
  bool Due() { return armed_ && static_cast<int32_t>(clock_.NowMs() - due_) >= 0; }
  // Milliseconds until due (0 when past).
  uint32_t Left();
  // Counts the time asked for again from now.
  void Restart();

 private:
  Clock& clock_;
  bool armed_ = false;
  uint32_t due_ = 0;
  uint32_t delay_ = 0;
};

class PageLink : private SessionListener, private SessionHost, private OutputListener {
 public:
  // Serves at most this many steps in one turn before the page is asked to come back.
  static constexpr int kMaxServesPerTurn = 4096;

  // fileRoot: the folder of the module's memory the chosen files are kept in.
  explicit PageLink(const std::string& fileRoot = "/page");
  ~PageLink() override;

  // A file the operator chose (its name and bytes): kept in the module's memory
  // and read by the image layer as the window reads a file. False, said on the
  // status line, when it cannot be used: broken, or larger than the chip known
  // (the last board's, or the largest any board here has).
  bool SetFile(ImageKind kind, const std::string& name, const uint8_t* bytes, size_t count);
  void ClearFile(ImageKind kind);
  void SetOptions(bool flash, bool eeprom, bool lockBits, int applicationMode, int bootLoaderMode);

  // The port is open at this rate; name is how reports call it.
  void Open(Protocol protocol, uint32_t baud, const std::string& name);
  // The operator disconnected (why empty) or the port went away (why says how).
  void Close(const std::string& why);
  void Receive(const uint8_t* bytes, size_t count);
  // The time the page was asked for (NextTimerMs) is up.
  void OnTimer();
  // Milliseconds until OnTimer is wanted, or -1 for none.
  int32_t NextTimerMs();
  // The reset pulse the session asked for, taken once: the line and how long.
  std::optional<ResetLine> TakePulse(uint32_t& ms);
  // The page gave the pulse (or could not: pulsed false, why says what refused it).
  void PulseDone(bool pulsed, const std::string& why);
  // The rate the session wants the port opened again at, taken once (0: none).
  uint32_t TakeReopen();
  // The page closed the port and opened it again at that rate (or could not: why).
  void ReopenDone(bool opened, const std::string& why);
  // "Program next board".
  void NextBoard();
  // A USB board (AVR109) started by the 1200-baud touch, as the page gives it: no
  // bootloader answered on name, which was touched (why: what refused the touch, or
  // empty); the bootloader's port chosen (the next Open keeps these lines); none
  // within waitedMs; the sketch's port back once the bootloader's went.
  void Touched(const std::string& name, const std::string& why);
  void Followed(const std::string& touched, const std::string& found, bool sameName);
  void NoBootloaderPort(const std::string& name, uint32_t waitedMs);
  void SketchBack(const std::string& name);
  // Something the page itself could not do (no port chosen, the port would not
  // open, a file that could not be read): logged and said on the status line.
  void Failed(const std::string& text);

  PagePort& Port() { return port_; }
  const Session& CurrentSession() const { return session_; }
  const OutputModel& Outputs() const { return outputs_; }
  // "closed", "listening", "serving", "reset", "programming", "done", "failed".
  const char* Phase();
  // What changed since the last call, as one JSON object.
  std::string TakeView();

 private:
  // SessionListener
  void StageChanged(SessionStage stage, const std::string& text) override;
  void Notice(const std::string& text) override;
  void ProgressChanged(const Progress& progress, bool milestone) override;
  void BoardNotReached(Failure failure, const std::string& message) override;
  void TargetJudged(const TargetReport& report) override;
  void SessionEnded(Failure failure, const std::string& message) override;
  // SessionHost
  bool PulseResetLine(ResetLine line, uint32_t ms, std::string& why) override;
  uint32_t LineBaud() const override { return baud_; }
  void ReopenLine(uint32_t baud) override;
  // OutputListener
  void MessageAdded(const std::string& line) override;
  void MessagesCleared() override;

  void Pump();
  void SayFailure(const std::string& text);
  bool FitsKnownChip(ImageKind kind, const std::string& name, uint32_t pageSize);
  void AfterTurn();
  void ForgetTurn();

  PagePort port_;
  PageClock clock_;
  PageTimer timer_{clock_};
  OutputModel outputs_;
  ImageFiles images_;
  Session session_;

  uint32_t baud_ = 115200;
  std::string portName_;
  uint32_t openedMs_ = 0;
  bool morePending_ = false;  // bytes left for the next turn
  // The reset pulse: asked for, not yet taken by the page; being given.
  std::optional<ResetLine> pulseWanted_;
  ResetLine pulseLine_ = ResetLine::Dtr;
  uint32_t pulseMs_ = 0;
  bool pulsing_ = false;
  // Auto's next rate: asked for, not yet taken by the page; being opened.
  uint32_t reopenWanted_ = 0;
  uint32_t reopenBaud_ = 0;
  bool reopening_ = false;
  bool keepMessages_ = false;  // the touch's lines stay through the next Open
  std::string fileDirs_[2];
  bool hasFile_[2] = {false, false};
  std::string fileName_[2];

  uint32_t served_ = 0;  // targets or boards that passed
  uint32_t failed_ = 0;
  std::string verdict_;
  std::string stage_;
  // A host-led board's end: true done, false failed; unset while one runs.
  std::optional<bool> boardEnded_;
  std::optional<Progress> progress_;
  std::optional<std::pair<Failure, std::string>> ended_;
  // The notice shown now: cleared when the board it concerned is judged.
  std::string notice_;
  // Whether the notice came before the host-led board in hand was in sync.
  bool noticeBeforeSync_ = false;
  bool hostInSync_ = false;

  // For TakeView: what the page has not seen yet.
  bool cleared_ = false;
  std::vector<std::string> newMessages_;
  std::vector<std::string> newNotices_;
  std::vector<std::string> newReports_;  // each one JSON object
};

}  // namespace tarvex::web
