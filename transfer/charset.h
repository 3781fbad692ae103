// The conversion of names and text between the local charset and the
// wire's, a service of the platform: the core names what it needs and a
// platform that can convert hands a table of it over at start-up
// (NamesState::charset). Without one names and text pass as they are, as
// with FERRY_CHARSET=none.
#pragma once
#include <cstddef>

// What a conversion did.
enum {
    charset_done = 0,      // all of the input went
    charset_cut = 1,       // the input ends inside a character, which is left there
    charset_full = -1,     // no room in the output for the next character
    charset_refused = -2,  // the next character has no form in the other charset, or is no character
};

struct Charset {
    // The locale's codeset as the environment sets it (LC_ALL, LC_CTYPE,
    // LANG) into out, "" when it names none; the program's own locale is
    // left as it was.
    void (*locale_codeset)(char* out, int size);
    // The conversions both ways between the charsets named local and wire.
    // Null when they cannot be had, with the reason in why (size bytes),
    // as "iconv_open: Invalid argument".
    void* (*open)(const char* local, const char* wire, char* why, int size);
    void (*close)(void* conversion);
    // Converts what of *in goes into *out, from the wire (from_wire 1) or to
    // it, moving both on over what it did. Returns a charset_ value; after
    // charset_cut, charset_full and charset_refused *in is at the character
    // that did not go.
    int (*convert)(void* conversion, int from_wire, const char** in, size_t* in_left, char** out, size_t* out_left);
    // Back to the initial state of that direction, for a new name or text.
    // With out (not null), what ends the last one goes there first: returns
    // 0, or -1 when it does not fit.
    int (*restart)(void* conversion, int from_wire, char** out, size_t* out_left);
    // The length of the local character at the start of in (in_left
    // bytes): 1 when it is no character.
    size_t (*local_length)(void* conversion, const char* in, size_t in_left);
};
