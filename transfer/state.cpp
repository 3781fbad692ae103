/*
 * Reaches the platform's files through the port in xfer.files, which must be set before any call
 * but a close with nothing open.
 */
#include "transfer/state.h"

#include <cstring>

#include "transfer/names.h"
#include "transfer/session.h"

const FilePort& files(Session& s) { return *s.xfer.files; }

const char* typed_base_by_port(Session& s, const char* path)
{
    const FilePort& port = files(s);
    return port.path_base ? port.path_base(port.ctx, path) : names_local_base(path);
}
FileError file_error(Session& s) { return files(s).error(files(s).ctx); }
const char* file_error_text(Session& s) { return files(s).error_text(files(s).ctx); }

void close_current(Session& s)
{
    int& current_file = s.current_file;
    // Handle 0 counts as open; at -1 the port is not read, so a second close does nothing.
    if (current_file >= 0) {
        const FilePort& port = *s.xfer.files;
        port.close(port.ctx, current_file);
        current_file = -1;
    }
}
