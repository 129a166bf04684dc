/*
 * Paints a framed percentage bar straight from a gauge held by reference, so the gauge must
 * outlive the widget and whoever changes it must call update().
 */
#include "GaugeWidget.h"

#include <QPainter>

namespace tarvex {

GaugeWidget::GaugeWidget(const Gauge& gauge, QWidget* parent) : QWidget(parent), gauge_(gauge) {
  // paintEvent fills the whole rectangle, so Qt need not erase it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QString GaugeWidget::Text() const {
  return gauge_.ShowText() ? QString::fromStdString(gauge_.PercentText()) : QString();
}

int GaugeWidget::FilledWidth() const {
  // The border takes one pixel on each side: a width of 380 leaves 378, and 50 on a 0 to 100 gauge
  // fills 189.
  const int inner = width() - 2;
  const qint64 span = qint64(gauge_.MaxValue()) - gauge_.MinValue();
  if (span <= 0 || inner <= 0) return 0;
  return static_cast<int>(qint64(inner) * (gauge_.Progress() - gauge_.MinValue()) / span);
}

void GaugeWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect outer = rect();
  p.fillRect(outer, BackColor);
  p.setPen(QColor(Qt::black));
  p.drawRect(outer.adjusted(0, 0, -1, -1));
  const QRect inner = outer.adjusted(1, 1, -1, -1);
  p.fillRect(QRect(inner.left(), inner.top(), FilledWidth(), inner.height()), ForeColor);
  const QString text = Text();
  if (!text.isEmpty()) {
    p.setPen(QColor(Qt::black));
    p.drawText(inner, Qt::AlignCenter, text);
  }
}

}  // namespace tarvex
