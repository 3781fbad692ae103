// The C library the core counts on (tools/check-core): memory and string
// functions, formatted output into a buffer, and the helpers gcc calls for
// 64-bit arithmetic on a 32-bit machine. Written here because the host's
// libraries are protected-mode code and would crash in real mode.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    while (n--)
        *d++ = static_cast<unsigned char>(c);
    return dst;
}

int memcmp(const void* a, const void* b, size_t n)
{
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q)
            return *p - *q;
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    auto* p = static_cast<const unsigned char*>(s);
    for (; n; --n, ++p)
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char*>(p);
    return nullptr;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

size_t strnlen(const char* s, size_t most)
{
    size_t n = 0;
    while (n < most && s[n])
        ++n;
    return n;
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y)
            return x - y;
        if (!x)
            return 0;
    }
    return 0;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, SIZE_MAX); }

char* strchr(const char* s, int c)
{
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            last = s;
        if (!*s)
            return const_cast<char*>(last);
    }
}

char* strstr(const char* hay, const char* needle)
{
    const size_t n = strlen(needle);
    for (; *hay; ++hay)
        if (strncmp(hay, needle, n) == 0)
            return const_cast<char*>(hay);
    return n == 0 ? const_cast<char*>(hay) : nullptr;
}

char* strcpy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; ++i)
        dst[i] = src[i];
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

char* strcat(char* dst, const char* src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

char* strncat(char* dst, const char* src, size_t n)
{
    char* d = dst + strlen(dst);
    while (n-- && *src)
        *d++ = *src++;
    *d = 0;
    return dst;
}

static int in_set(const char* set, char c)
{
    for (; *set; ++set)
        if (*set == c)
            return 1;
    return 0;
}

char* strpbrk(const char* s, const char* set)
{
    for (; *s; ++s)
        if (in_set(set, *s))
            return const_cast<char*>(s);
    return nullptr;
}

long strtol(const char* s, char** end, int base)
{
    // Decimal only: what the runtime reads (FERRY_SPEED).
    (void)base;
    long v = 0;
    int negative = 0;
    while (*s == ' ')
        ++s;
    if (*s == '-' || *s == '+')
        negative = *s++ == '-';
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    if (end)
        *end = const_cast<char*>(s);
    return negative ? -v : v;
}

size_t strspn(const char* s, const char* set)
{
    size_t n = 0;
    while (s[n] && in_set(set, s[n]))
        ++n;
    return n;
}

size_t strcspn(const char* s, const char* set)
{
    size_t n = 0;
    while (s[n] && !in_set(set, s[n]))
        ++n;
    return n;
}

// ---- 64-bit division. By a divisor of 32 bits (the clocks', the rates',
// the progress figures': nearly every one a transfer makes, several for each
// block) two of the 386's own DIVs; by a larger one, a bit at a time.
int64_t __divdi3(int64_t a, int64_t b);

uint64_t __udivmoddi4(uint64_t num, uint64_t den, uint64_t* rem)
{
    uint64_t quot = 0, r = 0;
    if (den == 0) {
        if (rem)
            *rem = num;
        return ~0ull;
    }
    if (den >> 32 == 0) {
        const uint32_t d = static_cast<uint32_t>(den), high = static_cast<uint32_t>(num >> 32);
        // The high half's remainder is below d, so the second quotient fits.
        uint32_t q_high = high / d, q_low, left;
        asm("divl %4" : "=a"(q_low), "=d"(left) : "a"(static_cast<uint32_t>(num)), "d"(high % d), "r"(d) : "cc");
        if (rem)
            *rem = left;
        return static_cast<uint64_t>(q_high) << 32 | q_low;
    }
    for (int bit = 63; bit >= 0; --bit) {
        r = (r << 1) | ((num >> bit) & 1);
        if (r >= den) {
            r -= den;
            quot |= 1ull << bit;
        }
    }
    if (rem)
        *rem = r;
    return quot;
}

int64_t __divmoddi4(int64_t a, int64_t b, int64_t* rem)
{
    const int64_t q = __divdi3(a, b);
    if (rem)
        *rem = a - q * b;
    return q;
}

uint64_t __udivdi3(uint64_t a, uint64_t b) { return __udivmoddi4(a, b, nullptr); }

uint64_t __umoddi3(uint64_t a, uint64_t b)
{
    uint64_t r;
    __udivmoddi4(a, b, &r);
    return r;
}

int64_t __divdi3(int64_t a, int64_t b)
{
    const int negative = (a < 0) != (b < 0);
    const uint64_t q = __udivmoddi4(a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a),
                                    b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b), nullptr);
    return negative ? static_cast<int64_t>(0 - q) : static_cast<int64_t>(q);
}

