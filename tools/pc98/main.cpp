// pc98run: runs a real-mode MS-DOS program as on an NEC PC-9801, for the
// tests of FERRY.EXE. A test tool, not a product.
#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/pc98/machine.h"

// Runs one DOS program from the command line to its exit status. main fills one Machine and an
// Options from the arguments, then opens the keys, the line and the CPU and loads the program; a
// failure in any of these ends with status 2 before anything runs. After cpu_run, report writes
// what the Machine holds: the reason for a stop, the screen, the timer, the stack's depth and the
// line's trace. The emulator must stay open until then, because the stack's depth is read from
// emulated memory.
extern char** environ;

namespace {

// A run stopped from outside (the cable's time limit, Ctrl-C on the host
// without a terminal for the keys) still reports what it saw.
volatile sig_atomic_t stop_signal = 0;
// Only stores the number, which is about all a handler may portably do; the machine sees it
// through m.stop_signal.
void on_signal(int sig) { stop_signal = sig; }

const char usage[] =
    "usage: pc98run [options] PROGRAM.EXE|PROGRAM.COM [ARGS...]\n"
    "\n"
    "Runs a real-mode MS-DOS program on an emulated NEC PC-9801: 640 KB, the\n"
    "i8251 at ports 30h/32h with its receive interrupt on vector 0Ch, the 8259A\n"
    "(EOI to port 00h), the 8253's counter 0 at 71h/77h (IRQ 0 on vector 08h)\n"
    "and the INT 21h functions a DOS program uses.\n"
    "\n"
    "  --dir DIR             the host directory that is drive A: (default .)\n"
    "  --baud N              the line's speed, 8N1 (default 9600; 0 unpaced);\n"
    "                        the program may set it through 8253 counter 2\n"
    "  --timer-clock MHZ     the 8253's input clock, 2.4576 (default) or 1.9968,\n"
    "                        as the BIOS's flag at 0000:0501h bit 7 tells\n"
    "  --line tcp:HOST:PORT  the line is a TCP connection\n"
    "  --listen PORT         the line is the first connection to 127.0.0.1:PORT\n"
    "                        (otherwise fd 3 when it is a socket, as tools/cable\n"
    "                        gives it; otherwise no line)\n"
    "  --keys FILE           the keys, its bytes in order (otherwise standard\n"
    "                        input when it is a terminal, raw; its Ctrl-C is\n"
    "                        the machine's)\n"
    "  --answer PROMPT=KEYS  type KEYS (with \\r, \\n, \\e, \\b, \\xNN) once the\n"
    "                        screen has shown PROMPT since the last answer; in\n"
    "                        the order given, after the --keys; \\x03 is Ctrl-C\n"
    "  --ctrl-c-after MS     Ctrl-C this many milliseconds after the start\n"
    "  -e NAME=VALUE         put this in the program's environment (UPDIR,\n"
    "                        DOWNDIR and FERRY_* are passed from the host's)\n"
    "  --trace               at the end, the screen and the line's trace on\n"
    "                        standard error\n"
    "  --trace-file FILE     the same into FILE\n"
    "  --trace-dos           each INT 21h call (but the key poll) and its return\n"
    "                        on standard error\n"
    "\n"
    "Time is the host's clock; the CPU runs as fast as it can, and interrupts\n"
    "come between its slices (a DOS call is one step: none comes during it).\n"
    "A received character waits in the data port until read (no overrun); a\n"
    "character written with TxRDY clear replaces the one waiting to go, which\n"
    "is lost and marked ! in the trace.\n"
    "Names: each path part is cut to 8.3 and its ASCII letters upper-cased, as\n"
    "DOS does (Shift-JIS bytes kept); a part with a second dot is refused; a\n"
    "host entry is the one whose name reads the same upper-cased; a host name\n"
    "that is not an 8.3 DOS name is not seen.\n"
    "Ctrl-C is taken as under BREAK ON. File times and the clock are UTC.\n"
    "\n"
    "Exit status: the program's; 130 when Ctrl-C ended it; 125 when the harness\n"
    "stopped it (an INT 21h function, port or interrupt it does not provide, a\n"
    "CPU exception, a wait for a key that will not come, a hardware vector left\n"
    "pointing into the program or the 8259's mask left changed, a signal): the\n"
    "reason, the screen and the trace's end go to standard error.\n";

// C's escapes in an answer's keys: \r, \n, \e, \b, \\ and \xNN.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        const char c = s[++i];
        // Here i is at the x, and both digits must exist: "\x03" becomes one byte, while "\x3"
        // falls through and gives the text "x3".
        if (c == 'x' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out.push_back(char(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
            continue;
        }
        // Any other character stands for itself, which is also how a doubled backslash becomes
        // one.
        out.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'e' ? '\x1b' : c == 'b' ? '\b' : c);
    }
    return out;
}

