// pc98run's machine: one NEC PC-9801 running one MS-DOS program, as the
// program sees it. Everything lives in one Machine passed by reference; the
// rooms are the CPU and its devices (cpu.cpp), the line (line.cpp), the
// console and its screen (console.cpp), DOS (dos.cpp, dosfiles.cpp) and the
// loader (load.cpp).
//
// Time: the clock is the host's monotonic clock from the start of the run.
// The CPU runs as fast as the host lets it, in slices the harness ends to
// look at the line, the timer, the keys and Ctrl-C; interrupts are raised
// between slices. A test therefore depends on the order of events (what
// arrives, what the program answers), never on how long an instruction takes.
#pragma once
#include <termios.h>

#include <csignal>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

struct uc_struct;

namespace pc98 {

enum : uint32_t {
    memory_top = 0x110000,   // 1 MB and the 64 KB above it (segment FFFF)
    conventional_end = 0xA000,  // segment: 640 KB
    rom_segment = 0xF000,    // the harness's stubs: an IRET per vector
    break_return_offset = 0x0100,  // F000:0100 INT F0h: back from INT 23h
    env_segment = 0x0080,
    env_bytes = 0x0780,
    first_psp = 0x0100,
};

// Exit status of a run the harness could not finish (not the program's).
enum { harness_failed = 125, ended_by_ctrl_c = 130 };
enum : uint8_t { stack_mark = 0xA5 };  // what the loader leaves between the image and the stack

struct TraceEvent {
    double t;
    char dir;     // '>' out to the line, '<' in from it, '!' lost (written with TxRDY clear)
    uint8_t c;
};

struct Block {      // a DOS memory block (its MCB is the paragraph before it)
    uint16_t segment;
    uint16_t paragraphs;
    uint16_t owner;  // 0 free
};

struct Search {     // a find first/next in progress
    std::vector<std::string> names;    // DOS names, in order
    std::vector<std::string> hosts;    // their host paths
    size_t next = 0;
};

struct OpenFile {
    int fd = -1;
    std::string host;
};

struct Machine {
    uc_struct* uc = nullptr;
    double start = 0;

    // Options
    std::string root;          // the host directory that is drive A:
    double baud = 9600;        // 0: no pacing
    bool trace = false;
    bool trace_dos = false;
    std::string trace_file;
    double ctrl_c_at = -1;     // seconds from start, or -1
    double timer_hz = 2457600;  // the 8253's input clock: 2.4576 or 1.9968 MHz

    // Run state
    volatile sig_atomic_t* stop_signal = nullptr;  // set by the host's signal handler
    bool stop = false;         // the run is over
    int status = 0;
    std::string failure;       // why the harness stopped the run
    bool want_stop = false;    // a slice must end (something to deliver)
    bool stop_requested = false;  // the harness ended the slice (not a HLT)
    double slice_until = 0;    // when the running slice ends for the devices
    uint32_t blocks = 0;
    uint32_t stack_floor = 0, stack_top = 0;  // linear: the image's end, the initial SS:SP
    bool redirect = false;     // CS:IP set by a handler, taken at the next slice
    uint16_t redirect_cs = 0, redirect_ip = 0;

    // 8259A master
    uint8_t irr = 0, isr = 0, imr = 0xEE;  // IRQ 0 (timer) and 4 (RS-232C) open
    uint8_t imr_at_start = 0xEE;
    uint8_t pic_base = 0x08;
    int pic_icw = 0;           // the ICW the data port takes next, or 0
    bool pic_need3 = false, pic_need4 = false;
    bool pic_read_isr = false;
    uint8_t slave_imr = 0xFF;

    // i8251 and the line
    int line_fd = -1;
    int listen_fd = -1;
    bool line_closed = false;
    std::deque<uint8_t> rx_queue;   // arrived on the line, not yet in the data port
    bool rx_full = false;           // RxRDY
    uint8_t rx_data = 0;
    double rx_next_at = 0;
    bool tx_busy = false;           // TxRDY clear
    uint8_t tx_data = 0;
    double tx_done_at = 0;
    int tx_lost = 0;
    uint16_t baud_count = 0;        // 8253 counter 2, being loaded
    int baud_phase = 0;
    uint8_t port_c = 0x01;          // 8255 port C: bit 0 the receive interrupt's enable
    std::vector<uint8_t> tx_out;    // paced out, waiting for the socket
    std::vector<TraceEvent> trace_events;

