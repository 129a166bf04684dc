/* Tarvex bootloader: the target side of the Tarvex serial protocol, for ATmega chips
 * with a 512-word boot section. See firmware/README.md for what it does on the wire
 * and the choices it makes where the protocol leaves one open.
 *
 * The chip leads: it reports itself, asks for the flash pages, the EEPROM records and
 * the lock bits, and starts the application with "@". While a page is being erased
 * and written (the read-while-write section is busy), the next page comes in over the
 * wire into the other buffer; the written page is read back and compared with the
 * kept copy before the next one is programmed. Page 0, which holds the reset vector,
 * is erased first and written last, so that a transfer broken off halfway leaves a
 * chip that waits for a host instead of starting half an application.
 *
 * Build switches (see firmware/CMakeLists.txt):
 *   F_CPU              clock in Hz (default 16000000)
 *   TARVEX_BAUD        bit rate (default 115200)
 *   TARVEX_PIPELINE    1: receive the next item while the previous one is written;
 *                      0: write, wait and verify before acknowledging (for comparison)
 *   TARVEX_TIMEOUT_MS  how long after reset a host has to send its first whole, checked
 *                      message before the application starts (default 300)
 */
#include <stdint.h>

#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>

#include "chips.h"
#include "tarvex_uart.h"

#ifndef TARVEX_PIPELINE
#define TARVEX_PIPELINE 1
#endif
#ifndef TARVEX_TIMEOUT_MS
#define TARVEX_TIMEOUT_MS 300
#endif
#ifndef TARVEX_WRITE_TRIES
#define TARVEX_WRITE_TRIES 3
#endif

/* The simulator reads the chip and its clock from the ELF (not part of the image). */
#if defined(__has_include)
#if __has_include(<avr/avr_mcu_section.h>) && defined(TARVEX_MCU_NAME)
#include <avr/avr_mcu_section.h>
AVR_MCU(F_CPU, TARVEX_MCU_NAME);
#endif
#endif

/* Timer 1 counts F_CPU / 1024 from reset. */
#define T_TICKS(ms) ((uint16_t)((F_CPU / 1024UL) * (ms) / 1000UL))
#define T_TIMEOUT_TICKS T_TICKS(TARVEX_TIMEOUT_MS)
#define T_ANNOUNCE_TICKS T_TICKS(TARVEX_TIMEOUT_MS > 1000 ? TARVEX_TIMEOUT_MS : 1000)
#define T_QUIET_TICKS T_TICKS(20)
#if (F_CPU / 1024UL) * TARVEX_TIMEOUT_MS / 1000UL > 65535UL || F_CPU / 1024UL > 65535UL
#error "Tarvex bootloader: TARVEX_TIMEOUT_MS too long for this clock"
#endif

#define SPM_REG _SFR_MEM8(_SFR_MEM_ADDR(__SPM_REG))

/* ---- Memory ----------------------------------------------------------------
 * Nothing here is cleared by a start-up routine (there is none): every variable is
 * set before it is read. */
#define NOINIT __attribute__((section(".noinit")))
static uint8_t buffers[2][TARVEX_PAGE] NOINIT;
static uint8_t first_page[TARVEX_PAGE] NOINIT; /* page 0, written last */

/* The page being programmed: its copy, its flash address, and where it stands. */
static uint8_t* job_copy NOINIT;
static uint16_t job_z NOINIT; /* byte address, low 16 bits; RAMPZ holds the rest */
static uint8_t job_state NOINIT;

#define JOB_NONE 0
#define JOB_ERASING 1 /* the erase runs; the write is still to be started */
#define JOB_WRITING 2 /* the write has been started (it may have ended) */

/* A message with a check (a page or an EEPROM record whose checksum holds, a lock byte
 * with its complement) has come through: a host is there, and the waits have no limit. */
static uint8_t answered NOINIT;
static uint8_t application NOINIT; /* the reset vector is programmed */

/* ---- Entry -------------------------------------------------------------------
 * No C start-up files: the reset lands here, at the start of the boot section. */
