/*
 * Puts raw bytes on disk, lets an IniFile load them, and compares what it reads and what Save
 * leaves behind, byte for byte or through a second IniFile. Changes stay in the object until Save,
 * so a file keeps its old content up to that point and after a failed save. Integer parsing and
 * the choice of the settings path are checked on their own, the latter by redirecting the process
 * environment for the length of one test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "SettingsFile.h"

namespace tarvex {
namespace {

// Opens without text translation, so CRLF and LF stay distinct in comparisons. A file that cannot
// be opened gives the same empty array as an empty file.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// A failed ASSERT here leaves only this helper; the calling test carries on. The QFile destructor
// closes the file, so the bytes can be loaded as soon as this returns.
void WriteAll(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

class IniFileTest : public ::testing::Test {
 protected:
  QString PathOf(const char* name) { return dir.filePath(QString::fromLatin1(name)); }
  // GoogleTest builds a new fixture for each test, so each gets its own folder, and two tests can
  // both use c.INI without meeting.
  QTemporaryDir dir;
};

// Hex covers the full 32 bits and wraps into the sign: $FFFFFFFF is -1, while $100000000 needs a
// 33rd bit and is refused.
TEST(ParseProfileInteger, DecimalAndHexRules) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"32", true, 32},        {"-17", true, -17},      {"+5", true, 5},
      {"0x20", true, 32},      {"0X20", true, 32},      {"$20", true, 32},
      {"$ff", true, 255},      {"-$10", true, -16},     {"$FFFFFFFF", true, -1},
      {" 12 ", true, 12},      {"", false, 0},          {"abc", false, 0},
      {"12abc", false, 0},     {"0x", false, 0},        {"$", false, 0},
      {"-", false, 0},         {"0xG1", false, 0},      {"99999999999", false, 0},
      {"$100000000", false, 0}, {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    int value = 12345;
    EXPECT_EQ(ParseProfileInteger(QString::fromLatin1(c.text), &value), c.ok) << c.text;
    // Refused rows carry 0 only as filler; the value left behind after a refusal is not pinned
    // down.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST_F(IniFileTest, NewFileHoldsSectionsAndKeysInWriteOrder) {
  IniFile ini;
  // Load reports false for the missing file yet the object keeps the path, which the later Save
  // writes to.
  EXPECT_FALSE(ini.Load(PathOf("tarvex.INI")));
  ini.WriteInteger("Form", "Top", 10);
  ini.WriteInteger("Form", "Left", -3);
  ini.WriteString("Form", "Caption", "Tarvex V1.07");
  ini.WriteString("Comm", "Port", "");
  ini.WriteInteger("Comm", "BaudRate ItemIndex", 4);
  ini.WriteString("Protocol", "Reset", "RESET");
  QString error;
  ASSERT_TRUE(ini.Save(&error)) << error.toStdString();
  EXPECT_EQ(ReadAll(PathOf("tarvex.INI")),
            "[Form]\nTop=10\nLeft=-3\nCaption=Tarvex V1.07\n[Comm]\nPort=\nBaudRate ItemIndex=4\n"
            "[Protocol]\nReset=RESET\n");
}

TEST_F(IniFileTest, ExistingLinesStayAsTheyWereAndNamesMatchWithoutCase) {
  const QByteArray original =
      "; written by hand\r\n[form]\r\n  TOP = 0x20\r\nColour=blue\r\n\r\n[Other]\r\nx=1\r\n[COMM]\r\nport=ttyS0\r\n";
  WriteAll(PathOf("a.INI"), original);
  IniFile ini;
  ASSERT_TRUE(ini.Load(PathOf("a.INI")));
  EXPECT_EQ(ini.ReadInteger("Form", "Top", 7), 32);
  EXPECT_EQ(ini.ReadString("Comm", "Port", "none"), "ttyS0");
  EXPECT_EQ(ini.ReadString("Other", "X", ""), "1");
  // The key's line is replaced whole, in the caller's spelling: "  TOP = 0x20" becomes "Top=40",
  // while the header stays "[form]".
  ini.WriteInteger("Form", "Top", 40);
  ini.WriteInteger("Form", "Left", 5);       // a new key goes after the section's last key
  ini.WriteString("Comm", "Port", "ttyUSB0");
  // No [File] section exists yet, so one is added at the end, with the CRLF endings the file
  // already uses.
  ini.WriteString("File", "Flash Dir", "/tmp/a b.hex");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadAll(PathOf("a.INI")),
            "; written by hand\r\n[form]\r\nTop=40\r\nColour=blue\r\nLeft=5\r\n\r\n[Other]\r\nx=1\r\n"
            "[COMM]\r\nPort=ttyUSB0\r\n[File]\r\nFlash Dir=/tmp/a b.hex\r\n");
}

TEST_F(IniFileTest, ByteOrderMarkOfAnEditorDoesNotHideTheFirstSection) {
  WriteAll(PathOf("bom.INI"), "\xEF\xBB\xBF[Form]\r\nTop=0x20\r\n");
  IniFile ini(PathOf("bom.INI"));
  EXPECT_EQ(ini.ReadInteger("Form", "Top", 7), 32);
  // Save must put the three mark bytes back in front of the header, not just skip them when
  // loading.
  ini.WriteInteger("Form", "Top", 40);
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadAll(PathOf("bom.INI")), "\xEF\xBB\xBF[Form]\r\nTop=40\r\n");
}

TEST_F(IniFileTest, PresentEmptyTextIsEmptyAndBadIntegersGiveTheDefault) {
  WriteAll(PathOf("b.INI"), "[Protocol]\nReset=\n[Form]\nTop=abc\nLeft=\n");
  IniFile ini(PathOf("b.INI"));
  // A key that is present with no text counts as an answer; the default is for a missing key or
  // section. For integers an empty text is no number, so Left below gives 160.
  EXPECT_EQ(ini.ReadString("Protocol", "Reset", "RESET"), "");
  EXPECT_EQ(ini.ReadString("Protocol", "Missing", "RESET"), "RESET");
  EXPECT_EQ(ini.ReadString("Nowhere", "Reset", "RESET"), "RESET");
  EXPECT_EQ(ini.ReadInteger("Form", "Top", 150), 150);
  EXPECT_EQ(ini.ReadInteger("Form", "Left", 160), 160);
}

TEST_F(IniFileTest, TextsComeBackWhole) {
  const QString texts[] = {"  padded  ", "\"quoted\"", "a=b;c", "한글 경로/파일.hex", QString(3000, 'x')};
  IniFile ini(PathOf("c.INI"));
  for (int i = 0; i < 5; ++i) ini.WriteString("S", QString("K%1").arg(i), texts[i]);
  ini.WriteString("S", "Broken", "line1\nline2\r[Injected]");
  ASSERT_TRUE(ini.Save());
  IniFile back(PathOf("c.INI"));
  // Stops before K4, whose 3000 characters are checked by length alone, against the limit.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back.ReadString("S", QString("K%1").arg(i), "?"), texts[i]);
  EXPECT_EQ(back.ReadString("S", "K4", "?").size(), IniFile::kMaxTextLength);
  // A line break in a value must not create lines or sections of its own.
  EXPECT_EQ(back.ReadString("S", "Broken", "?"), "line1 line2 [Injected]");
  EXPECT_EQ(back.ReadString("Injected", "x", "none"), "none");
}

TEST_F(IniFileTest, DamagedFileGivesDefaultsAndKeepsItsBytes) {
  QByteArray garbage;
  // 7919 is odd, so each run of 256 steps yields every byte value once, NUL and line breaks
  // included; 4096 bytes hold sixteen such runs.
  for (int i = 0; i < 4096; ++i) garbage.append(static_cast<char>((i * 7919) & 0xFF));
  // Without '=' and '[' the noise cannot happen to form a key or a section header, so the defaults
  // below are certain.
  garbage.replace('=', '-');
  garbage.replace('[', '(');
  WriteAll(PathOf("d.INI"), garbage);
  IniFile ini;
  ASSERT_TRUE(ini.Load(PathOf("d.INI")));
  EXPECT_EQ(ini.ReadInteger("Form", "Top", 99), 99);
  EXPECT_EQ(ini.ReadString("Comm", "Port", "COM1"), "COM1");
  ini.WriteString("Comm", "Port", "ttyUSB1");
  ASSERT_TRUE(ini.Save());
  const QByteArray saved = ReadAll(PathOf("d.INI"));
  EXPECT_TRUE(saved.endsWith("[Comm]\nPort=ttyUSB1\n"));
  IniFile back(PathOf("d.INI"));
  // The noise ends in byte 0x11, not a line break, so finding the key again shows that the
  // appended header is still recognised after it.
  EXPECT_EQ(back.ReadString("Comm", "Port", ""), "ttyUSB1");
}

TEST_F(IniFileTest, FolderInsteadOfFileReadsAsMissing) {
  QDir(dir.path()).mkdir("e.INI");
  IniFile ini;
  EXPECT_FALSE(ini.Load(PathOf("e.INI")));
  EXPECT_EQ(ini.ReadString("Comm", "Port", "dflt"), "dflt");
}

TEST_F(IniFileTest, FailedSaveSaysUnableToWriteAndLeavesTheOldFile) {
  // A folder standing where the file should be cannot be replaced.
  QDir(dir.path()).mkdir("f.INI");
  IniFile ini(PathOf("f.INI"));
  ini.WriteString("Comm", "Port", "x");
  QString error;
  EXPECT_FALSE(ini.Save(&error));
  EXPECT_EQ(error, "Unable to write to " + PathOf("f.INI"));

  // A path below a plain file: no folder can be made.
  WriteAll(PathOf("plain"), "old");
  IniFile below(PathOf("plain") + "/g.INI");
  below.WriteString("Comm", "Port", "x");
  // error still holds the f.INI message here, so the comparison also shows that a failing Save
  // replaces old text.
  EXPECT_FALSE(below.Save(&error));
  EXPECT_EQ(error, "Unable to write to " + PathOf("plain") + "/g.INI");
  EXPECT_EQ(ReadAll(PathOf("plain")), "old");
}

// The disk full or the folder gone at the rename: not saved, and the old file stands.
TEST_F(IniFileTest, AFailedCommitIsNotASave) {
  WriteAll(PathOf("c.INI"), "[Comm]\nPort=old\n");
  IniFile ini(PathOf("c.INI"));
  ini.WriteString("Comm", "Port", "new");
  int commits = 0;
  // The hook stands in for the last step of Save. After cancelWriting, QSaveFile's commit discards
  // the temporary file and returns false, which imitates a failed rename.
  ini.SetCommit([&](QSaveFile& file) {
    ++commits;
    file.cancelWriting();
    return file.commit();
  });
  QString error;
  EXPECT_FALSE(ini.Save(&error));
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(error, "Unable to write to " + PathOf("c.INI"));
  EXPECT_EQ(ReadAll(PathOf("c.INI")), "[Comm]\nPort=old\n");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"c.INI"});  // no temporary file left

  // A null hook brings back the normal commit. The value written before the failure is still
  // pending, so this Save stores "new" without another WriteString.
  ini.SetCommit(nullptr);
  EXPECT_TRUE(ini.Save(&error));
  EXPECT_EQ(ReadAll(PathOf("c.INI")), "[Comm]\nPort=new\n");
}

TEST_F(IniFileTest, SaveCreatesTheConfigFolder) {
  // Neither sub nor sub/tarvex exists beforehand, so more than one level has to be created.
  IniFile ini(PathOf("sub/tarvex/tarvex.INI"));
  ini.WriteString("Comm", "Port", "ttyS1");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(ReadAll(PathOf("sub/tarvex/tarvex.INI")), "[Comm]\nPort=ttyS1\n");
}

// Beside the program only when a file is there already: a writable program
// folder (root's /usr/bin) never gets one.
TEST_F(IniFileTest, SettingsPathBesideTheExecutableOnlyWhenThereElseTheConfigFolder) {
  // qgetenv gives a null array for an unset variable and an empty one for a variable set to
  // nothing; the restore at the end relies on that difference.
  const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("XDG_CONFIG_HOME", PathOf("config").toUtf8());
  qputenv("HOME", PathOf("home").toUtf8());

  EXPECT_EQ(SettingsFilePath(PathOf("tarvex")), PathOf("config/tarvex/tarvex.INI"));  // the folder is writable
  EXPECT_EQ(PortableSettingsPath("/usr/bin/tarvex"), "/usr/bin/tarvex.INI");
  // Holds only on a machine with no tarvex.INI in /usr/bin.
  EXPECT_EQ(SettingsFilePath("/usr/bin/tarvex"), PathOf("config/tarvex/tarvex.INI"));
  ASSERT_TRUE(QDir(dir.path()).mkdir("tarvex.INI"));  // a folder of that name is no settings file
  EXPECT_EQ(SettingsFilePath(PathOf("tarvex")), PathOf("config/tarvex/tarvex.INI"));
  ASSERT_TRUE(QDir(dir.path()).rmdir("tarvex.INI"));

  QFile portable(PathOf("tarvex.INI"));
  // Opening for writing creates the file; it stays empty, so its existence alone decides the path.
  ASSERT_TRUE(portable.open(QIODevice::WriteOnly));
  portable.close();
  EXPECT_EQ(SettingsFilePath(PathOf("tarvex")), PathOf("tarvex.INI"));
  // The .exe suffix is replaced, not extended, so both program names lead to the same settings
  // file.
  EXPECT_EQ(SettingsFilePath(PathOf("tarvex.exe")), PathOf("tarvex.INI"));

  qunsetenv("XDG_CONFIG_HOME");
  // The program path moves to elsewhere/ because the portable file just created would otherwise
  // win over the config folder.
  EXPECT_EQ(SettingsFilePath(PathOf("elsewhere/tarvex")), PathOf("home/.config/tarvex/tarvex.INI"));
  qputenv("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored, as XDG says
  EXPECT_EQ(SettingsFilePath(PathOf("elsewhere/tarvex")), PathOf("home/.config/tarvex/tarvex.INI"));

  if (oldConfig.isNull()) qunsetenv("XDG_CONFIG_HOME");
  else qputenv("XDG_CONFIG_HOME", oldConfig);
  qputenv("HOME", oldHome);
}

}  // namespace
}  // namespace tarvex
