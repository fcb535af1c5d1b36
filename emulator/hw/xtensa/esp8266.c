/* SPDX-License-Identifier: GPL-2.0-or-later
 *
 * An ESP8266 as its ROM loader leaves it: an lx106 core at 52 MHz, instruction RAM that takes
 * aligned 32-bit accesses only, data RAM, a ROM image at 0x40000000, UART0 on a character
 * device with its FIFOs, interrupts and pacing, the FRC1 timer, and the SPI0 flash controller,
 * whose transactions take their bits' time on the bus, over a flash file that behaves like NOR
 * flash and takes a flash chip's time per command.
 *
 *   -M esp8266,flash=FILE[,flash-size=N][,jedec=N][,baud=N][,flash-timings=on|off|max]
 *              [,corrupt-page=N][,short-erase=on][,spoil-read=ADDRESS][,measure=on]
 *              [,host-slack=on][,no-flash=on]
 *
 * flash-timings: on (the default) gives each flash command its typical datasheet time, max its
 * datasheet maximum, off none. no-flash=on: no flash answers (every read and status read gives
 * 0xFF, so a wait for the flash never ends, as on a board whose flash is missing or unpowered).
 *
 * The state is in parts: UART0 (Esp8266Uart), SPI0 and the flash (Esp8266Spi), FRC1, and the
 * measurement (Esp8266Meter), which owns what both the UART side and the flash side touch.
 *   -serial chardev:LINE      UART0's line (the first serial device)
 *   -serial chardev:EVENTS    optional: what the chip did, as records (below)
 *
 * The second serial device, when present, gets one record of 9 bytes per event: a tag and two
 * little-endian words.
 *   'R' d n   UART0's divider changed to d (the rate is 52 MHz / d) after n bytes had left
 *   'L' n 0   a byte arrived at a full receive FIFO and was lost; n lost so far
 *   'G' g b   g ns of emulated time passed between two looks at UART0's receive count, b ns of
 *             them waiting for the flash: asking its state (the status register, a read) again
 *             and again while it is busy, each time within 20 us of the last
 *             (reported when g is at least 50 us). A program that works while the flash erases
 *             or programs does not wait for it
 *   'W' u 0   a flash command made the flash busy for u us (from the end of its transaction)
 *   'E' a n   the flash took an erase of n bytes at a (a sector, a block or the whole chip)
 *   'T' n 0   the emulated clock has passed another 500 us since the line last sent; n bytes
 *             had left by then (sent for 5 ms after the line's last byte, and at least
 *             CLOCK_RECORDS_AFTER times however far the clock jumps, so that a reader can tell
 *             that nothing the chip did before a byte it got is still to come)
 *   'I' n 0   the CPU thread slept n ns while the program only polled an empty line (see
 *             uart_idle_wait)
 *   'C' l h   measure=on: the emulated time spent working so far, in ns (low and high word),
 *             after each byte that left; time between two looks at an empty receive FIFO less
 *             than 20 us apart (a program polling the line), time waiting for the flash, and
 *             time waiting for SPI0's transactions (asking again and again whether one is done),
 *             are not work
 * Faults for tests: corrupt-page=N clears one bit that the data had set in the Nth program
 * command (from 0); short-erase=on leaves the last byte of every erase as it was; spoil-read=A
 * flips the lowest bit of byte A in every other read that covers it, the first included.
 * A register the model does not know reads 0 and is reported on standard error once by address.
 *
 * This file is free software: GPL-2.0-or-later, as QEMU.
 */

#include "qemu/osdep.h"
#include "qapi/error.h"
#include "qemu/error-report.h"
#include "qemu/cutils.h"
#include "qemu/timer.h"
#include "qemu/main-loop.h"
#include "sysemu/cpu-timers.h"
#include <sched.h>
#include "sysemu/reset.h"
#include "sysemu/sysemu.h"
#include "hw/boards.h"
#include "hw/irq.h"
#include "hw/clock.h"
#include "exec/memory.h"
#include "exec/address-spaces.h"
#include "chardev/char-fe.h"
#include "qemu/event_notifier.h"
#include "cpu.h"
#include <poll.h>
#include <sys/mman.h>

#define TYPE_ESP8266_MACHINE MACHINE_TYPE_NAME("esp8266")
OBJECT_DECLARE_SIMPLE_TYPE(Esp8266MachineState, ESP8266_MACHINE)

#define CPU_HZ 52000000u
#define FIFO_DEPTH 128u
#define UART_IRQ 5

#define ROM_BASE 0x40000000u
#define ROM_SIZE 0x20000u
#define IRAM_BASE 0x40100000u
#define IRAM_SIZE 0x10000u
#define DRAM_BASE 0x3FFE8000u
#define DRAM_SIZE 0x18000u
#define PERI_BASE 0x60000000u
#define PERI_SIZE 0x2000u
#define DPORT_BASE 0x3FF00000u
#define DPORT_SIZE 0x1000u

/* UART0, offsets from 0x60000000 */
#define UART_FIFO 0x00
#define UART_INT_RAW 0x04
#define UART_INT_ST 0x08
#define UART_INT_ENA 0x0C
#define UART_INT_CLR 0x10
#define UART_CLKDIV 0x14
#define UART_STATUS 0x1C
#define UART_CONF0 0x20
#define UART_CONF1 0x24
#define INT_RXFIFO_FULL (1u << 0)
#define INT_TXFIFO_EMPTY (1u << 1)
#define INT_RXFIFO_OVF (1u << 4)
#define INT_RXFIFO_TOUT (1u << 8)
#define CONF0_RXFIFO_RST (1u << 17)
#define CONF0_TXFIFO_RST (1u << 18)
#define CONF1_TOUT_EN (1u << 31)
#define STATUS_RXD (1u << 15)
#define STATUS_TXD (1u << 31)
#define UART1_STATUS 0xF1C

/* SPI0, offsets from 0x60000200 */
#define SPI_BASE 0x200
#define SPI_CMD 0x00
#define SPI_ADDR 0x04
#define SPI_CTRL 0x08
#define SPI_CTRL1 0x0C
#define SPI_RD_STATUS 0x10
#define SPI_CTRL2 0x14
#define SPI_CLOCK 0x18
#define SPI_USER 0x1C
#define SPI_USER1 0x20
#define SPI_USER2 0x24
#define SPI_WR_STATUS 0x28
#define SPI_PIN 0x2C
#define SPI_W0 0x40
#define SPI_EXT2 0xF8
#define CMD_READ (1u << 31)
#define CMD_WREN (1u << 30)
#define CMD_WRDI (1u << 29)
#define CMD_RDID (1u << 28)
#define CMD_RDSR (1u << 27)
#define CMD_WRSR (1u << 26)
#define CMD_PP (1u << 25)
#define CMD_SE (1u << 24)
#define CMD_BE (1u << 23)
#define CMD_CE (1u << 22)
#define CMD_DP (1u << 21)
#define CMD_RES (1u << 20)
#define CMD_USR (1u << 18)
#define SPI_CTRL_WRSR_2B (1u << 22) /* a status write sends two bytes (QE in the second) */
#define SPI_CLOCK_EQU_SYSCLK (1u << 31)
#define SPI_CLOCK_ATTACHED 0x3043u  /* counters N 3, H 1, L 3: a quarter of the base clock */
#define USER_COMMAND (1u << 31)
#define USER_ADDR (1u << 30)
#define USER_DUMMY (1u << 29)
#define USER_MISO (1u << 28)
#define USER_MOSI (1u << 27)
#define STATUS_WIP 1u
#define STATUS_WEL 2u

/* DPORT: bit 9 of +0x0C is set while SPI0 sends a transaction (the ROM's idle check) */
#define DPORT_SPI_STATE 0x0C
#define DPORT_SPI_BUSY (1u << 9)

/* FRC1, offsets from 0x60000600: a 23-bit down-counter at 52 MHz / 1, 16 or 256 */
#define FRC1_BASE 0x600
#define FRC1_LOAD 0x00
#define FRC1_COUNT 0x04
#define FRC1_CTRL 0x08
#define FRC1_INT 0x0C
#define FRC1_MASK 0x7FFFFFu
#define FRC1_AUTOLOAD (1u << 6)
#define FRC1_ENABLE (1u << 7)