    // 8253 counter 0
    uint32_t timer_count = 0;       // 0: not running
    bool timer_programmed = false;  // a count was loaded (the report shows the last)
    int timer_mode = 0;
    double timer_loaded = 0;
    double timer_next = 0;          // when the next IRQ 0 falls
    int timer_write_phase = 0;      // LSB then MSB
    uint16_t timer_new = 0;
    bool timer_latched = false;
    uint16_t timer_latch = 0;
    int timer_read_phase = 0;

    // Console and keys
    std::string keys;               // the script's keys not yet taken
    bool keys_script = false;
    bool keys_from_tty = false;
    bool tty_raw = false;
    termios saved_tty = {};
    bool ctrl_c_pending = false;
    bool break_now = false;         // a waiting call met a Ctrl-C: INT 23h instead
    uint8_t screen[25][80] = {};
    int row = 0, col = 0;
    std::string escape;             // an escape sequence being read
    std::string typed;              // a line typed for handle 0, not yet read
    std::vector<std::pair<std::string, std::string>> answers;  // prompt, its keys (--answer)
    std::string shown;              // the screen's text since the last answer's prompt

    // DOS
    uint16_t psp = 0;
    uint16_t dta_seg = 0, dta_off = 0x80;
    std::vector<std::string> cwd;   // DOS components below the root
    std::vector<Block> blocks_list;
    std::vector<OpenFile> files;    // by handle
    std::vector<Search> searches;
    uint8_t break_check = 0;
    uint16_t break_sp = 0, break_cs = 0, break_ip = 0;  // an INT 23h in progress
    bool in_break = false;
};

// cpu.cpp
double now(const Machine& m);
void fail(Machine& m, const std::string& why);
void request_stop(Machine& m);
bool cpu_open(Machine& m);
int cpu_run(Machine& m);
void devices_catch_up(Machine& m);  // the devices and Ctrl-C's time, at the clock
uint16_t reg16(Machine& m, int reg);
void set_reg16(Machine& m, int reg, uint16_t v);
uint32_t linear(uint16_t seg, uint16_t off);
void read_mem(Machine& m, uint32_t at, void* dst, size_t n);
void write_mem(Machine& m, uint32_t at, const void* src, size_t n);
uint16_t read_word(Machine& m, uint32_t at);
void write_word(Machine& m, uint32_t at, uint16_t v);
std::string read_asciiz(Machine& m, uint16_t seg, uint16_t off, size_t max = 128);
void push_word(Machine& m, uint16_t v);
uint16_t get_flags(Machine& m);
void set_flags(Machine& m, uint16_t flags);

// line.cpp
bool line_from_fd3(Machine& m);
bool line_connect(Machine& m, const std::string& host, const std::string& port);
bool line_listen(Machine& m, const std::string& port);
void line_poll(Machine& m, int timeout_us);
void line_flush(Machine& m);
void trace_add(Machine& m, char dir, uint8_t c);
void trace_dump(Machine& m, FILE* out, size_t last_lines);

// console.cpp
void console_out(Machine& m, const uint8_t* p, size_t n);
void screen_dump(const Machine& m, FILE* out);
void console_start(Machine& m);
void console_end(Machine& m);
void keys_poll(Machine& m);
int key_take(Machine& m);      // a key, or -1 when none waits
bool keys_may_come(const Machine& m);

// dos.cpp
void dos_int21(Machine& m);
void dos_exit(Machine& m, int status);
void dos_break(Machine& m);    // a Ctrl-C: INT 23h
void dos_break_return(Machine& m);
size_t console_read(Machine& m, uint8_t* dst, size_t n);

// dosfiles.cpp
bool dos_files(Machine& m, uint8_t ah);  // false: not a file function
void dos_files_close_all(Machine& m);

// load.cpp
bool load_program(Machine& m, const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env);

}  // namespace pc98
