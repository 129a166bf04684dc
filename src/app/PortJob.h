#pragma once
// One port of `tarvex-cli program`: its link and its board session, shown on the
// console (a progress line, a result line or JSON object per target, notes on
// stderr). What the session does is the window's; only the showing differs.

#include <QObject>

#include <memory>
#include <string>

#include "Cli.h"
#include "Console.h"
#include "ImageFiles.h"
#include "BootloaderTouch.h"
#include "OutputModel.h"
#include "ReadOutput.h"
#include "SerialLink.h"
#include "Session.h"

namespace tarvex {

class PortJob : public QObject, private SessionListener, private SessionHost, private OutputListener {
  Q_OBJECT

 public:
  PortJob(int index, const ProgramOptions& options, Console& console, QObject* parent = nullptr);
  ~PortJob() override;

  // read: opens the output files before the board is touched; false with the reason.
  bool PrepareOutputs(std::string& why);
  void Start();
  // SIGINT / SIGTERM: end cleanly.
  void Interrupt();

  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  const std::string& Port() const { return port_; }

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
  ReadOutput flashOut_;
  ReadOutput eepromOut_;
  SystemPortLister lister_;
  std::unique_ptr<BootloaderStarter> starter_;
  std::string programmedPort_;  // after a touch: the bootloader's port
  std::string openText_;
  std::string lastTargetError_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace tarvex
