/* The least a host can do: poll(), read(), write() on the port, pages built
 * before the target asks. The turnaround benchmark holds tarvex-cli against it.
 *
 * plain_responder PORT FLASH.bin [EEPROM.bin [LOCKBYTE]]
 * Exits 0 when the target closes the line. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static uint8_t *ReadAll(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "plain_responder: cannot read %s: %s\n", path, strerror(errno));
    exit(2);
  }
  size_t cap = 4096, n = 0;
  uint8_t *data = malloc(cap);
  size_t got;
  while ((got = fread(data + n, 1, cap - n, f)) > 0) {
    n += got;
    /* Growing as soon as the buffer is full keeps cap - n above 0: fread() asked for 0 bytes
       returns 0, which would pass for the end of the file. */
    if (n == cap) data = realloc(data, cap *= 2);
  }
  fclose(f);
  *size = n;
  return data;
}

/* Page messages: 2 address bytes (page number, high first), the data, the sum. */
static uint8_t *BuildPages(const uint8_t *image, size_t size, unsigned pageSize, unsigned *count) {
  /* Rounds up: 300 bytes in pages of 128 make 3 pages, the last filled up with 0xFF. */
  unsigned pages = (unsigned)((size + pageSize - 1) / pageSize);
  /* The extra byte keeps the size above 0 for an empty image. */
  uint8_t *table = malloc((size_t)pages * (pageSize + 3) + 1);
  for (unsigned p = 0; p < pages; ++p) {
    uint8_t *m = table + (size_t)p * (pageSize + 3);
    uint8_t sum = 0;
    m[0] = (uint8_t)(p >> 8);
    m[1] = (uint8_t)p;
    for (unsigned i = 0; i < pageSize; ++i) {
      size_t at = (size_t)p * pageSize + i;
      m[2 + i] = at < size ? image[at] : 0xFF;
      /* Only the data counts, modulo 256; the page number is left out, as in the sum the
         bootloader forms. */
      sum += m[2 + i];
    }
    m[2 + pageSize] = sum;
  }
  *count = pages;
  return table;
}

/* write() may take only part of the bytes, so the loop goes on from where it stopped. An error
   other than EINTR drops the rest. */
static void Put(int fd, const uint8_t *bytes, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    bytes += w;
    n -= (size_t)w;
  }
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: plain_responder PORT FLASH.bin [EEPROM.bin [LOCKBYTE]]\n");
    return 2;
  }
  size_t flashSize = 0, eepromSize = 0;
  uint8_t *flash = ReadAll(argv[2], &flashSize);
  uint8_t *eeprom = argc > 3 ? ReadAll(argv[3], &eepromSize) : NULL;
  int lock = argc > 4 ? (int)strtol(argv[4], NULL, 0) : -1;

  uint8_t *records = malloc(eepromSize * 4 + 1);
  for (size_t i = 0; i < eepromSize; ++i) {
    uint8_t *r = records + i * 4;
    r[0] = (uint8_t)(i >> 8);
    r[1] = (uint8_t)i;
    r[2] = eeprom[i];
    /* Unlike a page's sum, this one covers the address too: 0x0102 with data 0x10 gives 0x13. */
    r[3] = (uint8_t)(r[0] + r[1] + r[2]);
  }

  int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    fprintf(stderr, "plain_responder: cannot open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  struct termios tio;
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
  }

  static const uint8_t kNothing[2] = {0xFF, 0xFF};
  unsigned pageSize = 0, pageCount = 0;
  uint8_t *pages = NULL;
  int wanted = 0; /* '(' or ')' before '?' */
  int busy = 0;   /* 'f', 'e' or 0 */
  size_t index = 0;
  uint8_t buffer[256];
  struct pollfd pfd = {fd, POLLIN, 0};
  /* wanted, busy and index outlive a single read, since a request of two characters may come split
     over two reads. */
  for (;;) {
    if (poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return 0; /* the target went away */
    for (ssize_t k = 0; k < n; ++k) {
      uint8_t b = buffer[k];
      int send = 0; /* 1: current item, 2: end */
      switch (b) {
        case 'Q': case 'R': case 'S': case 'T': case 'V': {
          /* Indexed from Q; the 0 holds the place of U, which has no case here. */
          static const unsigned sizes[] = {32, 64, 128, 256, 0, 512};
          pageSize = sizes[b - 'Q'];
          free(pages);
          /* The page size fixes the length and place of every message, so each size code means a
             new table. */
          pages = BuildPages(flash, flashSize, pageSize, &pageCount);
          break;
        }
        case '(': case ')': wanted = b; break;
        case '?':
          /* Flash can be served only once a page size code has built the table. A request that
             can't be served gets the end marker at once. */
          busy = wanted == '(' && pages ? 'f' : wanted == ')' && eeprom ? 'e' : 0;
          wanted = 0;
          index = 0;
          send = busy ? 1 : 2;
          break;
        case '~':
          if (busy) { ++index; send = 1; }
          break;
        case '-': case '%':
          if (busy) send = 1;
          break;
        case '&': {
          uint8_t l[2] = {0xFF, 0xFF};
          /* A lock byte of 0xCF goes out as 0xCF 0x30. With none given, 0xFF 0xFF tells the
             bootloader that there is nothing to set. */
          if (lock >= 0) { l[0] = (uint8_t)lock; l[1] = (uint8_t)~lock; }
          Put(fd, l, 2);
          break;
        }
        case '^': Put(fd, (const uint8_t *)"$", 1); break;
        case '@': busy = 0; break;
        default:
          if ((b >= 'A' && b <= 'M') || (b >= 0x81 && b <= 0x85) || (b >= 'a' && b <= 'i') ||
              (b >= 'l' && b <= 'r') || (b >= '.' && b <= '4'))
            break; /* information codes get no answer */
          Put(fd, &b, 1);
      }
      /* After the last item, ~ moves index up to the count and the end marker goes out instead; an
         empty image gets there on its first request. busy is then 0, so a further ~ is ignored. */
      if (send == 1 && busy == 'f' && index >= pageCount) send = 2;
      if (send == 1 && busy == 'e' && index >= eepromSize) send = 2;
      if (send == 2) {
        busy = 0;
        Put(fd, kNothing, 2);
      } else if (send == 1 && busy == 'f') {
        Put(fd, pages + index * (pageSize + 3), pageSize + 3);
      } else if (send == 1) {
        Put(fd, records + index * 4, 4);
      }
    }
  }
}
