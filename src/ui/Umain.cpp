/*
 * Builds the main window in code and joins its controls to the programming session, the image
 * files, the serial link and the port selection. Input goes from a control's signal to a handler
 * that calls session_, images_ or selection_; results come back through outputs_, whose listener
 * calls copy log lines, status, gauge and target fields into the widgets. The constructor's order
 * matters: callbacks and selection_, then the controls, then the outputs listener, then
 * FormCreate, which loads the settings and opens the port. FormDestroy ends this once, on close or
 * in the destructor, by closing the port and saving the settings.
 */
#include "Umain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSerialPortInfo>
#include <QStatusTipEvent>
#include <QStyledItemDelegate>
#include <QSysInfo>
#include <QThread>

#include "GaugeWidget.h"
#include "Look.h"
#include "PortWatcher.h"
#include "SettingsFile.h"
#include "Uabout.h"
#include "Ulockbits.h"
#include "Umonitor.h"

namespace tarvex {
namespace {

// In the order of TargetField's values: TargetFieldChanged uses a field's number as the index into
// InfoFields, whose labels stand beside these captions. A caption moved here alone would name the
// wrong value.
const char* const kInfoCaptions[] = {"Device :", "PageSize :", "BootSize :", "FlashSize :", "EEpromSize :"};

QString Q(const std::string& s) { return QString::fromStdString(s); }

// [Comm] Protocol= takes the protocol table's texts; anything else is ours.
Protocol ProtocolFromSetting(const QString& text) {
  return ProtocolNamed(text.toStdString()).value_or(Protocol::Tarvex);
}

// Hands the widget back with its own type, so a control is made, named and placed in one
// expression. Ownership stays with the parent given to the widget's constructor. The object name
// matters beyond lookup: the style sheet of Status selects its box by it.
template <typename W>
W* Make(W* widget, const char* name, QRect geometry, const QFont& font) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(geometry);
  widget->setFont(font);
  return widget;
}

QGroupBox* Group(QWidget* parent, const char* name, const char* caption, QRect geometry) {
  return Make(new QGroupBox(QString::fromLatin1(caption), parent), name, geometry, ArialFont(kCaptionPx));
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption, QRect geometry) {
  auto* b = Make(new QPushButton(QString::fromLatin1(caption), parent), name, geometry, ArialFont(kCaptionPx));
  b->setAutoDefault(false);
  return b;
}

QLabel* Label(QWidget* parent, const char* name, const char* caption, QRect geometry, bool bold = false) {
  return Make(new QLabel(QString::fromLatin1(caption), parent), name, geometry, ArialFont(kControlPx, bold));
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption, QRect geometry) {
  return Make(new QCheckBox(QString::fromLatin1(caption), parent), name, geometry, ArialFont(kControlPx));
}

// Changes a copy of the palette and sets it back, which leaves the other roles as they were. The
// role must fit the widget: labels and group titles draw with WindowText, line edits and lists
// with Text, so the callers for Status and Message pass Text.
void SetTextColor(QWidget* w, const QColor& color, QPalette::ColorRole role = QPalette::WindowText) {
  QPalette p = w->palette();
  p.setColor(role, color);
  w->setPalette(p);
}

// The system's ports, plus the remembered port when it is a full device path
// that exists but is not listed (a pseudo-terminal such as /dev/pts/4, the
// virtual target's): otherwise the combo box, which takes no typing, could
// never offer it, and the start-up would replace it with the first listed port.
// A bootloader's port followed after a touch is listed the same way while it exists.
class RememberedPathLister : public PortLister {
 public:
  // Takes functions instead of names because both names change while the lister lives; each
  // listing asks for the present ones.
  RememberedPathLister(std::function<QString()> portName, std::function<QString()> followed)
      : portName_(std::move(portName)), followed_(std::move(followed)) {}
  QList<SerialPortEntry> ListPorts() override {
    QList<SerialPortEntry> ports = system_.ListPorts();
    // Kept while the device is gone too (a simulated board stopped): the same path
    // is there again when it is started again.
    Keep(ports, portName_(), true);
    // Runs after the remembered port, so when both names are the same path Keep finds the entry
    // already there and adds no second one.
    Keep(ports, followed_(), false);
    return ports;
  }

 private:
  // Appends name as an entry of its own, unless the list already has it. With whileGone false the
  // path must exist at this moment; with true a missing device is still listed.
  static void Keep(QList<SerialPortEntry>& ports, const QString& name, bool whileGone) {
    // Only a full path passes: "/dev/pts/4" goes on, while "COM3", "ttyUSB0" and an empty name are
    // left to the system's listing. A directory is no port either.
    if (!name.startsWith(QLatin1Char('/')) || QFileInfo(name).isDir()) return;
    if (!whileGone && !QFileInfo::exists(name)) return;
    // Both texts are compared because a port can be remembered by its path but listed by its short
    // name: "/dev/ttyUSB0" matches an entry named "ttyUSB0" at that location.
    for (const SerialPortEntry& e : ports)
      if (e.portName == name || e.systemLocation == name) return;
    SerialPortEntry entry;
    entry.portName = name;
    entry.systemLocation = name;
    ports.append(entry);
  }

  SystemPortLister system_;
  std::function<QString()> portName_;
  std::function<QString()> followed_;
};

// The port box's list shows each port's description beside its name; the box
// itself, and PortName, keep the bare name.
class PortItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // Changes the text only for painting. The model's item keeps the bare name, so currentText(),
  // which SerialPortComboBoxChange passes on as the port, never contains the description.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base class fills option->text from the model, so it has to run before the description is
    // appended; afterwards it would overwrite it.
    QStyledItemDelegate::initStyleOption(option, index);
    // ShowPortList stores the description under the tooltip role. An entry "ttyUSB0" with the
    // description "USB Serial" is drawn as "ttyUSB0  USB Serial"; one without a description is
    // drawn unchanged.
    const QString description = index.data(Qt::ToolTipRole).toString();
    if (!description.isEmpty()) option->text += QStringLiteral("  ") + description;
  }
};

}  // namespace

