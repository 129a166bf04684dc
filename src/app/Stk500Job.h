#pragma once
// One board with an STK500v1 bootloader on a port that a PortJob has opened and
// reset: the engine, its progress line and its report, which the PortJob judges
// and prints as it does its own targets'.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

#include "Cli.h"
#include "Console.h"
#include "Engine.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "RunReport.h"
#include "Stk500Engine.h"

namespace tarvex {

class Stk500Job : public QObject, public stk500::Events {
  Q_OBJECT

 public:
  // After the reset pulse the first sync waits for the chip's start-up (16K CK +
  // 65 ms with the usual crystal fuses), so that it reaches a bootloader rather
  // than a chip in reset.
  static constexpr int kResetSettleMs = 100;

  // Called once the board came in sync and its run ended, with what was asked.
  using ReportFn =
      std::function<void(const RunRequest& asked, RunEnd end, const std::string& why, TargetReport& report)>;

  Stk500Job(int index, const std::string& port, const ProgramOptions& options, Console& console, BytePort& link,
            Engine& tarvexEngine, OutputModel& outputs, ImageFiles& images, ReportFn report,
            QObject* parent = nullptr);
  ~Stk500Job() override;

  // Takes the port's bytes over from the Tarvex engine and syncs; after the chip's
  // start-up when the board was just reset.
  void Start(bool reset);
  // The port vanished or the user interrupted: the job fails with this reason.
  void Abort(RunEnd end, const std::string& why);
  // The board came in sync, so its report has gone out.
  bool Reported() const { return reported_; }

  // stk500::Events
  void InSync(uint32_t tries) override;
  void ChipIdentified(const stk500::Chip& chip) override;
  void TransferStarted(stk500::Memory memory, bool verify, uint32_t items) override;
  void ItemDone(stk500::Memory memory, bool verify, uint32_t index, uint32_t bytes) override;
  void TransferFinished(stk500::Memory memory, bool verify, uint32_t elapsedMs) override;
  void Finished(bool ok, const std::string& error) override;

 signals:
  // ok: the board got everything asked for; message: what to tell on stderr when
  // no report said it already.
  void Done(bool ok, const QString& message);

 private:
  void BeginSync();
  void ShowProgress(bool milestone);
  bool FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem);
  bool EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem);

  int index_;
  std::string port_;
  const ProgramOptions& options_;
  Console& console_;
  Engine& tarvexEngine_;
  OutputModel& outputs_;
  ImageFiles& images_;
  ReportFn report_;
  SteadyClock clock_;
  stk500::Engine engine_;
  QTimer timer_;
  QElapsedTimer boardTime_;

  bool inSync_ = false;
  bool heardTarvexCode_ = false;  // a device code of our protocol before the sync
  bool finished_ = false;
  bool reported_ = false;
  std::optional<RunEnd> abortEnd_;
  TargetReport target_;
  bool verified_[2] = {false, false};  // per stk500::Memory
  // The transfer on the progress line.
  stk500::Memory activeMemory_ = stk500::Memory::Flash;
  bool activeVerify_ = false;
  TransferProgress progress_;
};

}  // namespace tarvex
