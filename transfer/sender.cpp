#include "transfer/files.h"

void send_files(int, char**) {}
