/* Example application for the bundled images: blinks an LED on PB5 (the usual
 * board LED of an ATmega168 board) with a rhythm read from EEPROM, so that both
 * memories carry something to program. It listens for the host's reset text on the
 * UART (firmware/app), so `tarvex-cli program -r` reprograms it while it runs. */
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

#ifndef F_CPU
#define F_CPU 16000000UL
#endif
#include <util/delay.h>

#include "tarvex_app.h"

/* On/off times in units of 10 ms; the last pair repeats. */
static const uint8_t EEMEM rhythm[16] = {50, 50, 10, 10, 10, 10, 10, 90,
                                         25, 25, 25, 25, 5, 5, 5, 195};
static const char EEMEM banner[] = "Tarvex blink example, EEPROM image";

/* A table in flash, large enough that the image spans several pages. */
static const uint16_t PROGMEM brightness[256] = {
#define ROW(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

/* Where the table is read to, so that the linker keeps it (any chip has RAM). */
static volatile uint8_t table_sink;

static void wait10ms(uint8_t n) {
  while (n--) _delay_ms(10);
}

int main(void) {
  tarvex_app_init();
  sei();
  DDRB |= _BV(DDB5);
  uint8_t step = 0;
  for (;;) {
    uint8_t on = eeprom_read_byte(&rhythm[step]);
    uint8_t off = eeprom_read_byte(&rhythm[step + 1]);
    if (on == 0xFF) on = 50; /* erased EEPROM: a plain blink */
    if (off == 0xFF) off = 50;
    PORTB |= _BV(PORTB5);
    wait10ms(on);
    PORTB &= (uint8_t)~_BV(PORTB5);
    wait10ms(off);
    table_sink = (uint8_t)pgm_read_word(&brightness[step * 8]);
    step = (uint8_t)((step + 2) % sizeof rhythm);
    if (step == 0 && eeprom_read_byte((const uint8_t*)&banner[0]) == 0xFF) DDRB ^= _BV(DDB5);
  }
}
