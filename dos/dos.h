// The MS-DOS platform's runtime: what the program asks of DOS and of the
// machine, in one place. An emulation of either machine need give the
// program exactly this and no more.
//
// Both executables (FERRY.EXE for the PC-9801, FERRYAT.EXE for PC/AT
// compatibles) run in real mode on an 80386 or later (32-bit registers and
// operand-size prefixes; no protected mode, so a V86 memory manager is
// fine). They are MZ executables without relocations: code in one segment
// (CS, entry at CS:0000), data, stack and the session in another (DS = ES
// = SS, SS:SP from the header), every address inside its 64 KB.
//
// INT 21h, both executables (AH = function):
//   06h  direct console I/O: DL = FFh reads a key without waiting (ZF set:
//        none), DL = character writes it
//   1Ah  set the disk transfer area (for 4Eh/4Fh)
//   25h  set an interrupt vector (AL = number, DS:DX = handler)
//   2Ah  get the date
//   2Ch  get the time
//   30h  get the DOS version (68h is asked only from 3.30 on)
//   35h  get an interrupt vector (AL = number; ES:BX)
//   36h  free disk space (DL = drive, 0 the current one)
//   39h  make a directory (DS:DX = ASCIIZ path)
//   3Ch  create or truncate a file (CX = attributes 0): the log
//   3Dh  open a file (AL = 0 read, 1 write: the log, 2 read and write)
//   3Eh  close a handle
//   3Fh  read from a handle (the files, and handle 0 for an answer typed,
//        a character at a time)
//   40h  write to a handle (the files; handle 1 the screen, 2 errors)
//   41h  delete a file
//   42h  move a handle's position (AL = 0 from the start, 1 from where it
//        is, 2 from the end)
//   47h  the current directory (DL = 0, DS:SI), for the name of "."
//   4Ch  end the program (AL = status)
//   4Eh  find first (CX = 10h: directories too), 4Fh find next
//   56h  rename (DS:DX from, ES:DI to)
//   57h  get (AL = 0) and set (AL = 1) a handle's date and time
//   5Bh  create a new file (fails with 50h when the name is taken)
//   68h  commit a handle's file to the disk (DOS 3.30 and later)
// The program also reads its PSP (segment in ES at entry): the command
// tail at 80h and the environment's segment at 2Ch.
//
// Interrupt vectors set through 25h; 23h and 24h DOS puts back itself as the
// program ends (from the PSP), the others are put back through 25h:
//   23h  Ctrl-C: the handler only sets the program's flag and IRETs
//   24h  a critical error: the handler fails the call (AL = 3)
//   0Ch  the serial port's receive interrupt (both machines: IRQ 4)
//   08h  PC-9801 only: the timer interrupt (IRQ 0), for the millisecond clock
//
// I/O ports, FERRY.EXE (PC-9801):
//   30h  i8251 data (read: the received character; write: one to send)
//   32h  i8251 status (bit 0 TxRDY, bit 1 RxRDY); nothing is written there:
//        the port's speed, framing and interrupt enables are the user's
//        speed command's
//   00h  8259 master: 20h, a non-specific EOI, after each serial or timer
//        interrupt
//   77h  8253 control word: 34h (counter 0, low then high byte, mode 2,
//        binary) at start
//   71h  8253 counter 0: the count for a 10 ms period, low byte then high
//   02h  8259 master mask: read at start, bit 0 (the timer) cleared, and
//        put back as found at the end
// and memory 0000:0501h, bit 7: the timer's input clock (set: 1.9968 MHz,
// clear: 2.4576 MHz).
//
// I/O ports, FERRYAT.EXE (PC/AT, a 16550 at COM1):
//   3F8h  receive buffer / transmit holding (DLAB 0); divisor low (DLAB 1)
//   3F9h  interrupt enable (01h: data received; 0 at the end); divisor high
//   3FAh  write: FIFO control, C7h (on, cleared, 14-byte trigger); read:
//         interrupt identification, each cause taken until none is left
//   3FBh  line control: 83h (DLAB, 8N1) around the divisor, then 03h
//   3FCh  modem control: 0Bh (DTR, RTS, OUT2 for the interrupt), kept
//   3FDh  line status (bit 0 data ready, bit 5 transmit holding empty,
//         bit 6 all sent: awaited, at most a second, before the end)
//   3FEh  modem status, read to clear its cause
//   21h   8259 mask: bit 4 (IRQ 4) cleared at start, put back at the end
//   20h   8259: 20h, a non-specific EOI, after each serial interrupt
// and memory 0040:006Ch, the BIOS's timer ticks (18.2 a second, counted
// by the BIOS's own timer interrupt), for the millisecond clock.
//
// Nothing else: no BIOS call, no other port, no other memory outside the
// program's own segments and the PSP.
#pragma once
#include <cstddef>
#include <cstdint>

struct Base;
struct Session;

