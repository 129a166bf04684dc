/* UART 0 of the chips the Tarvex bootloader runs on, and the bit rate setting that the
 * bootloader and the application side share, so that both talk at the same rate.
 *   F_CPU        clock in Hz (default 16000000)
 *   TARVEX_BAUD  bit rate (default 115200); U2X is used where it comes closer */
#ifndef TARVEX_UART_H
#define TARVEX_UART_H

#include <avr/io.h>

#ifndef F_CPU
#define F_CPU 16000000UL
#endif
#ifndef TARVEX_BAUD
#define TARVEX_BAUD 115200UL
#endif

/* The bit positions are the same on every chip here: UCSRA RXC 7, TXC 6, UDRE 5,
 * U2X 1; UCSRB RXCIE 7, RXEN 4, TXEN 3. UCSRC keeps its reset value, 8N1. */
#if defined(UDR0)
#define T_UCSRA UCSR0A
#define T_UCSRB UCSR0B
#define T_UBRRL UBRR0L
#define T_UBRRH UBRR0H
#define T_UDR UDR0
#else
#define T_UCSRA UCSRA
#define T_UCSRB UCSRB
#define T_UBRRL UBRRL
#define T_UBRRH UBRRH
#define T_UDR UDR
#endif
#define T_RXC 7
#define T_TXC 6
#define T_UDRE 5
#define T_U2X 1
#define T_RXCIE 7
#define T_RXEN 4
#define T_TXEN 3

#define T_UBRR1 ((F_CPU + 8UL * TARVEX_BAUD) / (16UL * TARVEX_BAUD) - 1)
#define T_UBRR2 ((F_CPU + 4UL * TARVEX_BAUD) / (8UL * TARVEX_BAUD) - 1)
#define T_RATE1 (F_CPU / (16UL * (T_UBRR1 + 1)))
#define T_RATE2 (F_CPU / (8UL * (T_UBRR2 + 1)))
#define T_OFF(r) ((r) > TARVEX_BAUD ? (r)-TARVEX_BAUD : TARVEX_BAUD - (r))
#if T_OFF(T_RATE2) < T_OFF(T_RATE1)
#define T_USE_2X 1
#define T_UBRR T_UBRR2
#define T_RATE T_RATE2
#else
#define T_USE_2X 0
#define T_UBRR T_UBRR1
#define T_RATE T_RATE1
#endif
#if T_UBRR > 4095
#error "Tarvex: the bit rate is too low for this clock"
#endif
#if T_OFF(T_RATE) * 1000 > TARVEX_BAUD * 25 && !defined(TARVEX_BAUD_OFF_OK)
#warning "Tarvex: the bit rate is more than 2.5 % off at this clock"
#endif

/* Sets UART 0 to TARVEX_BAUD, 8N1, receiver and transmitter on. */
#define TARVEX_UART_SETUP()                  \
  do {                                       \
    T_UBRRH = (uint8_t)(T_UBRR >> 8);        \
    T_UBRRL = (uint8_t)T_UBRR;               \
    T_UCSRA = T_USE_2X ? _BV(T_U2X) : 0;     \
    T_UCSRB = _BV(T_RXEN) | _BV(T_TXEN);     \
  } while (0)

#endif
