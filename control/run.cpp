#include "control/run.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/abort.h"
#include "control/console.h"
#include "control/mends.h"
#include "control/options.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/log.h"
#include "packet/packet.h"
#include "serial/i8251.h"
#include "transfer/fast.h"
#include "transfer/files.h"
#include "transfer/progress.h"
#include "transfer/names.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/state.h"

RunLine run_line;
static char abort_cause[192];

void reset_run_state()
{
    run_line = RunLine{};
    abort_cause[0] = '\0';
    reset_options();
    set_all_mends(1);
    reset_state();
    reset_sender_state();
    reset_receiver_state();
    reset_line_state();
    i8251::reset_driver();
    clear_interrupt();
    reset_names_state();
    reset_fast_state();
}

// The line and its speed as the screen and the log say them.
static void describe_line(char* out, size_t size)
{
    const int bps = serial_speed();
    if (bps > 0)
        std::snprintf(out, size, "%s at %d baud", run_line.name, bps);
    else
        std::snprintf(out, size, "%s (speed not known)", run_line.name);
}

void note_line_read(int16_t result)
{
    if (result == bad_check)
        ++run_line.lines_bad;
    else if (result >= 0)
        ++run_line.lines_heard;
    // Only once, and only while nothing has come: a user whose other end is
    // not there learns which line is waited on, rather than watching a
    // silent run end after ten line waits.
    if (result != timed_out || run_line.wait_told || run_line.lines_heard || run_line.lines_bad || !run_line.name[0])
        return;
    run_line.wait_told = 1;
    char line[320];
    describe_line(line, sizeof line);
    show_progress("\r..Waiting on %s: nothing from the other end yet%s\r\n", line, erase_to_eol);
}

// Why the run gave up after its tries, when the screen cannot tell: nothing
// from the other end at all, or only lines that did not read. Empty when
// the other end was heard or the line itself was lost (the screen said so).
static void no_answer_cause(char* out, size_t size)
{
    out[0] = '\0';
    if (run_line.lines_heard > 0 || serial_lost() || !run_line.name[0])
        return;
    if (run_line.lines_bad == 0)
        std::snprintf(out, size, "no answer on %s", run_line.name);
    else
        std::snprintf(out, size, "no answer on %s, only %d lines that did not read (the other end's speed?)",
                      run_line.name, run_line.lines_bad);
}

void note_abort_cause(const char* fmt, ...)
{
    if (abort_cause[0])
        return;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(abort_cause, sizeof abort_cause, fmt, args);
    va_end(args);
}

// The cause of an abort, for the log (the screen has said it already) and,
// where the screen's "Too many errors" is all there is, for standard error.
static void tell_abort_cause(int16_t code)
{
    char cause[400];
    if (abort_cause[0] && code < 0 && code != code_incomplete && code != code_usage) {
        log_event("abort: %s", abort_cause);
        return;
    }
    switch (code) {
    case code_errors:
        no_answer_cause(cause, sizeof cause);
        if (cause[0]) {
            std::fprintf(stderr, "ferry: %s\n", cause);
            log_event("abort: too many errors: %s", cause);
        } else if (serial_lost()) {
            log_event("abort: the line was lost: %s", serial_lost_reason());
        } else {
            log_event("abort: too many errors");
        }
        break;
    case code_user: log_event("abort: user abort"); break;
    case code_peer_setup:
    case code_peer_data: log_event("abort: the other end ended the transfer"); break;
    default: break;
    }
}

int16_t finish_run(int16_t code)
{
    tell_abort_cause(code);
    switch (code) {
    case code_errors:
    case code_user: {
        // Tell the peer we have given up. A second Ctrl-C while this goes out
        // (the peer may hold us with XOFF) only cuts the packet short.
        Packet packet;
        char line[line_bytes];
        try {
            if (fast.active) {
                send_fast_terminate();
                return code;
            }
            build_terminate(packet, line, xfer.seven_bit_active);
            send_line(line, xfer.seven_bit_active);
        } catch (const Abort&) {
        }
        return code;
    }
    case code_peer_setup:
        return 0;
    default:
        return code;
    }
}

static const char usage_line[] = "ferry <r[o][g]|s[t][g] {<path-name>}>\n";

