#pragma once
// One port of `tarvex-cli program`: its link and its board session, shown on the
// console (a progress line, a result line or JSON object per target, notes on
// stderr). What the session does is the window's; only the showing differs.

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include <memory>

#include "BenchBook.h"
#include "Cli.h"
#include "Console.h"
#include "ImageFiles.h"
#include "BootloaderTouch.h"
#include "OutputModel.h"
#include "ReadOutput.h"
#include "SerialLink.h"
#include "Session.h"

namespace tarvex {

// Boards good and failed on every port of the run.
struct BenchTally {
  int good = 0;
  int failed = 0;
};

class PortJob : public QObject, private SessionListener, private SessionHost, private OutputListener {
  Q_OBJECT

 public:
  PortJob(int index, const ProgramOptions& options, Console& console, BenchTally& tally, QObject* parent = nullptr);
  ~PortJob() override;

  // read: opens the output files before the board is touched, and the bench's log;
  // false with the reason.
  bool PrepareOutputs(std::string& why);
  // What the session refuses before the port is opened; nothing when it can serve.
  std::optional<std::string> RefusedUpFront() const { return session_.RefusedUpFront(); }
  void Start();
  // SIGINT / SIGTERM: end cleanly.
  void Interrupt();

  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  // What a board gave could not be written to its file.
  bool OutputFailed() const { return outputFailed_; }
  const std::string& Port() const { return port_; }
  int TargetsOk() const { return ok_; }
  int TargetsFailed() const { return failedTargets_; }

 signals:
  void Finished();

 private:
  // SessionListener
  void StageChanged(SessionStage stage, const std::string& text) override;
  void Notice(const std::string& text) override;
  void ProgressChanged(const Progress& progress, bool milestone) override;
  bool BoardRead(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& eeprom, std::string& why) override;
  void TargetJudged(const TargetReport& report) override;
  void SessionEnded(Failure failure, const std::string& message) override;
  // SessionHost
  bool PulseResetLine(ResetLine line, uint32_t ms, std::string& why) override;
  uint32_t LineBaud() const override { return static_cast<uint32_t>(link_.Baud()); }
  void ReopenLine(uint32_t baud) override;
  void AwaitTouchedBoard(bool again) override;
  // OutputListener: the log lines, with -v.
  void MessageAdded(const std::string& line) override;

  // Opens the link on port and starts the session there.
  void OpenLink(const std::string& port);
  // AVR109: the board is touched into its bootloader unless that answers already.
  void StartTouch();
  void Followed(const QString& port, bool touched, bool sameName);

  // kind: the port failed as a whole (open, time-out, vanished, interrupted).
  void Stop(bool failed, const std::string& message, const char* kind = nullptr);
  void OnVanished(const QString& name, const QString& detail, SerialError kind);
  // Between boards: the port is tried again until it opens or --timeout has passed.
  void TryPortBack();
  // AVR109, between boards: where the watch for the next board stands.
  void WatchNextBoard();

  int index_;
  const ProgramOptions& options_;
  Console& console_;
  std::string port_;
  OutputModel outputs_;
  ImageFiles images_;
  SteadyClock clock_;
  SerialLink link_;
  Session session_;
  PlainLines plain_;
  BenchTally& tally_;
  int good_ = 0;
  int failed_boards_ = 0;
  std::unique_ptr<BenchBook> book_;
  ReadOutput flashOut_;
  ReadOutput eepromOut_;
  SystemPortLister lister_;
  std::unique_ptr<BootloaderStarter> starter_;
  std::string programmedPort_;  // after a touch: the bootloader's port
  std::string openText_;
  std::string lastTargetError_;
  QTimer backTimer_;
  uint32_t awaySinceMs_ = 0;
  // AVR109 between boards: the bootloader's port leaving, the sketch's coming back, the
  // board unplugged, the next plugged in.
  enum class NextTouch { None, Leaving, SketchBack, Unplug, Plug };
  NextTouch nextTouch_ = NextTouch::None;
  bool touchAgain_ = false;
  uint32_t phaseSinceMs_ = 0;
  bool nextBoardTouch_ = false;  // the touch under way is for a next board
  int ok_ = 0;
  int failedTargets_ = 0;
  bool done_ = false;
  bool failed_ = false;
  bool outputFailed_ = false;
};

}  // namespace tarvex
