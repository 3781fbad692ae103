#include "control/run.h"

#include <cstdio>

#include "control/abort.h"
#include "control/mends.h"
#include "control/options.h"
#include "packet/channel.h"
#include "packet/line.h"
#include "packet/packet.h"
#include "serial/i8251.h"
#include "transfer/files.h"
#include "transfer/names.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/state.h"

void reset_run_state()
{
    reset_options();
    set_all_mends(1);
    reset_state();
    reset_sender_state();
    reset_receiver_state();
    reset_line_state();
    i8251::reset_driver();
    clear_interrupt();
    reset_names_state();
}

int16_t finish_run(int16_t code)
{
    switch (code) {
    case code_errors:
    case code_user: {
        // Tell the peer we have given up. A second Ctrl-C while this goes out
        // (the peer may hold us with XOFF) only cuts the packet short.
        Packet packet;
        char line[line_bytes];
        try {
            build_terminate(packet, line);
            send_line(line);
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

int ferry_main(int argc, char** argv, OpenLineFn open_line)
{
    --argc;
    ++argv;
    const char mode = argc > 0 ? argv[0][0] : '\0';
    if (argc > 0 && mode != '\0')
        apply_option_letters(argv[0] + 1);

    // The line is needed only to send or receive: the usage text and the
    // do-nothing modes work on a machine without one. The settings are read
    // first, so that a wrong one ends the run before the line is touched.
    if ((mode == 's' || mode == 'r') && open_line) {
        if (names_setup() < 0) {
            std::fprintf(stderr, "%s\n", names_state.error);
            return exit_line_error;
        }
        int status = open_line();
        if (status != 0)
            return status;
    }

    serial_install();
    int16_t code = 0;
    if (argc == 0) {
        std::fputs("ferry <r[o][g]|s[t][g] {<path-name>}>\n", stderr);
        code = code_usage;
    } else {
        try {
            if (mode == 's')
                send_files(argc - 1, argv + 1);
            else if (mode == 'r')
                receive_files();
        } catch (const Abort& abort) {
            code = abort.code;
        }
        code = finish_run(code);
    }
    serial_remove();
    return code & 0xff;
}
