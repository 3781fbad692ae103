// The two file loops, one per side.
#pragma once

void send_files(int count, char** names);
void receive_files();