int64_t __moddi3(int64_t a, int64_t b)
{
    uint64_t r;
    __udivmoddi4(a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a),
                 b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b), &r);
    return a < 0 ? static_cast<int64_t>(0 - r) : static_cast<int64_t>(r);
}

// ---- Formatted output: the conversions the core uses (d i u x X c s p %,
// the flags - 0 + space, a width and a precision, * for either, and the
// lengths hh h l ll z j t), cut to the buffer as the C library's does.
struct Out {
    char* buf;
    size_t size;
    size_t n;
};

static void put(Out& o, char c)
{
    if (o.n + 1 < o.size)
        o.buf[o.n] = c;
    ++o.n;
}

static void pad(Out& o, char c, int count)
{
    while (count-- > 0)
        put(o, c);
}

struct Spec {
    int left, zero, plus, space;
    int width, precision;  // -1: none
};

static void put_text(Out& o, const Spec& sp, const char* s, int n)
{
    if (!sp.left)
        pad(o, ' ', sp.width - n);
    for (int i = 0; i < n; ++i)
        put(o, s[i]);
    if (sp.left)
        pad(o, ' ', sp.width - n);
}

static void put_number(Out& o, const Spec& sp, uint64_t v, int negative, int base, int upper)
{
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (v) {
        digits[n++] = set[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    }
    const int least = sp.precision >= 0 ? sp.precision : 1;
    const int zeros = n < least ? least - n : 0;
    const char sign = negative ? '-' : sp.plus ? '+' : sp.space ? ' ' : 0;
    const int body = n + zeros + (sign ? 1 : 0);
    const int fill = sp.width > body ? sp.width - body : 0;
    if (!sp.left && !(sp.zero && sp.precision < 0))
        pad(o, ' ', fill);
    if (sign)
        put(o, sign);
    if (!sp.left && sp.zero && sp.precision < 0)
        pad(o, '0', fill);
    pad(o, '0', zeros);
    while (n)
        put(o, digits[--n]);
    if (sp.left)
        pad(o, ' ', fill);
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    Out o = {buf, size, 0};
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            put(o, *fmt);
            continue;
        }
        Spec sp = {0, 0, 0, 0, 0, -1};
        for (;; ++fmt) {
            const char f = fmt[1];
            if (f == '-')
                sp.left = 1;
            else if (f == '0')
                sp.zero = 1;
            else if (f == '+')
                sp.plus = 1;
            else if (f == ' ')
                sp.space = 1;
            else if (f != '#')
                break;
        }
        ++fmt;
        if (*fmt == '*') {
            sp.width = va_arg(args, int);
            if (sp.width < 0) {
                sp.left = 1;
                sp.width = -sp.width;
            }
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                sp.width = sp.width * 10 + (*fmt++ - '0');
        }
        if (*fmt == '.') {
            ++fmt;
            sp.precision = 0;
            if (*fmt == '*') {
                sp.precision = va_arg(args, int);
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    sp.precision = sp.precision * 10 + (*fmt++ - '0');
            }
        }
        int longs = 0;  // 0 int, 1 long (32 bits here), 2 long long
        for (;; ++fmt) {
            if (*fmt == 'l')
                ++longs;
            else if (*fmt == 'z' || *fmt == 't' || *fmt == 'j')
                longs = *fmt == 'j' ? 2 : 1;
            else if (*fmt != 'h')
                break;
        }
        const char conv = *fmt;
        if (!conv)
            break;
        switch (conv) {
        case 'd':
        case 'i': {
            const int64_t v = longs >= 2 ? va_arg(args, long long) : longs ? va_arg(args, long) : va_arg(args, int);
            put_number(o, sp, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0, 10, 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uint64_t v = longs >= 2 ? va_arg(args, unsigned long long)
                               : longs ? va_arg(args, unsigned long)
                                       : va_arg(args, unsigned);
            sp.plus = sp.space = 0;
            put_number(o, sp, v, 0, conv == 'u' ? 10 : 16, conv == 'X');
            break;
        }
        case 'p':
            sp.plus = sp.space = 0;
            put(o, '0');
            put(o, 'x');
            put_number(o, sp, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 0, 16, 0);
            break;
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            put_text(o, sp, &c, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "(null)";
            const int n = static_cast<int>(sp.precision >= 0 ? strnlen(s, static_cast<size_t>(sp.precision)) : strlen(s));
            put_text(o, sp, s, n);
            break;
        }
        default:
            put(o, conv);
            break;
        }
    }
    if (size)
        buf[o.n < size ? o.n : size - 1] = 0;
    return static_cast<int>(o.n);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

}  // extern "C"
