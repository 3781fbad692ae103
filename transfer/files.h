// The two file loops, one per side.
#pragma once

// Returns how many of the named files were not sent (skipped or refused).
int send_files(int count, char** names);
// Returns how many files failed their check or could not be put in place.
int receive_files();
