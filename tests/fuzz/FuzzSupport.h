#pragma once
// What the fuzz targets share: a way to stop on a broken invariant that says
// which one, and a reader fed from memory.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ImageFiles.h"

namespace tarvex::fuzz {

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Reads `text` whatever the name: the name only has to pass the existence check.
inline void FeedFrom(ImageFiles& images, const std::string* text) {
  images.ReadWholeFile = [text](const std::string&, std::string& contents, std::string&) {
    contents = *text;
    return true;
  };
  images.NameFile(ImageKind::Flash, "/dev/null");
  images.NameFile(ImageKind::Eeprom, "/dev/null");
}

// The readers of one fuzz target, kept across inputs, reading whatever `text` holds.
struct FedReaders {
  OutputModel outputs;
  ImageFiles images{outputs};
  std::string text;
  // The HEX targets read every input as HEX; ELF inputs have a target of their own.
  explicit FedReaders(ImageFormat format = ImageFormat::Hex) {
    FeedFrom(images, &text);
    images.SetFormat(format);
  }
};

}  // namespace tarvex::fuzz
