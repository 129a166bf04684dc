#pragma once
// The main window: the operator's whole view of the tool. It owns one link's
// engine, its outputs and its image files, renders the outputs, and turns the
// operator's choices (files, options, port, rate, reset) into engine state.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <array>
#include <functional>
#include <memory>

#include "BenchBook.h"
#include "Session.h"
#include "ImageFiles.h"
#include "OutputModel.h"
#include "PortSelection.h"
#include "SerialLink.h"
#include "Uabout.h"

class QFileDialog;

namespace tarvex {

class GaugeWidget;
class TLockBits;
class TCommMonitor;
class PortWatcher;

// Message boxes: the kind picks the platform's box, the text is the operator's.
enum class MessageKind {
  Error,       // error dialog with an OK button ("Error Opening " + name)
  Plain,       // plain box titled "Tarvex" ("Get COMM Port Status ERROR!")
  Box,         // the application's box titled "Tarvex" ("No fine port...... Please check port!")
  Exception,   // the standard error box, titled "Tarvex" ("Unable to write to " + path)
};
using MessageFunction = std::function<void(MessageKind kind, const QString& text)>;
MessageFunction DefaultMessageFunction();

// The open dialog as the window shows it: in the folder of the current file, at
// a size where its columns can be read, without an empty pane of places.
void PrepareOpenDialog(QFileDialog& dialog, const QString& currentFile);

// What the window is given instead of reaching for it; tests replace any part.
struct BootMainHost {
  QString settingsPath;                               // empty: SettingsFilePath()
  MessageFunction showMessage;                        // empty: DefaultMessageFunction()
  std::function<QString(QWidget* owner)> chooseFile;  // empty: the open dialog
  UrlOpener openUrl;                                  // empty: the system's browser
  std::function<void(int ms)> pause;                  // empty: block the thread
  std::shared_ptr<PortLister> lister;                 // empty: the system's ports
  bool watchDevices = true;                           // follow device arrival and removal
  bool pollDevices = false;                           // by polling the lister, not udev
};

class TBootMain : public QMainWindow, private OutputListener, private SessionHost, private SessionListener {
  Q_OBJECT
 public:
  static constexpr int kWidth = 715;   // outer size set at start
  static constexpr int kHeight = 700;

  explicit TBootMain(BootMainHost host = {}, QWidget* parent = nullptr);
  ~TBootMain() override;

  // The two forms created after the main window (main routine, steps 4 and 5).
  void SetForms(TLockBits* lockBits, TCommMonitor* monitor);

  // --- controls, under their designed names ------------------------------------
  QGroupBox* GroupBox1 = nullptr;
  QLineEdit* FlashFileLists = nullptr;
  QPushButton* FlashFileOpenButton = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLineEdit* EepromFileLists = nullptr;
  QPushButton* EepromFileOpenButton = nullptr;
  QGroupBox* GroupBox5 = nullptr;
  QCheckBox* FlashProgram = nullptr;
  QCheckBox* ReloadCheckBox = nullptr;
  QCheckBox* EepromProgram = nullptr;
  QCheckBox* LockBitProgram = nullptr;
  QGroupBox* GroupBox4 = nullptr;
  std::array<QLabel*, 5> InfoCaptions{};  // Label3 .. Label7
  std::array<QLabel*, 5> InfoFields{};    // Label8 .. Label12
  // The bench: the next serial number and the boards good and failed since the start.
  QLabel* SerialCaption = nullptr;
  QLabel* SerialField = nullptr;
  QLabel* YieldCaption = nullptr;
  QLabel* YieldField = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* SerialPortComboBox = nullptr;
  QComboBox* BaudRateComboBox = nullptr;
  QLabel* Label13 = nullptr;
  QComboBox* ProtocolComboBox = nullptr;  // Tarvex, STK500v1, Auto
  QComboBox* CommListBox = nullptr;
  QPushButton* CommOpenButton = nullptr;
  QPushButton* CommMonitorButton = nullptr;
  QGroupBox* GroupBox9 = nullptr;
  QListWidget* Message = nullptr;
  QGroupBox* GroupBox7 = nullptr;
  QLineEdit* Status = nullptr;
  QGroupBox* GroupBox8 = nullptr;
  GaugeWidget* Progress = nullptr;
  QPushButton* LockBitButton = nullptr;
  QPushButton* ResetButton = nullptr;
  QPushButton* AboutButton = nullptr;
  QPushButton* ExitButton = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  std::array<QLabel*, 2> StatusPanels{};

