/*
 * Finds the settings file for an executable, reads and changes its INI text in memory, and writes
 * it back. Load splits the file into lines, and ParseLine marks each as section header, key or
 * neither while keeping its bytes, so comments, blank lines and order survive a save. The reads
 * and writes find their line through FindKey, which looks in one section without regard to case.
 * Writes change only the list of lines; Save puts it on disk at the path given to Load, so Load
 * comes first.
 */
#include "SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <iterator>

namespace tarvex {
namespace {

// Blanks and tabs around keys and values do not count, as in the profile functions.
QByteArray TrimBlanks(const QByteArray& text) {
  // Text of blanks alone ends with first equal to last and gives an empty result. A carriage
  // return is dropped only at the end.
  qsizetype first = 0;
  qsizetype last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
    --last;
  return text.mid(first, last - first);
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Line breaks cannot stand inside a value: they would start new lines of the file.
QString OneLine(const QString& value) {
  QString text = value;
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

}  // namespace

QString PortableSettingsPath(const QString& exePath) {
  // completeBaseName cuts at the last dot only, so a program called "tool-1.2" gets "tool-1.INI".
  const QFileInfo info(exePath);
  return QDir(info.absolutePath()).filePath(info.completeBaseName() + QStringLiteral(".INI"));
}

QString SettingsFilePath(const QString& exePath) {
  const QString portable = PortableSettingsPath(exePath);
  const QFileInfo file(portable);
  // A portable copy: the file is there already. Nothing is ever created beside an
  // installed program (/usr/bin is writable for root).
  if (file.isFile()) return portable;
  // XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  return QDir(config).filePath(QStringLiteral("tarvex/") + file.fileName());
}

// Takes an optional sign, then decimal digits or hex after $ or 0x. Trailing text such as "12abc"
// fails the whole value, and *value is left untouched on failure.
bool ParseProfileInteger(const QString& text, int* value) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
    negative = t[i] == QLatin1Char('-');
    ++i;
  }
  int base = 10;
  if (i < t.size() && t[i] == QLatin1Char('$')) {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == QLatin1Char('0') &&
             (t[i + 1] == QLatin1Char('x') || t[i + 1] == QLatin1Char('X'))) {
    base = 16;
    i += 2;
  }
  const QString digits = t.mid(i);
  if (digits.isEmpty()) return false;
  for (QChar c : digits) {
    // isDigit also accepts digits of other scripts, hence the limit to ASCII. A second sign, as in
    // "--5", stops here too.
    const bool ok = base == 10 ? c.isDigit() && c.unicode() < 128 : QStringLiteral("0123456789abcdefABCDEF").contains(c);
    if (!ok) return false;
  }
  bool ok = false;
  if (base == 16) {
    // Up to 32 bits, taken as the signed value they spell ($FFFFFFFF is -1).
    const qulonglong u = digits.toULongLong(&ok, 16);
    if (!ok || u > 0xFFFFFFFFull) return false;
    // The sign is applied after the 32-bit reading: "-$10" gives -16, while "-$FFFFFFFF" gives 1.
    const qint64 v = static_cast<qint32>(static_cast<quint32>(u));
    *value = static_cast<int>(negative ? -v : v);
    return true;
  }
  // This conversion fails only beyond 64 bits; the 32-bit range is checked below, once the sign is
  // applied.
  const qlonglong v = digits.toLongLong(&ok, 10);
  if (!ok) return false;
  const qlonglong signedValue = negative ? -v : v;
  if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
  *value = static_cast<int>(signedValue);
  return true;
}

IniFile::Line IniFile::ParseLine(const QByteArray& raw) {
  Line line;
  line.raw = raw;
  const QByteArray t = TrimBlanks(raw);
  if (t.startsWith('[')) {
    const qsizetype close = t.indexOf(']');
    if (close > 0) {
      line.isSection = true;
      line.section = QString::fromUtf8(TrimBlanks(t.mid(1, close - 1)));
    }
    // A line that opens with a bracket is never a key: "[a=b" without its closing bracket is kept
    // as plain text.
    return line;
  }
  if (t.startsWith(';') || t.startsWith('#')) return line;  // comment
  const qsizetype eq = t.indexOf('=');
  // A line that starts with "=" has no key name and is only carried along.
  if (eq > 0) {
    const QByteArray key = TrimBlanks(t.left(eq));
    if (!key.isEmpty()) {
      line.isKey = true;
      line.key = QString::fromUtf8(key);
    }
  }
  return line;
}

bool IniFile::Load(const QString& path) {
  // The path is kept even when loading fails, so a file that does not exist yet can still be
  // filled and saved.
  path_ = path;
  lines_.clear();
  lineBreak_ = "\n";
  utf8Mark_ = false;
  QFile file(path);
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return false;
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  // An editor's byte-order mark would hide the first section; it is kept for the save.
  utf8Mark_ = data.startsWith(kUtf8Mark);
  if (utf8Mark_) data.remove(0, qsizetype(sizeof kUtf8Mark) - 1);
  // The first line break decides for the whole file: Contents ends every line with it, so mixed
  // breaks become uniform on saving.
  const qsizetype firstBreak = data.indexOf('\n');
  if (firstBreak > 0 && data[firstBreak - 1] == '\r') lineBreak_ = "\r\n";
  QList<QByteArray> raws = data.split('\n');
  if (!raws.isEmpty() && raws.last().isEmpty()) raws.removeLast();  // final line break
  for (QByteArray& raw : raws) {
    if (raw.endsWith('\r')) raw.chop(1);
    lines_.append(ParseLine(raw));
  }
  return true;
}

int IniFile::FindSection(const QString& section) const {
  for (int i = 0; i < lines_.size(); ++i)
    if (lines_[i].isSection && lines_[i].section.compare(section, Qt::CaseInsensitive) == 0) return i;
  return -1;
}

// The first match wins: a repeated key, or a second section of the same name, is not reached. Keys
// above the first header belong to no section and are not found.
int IniFile::FindKey(const QString& section, const QString& key) const {
  const int header = FindSection(section);
  if (header < 0) return -1;
  for (int i = header + 1; i < lines_.size() && !lines_[i].isSection; ++i)
    if (lines_[i].isKey && lines_[i].key.compare(key, Qt::CaseInsensitive) == 0) return i;
  return -1;
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
  const int at = FindKey(section, key);
  if (at < 0) return def;
  const QByteArray& raw = lines_[at].raw;
  // Only the first "=" separates, as in ParseLine, so "a=b=c" reads as "b=c".
  QByteArray value = TrimBlanks(raw.mid(raw.indexOf('=') + 1));
  // A value in matching quotes is read without them (and keeps its blanks).
  if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
    value = value.mid(1, value.size() - 2);
  QString text = QString::fromUtf8(value);
  if (text.size() > kMaxTextLength) text.truncate(kMaxTextLength);
  return text;
}

int IniFile::ReadInteger(const QString& section, const QString& key, int def) const {
  int value = 0;
  // A missing key reads as empty text, which does not parse, so it gives def just as a malformed
  // number does.
  return ParseProfileInteger(ReadString(section, key, QString()), &value) ? value : def;
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
  QString text = OneLine(value);
  // Quote what the reader would otherwise trim or unquote, so the text comes back whole.
  if (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace() ||
                          (text.size() >= 2 && (text.front() == QLatin1Char('"') || text.front() == QLatin1Char('\'')) &&
                           text.back() == text.front())))
    text = QLatin1Char('"') + text + QLatin1Char('"');
  // Parsing the finished text keeps the raw bytes and the parsed key in step, so the new line is
  // found by the next lookup.
  const Line line = ParseLine(key.toUtf8() + '=' + text.toUtf8());

