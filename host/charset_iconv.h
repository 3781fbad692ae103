// The charset conversion this host offers the core (transfer/charset.h):
// iconv, with the locale's codeset from nl_langinfo.
#pragma once
#include "transfer/charset.h"

extern const Charset charset_iconv;
