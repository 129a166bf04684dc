// The touch of a USB board's port, and the ports a board may reappear as.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>

#include <filesystem>
#include <fstream>

#include "BootloaderTouch.h"
#include "TestPty.h"

namespace tarvex {
namespace {

using test::TestPty;

class ListOf : public PortLister {
 public:
  QList<SerialPortEntry> ports;
  QList<SerialPortEntry> ListPorts() override { return ports; }
};

// The folder's character devices and the links to one, never a dot-file (a link
// being made) or anything else; then the system's ports not already among them.
TEST(PortsBeside, TheFoldersDevicesThenTheSystemsPorts) {
  char pattern[] = "/tmp/tarvex-touch-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  TestPty a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  namespace fs = std::filesystem;
  fs::create_symlink(a.Path(), dir + "/ttyACM0");
  fs::create_symlink(b.Path(), dir + "/.ttyACM1.new");
  fs::create_symlink(dir + "/gone", dir + "/ttyACM9");
  std::ofstream(dir + "/notes.txt") << "not a port";
  ListOf lister;
  lister.ports = {SerialPortEntry{"ttyS0", "/dev/ttyS0", {}, {}, {}, {}, {}},
                  SerialPortEntry{"ttyACM0", QString::fromStdString(dir + "/ttyACM0"), {}, {}, {}, {}, {}}};
  const QString named = QString::fromStdString(dir + "/ttyACM0");
  EXPECT_EQ(PortsBeside(named, lister), QStringList({named, "/dev/ttyS0"}));
  fs::remove_all(dir);
}

// The line coding the board sees is what the port holds as the host closes it.
TEST(TouchPort, LeavesThePortAt1200BaudAndSaysWhyItCannotOpenOne) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  QString why;
  ASSERT_TRUE(TouchPort(QString::fromStdString(pty.Path()), &why)) << why.toStdString();
  const int slave = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(slave, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B1200));
  ::close(slave);
  EXPECT_FALSE(TouchPort("/tmp/tarvex-no-such-port", &why));
  EXPECT_EQ(why, "No such file or directory");
}

}  // namespace
}  // namespace tarvex
