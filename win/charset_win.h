// The charset conversion on Windows (transfer/charset.h): UTF-8 is the local
// charset (the file port's names are UTF-8), and the wire's is converted with
// Windows' own tables (MultiByteToWideChar, WideCharToMultiByte). Code page
// 932 (Shift-JIS) is the wire's charset the original protocol carries, so
// no iconv is needed. A character with no form in the other charset is
// refused (charset_refused), never replaced by a guess: the conversions are
// made with MB_ERR_INVALID_CHARS and WC_NO_BEST_FIT_CHARS, and the result
// checked for the default character.
//
// The charsets it opens: "UTF-8" (also "utf8") for local, and for the wire
// "SHIFT_JIS", "SJIS", "CP932", "WINDOWS-31J", "MS_KANJI" (code page 932),
// "EUC-JP" (20932), "UTF-8", or "CP" followed by a code page number.
#pragma once
#include "transfer/charset.h"

extern const Charset win_charset;
