#pragma once

// Applies the option letters that follow the mode letter: g, o, t; any other
// character is ignored.
void apply_option_letters(const char* letters);
