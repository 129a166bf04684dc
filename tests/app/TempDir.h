#pragma once
// A scratch folder for one test, removed with it unless kept: a test that failed keeps
// its files to look at (keepIf: the framework's "has this test failed").

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tarvex::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvex-test", bool (*keepIf)() = nullptr) : keepIf_(keepIf) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (keepIf_ != nullptr && keepIf_()) keep_ = true;
    if (!keep_ && !path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  void Keep() { keep_ = true; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool (*keepIf_)() = nullptr;
  bool keep_ = false;
};

}  // namespace tarvex::test