// The boxes are modal, so the caller waits until the operator closes them. Error gets the critical
// icon and the title "Error", Exception the same icon under the program's title, and the other
// kinds no icon. With no active window the owner is null and the box stands by itself.
MessageFunction DefaultMessageFunction() {
  return [](MessageKind kind, const QString& text) {
    QWidget* owner = QApplication::activeWindow();
    if (kind == MessageKind::Error) {
      QMessageBox::critical(owner, QStringLiteral("Error"), text);
    } else {
      QMessageBox box(kind == MessageKind::Exception ? QMessageBox::Critical : QMessageBox::NoIcon,
                      QStringLiteral("Tarvex"), text, QMessageBox::Ok, owner);
      box.exec();
    }
  };
}

void PrepareOpenDialog(QFileDialog& dialog, const QString& currentFile) {
  dialog.setFileMode(QFileDialog::ExistingFiles);
  // An ELF file is told by its contents, so one filter shows both kinds.
  const QString images = QStringLiteral("Hex and ELF files (*.HEX *.hex *.eep *.EEP *.elf *.ELF)");
  dialog.setNameFilters({images, QStringLiteral("All files (*)")});
  dialog.selectNameFilter(images);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.setSidebarUrls({});
  // The side bar is looked up by the object name Qt's own dialog gives it. The lookup gives null
  // when the dialog has no such child, as may be so with a platform's native dialog, hence the
  // test.
  if (auto* places = dialog.findChild<QWidget*>(QStringLiteral("sidebar"))) places->hide();
  dialog.resize(820, 480);
  // Only the folder has to exist, not the file: for a deleted "/work/a.hex" the dialog still opens
  // in "/work". An empty name is tested separately and leaves the dialog's own starting folder.
  const QFileInfo current(currentFile);
  if (!currentFile.isEmpty() && current.absoluteDir().exists()) dialog.setDirectory(current.absolutePath());
}

TBootMain::TBootMain(BootMainHost host, QWidget* parent)
    : QMainWindow(parent),
      host_(std::move(host)),
      images_(outputs_),
      session_(serial_, serial_, clock_, *this, outputs_, images_) {
  serial_.SetClient(&session_);
  session_.SetRequest(WindowRequest());  // the Reset button programs the next board
  session_.SetListener(this);
  setObjectName(QStringLiteral("BootMain"));
  // Hooks the host left unset are filled in here, so later code calls showMessage, openUrl and
  // pause without testing them. chooseFile gets no default; SelectImageFile tests it and shows the
  // file dialog instead.
  if (!host_.showMessage) host_.showMessage = DefaultMessageFunction();
  if (!host_.openUrl) host_.openUrl = SystemUrlOpener();
  if (!host_.pause) host_.pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
  // The default lister asks selection_ for its names, yet selection_ is made afterwards because it
  // needs the lister. Until then the functions find a null pointer and answer with an empty name,
  // which Keep ignores.
  lister_ = host_.lister ? host_.lister
                         : std::make_shared<RememberedPathLister>(
                               [this] { return selection_ ? selection_->PortName : QString(); },
                               [this] { return selection_ ? selection_->FollowedPort() : QString(); });
  settingsPath_ = host_.settingsPath.isEmpty() ? SettingsFilePath() : host_.settingsPath;
  connect(&serial_, &SerialLink::ErrorReported, this, [this](const QString& text, const QString& detail) {
    // The first line as it stands; the system's reason below it.
    ShowMessage(text.startsWith(QLatin1String(SerialLink::kOpenErrorPrefix)) ? MessageKind::Error : MessageKind::Plain,
                detail.isEmpty() ? text : text + QLatin1Char('\n') + detail);
  });
  selection_ = std::make_unique<PortSelection>(*lister_, serial_);
  selection_->Pause = host_.pause;
  connect(selection_.get(), &PortSelection::ListChanged, this, &TBootMain::ShowPortList);
  connect(selection_.get(), &PortSelection::LinkClosed, this, &TBootMain::ShowClosedLink);
  // The device went away under the open port: the link has closed it already.
  connect(&serial_, &SerialLink::PortVanished, this, [this](const QString& name, const QString& detail) {
    // The session hears of the loss first and whatever the button shows, so a job on this port
    // gets the reason, for example "ttyUSB0 vanished (...)", before the window tidies up the link.
    session_.PortLost(Failure::Vanished, (name + QStringLiteral(" vanished (") + detail + QLatin1Char(')')).toStdString());
    // The button's caption doubles as the window's note that the link is open. When it does not
    // read Disable there is no link to close here, so the handler stops without a close or a
    // refresh.
    if (CommOpenButton->text() != QLatin1String("Serial Port Disable")) return;
    selection_->CloseLink(PortSelection::CloseReason::PortRemoved);
    RefreshPortList();
  });
  connect(selection_.get(), &PortSelection::Notice, this,
          [this](const QString& text) { ShowMessage(MessageKind::Box, text); });
  // A board touched into its bootloader, as the command line words it.
  connect(selection_.get(), &PortSelection::Touched, this, [this](const QString& port, const QString& why) {
    outputs_.AddMessage(TouchedText(port.toStdString()) + (why.isEmpty() ? "" : " (" + why.toStdString() + ")"));
  });
  connect(selection_.get(), &PortSelection::Followed, this,
          [this](const QString& touched, const QString& found, bool sameName) {
            outputs_.AddMessage(FollowedText(touched.toStdString(), found.toStdString(), sameName));
          });
  // Goes to the status line in the alert colour as well as to the log, whereas the other touch
  // reports above and below are only logged.
  connect(selection_.get(), &PortSelection::BootloaderNotFound, this, [this](const QString& port, int waitedMs) {
    const std::string text =
        NoBootloaderPortText(port.toStdString(), static_cast<uint32_t>(waitedMs), "the CommPort box");
    outputs_.AddMessage(text);
    outputs_.SetStatusColorAlert();
    outputs_.SetStatus(text);
  });
  connect(selection_.get(), &PortSelection::SketchBack, this,
          [this](const QString& port) { outputs_.AddMessage(SketchBackText(port.toStdString())); });
  connect(selection_.get(), &PortSelection::SketchNotBack, this, [this](const QString& port, int waitedMs) {
    outputs_.AddMessage(SketchNotBackText(port.toStdString(), static_cast<uint32_t>(waitedMs)));
  });
  BuildControls();
  // Joined after BuildControls because the listener methods use Message, Status, Progress and
  // InfoFields without testing them, and before FormCreate so that the log lines of the first open
  // reach the list.
  outputs_.AddListener(this);
  if (host_.watchDevices) {
    watcher_ = std::make_unique<PortWatcher>(lister_.get());
    connect(watcher_.get(), &PortWatcher::PortsMayHaveChanged, this, &TBootMain::PortListChanged);
    watcher_->Start(host_.pollDevices);
  }
  FormCreate();
}

