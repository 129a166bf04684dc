#pragma once
// The settings file: a profile (INI) file read once at start and written once at
// the end. Hand-written because QSettings rewrites the whole file in its own
// format (escaped keys, "%20", its own ordering) and drops lines it does not
// understand; this one keeps every other line of an existing file as it stood.

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>

#include <functional>

class QSaveFile;

namespace tarvex {

// Beside the executable with the extension ".INI" when that file is already there
// (a portable copy); otherwise $XDG_CONFIG_HOME/tarvex/<name>.INI, or
// ~/.config/tarvex/<name>.INI. The command line looks for the window's file the
// same way.
QString SettingsFilePath(const QString& exePath = QCoreApplication::applicationFilePath());

// The executable's path with its extension replaced by ".INI" (tarvex -> tarvex.INI).
QString PortableSettingsPath(const QString& exePath);

// Integer rule of the profile functions: decimal with an optional sign, or
// hexadecimal after "$", "0x" or "0X". False for an empty text or no number.
bool ParseProfileInteger(const QString& text, int* value);

// Sections and keys of the settings file, in the order a new file holds them.
inline constexpr const char* kFormSection = "Form";
inline constexpr const char* kTopKey = "Top";
inline constexpr const char* kLeftKey = "Left";
inline constexpr const char* kCaptionKey = "Caption";
inline constexpr const char* kCommSection = "Comm";
inline constexpr const char* kPortKey = "Port";
inline constexpr const char* kBaudIndexKey = "BaudRate ItemIndex";
inline constexpr const char* kBaudRateKey = "BaudRate";
inline constexpr const char* kProtocolKey = "Protocol";  // a settings text of the protocol table; absent: Tarvex
inline constexpr const char* kFileSection = "File";
inline constexpr const char* kFlashDirKey = "Flash Dir";
inline constexpr const char* kEepromDirKey = "EEprom Dir";
inline constexpr const char* kProtocolSection = "Protocol";
inline constexpr const char* kResetKey = "Reset";
inline constexpr int kDefaultBaudIndex = 4;  // "1200bps"
inline constexpr const char* kDefaultResetString = "RESET";

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(const QString& path) { Load(path); }

  // Reads the file; false (and an empty file in memory) when it cannot be read.
  bool Load(const QString& path);
  const QString& Path() const { return path_; }

  // A key present with an empty value gives the empty text, not def.
  QString ReadString(const QString& section, const QString& key, const QString& def) const;
  // An empty or non-numeric value counts as absent: def.
  int ReadInteger(const QString& section, const QString& key, int def) const;

  void WriteString(const QString& section, const QString& key, const QString& value);
  void WriteInteger(const QString& section, const QString& key, int value);

  // Writes the whole file into a temporary one beside it and renames it over, so
  // a failure leaves the old file. On failure *error = "Unable to write to " + path.
  bool Save(QString* error = nullptr);

  // The file as it would be saved.
  QByteArray Contents() const;

  // The last step of a save, the rename over the old file; tests stand in a
  // commit that fails.
  using CommitFunction = std::function<bool(QSaveFile& file)>;
  void SetCommit(CommitFunction commit) { commit_ = std::move(commit); }

  static constexpr int kMaxTextLength = 2047;

 private:
  struct Line {
    QByteArray raw;     // the line as it stands, without its line break
    QString section;    // for a section header: its name
    QString key;        // for a key line: its name (trimmed)
    bool isSection = false;
    bool isKey = false;
  };
  static Line ParseLine(const QByteArray& raw);
  int FindSection(const QString& section) const;  // index of the header line, or -1
  int FindKey(const QString& section, const QString& key) const;

  static constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

  QString path_;
  QList<Line> lines_;
  QByteArray lineBreak_ = "\n";
  bool utf8Mark_ = false;  // the file began with a UTF-8 byte-order mark
  CommitFunction commit_;
};

}  // namespace tarvex
