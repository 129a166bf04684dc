/*
 * Checks how a remembered port name and a baud index become an open link, and what ends that link.
 * Fake listers supply the port lists, so a test plugs or pulls a device by changing the list and
 * then calling RefreshPortList, PortListChanged or Poll. Tests that need a real open run on a
 * pseudo-terminal, where the link, the selection and the lister share one fixture. The rest covers
 * the baud table, the order in which ports are offered, the comparison of names by device, and the
 * watcher that reports list changes.
 */
#include "PortSelection.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "LinkTestSupport.h"
#include "PortWatcher.h"
#include "TestPty.h"

namespace tarvex {
namespace {

using test::LinkedEngine;
using test::TestPty;

// The list is built from names at each call, so a test can change names after the selection or
// watcher has been built and the next listing shows it.
class FakeLister : public PortLister {
 public:
  QStringList names;
  QList<SerialPortEntry> ListPorts() override {
    QList<SerialPortEntry> ports;
    // The first two fields are the port name and its device path. One string serves as both, so a
    // bare name and a full pty path go through unchanged.
    for (const QString& n : names) ports.append(SerialPortEntry{n, n, {}, {}, {}, {}, {}});
    return ports;
  }
};

// The twelve items keep their indices (settings files hold them); the firmware's rates follow.
TEST(BaudTable, HasItsItemsAndFallsBackToItem4) {
  EXPECT_EQ(BaudTable::Items(), QStringList({"110bps", "150bps", "300bps", "600bps", "1200bps", "2400bps",
                                             "4800bps", "9600bps", "19200bps", "38400bps", "57600bps",
                                             "115200bps", "250000bps", "500000bps", "1000000bps"}));
  EXPECT_EQ(BaudTable::Rate(0), 110);
  EXPECT_EQ(BaudTable::Rate(11), 115200);
  // One below the range, the first index past its end, and one far beyond: a bad index gives item
  // 4's rate, 1200.
  for (int bad : {-1, BaudTable::kCount, 99}) EXPECT_EQ(BaudTable::Rate(bad), 1200) << bad;
  // The way back has no fallback: a rate outside the table yields no index, where a bad index
  // yields a rate.
  EXPECT_EQ(BaudTable::IndexOf(19200), 8);
  EXPECT_FALSE(BaudTable::IndexOf(1234).has_value());
}

// found is what RefreshPortList returns: whether portName was in the list. When it was not, the
// first entry is selected and its name replaces the remembered one.
struct RefreshCase {
  const char* what;
  QStringList listed;
  QString portName;
  bool found;
  int selected;
  QString portNameAfter;
};

class RefreshPortListChoice : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(RefreshPortListChoice, SelectsTheRememberedPortOrTheFirst) {
  const RefreshCase& c = GetParam();
  FakeLister lister;
  lister.names = c.listed;
  LinkedEngine e;
  PortSelection selection(lister, e.link);
  selection.PortName = c.portName;
  selection.SetBaudIndex(8);
  EXPECT_EQ(selection.RefreshPortList(), c.found);
  EXPECT_EQ(selection.Entries(), c.listed);
  EXPECT_EQ(selection.SelectedIndex(), c.selected);
  EXPECT_EQ(selection.PortName, c.portNameAfter);
  EXPECT_EQ(selection.BaudRate, 19200);
}

// The match is exact: "ttyusb0" misses "ttyUSB0", so index 0 is taken and PortName becomes
// "ttyS0". Of two equal names the first wins, hence index 0 for the doubled COM3.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshPortListChoice,
    ::testing::Values(RefreshCase{"exact", {"ttyS0", "ttyUSB0"}, "ttyUSB0", true, 1, "ttyUSB0"},
                      RefreshCase{"case differs", {"ttyS0", "ttyUSB0"}, "ttyusb0", false, 0, "ttyS0"},
                      RefreshCase{"not listed", {"COM1", "COM3"}, "COM7", false, 0, "COM1"},
                      RefreshCase{"first of duplicates", {"COM3", "COM3"}, "COM3", true, 0, "COM3"}));

// With nothing to fall back to, the remembered name must survive, so that the port is found again
// once it is listed.
TEST(PortSelection, AnEmptyListChangesNothing) {
  FakeLister lister;
  LinkedEngine e;
  PortSelection selection(lister, e.link);
  selection.PortName = "COM3";
  QSignalSpy notices(&selection, &PortSelection::Notice);
  EXPECT_FALSE(selection.RefreshPortList());
  EXPECT_EQ(selection.PortName, "COM3");
  EXPECT_EQ(selection.BaudRate, 0);
  EXPECT_EQ(selection.SelectedIndex(), -1);
  EXPECT_EQ(notices.size(), 0);
}

// PortName starts out empty and so matches entry 0. The refresh counts as found, yet the notice
// still goes out.
TEST(PortSelection, AnEmptyPortNameAsksToCheckThePort) {
  FakeLister lister;
  lister.names = {"", "COM3"};
  LinkedEngine e;
  PortSelection selection(lister, e.link);
  QSignalSpy notices(&selection, &PortSelection::Notice);
  EXPECT_TRUE(selection.RefreshPortList());  // the empty PortName matches the empty entry
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices[0][0].toString(), "No fine port...... Please check port!");
}

