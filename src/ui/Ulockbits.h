#pragma once
// The lock-bit form: the boot lock protection modes the operator chooses. Its
// choices go straight to the engine's LockChoice, so a lock-bit request that
// arrives while the form is open uses the selection of that moment.

#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QPushButton>
#include <QStringList>

#include "Session.h"

namespace tarvex {

// A group box of radio buttons with the selected item's index.
class RadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  RadioGroup(const QString& name, const QString& caption, const QStringList& items, QWidget* parent);
  int ItemIndex() const { return buttons_.checkedId(); }
  void SetItemIndex(int index);

 signals:
  void ItemIndexChanged(int index);

 private:
  QButtonGroup buttons_;
};

class TLockBits : public QDialog {
  Q_OBJECT
 public:
  TLockBits(Session& session, QWidget* mainWindow);

  RadioGroup* ModeRadioGroup = nullptr;
  RadioGroup* ApplicationRadioGroup = nullptr;
  RadioGroup* BootLoaderRadioGroup = nullptr;
  QPushButton* CloseBitBtn = nullptr;

  void FormCreate();
  void CloseBitBtnClick() { close(); }
  // Centred over the main window, then shown modally.
  int ShowModal();

 private:
  Session& session_;
};

}  // namespace tarvex
