#pragma once
// For the Windows build of the image tests only: the few POSIX calls their fixtures
// use. Windows has no FIFOs and no read permission bit, so the tests of those
// (listed in scripts/cross-windows.sh) are left out of the run there.
#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>

inline char* mkdtemp(char* pattern) {
  if (_mktemp(pattern) == nullptr) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}
inline int mkfifo(const char*, int) {
  errno = ENOSYS;
  return -1;
}
inline int geteuid() { return 1; }
#endif