// Moves i onto the value, so that the caller's own ++i then steps past it. The value may itself
// begin with a dash.
bool take(int& i, int argc, char** argv, std::string& value)
{
    if (i + 1 >= argc) {
        fprintf(stderr, "pc98run: %s needs a value\n%s", argv[i], usage);
        return false;
    }
    value = argv[++i];
    return true;
}

std::vector<std::string> host_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        // rfind with position 0 only tests the start of the string. UPDIR= and DOWNDIR= match
        // those exact names, FERRY_ any name that begins so.
        if (s.rfind("UPDIR=", 0) == 0 || s.rfind("DOWNDIR=", 0) == 0 || s.rfind("FERRY_", 0) == 0)
            env.push_back(s);
    }
    return env;
}

void put_env(std::vector<std::string>& env, const std::string& entry)
{
    // The name keeps its '=', so that A=1 does not replace AB=2. The entry must contain a '=':
    // without one the name would be empty and match the first entry. parse_options checks this.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (std::string& e : env)
        if (e.rfind(name, 0) == 0) {
            e = entry;
            return;
        }
    env.push_back(entry);
}

// What the program set the 8253's counter 0 to, in the report's words.
void timer_dump(const pc98::Machine& m, FILE* out)
{
    if (!m.timer_programmed)
        return;
    // The 8253 takes a count of 0 as 65536. A count of 24576 at 2.4576 MHz gives 10 ms.
    const double period = (m.timer_count ? m.timer_count : 65536) / m.timer_hz;
    fprintf(out, "--- the 8253's counter 0: mode %d, count %u, %.3f ms at %.4f MHz\n", m.timer_mode,
            unsigned(m.timer_count), period * 1000, m.timer_hz / 1e6);
}

// How deep the stack went. The loader marked what lies between the image
// and the stack's top; the program zeroes its statics at the bottom of it,
// and the stack writes down from the top. So from the bottom up: the
// statics, then the mark untouched (a long run of it), then the stack's
// deepest write.
void stack_dump(pc98::Machine& m, FILE* out)
{
    if (m.stack_top <= m.stack_floor)
        return;
    std::vector<uint8_t> mem(m.stack_top - m.stack_floor);
    uc_mem_read(m.uc, m.stack_floor, mem.data(), mem.size());
    size_t i = 0, run = 0;
    // Stops just after the first 64 marks in a row, so that a few equal bytes among the statics
    // are not taken for the untouched part.
    for (; i < mem.size() && run < 64; ++i)
        run = mem[i] == pc98::stack_mark ? run + 1 : 0;
    // Goes on to the first byte that is not the mark. With 1000 bytes between floor and top and
    // marks from 100 to 899, i ends at 900 and 100 bytes are reported. Space the deepest call
    // reserved but never wrote still holds the mark and is not counted.
    while (i < mem.size() && mem[i] == pc98::stack_mark)
        ++i;
    fprintf(out, "--- the stack: %zu bytes used below the initial SP\n", mem.size() - i);
}

void report(pc98::Machine& m)
{
    const bool failed = !m.failure.empty();
    if (failed)
        fprintf(stderr, "\npc98run: stopped: %s\n", m.failure.c_str());
    if (failed || m.trace) {
        pc98::screen_dump(m, stderr);
        timer_dump(m, stderr);
        // Zero asks for the whole trace; a failed run without --trace shows only its last 64
        // lines.
        pc98::trace_dump(m, stderr, m.trace ? 0 : 64);
    }
    if (!m.trace_file.empty()) {
        // Written whether or not the run failed, with the whole trace. The stack's depth is
        // reported only here.
        if (FILE* f = fopen(m.trace_file.c_str(), "w")) {
            if (failed)
                fprintf(f, "pc98run: stopped: %s\n", m.failure.c_str());
            pc98::screen_dump(m, f);
            timer_dump(m, f);
            stack_dump(m, f);
            pc98::trace_dump(m, f, 0);
            fclose(f);
        } else {
            fprintf(stderr, "pc98run: fopen %s: %s\n", m.trace_file.c_str(), strerror(errno));
        }
    }
    if (m.tx_lost)
        fprintf(stderr, "pc98run: %d characters were written to port 30h with TxRDY clear and lost\n", m.tx_lost);
}

// What main needs after parsing; the other settings go straight into the Machine.
struct Options {
    std::vector<std::string> env;
    std::string line, listen_port, keys_file;
    int program = 0;  // argv's index of the program
    int status = 0;   // the exit status when parse_options ends the run
};

