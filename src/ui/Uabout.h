#pragma once
// The about box: the version, a picture and a link, each opening a web page.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <functional>

#include "TarvexVersion.h"

namespace tarvex {

inline constexpr const char* kVersionCaption = "Tarvex V" TARVEX_VERSION;
// The pages the picture and the link open.
inline constexpr const char* kFirstPageUrl = "https://www.microchip.com/en-us/products/microcontrollers/8-bit-mcus/avr-mcus";
inline constexpr const char* kSecondPageUrl = "https://www.nongnu.org/avr-libc/";

// How a page is opened; the default asks the system's browser. A failure is not reported.
using UrlOpener = std::function<void(const QUrl&)>;
UrlOpener SystemUrlOpener();

class ClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void Pressed();
  void Clicked();
  void Left();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

class Tabout : public QDialog {
  Q_OBJECT
 public:
  Tabout(QWidget* mainWindow, UrlOpener opener = SystemUrlOpener());

  QLabel* Label1 = nullptr;
  ClickLabel* Image1 = nullptr;
  QLabel* Label5 = nullptr;
  ClickLabel* Label12 = nullptr;
  QPushButton* OKButton = nullptr;

  void Label12Click();
  void Image1Click();
  // Esc presses OK too: the box always closes with the OK result.
  void reject() override { accept(); }

 protected:
  void showEvent(QShowEvent* event) override;  // FormShow

 private:
  UrlOpener opener_;
};

}  // namespace tarvex
