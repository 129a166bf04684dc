/* Tarvex bootloader: what differs from chip to chip.
 *
 * The information codes are the bytes of the host's code table (src/protocol/Codes.cpp):
 * device, page size, boot section size, flash size, EEPROM size. */
#ifndef TARVEX_CHIPS_H
#define TARVEX_CHIPS_H

#include <avr/io.h>

/* ---- The chip's facts: device code, sizes, NRWW section, RXD's pin, timer 1's flag
 * registers, from the chip table (src/chips/chips.txt), in the header the build makes
 * of it. ------------------------------------------------------------------------ */
#include "tarvex_boot_chip.h"
#if SPM_PAGESIZE != TARVEX_TABLE_PAGE_BYTES || FLASHEND + 1 != TARVEX_TABLE_FLASH_BYTES || \
    E2END + 1 != TARVEX_TABLE_EEPROM_BYTES
#error "Tarvex bootloader: the chip table's sizes differ from avr-libc's for this chip"
#endif

/* ---- Page size -------------------------------------------------------------- */
#define TARVEX_PAGE SPM_PAGESIZE
#if TARVEX_PAGE == 32
#define TARVEX_PAGE_CODE 0x51 /* "Q" */
#elif TARVEX_PAGE == 64
#define TARVEX_PAGE_CODE 0x52 /* "R" */
#elif TARVEX_PAGE == 128
#define TARVEX_PAGE_CODE 0x53 /* "S" */
#elif TARVEX_PAGE == 256
#define TARVEX_PAGE_CODE 0x54 /* "T" */
#else
#error "Tarvex bootloader: unsupported page size"
#endif

/* ---- Boot section: TARVEX_BOOT_BYTES (512 words, 1 KB) at the top of the flash ----- */
#if TARVEX_BOOT_BYTES != 1024
#error "Tarvex bootloader: the boot size code below is for 1 KB"
#endif
#define TARVEX_BOOT_CODE 0x63 /* "c" 512 Words */
#define TARVEX_FLASH_BYTES ((uint32_t)FLASHEND + 1)
#define TARVEX_BOOT_START (TARVEX_FLASH_BYTES - TARVEX_BOOT_BYTES)
/* The no-read-while-write section is the largest boot section (BOOTSZ = 00); while a
 * page in it is erased or written, the CPU stops. */
#define TARVEX_NRWW_PAGE ((uint16_t)((TARVEX_FLASH_BYTES - TARVEX_NRWW_BYTES) / TARVEX_PAGE))
#define TARVEX_FLASH_PAGES ((uint16_t)(TARVEX_FLASH_BYTES / TARVEX_PAGE))
/* The first page the bootloader never writes: its own section and everything above. */
#define TARVEX_BOOT_PAGE ((uint16_t)(TARVEX_BOOT_START / TARVEX_PAGE))

/* ---- Flash size ------------------------------------------------------------- */
#if FLASHEND == 0x1FFF
#define TARVEX_FLASH_CODE 0x6C /* "l" 8k */
#elif FLASHEND == 0x3FFF
#define TARVEX_FLASH_CODE 0x6D /* "m" 16k */
#elif FLASHEND == 0x7FFF
#define TARVEX_FLASH_CODE 0x6E /* "n" 32k */
#elif FLASHEND == 0xFFFF
#define TARVEX_FLASH_CODE 0x6F /* "o" 64k */
#elif FLASHEND == 0x1FFFF
#define TARVEX_FLASH_CODE 0x70 /* "p" 128k */
#elif FLASHEND == 0x3FFFF
#define TARVEX_FLASH_CODE 0x71 /* "q" 256k */
#else
#error "Tarvex bootloader: unsupported flash size"
#endif

/* ---- EEPROM size ------------------------------------------------------------ */
#if E2END == 0x1FF
#define TARVEX_EEPROM_CODE 0x31 /* "1" 512 */
#elif E2END == 0x3FF
#define TARVEX_EEPROM_CODE 0x32 /* "2" 1k */
#elif E2END == 0x7FF
#define TARVEX_EEPROM_CODE 0x33 /* "3" 2k */
#elif E2END == 0xFFF
#define TARVEX_EEPROM_CODE 0x34 /* "4" 4k */
#else
#error "Tarvex bootloader: unsupported EEPROM size"
#endif

/* ---- Reset flags, EEPROM control bits ------------------------------------- */
#if defined(MCUCSR)
#define T_MCUSR MCUCSR
#else
#define T_MCUSR MCUSR
#endif
#define T_EERE 0
#define T_EEWE 1  /* EEWE / EEPE */
#define T_EEMWE 2 /* EEMWE / EEMPE */

/* ---- Self-programming (SPMCR / SPMCSR) --------------------------------------- */
#define T_SPMEN 0
#define T_PGERS 1
#define T_PGWRT 2
#define T_BLBSET 3
#define T_RWWSRE 4

#if defined(RAMPZ)
#define TARVEX_FAR 1 /* more than 64 KB of flash: RAMPZ and ELPM */
#else
#define TARVEX_FAR 0
#endif

#endif