// The options into the machine and opts; false ends the run with opts.status.
bool parse_options(pc98::Machine& m, Options& opts, int argc, char** argv)
{
    // Set first, so that every false return gives 2 except --help, which sets 0.
    opts.status = 2;
    std::string value;
    int i = 1;
    // The first argument without a leading dash is the program; dashes after it belong to the
    // program's own arguments.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string o = argv[i];
        if (o == "--help" || o == "-h") {
            fputs(usage, stdout);
            opts.status = 0;
            return false;
        }
        // Options without a value must be handled before take, which consumes the next argument.
        if (o == "--trace" || o == "--trace-dos") {
            (o == "--trace" ? m.trace : m.trace_dos) = true;
            continue;
        }
        if (!take(i, argc, argv, value))
            return false;
        // The tests include the value's form: another --timer-clock text, or an --answer or -e
        // without '=', ends in the last else. An answer splits at its first '=', so its keys may
        // contain more of them but its prompt cannot.
        if (o == "--dir")
            m.root = value;
        else if (o == "--baud")
            m.baud = atof(value.c_str());
        else if (o == "--timer-clock" && (value == "2.4576" || value == "1.9968"))
            m.timer_hz = atof(value.c_str()) * 1e6;
        else if (o == "--line")
            opts.line = value;
        else if (o == "--listen")
            opts.listen_port = value;
        else if (o == "--keys")
            opts.keys_file = value;
        else if (o == "--answer" && value.find('=') != std::string::npos)
            m.answers.push_back({value.substr(0, value.find('=')), unescape(value.substr(value.find('=') + 1))});
        else if (o == "--ctrl-c-after")
            m.ctrl_c_at = atof(value.c_str()) / 1000;
        else if (o == "-e" && value.find('=') != std::string::npos)
            put_env(opts.env, value);
        else if (o == "--trace-file")
            m.trace_file = value;
        else {
            fprintf(stderr, "pc98run: unknown option %s\n%s", o.c_str(), usage);
            return false;
        }
    }
    if (i >= argc) {
        fputs(usage, stderr);
        return false;
    }
    opts.program = i;
    return true;
}

bool read_keys(pc98::Machine& m, const Options& opts)
{
    // The options decide this, not the bytes: an empty key file still counts as a script, and so
    // do answers alone.
    m.keys_script = !m.answers.empty() || !opts.keys_file.empty();
    if (opts.keys_file.empty())
        return true;
    std::ifstream in(opts.keys_file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "pc98run: open %s: %s\n", opts.keys_file.c_str(), strerror(errno));
        return false;
    }
    m.keys.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool open_line(pc98::Machine& m, const Options& opts)
{
    const std::string& line = opts.line;
    if (line.rfind("tcp:", 0) == 0) {
        // The last colon separates the port, so a host may hold colons itself: tcp:::1:5000 gives
        // host ::1 and port 5000. An empty host puts the colon at 4 or lower and is refused.
        const size_t colon = line.rfind(':');
        return colon > 4 && pc98::line_connect(m, line.substr(4, colon - 4), line.substr(colon + 1));
    }
    if (!line.empty()) {
        fprintf(stderr, "pc98run: --line %s: only tcp:HOST:PORT\n", line.c_str());
        return false;
    }
    if (!opts.listen_port.empty())
        return pc98::line_listen(m, opts.listen_port);
    // The result is ignored because a run without a line is allowed: line_fd stays -1, which
    // line_poll and line_flush check.
    pc98::line_from_fd3(m);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // A halted program waits for each character; the kernel's default slack
    // of 50 us on each wake would slow the line by a twentieth at 9600 baud.
    prctl(PR_SET_TIMERSLACK, 1UL);
    pc98::Machine m;
    m.root = ".";
    Options opts;
    // Filled before the options are parsed, so that -e replaces a value passed on from the host.
    opts.env = host_environment();
    if (!parse_options(m, opts, argc, argv))
        return opts.status;
    // With --listen this blocks until the connection comes. The signal handlers are not installed
    // yet, so Ctrl-C during that wait has its default effect.
    if (!read_keys(m, opts) || !open_line(m, opts))
        return 2;
    const std::vector<std::string> args(argv + opts.program + 1, argv + argc);
    if (!pc98::cpu_open(m) || !pc98::load_program(m, argv[opts.program], args, opts.env)) {
        // The CPU may already be open when the loading fails.
        if (m.uc)
            uc_close(m.uc);
        return 2;
    }
    m.stop_signal = &stop_signal;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGHUP, on_signal);
    // Writing to a connection the other end has closed would otherwise kill the process; ignored,
    // write fails and line_flush marks the line closed.
    signal(SIGPIPE, SIG_IGN);
    pc98::console_start(m);
    m.start = 0;
    // Taken after the console is set up, right before the CPU runs, so that the setup does not
    // count in the run's time.
    m.start = pc98::now(m);
    pc98::cpu_run(m);
    pc98::console_end(m);
    report(m);
    uc_close(m.uc);
    return m.status;
}
