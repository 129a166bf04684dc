/* Tarvex bootloader: the target side of the Tarvex serial protocol, for ATmega chips
 * with a 512-word boot section. See firmware/README.md for what it does on the wire
 * and the choices it makes where the protocol leaves one open.
 *
 * The chip leads: it reports itself, asks for the flash pages, the EEPROM records and
 * the lock bits, and starts the application with "@". While a page is being erased
 * and written (the read-while-write section is busy), the next page comes in over the
 * wire into the other buffer; the written page is read back and compared with the
 * kept copy before the next one is programmed; a page the flash holds already is left
 * alone. Page 0, which holds the reset vector, is erased before any other page changes
 * and written last, so that a transfer broken off halfway leaves a chip that waits for
 * a host instead of starting half an application. Nothing is written before a host has
 * shown itself by two messages in a row whose checks hold: noise on the line never
 * writes, locks, or keeps the board from its application.
 *
 * Build switches (see firmware/CMakeLists.txt):
 *   F_CPU              clock in Hz (default 16000000)
 *   TARVEX_BAUD        bit rate (default 115200)
 *   TARVEX_PIPELINE    1: receive the next item while the previous one is written;
 *                      0: write, wait and verify before acknowledging (for comparison)
 *   TARVEX_TIMEOUT_MS  how long after reset a host has to show itself before the
 *                      application starts (default 300)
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
#if defined(WDTCSR)
#define T_WDTCR WDTCSR
#else
#define T_WDTCR WDTCR
#endif
#define T_WDCE 4 /* WDCE, or WDTOE on the older chips */

/* ---- Memory ----------------------------------------------------------------
 * Nothing here is cleared by a start-up routine (there is none): every variable is
 * set before it is read. */
#define NOINIT __attribute__((section(".noinit")))
static uint8_t buffers[2][TARVEX_PAGE] NOINIT;
static uint8_t first_page[TARVEX_PAGE] NOINIT; /* a transfer's first message, acted on last */

/* The page being programmed: its copy, its flash address, and where it stands. */
register uint8_t* job_copy asm("r8");
register uint16_t job_z asm("r10"); /* byte address, low 16 bits; RAMPZ holds the rest */
register uint8_t job_state asm("r2");

/* By the SPM command that runs. */
#define JOB_NONE 0
#define JOB_ERASING (_BV(T_PGERS) | _BV(T_SPMEN)) /* the write is still to be started */
#define JOB_WRITING (_BV(T_PGWRT) | _BV(T_SPMEN)) /* it may have ended */

/* A host has shown itself (firmware/README.md says how): from then on the waits have
 * no limit, and lock bits are taken. */
register uint8_t answered asm("r3");
register uint8_t application asm("r5"); /* the reset vector is programmed */
/* The first page of the session, held back in first_page: none, page 0 as the flash
 * has it, page 0 erased (another page changed), another page. */
register uint8_t first_state asm("r6");
#define FIRST_NONE 0
#define FIRST_ZERO 1
#define FIRST_ERASED 2
#define FIRST_OTHER 3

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

/* Until a host has shown itself, nothing that comes down the line keeps the chip here:
 * a stray byte at power-up (an unpowered adapter holding RX low, a floating header, a
 * CR from a terminal) or another device talking must not strand a board. Past the time-out the application starts;
 * a chip with none starts over, saying its codes again for a host that opens later. */
