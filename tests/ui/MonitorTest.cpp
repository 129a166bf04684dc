// The communication monitor over an engine whose port records every write.

#include <QApplication>
#include <algorithm>
#include <QClipboard>
#include <QMimeData>
#include <QTest>

#include "Session.h"
#include "ImageFiles.h"
#include "Look.h"
#include "Umonitor.h"

using namespace tarvex;

namespace {

class RecordingPort : public BytePort {
 public:
  int Read(uint8_t* buffer, uint32_t maxBytes) override {
    // A request is clamped to what is queued, so an empty queue gives 0. The bytes handed over are
    // then removed, so the next read goes on where this one stopped.
    const int n = std::min<int>(static_cast<int>(maxBytes), incoming.size());
    std::copy(incoming.constBegin(), incoming.constBegin() + n, buffer);
    incoming.remove(0, n);
    return n;
  }
  bool WriteByte(uint8_t byte) override {
    written.append(static_cast<char>(byte));
    return true;
  }
  void ClearError() override {}
  QByteArray incoming;
  QByteArray written;
};

class FixedClock : public Clock {
 public:
  // Time stands still, so nothing measured with this clock ever elapses during a test.
  uint32_t NowMs() override { return 0; }
};

// The session's other needs, unused here: no timer fires, no line is pulsed.
class NoTimer : public LinkTimer {
 public:
  void Arm(uint32_t) override {}
  void Cancel() override {}
};
class NoHost : public SessionHost {
 public:
  bool PulseResetLine(ResetLine, uint32_t, std::string&) override { return false; }
  uint32_t LineBaud() const override { return 115200; }
  void ReopenLine(uint32_t) override {}
};

}  // namespace

// Qt Test runs each private slot as a test, with init and cleanup around every one and around
// every row of a _data slot. Receive and Send are kept out of the slots because they are helpers,
// not tests.
class TCommMonitorTest : public QObject {
  Q_OBJECT

  RecordingPort port;
  FixedClock clock;
  // The order of these members matters. ImageFiles is initialised with outputs, so outputs comes
  // first. Destruction runs in reverse, so the monitor goes before the engine it was built on, and
  // the engine before the port, timer, clock and host it was given.
  OutputModel outputs;
  ImageFiles images{outputs};
  NoTimer timer;
  NoHost host;
  std::unique_ptr<Session> engine;
  std::unique_ptr<TCommMonitor> monitor;

  void Receive(const QByteArray& bytes) {
    // This goes straight to the form, past the port and the session. The cast keeps a byte such as
    // 0xFF at 255 where char is signed.
    for (char c : bytes) monitor->AppendReceivedByte(static_cast<uint8_t>(c));
  }
  // The record is emptied first, so the result holds only what this one click wrote.
  QByteArray Send() {
    port.written.clear();
    monitor->BitBtn1Click();
    return port.written;
  }

 private slots:
  void initTestCase() { InstallFontSubstitutes(); }

  // Every test gets a fresh engine and a fresh form, which starts in hex mode, so a single
  // CodeBitBtnClick always means ASCII. The link has to be started and opened before sending can
  // work, and showing the form is what makes the monitor active.
  void init() {
    engine = std::make_unique<Session>(port, timer, clock, host, outputs, images);
    engine->LinkStarted();
    engine->LinkOpened();
    monitor = std::make_unique<TCommMonitor>(*engine, nullptr);
    monitor->show();
    QVERIFY(engine->MonitorActive());
    // The port belongs to the test object and outlives each test, so bytes from an earlier test or
    // from opening the link would otherwise be counted in this one.
    port.written.clear();
  }
  // The form must go here, while its engine still exists: the next init replaces the engine, which
  // would destroy the old one under a living form.
  void cleanup() { monitor.reset(); }