TBootMain::~TBootMain() {
  // Comes first, while the controls and selection_ that SaveSettings reads still exist. The
  // session and the outputs are then detached from this window and from book_, so that neither
  // keeps a pointer to something being destroyed.
  FormDestroy();
  session_.SetListener(nullptr);
  session_.SetBook(nullptr);
  outputs_.RemoveListener(this);
}

// The window borrows both forms and does not delete them, so they must stay alive as long as their
// buttons can be pressed. Null is allowed: the LockBit and Monitor buttons then do nothing.
void TBootMain::SetForms(TLockBits* lockBits, TCommMonitor* monitor) {
  lockBits_ = lockBits;
  monitor_ = monitor;
}

// ---------------------------------------------------------------------------
// Controls

void TBootMain::BuildControls() {
  // The hints are listed one by one to leave out the maximize button, since FormCreate fixes the
  // window's size.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // Stands only until LoadSettings replaces it with the version caption.
  setWindowTitle(QStringLiteral("Tarvex V???"));
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("Client"));
  setCentralWidget(client);
  BuildFileGroups(client);
  BuildOptionsAndPort(client);
  BuildTargetInformation(client);
  BuildLogStatusAndProgress(client);
  BuildButtonsAndStatusBar(client);
  // Has to be last: a connection needs its sender to exist. It also means that texts and items set
  // while building run no handler.
  ConnectControls();
}

void TBootMain::BuildFileGroups(QWidget* client) {
  const QFont control = ArialFont(kControlPx);
  GroupBox1 = Group(client, "GroupBox1", "File to be programed in the Flash", {8, 4, 699, 58});
  // Positions inside a group count from the group's corner: this box at 10, 24 in a group at 8, 4
  // stands at 18, 28 in the client area. Moving a group therefore moves its controls with it.
  FlashFileLists = Make(new QLineEdit(GroupBox1), "FlashFileLists", {10, 24, 606, 24}, control);
  FlashFileOpenButton = Button(GroupBox1, "FlashFileOpenButton", "Open", {624, 22, 66, 28});
  GroupBox2 = Group(client, "GroupBox2", "File to be programed in the EEPROM", {8, 66, 699, 58});
  EepromFileLists = Make(new QLineEdit(GroupBox2), "EepromFileLists", {10, 24, 606, 24}, control);
  EepromFileOpenButton = Button(GroupBox2, "EepromFileOpenButton", "Open", {624, 22, 66, 28});
}

// Left column: options, then the port set-up.
void TBootMain::BuildOptionsAndPort(QWidget* client) {
  const QFont control = ArialFont(kControlPx);
  GroupBox5 = Group(client, "GroupBox5", "Programming Option", {8, 132, 200, 148});
  FlashProgram = Check(GroupBox5, "FlashProgram", "Flash", {14, 24, 170, 22});
  ReloadCheckBox = Check(GroupBox5, "ReloadCheckBox", "Reload Flash Files", {14, 50, 170, 22});
  ReloadCheckBox->setChecked(true);
  ReloadCheckBox->setEnabled(false);
  EepromProgram = Check(GroupBox5, "EepromProgram", "EEPROM", {14, 76, 170, 22});
  LockBitProgram = Check(GroupBox5, "LockBitProgram", "Lock bits", {14, 102, 170, 22});

  GroupBox3 = Group(client, "GroupBox3", "Serial Port Setup", {8, 288, 200, 124});
  Label1 = Label(GroupBox3, "Label1", "CommPort", {12, 26, 66, 20});
  Label2 = Label(GroupBox3, "Label2", "BaudRate", {12, 58, 66, 20});
  SerialPortComboBox = Make(new QComboBox(GroupBox3), "SerialPortComboBox", {80, 24, 108, 24}, control);
  BaudRateComboBox = Make(new QComboBox(GroupBox3), "BaudRateComboBox", {80, 56, 108, 24}, control);
  Label13 = Label(GroupBox3, "Label13", "Protocol", {12, 90, 66, 20});
  ProtocolComboBox = Make(new QComboBox(GroupBox3), "ProtocolComboBox", {80, 88, 108, 24}, control);
  // The protocol's number travels as the item's data. SelectedProtocol and LoadSettings go by that
  // number, so the table's rows can change order without changing what a choice means. The label
  // is passed with its length, which needs no closing NUL.
  for (const ProtocolRow& row : Protocols()) {
    ProtocolComboBox->addItem(QString::fromLatin1(row.label.data(), static_cast<int>(row.label.size())),
                              static_cast<int>(row.protocol));
  }
  // The boxes are editable only so that ShowPortList can show a port name that is not in the list.
  // Typing is stopped in eventFilter, and pasting from the context menu by switching that menu
  // off. The filter goes on the line edit as well, since that child receives input too, and
  // setEditable must come first because lineEdit() is null before it.
  for (QComboBox* box : {SerialPortComboBox, BaudRateComboBox}) {
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->lineEdit()->setContextMenuPolicy(Qt::NoContextMenu);
    box->installEventFilter(this);
    box->lineEdit()->installEventFilter(this);
  }
  SerialPortComboBox->setItemDelegate(new PortItemDelegate(SerialPortComboBox));
  BaudRateComboBox->addItems(BaudTable::Items());
  BaudRateComboBox->setCurrentIndex(11);  // as designed; LoadSettings selects the stored one
  CommListBox = Make(new QComboBox(client), "CommListBox", {8, 392, 100, 24}, control);
  CommListBox->hide();
}

