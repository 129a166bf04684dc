// tarvex-cli: the engine without a window, on one or many ports.
#include <QCoreApplication>

#include "Cli.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("tarvex"));
  return tarvex::RunCli(argc, argv);
}
