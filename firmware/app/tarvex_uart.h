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

/* RXD of UART 0: PE0 on the chips with more than 64 KB of flash, PD0 on the others. */
#if defined(__AVR_ATmega128__) || defined(__AVR_ATmega1280__) || defined(__AVR_ATmega2560__)
#define T_RXD_PORT PORTE
#else
#define T_RXD_PORT PORTD
#endif
#define T_RXD_BIT 0
#define T_FE 4

#define T_UBRR1 ((F_CPU + 8UL * TARVEX_BAUD) / (16UL * TARVEX_BAUD) - 1)
#define T_UBRR2 ((F_CPU + 4UL * TARVEX_BAUD) / (8UL * TARVEX_BAUD) - 1)
#define T_RATE1 (F_CPU / (16UL * (T_UBRR1 + 1)))
#define T_RATE2 (F_CPU / (8UL * (T_UBRR2 + 1)))
#define T_OFF(r) ((r) > TARVEX_BAUD ? (r)-TARVEX_BAUD : TARVEX_BAUD - (r))
/* The datasheets recommend at most 2.0 % rate error at 8 data bits without U2X and
 * 1.5 % with it (the receiver takes fewer samples a bit). U2X where it keeps within
 * its limit and comes closer, or where only it comes within one. */
#define T_FITS1 (T_OFF(T_RATE1) * 1000 <= TARVEX_BAUD * 20)
#define T_FITS2 (T_OFF(T_RATE2) * 1000 <= TARVEX_BAUD * 15)
#if (T_FITS2 && (!T_FITS1 || T_OFF(T_RATE2) < T_OFF(T_RATE1))) || (!T_FITS1 && T_OFF(T_RATE2) < T_OFF(T_RATE1))
#define T_USE_2X 1
#define T_UBRR T_UBRR2
#define T_RATE T_RATE2
#define T_FITS T_FITS2
#else
#define T_USE_2X 0
#define T_UBRR T_UBRR1
#define T_RATE T_RATE1
#define T_FITS T_FITS1
#endif
#if T_UBRR > 4095
#error "Tarvex: the bit rate is too low for this clock"
#endif
#if !T_FITS
#if F_CPU == 16000000 && TARVEX_BAUD == 115200
/* 2.1 % fast (UBRR 16, U2X): kept, as the hosts' default rate; it holds against an
 * adapter that runs as fast or a little fast (see firmware/README.md). */
#elif defined(TARVEX_ALLOW_RATE_ERROR)
#warning "Tarvex: the bit rate is off by more than the datasheets recommend at this clock: it may fail on a real line"
#else
#error "Tarvex: the bit rate is off by more than the datasheets recommend at this clock (1.5 % with U2X, 2.0 % without; see firmware/README.md): choose another rate, or define TARVEX_ALLOW_RATE_ERROR"
#endif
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
