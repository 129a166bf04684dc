/* The application image the end-to-end tests program: TABLE_KB kilobytes of
 * constant data that differ on every page (so a page written in the wrong place or
 * twice shows), EEPROM data, and the application side, so that a running image
 * restarts into the bootloader on the host's reset text. On the 128 KB and 256 KB
 * chips the data runs past 64 KB and 128 KB: the far pages (RAMPZ). */
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

#include "tarvex_app.h"

#ifndef TABLE_KB
/* Kilobytes of table. Chunk n is built when this exceeds 2n, so 4 gives chunks 0 and 1, and an odd
   size rounds up: 5 gives three chunks, 6 KB. */
#define TABLE_KB 4
#endif
#ifndef SEED
/* Added to every table byte and also moves the start of the EEPROM pattern, so another seed gives
   a different image of the same size. */
#define SEED 1
#endif

/* The byte at table offset x. The first term alone would repeat every 256 bytes; the second shifts
   each block of 256 against the one before. With SEED 1, V(0) is 1 and V(256) is 30. The
   arithmetic is unsigned long because int has 16 bits on AVR and offsets pass 65535. */
#define V(x) (uint8_t)((((unsigned long)(x)) * 151UL + (((unsigned long)(x)) >> 8) * 29UL + SEED) & 0xFF)
/* Each level repeats the one below four times, up to 1024 constant expressions, as a static
   initializer needs. The argument is parenthesized because it arrives as a sum. */
#define R4(b) V(b), V((b) + 1), V((b) + 2), V((b) + 3)
#define R16(b) R4(b), R4((b) + 4), R4((b) + 8), R4((b) + 12)
#define R64(b) R16(b), R16((b) + 16), R16((b) + 32), R16((b) + 48)
#define R256(b) R64(b), R64((b) + 64), R64((b) + 128), R64((b) + 192)
#define R1K(b) R256(b), R256((b) + 256), R256((b) + 512), R256((b) + 768)
/* Chunk n continues the pattern at offset n * 2048, so table1 starts with V(2048), which is 233
   with SEED 1. PROGMEM keeps the data in flash instead of RAM, and "used" keeps it although no
   code here reads it. The number is pasted into the name, so it must be a plain literal. */
#define CHUNK(n) const uint8_t table##n[2048] PROGMEM __attribute__((used)) = {R1K((n) * 2048UL), R1K((n) * 2048UL + 1024)};

#if TABLE_KB > 0
/* The preprocessor cannot loop, hence one guarded line per chunk. Size 0 builds none; the last,
   chunk 79, brings the total to 160 KB. */
