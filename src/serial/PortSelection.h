#pragma once
// The operator's side of the link without the widgets: the port list, the choice
// of port and rate, and the reaction to devices coming and going. The window
// mirrors Entries() / SelectedIndex() into its combo boxes.

#include <array>
#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

#include "Ports.h"

namespace tarvex {

class SerialLink;
class BootloaderStarter;

// The rates of the baud-rate box, indexed by its item index: the twelve up to
// 115200, then the rates our firmware is also built for.
struct BaudTable {
  static constexpr int kCount = 15;
  static constexpr int kFallbackIndex = 4;  // "1200bps": no index stored, or one out of range
  static const std::array<int32_t, kCount> kRates;
  static const std::array<const char*, kCount> kItems;  // "110bps" .. "1000000bps"

  static bool ValidIndex(int index) { return index >= 0 && index < kCount; }
  // The rate of an item; an index outside the table reads item 4.
  static int32_t Rate(int index) { return kRates[ValidIndex(index) ? index : kFallbackIndex]; }
  static int SafeIndex(int index) { return ValidIndex(index) ? index : kFallbackIndex; }
  // The item of a rate, if the table has it.
  static std::optional<int> IndexOf(int32_t rate);
  static QStringList Items();
};

struct SerialPortEntry {
  QString portName;        // as the platform names it: ttyUSB0, COM3
  QString systemLocation;  // /dev/ttyUSB0
  QString description;
  QString manufacturer;
  QString serialNumber;
  std::optional<quint16> vendorId;
  std::optional<quint16> productId;
};

class PortLister {
 public:
  virtual ~PortLister() = default;
  virtual QList<SerialPortEntry> ListPorts() = 0;
};

// The ports QSerialPortInfo finds.
class SystemPortLister : public PortLister {
 public:
  QList<SerialPortEntry> ListPorts() override;
};

// Replaces list with the names of the listed ports, in the lister's order.
void ListSerialPorts(PortLister& lister, QStringList& list);

// The likely board first: USB-serial adapters (ttyUSB*, ttyACM*, anything with a
// USB id), then the other ports, the legacy ttyS* last; by name within each.
void OrderForOperator(QList<SerialPortEntry>& ports);

// The device a port name stands for, as the port opens it: pts/6 and /dev/pts/6
// are /dev/pts/6, a link such as /dev/serial/by-id/... is the node it points to.
QString PortDevicePath(const QString& name);
// Whether two port names open the same device.
bool SamePortDevice(const QString& a, const QString& b);

class PortSelection : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kNoPortText = "No fine port...... Please check port!";
  static constexpr int kReopenPauseMs = 500;

  enum class CloseReason { Operator, PortRemoved, ReopenFailed, NoBootloaderPort };

  PortSelection(PortLister& lister, SerialLink& link, QObject* parent = nullptr);
  ~PortSelection() override;

  // A board whose chip speaks USB (AVR109): with its probe set, OpenLink asks PortName
  // whether its bootloader answers, else touches it and follows the board to the
  // bootloader's port, which the box shows in place of PortName (PortName stays the
  // sketch's: the settings keep it). Once that link closes, PortName is held, away
  // or not, until the sketch's port is back. None: ports open as they are.
  void SetTouch(std::optional<BootloaderProbe> probe);
  bool Touching() const { return probe_.has_value(); }
  // The probe, the touch or the follow is at work (no link open yet).
  bool Following() const;
  // The link is open, or on its way through a touch.
  bool InUse() const;
  // The bootloader's port the link was opened on after a touch (empty: none).
  const QString& FollowedPort() const { return followed_; }
  // Waiting for the sketch's port to come back after the bootloader's closed.
  bool AwaitingSketch() const { return returnTimer_.isActive(); }

  // The operator's port (ttyUSB0, COM3 or a full path such as /dev/pts/4) and the
  // rate of the chosen baud item: what the next open uses.
  QString PortName;
  int32_t BaudRate = 0;

  // What the port box lists and which entry is selected (-1: none).
  const QStringList& Entries() const { return entries_; }
  // The system's description of each entry ("FT232R USB UART"), empty where none.
  const QStringList& Descriptions() const { return descriptions_; }
  int SelectedIndex() const { return selected_; }

  // The baud box's item index; out-of-range values fall back to item 4.
  int BaudIndex() const { return baudIndex_; }
  void SetBaudIndex(int index) { baudIndex_ = BaudTable::SafeIndex(index); }

  // Refills the list; selects PortName (exact, case-sensitive) or else the first
  // entry, making it PortName; sets BaudRate from the baud index. True when
  // PortName was listed. An empty list changes nothing and returns false.
  bool RefreshPortList();
  // A device came or went: refresh, and when the open port is no longer listed,
  // CloseLink. Never reopens anything.
  void PortListChanged();

  // The operator chose another port (its text) or another rate: close, pause,
  // refresh, and reopen only when the port was open. A failed reopen brings the
  // link to closed as CloseLink does.
  void SerialPortChanged(const QString& text);
  void BaudRateChanged(int index);

  // Opens PortName at BaudRate; on success tells the link's client it is open. False when it failed
  // (the link has reported why). With a touch set: true, and the link opens later
  // (Touched, Followed; a failure closes it as CloseLink does).
  bool OpenLink();
  // Closes the port and tells the window to show the closed state.
  void CloseLink(CloseReason reason = CloseReason::Operator);

  // The change handlers' pause; tests replace it.
  std::function<void(int ms)> Pause;

 signals:
  // The window's closed state: caption "Serial Port Enable", "Close Serial
  // Port......" logged, Monitor disabled.
  void LinkClosed(tarvex::PortSelection::CloseReason reason);
  // Entries() or SelectedIndex() changed.
  void ListChanged();
  // A message box to show ("No fine port...... Please check port!").
  void Notice(const QString& text);
  // The touch: no bootloader answered on port, which was touched (why: empty, or why
  // it could not be opened for it); the bootloader's port found (sameName: the touched
  // one came back); none within waitedMs; the sketch's port back, or not within waitedMs.
  void Touched(const QString& port, const QString& why);
  void Followed(const QString& touched, const QString& found, bool sameName);
  void BootloaderNotFound(const QString& port, int waitedMs);
  void SketchBack(const QString& port);
  void SketchNotBack(const QString& port, int waitedMs);

 private:
  void OpenFollowed(const QString& port, bool touched, bool sameName);
  void StopFollowing();
  void PollSketch();

  PortLister& lister_;
  SerialLink& link_;
  QStringList entries_;
  QStringList descriptions_;
  int selected_ = -1;
  int baudIndex_ = BaudTable::kFallbackIndex;
  std::optional<BootloaderProbe> probe_;
  std::unique_ptr<BootloaderStarter> starter_;
  bool starting_ = false;
  QString followed_;
  QString followedDevice_;  // the device it stood for, to tell the sketch's from it
  QTimer returnTimer_;
  qint64 returnDeadline_ = 0;
  bool sketchAway_ = false;
};

}  // namespace tarvex
