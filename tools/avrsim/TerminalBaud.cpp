// termios2 carries any rate (250000, 500000, ...), the classic termios only the B
// constants; the two headers cannot meet in one file.
#include <cstdint>

#ifdef __linux__
#include <asm/ioctls.h>
#include <asm/termbits.h>
extern "C" int ioctl(int fd, unsigned long request, ...);
#endif

namespace tarvex::avrsim {

uint32_t TerminalBaud(int fd) {
#if defined(__linux__) && defined(TCGETS2)
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) == 0) return tio.c_ospeed;
#else
  (void)fd;
#endif
  return 0;
}

}  // namespace tarvex::avrsim