/* The flash chip's times per command, typical and maximum, from the Winbond W25Q32 datasheets
 * (where two of them differ, the slower): a page program pays for its first byte and then for
 * each further one, so eight 32-byte programs of a page cost more than one of 256 bytes. */
typedef struct FlashTime {
    int64_t typical, max;
} FlashTime;
enum { FLASH_TIMES_OFF, FLASH_TIMES_TYPICAL, FLASH_TIMES_MAX };
static const FlashTime SECTOR_ERASE = {45000000ll, 400000000ll};
static const FlashTime BLOCK_ERASE = {150000000ll, 2000000000ll};
static const FlashTime CHIP_ERASE_4M = {10000000000ll, 50000000000ll};
static const FlashTime STATUS_WRITE = {10000000ll, 15000000ll};
static const FlashTime PROGRAM_FIRST_BYTE = {30000ll, 50000ll};
static const FlashTime PROGRAM_NEXT_BYTE = {2500ll, 12000ll};
#define PAGE_PROGRAM_MAX_NS 3000000ll
#define GAP_REPORT_NS 50000ll
#define IDLE_POLL_NS 20000ll
#define RX_BATCH_NS 40000ll

/* UART0: its FIFOs, interrupts and pacing, and the bytes on their way toward the chip. */
typedef struct Esp8266Uart {
    uint8_t rx[FIFO_DEPTH];
    uint32_t rx_head, rx_count;
    uint8_t tx[FIFO_DEPTH];
    uint32_t tx_head, tx_count;
    bool tx_shifting;
    uint8_t tx_byte;
    int64_t tx_end_ns;    /* when the byte in the shift register has left */
    uint32_t int_sticky, int_ena, clkdiv, conf0, conf1;
    int64_t rx_free_ns;   /* when the line can carry the next byte toward the chip */
    uint8_t wire[65536];  /* bytes on their way toward the chip */
    uint32_t wire_head, wire_count;
    uint32_t sent;        /* bytes that have left */
    uint32_t lost;
    uint32_t polls;
    /* Idling: looks at an empty line in a row, nothing else touched between them, and what
     * wakes the CPU thread from an idle wait (a byte delivered, the UART's interrupt). */
    uint32_t idle_looks;
    EventNotifier idle_wake;
    QEMUTimer *rx_timer, *tx_timer, *tout_timer;
} Esp8266Uart;

/* SPI0, its transactions on the bus, and the flash chip behind it. */
typedef struct Esp8266Spi {
    uint8_t *flash;
    uint32_t spi[64];
    int64_t transaction_end_ns; /* the command bits in SPI_CMD clear then */
    uint8_t status, status2;    /* the flash's status registers (WIP reported from the time) */
    bool latch_clears;          /* the write-enable latch clears when the flash is done */
    bool took_time;             /* the transaction being started keeps the flash busy */
    bool powered_down;          /* deep power-down: only a wake-up (RES) is heard */
    int64_t busy_until_ns;
    uint32_t programs;
    uint32_t spoil_reads;
} Esp8266Spi;

/* FRC1: the count follows the clock from the last load. */
typedef struct Esp8266Frc1 {
    uint32_t load, ctrl, stopped_count;
    int64_t loaded_ns;
} Esp8266Frc1;

/* What the chip did, for the event records: the program's looks at the line and its waits for
 * the flash. The UART side and the flash side both write here; neither keeps the other's state. */
typedef struct Esp8266Meter {
    int64_t last_look_ns;       /* the last read of the receive count, -1 before the first */
    bool last_look_empty;
    int64_t waited_ns;          /* waiting for the flash since the last look */
    int64_t last_busy_poll_ns;  /* the last time the program found the flash busy, -1 if not */
    int64_t bus_waited_ns;      /* waiting for SPI0's transactions since the last look */
    int64_t last_bus_poll_ns;   /* the last time the program found a transaction running */
    int64_t work_ns;
    int64_t last_sent_ns;
    uint32_t records_since_sent; /* 'T' records since the line's last byte */
    QEMUTimer *clock_timer;
} Esp8266Meter;

struct Esp8266MachineState {
    MachineState parent;

    /* properties */
    char *flash_path;
    uint32_t flash_size;
    uint32_t jedec;
    uint32_t baud;
    int flash_timings; /* FLASH_TIMES_* */
    int64_t corrupt_page;
    bool short_erase;
    int64_t spoil_read;
    bool measure;
    bool host_slack;
    bool no_flash;

    XtensaCPU *cpu;
    qemu_irq irq;
    CharBackend line;
    CharBackend events;
    MemoryRegion rom, iram, dram, peri, dport;
    GHashTable *reported;

    Esp8266Uart uart;
    Esp8266Spi spi0;
    Esp8266Frc1 frc1;
    Esp8266Meter meter;
};

static int64_t now_ns(void)
{
    return qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
}

static void event(Esp8266MachineState *s, uint8_t tag, uint32_t value, uint32_t more)
{
    uint8_t record[9] = {tag, value, value >> 8, value >> 16, value >> 24,
                         more, more >> 8, more >> 16, more >> 24};

    if (qemu_chr_fe_backend_connected(&s->events)) {
        qemu_chr_fe_write_all(&s->events, record, sizeof record);
    }
}

static void report_unmodelled(Esp8266MachineState *s, hwaddr address, bool write)
{
    gpointer key = GUINT_TO_POINTER((guint)(address | (write ? 1u : 0u)));

    if (!g_hash_table_contains(s->reported, key)) {
        g_hash_table_add(s->reported, key);
        error_report("esp8266: unmodelled register 0x%08" PRIx64 " %s", (uint64_t)address,
                     write ? "written" : "read");
    }
}

/* ---- UART0 ---- */

/* One character's time on the line, start bit, data bits, parity and stop bits. */
static int64_t uart_byte_ns(Esp8266MachineState *s)
{
    const uint32_t data_bits = 5 + ((s->uart.conf0 >> 2) & 3);
    const uint32_t parity = (s->uart.conf0 & 2) ? 1 : 0;
    const uint32_t stop = (s->uart.conf0 >> 4) & 3; /* 1: one, 2: one and a half, 3: two */
    const uint32_t half_bits = 2 * (1 + data_bits + parity) + (stop == 3 ? 4 : stop == 2 ? 3 : 2);
    const uint32_t divider = s->uart.clkdiv != 0 ? s->uart.clkdiv : 1;

    return muldiv64(half_bits * (uint64_t)divider, NANOSECONDS_PER_SECOND, 2ull * CPU_HZ);
}

static uint32_t uart_raw(Esp8266MachineState *s)
{
    uint32_t raw = s->uart.int_sticky;

    if (s->uart.rx_count >= (s->uart.conf1 & 0x7F)) {
        raw |= INT_RXFIFO_FULL;
    }
    if (s->uart.tx_count < ((s->uart.conf1 >> 8) & 0x7F)) {
        raw |= INT_TXFIFO_EMPTY;
    }
    return raw;
}

static void uart_update_irq(Esp8266MachineState *s)
{
    const bool level = (uart_raw(s) & s->uart.int_ena) != 0;

    qemu_set_irq(s->irq, level);
    if (level) {
        event_notifier_set(&s->uart.idle_wake);
    }
}

static void uart_arm_timeout(Esp8266MachineState *s)
{
    const uint32_t threshold = (s->uart.conf1 >> 24) & 0x7F;

    if ((s->uart.conf1 & CONF1_TOUT_EN) && s->uart.rx_count != 0) {
        timer_mod(s->uart.tout_timer, now_ns() + (int64_t)threshold * uart_byte_ns(s));
    } else {
        timer_del(s->uart.tout_timer);
    }
}

static void uart_timeout(void *opaque)
{
    Esp8266MachineState *s = opaque;

    if ((s->uart.conf1 & CONF1_TOUT_EN) && s->uart.rx_count != 0) {
        s->uart.int_sticky |= INT_RXFIFO_TOUT;
        uart_update_irq(s);
    }
}

/* The line toward the chip: what the character device brings waits on the wire (as if the
 * host's bytes were still on their way) and enters the receive FIFO one character time after
 * the other. A late wake-up catches up as long as it is at most 16 character times behind;
 * later than that the line counts as having paused. */
