/*
 * Open chooses the file type and the format, and Commit encodes the memory and writes it in one
 * go. Both return false with a text in why when they fail. The handle in file_ links them: Commit
 * needs a successful Open first and drops the handle whether the write succeeds or not, so another
 * write needs another Open.
 */
#include "ReadOutput.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include "HexWrite.h"

namespace tarvex {
namespace {

bool EndsWith(const std::string& path, const char* suffix) {
  return QString::fromStdString(path).endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

}  // namespace

bool IsRawImageName(const std::string& path) { return EndsWith(path, ".bin"); }
bool IsElfName(const std::string& path) { return EndsWith(path, ".elf"); }

bool ReadOutput::Open(const std::string& path, std::string& why, std::optional<bool> raw) {
  path_ = path;
  raw_ = raw.value_or(IsRawImageName(path));
  const QString name = QString::fromStdString(path);
  const QFileInfo info(name);
  // A name that does not exist yet gives false here and so takes the QSaveFile way.
  inPlace_ = info.exists() && !info.isFile() && !info.isDir();
  std::unique_ptr<QFileDevice> file;
  if (inPlace_) file = std::make_unique<QFile>(name);
  else file = std::make_unique<QSaveFile>(name);
  if (info.isDir() || !file->open(QIODevice::WriteOnly)) {
    why = "cannot write " + path + (info.isDir() ? std::string(": it is a folder")
                                                  : ": " + file->errorString().toStdString());
    return false;
  }
  file_ = std::move(file);
  return true;
}

bool ReadOutput::Commit(const std::vector<uint8_t>& memory, bool skipErased, std::string& why) {
  if (!file_) {
    why = "no file open for " + path_;
    return false;
  }
  const std::string text = raw_
                               ? std::string(memory.begin(), memory.end())
                               : WriteIntelHex(memory.data(), memory.size(), 0, skipErased);
  // The write is buffered: a full disk shows only when it is flushed, and the
  // save file's commit does not look.
  errno = 0;
  bool written = file_->write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) &&
                 file_->flush();
  // Saved at once, since later calls may overwrite errno.
  const int systemError = errno;
  std::string reason = file_->errorString().toStdString();
  if (written) {
    if (inPlace_) file_->close();
    else written = static_cast<QSaveFile&>(*file_).commit();
    // Read again because the earlier text predates the commit that failed.
    if (!written) reason = file_->errorString().toStdString();
  }
  if (!written) {
    // The system's text stands in only when Qt has none of its own. With ENOSPC and "Unknown
    // error", the next line then wraps it: "the disk is full (No space left on device)".
    if ((reason.empty() || reason == "Unknown error") && systemError != 0) reason = std::strerror(systemError);
    if (file_->error() == QFileDevice::ResourceError || systemError == ENOSPC) reason = "the disk is full (" + reason + ")";
    if (!inPlace_) static_cast<QSaveFile&>(*file_).cancelWriting();
    why = "cannot write " + path_ + ": " + reason;
    file_.reset();
    return false;
  }
  file_.reset();
  return true;
}

}  // namespace tarvex
