/*
 * Supplies the fonts and the icon the windows share. The font functions ask for faces that may be
 * missing, and the substitution table tells Qt what to take instead, so it is filled before
 * windows are built. The icon is painted at run time and needs no image file.
 */
#include "Look.h"

#include <QPainter>
#include <QPixmap>

namespace tarvex {

QFont ArialFont(int pixelSize, bool bold) {
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

QFont CourierFont(int pixelSize) {
  QFont font(QStringLiteral("Courier New"));
  // The hint steers Qt to another fixed-pitch face when the named one is not found.
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(pixelSize);
  return font;
}

void InstallFontSubstitutes() {
  QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo")});
  QFont::insertSubstitutions(QStringLiteral("Courier New"),
                             {QStringLiteral("Liberation Mono"), QStringLiteral("Cousine"), QStringLiteral("DejaVu Sans Mono")});
  // The about box's face ("Gulim"), under its Korean and Latin names.
  const QStringList hangul{QStringLiteral("NanumGothic"), QStringLiteral("NanumBarunGothic"),
                           QStringLiteral("Noto Sans CJK KR")};
  QFont::insertSubstitutions(QStringLiteral("굴림"), hangul);
  QFont::insertSubstitutions(QStringLiteral("Gulim"), hangul);
}

}  // namespace tarvex

namespace tarvex {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The chip is laid out on a 16-unit grid, so u is 1 at 16 pixels and 3 at 48.
    const qreal u = size / 16.0;
    p.setPen(QPen(QColor(0xC0, 0xC0, 0xC0), u));
    for (int i = 0; i < 4; ++i) {
      const qreal x = (4.5 + i * 2.3) * u;
      p.drawLine(QPointF(x, 0.5 * u), QPointF(x, 15.5 * u));
    }
    // The body goes over the middle of the lines, leaving their ends as pins.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x20, 0x3A, 0x60));
    p.drawRoundedRect(QRectF(2 * u, 2.5 * u, 12 * u, 11 * u), 1.5 * u, 1.5 * u);
    p.setBrush(kLime);
    p.drawEllipse(QPointF(5 * u, 5.5 * u), 1.2 * u, 1.2 * u);
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tarvex
