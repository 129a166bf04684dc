/* A probe for tarvex-avrsim: runs in the boot section and answers one-letter
 * commands over the UART, so a test can see what the simulated chip does.
 *   e x   echo x
 *   p n n erase and write flash page n (2 bytes, low first) with bytes i^n; answer: erase and write
 *         times in Timer1 ticks (clk/8, 2 bytes each, low first), RWWSB seen
 *         during the write, the LPM of the page's first byte during the write,
 *         and after re-enabling the RWW section
 *   r n n read page n's first two bytes
 *   w a d write EEPROM byte a (0..255) = d; answer: write time in ticks, the byte read back
 *   l v   set the boot lock bits to v; answer: the lock byte read back
 *   d     let the watchdog reset the chip
 *   s n   stay busy (no UART reads) for n ms, then answer the number of bytes waiting: overrun test
 *   i     (atmega88/168/328p, vectors moved to the boot section) two bytes come while the
 *         receive interrupt is enabled but interrupts are off; after sei the interrupt must
 *         come once for each; answer the count and the bytes
 *   j     jump to the application
 * At reset it sends 'R', MCUSR and the watchdog control register as the reset left them. */
#include <avr/boot.h>
#include <avr/eeprom.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <stdint.h>
#include <util/delay.h>

#ifndef UCSR0A
#define UCSR0A UCSRA
#define UCSR0B UCSRB
#define UBRR0L UBRRL
#define UBRR0H UBRRH
#define UDR0 UDR
#define RXC0 RXC
#define UDRE0 UDRE
#define U2X0 U2X
#define RXEN0 RXEN
#define TXEN0 TXEN
#define DOR0 DOR
#endif
#ifndef MCUSR
#define MCUSR MCUCSR
#endif
#ifndef SPMCSR
#define SPMCSR SPMCR
#endif
#ifndef WDTCSR
#define WDTCSR WDTCR
#endif

static void put(uint8_t b) {
  while (!(UCSR0A & (1 << UDRE0))) {
  }
  UDR0 = b;
}
static uint8_t get(void) {
  while (!(UCSR0A & (1 << RXC0))) {
  }
  return UDR0;
}
static void put16(uint16_t v) {
  put(v & 0xFF);
  put(v >> 8);
}
static uint8_t readFar(uint32_t a) {
#if FLASHEND > 0xFFFF
  return pgm_read_byte_far(a);
#else
  return pgm_read_byte((uint16_t)a);
#endif
}

#if defined(USART_RX_vect) /* the others' probes must fit 1 KB */
#include <avr/interrupt.h>
static volatile uint8_t isrBytes[2];
static volatile uint8_t isrCount;
ISR(USART_RX_vect) {
  uint8_t b = UDR0;
  if (isrCount < 2) isrBytes[isrCount++] = b;
}
#define PROBE_ISR 1
#endif

int main(void) {
  uint8_t mcusr = MCUSR;
  uint8_t wdtcr = WDTCSR;
  MCUSR = 0;
  wdt_disable();
  UCSR0A = 1 << U2X0;
  UBRR0H = 0;
  UBRR0L = (F_CPU / 8 / BAUD) - 1 + ((F_CPU / 8 % BAUD) * 2 >= BAUD);
  UCSR0B = (1 << RXEN0) | (1 << TXEN0);
  TCCR1B = 1 << CS11;
  put('R');
  put(mcusr);
  put(wdtcr);
  for (;;) {
    uint8_t c = get();
    if (c == 'e') {
      put(get());
    } else if (c == 'p') {
      uint16_t n = get();
      n |= (uint16_t)get() << 8;
      uint32_t page = (uint32_t)n * SPM_PAGESIZE;
      for (uint16_t i = 0; i < SPM_PAGESIZE; i += 2) {
        uint16_t w = (uint8_t)(i ^ n) | ((uint16_t)(uint8_t)((i + 1) ^ n) << 8);
        boot_page_fill(page + i, w);
      }
      TCNT1 = 0;
      boot_page_erase(page);
      boot_spm_busy_wait();
      uint16_t erase = TCNT1;
      TCNT1 = 0;
      boot_page_write(page);
      uint8_t rwwsb = (SPMCSR & (1 << RWWSB)) ? 1 : 0;
      uint8_t during = readFar(page);
      boot_spm_busy_wait();
      uint16_t write = TCNT1;
      uint8_t before = readFar(page);
      boot_rww_enable();
      uint8_t after = readFar(page);
      put16(erase);
      put16(write);
      put(rwwsb);
      put(during);
      put(before);
      put(after);
    } else if (c == 'r') {
      uint16_t n = get();
      n |= (uint16_t)get() << 8;
      uint32_t page = (uint32_t)n * SPM_PAGESIZE;
      put(readFar(page));
      put(readFar(page + 1));
    } else if (c == 'w') {
      uint8_t a = get();
      uint8_t d = get();
      TCNT1 = 0;
      eeprom_write_byte((uint8_t*)(uint16_t)a, d);
      eeprom_busy_wait();
      uint16_t t = TCNT1;
      put16(t);
      put(eeprom_read_byte((const uint8_t*)(uint16_t)a));
    } else if (c == 'l') {
      uint8_t v = get();
      boot_lock_bits_set(~v);
      boot_spm_busy_wait();
      put(boot_lock_fuse_bits_get(GET_LOCK_BITS));
    } else if (c == 'd') {
      wdt_enable(WDTO_15MS);
      for (;;) {
      }
    } else if (c == 's') {
      uint8_t n = get();
      while (n--) _delay_ms(1);
      uint8_t count = 0;
      uint8_t overrun = (UCSR0A & (1 << DOR0)) ? 1 : 0;
      while (UCSR0A & (1 << RXC0)) {
        (void)UDR0;
        ++count;
      }
      put(count);
      put(overrun);
#ifdef PROBE_ISR
    } else if (c == 'i') {
      uint8_t m = MCUCR;
      MCUCR = m | (1 << IVCE);
      MCUCR = m | (1 << IVSEL);
      isrCount = 0;
      UCSR0B |= 1 << RXCIE0;
      _delay_ms(1);
      sei();
      for (uint16_t t = 0; t < 2000 && isrCount < 2; ++t) _delay_us(10);
      cli();
      UCSR0B &= ~(1 << RXCIE0);
      put(isrCount);
      put(isrBytes[0]);
      put(isrBytes[1]);
#endif
    } else if (c == 'j') {
      ((void (*)(void))0)();
    } else {
      put('?');
    }
  }
}