// Middle column: target information, then the two port buttons.
void TBootMain::BuildTargetInformation(QWidget* client) {
  GroupBox4 = Group(client, "GroupBox4", "Target Information", {216, 132, 200, 200});
  // Five rows of the target's facts, then the bench's two.
  constexpr int kRowPitch = 24;
  for (int i = 0; i < 5; ++i) {
    const int y = 26 + i * kRowPitch;
    // Captions are named Label3 to Label7 and values Label8 to Label12. For i = 2 this makes
    // "BootSize :" as Label5 and its value as Label10, both at y = 26 + 48 = 74.
    InfoCaptions[i] = Label(GroupBox4, QStringLiteral("Label%1").arg(3 + i).toLatin1().constData(), kInfoCaptions[i],
                            {12, y, 82, 20});
    InfoFields[i] = Label(GroupBox4, QStringLiteral("Label%1").arg(8 + i).toLatin1().constData(), "xxxx",
                          {96, y, 94, 20}, true);
    SetTextColor(InfoFields[i], kBlue);
  }
  // The two bench rows continue the same pitch at y = 146 and y = 170. The last one ends at 190,
  // just inside the box's height of 200, so another row would need a taller box.
  SerialCaption = Label(GroupBox4, "SerialCaption", "Serial No :", {12, 26 + 5 * kRowPitch, 82, 20});
  SerialField = Label(GroupBox4, "SerialField", "xxxx", {96, 26 + 5 * kRowPitch, 100, 20}, true);
  YieldCaption = Label(GroupBox4, "YieldCaption", "Boards :", {12, 26 + 6 * kRowPitch, 82, 20});
  YieldField = Label(GroupBox4, "YieldField", "0 good, 0 failed", {96, 26 + 6 * kRowPitch, 100, 20}, true);
  SetTextColor(SerialField, kBlue);
  SetTextColor(YieldField, kBlue);
  CommOpenButton = Button(client, "CommOpenButton", "Serial Port Enable", {216, 342, 200, 32});
  CommMonitorButton = Button(client, "CommMonitorButton", "Monitor", {216, 380, 200, 32});
}

// Right column: the log, down to the button row; under the left and middle
// columns the status line and the gauge.
void TBootMain::BuildLogStatusAndProgress(QWidget* client) {
  const QFont control = ArialFont(kControlPx);
  GroupBox9 = Group(client, "GroupBox9", "Message", {424, 132, 283, 528});
  GroupBox9->setFont(ArialFont(kCaptionPx, true));
  SetTextColor(GroupBox9, kRed);
  Message = Make(new QListWidget(GroupBox9), "Message", {8, 22, 267, 498}, control);
  SetTextColor(Message, palette().color(QPalette::Text), QPalette::Text);
  // Children inherit a palette role set on their parent, so the red given to the group's title
  // would reach the list too. Both text roles are therefore set back to the window's own colours.
  SetTextColor(Message, palette().color(QPalette::WindowText));

  GroupBox7 = Group(client, "GroupBox7", "Status", {8, 422, 408, 72});
  Status = Make(new QLineEdit(GroupBox7), "Status", {14, 30, 380, 24}, control);
  GroupBox8 = Group(client, "GroupBox8", "Progress", {8, 504, 408, 84});
  // The gauge widget keeps a reference to the Gauge inside outputs_, not a copy. That is why
  // GaugeChanged passes no value and merely asks for a repaint.
  Progress = new GaugeWidget(outputs_.Progress(), GroupBox8);
  Progress->setObjectName(QStringLiteral("Progress"));
  Progress->setGeometry(14, 38, 380, 24);
  Progress->setFont(control);
}

void TBootMain::BuildButtonsAndStatusBar(QWidget* client) {
  const QFont control = ArialFont(kControlPx);
  LockBitButton = Button(client, "LockBitButton", "LockBit", {8, 606, 96, 48});
  ResetButton = Button(client, "ResetButton", "Reset", {112, 606, 96, 48});
  AboutButton = Button(client, "AboutButton", "About", {216, 606, 96, 48});
  ExitButton = Button(client, "ExitButton", "Exit", {320, 606, 96, 48});

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFont(control);
  for (int i = 0; i < 2; ++i) {
    StatusPanels[i] = new QLabel(StatusBar1);
    StatusPanels[i]->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
    StatusPanels[i]->setFrameShape(QFrame::Panel);
    StatusPanels[i]->setFrameShadow(QFrame::Sunken);
    StatusBar1->addWidget(StatusPanels[i]);
  }
  StatusPanels[0]->setFixedWidth(425);
  StatusPanels[1]->setFixedWidth(100);
  StatusPanels[1]->setAlignment(Qt::AlignCenter);
  StatusPanels[1]->setText(QStringLiteral("AVR Bootloader"));
  setStatusBar(StatusBar1);
}

void TBootMain::ConnectControls() {
  // textChanged also fires when code calls setText, so names from LoadSettings and from the open
  // dialog pass through NameFile just as typed ones do, and typing names the file anew at each
  // keystroke.
  connect(FlashFileLists, &QLineEdit::textChanged, this,
          [this](const QString& t) { images_.NameFile(ImageKind::Flash, t.toStdString()); });
  connect(EepromFileLists, &QLineEdit::textChanged, this,
          [this](const QString& t) { images_.NameFile(ImageKind::Eeprom, t.toStdString()); });
  connect(FlashFileOpenButton, &QPushButton::clicked, this, &TBootMain::FlashFileOpenButtonClick);
  connect(EepromFileOpenButton, &QPushButton::clicked, this, &TBootMain::EepromFileOpenButtonClick);
  // clicked, unlike toggled, is not emitted by setChecked. Code that ticks one of these boxes must
  // call its handler itself, as FormCreate does for Flash.
  connect(FlashProgram, &QCheckBox::clicked, this, &TBootMain::FlashProgramClick);
  connect(EepromProgram, &QCheckBox::clicked, this, &TBootMain::EepromProgramClick);
  connect(LockBitProgram, &QCheckBox::clicked, this, &TBootMain::LockBitProgramClick);
  // Only the operator's own choices run the change handlers, never a change from code.
  connect(SerialPortComboBox, &QComboBox::activated, this, &TBootMain::SerialPortComboBoxChange);
  connect(CommListBox, &QComboBox::activated, this, &TBootMain::SerialPortComboBoxChange);
  connect(BaudRateComboBox, &QComboBox::activated, this, &TBootMain::BaudRateComboBoxChange);
  connect(ProtocolComboBox, &QComboBox::activated, this, &TBootMain::ProtocolComboBoxChange);
  connect(CommOpenButton, &QPushButton::clicked, this, &TBootMain::CommOpenButtonClick);
  connect(CommMonitorButton, &QPushButton::clicked, this, &TBootMain::CommMonitorButtonClick);
  connect(LockBitButton, &QPushButton::clicked, this, &TBootMain::LockBitButtonClick);
  connect(ResetButton, &QPushButton::clicked, this, &TBootMain::ResetButtonClick);
  connect(AboutButton, &QPushButton::clicked, this, &TBootMain::AboutButtonClick);
  connect(ExitButton, &QPushButton::clicked, this, &TBootMain::ExitButtonClick);
}