  void designedControls() {
    QCOMPARE(monitor->windowTitle(), QStringLiteral("CommMonitor"));
    QCOMPARE(monitor->RXD_GroupBox->title(), QStringLiteral("RXD Data"));
    QCOMPARE(monitor->TXD_GroupBox->title(), QStringLiteral("TXD Data (200 byte Limit)"));
    QCOMPARE(monitor->ReceiveMemo->size(), QSize(526, 353));
    QCOMPARE(monitor->TransmitMemo->size(), QSize(410, 28));
    QCOMPARE(monitor->BitBtn1->text(), QStringLiteral("Send"));
    QCOMPARE(monitor->CodeBitBtn->text(), QStringLiteral("HEX Code"));
    QCOMPARE(monitor->Button1->text(), QStringLiteral("Clear"));
    QCOMPARE(monitor->MonitorCloseButton->text(), QStringLiteral("Close"));
    QVERIFY(monitor->ReceiveMemo->isReadOnly());
  }

  void receivedBytesInHexAndAscii() {
    Receive("A");
    QCOMPARE(monitor->ReceiveMemo->toPlainText(), QStringLiteral("41 "));
    Receive("\x0A\xFF");
    QCOMPARE(monitor->ReceiveMemo->toPlainText(), QStringLiteral("41 0A FF "));
    monitor->Button1Click();  // Clear
    QCOMPARE(monitor->ReceiveMemo->toPlainText(), QString());
    QTest::mouseClick(monitor->CodeBitBtn, Qt::LeftButton);
    QCOMPARE(monitor->CodeBitBtn->text(), QStringLiteral("ASC Code"));
    // The explicit length of 10 is needed because a QByteArray made from a plain literal would end
    // at the zero after A.
    Receive(QByteArray("A\0B\rC\nD\r\nE", 10));  // a zero adds nothing; CR, LF, CR LF one line each
    QCOMPARE(monitor->ReceiveMemo->toPlainText(), QStringLiteral("AB\nC\nD\nE"));
  }

  void bytesWhileOpenNeverReachTheDispatcher() {
    port.incoming = "^x";
    engine->Serve();
    engine->Serve();
    QCOMPARE(port.written, QByteArray());
    QCOMPARE(monitor->ReceiveMemo->toPlainText(), QStringLiteral("5E 78 "));
    monitor->close();
    QVERIFY(!engine->MonitorActive());
    // This half is the control for the first: the same 0x5E that was only displayed while the
    // monitor was open is answered with $ once it is closed, so the earlier silence was the
    // monitor's doing.
    port.incoming = "^";
    engine->Serve();
    engine->Serve();
    QCOMPARE(port.written, QByteArray("$"));
  }