#define WIRE_SIZE 65536u

/* Without -icount the emulated clock is the host's, and a busy host can keep the CPU from
 * running where the chip would run. With host-slack=on a byte that finds the FIFO full is then
 * lost only if the chip would not have read the FIFO by now either: if the program's wait for
 * the flash since its last look at the line, and the most work a program may do between two
 * looks (what the counted tests hold our flasher to: 12,000 instructions at 32 ns), fill the
 * time the FIFO lasts. Otherwise the emulator was slow where the chip would not be, and the
 * line waits. */
#define WORK_ALLOWANCE_NS 384000ll

/* The wait for the flash since the last look, up to the program's last question. A program
 * that found the flash busy and went on working is not waiting: only asking again counts. */
static int64_t waited_since_look(Esp8266MachineState *s, int64_t now)
{
    (void)now;
    return s->meter.waited_ns;
}

static bool chip_would_have_read(Esp8266MachineState *s, int64_t now, int64_t step)
{
    const int64_t busy = waited_since_look(s, now);

    if (!s->host_slack || icount_enabled() || s->meter.last_look_ns < 0) {
        return false;
    }
    return busy + WORK_ALLOWANCE_NS < (int64_t)FIFO_DEPTH * step;
}

static void uart_rx_deliver(Esp8266MachineState *s)
{
    const int64_t now = now_ns(), step = uart_byte_ns(s);
    const bool was_full = s->uart.wire_count == WIRE_SIZE;
    bool delivered = false;

    if (now - s->uart.rx_free_ns > 16 * step) {
        s->uart.rx_free_ns = now;
    }
    while (s->uart.wire_count != 0 && s->uart.rx_free_ns <= now) {
        const uint8_t b = s->uart.wire[s->uart.wire_head];

        if (s->uart.rx_count == FIFO_DEPTH && chip_would_have_read(s, now, step)) {
            s->uart.rx_free_ns = now + step; /* the line waits for the slow emulator */
            break;
        }
        s->uart.wire_head = (s->uart.wire_head + 1) % WIRE_SIZE;
        s->uart.wire_count--;
        if (s->uart.rx_count < FIFO_DEPTH) {
            s->uart.rx[(s->uart.rx_head + s->uart.rx_count) % FIFO_DEPTH] = b;
            s->uart.rx_count++;
        } else {
            s->uart.lost++;
            s->uart.int_sticky |= INT_RXFIFO_OVF;
            event(s, 'L', s->uart.lost, 0);
        }
        s->uart.rx_free_ns += step;
        delivered = true;
    }
    if (s->uart.wire_count != 0) {
        /* Bytes come in batches at least RX_BATCH_NS apart, each counted at its own time: a
         * wake-up of the main loop for every byte at the fastest rates would take the host's
         * time from the emulated CPU. */
        timer_mod(s->uart.rx_timer, MAX(s->uart.rx_free_ns, now + RX_BATCH_NS));
    }
    if (delivered) {
        uart_arm_timeout(s);
        uart_update_irq(s);
        event_notifier_set(&s->uart.idle_wake);
    }
    if (was_full && s->uart.wire_count != WIRE_SIZE) {
        qemu_chr_fe_accept_input(&s->line);
        qemu_notify_event(); /* the main loop looks at the device again */
    }
}

static int uart_can_receive(void *opaque)
{
    Esp8266MachineState *s = opaque;

    return MIN(WIRE_SIZE - s->uart.wire_count, 4096u);
}

static void uart_receive(void *opaque, const uint8_t *buf, int size)
{
    Esp8266MachineState *s = opaque;
    int i;

    for (i = 0; i < size && s->uart.wire_count < WIRE_SIZE; i++) {
        s->uart.wire[(s->uart.wire_head + s->uart.wire_count) % WIRE_SIZE] = buf[i];
        s->uart.wire_count++;
    }
    uart_rx_deliver(s);
}

static void uart_rx_ready(void *opaque)
{
    uart_rx_deliver(opaque);
}

#define CLOCK_RECORD_NS 500000ll
#define CLOCK_RECORDS_NS 5000000ll
/* A reader takes a byte as settled two records after the one that counted it: a host that
 * holds the emulator past CLOCK_RECORDS_NS must not end the records before that. */
#define CLOCK_RECORDS_AFTER 3u

static void clock_tick(void *opaque)
{
    Esp8266MachineState *s = opaque;
    const int64_t now = now_ns();

    event(s, 'T', s->uart.sent, 0);
    s->meter.records_since_sent++;
    if (now - s->meter.last_sent_ns < CLOCK_RECORDS_NS || s->meter.records_since_sent < CLOCK_RECORDS_AFTER) {
        timer_mod(s->meter.clock_timer, now + CLOCK_RECORD_NS);
    }
}

/* The byte in the shift register has left; the next one starts. */
static void uart_tx_tick(void *opaque)
{
    Esp8266MachineState *s = opaque;
    const bool continuing = s->uart.tx_shifting;

    if (s->uart.tx_shifting) {
        qemu_chr_fe_write_all(&s->line, &s->uart.tx_byte, 1);
        s->uart.tx_shifting = false;
        s->uart.sent++;
        s->meter.last_sent_ns = now_ns();
        s->meter.records_since_sent = 0;
        if (!timer_pending(s->meter.clock_timer)) {
            timer_mod(s->meter.clock_timer, s->meter.last_sent_ns + CLOCK_RECORD_NS);
        }
        if (s->measure) {
            event(s, 'C', (uint32_t)s->meter.work_ns, (uint32_t)((uint64_t)s->meter.work_ns >> 32));
        }
    }
    if (s->uart.tx_count != 0) {
        const int64_t now = now_ns(), step = uart_byte_ns(s);

        /* back to back with the byte before, unless the line was idle (or this wake-up came
         * far too late to catch up) */
        if (!continuing || now - s->uart.tx_end_ns > 4 * step) {
            s->uart.tx_end_ns = now;
        }
        s->uart.tx_end_ns += step;
        s->uart.tx_byte = s->uart.tx[s->uart.tx_head];
        s->uart.tx_head = (s->uart.tx_head + 1) % FIFO_DEPTH;
        s->uart.tx_count--;
        s->uart.tx_shifting = true;
        timer_mod(s->uart.tx_timer, s->uart.tx_end_ns);
    }
    uart_update_irq(s);
}


/* A program polling the UART takes the global lock with every read; counting instructions,
 * the one CPU thread also runs the timers under it. Now and then the main loop gets the lock,
 * which brings the line's bytes in. */
#define POLLS_PER_YIELD 64u

static void let_main_loop_run(Esp8266MachineState *s)
{
    if (icount_enabled() && ++s->uart.polls % POLLS_PER_YIELD == 0 && qemu_mutex_iothread_locked()) {
        qemu_mutex_unlock_iothread();
        sched_yield();
        qemu_mutex_lock_iothread();
    }
}

/* A look at the receive count: the time since the one before is work, flash waits or polling. */
static void uart_look(Esp8266MachineState *s)
{
    const int64_t now = now_ns();

    let_main_loop_run(s);

    if (s->meter.last_look_ns >= 0) {
        const int64_t gap = now - s->meter.last_look_ns, waited = MIN(gap, waited_since_look(s, now));

        if (gap >= GAP_REPORT_NS) {
            event(s, 'G', (uint32_t)MIN(gap, (int64_t)UINT32_MAX),
                  (uint32_t)MIN(waited, (int64_t)UINT32_MAX));
        }
        if (!(s->meter.last_look_empty && gap < IDLE_POLL_NS)) {
            s->meter.work_ns += gap - MIN(gap, waited + s->meter.bus_waited_ns);
        }
    }
    s->meter.last_look_ns = now;
    s->meter.last_look_empty = s->uart.rx_count == 0;
    s->meter.waited_ns = 0;
    s->meter.last_busy_poll_ns = -1;
    s->meter.bus_waited_ns = 0;
    s->meter.last_bus_poll_ns = -1;
}