// Qt sends a status tip event when the pointer enters a widget with such a text. eventFilter
// catches it and DisplayHint writes the text into the left panel.
void TBootMain::SetHints() {
  const std::pair<QWidget*, const char*> hints[] = {
      {FlashFileLists, "Filename of Flash data file to be programmed on bootload"},
      {EepromFileLists, "Filename of EEPROM data file to be programmed on bootload"},
      {FlashFileOpenButton, "Open Flash data file to be programmed"},
      {EepromFileOpenButton, "Open EEPROM data file to be programmed"},
      {Message, "Application Status Information"},
      {SerialPortComboBox, "Select CommPort to connect target"},
      {BaudRateComboBox, "Select Communication speed"},
      {ProtocolComboBox, "Select the bootloader's protocol: Tarvex, STK500v1 (Arduino bootloaders), STK500v2 (the Mega 2560) or Auto"},
      {FlashProgram, "Enable flash programming on bootload"},
      {EepromProgram, "Enable EEPROM programming on bootload"},
      {LockBitProgram, "Enable lock bit programming on bootload"},
      {ResetButton,
       "Send a reset string on the commport, could be use to reset your AVR MCU, string is RESET"},
      {LockBitButton, "Boot Loader Lock Bits"},
      {Status, "Status of the application"},
      {Progress, "Display progress indicator of Flash/EEPROM programming"},
  };
  // Hints show in the status bar only, never as pop-up tips.
  for (const auto& [widget, hint] : hints) widget->setStatusTip(QString::fromLatin1(hint));
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

void TBootMain::FormCreate() {
  // The outer size is fixed; without a frame (offscreen) that is the client size.
  setFixedSize(kWidth, kHeight);

  Message->setSelectionMode(QAbstractItemView::SingleSelection);
  Message->setFocusPolicy(Qt::NoFocus);
  Message->setFrameShape(QFrame::Box);
  // Lets the list measure a single row and assume the rest alike. It holds because MessageAdded
  // gives each item the same size hint; rows of different heights would be laid out wrongly.
  Message->setUniformItemSizes(true);
  Message->setTextElideMode(Qt::ElideRight);
  Message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Status->setReadOnly(true);
  Status->setFocusPolicy(Qt::NoFocus);
  Status->setFrame(false);
  Status->setStyleSheet(QStringLiteral("QLineEdit#Status { border: 1px solid gray; }"));
  // Noted before the bench or the port open can raise an alert, because StatusChanged needs this
  // colour to turn the box back from red.
  statusDefaultColor_ = Status->palette().color(QPalette::Text);
  outputs_.SetGaugeMax(100);
  outputs_.SetGaugePosition(0);
  outputs_.SetGaugeShowText(false);
  Progress->ForeColor = kLime;

  // Installed once the controls exist, since the filter looks at both combo boxes for each event
  // it does not handle earlier. FormDestroy removes it again.
  qApp->installEventFilter(this);  // DisplayHint, for every window of the tool
  SetHints();
  LoadSettings();
  FlashProgram->setChecked(true);
  // setChecked emits no clicked signal, so the handler is called by hand. Flash programming is
  // thus on at each start, as the settings file holds no tick for it.
  FlashProgramClick();
  // Runs after LoadSettings so that the lister already knows the remembered PortName when the list
  // is built. The next call then opens the port exactly as a press of the button would.
  RefreshPortList();
  CommOpenButtonClick();
  // After the open, which clears the log.
  if (!benchProblem_.empty()) {
    outputs_.AddMessage(benchProblem_);
    outputs_.SetStatusColorAlert();
    outputs_.SetStatus(benchProblem_);
  }
}

void TBootMain::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // A closed window can live on as an object, so the port is released and the settings are saved
  // at the close itself. If the close is refused, nothing is torn down.
  if (event->isAccepted()) FormDestroy();
}

void TBootMain::FormDestroy() {
  // Both closeEvent and the destructor come here. Without the flag a normal exit would save twice,
  // the second time from a window already closed.
  if (destroyed_) return;
  destroyed_ = true;
  qApp->removeEventFilter(this);
  serial_.ClosePort();
  SaveSettings();
}

