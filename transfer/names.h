// File names and text between this host and the line. The peer is often a
// PC-98 whose names are Shift-JIS bytes: there a '\\' or '|' can be the
// second (trail) byte of a double-byte character, so every rule that looks
// at single characters here skips trail bytes.
//
// Names travel as Shift-JIS in its CP932 form (the NEC special characters of
// the PC-98 included). Which local charset they are converted from and to is
// set by FERRY_CHARSET:
//   unset or empty  the locale's codeset: a UTF-8 locale converts UTF-8 <->
//                   CP932; a Shift-JIS/CP932 locale, or the C/POSIX locale's
//                   ASCII, converts nothing (bytes pass as they are); any
//                   other codeset converts that one <-> CP932
//   none            nothing is converted
//   anything else   that charset <-> CP932; refused when the platform's
//                   conversion (transfer/charset.h: iconv on a POSIX host)
//                   does not know it
// A platform that converts nothing (no charset table) passes every name as
// it is, whatever the setting.
// The default follows the locale because that is what the user's names are
// in. A PC-98 user on a UTF-8 Linux then gets Japanese names right both
// ways; ASCII names are the same bytes in every one of these charsets, so
// they are never touched; two Linux ferrys see their names unchanged as long
// as each character has a CP932 form (the exact local name, for the rest,
// goes in ferry's own extension: the caller sends it). A Shift-JIS locale
// already has the wire's bytes, and the C locale says nothing about what the
// bytes mean, so both keep the old byte-for-byte behaviour.
//
// A character that has no form in the target charset, and a byte sequence
// that is no character, becomes '_'. The local charset is taken to be an
// ASCII superset, as every locale codeset is.
#pragma once
#include "transfer/charset.h"

struct Base;

// The conversion setting and the text converter's carried bytes.
struct NamesState {
    int convert;         // 1: local <-> CP932 through the charset; 0: bytes pass as they are
    char local[64];      // the local charset's name when convert is set
    const Charset* charset;  // the platform's, or null; kept by names_close
    void* conversion;    // the charset's local <-> CP932 when convert is set; null when closed
    void* utf8;          // local <-> UTF-8 for the exact names, when the local charset is known and not UTF-8
    int text_to_wire;    // the direction of the file text being converted
    char held[16];       // the start of a character cut off at the end of the last text block
    int held_len;
    char error[320];     // why names_choose or names_setup refused
};
// No conversion: the conversions are let go (the platform's charset stays).
void names_close(NamesState& names_state);

// Settings. setting is FERRY_CHARSET's value (null when unset), codeset the
// locale's codeset (used only when setting is null or empty). Returns 0, or
// -1 with names_state.error holding the message, as
// "ferry: FERRY_CHARSET=xyz: iconv_open: Invalid argument"; the setting is
// then no conversion. Without a charset it is always 0, no conversion.
int names_choose(NamesState& names_state, const char* setting, const char* codeset);
// Reads FERRY_CHARSET and the locale's codeset (the charset's
// locale_codeset), then names_choose. Call once at start.
int names_setup(Base& base, NamesState& names_state);

// Shift-JIS: a lead byte is 0x81-0x9F or 0xE0-0xFC.
inline int sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc); }