  void theLastTwentyLinesRemain_data() {
    QTest::addColumn<bool>("ascii");
    QTest::newRow("ascii lines") << true;
    QTest::newRow("hex codes wrapping") << false;
  }
  void theLastTwentyLinesRemain() {
    QFETCH(bool, ascii);
    if (ascii) {
      monitor->CodeBitBtnClick();
      for (int i = 0; i < 21; ++i) Receive(QStringLiteral("line %1\r\n").arg(i).toLatin1());
      const QStringList lines = monitor->ReceiveMemo->toPlainText().split('\n');
      QCOMPARE(monitor->ReceiveLineCount(), 20);
      QCOMPARE(lines.first(), QStringLiteral("line 2"));  // the empty last line counts too
      QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("line 20"));
    } else {
      // Hex codes contain no line breaks, so the lines counted here come from wrapping alone. All
      // 3000 codes would take 9000 characters, so a text below 3000 shows that old ones were
      // dropped. The byte array is built by length because every 256th byte is zero.
      for (int i = 0; i < 3000; ++i) Receive(QByteArray(1, static_cast<char>(i & 0xFF)));
      QCOMPARE(monitor->ReceiveLineCount(), 20);
      QVERIFY(monitor->ReceiveMemo->toPlainText().endsWith(QStringLiteral("B5 B6 B7 ")));  // 2999 = 0xBB7
      QVERIFY(monitor->ReceiveMemo->toPlainText().size() < 3000);
    }
  }

  void hexModeKeyFilter() {
    // The a is turned into A and the 1 is kept, while g, the space and Z are dropped.
    QTest::keyClicks(monitor->TransmitMemo, QStringLiteral("a1g Z"));
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QStringLiteral("A1"));
    // Backspace and Return arrive as typed characters that are not hex digits, so the filter
    // swallows both and the text stays as it was.
    QTest::keyClick(monitor->TransmitMemo, Qt::Key_Backspace);
    QTest::keyClick(monitor->TransmitMemo, Qt::Key_Return);
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QStringLiteral("A1"));
    // Left puts the cursor between A and 1, so Delete removes the 1.
    QTest::keyClick(monitor->TransmitMemo, Qt::Key_Left);
    QTest::keyClick(monitor->TransmitMemo, Qt::Key_Delete);  // no typed character: still deletes
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QStringLiteral("A"));
    QCOMPARE(TCommMonitor::FilterHexKey(QLatin1Char('f')), QLatin1Char('F'));
    // A null QChar is the filter's answer for a key to be refused.
    QCOMPARE(TCommMonitor::FilterHexKey(QLatin1Char('\b')), QChar());
  }

  void tabMovesTheFocusOnInBothModes() {
    // A widget gets the keyboard focus only in an active window, so the test has to wait for
    // activation before it can check focus.
    monitor->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(monitor.get()));
    for (bool ascii : {false, true}) {
      if (ascii) monitor->CodeBitBtnClick();
      monitor->TransmitMemo->setFocus();
      QTRY_VERIFY(monitor->TransmitMemo->hasFocus());
      QTest::keyClick(monitor->TransmitMemo, Qt::Key_Tab);
      QVERIFY2(!monitor->TransmitMemo->hasFocus(), ascii ? "ascii" : "hex");
      // Losing the focus is not enough: a text box can also take Tab as a character, so the text
      // must still be empty.
      QCOMPARE(monitor->TransmitMemo->toPlainText(), QString());
    }
  }

  void theTransmitBoxHasTheFocusAtEveryShowing() {
    for (const char* showing : {"first", "second"}) {
      monitor->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(monitor.get()));
      QTRY_VERIFY2(monitor->TransmitMemo->hasFocus(), showing);
      // Moving the focus away before closing makes the second pass meaningful; otherwise the box
      // might simply have kept the focus it had.
      monitor->CodeBitBtn->setFocus();  // the operator used a button
      QTRY_VERIFY(monitor->CodeBitBtn->hasFocus());
      monitor->close();
      monitor->show();
    }
  }

  void asciiModeKeys() {
    monitor->CodeBitBtnClick();
    QTest::keyClicks(monitor->TransmitMemo, QStringLiteral("ABx"));
    // Unlike in hex mode, Backspace works here and removes the x. Return is still refused, so no
    // line break gets into the text.
    QTest::keyClick(monitor->TransmitMemo, Qt::Key_Backspace);
    QTest::keyClick(monitor->TransmitMemo, Qt::Key_Return);
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QStringLiteral("AB"));
    QCOMPARE(Send(), QByteArray("AB"));
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QStringLiteral("AB"));  // kept for a repeat
    QCOMPARE(Send(), QByteArray("AB"));
  }

  void sendRules_data() {
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("sent");
    // Digits are sent in pairs: 55 and AA go out, and the final 0 has no partner.
    QTest::newRow("hex odd digit dropped") << false << "55AA0" << QByteArray("\x55\xAA");
    QTest::newRow("hex single digit") << false << "5" << QByteArray();
    QTest::newRow("hex empty") << false << "" << QByteArray();
    QTest::newRow("hex lower case") << false << "0a1b" << QByteArray("\x0A\x1B");
    // Skipped characters do not break a pair. With G and the space left out, the digits are 4, 1,
    // 4, 2, which gives 0x41 0x42.
    QTest::newRow("hex non-digits skipped") << false << "4G1 42" << QByteArray("\x41\x42");
    QTest::newRow("ascii sends characters") << true << "4142" << QByteArray("4142");
    QTest::newRow("ascii empty") << true << "" << QByteArray();
  }
  void sendRules() {
    QFETCH(bool, ascii);
    QFETCH(QString, text);
    QFETCH(QByteArray, sent);
    if (ascii) monitor->CodeBitBtnClick();
    monitor->TransmitMemo->setPlainText(text);  // as if pasted or typed in the other mode
    QCOMPARE(Send(), sent);
  }

  void nothingIsSentWithThePortClosed() {
    engine->LinkStopped();
    // With the link open this text would send two bytes, so an empty record can only come from the
    // stopped link.
    monitor->TransmitMemo->setPlainText(QStringLiteral("4142"));
    QCOMPARE(Send(), QByteArray());
  }

  void neverMoreThanTwoHundredBytes() {
    // Typed: the limit stops the 401st digit.
    const QString digits = QString(450, QLatin1Char('7'));
    QTest::keyClicks(monitor->TransmitMemo, digits);
    QCOMPARE(monitor->TransmitMemo->toPlainText().size(), 400);
    // Two digits make one byte, so the 400 digits that fit are exactly 200 bytes of 0x77.
    QCOMPARE(Send(), QByteArray(200, '\x77'));
    // The same 400 characters sent as text: only what fits the limit goes out.
    monitor->CodeBitBtnClick();
    QCOMPARE(Send(), QByteArray(200, '7'));
    // A paste is cut to what fits.
    monitor->TransmitMemo->clear();
    QTest::keyClicks(monitor->TransmitMemo, QStringLiteral("ab"));
    auto* paste = new QMimeData;  // the clipboard owns it
    paste->setText(QString(300, QLatin1Char('z')));
    QApplication::clipboard()->setMimeData(paste);
    monitor->TransmitMemo->paste();
    // In ASCII mode one character is one byte, so after "ab" there is room for 198 of the 300
    // pasted characters.
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QStringLiteral("ab") + QString(198, QLatin1Char('z')));
    QVERIFY(Send().size() == 200);
  }

  void aPastedLineBreakDropsTheWholeText() {
    monitor->TransmitMemo->setPlainText(QStringLiteral("41"));
    auto* paste = new QMimeData;
    paste->setText(QStringLiteral("42\n43"));
    QApplication::clipboard()->setMimeData(paste);
    // The cursor goes to the end so that the paste extends the 41. The expected empty text shows
    // that what stood there before is lost too, not just the pasted part.
    monitor->TransmitMemo->moveCursor(QTextCursor::End);
    monitor->TransmitMemo->paste();
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QString());
  }

  // The same form object is closed and shown again, which is why its mode can survive while both
  // texts are emptied.
  void reopeningEmptiesBothWindowsAndKeepsTheMode() {
    monitor->CodeBitBtnClick();
    Receive("xyz");
    monitor->TransmitMemo->setPlainText(QStringLiteral("abc"));
    monitor->close();
    QVERIFY(!engine->MonitorActive());
    monitor->show();
    QVERIFY(engine->MonitorActive());
    QCOMPARE(monitor->ReceiveMemo->toPlainText(), QString());
    QCOMPARE(monitor->TransmitMemo->toPlainText(), QString());
    QVERIFY(monitor->MonitorAsciiMode);
    QCOMPARE(monitor->CodeBitBtn->text(), QStringLiteral("ASC Code"));
  }
};

// The macro supplies main with the QApplication that widgets need. The moc output is included
// after the class because Q_OBJECT is used in a source file, and that output needs the full class
// definition.
QTEST_MAIN(TCommMonitorTest)
#include "MonitorTest.moc"