void TBootMain::LoadSettings() {
  const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
  const int defaultTop = (screen.height() - kHeight) / 2;
  const int defaultLeft = (screen.width() - kWidth) / 2;
  // Sets the default before the file is read, because the later read of the baud index falls back
  // on whatever SelectedBaudIndex() returns at that point.
  SelectBaudIndex(kDefaultBaudIndex);
  const IniFile ini(settingsPath_);
  const int top = ini.ReadInteger(kFormSection, kTopKey, defaultTop);
  const int left = ini.ReadInteger(kFormSection, kLeftKey, defaultLeft);
  // move() places the window's frame and SaveSettings stores the frame's corner. Storing the
  // client area's corner instead would shift the window by the height of its title bar at each
  // start.
  move(left, top);
  setWindowTitle(QString::fromLatin1(kVersionCaption));
  selection_->PortName = ini.ReadString(kCommSection, kPortKey, selection_->PortName);
  ProtocolComboBox->setCurrentIndex(ProtocolComboBox->findData(
      static_cast<int>(ProtocolFromSetting(ini.ReadString(kCommSection, kProtocolKey, QString())))));
  // Setting the combo box from code does not emit activated, so ProtocolComboBoxChange has not
  // run. The session and the touch set-up are told of the protocol here.
  session_.SetProtocol(SelectedProtocol());
  SetTouch();
  // The default is a text no real setting would hold, so getting it back means the key is missing,
  // while an empty or unknown Protocol= still counts as present. SaveSettings uses the answer to
  // decide whether to write the key.
  protocolKeyPresent_ = ini.ReadString(kCommSection, kProtocolKey, QStringLiteral("\x01")) != QStringLiteral("\x01");
  const int index = ini.ReadInteger(kCommSection, kBaudIndexKey, SelectedBaudIndex());
  SelectBaudIndex(index);
  const QString flash = ini.ReadString(kFileSection, kFlashDirKey, Q(images_.FileName(ImageKind::Flash)));
  // The name is set first; setText then runs the textChanged handler, which passes the same name
  // to NameFile. The EEPROM name below goes the same way.
  images_.SetFileName(ImageKind::Flash, flash.toStdString());
  FlashFileLists->setText(flash);
  const QString eeprom = ini.ReadString(kFileSection, kEepromDirKey, Q(images_.FileName(ImageKind::Eeprom)));
  images_.SetFileName(ImageKind::Eeprom, eeprom.toStdString());
  EepromFileLists->setText(eeprom);
  ResetString = QString::fromLatin1(kDefaultResetString);
  ResetString = ini.ReadString(kProtocolSection, kResetKey, ResetString);
  // Last, because the bench book is made with the PortName read above.
  SetUpBench();
}

void TBootMain::SetUpBench() {
  // The session must let go of the book before reset() destroys it, or it would be left with a
  // dangling pointer.
  session_.SetBook(nullptr);
  book_.reset();
  benchProblem_.clear();
  BenchSetup setup;
  std::string why;
  // A true result can still come with a reason in why: the book is then made but told to refuse.
  // With false there is no book, the session runs without one and benchProblem_ stays empty.
  if (BenchSetupFromSettings(settingsPath_.toStdString(), setup, why)) {
    book_ = std::make_unique<BenchBook>(setup, selection_->PortName.toStdString(), std::string(),
                                        QSysInfo::machineHostName().toStdString());
    // Asked at the time of use, since the operator may have changed the port after the book was
    // made. usbSerial stays empty when no listed port is the same device, as with a
    // pseudo-terminal.
    book_->portNow = [this](std::string& port, std::string& usbSerial) {
      port = selection_->PortName.toStdString();
      usbSerial.clear();
      for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (SamePortDevice(info.systemLocation(), selection_->PortName)) usbSerial = info.serialNumber().toStdString();
      }
    };
    // A bench that cannot number or record its boards touches none of them.
    if (why.empty()) book_->Open(why);
    // why is tested again because Open may have filled it just now. This one test covers a bad
    // set-up and a failed open alike.
    if (!why.empty()) book_->Refuse(why);
    benchProblem_ = why;
    session_.SetBook(book_.get());
  }
  ShowBench();
}

// The serial field shows "xxxx" without a book or with one that does not number, the next number
// when it can be had, and "unreadable" when NextNumber fails. The two counts are not among the
// settings saved, so they do not carry over to the next run.
void TBootMain::ShowBench() {
  QString next = QStringLiteral("xxxx");
  if (book_ && book_->Setup().Numbers()) {
    uint64_t number = 0;
    std::string why;
    next = book_->NextNumber(number, why) ? QString::number(number) : QStringLiteral("unreadable");
  }
  SerialField->setText(next);
  YieldField->setText(QStringLiteral("%1 good, %2 failed").arg(good_).arg(failed_));
}

void TBootMain::TargetJudged(const TargetReport& report) {
  // The conditional picks the counter itself, not its value, so exactly one of the two goes up per
  // report: after 3 good and 1 failed, a report with ok set gives "4 good, 1 failed".
  ++(report.ok ? good_ : failed_);
  ShowBench();
}

void TBootMain::SessionEnded(Failure failure, const std::string& message) {
  // The bench stopped: its log or counter could not be written, or the number has no place on this board.
  if ((failure != Failure::Output && failure != Failure::Image) || message.empty()) return;
  outputs_.AddMessage(message);
  outputs_.SetStatusColorAlert();
  outputs_.SetStatus(message);
}

void TBootMain::SaveSettings() {
  IniFile ini(settingsPath_);
  ini.WriteInteger(kFormSection, kTopKey, frameGeometry().top());
  ini.WriteInteger(kFormSection, kLeftKey, frameGeometry().left());
  ini.WriteString(kFormSection, kCaptionKey, windowTitle());
  ini.WriteString(kCommSection, kPortKey, selection_->PortName);
  ini.WriteInteger(kCommSection, kBaudIndexKey, SelectedBaudIndex());
  // LoadSettings takes the speed from the index alone; the rate in baud is written beside it but
  // not read back there. Editing only the rate in the file therefore changes nothing at the next
  // start.
  ini.WriteInteger(kCommSection, kBaudRateKey, selection_->BaudRate);
  // A file that never named a protocol is left without one while it stays ours.
  const Protocol protocol = SelectedProtocol();
  // With no key and Tarvex chosen, nothing is written. With no key and another protocol, the key
  // is added. With a key present it is always rewritten, so going back to Tarvex replaces the
  // earlier choice instead of leaving it in the file.
  if (protocolKeyPresent_ || protocol != Protocol::Tarvex) {
    const std::string_view text = RowOf(protocol).settingText;
    ini.WriteString(kCommSection, kProtocolKey, QString::fromLatin1(text.data(), static_cast<int>(text.size())));
  }
  ini.WriteString(kFileSection, kFlashDirKey, Q(images_.FileName(ImageKind::Flash)));
  ini.WriteString(kFileSection, kEepromDirKey, Q(images_.FileName(ImageKind::Eeprom)));
  ini.WriteString(kProtocolSection, kResetKey, ResetString);
  QString error;
  if (!ini.Save(&error)) ShowMessage(MessageKind::Exception, error);
}