/* Idling. Without -icount the emulated clock is the host's, so a program that only polls an empty
 * line (nothing but looks at UART0's receive count and interrupt state, IDLE_LOOKS_BEFORE_WAIT of
 * them in a row, each within IDLE_POLL_NS of the last) sees the same whether its CPU spins or the
 * CPU thread sleeps meanwhile: the registers it reads change only when a byte arrives, which
 * wakes the thread at once, and its clock (CCOUNT) runs on with the host's. The thread then
 * sleeps in IDLE_WAIT_NS steps, so that anything else the program waits for (a timeout of its
 * own on CCOUNT) comes at most that late. Not with a transmitter or flash at work, nor with an
 * interrupt enabled other than UART0's (which wakes the thread too); never when measuring,
 * where time is the instructions' own. The time asleep counts as polling, not work, and each
 * wait is reported as an 'I' record. */
#define IDLE_LOOKS_BEFORE_WAIT 64u
#define IDLE_WAIT_NS 1000000ll

static bool uart_may_idle(Esp8266MachineState *s, int64_t now)
{
    CPUXtensaState *env = &s->cpu->env;

    return !icount_enabled() && qemu_mutex_iothread_locked() && s->uart.idle_looks >= IDLE_LOOKS_BEFORE_WAIT &&
           s->uart.rx_count == 0 && s->uart.wire_count == 0 && s->uart.tx_count == 0 && !s->uart.tx_shifting &&
           now >= s->spi0.busy_until_ns && now >= s->spi0.transaction_end_ns &&
           (env->sregs[INTENABLE] & ~(1u << UART_IRQ)) == 0;
}

static void uart_idle_wait(Esp8266MachineState *s)
{
    const int64_t start = now_ns();
    struct timespec limit = {0, IDLE_WAIT_NS};
    struct pollfd fd;

    if (!uart_may_idle(s, start)) {
        return;
    }
    event_notifier_test_and_clear(&s->uart.idle_wake);
    fd.fd = event_notifier_get_fd(&s->uart.idle_wake);
    fd.events = POLLIN;
    fd.revents = 0;
    qemu_mutex_unlock_iothread();
    ppoll(&fd, 1, &limit, NULL);
    qemu_mutex_lock_iothread();
    /* the program looked all along */
    s->meter.last_look_ns = now_ns();
    s->meter.last_look_empty = s->uart.rx_count == 0;
    event(s, 'I', (uint32_t)MIN(s->meter.last_look_ns - start, (int64_t)UINT32_MAX), 0);
}

/* A look at the line that finds it empty, right after one that did: the program polls. */
static void uart_count_idle_look(Esp8266MachineState *s, bool previous_empty, int64_t gap)
{
    if (s->uart.rx_count == 0 && previous_empty && gap >= 0 && gap < IDLE_POLL_NS) {
        s->uart.idle_looks++;
    } else {
        s->uart.idle_looks = 0;
    }
}

static uint64_t uart_read(Esp8266MachineState *s, hwaddr offset)
{
    uint32_t v;

    switch (offset) {
    case UART_FIFO:
        if (s->uart.rx_count == 0) {
            return 0;
        }
        v = s->uart.rx[s->uart.rx_head];
        s->uart.rx_head = (s->uart.rx_head + 1) % FIFO_DEPTH;
        s->uart.rx_count--;
        uart_arm_timeout(s);
        uart_update_irq(s);
        return v;
    case UART_INT_RAW:
        return uart_raw(s);
    case UART_INT_ST:
        return uart_raw(s) & s->uart.int_ena;
    case UART_INT_ENA:
        return s->uart.int_ena;
    case UART_CLKDIV:
        return s->uart.clkdiv;
    case UART_STATUS: {
        const int64_t previous = s->meter.last_look_ns;
        const bool previous_empty = s->meter.last_look_empty;

        uart_look(s);
        uart_count_idle_look(s, previous_empty, previous < 0 ? -1 : s->meter.last_look_ns - previous);
        uart_idle_wait(s);
        /* the line levels: RXD (bit 15) high, the line toward the chip being idle between the
         * bytes it brings whole; TXD (bit 31) high unless a byte is being shifted out */
        return s->uart.rx_count | (s->uart.tx_count << 16) | STATUS_RXD |
               (s->uart.tx_shifting ? 0 : STATUS_TXD);
    }
    case UART_CONF0:
        return s->uart.conf0;
    case UART_CONF1:
        return s->uart.conf1;
    default:
        report_unmodelled(s, PERI_BASE + offset, false);
        return 0;
    }
}

static void uart_write(Esp8266MachineState *s, hwaddr offset, uint32_t v)
{
    switch (offset) {
    case UART_FIFO:
        if (s->uart.tx_count < FIFO_DEPTH) {
            s->uart.tx[(s->uart.tx_head + s->uart.tx_count) % FIFO_DEPTH] = v;
            s->uart.tx_count++;
            if (!s->uart.tx_shifting) {
                uart_tx_tick(s);
            }
        }
        break;
    case UART_INT_ENA:
        s->uart.int_ena = v & 0x1FF;
        break;
    case UART_INT_CLR:
        s->uart.int_sticky &= ~v;
        break;
    case UART_CLKDIV:
        if ((v & 0xFFFFF) != s->uart.clkdiv) {
            s->uart.clkdiv = v & 0xFFFFF;
            event(s, 'R', s->uart.clkdiv, s->uart.sent);
        }
        break;
    case UART_CONF0:
        s->uart.conf0 = v;
        if (v & CONF0_RXFIFO_RST) {
            s->uart.rx_count = 0;
        }
        if (v & CONF0_TXFIFO_RST) {
            s->uart.tx_count = 0;
        }
        break;
    case UART_CONF1:
        s->uart.conf1 = v;
        uart_arm_timeout(s);
        break;
    default:
        report_unmodelled(s, PERI_BASE + offset, true);
        return;
    }
    uart_update_irq(s);
}

/* ---- SPI0 and the flash ---- */

/* The bus's bit time: SPI_CLOCK's divider over the base clock, taken to be the 52 MHz the CPU
 * and the UART run at in the ROM's loader (the slower of the two clocks the chip's SPI0 is said
 * to run from; a guess). spi_flash_attach leaves counters 3/1/3, a quarter of it: 13 MHz. */
static int64_t spi_bits_ns(Esp8266MachineState *s, uint32_t bits)
{
    const uint32_t clock = s->spi0.spi[SPI_CLOCK / 4];
    const uint64_t divider = (clock & SPI_CLOCK_EQU_SYSCLK)
                                 ? 1
                                 : (((clock >> 18) & 0x1FFF) + 1) * (((clock >> 12) & 0x3F) + 1);

    return muldiv64(bits * divider, NANOSECONDS_PER_SECOND, CPU_HZ);
}

static bool flash_busy(Esp8266MachineState *s)
{
    return now_ns() < s->spi0.busy_until_ns;
}

/* The write-enable latch clears when the command that needed it is done, not when it starts. */
static void flash_settle(Esp8266MachineState *s)
{
    if (s->spi0.latch_clears && !flash_busy(s)) {
        s->spi0.status &= ~STATUS_WEL;
        s->spi0.latch_clears = false;
    }
}

/* The program asks the flash's state. Asked again within IDLE_POLL_NS of finding it busy, the
 * time between is a wait for the flash. */
static bool flash_busy_asked(Esp8266MachineState *s)
{
    const int64_t now = now_ns();
    const bool busy = now < s->spi0.busy_until_ns;

    if (s->meter.last_busy_poll_ns >= 0 && now - s->meter.last_busy_poll_ns < IDLE_POLL_NS) {
        s->meter.waited_ns += now - s->meter.last_busy_poll_ns;
    }
    s->meter.last_busy_poll_ns = busy ? now : -1;
    return busy;
}

/* Status register 1 as the flash shifts it out: readable while it is busy. */
static uint32_t flash_status(Esp8266MachineState *s)
{
    const bool busy = flash_busy_asked(s);

    flash_settle(s);
    if (s->no_flash || s->spi0.powered_down) {
        return 0xFF; /* nothing drives the line: it floats high */
    }
    return (s->spi0.status & ~STATUS_WIP) | (busy ? STATUS_WIP : 0);
}