TEST(PortSelection, OutOfRangeBaudIndexFallsBackToItem4) {
  FakeLister lister;
  lister.names = {"COM1"};
  LinkedEngine e;
  PortSelection selection(lister, e.link);
  selection.SetBaudIndex(42);
  EXPECT_EQ(selection.BaudIndex(), 4);
  selection.RefreshPortList();
  EXPECT_EQ(selection.BaudRate, 1200);
}

// A link open on a real pty, listed under its full path.
class PortSelectionOnPty : public ::testing::Test {
 protected:
  // PortName is set before the refresh, which would otherwise fall back to "ttyS0" and leave
  // OpenLink with the wrong port. Index 11 is 115200.
  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    path = QString::fromStdString(pty.Path());
    lister.names = {"ttyS0", path};
    selection.PortName = path;
    // Records each wait in place of sleeping, so the reopen tests run at once and can check the
    // 500 ms asked for.
    selection.Pause = [this](int ms) { pauses.push_back(ms); };
    selection.SetBaudIndex(11);
    selection.RefreshPortList();
    ASSERT_TRUE(selection.OpenLink());
    ASSERT_TRUE(e.link.IsOpen());
  }

  TestPty pty;
  QString path;
  FakeLister lister;
  LinkedEngine e;
  // Declared after lister and e because it is constructed from both; members are built in order of
  // declaration and destroyed in reverse.
  PortSelection selection{lister, e.link};
  std::vector<int> pauses;
};

// The open port moves from index 1 to index 0 when "ttyS0" goes: the selection follows the name,
// not the position.
TEST_F(PortSelectionOnPty, AnUnrelatedDeviceChangeLeavesThePortOpen) {
  QSignalSpy closed(&selection, &PortSelection::LinkClosed);
  lister.names = {path, "ttyACM0"};
  selection.PortListChanged();
  EXPECT_TRUE(e.link.IsOpen());
  EXPECT_EQ(closed.size(), 0);
  EXPECT_EQ(selection.SelectedIndex(), 0);
}

TEST_F(PortSelectionOnPty, RemovalClosesTheLinkAndItsReturnNeverReopensIt) {
  QSignalSpy closed(&selection, &PortSelection::LinkClosed);
  lister.names = {"ttyS0"};
  selection.PortListChanged();
  EXPECT_FALSE(e.link.IsOpen());
  EXPECT_FALSE(e.link.HandleOpen());
  ASSERT_EQ(closed.size(), 1);
  EXPECT_EQ(closed[0][0].value<PortSelection::CloseReason>(), PortSelection::CloseReason::PortRemoved);
  EXPECT_EQ(selection.PortName, "ttyS0");  // the first remaining port

  // The device comes back: listed and selectable again, but nothing opens by itself.
  selection.PortName = path;
  // The removal had moved PortName to "ttyS0", so the test has put path back by hand. The
  // selection then finds it at index 1, while the link stays closed and no second LinkClosed
  // comes.
  lister.names = {"ttyS0", path};
  selection.PortListChanged();
  EXPECT_EQ(selection.SelectedIndex(), 1);
  EXPECT_FALSE(e.link.IsOpen());
  EXPECT_FALSE(e.link.HandleOpen());
  EXPECT_EQ(closed.size(), 1);
}