// ---------------------------------------------------------------------------
// Buttons and options

void TBootMain::DisplayHint(const QString& hint) { StatusPanels[0]->setText(hint); }

// Being installed on the application, this sees the events of all its windows. Returning true
// swallows an event before its receiver gets it, so the cases that do so must stay narrow.
bool TBootMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::StatusTip) {
    DisplayHint(static_cast<QStatusTipEvent*>(event)->tip());
    return true;  // the status bar's own message would cover the panels
  }
  if (event->type() == QEvent::ToolTip) return true;  // no pop-up tips
  // An editable combo box has a line edit as its child, and input can arrive at either of them, so
  // both objects of both boxes are compared.
  const bool combo = watched == SerialPortComboBox || watched == BaudRateComboBox ||
                     watched == SerialPortComboBox->lineEdit() || watched == BaudRateComboBox->lineEdit();
  if (combo && event->type() == QEvent::KeyPress) {
    // SerialPortComboBoxKeyPress / BaudRateComboBoxKeyPress: typed characters are
    // discarded, and so is stepping through the items: a port or rate is chosen
    // from the list, which runs the change handler.
    const auto* key = static_cast<QKeyEvent*>(event);
    // text() is not empty for Backspace and Enter either, so those keys cannot alter the shown
    // name. Arrow and paging keys have no text and need the test below.
    if (!key->text().isEmpty()) return true;
    // Alt is let through because Alt+Down opens the list, which is how a port or rate can still be
    // chosen from the keyboard.
    if (!(key->modifiers() & Qt::AltModifier) &&
        (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down || key->key() == Qt::Key_PageUp ||
         key->key() == Qt::Key_PageDown || key->key() == Qt::Key_Home || key->key() == Qt::Key_End))
      return true;
  }
  // Over a closed box the wheel would step to a neighbouring item, and so change the port or the
  // rate in passing.
  if (combo && event->type() == QEvent::Wheel) return true;
  return QMainWindow::eventFilter(watched, event);
}

void TBootMain::ResetButtonClick() {
  // A USB board whose bootloader is not on the open port: the next is touched into it.
  if (selection_->Touching() && !serial_.IsOpen()) {
    // While a touch is being followed the click is dropped: CommOpenButtonClick takes Following()
    // as a link to close and would break off the search for the bootloader's port.
    if (!selection_->Following()) CommOpenButtonClick();
    return;
  }
  outputs_.ClearMessages();
  session_.Reset(ResetString.toStdString());  // ours: the bytes as the settings file holds them
}

void TBootMain::LockBitButtonClick() {
  if (lockBits_) lockBits_->ShowModal();
}

void TBootMain::CommMonitorButtonClick() {
  if (monitor_) monitor_->ShowModal();
}

void TBootMain::AboutButtonClick() {
  Tabout about(this, host_.openUrl);
  about.exec();
}

// Returns false when the operator cancels, with the former file and the text box left as they
// were. The callers load the image only after true.
bool TBootMain::SelectImageFile(ImageKind kind) {
  QString chosen;
  if (host_.chooseFile) {
    chosen = host_.chooseFile(this);
  } else {
    QFileDialog dialog(this, QStringLiteral("Select File to Download"));
    const QString flash = FlashFileLists->text();
    const QString eeprom = EepromFileLists->text();
    const QString own = kind == ImageKind::Flash ? flash : eeprom;
    // If this memory has no file yet, the dialog starts beside the other memory's file: with an
    // empty EEPROM box and "/work/a.hex" for Flash it opens in "/work".
    PrepareOpenDialog(dialog, own.isEmpty() ? (kind == ImageKind::Flash ? eeprom : flash) : own);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chosen = dialog.selectedFiles().first();
  }
  if (chosen.isEmpty()) return false;
  images_.SelectFile(kind, chosen.toStdString());
  QLineEdit* box = kind == ImageKind::Flash ? FlashFileLists : EepromFileLists;
  box->setText(chosen);
  return true;
}

void TBootMain::FlashFileOpenButtonClick() {
  if (SelectImageFile(ImageKind::Flash)) {
    images_.LoadFlashHex(FileAnnouncement::Selected, session_.Tarvex().FlashEnabled(), session_.Tarvex().PageSize());
  }
}

void TBootMain::EepromFileOpenButtonClick() {
  if (SelectImageFile(ImageKind::Eeprom)) images_.LoadEepromHex(FileAnnouncement::Selected, session_.Tarvex().EepromEnabled());
}

void TBootMain::ShowMessage(MessageKind kind, const QString& text) { host_.showMessage(kind, text); }

// ---------------------------------------------------------------------------
// Outputs

void TBootMain::MessageAdded(const std::string& line) {
  auto* item = new QListWidgetItem(Q(line));
  // The zero width keeps a long line from widening the list's contents, so the text is cut with an
  // ellipsis at the view's edge. The fixed height of 15 is what setUniformItemSizes relies on.
  item->setSizeHint(QSize(0, 15));
  // A line wider than the list ends in an ellipsis; its tooltip holds it whole.
  item->setToolTip(item->text());
  Message->addItem(item);
  Message->setCurrentRow(Message->count() - 1);
  Message->scrollToBottom();
}

void TBootMain::MessagesCleared() { Message->clear(); }

void TBootMain::StatusChanged() {
  Status->setText(Q(outputs_.Status()));
  SetTextColor(Status, outputs_.StatusDefaultColor() ? statusDefaultColor_ : kRed, QPalette::Text);
}

void TBootMain::GaugeChanged() { Progress->update(); }

void TBootMain::TargetFieldChanged(TargetField field) {
  InfoFields[static_cast<int>(field)]->setText(Q(outputs_.Field(field)));
}

// ---------------------------------------------------------------------------
// Port and baud rate

int TBootMain::SelectedBaudIndex() const { return BaudRateComboBox->currentIndex(); }