/* The flash is busy with a command from the end of its transaction on the bus. */
static void flash_take_time(Esp8266MachineState *s, const FlashTime *t)
{
    const int64_t ns = s->flash_timings == FLASH_TIMES_MAX ? t->max
                       : s->flash_timings == FLASH_TIMES_TYPICAL ? t->typical
                                                                : 0;

    event(s, 'W', (uint32_t)(ns / 1000), 0);
    s->spi0.busy_until_ns = s->spi0.transaction_end_ns + ns;
    s->spi0.took_time = true;
    s->spi0.latch_clears = true;
    flash_settle(s);
}

static uint8_t spi_buffer_byte(Esp8266MachineState *s, uint32_t i)
{
    return s->spi0.spi[SPI_W0 / 4 + i / 4] >> (8 * (i % 4));
}

static void spi_set_buffer_byte(Esp8266MachineState *s, uint32_t i, uint8_t b)
{
    uint32_t *w = &s->spi0.spi[SPI_W0 / 4 + i / 4];

    *w = (*w & ~(0xFFu << (8 * (i % 4)))) | ((uint32_t)b << (8 * (i % 4)));
}

static void flash_erase(Esp8266MachineState *s, uint32_t address, uint32_t size, const FlashTime *t)
{
    event(s, 'E', address, size);
    /* the short-erase fault leaves the region's last byte as it was */
    memset(s->spi0.flash + address, 0xFF, s->short_erase ? size - 1 : size);
    flash_take_time(s, t);
}

static void flash_program(Esp8266MachineState *s, uint32_t address, uint32_t length)
{
    const uint32_t page = address & ~0xFFu;
    const uint32_t further = length > 1 ? length - 1 : 0;
    FlashTime t = {PROGRAM_FIRST_BYTE.typical + further * PROGRAM_NEXT_BYTE.typical,
                   PROGRAM_FIRST_BYTE.max + further * PROGRAM_NEXT_BYTE.max};
    uint32_t i;
    bool corrupt = s->spi0.programs == s->corrupt_page;

    for (i = 0; i < length; i++) {
        /* inside the 256-byte page: an address past its end wraps to its start */
        uint8_t *p = s->spi0.flash + ((page | ((address + i) & 0xFF)) % s->flash_size);

        *p &= spi_buffer_byte(s, i);
        if (corrupt && *p != 0) {
            *p &= *p - 1; /* clears the lowest bit set */
            corrupt = false;
        }
    }
    if (corrupt) {
        s->corrupt_page++; /* nothing to clear here: the next program then */
    }
    s->spi0.programs++;
    t.max = MIN(t.max, PAGE_PROGRAM_MAX_NS);
    flash_take_time(s, &t);
}

/* A command that changes the flash needs the write-enable latch, and a flash that is not busy:
 * a busy flash ignores every command but a status read. */
static bool flash_may_write(Esp8266MachineState *s, const char *what)
{
    if (flash_busy(s)) {
        error_report("esp8266: flash %s while the flash is busy: ignored", what);
        return false;
    }
    flash_settle(s);
    if (!(s->spi0.status & STATUS_WEL)) {
        error_report("esp8266: flash %s without write enable: ignored", what);
        return false;
    }
    return true;
}

/* A command the flash hears at all: not while it erases or programs (but a status read), and in
 * deep power-down only the wake-up. */
static bool flash_hears(Esp8266MachineState *s, const char *what)
{
    if (s->no_flash || s->spi0.powered_down) {
        return false;
    }
    if (flash_busy(s)) {
        error_report("esp8266: flash %s while the flash is busy: ignored", what);
        return false;
    }
    return true;
}

static void flash_write_enable(Esp8266MachineState *s, bool on)
{
    if (flash_hears(s, on ? "write enable" : "write disable")) {
        flash_settle(s);
        s->spi0.status = on ? s->spi0.status | STATUS_WEL : s->spi0.status & ~STATUS_WEL;
        s->spi0.latch_clears = false;
    }
}

/* A status write: one byte to status register 1, or two (register 2 in the second: its QE bit
 * and the rest), from v's low bits. Only the writable bits change. */
static void flash_write_status(Esp8266MachineState *s, uint32_t v, bool two_bytes)
{
    if (!s->no_flash && !s->spi0.powered_down && flash_may_write(s, "status write")) {
        s->spi0.status = (s->spi0.status & STATUS_WEL) | (v & 0xFC);
        if (two_bytes) {
            s->spi0.status2 = (v >> 8) & 0x7F;
        }
        flash_take_time(s, &STATUS_WRITE);
    }
}

/* What the flash shifts out for a read of the array at address: a flash that does not answer
 * leaves the line high. */
static uint8_t flash_array_byte(Esp8266MachineState *s, uint32_t address, bool answering)
{
    return answering ? s->spi0.flash[address % s->flash_size] : 0xFF;
}

/* The 256 bytes of the flash's SFDP area: the header and one parameter header (JEDEC basic
 * table, 9 words at 0x80), the rest erased. */
static uint8_t flash_sfdp_byte(Esp8266MachineState *s, uint32_t address)
{
    static const uint8_t head[16] = {'S', 'F', 'D', 'P', 0x00, 0x01, 0x00, 0xFF,
                                     0x00, 0x00, 0x01, 0x09, 0x80, 0x00, 0x00, 0xFF};
    const uint32_t bits = s->flash_size * 8 - 1;

    address &= 0xFF;
    if (address < sizeof head) {
        return head[address];
    }
    if (address >= 0x80 && address < 0x80 + 36) {
        /* the density word (the size in bits less one) at 0x84; 4 KiB erase 0x20 at 0x81 */
        switch (address - 0x80) {
        case 0: return 0xE5;
        case 1: return 0x20;
        case 4: case 5: case 6: case 7: return bits >> (8 * (address - 0x84));
        default: return 0xFF;
        }
    }
    return 0xFF;
}

/* A user transaction: the command phase from SPI_USER2, an address phase from SPI_ADDR (its bit
 * length in SPI_USER1 31-26), dummy cycles (7-0), data out from W0 (25-17) and data in into W0
 * (16-8), each bit length less one, each phase switched on in SPI_USER. Returns the bits it
 * puts on the bus. */
static uint32_t spi_user_command(Esp8266MachineState *s)
{
    const uint32_t user = s->spi0.spi[SPI_USER / 4], user1 = s->spi0.spi[SPI_USER1 / 4];
    const uint32_t user2 = s->spi0.spi[SPI_USER2 / 4];
    const uint32_t command_bits = (user & USER_COMMAND) ? (user2 >> 28) + 1 : 0;
    const uint32_t address_bits = (user & USER_ADDR) ? (user1 >> 26) + 1 : 0;
    const uint32_t dummy_bits = (user & USER_DUMMY) ? (user1 & 0xFF) + 1 : 0;
    const uint32_t out_bits = (user & USER_MOSI) ? ((user1 >> 17) & 0x1FF) + 1 : 0;
    const uint32_t in_bits = (user & USER_MISO) ? ((user1 >> 8) & 0x1FF) + 1 : 0;
    const uint32_t in_bytes = MIN((in_bits + 7) / 8, 64u);
    const uint32_t command = user2 & 0xFF;
    const uint32_t address = (s->spi0.spi[SPI_ADDR / 4] >> (address_bits < 32 ? 32 - address_bits : 0)) &
                             (address_bits >= 32 ? 0xFFFFFFFFu : (1u << address_bits) - 1);
    const uint32_t total = command_bits + address_bits + dummy_bits + out_bits + in_bits;
    uint8_t answer[64];
    uint32_t i;

    if (command_bits != 8) {
        error_report("esp8266: SPI0 user transaction 0x%08x/0x%08x not modelled", user, user2);
        return total;
    }
    memset(answer, 0xFF, sizeof answer);
    switch (command) {
    case 0x05: /* read status register 1 */
    case 0x35: /* read status register 2 */
        if (!s->no_flash && !s->spi0.powered_down) {
            const uint32_t v = command == 0x05 ? flash_status(s) : s->spi0.status2;
            for (i = 0; i < in_bytes; i++) {
                answer[i] = v;
            }
        }
        break;
    case 0x9F:
        if (flash_hears(s, "ID read")) {
            answer[0] = s->jedec;
            answer[1] = s->jedec >> 8;
            answer[2] = s->jedec >> 16;
        }
        break;
    case 0x4B: /* the unique ID, after four dummy bytes: made from the JEDEC ID */
        if (flash_hears(s, "unique ID read")) {
            for (i = 0; i < 8 && i < in_bytes; i++) {
                answer[i] = (uint8_t)((s->jedec * 0x9E3779B1u) >> (8 * (i % 4))) ^ (uint8_t)i;
            }
        }
        break;
    case 0x5A: /* SFDP, after a 24-bit address and 8 dummy cycles */
        if (flash_hears(s, "SFDP read")) {
            for (i = 0; i < in_bytes; i++) {
                answer[i] = flash_sfdp_byte(s, address + i);
            }
        }
        break;
    case 0x03: /* read data */
        for (i = 0; i < in_bytes; i++) {
            answer[i] = flash_array_byte(s, (address & 0xFFFFFF) + i, flash_hears(s, "read"));
        }
        break;
    case 0x06:
        flash_write_enable(s, true);
        break;
    case 0x04:
        flash_write_enable(s, false);
        break;
    case 0x01:
        flash_write_status(s, s->spi0.spi[SPI_W0 / 4], out_bits > 8);
        break;
    case 0xAB:
        if (!s->no_flash) {
            s->spi0.powered_down = false;
        }
        break;
    case 0xB9:
        if (flash_hears(s, "deep power-down")) {
            s->spi0.powered_down = true;
        }
        break;
    default:
        error_report("esp8266: SPI0 user command 0x%02x not modelled", command);
        return total;
    }
    for (i = 0; i < in_bytes; i++) {
        spi_set_buffer_byte(s, i, answer[i]);
    }
    return total;
}

