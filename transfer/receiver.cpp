#include "transfer/files.h"

void receive_files() {}