// --help: the usage line and a summary, on standard output.
static int print_help()
{
    std::printf("%s%s", usage_line,
                "\n"
                "  ferry r[o][g][q][p][m][z][w]        receive files into DOWNDIR (or here)\n"
                "  ferry s[t][g][q][p][m][z][w] FILE... send the named files (a directory:\n"
                "                                      its tree, to a ferry)\n"
                "\n"
                "The first letter is the mode, the letters after it are options:\n"
                "  t  text: CR LF line ends travel as LF, a Ctrl-Z ends the data\n"
                "  g  progress as a bar of 78 marks\n"
                "  o  the receiver replaces existing files without asking\n"
                "  q  quiet: no progress lines, only file lines, results and errors\n"
                "  p  the original protocol only: no fast mode, even with a ferry\n"
                "Between two ferrys (the fast mode), either end:\n"
                "  m  leave time stamps and permission bits alone\n"
                "  z  no compression: the data go as they are\n"
                "  w  whole files: no resume of a file that broke off\n"
                "\n"
                "Before the mode word:\n"
                "  --line=LINE    the line, as FERRY_LINE (which it overrides)\n"
                "  --speed=N      the line's speed, as FERRY_SPEED\n"
                "A first word that is no mode does nothing (status 0) and says so.\n"
                "\n"
                "Environment:\n"
                "  FERRY_LINE     the line: a device (default /dev/ttyS0), fd:N, stdio,\n"
                "                 tcp:HOST:PORT or rfc2217:HOST:PORT\n"
                "  FERRY_SPEED    the line's speed in bit/s\n"
                "  FERRY_CHARSET  the charset of local names (default: the locale's; none)\n"
                "  FERRY_LOG      a file that gets one line per line sent or received\n"
                "  UPDIR          where a file to send is looked for when not found\n"
                "  DOWNDIR        where received files are created\n"
                "  FERRY_LOCK_DIR where device lock files go (default /var/lock)\n"
                "\n"
                "Exit status: 0 done; 250 usage; 251 done, but not every named file was\n"
                "sent; 252 the other end ended the transfer; 253 the line or a setting\n"
                "could not be set up; 254 user abort or a disk error; 255 too many errors,\n"
                "the line lost, or a file that could not be created.\n");
    return 0;
}

static int print_version()
{
    std::printf("ferry %s\n", FERRY_VERSION);
    return 0;
}

// --line=LINE and --speed=N before the mode word stand for FERRY_LINE and
// FERRY_SPEED. Returns the words taken.
static int take_line_words(int argc, char** argv)
{
    int taken = 0;
    for (; taken < argc; ++taken) {
        const char* word = argv[taken];
        if (std::strncmp(word, "--line=", 7) == 0)
            run_line.line = word + 7;
        else if (std::strncmp(word, "--speed=", 8) == 0)
            run_line.speed = word + 8;
        else
            break;
    }
    return taken;
}

// A first word that is no mode does nothing, with status 0, as it always
// has (scripts may count on that); standard error says what was not taken.
static void tell_no_mode(const char* word)
{
    std::fprintf(stderr,
                 "ferry: \"%s\" is not a mode (s sends, r receives): nothing done; ferry --help tells more\n", word);
}

// The first record of a run in the log: when, what and over which line.
static void log_run_record(char mode, const char* letters)
{
    char line[320];
    describe_line(line, sizeof line);
    log_event("run: %s, ferry %s, %s, line %s, options \"%s\"", run_line.date[0] ? run_line.date : "date not known",
              FERRY_VERSION, mode == 's' ? "sender" : "receiver", line, letters);
}

int ferry_main(int argc, char** argv, OpenLineFn open_line)
{
    --argc;
    ++argv;
    const int line_words = take_line_words(argc, argv);
    argc -= line_words;
    argv += line_words;
    if (!run_line.line)
        run_line.line = std::getenv("FERRY_LINE");
    if (!run_line.speed)
        run_line.speed = std::getenv("FERRY_SPEED");
    // Words that only ask about the program. Every other first argument
    // keeps its old meaning: its first letter is the mode.
    if (argc > 0 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0))
        return print_help();
    if (argc > 0 && (std::strcmp(argv[0], "--version") == 0 || std::strcmp(argv[0], "-V") == 0))
        return print_version();
    const char mode = argc > 0 ? argv[0][0] : '\0';
    if (argc > 0 && mode != '\0')
        apply_option_letters(argv[0] + 1);
    if (argc > 0 && mode != 's' && mode != 'r')
        tell_no_mode(argv[0]);

    // The line is needed only to send or receive: the usage text and the
    // do-nothing modes work on a machine without one. The settings are read
    // first, so that a wrong one ends the run before the line is touched.
    if (mode == 'r' && check_download_dir() < 0)
        return exit_line_error;
    if ((mode == 's' || mode == 'r') && open_line) {
        if (names_setup() < 0) {
            std::fprintf(stderr, "%s\n", names_state.error);
            return exit_line_error;
        }
        const char* log = std::getenv("FERRY_LOG");
        if (log && *log && log_open(log) < 0) {
            std::fprintf(stderr, "ferry: FERRY_LOG=%s: %s\n", log, std::strerror(errno));
            return exit_line_error;
        }
        // The receiver speaks first: nothing before its offer is for this
        // run. The sender keeps a receiver's offer that came before it started.
        int status = open_line(mode == 's' ? could_be_offer : nullptr);
        if (status != 0)
            return status;
        log_run_record(mode, argv[0] + 1);
    }

    serial_install();
    int16_t code = 0;
    if (argc == 0) {
        std::fputs(usage_line, stderr);
        code = code_usage;
    } else {
        try {
            if (mode == 's' && send_files(argc - 1, argv + 1) > 0)
                code = code_incomplete;
            else if (mode == 'r' && receive_files() > 0)
                code = code_incomplete;
        } catch (const Abort& abort) {
            code = abort.code;
        }
        code = finish_run(code);
    }
    serial_remove();
    log_event("the end: status %d", code & 0xff);
    log_close();
    return code & 0xff;
}