/* Starts a transaction: its effect on the flash now, its command bit in SPI_CMD until its bits
 * have gone over the bus. Returns the bits. */
static uint32_t spi_transaction(Esp8266MachineState *s, uint32_t v)
{
    const uint32_t address = s->spi0.spi[SPI_ADDR / 4] & 0xFFFFFF;
    const bool two_byte_status = (s->spi0.spi[SPI_CTRL / 4] & SPI_CTRL_WRSR_2B) != 0;
    uint32_t length = s->spi0.spi[SPI_ADDR / 4] >> 24, i;

    if (length > 64) {
        length = 64;
    }
    if (v & CMD_READ) {
        const bool answering = flash_hears(s, "read");

        for (i = 0; i < length; i++) {
            spi_set_buffer_byte(s, i, flash_array_byte(s, address + i, answering));
        }
        if (answering && s->spoil_read >= 0 && (uint64_t)s->spoil_read - address < length &&
            s->spi0.spoil_reads++ % 2 == 0) {
            const uint32_t at = s->spoil_read - address;

            spi_set_buffer_byte(s, at, spi_buffer_byte(s, at) ^ 1);
        }
        if (flash_busy(s)) {
            flash_busy_asked(s); /* a read of a busy flash asks its state, too */
        }
        return 8 + 24 + 8 * length;
    }
    if (v & CMD_WREN) {
        flash_write_enable(s, true);
        return 8;
    }
    if (v & CMD_WRDI) {
        flash_write_enable(s, false);
        return 8;
    }
    if (v & CMD_RDID) {
        s->spi0.spi[SPI_W0 / 4] = flash_hears(s, "ID read") ? s->jedec : 0xFFFFFFFFu;
        return 8 + 24;
    }
    if (v & CMD_RDSR) {
        s->spi0.spi[SPI_RD_STATUS / 4] = flash_status(s);
        return 8 + 8;
    }
    if (v & CMD_WRSR) {
        flash_write_status(s, s->spi0.spi[SPI_RD_STATUS / 4], two_byte_status);
        return 8 + (two_byte_status ? 16 : 8);
    }
    if (v & CMD_PP) {
        if (flash_hears(s, "page program") && flash_may_write(s, "page program")) {
            flash_program(s, address % s->flash_size, length);
        }
        return 8 + 24 + 8 * length;
    }
    if (v & CMD_SE) {
        if (flash_hears(s, "sector erase") && flash_may_write(s, "sector erase")) {
            flash_erase(s, (address % s->flash_size) & ~0xFFFu, 0x1000, &SECTOR_ERASE);
        }
        return 8 + 24;
    }
    if (v & CMD_BE) {
        if (flash_hears(s, "block erase") && flash_may_write(s, "block erase")) {
            flash_erase(s, (address % s->flash_size) & ~0xFFFFu, MIN(0x10000u, s->flash_size),
                        &BLOCK_ERASE);
        }
        return 8 + 24;
    }
    if (v & CMD_CE) {
        if (flash_hears(s, "chip erase") && flash_may_write(s, "chip erase")) {
            /* the datasheet's figures are for 4 MiB: a smaller flash its share */
            const FlashTime t = {CHIP_ERASE_4M.typical / (0x400000 / 0x10000) * (s->flash_size / 0x10000),
                                 CHIP_ERASE_4M.max / (0x400000 / 0x10000) * (s->flash_size / 0x10000)};

            flash_erase(s, 0, s->flash_size, &t);
        }
        return 8;
    }
    if (v & CMD_DP) {
        if (flash_hears(s, "deep power-down")) {
            s->spi0.powered_down = true;
        }
        return 8;
    }
    if (v & CMD_RES) {
        if (!s->no_flash) {
            s->spi0.powered_down = false;
        }
        return 8 + 24 + 8;
    }
    if (v & CMD_USR) {
        return spi_user_command(s);
    }
    if (v != 0) {
        error_report("esp8266: SPI0 command 0x%08x not modelled", v);
    }
    return 0;
}

static void spi_command(Esp8266MachineState *s, uint32_t v)
{
    const int64_t now = now_ns();
    uint32_t bits;

    if (now < s->spi0.transaction_end_ns) {
        error_report("esp8266: SPI0 command 0x%08x while a transaction runs: ignored", v);
        return;
    }
    s->spi0.transaction_end_ns = now;
    s->spi0.took_time = false;
    bits = spi_transaction(s, v);
    s->spi0.transaction_end_ns = now + spi_bits_ns(s, bits);
    if (s->spi0.took_time) {
        /* the flash starts on the command once its last bit is in */
        s->spi0.busy_until_ns += s->spi0.transaction_end_ns - now;
    }
    s->spi0.spi[SPI_CMD / 4] = v;
}

/* The controller is busy while a transaction's bits go over the bus. */
static bool spi_transaction_running(Esp8266MachineState *s)
{
    return now_ns() < s->spi0.transaction_end_ns;
}

/* The program asks whether the transaction is done: asked again within IDLE_POLL_NS of finding
 * it running, the time between is a wait for the bus, which is not the CPU's work. */
static bool spi_transaction_asked(Esp8266MachineState *s)
{
    const int64_t now = now_ns();
    const bool running = spi_transaction_running(s);

    if (s->meter.last_bus_poll_ns >= 0 && now - s->meter.last_bus_poll_ns < IDLE_POLL_NS) {
        s->meter.bus_waited_ns += now - s->meter.last_bus_poll_ns;
    }
    s->meter.last_bus_poll_ns = running ? now : -1;
    return running;
}

static bool spi_known(hwaddr offset)
{
    switch (offset) {
    case SPI_CMD: case SPI_ADDR: case SPI_CTRL: case SPI_CTRL1: case SPI_RD_STATUS:
    case SPI_CTRL2: case SPI_CLOCK: case SPI_USER: case SPI_USER1: case SPI_USER2:
    case SPI_WR_STATUS: case SPI_PIN: case SPI_EXT2:
        return true;
    default:
        return offset >= SPI_W0 && offset < SPI_W0 + 64;
    }
}

static uint64_t spi_read(Esp8266MachineState *s, hwaddr offset)
{
    if (!spi_known(offset)) {
        report_unmodelled(s, PERI_BASE + SPI_BASE + offset, false);
        return 0;
    }
    if (offset == SPI_CMD) {
        return spi_transaction_asked(s) ? s->spi0.spi[SPI_CMD / 4] : 0;
    }
    if (offset == SPI_EXT2) {
        return 0; /* the controller's state machine, idle between commands */
    }
    return s->spi0.spi[offset / 4];
}

