#pragma once
// One port of `tarvex-cli program`: its own engine, image files, outputs and link,
// serving targets one after another and judging each one.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "Console.h"
#include "Engine.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "RunReport.h"
#include "SerialLink.h"
#include "Stk500Job.h"

namespace tarvex {

class PortJob : public QObject, public EngineEvents, public OutputListener {
  Q_OBJECT

 public:
  PortJob(int index, const ProgramOptions& options, Console& console, QObject* parent = nullptr);
  ~PortJob() override;

  void Start();
  // SIGINT / SIGTERM: end cleanly.
  void Interrupt();

  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  const std::string& Port() const { return port_; }

  // EngineEvents
  void TransferStarted(Memory memory, uint32_t items) override;
  void ItemSent(Memory memory, uint32_t index, uint32_t bytes, bool repeat) override;
  void TransferFinished(Memory memory, uint32_t elapsedMs) override;
  void RequestDeclined(Memory memory, LoadOutcome why) override;
  void LockBitsSent(uint8_t lockByte) override;
  void ApplicationRunning() override;
  void TargetByte(uint8_t byte) override;

  // OutputListener
  void MessageAdded(const std::string& line) override;

 signals:
  void Finished();

 private:
  void BeginTarget();
  void EndTarget(RunEnd end, const std::string& why);
  // kind: the port failed as a whole (open, time-out, vanished, interrupted).
  void Stop(bool failed, const std::string& message, const char* kind = nullptr);
  // False, said on stderr, when the port has no such line.
  bool PulseResetLine(ResetLine line);
  std::string NoTargetAdvice(const std::string& waited) const;
  void OnSilence();
  void RestartSilence();
  void OnSilenceTimer();
  int SilenceLimitMs() const;
  void OnVanished(const QString& name, const QString& detail, SerialError kind);
  void ShowProgress(bool milestone);
  // Judges a target's run, prints its line or JSON object and counts it served.
  void JudgeAndReport(const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report);
  std::string Where() const;
  // --protocol auto: nobody spoke in time; stk500v1: at once. The port goes to an
  // STK500v1 job for one board.
  void OnListenEnd();
  void StartStk500();

  int index_;
  const ProgramOptions& options_;
  Console& console_;
  std::string port_;
  OutputModel outputs_;
  ImageFiles images_;
  SteadyClock clock_;
  SerialLink link_;
  Engine engine_;
  QTimer silence_;
  QElapsedTimer targetTime_;
  QElapsedTimer lastHeard_;  // the last byte from the target

  std::optional<TargetReport> current_;
  Memory activeMemory_ = Memory::Flash;
  bool transferActive_ = false;
  TransferProgress progress_;
  std::string openText_;
  std::string lastTargetError_;
  int served_ = 0;
  bool done_ = false;
  bool failed_ = false;
  QTimer listen_;
  bool heardTarvex_ = false;  // a device code or a request of our protocol was heard
  bool requested_ = false;    // the current target has asked for something
  std::unique_ptr<Stk500Job> stk500_;
};

}  // namespace tarvex