// Unlike a removal that leaves "ttyS0" behind, there is no other entry to move to: the link closes
// but the name stays.
TEST_F(PortSelectionOnPty, RemovalOfTheLastPortKeepsItsName) {
  lister.names = {};
  selection.PortListChanged();
  EXPECT_FALSE(e.link.IsOpen());
  EXPECT_EQ(selection.PortName, path);
}

// The failure shows twice: the link reports the open error, and the selection reports LinkClosed
// with ReopenFailed. PortName keeps the new name although it did not open.
TEST_F(PortSelectionOnPty, AFailedReopenAfterAPortChangeClosesTheLinkState) {
  QSignalSpy closed(&selection, &PortSelection::LinkClosed);
  QSignalSpy errors(&e.link, &SerialLink::ErrorReported);
  lister.names = {"/dev/tarvex-gone"};
  selection.SerialPortChanged("/dev/tarvex-gone");
  EXPECT_EQ(pauses, std::vector<int>({500}));
  EXPECT_EQ(selection.PortName, "/dev/tarvex-gone");
  EXPECT_FALSE(e.link.IsOpen());
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0][0].toString(), "Error Opening /dev/tarvex-gone");
  ASSERT_EQ(closed.size(), 1);
  EXPECT_EQ(closed[0][0].value<PortSelection::CloseReason>(), PortSelection::CloseReason::ReopenFailed);
}

TEST_F(PortSelectionOnPty, ARateChangeReopensAtTheNewRateOnlyWhenOpen) {
  selection.BaudRateChanged(7);
  EXPECT_EQ(pauses, std::vector<int>({500}));
  EXPECT_TRUE(e.link.IsOpen());
  EXPECT_EQ(selection.BaudRate, 9600);
  // On Linux the master side reads the line settings of the terminal side, so this shows the rate
  // the reopened port really has.
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.Master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B9600);

  // On a closed link the new rate is only stored: index 42 gives 1200, and nothing is opened.
  selection.CloseLink();
  selection.BaudRateChanged(42);  // out of range: item 4
  EXPECT_EQ(selection.BaudRate, 1200);
  EXPECT_FALSE(e.link.IsOpen());
  EXPECT_FALSE(e.link.HandleOpen());
}

TEST(PortOrder, TheLikelyBoardComesFirstAndLegacyPortsLast) {
  // The optional id fills both id fields at the end of the entry; without it both stay empty.
  const auto entry = [](const char* name, std::optional<quint16> vid = std::nullopt) {
    SerialPortEntry e{name, QStringLiteral("/dev/") + name, {}, {}, {}, vid, vid};
    return e;
  };
  // The input is shuffled on purpose. "rfcomm0", alone in having ids, goes from last to first, and
  // numbers count by value: "ttyUSB2" precedes "ttyUSB10", which plain text order would reverse.
  QList<SerialPortEntry> ports = {entry("ttyS0"),    entry("ttyS10"),  entry("ttyS2"),  entry("ttyAMA0"),
                                  entry("ttyUSB10"), entry("ttyACM0"), entry("ttyUSB2"), entry("rfcomm0", 0x0a12)};
  OrderForOperator(ports);
  QStringList names;
  for (const SerialPortEntry& e : ports) names << e.portName;
  EXPECT_EQ(names, QStringList({"rfcomm0", "ttyACM0", "ttyUSB2", "ttyUSB10", "ttyAMA0", "ttyS0", "ttyS2", "ttyS10"}));
}

