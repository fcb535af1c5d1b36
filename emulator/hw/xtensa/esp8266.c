/* SPDX-License-Identifier: GPL-2.0-or-later
 *
 * An ESP8266 as its ROM loader leaves it: an lx106 core at 52 MHz, instruction RAM that takes
 * aligned 32-bit accesses only, data RAM, a ROM image at 0x40000000, UART0 on a character
 * device with its FIFOs, interrupts and pacing, and the SPI0 flash controller over a flash file
 * that behaves like NOR flash and takes a flash chip's time.
 *
 *   -M esp8266,flash=FILE[,flash-size=N][,jedec=N][,baud=N][,flash-timings=off]
 *              [,corrupt-page=N][,short-erase=on][,spoil-read=ADDRESS][,measure=on]
 *              [,host-slack=on]
 *   -serial chardev:LINE      UART0's line (the first serial device)
 *   -serial chardev:EVENTS    optional: what the chip did, as records (below)
 *
 * The second serial device, when present, gets one record of 9 bytes per event: a tag and two
 * little-endian words.
 *   'R' d n   UART0's divider changed to d (the rate is 52 MHz / d) after n bytes had left
 *   'L' n 0   a byte arrived at a full receive FIFO and was lost; n lost so far
 *   'G' g b   g ns of emulated time passed between two looks at UART0's receive count, b ns of
 *             them waiting for the flash: asking its state (SPI0's state, the status register,
 *             a read) again and again while it is busy, each time within 20 us of the last
 *             (reported when g is at least 50 us). A program that works while the flash erases
 *             or programs does not wait for it
 *   'W' u 0   a flash operation made the flash busy for u us
 *   'T' n 0   the emulated clock has passed another 500 us since the line last sent; n bytes
 *             had left by then (sent for 5 ms after the line's last byte, and at least
 *             CLOCK_RECORDS_AFTER times however far the clock jumps, so that a reader can tell
 *             that nothing the chip did before a byte it got is still to come)
 *   'C' l h   measure=on: the emulated time spent working so far, in ns (low and high word),
 *             after each byte that left; time between two looks at an empty receive FIFO less
 *             than 20 us apart (a program polling the line), and time waiting for the flash,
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
#include "cpu.h"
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
#define CMD_USR (1u << 18)
#define USER_COMMAND (1u << 31)
#define STATUS_WIP 1u
#define STATUS_WEL 2u

/* The flash chip's times, typical datasheet figures */
#define SECTOR_ERASE_NS 45000000ll
#define BLOCK_ERASE_NS 150000000ll
#define PAGE_PROGRAM_NS 700000ll
#define STATUS_WRITE_NS 10000000ll
#define GAP_REPORT_NS 50000ll
#define IDLE_POLL_NS 20000ll
#define RX_BATCH_NS 40000ll

struct Esp8266MachineState {
    MachineState parent;

    /* properties */
    char *flash_path;
    uint32_t flash_size;
    uint32_t jedec;
    uint32_t baud;
    bool flash_timings;
    int64_t corrupt_page;
    bool short_erase;
    int64_t spoil_read;
    bool measure;
    bool host_slack;

    XtensaCPU *cpu;
    qemu_irq irq;
    CharBackend line;
    CharBackend events;
    MemoryRegion rom, iram, dram, peri, dport;
    GHashTable *reported;

    /* UART0 */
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
    int64_t last_look_ns; /* the last read of the receive count, -1 before the first */
    bool last_look_empty;
    int64_t waited_ns;          /* waiting for the flash since the last look */
    int64_t last_busy_poll_ns;  /* the last time the program found the flash busy, -1 if not */
    int64_t work_ns;
    uint32_t sent;        /* bytes that have left */
    uint32_t lost;
    QEMUTimer *rx_timer, *tx_timer, *tout_timer, *clock_timer;
    int64_t last_sent_ns;
    uint32_t records_since_sent; /* 'T' records since the line's last byte */
    uint32_t polls;