  // --- program state --------------------------------------------------------------
  // PortName and BaudRate are the port selection's (Selection().PortName, .BaudRate).
  QString ResetString;
  QString SettingsPath() const { return settingsPath_; }
  // Whether the port drives the session (from the open until the close).
  bool Ticking() const { return serial_.Ticking(); }

  // The session is changed only through its operations; the forms are handed it.
  Session& BoardSession() { return session_; }
  const TarvexEngine& ProtocolEngine() const { return session_.Tarvex(); }
  PortSelection& Selection() { return *selection_; }
  OutputModel& Outputs() { return outputs_; }
  ImageFiles& Images() { return images_; }
  SerialLink& Serial() { return serial_; }

  // --- handlers -------------------------------------------------------------------
  void FormCreate();
  void FormDestroy();
  void LoadSettings();
  void SaveSettings();
  void DisplayHint(const QString& hint);
  void ResetButtonClick();
  void LockBitButtonClick();
  void AboutButtonClick();
  void ExitButtonClick() { close(); }
  void CommMonitorButtonClick();
  void FlashProgramClick() { session_.SetFlashEnabled(FlashProgram->isChecked()); }
  void EepromProgramClick() { session_.SetEepromEnabled(EepromProgram->isChecked()); }
  void LockBitProgramClick() { session_.SetLockBitsEnabled(LockBitProgram->isChecked()); }
  Protocol SelectedProtocol() const;
  void ProtocolComboBoxChange();
  // With AVR109 the port box's open touches the board into its bootloader.
  void SetTouch();
  bool SelectImageFile(ImageKind kind);
  void FlashFileOpenButtonClick();
  void EepromFileOpenButtonClick();

  // Port and baud rate.
  bool RefreshPortList();
  void CommOpenButtonClick();
  void SerialPortComboBoxChange();
  void BaudRateComboBoxChange();
  void CloseLink();
  void PortListChanged();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // OutputListener: the outputs drawn on the window.
  void MessageAdded(const std::string& line) override;
  void MessagesCleared() override;
  void StatusChanged() override;
  void GaugeChanged() override;
  void TargetFieldChanged(TargetField field) override;
  // SessionListener: the boards judged, a bench that stopped.
  void TargetJudged(const TargetReport& report) override;
  void SessionEnded(Failure failure, const std::string& message) override;
  // SessionHost
  bool PulseResetLine(ResetLine line, uint32_t ms, std::string& why) override;
  uint32_t LineBaud() const override { return static_cast<uint32_t>(serial_.Baud()); }
  void ReopenLine(uint32_t baud) override;

  void BuildControls();
  void BuildFileGroups(QWidget* client);
  void BuildOptionsAndPort(QWidget* client);
  void BuildTargetInformation(QWidget* client);
  void BuildLogStatusAndProgress(QWidget* client);
  void BuildButtonsAndStatusBar(QWidget* client);
  void ConnectControls();
  void SetHints();
  void ShowPortList();   // the port box shows the selection's entries
  void ShowClosedLink();  // CloseLink's half on the window
  void ShowMessage(MessageKind kind, const QString& text);
  int SelectedBaudIndex() const;
  void SelectBaudIndex(int index);
  // [Production] of the settings file: the book the session numbers and records in.
  void SetUpBench();
  void ShowBench();

  BootMainHost host_;
  QString settingsPath_;
  OutputModel outputs_;
  ImageFiles images_;
  SerialLink serial_;
  SteadyClock clock_;
  Session session_;
  std::shared_ptr<PortLister> lister_;
  std::unique_ptr<PortSelection> selection_;
  std::unique_ptr<PortWatcher> watcher_;
  QPointer<TLockBits> lockBits_;
  QPointer<TCommMonitor> monitor_;
  QColor statusDefaultColor_;
  bool destroyed_ = false;
  bool protocolKeyPresent_ = false;  // the settings file named a protocol
  std::unique_ptr<BenchBook> book_;
  std::string benchProblem_;  // why the bench the settings set up touches no board
  int good_ = 0;
  int failed_ = 0;
};

}  // namespace tarvex