  const int at = FindKey(section, key);
  if (at >= 0) {
    // The whole line is replaced in place, so any spacing around the old "=" goes.
    lines_[at] = line;
    return;
  }
  int header = FindSection(section);
  if (header < 0) {
    lines_.append(ParseLine('[' + section.toUtf8() + ']'));
    lines_.append(line);
    return;
  }
  // After the section's last key (blank lines and comments at its end stay below).
  int insertAt = header + 1;
  // With the header at 4, keys at 5 and 6 and a blank line at 7, the new key goes in at 7 and the
  // blank moves to 8.
  for (int i = header + 1; i < lines_.size() && !lines_[i].isSection; ++i)
    if (lines_[i].isKey) insertAt = i + 1;
  lines_.insert(insertAt, line);
}

void IniFile::WriteInteger(const QString& section, const QString& key, int value) {
  WriteString(section, key, QString::number(value));
}

QByteArray IniFile::Contents() const {
  QByteArray data;
  if (utf8Mark_) data += kUtf8Mark;
  for (const Line& line : lines_) {
    data += line.raw;
    data += lineBreak_;
  }
  return data;
}

bool IniFile::Save(QString* error) {
  const QString folder = QFileInfo(path_).absolutePath();
  QDir().mkpath(folder);
  // QSaveFile writes to a temporary file and replaces the real one on commit, so a failed save
  // leaves the old settings in place.
  QSaveFile file(path_);
  bool ok = file.open(QIODevice::WriteOnly);
  if (ok) {
    const QByteArray data = Contents();
    ok = file.write(data) == data.size();
    if (!ok) file.cancelWriting();
    // After cancelWriting, commit discards the temporary file and returns false. The call stands
    // before "&& ok" so that it also runs after a failed write.
    ok = (commit_ ? commit_(file) : file.commit()) && ok;
  }
  if (!ok && error) *error = QStringLiteral("Unable to write to ") + path_;
  return ok;
}

}  // namespace tarvex