    /* SPI0 and the flash */
    uint8_t *flash;
    uint32_t spi[64];
    uint8_t status;
    int64_t busy_until_ns;
    int64_t busy_done_ns; /* busy time of the operations before the current one */
    int64_t busy_started_ns;
    uint32_t programs;
    uint32_t spoil_reads;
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
    const uint32_t data_bits = 5 + ((s->conf0 >> 2) & 3);
    const uint32_t parity = (s->conf0 & 2) ? 1 : 0;
    const uint32_t stop = (s->conf0 >> 4) & 3; /* 1: one, 2: one and a half, 3: two */
    const uint32_t half_bits = 2 * (1 + data_bits + parity) + (stop == 3 ? 4 : stop == 2 ? 3 : 2);
    const uint32_t divider = s->clkdiv != 0 ? s->clkdiv : 1;

    return muldiv64(half_bits * (uint64_t)divider, NANOSECONDS_PER_SECOND, 2ull * CPU_HZ);
}

static uint32_t uart_raw(Esp8266MachineState *s)
{
    uint32_t raw = s->int_sticky;

    if (s->rx_count >= (s->conf1 & 0x7F)) {
        raw |= INT_RXFIFO_FULL;
    }
    if (s->tx_count < ((s->conf1 >> 8) & 0x7F)) {
        raw |= INT_TXFIFO_EMPTY;
    }
    return raw;
}

static void uart_update_irq(Esp8266MachineState *s)
{
    qemu_set_irq(s->irq, (uart_raw(s) & s->int_ena) != 0);
}

static void uart_arm_timeout(Esp8266MachineState *s)
{
    const uint32_t threshold = (s->conf1 >> 24) & 0x7F;

    if ((s->conf1 & CONF1_TOUT_EN) && s->rx_count != 0) {
        timer_mod(s->tout_timer, now_ns() + (int64_t)threshold * uart_byte_ns(s));
    } else {
        timer_del(s->tout_timer);
    }
}

