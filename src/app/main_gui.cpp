// tarvex: the desktop window.

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "Look.h"
#include "Ulockbits.h"
#include "Umain.h"
#include "Umonitor.h"
#include "TarvexVersion.h"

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

void SetUpOptions(QCommandLineParser& parser) {
  parser.setApplicationDescription(QStringLiteral(
      "Programs AVR chips that carry the serial bootloader, in a window.\n"
      "Qt's own options (-platform, -style, ...) are taken as well."));
  // Not addHelpOption(): its --help-all would need the window system's options.
  parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                      QStringLiteral("Print this help and exit.")));
  parser.addOption(QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                      QStringLiteral("Print the version and exit.")));
}

// --help and --version are answered before any window system is asked for, so
// they work with no display.
std::optional<int> AnswerBeforeWindow(int argc, char** argv) {
  if (argc < 1) return std::nullopt;
  // The usage line names the program, not the path it was started by.
  std::vector<char*> args(argv, argv + argc);
  char name[] = "tarvex";
  args[0] = name;
  int count = argc;
  QCoreApplication core(count, args.data());
  QCoreApplication::setApplicationName(QStringLiteral("tarvex"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TARVEX_VERSION));
  QCommandLineParser parser;
  SetUpOptions(parser);
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(QStringLiteral("help"))) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    return 0;
  }
  if (parser.isSet(QStringLiteral("version"))) {
    std::printf("tarvex %s\n", TARVEX_VERSION);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> answered = AnswerBeforeWindow(argc, argv)) return *answered;
  TarvexApplication app(argc, argv);
  {
    // Qt has taken its own options out by now; what is left must be ours.
    QCommandLineParser parser;
    SetUpOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
      std::fprintf(stderr, "tarvex: %s\nTry tarvex --help.\n", qPrintable(parser.errorText()));
      return 2;
    }
  }
  try {
    QApplication::setApplicationName(QStringLiteral("tarvex"));
    QApplication::setWindowIcon(tarvex::ProgramIcon());
    tarvex::InstallFontSubstitutes();

    tarvex::TBootMain bootMain;
    tarvex::TLockBits lockBits(bootMain.BoardSession(), &bootMain);
    tarvex::TCommMonitor commMonitor(bootMain.BoardSession(), &bootMain);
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
