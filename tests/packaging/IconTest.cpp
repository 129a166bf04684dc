// The installed icon (packaging/icons/tarvex.svg) against the one the window draws.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Look.h"

namespace {

QImage FromSvg(int size) {
  QSvgRenderer svg(QStringLiteral(TARVEX_ICON_SVG));
  EXPECT_TRUE(svg.isValid());
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter);
  return image;
}

// Largest difference of one channel, and the share of pixels off by more than a
// rounding step of the two painters.
struct Difference {
  int largest = 0;
  double offShare = 0;
};

Difference Compare(const QImage& a, const QImage& b) {
  Difference d;
  int off = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y);
      const QColor q = b.pixelColor(x, y);
      const int most = std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                                 std::abs(p.blue() - q.blue()), std::abs(p.alpha() - q.alpha())});
      d.largest = std::max(d.largest, most);
      if (most > 8) ++off;
    }
  }
  d.offShare = double(off) / (a.width() * a.height());
  return d;
}

TEST(Icon, SvgDrawsWhatTheWindowDraws) {
  const QIcon drawn = tarvex::ProgramIcon();
  for (int size : {16, 32, 48, 64}) {
    SCOPED_TRACE(size);
    const QImage window = drawn.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(window.size(), QSize(size, size));
    const Difference d = Compare(FromSvg(size), window);
    // Antialiased edges may round apart; a moved or recoloured shape does not stay under this.
    EXPECT_LT(d.offShare, 0.02) << "largest channel difference " << d.largest;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