// ---- DOS calls and the machine, in real mode
struct DosRegs {
    uint16_t ax, bx, cx, dx, si, di;
};
// INT 21h with these registers (DS = ES = the data segment); they come back
// as DOS left them. 0, or -1 when DOS set the carry (AX the error code).
int dos_int21(DosRegs& r);
// Memory outside the program: the PSP, the BIOS data area.
uint8_t dos_peek8(uint16_t segment, uint16_t offset);
uint16_t dos_peek16(uint16_t segment, uint16_t offset);
uint8_t dos_in(uint16_t port);
void dos_out(uint16_t port, uint8_t value);
inline void dos_cli() { asm volatile("cli" ::: "memory"); }
inline void dos_sti() { asm volatile("sti" ::: "memory"); }
// A pass of a wait that found nothing come. Once the line has been quiet
// a while, it halts the CPU until the next interrupt (the timer's, the
// line's, a key's) instead of spinning: the machine, or an emulator's
// host, has nothing else to do. Before that it returns at once, so that a
// transfer under way takes each character as it comes.
void dos_idle();
// A vector as segment << 16 | offset.
uint32_t dos_get_vector(uint8_t number);
void dos_set_vector(uint8_t number, uint32_t far_address);
// One of the entries of start.S, in the code segment, on the vector.
void dos_set_entry(uint8_t number, void (*entry)());
[[noreturn]] void dos_exit(int status);
// The DOS version, major * 100 + minor.
int dos_version();
// A waiting key through function 06h, 0 when none.
uint16_t dos_key();

extern "C" {
// The entries (start.S) and the handlers they call.
void dos_serial_entry();
void dos_timer_entry();
void dos_break_entry();
void dos_critical_entry();
void dos_serial_interrupt();
void dos_timer_interrupt();
void dos_break_interrupt();
[[noreturn]] void dos_start(uint32_t psp);
}

// ---- The machine: the PC-9801 (FERRY.EXE) or a PC/AT (FERRYAT.EXE),
// one table each (machine_98.cpp, machine_at.cpp), linked into its own
// executable.
struct DosMachine {
    const char* line_name;    // what the screen and the log call the line
    int erase_by_hand;        // the console has no ESC [ K: write it as blanks
    void (*clock_start)();    // the millisecond clock's hardware
    void (*clock_stop)();
    int64_t (*ms)();
    // Puts the port in force on the link, set up from speed (null: as it
    // is); 0, or the exit status with the reason on the screen.
    int (*open_line)(Base& base, const char* speed);
    void (*serial_interrupt)();
    void (*timer_interrupt)();
};
extern const DosMachine dos_machine;

// ---- The platform's tables for the core (runtime.cpp, files.cpp)
void dos_services(Session& s);
struct FilePort;
const FilePort* dos_file_port();
// The calendar clock: DOS's date and time, local time in the zone TZ
// names, as seconds since 1970 in UTC.
int64_t dos_now();
// The zone DOS's times are kept in: seconds west of UTC, by the
// environment's TZ (0 without one, or with one that is not a zone).
int32_t dos_zone();
// A TZ in DOS's form as seconds west of UTC: a name of three letters or
// more, the hours west (JST-9, EST5, IST-5:30, minutes and seconds after
// colons), and an optional daylight name with whatever follows it, which
// is read and ignored: standard time all year. 1 when it is such a zone;
// 0, and west 0 (UTC), when it is not.
int dos_zone_west(const char* tz, int32_t* west);
// A DOS date and time of the zone west (57h, 4Eh) as seconds since 1970
// in UTC, and back (as dos_time_fields).
int64_t dos_stamp_utc(uint16_t date, uint16_t time, int32_t west);
void dos_stamp_of_utc(int64_t seconds, int32_t west, uint16_t* date, uint16_t* time);
// A DOS date and time as seconds since 1970, and back, no zone applied.
int64_t dos_time_seconds(uint16_t date, uint16_t time);
// Rounds down to DOS's two seconds, and holds times before 1980 or after
// 2107 at those ends.
void dos_time_fields(int64_t seconds, uint16_t* date, uint16_t* time);
int64_t dos_days_from_civil(int year, unsigned month, unsigned day);
// The name a file of the core's name has on the disk: name itself, or, for
// a part file (NAME.part), NAME with its extension's third letter $, made
// in out (size bytes).
const char* dos_disk_name(const char* name, char* out, size_t size);
// A name or path part from the line as an 8.3 name in out (13 bytes):
// the part itself when it is one (the case aside, which DOS folds itself),
// and 0; else 1, and the name cut by this rule: the extension (after the
// last dot) cut to 3 bytes, never half a Shift-JIS character, what DOS
// refuses as _, upper case; before it the base's first 3 bytes (so cut),
// ~ and 4 hex digits of the whole part's FNV-1a hash, folded to 16 bits.
// The same part is cut the same way whatever the directory holds.
int dos_fit_83(const char* part, char* out);