int main(void) __attribute__((OS_main));
void entry(void) __attribute__((naked, used, section(".vectors")));
void entry(void) {
  __asm__ volatile(
      "clr __zero_reg__\n\t"
      "out __SREG__, __zero_reg__\n\t"
      "ldi r28, lo8(%0)\n\t"
      "ldi r29, hi8(%0)\n\t"
      "out __SP_H__, r29\n\t"
      "out __SP_L__, r28\n\t"
      "rjmp main\n\t" ::"i"(RAMEND));
}

/* ---- Serial line -------------------------------------------------------------- */
static void poll(void);

static void start_application(void) __attribute__((noreturn));

/* Until a host has answered, nothing that comes down the line keeps the chip here: a
 * stray byte at power-up (an unpowered adapter holding RX low, a floating header, a CR
 * from a terminal) must not strand a board. Past the time-out the application starts;
 * a chip with none starts over, saying its codes again for a host that opens later. */
static void check_deadline(void) {
  if (answered) return;
  if (application) {
    if (TCNT1 >= T_TIMEOUT_TICKS) start_application();
  } else if (TCNT1 >= T_ANNOUNCE_TICKS) {
    __asm__ volatile("rjmp entry");
  }
}

static void put(uint8_t c) {
  while (!(T_UCSRA & _BV(T_UDRE))) {
  }
  T_UDR = c;
}

static uint8_t get(void) {
  for (;;) {
    const uint8_t status = T_UCSRA; /* FE belongs to the byte in UDR: read it first */
    if (status & _BV(T_RXC)) {
      const uint8_t c = T_UDR;
      /* A frame error before a host is there is noise. Later the checksum catches it; a
       * byte dropped then would leave the message one short and the session stuck. */
      if (answered || !(status & _BV(T_FE))) return c;
    }
    check_deadline();
    poll();
  }
}

/* The two address bytes of a message, high first; 0xFFFF is the end of the image. */
static uint16_t get_address(void) {
  uint8_t high = get();
  return (uint16_t)high << 8 | get();
}

/* ---- Flash -------------------------------------------------------------------- */
static void spm(uint16_t z, uint8_t command) {
  __asm__ volatile(
      "sts %0, %1\n\t"
      "spm\n\t" ::"i"(_SFR_MEM_ADDR(__SPM_REG)),
      "r"(command), "z"(z)
      : "memory");
}

static void spm_wait(void) {
  while (SPM_REG & _BV(T_SPMEN)) {
  }
}

/* Called while bytes are awaited: once the erase has ended, the write begins. */
static void poll(void) {
  if (job_state == JOB_ERASING && !(SPM_REG & _BV(T_SPMEN))) {
    spm(job_z, _BV(T_PGWRT) | _BV(T_SPMEN));
    job_state = JOB_WRITING;
  }
}

/* The flash address of a page: low 16 bits returned, the rest into RAMPZ. */
static uint16_t page_address(uint16_t page) {
#if TARVEX_PAGE == 256
#if TARVEX_FAR
  RAMPZ = (uint8_t)(page >> 8);
#endif
  return (uint16_t)((uint8_t)page) << 8;
#else
  return page * TARVEX_PAGE;
#endif
}

/* Fills the temporary page buffer from a copy and starts the page erase; poll()
 * starts the write when the erase is over. RAMPZ must hold the page's high bits. */
static void program(uint8_t* copy, uint16_t z) {
  uint8_t* p = copy;
  uint16_t offset = 0;
  do {
    uint16_t word = p[0] | (uint16_t)p[1] << 8;
    __asm__ volatile(
        "movw r0, %2\n\t"
        "sts %0, %1\n\t"
        "spm\n\t"
        "clr __zero_reg__\n\t" ::"i"(_SFR_MEM_ADDR(__SPM_REG)),
        "r"((uint8_t)_BV(T_SPMEN)), "r"(word), "z"(offset)
        : "r0", "memory");
    p += 2;
    offset += 2;
  } while (offset < TARVEX_PAGE);
  spm(z, _BV(T_PGERS) | _BV(T_SPMEN));
  job_copy = copy;
  job_z = z;
  job_state = JOB_ERASING;
}

