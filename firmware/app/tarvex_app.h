/* Tarvex application side: lets a running application hear the host's reset text
 * ("RESET" unless the host is set otherwise) on UART 0 and restart into the Tarvex
 * bootloader through the watchdog, so that `tarvex-cli program -r` (or the window's
 * Reset button) reprograms the board with no hand on it.
 *
 * Build with the same F_CPU and TARVEX_BAUD as the bootloader on the chip.
 *   TARVEX_RESET_TEXT  the text to listen for (default "RESET")
 *   TARVEX_APP_ISR     1 (default): tarvex_app_init() turns on the receive interrupt
 *                      and this file's handler feeds every byte; call sei().
 *                      0: no handler; call tarvex_app_poll() often (at 115200 baud a
 *                      byte comes every 87 us), or tarvex_app_feed() from your own
 *                      receive handler. */
#ifndef TARVEX_APP_H
#define TARVEX_APP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets UART 0 to the bootloader's rate, 8N1 (and the receive interrupt, see above). */
void tarvex_app_init(void);

/* Reads a byte waiting in UART 0, if any, and feeds it. */
void tarvex_app_poll(void);

/* Takes one received byte; when the bytes fed so far end with the reset text,
 * restarts into the bootloader. Returns otherwise. */
void tarvex_app_feed(uint8_t byte);

/* Restarts the chip through the watchdog (15 ms); the bootloader starts, since
 * BOOTRST points the reset there, and turns the watchdog off again. */
void tarvex_enter_bootloader(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
