#include "app/run.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/abort.h"
#include "base/console.h"
#include "base/mends.h"
#include "base/options.h"
#include "base/services.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/log.h"
#include "packet/packet.h"
#include "transfer/existing.h"
#include "transfer/fast.h"
#include "transfer/files.h"
#include "transfer/names.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/session.h"
#include "transfer/state.h"

void clean_up_after_abort(Session& s)
{
    receive_cleanup(s);
    send_tree_cleanup(s);
    close_current(s);
}

// Why the run gave up after its tries, when the screen cannot tell: nothing
// from the other end at all, or only lines that did not read. Empty when
// the other end was heard or the line itself was lost (the screen said so).
static void no_answer_cause(Link& link, char* out, size_t size)
{
    out[0] = '\0';
    if (link.heard.lines > 0 || serial_lost(link) || !link.line.name[0])
        return;
    if (link.heard.bad == 0)
        std::snprintf(out, size, "no answer on %s", link.line.name);
    else
        std::snprintf(out, size, "no answer on %s, only %d lines that did not read (the other end's speed?)",
                      link.line.name, static_cast<int>(link.heard.bad));
}

// The cause of an abort, for the log (the screen has said it already) and,
// where the screen's "Too many errors" is all there is, for standard error.
static void tell_abort_cause(Link& link, int16_t code)
{
    if (link.log.cause[0] && code < 0 && code != code_incomplete && code != code_usage) {
        log_event(link, "abort: %s", link.log.cause);
        return;
    }
    char cause[400];
    switch (code) {
    case code_errors:
        no_answer_cause(link, cause, sizeof cause);
        if (cause[0]) {
            con_error(*link.base, "ferry: %s\n", cause);
            log_event(link, "abort: too many errors: %s", cause);
        } else if (serial_lost(link)) {
            log_event(link, "abort: the line was lost: %s", serial_lost_reason(link));
        } else {
            log_event(link, "abort: too many errors");
        }
        break;
    case code_user: log_event(link, "abort: user abort"); break;
    case code_peer_setup:
    case code_peer_data: log_event(link, "abort: the other end ended the transfer"); break;
    default: break;
    }
}

