// A few lines of runtime for the harness's own test programs: tiny .COM
// files, so DS = ES = SS = CS and a near pointer is the offset DOS wants.
#pragma once
#include <stdint.h>

// Entry: a 32-bit stack pointer with its high half clear (gcc's 16-bit code
// addresses the stack through ESP), the BSS cleared, main's value the exit
// status.
asm(".section .start,\"ax\"\n"
    ".globl _start\n"
    "_start:\n"
    "  cld\n"
    "  movzwl %sp, %esp\n"
    "  movw $__bss_start, %di\n"
    "  movw $__bss_end, %cx\n"
    "  subw %di, %cx\n"
    "  xorb %al, %al\n"
    "  rep stosb\n"
    "  calll main\n"
    "  movb $0x4c, %ah\n"
    "  int $0x21\n"
    ".text\n");

// An interrupt handler's entry: every register kept, DS and ES the
// program's, then the C routine, then IRET.
#define INTERRUPT_ENTRY(entry, routine)    \
    extern "C" void entry();               \
    asm(".text\n"                          \
        ".globl " #entry "\n" #entry ":\n" \
        "  pushal\n"                       \
        "  pushw %ds\n"                    \
        "  pushw %es\n"                    \
        "  pushw %cs\n"                    \
        "  popw %ds\n"                     \
        "  pushw %cs\n"                    \
        "  popw %es\n"                     \
        "  cld\n"                          \
        "  calll " #routine "\n"           \
        "  popw %es\n"                     \
        "  popw %ds\n"                     \
        "  popal\n"                        \
        "  .byte 0xCF\n")  // IRET, 16-bit

struct Regs {
    uint16_t ax, bx, cx, dx, si, di;
};

// INT 21h; true when CF came back set.
static inline bool dos(Regs& r)
{
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di)
                 :
                 : "memory");
    return carry;
}

static inline uint16_t near(const void* p) { return uint16_t(uintptr_t(p)); }

static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %w1" : : "a"(v), "Nd"(port)); }

static inline void cli() { asm volatile("cli" ::: "memory"); }
static inline void sti() { asm volatile("sti" ::: "memory"); }
static inline void hlt() { asm volatile("hlt" ::: "memory"); }

static inline void put_char(char c)
{
    Regs r = {0x0200, 0, 0, uint16_t(uint8_t(c)), 0, 0};
    dos(r);
}

static inline void put(const char* s)
{
    while (*s)
        put_char(*s++);
}

static inline void put_number(uint32_t n)
{
    char b[12];
    int i = 0;
    do {
        b[i++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    while (i)
        put_char(b[--i]);
}

static inline void put_hex(uint16_t n, int digits)
{
    for (int i = digits - 1; i >= 0; --i)
        put_char("0123456789ABCDEF"[(n >> (4 * i)) & 15]);
}

static inline void line(const char* s)
{
    put(s);
    put("\r\n");
}

// The first word of the command tail, into word (at most size - 1 bytes).
static inline void first_arg(char* word, int size)
{
    uint16_t at;
    asm("movw $0x81, %0" : "=r"(at));  // PSP:81h, out of the compiler's sight
    const volatile char* tail = reinterpret_cast<const volatile char*>(uintptr_t(at));
    int i = 0, n = 0;
    while (tail[i] == ' ')
        ++i;
    while (tail[i] != '\r' && tail[i] != ' ' && n < size - 1)
        word[n++] = tail[i++];
    word[n] = 0;
}

static inline bool same(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

struct FarPtr {
    uint16_t offset, segment;
};

static inline FarPtr get_vector(uint8_t n)
{
    FarPtr p;
    asm volatile("pushw %%es\n int $0x21\n movw %%es, %1\n popw %%es"
                 : "=b"(p.offset), "=r"(p.segment)
                 : "a"(uint16_t(0x3500 | n))
                 : "memory");
    return p;
}

// DS is the program's, so a far pointer elsewhere takes a DS of its own.
static inline void set_vector(uint8_t n, FarPtr p)
{
    asm volatile("pushw %%ds\n movw %2, %%ds\n int $0x21\n popw %%ds"
                 :
                 : "a"(uint16_t(0x2500 | n)), "d"(p.offset), "r"(p.segment)
                 : "memory");
}

static inline uint16_t code_segment()
{
    uint16_t cs;
    asm volatile("movw %%cs, %0" : "=r"(cs));
    return cs;
}

static inline void set_handler(uint8_t n, void (*entry)()) { set_vector(n, FarPtr{near(reinterpret_cast<const void*>(entry)), code_segment()}); }