static void uart_timeout(void *opaque)
{
    Esp8266MachineState *s = opaque;

    if ((s->conf1 & CONF1_TOUT_EN) && s->rx_count != 0) {
        s->int_sticky |= INT_RXFIFO_TOUT;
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
    return s->waited_ns;
}

static bool chip_would_have_read(Esp8266MachineState *s, int64_t now, int64_t step)
{
    const int64_t busy = waited_since_look(s, now);

    if (!s->host_slack || icount_enabled() || s->last_look_ns < 0) {
        return false;
    }
    return busy + WORK_ALLOWANCE_NS < (int64_t)FIFO_DEPTH * step;
}

static void uart_rx_deliver(Esp8266MachineState *s)
{
    const int64_t now = now_ns(), step = uart_byte_ns(s);
    const bool was_full = s->wire_count == WIRE_SIZE;
    bool delivered = false;

    if (now - s->rx_free_ns > 16 * step) {
        s->rx_free_ns = now;
    }
    while (s->wire_count != 0 && s->rx_free_ns <= now) {
        const uint8_t b = s->wire[s->wire_head];

        if (s->rx_count == FIFO_DEPTH && chip_would_have_read(s, now, step)) {
            s->rx_free_ns = now + step; /* the line waits for the slow emulator */
            break;
        }
        s->wire_head = (s->wire_head + 1) % WIRE_SIZE;
        s->wire_count--;
        if (s->rx_count < FIFO_DEPTH) {
            s->rx[(s->rx_head + s->rx_count) % FIFO_DEPTH] = b;
            s->rx_count++;
        } else {
            s->lost++;
            s->int_sticky |= INT_RXFIFO_OVF;
            event(s, 'L', s->lost, 0);
        }
        s->rx_free_ns += step;
        delivered = true;
    }
    if (s->wire_count != 0) {
        /* Bytes come in batches at least RX_BATCH_NS apart, each counted at its own time: a
         * wake-up of the main loop for every byte at the fastest rates would take the host's
         * time from the emulated CPU. */
        timer_mod(s->rx_timer, MAX(s->rx_free_ns, now + RX_BATCH_NS));
    }
    if (delivered) {
        uart_arm_timeout(s);
        uart_update_irq(s);
    }
    if (was_full && s->wire_count != WIRE_SIZE) {
        qemu_chr_fe_accept_input(&s->line);
        qemu_notify_event(); /* the main loop looks at the device again */
    }
}

static int uart_can_receive(void *opaque)
{
    Esp8266MachineState *s = opaque;

    return MIN(WIRE_SIZE - s->wire_count, 4096u);
}

static void uart_receive(void *opaque, const uint8_t *buf, int size)
{
    Esp8266MachineState *s = opaque;
    int i;

    for (i = 0; i < size && s->wire_count < WIRE_SIZE; i++) {
        s->wire[(s->wire_head + s->wire_count) % WIRE_SIZE] = buf[i];
        s->wire_count++;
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

    event(s, 'T', s->sent, 0);
    s->records_since_sent++;
    if (now - s->last_sent_ns < CLOCK_RECORDS_NS || s->records_since_sent < CLOCK_RECORDS_AFTER) {
        timer_mod(s->clock_timer, now + CLOCK_RECORD_NS);
    }
}

/* The byte in the shift register has left; the next one starts. */
static void uart_tx_tick(void *opaque)
{
    Esp8266MachineState *s = opaque;
    const bool continuing = s->tx_shifting;

    if (s->tx_shifting) {
        qemu_chr_fe_write_all(&s->line, &s->tx_byte, 1);
        s->tx_shifting = false;
        s->sent++;
        s->last_sent_ns = now_ns();
        s->records_since_sent = 0;
        if (!timer_pending(s->clock_timer)) {
            timer_mod(s->clock_timer, s->last_sent_ns + CLOCK_RECORD_NS);
        }
        if (s->measure) {
            event(s, 'C', (uint32_t)s->work_ns, (uint32_t)((uint64_t)s->work_ns >> 32));
        }
    }
    if (s->tx_count != 0) {
        const int64_t now = now_ns(), step = uart_byte_ns(s);

        /* back to back with the byte before, unless the line was idle (or this wake-up came
         * far too late to catch up) */
        if (!continuing || now - s->tx_end_ns > 4 * step) {
            s->tx_end_ns = now;
        }
        s->tx_end_ns += step;
        s->tx_byte = s->tx[s->tx_head];
        s->tx_head = (s->tx_head + 1) % FIFO_DEPTH;
        s->tx_count--;
        s->tx_shifting = true;
        timer_mod(s->tx_timer, s->tx_end_ns);
    }
    uart_update_irq(s);
}


/* A program polling the UART takes the global lock with every read; counting instructions,
 * the one CPU thread also runs the timers under it. Now and then the main loop gets the lock,
 * which brings the line's bytes in. */
#define POLLS_PER_YIELD 64u

static void let_main_loop_run(Esp8266MachineState *s)
{
    if (icount_enabled() && ++s->polls % POLLS_PER_YIELD == 0 && qemu_mutex_iothread_locked()) {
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

    if (s->last_look_ns >= 0) {
        const int64_t gap = now - s->last_look_ns, waited = MIN(gap, waited_since_look(s, now));

        if (gap >= GAP_REPORT_NS) {
            event(s, 'G', (uint32_t)MIN(gap, (int64_t)UINT32_MAX),
                  (uint32_t)MIN(waited, (int64_t)UINT32_MAX));
        }
        if (!(s->last_look_empty && gap < IDLE_POLL_NS)) {
            s->work_ns += gap - waited;
        }
    }
    s->last_look_ns = now;
    s->last_look_empty = s->rx_count == 0;
    s->waited_ns = 0;
    s->last_busy_poll_ns = -1;
}

static uint64_t uart_read(Esp8266MachineState *s, hwaddr offset)
{
    uint32_t v;

    switch (offset) {
    case UART_FIFO:
        if (s->rx_count == 0) {
            return 0;
        }
        v = s->rx[s->rx_head];
        s->rx_head = (s->rx_head + 1) % FIFO_DEPTH;
        s->rx_count--;
        uart_arm_timeout(s);
        uart_update_irq(s);
        return v;
    case UART_INT_RAW:
        return uart_raw(s);
    case UART_INT_ST:
        return uart_raw(s) & s->int_ena;
    case UART_INT_ENA:
        return s->int_ena;
    case UART_CLKDIV:
        return s->clkdiv;
    case UART_STATUS:
        uart_look(s);
        return s->rx_count | (s->tx_count << 16);
    case UART_CONF0:
        return s->conf0;
    case UART_CONF1:
        return s->conf1;
    default:
        report_unmodelled(s, PERI_BASE + offset, false);
        return 0;
    }
}

static void uart_write(Esp8266MachineState *s, hwaddr offset, uint32_t v)
{
    switch (offset) {
    case UART_FIFO:
        if (s->tx_count < FIFO_DEPTH) {
            s->tx[(s->tx_head + s->tx_count) % FIFO_DEPTH] = v;
            s->tx_count++;
            if (!s->tx_shifting) {
                uart_tx_tick(s);
            }
        }
        break;
    case UART_INT_ENA:
        s->int_ena = v & 0x1FF;
        break;
    case UART_INT_CLR:
        s->int_sticky &= ~v;
        break;
    case UART_CLKDIV:
        if ((v & 0xFFFFF) != s->clkdiv) {
            s->clkdiv = v & 0xFFFFF;
            event(s, 'R', s->clkdiv, s->sent);
        }
        break;
    case UART_CONF0:
        s->conf0 = v;
        if (v & CONF0_RXFIFO_RST) {
            s->rx_count = 0;
        }
        if (v & CONF0_TXFIFO_RST) {
            s->tx_count = 0;
        }
        break;
    case UART_CONF1:
        s->conf1 = v;
        uart_arm_timeout(s);
        break;
    default:
        report_unmodelled(s, PERI_BASE + offset, true);
        return;
    }
    uart_update_irq(s);
}

/* ---- SPI0 and the flash ---- */

/* The flash's busy time up to now, over the whole run. */
static int64_t flash_busy_total(Esp8266MachineState *s, int64_t now)
{
    return s->busy_done_ns + MAX(0, MIN(now, s->busy_until_ns) - s->busy_started_ns);
}

static bool flash_busy(Esp8266MachineState *s)
{
    return now_ns() < s->busy_until_ns;
}

/* The program asks the flash's state. Asked again within IDLE_POLL_NS of finding it busy, the
 * time between is a wait for the flash. */
static bool flash_busy_asked(Esp8266MachineState *s)
{
    const int64_t now = now_ns();
    const bool busy = now < s->busy_until_ns;

    if (s->last_busy_poll_ns >= 0 && now - s->last_busy_poll_ns < IDLE_POLL_NS) {
        s->waited_ns += now - s->last_busy_poll_ns;
    }
    s->last_busy_poll_ns = busy ? now : -1;
    return busy;
}

static uint32_t flash_status(Esp8266MachineState *s)
{
    return (s->status & ~STATUS_WIP) | (flash_busy_asked(s) ? STATUS_WIP : 0);
}

static void flash_take_time(Esp8266MachineState *s, int64_t ns)
{
    const int64_t now = now_ns();

    event(s, 'W', (uint32_t)(ns / 1000), 0);
    s->busy_done_ns = flash_busy_total(s, now);
    s->busy_until_ns = now + (s->flash_timings ? ns : 0);
    s->busy_started_ns = now;
    s->status &= ~STATUS_WEL;
}

static uint8_t spi_buffer_byte(Esp8266MachineState *s, uint32_t i)
{
    return s->spi[SPI_W0 / 4 + i / 4] >> (8 * (i % 4));
}

static void spi_set_buffer_byte(Esp8266MachineState *s, uint32_t i, uint8_t b)
{
    uint32_t *w = &s->spi[SPI_W0 / 4 + i / 4];

    *w = (*w & ~(0xFFu << (8 * (i % 4)))) | ((uint32_t)b << (8 * (i % 4)));
}

static void flash_erase(Esp8266MachineState *s, uint32_t address, uint32_t size, int64_t ns)
{
    /* the short-erase fault leaves the region's last byte as it was */
    memset(s->flash + address, 0xFF, s->short_erase ? size - 1 : size);
    flash_take_time(s, ns);
}

static void flash_program(Esp8266MachineState *s, uint32_t address, uint32_t length)
{
    const uint32_t page = address & ~0xFFu;
    uint32_t i;
    bool corrupt = s->programs == s->corrupt_page;

    for (i = 0; i < length; i++) {
        /* inside the 256-byte page: an address past its end wraps to its start */
        uint8_t *p = s->flash + ((page | ((address + i) & 0xFF)) % s->flash_size);

        *p &= spi_buffer_byte(s, i);
        if (corrupt && *p != 0) {
            *p &= *p - 1; /* clears the lowest bit set */
            corrupt = false;
        }
    }
    if (corrupt) {
        s->corrupt_page++; /* nothing to clear here: the next program then */
    }
    s->programs++;
    flash_take_time(s, PAGE_PROGRAM_NS * (length != 0 ? length : 1) / 256);
}

/* A command that changes the flash needs the write-enable latch, and a flash that is not busy. */
static bool flash_may_write(Esp8266MachineState *s, const char *what)
{
    if (flash_busy(s)) {
        error_report("esp8266: flash %s while the flash is busy: ignored", what);
        return false;
    }
    if (!(s->status & STATUS_WEL)) {
        error_report("esp8266: flash %s without write enable: ignored", what);
        return false;
    }
    return true;
}

static void spi_user_command(Esp8266MachineState *s)
{
    const uint32_t user = s->spi[SPI_USER / 4], user2 = s->spi[SPI_USER2 / 4];
    const uint32_t bits = (user2 >> 28) + 1, command = user2 & 0xFFFF;

    if (!(user & USER_COMMAND) || bits != 8) {
        error_report("esp8266: SPI0 user transaction 0x%08x/0x%08x not modelled", user, user2);
        return;
    }
    switch (command) {
    case 0x9F:
        s->spi[SPI_W0 / 4] = flash_busy(s) ? 0xFFFFFFFFu : s->jedec;
        break;
    case 0x05:
        s->spi[SPI_W0 / 4] = flash_status(s);
        break;
    case 0x06:
        if (!flash_busy(s)) {
            s->status |= STATUS_WEL;
        }
        break;
    case 0x04:
        if (!flash_busy(s)) {
            s->status &= ~STATUS_WEL;
        }
        break;
    default:
        error_report("esp8266: SPI0 user command 0x%02x not modelled", command);
    }
}

static void spi_command(Esp8266MachineState *s, uint32_t v)
{
    const uint32_t address = s->spi[SPI_ADDR / 4] & 0xFFFFFF;
    uint32_t length = s->spi[SPI_ADDR / 4] >> 24, i;

    if (length > 64) {
        length = 64;
    }
    if (v & CMD_READ) {
        for (i = 0; i < length; i++) {
            /* a busy flash does not answer: the line floats high */
            spi_set_buffer_byte(s, i, flash_busy(s) ? 0xFF : s->flash[(address + i) % s->flash_size]);
        }
        if (s->spoil_read >= 0 && (uint64_t)s->spoil_read - address < length &&
            s->spoil_reads++ % 2 == 0) {
            const uint32_t at = s->spoil_read - address;

            spi_set_buffer_byte(s, at, spi_buffer_byte(s, at) ^ 1);
        }
        if (flash_busy(s)) {
            error_report("esp8266: flash read while the flash is busy");
        }
    } else if (v & CMD_WREN) {
        if (!flash_busy(s)) {
            s->status |= STATUS_WEL;
        }
    } else if (v & CMD_WRDI) {
        if (!flash_busy(s)) {
            s->status &= ~STATUS_WEL;
        }
    } else if (v & CMD_RDID) {
        s->spi[SPI_W0 / 4] = flash_busy(s) ? 0xFFFFFFFFu : s->jedec;
    } else if (v & CMD_RDSR) {
        s->spi[SPI_RD_STATUS / 4] = flash_status(s);
    } else if (v & CMD_WRSR) {
        if (flash_may_write(s, "status write")) {
            s->status = (s->status & STATUS_WEL) | (s->spi[SPI_RD_STATUS / 4] & 0xFC);
            flash_take_time(s, STATUS_WRITE_NS);
        }
    } else if (v & CMD_PP) {
        if (flash_may_write(s, "page program")) {
            flash_program(s, address % s->flash_size, length);
        }
    } else if (v & CMD_SE) {
        if (flash_may_write(s, "sector erase")) {
            flash_erase(s, (address % s->flash_size) & ~0xFFFu, 0x1000, SECTOR_ERASE_NS);
        }
    } else if (v & CMD_BE) {
        if (flash_may_write(s, "block erase")) {
            flash_erase(s, (address % s->flash_size) & ~0xFFFFu, MIN(0x10000u, s->flash_size),
                        BLOCK_ERASE_NS);
        }
    } else if (v & CMD_CE) {
        if (flash_may_write(s, "chip erase")) {
            flash_erase(s, 0, s->flash_size, BLOCK_ERASE_NS * (s->flash_size / 0x10000 + 1));
        }
    } else if (v & CMD_USR) {
        spi_user_command(s);
    } else if (v != 0) {
        error_report("esp8266: SPI0 command 0x%08x not modelled", v);
    }
    /* every command bit clears once its transaction is done, at once here */
    s->spi[SPI_CMD / 4] = 0;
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
    if (offset == SPI_EXT2) {
        return flash_busy_asked(s) ? 1 : 0;
    }
    return s->spi[offset / 4];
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
        s->spi[offset / 4] = v;
    }
}

/* ---- the peripheral window ---- */

static uint64_t peri_read(void *opaque, hwaddr offset, unsigned size)
{
    Esp8266MachineState *s = opaque;

    if (offset < 0x100) {
        return uart_read(s, offset);
    }
    if (offset >= SPI_BASE && offset < SPI_BASE + 0x100) {
        return spi_read(s, offset - SPI_BASE);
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

    if (offset < 0x100) {
        uart_write(s, offset, value);
    } else if (offset >= SPI_BASE && offset < SPI_BASE + 0x100) {
        spi_write(s, offset - SPI_BASE, value);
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
    report_unmodelled(opaque, DPORT_BASE + offset, false);
    return 0;
}

static void dport_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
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
    s->rx_head = s->rx_count = 0;
    s->tx_head = s->tx_count = 0;
    s->tx_shifting = false;
    s->tx_end_ns = 0;
    s->int_sticky = 0;
    s->int_ena = 0;
    s->conf0 = 0x1C;                                /* 8 data bits, one stop bit */
    s->conf1 = 0x60 | (0x60 << 8) | (0x02u << 24); /* the thresholds' reset values */
    s->clkdiv = (CPU_HZ + s->baud / 2) / s->baud;   /* what the ROM's autobaud leaves */
    s->rx_free_ns = 0;
    s->last_look_ns = -1;
    s->status = 0;
    s->busy_until_ns = 0;
    s->busy_started_ns = 0;
    s->busy_done_ns = 0;
    s->last_look_empty = false;
    s->waited_ns = 0;
    s->last_busy_poll_ns = -1;
    s->work_ns = 0;
    s->sent = 0;
    timer_del(s->rx_timer);
    timer_del(s->tx_timer);
    timer_del(s->tout_timer);
    timer_del(s->clock_timer);
    s->last_sent_ns = 0;
    s->records_since_sent = 0;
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
    s->flash = mmap(NULL, s->flash_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (s->flash == MAP_FAILED) {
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
    s->rx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, uart_rx_ready, s);
    s->tx_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, uart_tx_tick, s);
    s->tout_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, uart_timeout, s);
    s->clock_timer = timer_new_ns(QEMU_CLOCK_VIRTUAL, clock_tick, s);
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

static bool get_flash_timings(Object *obj, Error **errp)
{
    return ESP8266_MACHINE(obj)->flash_timings;
}

static void set_flash_timings(Object *obj, bool value, Error **errp)
{
    ESP8266_MACHINE(obj)->flash_timings = value;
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
    s->flash_timings = true;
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
    object_class_property_add_bool(oc, "flash-timings", get_flash_timings, set_flash_timings);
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
