/*
 * Watches the received bytes for the reset text and restarts the chip through the watchdog once it
 * is complete. Bytes come from the receive interrupt or from tarvex_app_poll(), and both ways lead
 * through tarvex_app_feed(), which carries the match count from byte to byte. tarvex_app_init()
 * has to come first, as it sets up the UART.
 */
#include "tarvex_app.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/wdt.h>

#include "tarvex_match.h"
#include "tarvex_uart.h"

#ifndef TARVEX_RESET_TEXT
#define TARVEX_RESET_TEXT "RESET"
#endif
#ifndef TARVEX_APP_ISR
#define TARVEX_APP_ISR 1
#endif

static const char reset_text[] = TARVEX_RESET_TEXT;
#define RESET_LENGTH (sizeof reset_text - 1)

/* How many characters of the reset text the last bytes fed match. */
static volatile uint8_t matched;

void tarvex_enter_bootloader(void) {
  /* With interrupts off, no handler of the application can reset the watchdog and put off the
     restart. */
  cli();
  wdt_enable(WDTO_15MS);
  for (;;) {
  }
}

void tarvex_app_feed(uint8_t byte) {
  if (RESET_LENGTH == 0) return;
  uint8_t k = tarvex_match_step(reset_text, matched, byte);
  matched = k;
  if (k == RESET_LENGTH) tarvex_enter_bootloader();
}

void tarvex_app_poll(void) {
  if (T_UCSRA & _BV(T_RXC)) tarvex_app_feed(T_UDR);
}

void tarvex_app_init(void) {
  matched = 0;
  TARVEX_UART_SETUP();
#if TARVEX_APP_ISR
  T_UCSRB |= _BV(T_RXCIE);
#endif
}

#if TARVEX_APP_ISR
#if defined(USART0_RX_vect)
#define TARVEX_RX_VECT USART0_RX_vect
#elif defined(USART_RX_vect)
#define TARVEX_RX_VECT USART_RX_vect
#elif defined(USART_RXC_vect)
#define TARVEX_RX_VECT USART_RXC_vect
#else
#error "Tarvex: no UART receive vector known for this chip; build with TARVEX_APP_ISR=0"
#endif
ISR(TARVEX_RX_VECT) { tarvex_app_feed(T_UDR); }
#endif