CHUNK(0)
#endif
#if TABLE_KB > 2
CHUNK(1)
#endif
#if TABLE_KB > 4
CHUNK(2)
#endif
#if TABLE_KB > 6
CHUNK(3)
#endif
#if TABLE_KB > 8
CHUNK(4)
#endif
#if TABLE_KB > 10
CHUNK(5)
#endif
#if TABLE_KB > 12
CHUNK(6)
#endif
#if TABLE_KB > 14
CHUNK(7)
#endif
#if TABLE_KB > 16
CHUNK(8)
#endif
#if TABLE_KB > 18
CHUNK(9)
#endif
#if TABLE_KB > 20
CHUNK(10)
#endif
#if TABLE_KB > 22
CHUNK(11)
#endif
#if TABLE_KB > 24
CHUNK(12)
#endif
#if TABLE_KB > 26
CHUNK(13)
#endif
#if TABLE_KB > 28
CHUNK(14)
#endif
#if TABLE_KB > 30
CHUNK(15)
#endif
#if TABLE_KB > 32
CHUNK(16)
#endif
#if TABLE_KB > 34
CHUNK(17)
#endif
#if TABLE_KB > 36
CHUNK(18)
#endif
#if TABLE_KB > 38
CHUNK(19)
#endif
#if TABLE_KB > 40
CHUNK(20)
#endif
#if TABLE_KB > 42
CHUNK(21)
#endif
#if TABLE_KB > 44
CHUNK(22)
#endif
#if TABLE_KB > 46
CHUNK(23)
#endif
#if TABLE_KB > 48
CHUNK(24)
#endif
#if TABLE_KB > 50
CHUNK(25)
#endif
#if TABLE_KB > 52
CHUNK(26)
#endif
#if TABLE_KB > 54
CHUNK(27)
#endif
#if TABLE_KB > 56
CHUNK(28)
#endif
#if TABLE_KB > 58
CHUNK(29)
#endif
#if TABLE_KB > 60
CHUNK(30)
#endif
#if TABLE_KB > 62
CHUNK(31)
#endif
#if TABLE_KB > 64
CHUNK(32)
#endif
#if TABLE_KB > 66
CHUNK(33)
#endif
#if TABLE_KB > 68
CHUNK(34)
#endif
#if TABLE_KB > 70
CHUNK(35)
#endif
#if TABLE_KB > 72
CHUNK(36)
#endif
#if TABLE_KB > 74
CHUNK(37)
#endif
#if TABLE_KB > 76
CHUNK(38)
#endif
#if TABLE_KB > 78
CHUNK(39)
#endif
#if TABLE_KB > 80
CHUNK(40)
#endif
#if TABLE_KB > 82
CHUNK(41)
#endif
#if TABLE_KB > 84
CHUNK(42)
#endif
#if TABLE_KB > 86
CHUNK(43)
#endif
#if TABLE_KB > 88
CHUNK(44)
#endif
#if TABLE_KB > 90
CHUNK(45)
#endif
#if TABLE_KB > 92
CHUNK(46)
#endif
#if TABLE_KB > 94
CHUNK(47)
#endif
#if TABLE_KB > 96
CHUNK(48)
#endif
#if TABLE_KB > 98
CHUNK(49)
#endif
#if TABLE_KB > 100
CHUNK(50)
#endif
#if TABLE_KB > 102
CHUNK(51)
#endif
#if TABLE_KB > 104
CHUNK(52)
#endif
#if TABLE_KB > 106
CHUNK(53)
#endif
#if TABLE_KB > 108
CHUNK(54)
#endif
#if TABLE_KB > 110
CHUNK(55)
#endif
#if TABLE_KB > 112
CHUNK(56)
#endif
#if TABLE_KB > 114
CHUNK(57)
#endif
#if TABLE_KB > 116
CHUNK(58)
#endif
#if TABLE_KB > 118
CHUNK(59)
#endif
#if TABLE_KB > 120
CHUNK(60)
#endif
#if TABLE_KB > 122
CHUNK(61)
#endif
#if TABLE_KB > 124
CHUNK(62)
#endif
#if TABLE_KB > 126
CHUNK(63)
#endif
#if TABLE_KB > 128
CHUNK(64)
#endif
#if TABLE_KB > 130
CHUNK(65)
#endif
#if TABLE_KB > 132
CHUNK(66)
#endif
#if TABLE_KB > 134
CHUNK(67)
#endif
#if TABLE_KB > 136
CHUNK(68)
#endif
#if TABLE_KB > 138
CHUNK(69)
#endif
#if TABLE_KB > 140
CHUNK(70)
#endif
#if TABLE_KB > 142
CHUNK(71)
#endif
#if TABLE_KB > 144
CHUNK(72)
#endif
#if TABLE_KB > 146
CHUNK(73)
#endif
#if TABLE_KB > 148
CHUNK(74)
#endif
#if TABLE_KB > 150
CHUNK(75)
#endif
#if TABLE_KB > 152
CHUNK(76)
#endif
#if TABLE_KB > 154
CHUNK(77)
#endif
#if TABLE_KB > 156
CHUNK(78)
#endif
#if TABLE_KB > 158
CHUNK(79)
#endif

uint8_t eeprom_data[256] EEMEM = {R256(SEED * 7UL)};

/* Setup runs before interrupts are enabled. The loop stays empty, so anything the application does
   afterwards happens in interrupt handlers. */
int main(void) {
  tarvex_app_init();
  sei();
  for (;;) {
  }
}