static void check_deadline(void) {
  wdt_reset(); /* every wait passes here or through spm_wait(): a fuse may hold it on */
  if (answered) return;
  const uint16_t now = TCNT1;
  if (application) {
    if (now >= T_TIMEOUT_TICKS) start_application();
  } else if (now >= T_ANNOUNCE_TICKS) {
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
  while (SPM_REG & _BV(T_SPMEN)) wdt_reset();
}

/* Called while bytes are awaited: once the erase has ended, the write begins. */
static void poll(void) {
  if (job_state == JOB_ERASING && !(SPM_REG & _BV(T_SPMEN))) {
    job_state = JOB_WRITING;
    spm(job_z, JOB_WRITING);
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

/* Fills the temporary page buffer from a copy and starts the job: JOB_ERASING, after
 * which poll() starts the write, or JOB_WRITING alone where no bit must go from 0 to 1
 * (programming only clears bits). RAMPZ must hold the page's high bits. */
static void program(uint8_t* copy, uint16_t z, uint8_t job) {
  /* Word by word into the temporary buffer; Z's low bits pick the word. */
  uint8_t* p = copy;
  uint8_t words = (uint8_t)(TARVEX_PAGE / 2);
  __asm__ volatile(
      "1: ld r0, %a0+\n\t"
      "ld r1, %a0+\n\t"
      "sts %3, %4\n\t"
      "spm\n\t"
      "adiw r30, 2\n\t"
      "dec %1\n\t"
      "brne 1b\n\t"
      "clr __zero_reg__"
      : "+x"(p), "+r"(words), "+z"(z)
      : "i"(_SFR_MEM_ADDR(__SPM_REG)), "r"((uint8_t)_BV(T_SPMEN))
      : "r0", "memory");
  z -= TARVEX_PAGE; /* back to the page's start (only its low bits moved) */
  job_copy = copy;
  job_z = z;
  job_state = job;
  spm(z, job);
}

/* The page against a copy (RAMPZ set for it): JOB_NONE if it holds the copy already,
 * JOB_WRITING if a write alone makes it, JOB_ERASING if a bit must go from 0 to 1. */
static uint8_t compare(const uint8_t* copy, uint16_t z) {
  uint8_t n = (uint8_t)TARVEX_PAGE; /* 256 counts as 0: 256 rounds */
  uint8_t differ = 0, raise = 0, b, c;
  __asm__ volatile(
#if TARVEX_FAR
      /* Not "elpm Z+": at the end of a 64 KB bank it would carry into RAMPZ, which
       * must still name this page for a rewrite. */
      "1: elpm %3, Z\n\t"
      "adiw r30, 1\n\t"
#else
      "1: lpm %3, Z+\n\t"
#endif
      "ld %4, %a5+\n\t"
      "eor %3, %4\n\t"
      "or %1, %3\n\t"
      "and %3, %4\n\t" /* 1 in the copy, 0 in the flash */
      "or %2, %3\n\t"
      "dec %0\n\t"
      "brne 1b"
      : "+r"(n), "+r"(differ), "+r"(raise), "=&r"(b), "=&r"(c), "+x"(copy), "+z"(z)
      :
      : "memory");
  return raise ? JOB_ERASING : differ ? JOB_WRITING : JOB_NONE;
}

/* Stops for good; before a host has shown itself only until the time-out. */
static void halt(void) __attribute__((noreturn));
static void halt(void) __attribute__((noinline));
static void halt(void) {
  for (;;) check_deadline();
}

/* Waits for the page in hand to be written, reads it back, and writes it again from
 * its copy while it differs. After TARVEX_WRITE_TRIES writes the chip stops: no "@",
 * no application. */
static void finish(void) {
  uint8_t tries = TARVEX_WRITE_TRIES;
  while (job_state != JOB_NONE) {
    spm_wait(); /* the erase, or the write */
    poll();
    spm_wait();
    spm(0, _BV(T_RWWSRE) | _BV(T_SPMEN)); /* the RWW section readable again */
    spm_wait();
    if (!compare(job_copy, job_z)) {
      job_state = JOB_NONE;
    } else {
      if (--tries == 0) halt();
      program(job_copy, job_z, JOB_ERASING);
    }
  }
}

static void eeprom_wait(void) {
  while (EECR & _BV(T_EEWE)) wdt_reset();
}

/* Writes an EEPROM byte unless it holds the value already; the write runs on while the
 * next record comes in. */
static void eeprom_store(uint16_t address, uint8_t data) {
  eeprom_wait();
  EEAR = address;
  EECR |= _BV(T_EERE);
  uint8_t old = EEDR;
  if (old != data) {
#if defined(EEPM1)
    /* Half the time where the byte needs only an erase or only a write. */
    uint8_t mode = _BV(EEPM1);
    if ((uint8_t)(data & ~old)) mode = 0;
    if (data == 0xFF) mode = _BV(EEPM0);
    EECR = mode;
#endif
    EEDR = data;
    EECR |= _BV(T_EEMWE);
    EECR |= _BV(T_EEWE);
  }
}

/* The page in hand goes into flash: finish() has written and checked the one before. A
 * page the flash holds already is left alone; one that only needs bits programmed is
 * not erased. */
static void store(uint8_t* copy, uint16_t page) {
  if (page >= TARVEX_BOOT_PAGE) return; /* its own section: acknowledged, not written */
  finish();
  uint16_t z = page_address(page);
  uint8_t job = compare(copy, z);
  if (job == JOB_NONE) return;
  if (first_state == FIRST_ZERO) {
    /* Page 0 goes before anything else changes: a session broken off halfway leaves an
     * erased reset vector, and a chip that waits for the host instead of starting half
     * an application. */
    first_state = FIRST_ERASED;
#if TARVEX_FAR
    RAMPZ = 0;
#endif
    spm(0, JOB_ERASING);
    spm_wait();
#if TARVEX_FAR
    z = page_address(page);
#endif
  }
  program(copy, z, job);
}

/* A message whose check held: a page, or an EEPROM byte. */
static void act(uint8_t eeprom, uint8_t* copy, uint16_t at) {
  if (eeprom) {
    eeprom_store(at, *copy);
  } else {
    store(copy, at);
    /* The CPU stops while a page of the NRWW section is written: no byte could be
     * read then, so such a page is done before the next one is asked for. */
    if (at >= TARVEX_NRWW_PAGE) finish();
  }
}

/* Reads n bytes into buf (256 for 0) and the check after them: 0 when the check is
 * their sum plus sum. */
static uint8_t receive(uint8_t* buf, uint8_t n, uint8_t sum) __attribute__((noinline));
static uint8_t receive(uint8_t* buf, uint8_t n, uint8_t sum) {
  do {
    uint8_t c = get();
    *buf++ = c;
    sum += c;
  } while (--n);
  return (uint8_t)(get() - sum);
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
  wdt_reset(); /* a watchdog the fuse holds on gives the application its whole period */
  __asm__ volatile("ijmp" ::"z"(0));
  __builtin_unreachable();
}

/* Reads and drops bytes until the line has been quiet for 20 ms, or the time-out.
 * Timer 1 keeps counting from reset: the time-out is measured from there. */
static void drain(void) __attribute__((noinline));
static void drain(void) {
  uint16_t since = TCNT1;
  for (;;) {
    uint16_t now = TCNT1;
    if (T_UCSRA & _BV(T_RXC)) {
      (void)T_UDR;
      since = now;
    }
    if ((uint16_t)(now - since) >= T_QUIET_TICKS) return;
    check_deadline();
  }
}

/* ---- The session ---------------------------------------------------------------- */
int main(void) {
  /* A watchdog reset leaves the watchdog running on the newer chips: stop it first.
   * One that the WDTON fuse holds on cannot be stopped: every wait feeds it. */
  T_MCUSR &= (uint8_t)~_BV(WDRF);
  wdt_reset();
  T_WDTCR = _BV(T_WDCE) | _BV(WDE); /* interrupts are off: the timed sequence holds */
  T_WDTCR = 0;
  /* An EEPROM write the application started goes on through a reset, and SPM is
   * ignored while it runs. */
  eeprom_wait();

  TARVEX_UART_SETUP();
  TARVEX_RXD_PORT |= _BV(TARVEX_RXD_BIT); /* a floating RX reads as idle, not as noise */
  TCNT1 = 0;                    /* also when check_deadline() starts over */
  TCCR1B = _BV(CS12) | _BV(CS10); /* F_CPU / 1024 */

  job_state = JOB_NONE;
  answered = 0;
  application = pgm_read_word(0) != 0xFFFF;

announce:
  put(TARVEX_DEVICE_CODE);
  put(TARVEX_PAGE_CODE);
  put(TARVEX_BOOT_CODE);
  put(TARVEX_FLASH_CODE);
  put(TARVEX_EEPROM_CODE);

  /* ---- Flash: "(" "?" then pages until 0xFF 0xFF; EEPROM: ")" "?" then records ---- */
  uint8_t bad = 0;
  uint8_t* in = buffers[0];
  for (uint8_t eeprom = 0; eeprom < 2; ++eeprom) {
    put(eeprom ? ')' : '(');
    put('?');
    /* get() waits at most until the time-out (check_deadline) until a host has shown
     * itself. The first message whose check holds is held back and acted on last:
     * until the next one (or the end) a host has not shown itself, and page 0 (the
     * reset vector), which comes first, must be written last. */
    uint16_t first_at = 0;
    first_state = FIRST_NONE;
    for (;;) {
      uint16_t at = get_address();
      if (at == 0xFFFF) break;
      if (at >= (eeprom ? (uint16_t)(E2END + 1) : TARVEX_FLASH_PAGES)) {
        if (answered) halt(); /* an image for a bigger chip: fail the board */
      not_a_host:
        /* Not an answer: the reset text of a host that took the chip for its
         * application, or another device on the line. Once the line is quiet, start
         * over; the time-out from reset still runs. */
        drain();
        goto announce;
      }
      /* A page's check is the sum of its bytes, a record's that of its address too. */
      if (receive(in, eeprom ? 1 : (uint8_t)TARVEX_PAGE, eeprom ? (uint8_t)((uint8_t)(at >> 8) + (uint8_t)at) : 0)) {
        if (!answered && ++bad == 8) goto not_a_host;
        put('-');
        continue;
      }
      if (first_state == FIRST_NONE) {
        uint8_t* to = first_page;
        uint8_t* from = in;
        uint8_t n = (uint8_t)TARVEX_PAGE;
        do *to++ = *from++;
        while (--n);
        first_at = at;
        first_state = at ? FIRST_OTHER : FIRST_ZERO; /* the zero only counts for flash */
      } else {
        answered = 1;
        act(eeprom, in, at);
        in = (uint8_t*)((uint16_t)in ^ ((uint16_t)buffers[0] ^ (uint16_t)buffers[1]));
#if !TARVEX_PIPELINE
        finish(); /* written and checked before "~" */
        eeprom_wait();
#endif
      }
      put('~');
    }
    if (first_state != FIRST_NONE) {
      answered = 1; /* its message and the next, or the end */
      first_state = FIRST_NONE;
      act(eeprom, first_page, first_at);
    }
    finish();
  }
  eeprom_wait();

  /* ---- Lock bits: "&" then the lock byte and its complement ------------------------ */
  put('&');
  uint8_t lock = get();
  uint8_t check = get();
  if ((uint8_t)(lock & check) != 0xFF) { /* 0xFF 0xFF: nothing to set */
    /* A byte with its complement, from a host that has shown itself by a page or a
     * record; anything else stops the chip (before a host, only until the time-out). */
    if ((uint8_t)(lock ^ check) != 0xFF || !answered) halt();
    lock |= 0xC3; /* only the boot lock bits: never LB1/LB2 */
    if (lock != 0xFF) {
      boot_lock_bits_set((uint8_t)~lock);
      spm_wait();
    }
  }

  T_UCSRA = _BV(T_TXC) | (T_USE_2X ? _BV(T_U2X) : 0); /* clears TXC */
  put('@');
  while (!(T_UCSRA & _BV(T_TXC))) {
  }
  start_application();
}