// The index can come straight from the settings file, so the box takes it through SafeIndex, while
// selection_ is given the number unchanged. The blocker keeps the box's signals quiet during the
// change.
void TBootMain::SelectBaudIndex(int index) {
  const QSignalBlocker block(BaudRateComboBox);
  BaudRateComboBox->setCurrentIndex(BaudTable::SafeIndex(index));
  selection_->SetBaudIndex(index);
}

void TBootMain::ShowPortList() {
  // Refilled from code: no change handler runs, and an empty list keeps the text.
  const QSignalBlocker block(SerialPortComboBox);
  // Taken before clear(), which empties the edit field as well.
  const QString text = SerialPortComboBox->currentText();
  SerialPortComboBox->clear();
  SerialPortComboBox->addItems(selection_->Entries());
  // Row i of Descriptions belongs to row i of Entries. The tooltip role is where PortItemDelegate
  // looks for the text.
  for (int i = 0; i < selection_->Descriptions().size(); ++i)
    SerialPortComboBox->setItemData(i, selection_->Descriptions()[i], Qt::ToolTipRole);
  if (selection_->SelectedIndex() >= 0) {
    SerialPortComboBox->setCurrentIndex(selection_->SelectedIndex());
  } else {
    // Adding items to an empty combo box makes the first one current and shows its name. The
    // selection is therefore dropped first and the former text put back, so the box does not claim
    // a port that is not selected.
    SerialPortComboBox->setCurrentIndex(-1);
    SerialPortComboBox->setEditText(text);
  }
}

bool TBootMain::RefreshPortList() { return selection_->RefreshPortList(); }

// One button both opens and closes. A board being followed after a touch counts as open, so a
// second press gives up the wait. When OpenLink returns false, the caption and the Monitor button
// stay as they are.
void TBootMain::CommOpenButtonClick() {
  outputs_.ClearMessages();
  if (session_.PortOpen() || selection_->Following()) {
    CloseLink();
    RefreshPortList();
  } else if (selection_->OpenLink()) {
    CommOpenButton->setText(QStringLiteral("Serial Port Disable"));
    outputs_.AddMessage("Open Serial Port......");
    CommMonitorButton->setEnabled(true);
  }
  // Both branches arrive here, so the port is asked again: after a close it is shut and nothing is
  // loaded. With a protocol other than Tarvex the flash image is not loaded at this point.
  if (session_.PortOpen() && session_.Request().protocol == Protocol::Tarvex) {
    images_.LoadFlashHex(FileAnnouncement::Open, session_.Tarvex().FlashEnabled(), session_.Tarvex().PageSize());
  }
}

void TBootMain::SerialPortComboBoxChange() { selection_->SerialPortChanged(SerialPortComboBox->currentText()); }

void TBootMain::BaudRateComboBoxChange() {
  selection_->BaudRateChanged(BaudTable::SafeIndex(BaudRateComboBox->currentIndex()));
}

void TBootMain::CloseLink() { selection_->CloseLink(PortSelection::CloseReason::Operator); }

// Runs on the selection's LinkClosed signal, so the caption, the log and the Monitor button follow
// the link itself, whether the operator closed it or the device was removed.
void TBootMain::ShowClosedLink() {
  CommOpenButton->setText(QStringLiteral("Serial Port Enable"));
  outputs_.AddMessage("Close Serial Port......");
  CommMonitorButton->setEnabled(false);
}

void TBootMain::PortListChanged() { selection_->PortListChanged(); }

// Reverses the cast made when the items were added. With no current item currentData() is invalid
// and toInt() gives 0, so the result is then whichever protocol has the number 0.
Protocol TBootMain::SelectedProtocol() const {
  return static_cast<Protocol>(ProtocolComboBox->currentData().toInt());
}

void TBootMain::ProtocolComboBoxChange() {
  // Must come first: the Touching() tests below have to answer for the protocol just chosen, not
  // for the one before it.
  SetTouch();
  // AVR109 chosen on an open port that is not its bootloader's: the board is touched
  // into it, as an open would.
  if (selection_->Touching() && serial_.IsOpen() && selection_->FollowedPort().isEmpty() &&
      !session_.BoardRunning()) {
    // The session learns the protocol before the port is closed and opened anew, so what the open
    // leads to already runs under it. This branch returns early and does not use ChangeProtocol. A
    // board being programmed never gets here, because BoardRunning() rules it out.
    session_.SetProtocol(SelectedProtocol());
    serial_.ClosePort();
    selection_->OpenLink();
    return;
  }
  // Another protocol chosen while the board was being touched: nothing opens for it.
  if (!selection_->Touching() && selection_->Following()) CloseLink();
  session_.ChangeProtocol(SelectedProtocol());
}

void TBootMain::SetTouch() {
  // The protocol's table row decides: with touchStarted set, selection_ gets that protocol's
  // probe, otherwise nullopt, which stands for no touch. Call this after each change of the
  // protocol box, since selection_ does not look at the box itself.
  selection_->SetTouch(RowOf(SelectedProtocol()).touchStarted ? ProbeFor(SelectedProtocol()) : std::nullopt);
}

// why is written only on failure, so a caller must go by the returned value and not by whether the
// text is empty. Any line other than Dtr is pulsed as RTS.
bool TBootMain::PulseResetLine(ResetLine line, uint32_t ms, std::string& why) {
  QString reason;
  const bool pulsed = serial_.PulseLine(line == ResetLine::Dtr ? SerialLink::ControlLine::Dtr
                                                               : SerialLink::ControlLine::Rts,
                                        static_cast<int>(ms), &reason);
  if (!pulsed) why = reason.toStdString();
  return pulsed;
}

// The outcome is reported through LineReopened, once on either path, because the function returns
// nothing. A failure at 57600 with the detail "busy" reads "the port did not open again at 57600
// baud (busy)".
void TBootMain::ReopenLine(uint32_t baud) {
  if (serial_.ReopenPort(static_cast<int32_t>(baud))) {
    session_.LineReopened(true, std::string());
    return;
  }
  const QString detail = serial_.LastErrorDetail();
  session_.LineReopened(false, "the port did not open again at " + std::to_string(baud) + " baud" +
                                   (detail.isEmpty() ? std::string() : " (" + detail.toStdString() + ")"));
}

}  // namespace tarvex
