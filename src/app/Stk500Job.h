#pragma once
// One board with an STK500v1 bootloader on a port that a PortJob has opened: the
// DTR reset pulse, the engine, its progress line and its result (line or JSON),
// judged as the Tarvex protocol's targets are.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>
#include <string>

#include "Cli.h"
#include "Console.h"
#include "Engine.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "SerialLink.h"
#include "Stk500Engine.h"

namespace tarvex {

class Stk500Job : public QObject, public stk500::Events {
  Q_OBJECT

 public:
  // DTR is released this long, then asserted again: the falling edge resets the board.
  static constexpr int kResetPulseMs = 50;
  // Then the first sync waits for the chip's start-up (16K CK + 65 ms with the usual
  // crystal fuses), so that it reaches a bootloader rather than a chip in reset.
  static constexpr int kResetSettleMs = 100;

  Stk500Job(int index, const std::string& port, const ProgramOptions& options, Console& console, SerialLink& link,
            Engine& tarvexEngine, OutputModel& outputs, ImageFiles& images, QObject* parent = nullptr);
  ~Stk500Job() override;

  // Takes the port's bytes over from the Tarvex engine, resets the board, syncs.
  void Start();
  // The port vanished or the user interrupted: the job fails with this reason.
  void Abort(const std::string& why);

  // stk500::Events
  void InSync(uint32_t tries) override;
  void ChipIdentified(const stk500::Chip& chip) override;
  void TransferStarted(stk500::Memory memory, bool verify, uint32_t items) override;
  void ItemDone(stk500::Memory memory, bool verify, uint32_t index, uint32_t bytes) override;
  void TransferFinished(stk500::Memory memory, bool verify, uint32_t elapsedMs) override;
  void Finished(bool ok, const std::string& error) override;

 signals:
  // ok: the board got everything and was verified; message: what to tell on stderr
  // when no report line said it already.
  void Done(bool ok, const QString& message);

 private:
  void BeginSync();
  void ShowProgress(bool milestone);
  void PrintReport(bool ok, const std::string& error);
  bool FlashPages(const stk500::Chip& chip, std::vector<stk500::Block>& pages, std::string& problem);
  bool EepromBytes(std::vector<stk500::Block>& bytes, std::string& problem);

  int index_;
  std::string port_;
  const ProgramOptions& options_;
  Console& console_;
  SerialLink& link_;
  Engine& tarvexEngine_;
  OutputModel& outputs_;
  ImageFiles& images_;
  SteadyClock clock_;
  stk500::Engine engine_;
  QTimer timer_;
  QElapsedTimer boardTime_;
  QElapsedTimer transferTime_;

  bool inSync_ = false;
  bool heardTarvexCode_ = false;  // a device code of our protocol before the sync
  bool finished_ = false;
  std::string device_;
  uint32_t pageSize_ = 0;
  uint64_t flashBytes_ = 0;
  uint64_t eepromBytes_ = 0;
  uint32_t flashPages_ = 0;
  uint32_t eepromRuns_ = 0;
  bool flashVerified_ = false;
  bool eepromVerified_ = false;
  // The transfer on the progress line.
  stk500::Memory activeMemory_ = stk500::Memory::Flash;
  bool activeVerify_ = false;
  uint32_t activeTotal_ = 0;
  uint32_t activeDone_ = 0;
  uint64_t activeBytes_ = 0;
  int lastMilestone_ = -1;
  int lastPlainPercent_ = -1;
};

}  // namespace tarvex
