/*
 * Shows the lock modes as radio groups and hands each pick to the session at once, so closing the
 * form neither confirms nor undoes anything. RadioGroup numbers its buttons by position and
 * signals the one that becomes checked. The handlers in TLockBits take the session's current
 * choice, change one field and store it back. The form is built once and can be shown repeatedly,
 * keeping its selection.
 */
#include "Ulockbits.h"

#include <QFrame>
#include <QRadioButton>
#include <QVBoxLayout>

#include "LockBits.h"
#include "Look.h"

namespace tarvex {
namespace {

// The array length is a template parameter, so tables of different lengths share this code. Each
// view's length is passed along because a string_view need not end in a null character.
template <size_t N>
QStringList Items(const std::array<std::string_view, N>& texts) {
  QStringList list;
  for (std::string_view t : texts) list << QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
  return list;
}

}  // namespace

RadioGroup::RadioGroup(const QString& name, const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent) {
  setObjectName(name);
  setFont(ArialFont(kCaptionPx));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(2);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    button->setObjectName(name + QStringLiteral("Item%1").arg(i));
    button->setFont(ArialFont(kControlPx));
    // The id is the item's position, which makes checkedId() the item index, or -1 while nothing
    // is checked.
    buttons_.addButton(button, i);
    layout->addWidget(button);
  }
  connect(&buttons_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    // A switch from item 0 to item 2 toggles both buttons. Just the one that became checked is
    // passed on, so listeners get a single signal with 2.
    if (checked) emit ItemIndexChanged(id);
  });
}

void RadioGroup::SetItemIndex(int index) {
  // An index without a button is ignored, and choosing the item already checked emits nothing.
  if (QAbstractButton* b = buttons_.button(index)) b->setChecked(true);
}

TLockBits::TLockBits(Session& session, QWidget* mainWindow) : QDialog(mainWindow), session_(session) {
  setObjectName(QStringLiteral("LockBits"));
  setWindowTitle(QStringLiteral("BootLoader Lock Bits to be program"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFont(ArialFont(kControlPx));

  auto* outer = new QVBoxLayout(this);
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Raised);
  auto* panelLayout = new QVBoxLayout(panel);
  ModeRadioGroup = new RadioGroup(QStringLiteral("ModeRadioGroup"), QStringLiteral("Mode"), Items(kMemoryLockItems), panel);
  // Display only: the operator cannot change this group, and its index is not sent to the session.
  ModeRadioGroup->setEnabled(false);
  ApplicationRadioGroup = new RadioGroup(QStringLiteral("ApplicationRadioGroup"),
                                         QStringLiteral("Application Protection Modes (BLB0 mode)"),
                                         Items(kApplicationLockItems), panel);
  BootLoaderRadioGroup = new RadioGroup(QStringLiteral("BootLoaderRadioGroup"),
                                        QStringLiteral("Boot Loader Protection Modes (BLB1 mode)"),
                                        Items(kBootLoaderLockItems), panel);
  panelLayout->addWidget(ModeRadioGroup);
  panelLayout->addWidget(ApplicationRadioGroup);
  panelLayout->addWidget(BootLoaderRadioGroup);
  outer->addWidget(panel);

  CloseBitBtn = new QPushButton(QStringLiteral("Close"), this);
  CloseBitBtn->setObjectName(QStringLiteral("CloseBitBtn"));
  CloseBitBtn->setFont(ArialFont(kCaptionPx));
  CloseBitBtn->setAutoDefault(false);
  CloseBitBtn->setMinimumWidth(90);
  outer->addWidget(CloseBitBtn, 0, Qt::AlignRight);
  connect(CloseBitBtn, &QPushButton::clicked, this, &TLockBits::CloseBitBtnClick);

  connect(ApplicationRadioGroup, &RadioGroup::ItemIndexChanged, this,
          [this](int index) {
            // The choice is read afresh each time, so changing the application mode keeps the boot
            // loader mode picked earlier.
            LockSelection choice = session_.Request().lockChoice;
            choice.application = index;
            session_.SetLockChoice(choice);
          });
  connect(BootLoaderRadioGroup, &RadioGroup::ItemIndexChanged, this,
          [this](int index) {
            LockSelection choice = session_.Request().lockChoice;
            choice.bootLoader = index;
            session_.SetLockChoice(choice);
          });
  // Comes after the connections, so that selecting item 0 in both groups also reaches the session.
  FormCreate();
  // The size hint is right only once all items and fonts are in place.
  setFixedSize(sizeHint());
}

void TLockBits::FormCreate() {
  ModeRadioGroup->SetItemIndex(0);
  ApplicationRadioGroup->SetItemIndex(0);
  BootLoaderRadioGroup->SetItemIndex(0);
}

int TLockBits::ShowModal() {
  if (QWidget* main = parentWidget()) {
    const QSize size = frameSize().isValid() ? frameSize() : sizeHint();
    // Half the form's size is taken off the main window's centre to get the top left corner.
    move(main->frameGeometry().center() - QPoint(size.width() / 2, size.height() / 2));
  }
  return exec();
}

}  // namespace tarvex