// Names off the line (receiver).
// The last part of a wire name: the text after its last '\\', '/' or ':' (a
// drive prefix) that is not a trail byte. The byte after a lead byte is its
// trail byte whatever its value, as the DOS side reads it; a lead byte at the
// very end has none.
const char* names_last_part(const char* wire);
// Sanitizes a wire name in place, byte by byte, and returns 1 when it
// replaced anything (0 when the name is unchanged). Each of
// ' ' / : \ , < > ? ; * ] ~ [ " ` | becomes '_', as does every '.' after the
// first, every control character (below 0x20, and 0x7F), and a first '.' or
// '-' (no dot-files, no option-like names): "my file.tar.gz" gives
// "my_file.tar_gz", ".profile.bak" "_profile_bak". A lead byte followed by a
// trail byte (0x40-0x7E, 0x80-0xFC) is a character and stays whole; a lead
// byte without one is no character and becomes '_', so that it cannot
// shelter a '/' or a control character behind it.
int names_sanitize(char* name);
// A local name from a ferry at the other end (the fast mode's exact name),
// in place: control characters and a first '.' or '-' become '_'; on this
// host nothing else needs to. Returns 1 when it replaced anything.
int names_sanitize_local(char* name);
// A part of a tree path below its first (which lands in DOWNDIR and is
// made as names_sanitize_local makes a name), in place: control characters
// and a first '-' become '_', and "." and ".." become "_" and "_."; a first
// '.' stays, as the user asked for the tree with its dot names. Returns 1
// when it replaced anything.
int names_sanitize_tree_part(char* part);
// A local name longer than limit bytes cut to fit, in place: its extension
// (the last '.' and what follows, when that is at most 16 bytes, the dot not
// first, and it leaves room) is kept, the rest is cut at a whole character
// and '-' and 8 hex digits of the whole name's FNV-1a hash go between, so
// that names cut alike stay apart: 40 'a' and ".txt" with limit 30 give 17
// 'a' and "-2c1537ab.txt". Returns 0 when it fits as it is, 1
// when cut, -1 when limit holds no mark and one character.
enum { cut_mark_bytes = 9, cut_extension_most = 16 };
int names_cut_to_fit(NamesState& names_state, char* name, size_t limit);
// The same for a header name, in Shift-JIS.
int names_cut_wire_to_fit(NamesState& names_state, char* name, size_t limit);
// The local name for a header name: its last part, sanitized, then converted
// from the wire. Returns the length of out, or -1 when the last part is
// longer than 255 bytes or the result does not fit size. *changed (when not
// null) is set to 1 when sanitizing or the conversion replaced anything.
int names_received_name(NamesState& names_state, const char* header_name, char* out, int size, int* changed);

// Paths. dir and name joined as "%s%s" when dir ends with ':', '/' or
// '\\', else "%s/%s"; just name when dir is empty. Returns 0, or -1 when the
// result is longer than 255 characters or does not fit size: out then holds
// as much of it as fits, for a message.
int join_path(char* out, int size, const char* dir, const char* name);

// Local names (sender).
// The base name of a local path: the text after its last '/'; a ':' or '\\'
// is part of the name on this host.
const char* names_local_base(const char* path);
// The form of a local base name for the header: converted to the wire, then
// each ':' and '\\' and each control character (none of which a DOS receiver
// could keep) made '_', trail bytes left whole. Returns the length of out, or
// -1 when it does not fit size; *changed (when not null) is set to 1 when a
// character was replaced or could not be converted.
int names_header_name(NamesState& names_state, const char* base, char* out, int size, int* changed);

// Conversion. names_to_wire converts a local name to the wire charset,
// names_from_wire back. Each returns the length of out, or -1 when the result
// (with its NUL) does not fit size: out then holds the whole characters that
// fit, NUL-terminated (nothing is written when size is 0). *replaced (when not
// null) is set to 1 when a character became '_', else 0. With no conversion
// set the bytes are copied as they are.
int names_to_wire(NamesState& names_state, const char* local, char* out, int size, int* replaced);
int names_from_wire(NamesState& names_state, const char* wire, char* out, int size, int* replaced);
// The same between the local charset and UTF-8, the charset of the fast
// mode's exact name and tree path: without a charset, with FERRY_CHARSET=none
// or in an ASCII locale the bytes pass as they are.
int names_to_utf8(NamesState& names_state, const char* local, char* out, int size, int* replaced);
int names_from_utf8(NamesState& names_state, const char* utf8, char* out, int size, int* replaced);

// File text (text mode), block by block; CR and LF pass as they are. A
// character cut by the end of a block is held and converted with the next
// block. With no conversion set the bytes are copied as they are.
// Starts a file: to_wire 1 converts local text to CP932, 0 CP932 to local.
void names_text_begin(NamesState& names_state, int to_wire);
// Converts one block of n bytes into out. Returns the bytes written, or -1
// when they would not fit size; an out of names_text_room(n) bytes always
// takes them. *replaced (when not null) is set to 1 when a character became
// '_' in this block, else 0. After -1 the file's conversion is lost: start
// again with names_text_begin.
int names_text_block(NamesState& names_state, const char* in, int n, char* out, int size, int* replaced);
// Ends the file: a character left cut off at its end becomes '_'. Returns the
// bytes written (0 or 1 here, more for a charset with shift states) or -1.
int names_text_end(NamesState& names_state, char* out, int size, int* replaced);
inline int names_text_room(int n) { return 4 * n + 16; }
