#pragma once
// Draws the engine's progress gauge: a lime bar over white in a single-line
// border, the percentage text ("37%") centred on it when shown.

#include <QColor>
#include <QWidget>

#include "OutputModel.h"

namespace tarvex {

class GaugeWidget : public QWidget {
  Q_OBJECT
 public:
  explicit GaugeWidget(const Gauge& gauge, QWidget* parent = nullptr);

  // What the bar shows now, for tests and for the hint of the screenshots.
  QString Text() const;
  int FilledWidth() const;

  QColor ForeColor{0x00, 0xFF, 0x00};  // clLime
  QColor BackColor{Qt::white};

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const Gauge& gauge_;
};

}  // namespace tarvex
