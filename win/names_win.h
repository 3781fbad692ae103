// A received name part fitted to what Windows accepts as a file name. The
// rule (README's Names, doc/ferry.1):
// - each of < > : " / \ | ? * and each control character (1..31) becomes _;
// - each dot or space at the end of the part becomes _ (Windows drops
//   them, so "a." would be "a");
// - a device name (CON, PRN, AUX, NUL, COM0..COM9, LPT0..LPT9, also with
//   the superscript digits 1, 2, 3, and CONIN$, CONOUT$), in any case, with
//   or without an extension (what follows the first dot) and spaces before
//   it, gets a _ in front: "con.txt" becomes "_con.txt";
// - "." and ".." stay as they are (the receiver refuses them itself).
// Anything else is left as it is, byte for byte.
#pragma once

// part (UTF-8) fitted into out (size bytes): 1 when it changed, 0 when it
// stayed as it was, -1 when the fitted part does not fit in size bytes.
int win_fit_name(const char* part, char* out, int size);
