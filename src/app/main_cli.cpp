// tarvex-cli: the engine without a window, on one or many ports.
#include <QCoreApplication>

#include "Cli.h"

int main(int argc, char** argv) {
  // Qt's own event dispatcher wakes faster than the GLib one, and the command line
  // needs nothing of GLib.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tarvex"));
  return tarvex::RunCli(argc, argv);
}
