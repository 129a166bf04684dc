#include "SerialLink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "PortLock.h"

#include "LinkTestSupport.h"
#include "TestPty.h"

namespace tarvex {
namespace {

using test::LinkedEngine;
using test::RunFor;
using test::RunUntil;
using test::TestPty;

struct OpenFailureCase {
  const char* name;
  const char* text;
  SerialError kind;
};

class SerialLinkOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(SerialLinkOpenFailure, ReportsItsTextAndStaysClosed) {
  LinkedEngine e;
  QSignalSpy errors(&e.link, &SerialLink::ErrorReported);
  EXPECT_FALSE(e.link.OpenPort(QString::fromLatin1(GetParam().name), 115200));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toString(), QString::fromLatin1(GetParam().text));
  EXPECT_EQ(errors[0][2].value<SerialError>(), GetParam().kind);
  EXPECT_FALSE(e.link.HandleOpen());
  EXPECT_FALSE(e.link.Ticking());
  EXPECT_FALSE(e.engine.Ticking());
  EXPECT_FALSE(e.engine.PortOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLinkOpenFailure,
    ::testing::Values(OpenFailureCase{"/dev/tarvex-no-such-port", "Error Opening /dev/tarvex-no-such-port",
                                      SerialError::NotFound},
                      OpenFailureCase{"", "Error Opening ", SerialError::NotFound},
                      OpenFailureCase{"tarvex-no-such-port", "Error Opening tarvex-no-such-port",
                                      SerialError::NotFound},
                      OpenFailureCase{"/tmp", "Error Opening /tmp", SerialError::Other},
                      // A device that is not a serial line: its settings cannot be read.
                      OpenFailureCase{"/dev/null", "Get COMM Port Status ERROR!", SerialError::NotSerial}));

TEST(SerialLink, OpensAPtyAs8N1WithoutFlowControlAndLeavesTheFlagsToTheCaller) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  LinkedEngine e;
  QSignalSpy errors(&e.link, &SerialLink::ErrorReported);
  ASSERT_TRUE(e.link.OpenPort(QString::fromStdString(pty.Path()), 19200));
  EXPECT_EQ(errors.size(), 0);  // no RTS on a pty: not an error
  EXPECT_TRUE(e.link.Ticking());
  EXPECT_TRUE(e.engine.Ticking());
  EXPECT_FALSE(e.engine.PortOpen());
  EXPECT_FALSE(e.engine.ReadReady());

  termios t{};
  ASSERT_EQ(::tcgetattr(pty.Master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);

  // ClosePort acts only on PortOpen.
  e.link.ClosePort();
  EXPECT_TRUE(e.link.HandleOpen());
  e.engine.LinkOpened();
  e.link.ClosePort();
  EXPECT_FALSE(e.link.HandleOpen());
  EXPECT_FALSE(e.engine.PortOpen());
  EXPECT_FALSE(e.engine.ReadReady());
  EXPECT_FALSE(e.link.Ticking());
  e.link.ClosePort();  // a second close is a no-op
  EXPECT_FALSE(e.engine.PortOpen());

  // Each open reads the port afresh: the same again.
  ASSERT_TRUE(e.link.OpenPort(QString::fromStdString(pty.Path()), 19200));
  ASSERT_EQ(::tcgetattr(pty.Master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B19200);
}

TEST(SerialLink, AnswersEachRequestAsItArrivesIncludingBytesSentBeforeTheOpen) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  pty.Send({'^'});  // waiting in the line before anyone opened it
  LinkedEngine e;
  ASSERT_TRUE(e.link.OpenPort(QString::fromStdString(pty.Path()), 115200));
  e.engine.LinkOpened();

  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil(
      [&] {
        const auto more = pty.Receive(1, 0);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
      },
      2000));
  EXPECT_EQ(got, std::vector<uint8_t>({'$'}));

  // Flash not to be programmed: "(" "?" gets 0xFF 0xFF; an unknown byte is echoed.
  pty.Send({'(', '?', 'x'});
  got.clear();
  ASSERT_TRUE(RunUntil(
      [&] {
        const auto more = pty.Receive(3, 0);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 3;
      },
      2000));
  EXPECT_EQ(got, std::vector<uint8_t>({0xFF, 0xFF, 'x'}));
}

// How another process holds the line: an advisory lock, or the tty's exclusive
// mode (which root's open would pass unless the link asks for it).
enum class Hold { Flock, Exclusive };

class SerialLinkHeldPort : public ::testing::TestWithParam<Hold> {};

TEST_P(SerialLinkHeldPort, RefusesAPortHeldByAnotherProcess) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
    const bool held = fd >= 0 && (GetParam() == Hold::Flock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                                            : ::ioctl(fd, TIOCEXCL) == 0);
    const char c = held ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  LinkedEngine e;
  QSignalSpy errors(&e.link, &SerialLink::ErrorReported);
  const bool opened = e.link.OpenPort(QString::fromStdString(pty.Path()), 115200);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  EXPECT_FALSE(opened);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toString(), QString::fromStdString("Error Opening " + pty.Path()));
  EXPECT_NE(errors[0][1].toString().indexOf("held by another program"), -1) << errors[0][1].toString().toStdString();
  EXPECT_EQ(errors[0][2].value<SerialError>(), SerialError::Held);
  EXPECT_FALSE(e.link.HandleOpen());
}