static void spi_write(Esp8266MachineState *s, hwaddr offset, uint32_t v)
{
    if (!spi_known(offset)) {
        report_unmodelled(s, PERI_BASE + SPI_BASE + offset, true);
        return;
    }
    if (offset == SPI_CMD) {
        spi_command(s, v);
    } else if (offset != SPI_EXT2) {
        s->spi0.spi[offset / 4] = v;
    }
}

/* ---- FRC1, the timer that counts down from its load value ---- */

static uint32_t frc1_count(Esp8266MachineState *s)
{
    const uint32_t prescale = ((s->frc1.ctrl >> 2) & 3) == 1 ? 4 : ((s->frc1.ctrl >> 2) & 3) >= 2 ? 8 : 0;
    uint64_t ticks;

    if (!(s->frc1.ctrl & FRC1_ENABLE)) {
        return s->frc1.stopped_count;
    }
    ticks = muldiv64(now_ns() - s->frc1.loaded_ns, CPU_HZ, NANOSECONDS_PER_SECOND) >> prescale;
    if (ticks <= s->frc1.load) {
        return s->frc1.load - ticks;
    }
    if (s->frc1.ctrl & FRC1_AUTOLOAD) {
        return s->frc1.load - (uint32_t)((ticks - s->frc1.load - 1) % ((uint64_t)s->frc1.load + 1));
    }
    return (uint32_t)(0x800000 - (ticks - s->frc1.load) % 0x800000) & FRC1_MASK;
}

static uint64_t frc1_read(Esp8266MachineState *s, hwaddr offset)
{
    switch (offset) {
    case FRC1_LOAD: return s->frc1.load;
    case FRC1_COUNT: return frc1_count(s);
    case FRC1_CTRL: return s->frc1.ctrl;
    default: return 0;
    }
}

static void frc1_write(Esp8266MachineState *s, hwaddr offset, uint32_t v)
{
    switch (offset) {
    case FRC1_LOAD:
        s->frc1.load = v & FRC1_MASK;
        s->frc1.loaded_ns = now_ns();
        break;
    case FRC1_CTRL:
        if ((s->frc1.ctrl & FRC1_ENABLE) && !(v & FRC1_ENABLE)) {
            s->frc1.stopped_count = frc1_count(s);
        }
        s->frc1.ctrl = v & 0xFF;
        break;
    default: /* INT: the interrupt is not modelled, there is nothing to clear */
        break;
    }
}

/* ---- the peripheral window ---- */

static uint64_t peri_read(void *opaque, hwaddr offset, unsigned size)
{
    Esp8266MachineState *s = opaque;

    if (offset != UART_STATUS && offset != UART_INT_RAW && offset != UART_INT_ST) {
        s->uart.idle_looks = 0; /* the program does more than poll the line */
    }
    if (offset < 0x100) {
        return uart_read(s, offset);
    }
    if (offset >= SPI_BASE && offset < SPI_BASE + 0x100) {
        return spi_read(s, offset - SPI_BASE);
    }
    if (offset >= FRC1_BASE && offset < FRC1_BASE + 0x10) {
        return frc1_read(s, offset - FRC1_BASE);
    }
    if (offset == UART1_STATUS) {
        return 0; /* an idle transmitter, nothing queued */
    }
    report_unmodelled(s, PERI_BASE + offset, false);
    return 0;
}

static void peri_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    Esp8266MachineState *s = opaque;

    s->uart.idle_looks = 0;
    if (offset < 0x100) {
        uart_write(s, offset, value);
    } else if (offset >= SPI_BASE && offset < SPI_BASE + 0x100) {
        spi_write(s, offset - SPI_BASE, value);
    } else if (offset >= FRC1_BASE && offset < FRC1_BASE + 0x10) {
        frc1_write(s, offset - FRC1_BASE, value);
    } else {
        report_unmodelled(s, PERI_BASE + offset, true);
    }
}

static const MemoryRegionOps peri_ops = {
    .read = peri_read,
    .write = peri_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 4, .max_access_size = 4},
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

static uint64_t dport_read(void *opaque, hwaddr offset, unsigned size)
{
    ((Esp8266MachineState *)opaque)->uart.idle_looks = 0;
    if (offset == DPORT_SPI_STATE) {
        return spi_transaction_asked(opaque) ? DPORT_SPI_BUSY : 0;
    }
    report_unmodelled(opaque, DPORT_BASE + offset, false);
    return 0;
}

static void dport_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    ((Esp8266MachineState *)opaque)->uart.idle_looks = 0;
    report_unmodelled(opaque, DPORT_BASE + offset, true);
}

static const MemoryRegionOps dport_ops = {
    .read = dport_read,
    .write = dport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 4, .max_access_size = 4},
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

/* ---- the machine ---- */

static void esp8266_reset(void *opaque)
{
    Esp8266MachineState *s = opaque;

    cpu_reset(CPU(s->cpu));
    s->uart.rx_head = s->uart.rx_count = 0;
    s->uart.tx_head = s->uart.tx_count = 0;
    s->uart.tx_shifting = false;
    s->uart.tx_end_ns = 0;
    s->uart.int_sticky = 0;
    s->uart.int_ena = 0;
    s->uart.conf0 = 0x1C;                                /* 8 data bits, one stop bit */
    s->uart.conf1 = 0x60 | (0x60 << 8) | (0x02u << 24); /* the thresholds' reset values */
    s->uart.clkdiv = (CPU_HZ + s->baud / 2) / s->baud;   /* what the ROM's autobaud leaves */
    s->uart.rx_free_ns = 0;
    s->uart.sent = 0;
    memset(s->spi0.spi, 0, sizeof s->spi0.spi);
    s->spi0.spi[SPI_CLOCK / 4] = SPI_CLOCK_ATTACHED;
    s->spi0.transaction_end_ns = 0;
    s->spi0.status = 0;
    s->spi0.status2 = 0;
    s->spi0.latch_clears = false;
    s->spi0.powered_down = false;
    s->spi0.busy_until_ns = 0;
    memset(&s->frc1, 0, sizeof s->frc1);
    s->meter.last_look_ns = -1;
    s->uart.idle_looks = 0;
    s->meter.last_look_empty = false;
    s->meter.waited_ns = 0;
    s->meter.last_busy_poll_ns = -1;
    s->meter.bus_waited_ns = 0;
    s->meter.last_bus_poll_ns = -1;
    s->meter.work_ns = 0;
    timer_del(s->uart.rx_timer);
    timer_del(s->uart.tx_timer);
    timer_del(s->uart.tout_timer);
    timer_del(s->meter.clock_timer);
    s->meter.last_sent_ns = 0;
    s->meter.records_since_sent = 0;
    uart_update_irq(s);
}