/* Reads the page back against its copy (RAMPZ still set for it). */
static uint8_t differs(const uint8_t* copy, uint16_t z) {
  uint8_t n = (uint8_t)TARVEX_PAGE; /* 256 counts as 0: 256 rounds */
  do {
    uint8_t b;
#if TARVEX_FAR
    /* Not "elpm Z+": at the end of a 64 KB bank it would carry into RAMPZ, which must
     * still name this page for a rewrite. */
    __asm__ volatile("elpm %0, Z" : "=r"(b) : "z"(z));
    ++z;
#else
    __asm__ volatile("lpm %0, Z+" : "=r"(b), "+z"(z));
#endif
    if (b != *copy++) return 1;
  } while (--n);
  return 0;
}

/* Stops for good; before a host has answered only until the time-out. */
static void halt(void) __attribute__((noreturn));
static void halt(void) {
  for (;;) check_deadline();
}

/* Waits for the page in hand to be written, reads it back, and writes it again from
 * its copy while it differs. After TARVEX_WRITE_TRIES writes the chip stops: no "@",
 * no application. */
static void finish(void) {
  uint8_t tries = TARVEX_WRITE_TRIES;
  while (job_state != JOB_NONE) {
    while (job_state == JOB_ERASING) poll();
    spm_wait();
    spm(0, _BV(T_RWWSRE) | _BV(T_SPMEN)); /* the RWW section readable again */
    spm_wait();
    if (!differs(job_copy, job_z)) {
      job_state = JOB_NONE;
    } else {
      if (--tries == 0) halt();
      program(job_copy, job_z);
    }
  }
}

static void copy_page(uint8_t* to, uint8_t* from, uint8_t erase) {
  uint8_t n = (uint8_t)TARVEX_PAGE;
  do {
    *to++ = *from;
    if (erase) *from = 0xFF;
    ++from;
  } while (--n);
}

static void start_application(void) {
  /* Leave the chip as a reset leaves it, as far as we touched it. */
  TCCR1B = 0;
  TCNT1 = 0;
  /* Stopped first, so no tick sets a flag again: an application that enables a timer 1
   * interrupt must not take one at once for our overflow or compare matches. */
  TARVEX_TIMER1_FLAGS_CLEAR();
  TARVEX_RXD_PORT &= (uint8_t)~_BV(TARVEX_RXD_BIT);
  T_UCSRB = 0;
  T_UCSRA = _BV(T_TXC);
  T_UBRRH = 0;
  T_UBRRL = 0;
#if TARVEX_FAR
  RAMPZ = 0;
#endif
  __asm__ volatile("ijmp" ::"z"(0));
  __builtin_unreachable();
}

/* Reads and drops bytes until the line has been quiet for 20 ms, or the time-out.
 * Timer 1 keeps counting from reset: the time-out is measured from there. */
static void drain(void) {
  uint16_t since = TCNT1;
  while ((uint16_t)(TCNT1 - since) < T_QUIET_TICKS) {
    if (T_UCSRA & _BV(T_RXC)) {
      (void)T_UDR;
      since = TCNT1;
    }
    check_deadline();
  }
}

