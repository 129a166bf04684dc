// tarvex: the desktop window.

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "Look.h"
#include "Ulockbits.h"
#include "Umain.h"
#include "Umonitor.h"

namespace {

// The last resort: what escapes the message loop is shown in the standard error
// box, titled with the application's title.
void ShowException(const QString& text) {
  QMessageBox::critical(nullptr, QString::fromLatin1(tarvex::kApplicationTitle), text);
}

// Exceptions thrown from a handler reach the loop here.
class TarvexApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
      ShowException(QString());
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  TarvexApplication app(argc, argv);
  try {
    QApplication::setApplicationName(QStringLiteral("tarvex"));
    QApplication::setWindowIcon(tarvex::ProgramIcon());
    tarvex::InstallFontSubstitutes();

    tarvex::TBootMain bootMain;
    tarvex::TLockBits lockBits(bootMain.ProtocolEngine(), &bootMain);
    tarvex::TCommMonitor commMonitor(bootMain.ProtocolEngine(), &bootMain);
    bootMain.SetForms(&lockBits, &commMonitor);
    bootMain.show();
    QApplication::exec();
  } catch (const std::exception& e) {
    ShowException(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ShowException(QString());
  }
  return 0;
}