// Hands out whole entries, for tests that need descriptions and ids, which FakeLister leaves
// empty.
class EntryLister : public PortLister {
 public:
  QList<SerialPortEntry> ports;
  QList<SerialPortEntry> ListPorts() override { return ports; }
};

TEST(PortOrder, AFirstStartWithNoRememberedPortSelectsTheUsbAdapterWithItsDescription) {
  EntryLister lister;
  lister.ports = {SerialPortEntry{"ttyS0", "/dev/ttyS0", {}, {}, {}, {}, {}},
                  SerialPortEntry{"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART", {}, {}, 0x0403, 0x6001}};
  // The selection keeps the lister's order, so the sorting has to happen here; without it "ttyS0"
  // would be first and be selected.
  OrderForOperator(lister.ports);
  LinkedEngine e;
  PortSelection selection(lister, e.link);
  selection.RefreshPortList();
  EXPECT_EQ(selection.PortName, "ttyUSB0");
  EXPECT_EQ(selection.Entries(), QStringList({"ttyUSB0", "ttyS0"}));
  EXPECT_EQ(selection.Descriptions(), QStringList({"FT232R USB UART", ""}));
}

TEST(PortDevice, NamesAreComparedByTheDeviceTheyOpen) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  const QString path = QString::fromStdString(pty.Path());  // /dev/pts/N
  // Drops the five characters of "/dev/", giving the short form a user may type or a lister may
  // return.
  const QString shortName = path.mid(5);                   // pts/N
  EXPECT_EQ(PortDevicePath(shortName), path);
  EXPECT_EQ(PortDevicePath(path), path);
  EXPECT_EQ(PortDevicePath("ttyUSB0"), "/dev/ttyUSB0");  // absent: the name it would open
  EXPECT_TRUE(SamePortDevice(path, shortName));
  EXPECT_TRUE(SamePortDevice("/dev/../dev/" + shortName, path));

  QTemporaryDir dir;
  const QString link = dir.filePath("board");
  // A symbolic link has a wholly different name, so only resolving it to its target can make the
  // two equal.
  ASSERT_TRUE(QFile::link(path, link));  // as /dev/serial/by-id/... are
  EXPECT_TRUE(SamePortDevice(link, shortName));

  TestPty other;
  ASSERT_TRUE(other.Ok());
  EXPECT_FALSE(SamePortDevice(path, QString::fromStdString(other.Path())));
  EXPECT_FALSE(SamePortDevice("ttyUSB0", "ttyUSB1"));
}

// Poll compares with the list last seen, starting from the one at Start. Of the two polls after
// "ttyUSB0" appears only the first signals, and a removal signals just as an arrival does.
TEST(PortWatcher, PollingSignalsOnlyWhenTheListChanges) {
  FakeLister lister;
  lister.names = {"ttyS0"};
  PortWatcher watcher(&lister);
  QSignalSpy changed(&watcher, &PortWatcher::PortsMayHaveChanged);
  EXPECT_EQ(watcher.Start(true), PortWatcher::Mode::Polling);
  watcher.Poll();
  EXPECT_EQ(changed.size(), 0);
  lister.names = {"ttyS0", "ttyUSB0"};
  watcher.Poll();
  watcher.Poll();
  EXPECT_EQ(changed.size(), 1);
  lister.names = {"ttyUSB0"};
  watcher.Poll();
  EXPECT_EQ(changed.size(), 2);
}

// Which mode Start picks depends on the machine, so the test only requires that it is not Stopped.
TEST(PortWatcher, FindsAWayToWatchOnThisMachine) {
  PortWatcher watcher;
  const PortWatcher::Mode mode = watcher.Start();
  EXPECT_NE(mode, PortWatcher::Mode::Stopped);
  watcher.Stop();
  EXPECT_EQ(watcher.CurrentMode(), PortWatcher::Mode::Stopped);
}

}  // namespace
}  // namespace tarvex