// Qt's lock file, as a running program leaves it, and as an ended one does.
class QtLockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another program may have left a lock file for a pty of the same number:
    // it is not ours to remove, so take the next pty (the passed ones stay open
    // until then, so that the number changes).
    std::vector<std::unique_ptr<TestPty>> passed;
    for (int tries = 0; tries < 8 && pty == nullptr; ++tries) {
      auto candidate = std::make_unique<TestPty>();
      ASSERT_TRUE(candidate->Ok());
      const QString name = QString::fromStdString(candidate->Path()).mid(5);  // pts/N
      const QString path = QtLockFilePath(name);
      ASSERT_FALSE(path.isEmpty());
      if (QFile::exists(path)) {
        passed.push_back(std::move(candidate));
        continue;
      }
      pty = std::move(candidate);
      port = name;
      lockPath = path;
    }
    ASSERT_NE(pty, nullptr) << "every pty had a lock file left by another program";
  }
  void TearDown() override {
    if (!lockPath.isEmpty()) QFile::remove(lockPath);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  // QLockFile's format: pid, program, host.
  void WriteLock(const QString& path, pid_t pid, const QString& program, const QString& host) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("%1\n%2\n%3\n").arg(pid).arg(program, host).toUtf8());
  }
  pid_t SleepingChild() {
    child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    return child;
  }
  static pid_t EndedProcess() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
  }

  std::unique_ptr<TestPty> pty;
  QString port;
  QString lockPath;
  pid_t child = -1;
};

TEST_F(QtLockFile, HeldByARunningProgramIsAHold) {
  WriteLock(lockPath, SleepingChild(), QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
            QSysInfo::machineHostName());
  LinkedEngine e;
  QSignalSpy errors(&e.link, &SerialLink::ErrorReported);
  EXPECT_FALSE(e.link.OpenPort(QString::fromStdString(pty->Path()), 115200));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toString(), QString::fromStdString("Error Opening " + pty->Path()));
  EXPECT_EQ(errors[0][2].value<SerialError>(), SerialError::Held);
  EXPECT_NE(errors[0][1].toString().indexOf(QStringLiteral("process %1").arg(child)), -1)
      << errors[0][1].toString().toStdString();
}

TEST_F(QtLockFile, AStaleOneThisUserMayNotRemoveIsNoHold) {
  // Whoever may remove it (its owner, root) has Qt do so; the others are told
  // what it is, not that another program uses the port.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("LCK..pts_99"));
  const pid_t ended = EndedProcess();
  WriteLock(path, ended, QStringLiteral("tarvex"), QSysInfo::machineHostName());
  const SerialFailure f = ExplainLockFile(path, QStringLiteral("Permission error while locking the device"));
  EXPECT_EQ(f.kind, SerialError::StaleLock);
  EXPECT_EQ(f.detail.indexOf(QStringLiteral("another program")), -1) << f.detail.toStdString();
  EXPECT_NE(f.detail.indexOf(path), -1) << f.detail.toStdString();

  WriteLock(path, ended, QStringLiteral("tarvex"), QStringLiteral("some-other-host"));
  EXPECT_EQ(ExplainLockFile(path, QString()).kind, SerialError::Held);  // its process cannot be seen from here
}

TEST_F(QtLockFile, AStaleOneWeMayRemoveDoesNotStopTheOpen) {
  WriteLock(lockPath, EndedProcess(), QStringLiteral("tarvex"), QSysInfo::machineHostName());
  LinkedEngine e;
  EXPECT_TRUE(e.link.OpenPort(QString::fromStdString(pty->Path()), 115200));
}

INSTANTIATE_TEST_SUITE_P(Holds, SerialLinkHeldPort, ::testing::Values(Hold::Flock, Hold::Exclusive),
                         [](const ::testing::TestParamInfo<Hold>& info) {
                           return info.param == Hold::Flock ? std::string("Flock") : std::string("Exclusive");
                         });

TEST(SerialLink, AVanishedDeviceClosesThePortAndCostsNoCpu) {
  auto pty = std::make_unique<TestPty>();
  ASSERT_TRUE(pty->Ok());
  const QString path = QString::fromStdString(pty->Path());
  LinkedEngine e;
  QSignalSpy vanished(&e.link, &SerialLink::PortVanished);
  ASSERT_TRUE(e.link.OpenPort(path, 115200));
  e.engine.LinkOpened();
  RunFor(50);

  pty->Close();
  ASSERT_TRUE(RunUntil([&] { return vanished.size() > 0; }, 2000));
  EXPECT_EQ(vanished[0][0].toString(), path);
  EXPECT_FALSE(e.link.HandleOpen());
  EXPECT_FALSE(e.engine.PortOpen());
  EXPECT_FALSE(e.engine.ReadReady());
  EXPECT_FALSE(e.link.Ticking());

  // A port left open on a dead device spins; a closed one leaves the loop idle.
  const double before = test::ProcessCpuMs();
  RunFor(500);
  EXPECT_LT(test::ProcessCpuMs() - before, 100.0);
  EXPECT_EQ(vanished.size(), 1);
}

}  // namespace
}  // namespace tarvex
