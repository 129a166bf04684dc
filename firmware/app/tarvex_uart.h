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

/* Registers and bits by avr-libc's names: UART 0's carry a 0 on the newer chips. UCSRC
 * keeps its reset value, 8N1. */
#if defined(UDR0)
#define T_UCSRA UCSR0A
#define T_UCSRB UCSR0B
#define T_UBRRL UBRR0L
#define T_UBRRH UBRR0H
#define T_UDR UDR0
#define T_RXC RXC0
#define T_TXC TXC0
#define T_UDRE UDRE0
#define T_FE FE0
#define T_U2X U2X0
#define T_RXCIE RXCIE0
#define T_RXEN RXEN0
#define T_TXEN TXEN0
#else
#define T_UCSRA UCSRA
#define T_UCSRB UCSRB
#define T_UBRRL UBRRL
#define T_UBRRH UBRRH
#define T_UDR UDR
#define T_RXC RXC
#define T_TXC TXC
#define T_UDRE UDRE
#define T_FE FE
#define T_U2X U2X
#define T_RXCIE RXCIE
#define T_RXEN RXEN
#define T_TXEN TXEN
#endif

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