static void esp8266_open_flash(Esp8266MachineState *s)
{
    struct stat st;
    int fd;

    if (s->flash_path == NULL) {
        error_report("esp8266: no flash file (-M esp8266,flash=FILE)");
        exit(1);
    }
    fd = open(s->flash_path, O_RDWR);
    if (fd < 0 || fstat(fd, &st) != 0) {
        error_report("esp8266: cannot open the flash file %s: %s", s->flash_path, strerror(errno));
        exit(1);
    }
    if (s->flash_size == 0) {
        s->flash_size = st.st_size;
    }
    if (s->flash_size < 0x10000 || s->flash_size % 0x10000 != 0 ||
        (uint64_t)st.st_size < s->flash_size) {
        error_report("esp8266: the flash file %s holds fewer than %u bytes (whole 64 KiB blocks)",
                     s->flash_path, s->flash_size);
        exit(1);
    }
    /* shared: every program and erase is in the file at once, even if the machine is killed */
    s->spi0.flash = mmap(NULL, s->flash_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (s->spi0.flash == MAP_FAILED) {
        error_report("esp8266: cannot map the flash file: %s", strerror(errno));
        exit(1);
    }
    if (s->jedec == 0) {
        uint32_t capacity = 0;

        while (capacity < 31 && (1u << capacity) < s->flash_size) {
            capacity++;
        }
        s->jedec = (capacity << 16) | (0x40 << 8) | 0x5E;
    }
}

static void esp8266_init(MachineState *machine)
{
    Esp8266MachineState *s = ESP8266_MACHINE(machine);
    MemoryRegion *system = get_system_memory();
    CPUXtensaState *env;

    esp8266_open_flash(s);
    if (s->baud == 0) {
        error_report("esp8266: baud must not be 0");
        exit(1);
    }
    s->cpu = XTENSA_CPU(cpu_create(machine->cpu_type));
    env = &s->cpu->env;
    clock_set_hz(s->cpu->clock, CPU_HZ);
    xtensa_select_static_vectors(env, 1); /* reset at 0x40000080, in the ROM */
    s->irq = env->irq_inputs[UART_IRQ];

    memory_region_init_rom(&s->rom, NULL, "esp8266.rom", ROM_SIZE, &error_fatal);
    memory_region_add_subregion(system, ROM_BASE, &s->rom);
    memory_region_init_ram(&s->iram, NULL, "esp8266.iram", IRAM_SIZE, &error_fatal);
    memory_region_add_subregion(system, IRAM_BASE, &s->iram);
    memory_region_init_ram(&s->dram, NULL, "esp8266.dram", DRAM_SIZE, &error_fatal);
    memory_region_add_subregion(system, DRAM_BASE, &s->dram);
    memory_region_init_io(&s->peri, NULL, &peri_ops, s, "esp8266.peripherals", PERI_SIZE);
    memory_region_add_subregion(system, PERI_BASE, &s->peri);
    memory_region_init_io(&s->dport, NULL, &dport_ops, s, "esp8266.dport", DPORT_SIZE);
    memory_region_add_subregion(system, DPORT_BASE, &s->dport);
    /* instruction RAM takes aligned 32-bit loads and stores only */
    xtensa_word_only_base = IRAM_BASE;
    xtensa_word_only_size = IRAM_SIZE;

    s->reported = g_hash_table_new(g_direct_hash, g_direct_equal);
    if (event_notifier_init(&s->uart.idle_wake, 0) < 0) {
        error_report("esp8266: no event notifier for idling");
        exit(1);
    }
    s->uart.rx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, uart_rx_ready, s);
    s->uart.tx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, uart_tx_tick, s);
    s->uart.tout_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, uart_timeout, s);
    s->meter.clock_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, clock_tick, s);
    if (serial_hd(0)) {
        qemu_chr_fe_init(&s->line, serial_hd(0), &error_fatal);
        qemu_chr_fe_set_handlers(&s->line, uart_can_receive, uart_receive, NULL, NULL, s, NULL,
                                 true);
    }
    if (serial_hd(1)) {
        qemu_chr_fe_init(&s->events, serial_hd(1), &error_fatal);
    }
    qemu_register_reset(esp8266_reset, s);
    esp8266_reset(s);
}

/* ---- properties ---- */

static char *get_flash(Object *obj, Error **errp)
{
    return g_strdup(ESP8266_MACHINE(obj)->flash_path);
}

static void set_flash(Object *obj, const char *value, Error **errp)
{
    Esp8266MachineState *s = ESP8266_MACHINE(obj);

    g_free(s->flash_path);
    s->flash_path = g_strdup(value);
}

static bool parse_number(const char *value, uint64_t max, uint64_t *out, const char *name,
                         Error **errp)
{
    if (qemu_strtou64(value, NULL, 0, out) != 0 || *out > max) {
        error_setg(errp, "esp8266: %s must be a number up to %" PRIu64, name, max);
        return false;
    }
    return true;
}

#define NUMBER_PROPERTY(name, field, max)                                          \
    static char *get_##field(Object *obj, Error **errp)                            \
    {                                                                              \
        return g_strdup_printf("%" PRId64, (int64_t)ESP8266_MACHINE(obj)->field); \
    }                                                                              \
    static void set_##field(Object *obj, const char *value, Error **errp)          \
    {                                                                              \
        uint64_t v;                                                                \
        if (parse_number(value, max, &v, name, errp)) {                            \
            ESP8266_MACHINE(obj)->field = v;                                       \
        }                                                                          \
    }

NUMBER_PROPERTY("flash-size", flash_size, UINT32_MAX)
NUMBER_PROPERTY("jedec", jedec, 0xFFFFFF)
NUMBER_PROPERTY("baud", baud, CPU_HZ)
NUMBER_PROPERTY("corrupt-page", corrupt_page, UINT32_MAX)
NUMBER_PROPERTY("spoil-read", spoil_read, UINT32_MAX)

static const char *const flash_timing_names[] = {"off", "on", "max"};

static char *get_flash_timings(Object *obj, Error **errp)
{
    return g_strdup(flash_timing_names[ESP8266_MACHINE(obj)->flash_timings]);
}

static void set_flash_timings(Object *obj, const char *value, Error **errp)
{
    int i;

    for (i = 0; i < 3; i++) {
        if (strcmp(value, flash_timing_names[i]) == 0) {
            ESP8266_MACHINE(obj)->flash_timings = i;
            return;
        }
    }
    error_setg(errp, "esp8266: flash-timings must be on, off or max");
}

static bool get_no_flash(Object *obj, Error **errp)
{
    return ESP8266_MACHINE(obj)->no_flash;
}

static void set_no_flash(Object *obj, bool value, Error **errp)
{
    ESP8266_MACHINE(obj)->no_flash = value;
}

static bool get_short_erase(Object *obj, Error **errp)
{
    return ESP8266_MACHINE(obj)->short_erase;
}

static void set_short_erase(Object *obj, bool value, Error **errp)
{
    ESP8266_MACHINE(obj)->short_erase = value;
}

static bool get_measure(Object *obj, Error **errp)
{
    return ESP8266_MACHINE(obj)->measure;
}

static void set_measure(Object *obj, bool value, Error **errp)
{
    ESP8266_MACHINE(obj)->measure = value;
}

static bool get_host_slack(Object *obj, Error **errp)
{
    return ESP8266_MACHINE(obj)->host_slack;
}

static void set_host_slack(Object *obj, bool value, Error **errp)
{
    ESP8266_MACHINE(obj)->host_slack = value;
}

static void esp8266_instance_init(Object *obj)
{
    Esp8266MachineState *s = ESP8266_MACHINE(obj);

    s->baud = 115200;
    s->flash_timings = FLASH_TIMES_TYPICAL;
    s->corrupt_page = -1;
    s->spoil_read = -1;
}

static void esp8266_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);

    mc->desc = "ESP8266 as its ROM loader leaves it (lx106, UART0, SPI0 flash)";
    mc->init = esp8266_init;
    mc->max_cpus = 1;
    mc->no_serial = 1;
    mc->no_parallel = 1;
    mc->no_floppy = 1;
    mc->no_cdrom = 1;
    mc->default_cpu_type = XTENSA_CPU_TYPE_NAME("lx106");
    object_class_property_add_str(oc, "flash", get_flash, set_flash);
    object_class_property_add_str(oc, "flash-size", get_flash_size, set_flash_size);
    object_class_property_add_str(oc, "jedec", get_jedec, set_jedec);
    object_class_property_add_str(oc, "baud", get_baud, set_baud);
    object_class_property_add_str(oc, "corrupt-page", get_corrupt_page, set_corrupt_page);
    object_class_property_add_str(oc, "flash-timings", get_flash_timings, set_flash_timings);
    object_class_property_add_bool(oc, "no-flash", get_no_flash, set_no_flash);
    object_class_property_add_bool(oc, "short-erase", get_short_erase, set_short_erase);
    object_class_property_add_str(oc, "spoil-read", get_spoil_read, set_spoil_read);
    object_class_property_add_bool(oc, "measure", get_measure, set_measure);
    object_class_property_add_bool(oc, "host-slack", get_host_slack, set_host_slack);
}

static const TypeInfo esp8266_machine_info = {
    .name = TYPE_ESP8266_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_size = sizeof(Esp8266MachineState),
    .instance_init = esp8266_instance_init,
    .class_init = esp8266_class_init,
};

static void esp8266_machine_register(void)
{
    type_register_static(&esp8266_machine_info);
}

type_init(esp8266_machine_register)
