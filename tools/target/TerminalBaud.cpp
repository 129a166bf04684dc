// Linux: termios2 carries any rate, the classic termios only the B constants; the two
// headers cannot meet in one file. Elsewhere a speed_t is the rate itself.
#include "TerminalBaud.h"

#ifdef __linux__
#include <asm/ioctls.h>
#include <asm/termbits.h>
extern "C" int ioctl(int fd, unsigned long request, ...);
#else
#include <termios.h>
#endif

namespace tarvex {

bool ReadTerminalSettings(int fd, TerminalSettings& settings) {
#ifdef __linux__
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  settings.baud = tio.c_ospeed;
#else
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  settings.baud = static_cast<uint32_t>(cfgetospeed(&tio));
#endif
  settings.checkInput = tio.c_iflag & INPCK;
  settings.ignoreErrors = tio.c_iflag & IGNPAR;
  settings.markErrors = tio.c_iflag & PARMRK;
  return true;
}

uint32_t TerminalBaud(int fd) {
  TerminalSettings settings;
  return ReadTerminalSettings(fd, settings) ? settings.baud : 0;
}

bool SetTerminalBaud(int fd, uint32_t baud) {
#ifdef __linux__
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  // No input rate of its own (CIBAUD 0): it follows the output rate.
  tio.c_cflag &= ~(CBAUD | CIBAUD);
  tio.c_cflag |= BOTHER;
  tio.c_ospeed = baud;
  tio.c_ispeed = baud;
  return ioctl(fd, TCSETS2, &tio) == 0;
#else
  termios tio{};
  return tcgetattr(fd, &tio) == 0 && cfsetspeed(&tio, static_cast<speed_t>(baud)) == 0 &&
         tcsetattr(fd, TCSANOW, &tio) == 0;
#endif
}

}  // namespace tarvex
