#include "ReadOutput.h"

#include <QFileInfo>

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
  auto file = std::make_unique<QSaveFile>(QString::fromStdString(path));
  if (QFileInfo(file->fileName()).isDir() || !file->open(QIODevice::WriteOnly)) {
    why = "cannot write " + path + (QFileInfo(file->fileName()).isDir() ? std::string(": it is a folder")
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
  const bool written = file_->write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
  if (!written || !file_->commit()) {
    why = "cannot write " + path_ + ": " + file_->errorString().toStdString();
    file_.reset();
    return false;
  }
  file_.reset();
  return true;
}

}  // namespace tarvex