int16_t finish_run(Session& s, int16_t code)
{
    tell_abort_cause(s.link, code);
    switch (code) {
    case code_errors:
    case code_user: {
        // Tell the peer we have given up. A second Ctrl-C while this goes out
        // (the peer may hold us with XOFF) only cuts the packet short.
        Packet packet;
        char line[line_bytes];
        AbortPoint cut;
        AbortPoint* outer = abort_point_swap(s.base, &cut);
        if (setjmp(cut.where) == 0) {
            if (s.fast.active) {
                send_fast_terminate(s);
            } else {
                build_terminate(s.base, packet, line, s.xfer.seven_bit_active);
                send_line(s.link, line, s.xfer.seven_bit_active);
            }
        }
        abort_point_swap(s.base, outer);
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
static int print_help(Base& base)
{
    con_printf(base, "%s%s", usage_line,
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
                "Environment:\n");
    const Services& services = base.services;
    con_printf(base, "%s%s", services.help_line ? services.help_line : "",
                "  FERRY_SPEED    the line's speed in bit/s\n"
                "  FERRY_CHARSET  the charset of local names (default: the locale's; none)\n"
                "  FERRY_LOG      a file that gets one line per line sent or received\n"
                "  UPDIR          where a file to send is looked for when not found\n"
                "  DOWNDIR        where received files are created\n"
                "  FERRY_EXISTING a received file whose name is taken: ask (the default),\n"
                "                 skip, overwrite, rename, backup or update\n");
    con_printf(base, "%s%s", services.help_settings ? services.help_settings : "",
                "\n"
                "Exit status: 0 done; 250 usage; 251 done, but not every named file was\n"
                "sent; 252 the other end ended the transfer; 253 the line or a setting\n"
                "could not be set up; 254 user abort or a disk error; 255 too many errors,\n"
                "the line lost, or a file that could not be created.\n");
    return 0;
}

static int print_version(Base& base)
{
    con_printf(base, "ferry %s\n", FERRY_VERSION);
    return 0;
}

// --line=LINE and --speed=N before the mode word stand for FERRY_LINE and
// FERRY_SPEED. Returns the words taken.
static int take_line_words(LineName& line, int argc, char** argv)
{
    int taken = 0;
    for (; taken < argc; ++taken) {
        const char* word = argv[taken];
        if (std::strncmp(word, "--line=", 7) == 0)
            line.asked = word + 7;
        else if (std::strncmp(word, "--speed=", 8) == 0)
            line.speed = word + 8;
        else
            break;
    }
    return taken;
}

// A first word that is no mode does nothing, with status 0, as it always
// has (scripts may count on that); standard error says what was not taken.
static void tell_no_mode(Base& base, const char* word)
{
    con_error(base,
                 "ferry: \"%s\" is not a mode (s sends, r receives): nothing done; ferry --help tells more\n", word);
}

// The first record of a run in the log: when, what and over which line.
static void log_run_record(Link& link, char mode, const char* letters)
{
    char line[320];
    describe_line(link, line, sizeof line);
    log_event(link, "run: %s, ferry %s, %s, line %s, options \"%s\"",
              link.line.opened_at[0] ? link.line.opened_at : "date not known", FERRY_VERSION,
              mode == 's' ? "sender" : "receiver", line, letters);
}

// FERRY_EXISTING, read before the line is opened like the other settings.
static int read_existing_setting(Session& s)
{
    Options& opt = s.base.opt;
    const char* value = env_get(s.base, "FERRY_EXISTING");
    const int policy = existing_policy_named(value);
    if (policy < 0) {
        con_error(s.base, "ferry: FERRY_EXISTING=%s: not one of ask, skip, overwrite, rename, backup, update\n",
                     value);
        return -1;
    }
    opt.existing = policy;
    return 0;
}

// The files sent or received under the run's abort point, and what follows
// an abort or the file loop.
static int16_t run_mode(Session& s, char mode, int argc, char** argv)
{
    int16_t code = 0;
    AbortPoint run;
    AbortPoint* outer = abort_point_swap(s.base, &run);
    if (const int aborted = setjmp(run.where)) {
        code = static_cast<int16_t>(aborted);
        clean_up_after_abort(s);
    } else if (mode == 's' && send_files(s, argc - 1, argv + 1) > 0) {
        code = code_incomplete;
    } else if (mode == 'r' && receive_files(s) > 0) {
        code = code_incomplete;
    }
    code = finish_run(s, code);
    abort_point_swap(s.base, outer);
    return code;
}

int ferry_run(Session& s, int argc, char** argv, OpenLineFn open_line)
{
    --argc;
    ++argv;
    LineName& line = s.link.line;
    const int line_words = take_line_words(line, argc, argv);
    argc -= line_words;
    argv += line_words;
    if (!line.asked)
        line.asked = env_get(s.base, "FERRY_LINE");
    if (!line.speed)
        line.speed = env_get(s.base, "FERRY_SPEED");
    // Words that only ask about the program. Every other first argument
    // keeps its old meaning: its first letter is the mode.
    if (argc > 0 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0))
        return print_help(s.base);
    if (argc > 0 && (std::strcmp(argv[0], "--version") == 0 || std::strcmp(argv[0], "-V") == 0))
        return print_version(s.base);
    const char mode = argc > 0 ? argv[0][0] : '\0';
    if (argc > 0 && mode != '\0')
        apply_option_letters(s.base.opt, argv[0] + 1);
    if (argc > 0 && mode != 's' && mode != 'r')
        tell_no_mode(s.base, argv[0]);

    // The line is needed only to send or receive: the usage text and the
    // do-nothing modes work on a machine without one. The settings are read
    // first, so that a wrong one ends the run before the line is touched.
    if (mode == 'r' && check_download_dir(s) < 0)
        return exit_line_error;
    if (mode == 'r' && read_existing_setting(s) < 0)
        return exit_line_error;
    if ((mode == 's' || mode == 'r') && open_line) {
        if (names_setup(s.base, s.names) < 0) {
            con_error(s.base, "%s\n", s.names.error);
            return exit_line_error;
        }
        const char* log = env_get(s.base, "FERRY_LOG");
        const char* why = "";
        if (log && *log && log_open(s.link, log, &why) < 0) {
            con_error(s.base, "ferry: FERRY_LOG=%s: %s\n", log, why);
            return exit_line_error;
        }
        // The receiver speaks first: nothing before its offer is for this
        // run. The sender keeps a receiver's offer that came before it started.
        int status = open_line(mode == 's' ? could_be_offer : nullptr, s.link);
        if (status != 0)
            return status;
        log_run_record(s.link, mode, argv[0] + 1);
    }

    serial_install(s.link);
    int16_t code = 0;
    if (argc == 0) {
        con_error(s.base, "%s", usage_line);
        code = code_usage;
    } else {
        code = run_mode(s, mode, argc, argv);
    }
    serial_remove(s.link);
    log_event(s.link, "the end: status %d", code & 0xff);
    log_close(s.link);
    return code & 0xff;
}

int ferry_main(int argc, char** argv, SetupFn setup, OpenLineFn open_line)
{
    // The run's state, made here and passed from here down. Its room is
    // static, as it is too large for every stack; it is made in place, so
    // that no guard of a static's first use (a C++ runtime's) is needed.
    alignas(Session) static unsigned char room[sizeof(Session)];
    Session& s = *new (room) Session();
    session_start(s);
    if (setup)
        setup(s);
    return ferry_run(s, argc, argv, open_line);
}