/* ---- The session ---------------------------------------------------------------- */
int main(void) {
  /* A watchdog reset leaves the watchdog running on the newer chips: stop it first. */
  T_MCUSR &= (uint8_t)~_BV(WDRF);
  wdt_disable();
  /* An EEPROM write the application started goes on through a reset, and SPM is
   * ignored while it runs. */
  while (EECR & _BV(T_EEWE)) {
  }

  TARVEX_UART_SETUP();
  TARVEX_RXD_PORT |= _BV(TARVEX_RXD_BIT); /* a floating RX reads as idle, not as noise */
  TCNT1 = 0;                    /* also when check_deadline() starts over */
  TCCR1B = _BV(CS12) | _BV(CS10); /* F_CPU / 1024 */

  job_state = JOB_NONE;
  answered = 0;
  uint8_t have_first_page = 0;
  application = pgm_read_word(0) != 0xFFFF;

announce:
  put(TARVEX_DEVICE_CODE);
  put(TARVEX_PAGE_CODE);
  put(TARVEX_BOOT_CODE);
  put(TARVEX_FLASH_CODE);
  put(TARVEX_EEPROM_CODE);

  /* ---- Flash: "(" "?" then pages until 0xFF 0xFF --------------------------------- */
  put('(');
  put('?');
  /* get() waits at most until the time-out (check_deadline) until a host has answered. */

  uint8_t* in = buffers[0];
  uint8_t bad = 0;
  for (;;) {
    uint16_t page = get_address();
    if (page == 0xFFFF) break;
    if (page >= TARVEX_FLASH_PAGES) {
      if (answered) halt(); /* an image for a bigger chip: fail the board */
    not_a_host:
      /* Not an answer: the reset text of a host that took the chip for its
       * application, or another device on the line. Once the line is quiet, start over;
       * the time-out from reset still runs. */
      drain();
      goto announce;
    }
    uint8_t sum = 0;
    uint8_t* p = in;
    uint8_t n = (uint8_t)TARVEX_PAGE;
    do {
      uint8_t c = get();
      *p++ = c;
      sum += c;
    } while (--n);
    if (get() != sum) {
      if (!answered && ++bad == 8) goto not_a_host;
      put('-');
      continue;
    }
    answered = 1;
    if (page < TARVEX_BOOT_PAGE) {
      if (page == 0) {
        /* Keep the reset vector erased until everything else is in. */
        copy_page(first_page, in, 1);
        have_first_page = 1;
      }
      finish();
      program(in, page_address(page));
      in = (in == buffers[0]) ? buffers[1] : buffers[0];
#if TARVEX_PIPELINE
      /* The CPU stops while a page of the NRWW section is written: no byte could be
       * read then, so such a page is done before the next one is asked for. */
      if (page >= TARVEX_NRWW_PAGE) finish();
#else
      finish();
#endif
    }
    put('~');
  }
  finish();
  if (have_first_page) {
    program(first_page, page_address(0));
    finish();
  }

  /* ---- EEPROM: ")" "?" then records until 0xFF 0xFF ------------------------------ */
  put(')');
  put('?');
  for (;;) {
    uint16_t address = get_address();
    if (address == 0xFFFF) break;
    uint8_t data = get();
    if (get() != (uint8_t)((uint8_t)(address >> 8) + (uint8_t)address + data)) {
      put('-');
      continue;
    }
    answered = 1;
    if (address > E2END) halt();
    while (EECR & _BV(T_EEWE)) {
    }
    EEAR = address;
    EECR |= _BV(T_EERE);
    uint8_t old = EEDR;
    if (old != data) {
#if defined(EEPM1)
      /* Half the time where the byte needs only an erase or only a write. */
      uint8_t mode = 0;
      if (!(uint8_t)(data & ~old)) mode = _BV(EEPM1);
      if (data == 0xFF) mode = _BV(EEPM0);
      EECR = mode;
#endif
      EEDR = data;
      EECR |= _BV(T_EEMWE);
      EECR |= _BV(T_EEWE);
#if !TARVEX_PIPELINE
      while (EECR & _BV(T_EEWE)) {
      }
#endif
    }
    put('~');
  }
  while (EECR & _BV(T_EEWE)) {
  }

  /* ---- Lock bits: "&" then the lock byte and its complement ------------------------ */
  for (uint8_t tries = 3;; --tries) {
    if (tries == 0) halt();
    put('&');
    uint8_t lock = get();
    uint8_t check = get();
    if ((uint8_t)(lock & check) == 0xFF) break; /* 0xFF 0xFF: nothing to set */
    if ((uint8_t)(lock ^ check) == 0xFF) {
      answered = 1;
      lock |= 0xC3; /* only the boot lock bits: never LB1/LB2 */
      if (lock != 0xFF) {
        boot_lock_bits_set((uint8_t)~lock);
        spm_wait();
      }
      break;
    }
  }

  T_UCSRA = _BV(T_TXC) | (T_USE_2X ? _BV(T_U2X) : 0); /* clears TXC */
  put('@');
  while (!(T_UCSRA & _BV(T_TXC))) {
  }
  start_application();
}
