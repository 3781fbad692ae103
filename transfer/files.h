// The two file loops, one per side.
#pragma once

struct Session;

// Returns how many of the named files were not sent (skipped or refused).
int send_files(Session& s, int count, char** names);
// Returns how many files failed their check or could not be put in place.
int receive_files(Session& s);
// Before the receiver touches the line: DOWNDIR, when set, must be a
// directory this end can create files in. Returns 0, or -1 after saying why
// on standard error.
int check_download_dir(Session& s);
