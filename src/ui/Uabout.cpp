/*
 * Lays out the about box at fixed coordinates and makes labels act as links. ClickLabel turns
 * mouse events into signals, and Tabout connects them to a colour change and to opener_, the
 * function that opens a page. That function is handed in, so a caller can replace the browser, and
 * an empty one makes clicks do nothing. Version text and position are set on show, not in the
 * constructor.
 */
#include "Uabout.h"

#include <QDesktopServices>
#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Look.h"

namespace tarvex {
namespace {

// Works on a copy of the palette, so the widget's other colours stay as they are.
void SetColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  w->setPalette(p);
}

// The picture: a chip on a board with the program's name.
QPixmap Banner() {
  // The same size as Image1, so its scaled contents show the picture one to one.
  QPixmap pixmap(373, 103);
  pixmap.fill(QColor(0x1F, 0x3A, 0x5F));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 103);
  sky.setColorAt(0, QColor(0x2B, 0x55, 0x8C));
  sky.setColorAt(1, QColor(0x12, 0x25, 0x40));
  p.fillRect(pixmap.rect(), sky);
  p.setPen(QPen(QColor(0xC8, 0xA0, 0x40), 2));
  // Seven pins at x 28 to 88, ending at y 24 and starting again at 79, exactly where the chip body
  // begins and ends.
  for (int i = 0; i < 7; ++i) {
    p.drawLine(28 + i * 10, 14, 28 + i * 10, 24);
    p.drawLine(28 + i * 10, 79, 28 + i * 10, 89);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x20, 0x20, 0x20));
  p.drawRoundedRect(QRect(18, 24, 78, 55), 4, 4);
  p.setBrush(QColor(0x50, 0x50, 0x50));
  p.drawEllipse(QPoint(28, 34), 3, 3);
  p.setPen(QColor(0xE0, 0xE0, 0xE0));
  p.setFont(ArialFont(11, true));
  p.drawText(QRect(18, 24, 78, 55), Qt::AlignCenter, QStringLiteral("ATmega"));
  p.setPen(Qt::white);
  p.setFont(ArialFont(34, true));
  p.drawText(QRect(116, 12, 250, 50), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Tarvex"));
  p.setFont(ArialFont(13));
  p.setPen(QColor(0xB0, 0xD0, 0xF0));
  p.drawText(QRect(118, 58, 250, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("AVR serial boot loader"));
  return pixmap;
}

}  // namespace

UrlOpener SystemUrlOpener() {
  return [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
  // A press with any button is reported here, while Clicked needs the left one.
  emit Pressed();
  QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to the label that took the press, even if the pointer has moved off. The
  // rectangle test lets the user cancel a click by dragging away.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Clicked();
  QLabel::mouseReleaseEvent(event);
}

void ClickLabel::leaveEvent(QEvent* event) {
  emit Left();
  QLabel::leaveEvent(event);
}

Tabout::Tabout(QWidget* mainWindow, UrlOpener opener) : QDialog(mainWindow), opener_(std::move(opener)) {
  setObjectName(QStringLiteral("about"));
  setWindowTitle(QStringLiteral("프로그램 정보"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  QFont font(QStringLiteral("굴림"));
  font.setPixelSize(12);
  setFont(font);
  setFixedSize(400, 500);

  // Each child is owned by the panel or the dialog it is created with, so the raw pointers need no
  // delete.
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  panel->setGeometry(6, 6, 388, 440);

  // A placeholder until showEvent puts in the real version.
  Label1 = new QLabel(QStringLiteral("Tarvex V?.??"), panel);
  Label1->setObjectName(QStringLiteral("Label1"));
  QFont big = font;
  big.setPixelSize(19);
  big.setBold(true);
  Label1->setFont(big);
  SetColor(Label1, Qt::black);
  Label1->setGeometry(12, 14, 356, 28);

  Image1 = new ClickLabel(panel);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setPixmap(Banner());
  Image1->setScaledContents(true);
  Image1->setGeometry(7, 52, 373, 103);
  Image1->setCursor(Qt::PointingHandCursor);

  Label5 = new QLabel(QStringLiteral("1) AVR 부트로더 프로그램입니다."), panel);
  Label5->setObjectName(QStringLiteral("Label5"));
  Label5->setGeometry(16, 176, 350, 22);

  Label12 = new ClickLabel(QString::fromLatin1(kSecondPageUrl), panel);
  Label12->setObjectName(QStringLiteral("Label12"));
  QFont link = font;
  link.setPixelSize(13);
  link.setBold(true);
  Label12->setFont(link);
  SetColor(Label12, kBlue);
  Label12->setCursor(Qt::PointingHandCursor);
  Label12->setGeometry(16, 214, 350, 22);

  auto* line = new QFrame(panel);
  line->setObjectName(QStringLiteral("Panel2"));
  line->setFrameShape(QFrame::Panel);
  line->setFrameShadow(QFrame::Sunken);
  line->setGeometry(10, 420, 368, 3);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  // Enter closes the box through this button.
  OKButton->setDefault(true);
  OKButton->setGeometry(160, 458, 80, 30);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  connect(Label12, &ClickLabel::Clicked, this, &Tabout::Label12Click);
  // Nothing restores the colour on release, so a clicked link stays red until the pointer leaves
  // it.
  connect(Label12, &ClickLabel::Pressed, this, [this] { SetColor(Label12, kRed); });  // Label12MouseDown
  connect(Label12, &ClickLabel::Left, this, [this] { SetColor(Label12, kBlue); });    // Label12MouseLeave
  connect(Image1, &ClickLabel::Clicked, this, &Tabout::Image1Click);
}

void Tabout::showEvent(QShowEvent* event) {
  Label1->setText(QString::fromLatin1(kVersionCaption));
  // Centres the box over the main window: with that centre at (700, 400), a 400 by 500 box goes to
  // (501, 151). Without a parent the window system chooses the place.
  if (QWidget* main = parentWidget()) move(main->frameGeometry().center() - rect().center());
  QDialog::showEvent(event);
}

void Tabout::Label12Click() {
  // Calling an empty std::function throws, hence the test.
  if (opener_) opener_(QUrl(QString::fromLatin1(kSecondPageUrl)));
}

void Tabout::Image1Click() {
  if (opener_) opener_(QUrl(QString::fromLatin1(kFirstPageUrl)));
}

}  // namespace tarvex
