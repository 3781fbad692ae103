// Files through INT 21h, each step one line of what DOS answered; the test
// compares the lines and the host directory afterwards. "unknown" calls a
// function the harness does not have; "typed" reads the console's handle 0;
// "loaded" tells whether an .EXE loader applied the relocation below.
#include "dos.h"

static uint8_t dta[43];

// The test finds this by its marker and makes an .EXE whose relocation
// adds the load segment to the word after it: FFF0h plus the load segment
// is the PSP, which that .EXE has as CS.
extern "C" {
volatile char relocated[8] = {'R', 'E', 'L', 'O', 'C', ':', char(0xF0), char(0xFF)};
}
static char buffer[64];

static uint16_t call(uint16_t ax, uint16_t bx, uint16_t cx, const void* dx, const void* di = nullptr,
                     bool* failed = nullptr)
{
    Regs r = {ax, bx, cx, near(dx), near(di), near(di)};
    const bool carry = dos(r);
    if (failed)
        *failed = carry;
    return carry ? uint16_t(0xE000 | r.ax) : r.ax;  // an error shows as E0nn
}

static void show(const char* what, uint16_t v)
{
    put(what);
    put(" ");
    put_hex(v, 4);
    put("\r\n");
}

// For calls whose AX means nothing on success.
static void done(const char* what, uint16_t v)
{
    put(what);
    if (v >= 0xE000) {
        put(" E");
        put_hex(uint16_t(v & 0xFF), 3);
        put("\r\n");
    } else {
        put(" ok\r\n");
    }
}

static uint16_t create(const char* name) { return call(0x3C00, 0, 0, name); }
static uint16_t open(const char* name, uint8_t mode) { return call(uint16_t(0x3D00 | mode), 0, 0, name); }

static void list(const char* pattern)
{
    call(0x1A00, 0, 0, dta);
    put("list ");
    put(pattern);
    put(":");
    for (uint16_t r = call(0x4E00, 0, 0x10, pattern); !(r & 0xE000) || r < 0xE000; r = call(0x4F00, 0, 0, nullptr)) {
        put(" ");
        put(reinterpret_cast<const char*>(dta + 0x1E));
        if (dta[0x15] & 0x10)
            put("/");
        else {
            put("=");
            put_number(uint32_t(dta[0x1A]) | uint32_t(dta[0x1B]) << 8 | uint32_t(dta[0x1C]) << 16);
        }
    }
    put("\r\n");
}

static void read_all(const char* name)
{
    const uint16_t h = open(name, 0);
    show("open", h);
    if (h >= 0xE000)
        return;
    const uint16_t n = call(0x3F00, h, sizeof buffer - 1, buffer);
    buffer[n < sizeof buffer ? n : 0] = 0;
    put("read ");
    put_number(n);
    put(" \"");
    put(buffer);
    line("\"");
    call(0x3E00, h, 0, nullptr);
}

int main()
{
    char mode[8];
    first_arg(mode, sizeof mode);
    if (same(mode, "typed")) {
        for (int i = 0; i < 2; ++i) {
            const uint16_t n = call(0x3F00, 0, sizeof buffer - 1, buffer);
            put("typed ");
            put_number(n);
            put(":");
            for (uint16_t k = 0; k < n && k < sizeof buffer; ++k) {
                put(" ");
                put_hex(uint8_t(buffer[k]), 2);
            }
            put("\r\n");
        }
        return 0;
    }
    if (same(mode, "loaded")) {
        const uint16_t word = uint16_t(uint8_t(relocated[6]) | uint8_t(relocated[7]) << 8);
        line(word == code_segment() ? "relocated to CS" : word == 0xFFF0 ? "not relocated" : "relocated wrong");
        return 0;
    }
    if (same(mode, "unknown")) {
        call(0x6900, 0, 0, nullptr);  // a function nobody provides
        line("still running");
        return 0;
    }
    done("mkdir", call(0x3900, 0, 0, "sub"));
    done("mkdir again", call(0x3900, 0, 0, "SUB"));
    done("chdir", call(0x3B00, 0, 0, "SUB"));
    {
        Regs r = {0x4700, 0, 0, 0, near(buffer), 0};
        dos(r);
        put("cwd \\");
        line(buffer);
    }
    const uint16_t h = create("notes.txt");
    show("create", h);
    static const char text[] = "hello, pc98\r\n";
    show("write", call(0x4000, h, sizeof text - 1, text));
    // 2001-02-03 04:05:06
    done("set time", call(0x5701, h, uint16_t(4 << 11 | 5 << 5 | 3), reinterpret_cast<const void*>((21 << 9) | (2 << 5) | 3)));
    done("close", call(0x3E00, h, 0, nullptr));

    const uint16_t r = open("Notes.Txt", 2);
    show("open", r);
    Regs seek = {0x4202, r, 0, 0, 0, 0};
    dos(seek);
    show("size", seek.ax);
    Regs to = {0x4200, r, 0, 7, 0, 0};
    dos(to);
    const uint16_t n = call(0x3F00, r, 4, buffer);
    buffer[n] = 0;
    put("read at 7: ");
    line(buffer);
    Regs when = {0x5700, r, 0, 0, 0, 0};
    dos(when);
    show("time", when.cx);
    show("date", when.dx);
    done("close", call(0x3E00, r, 0, nullptr));

    done("rename", call(0x5600, 0, 0, "NOTES.TXT", "readme.doc"));
    Regs attr = {0x4300, 0, 0, near("README.DOC"), 0, 0};
    dos(attr);
    show("attributes", attr.cx);
    list("*.*");
    done("chdir ..", call(0x3B00, 0, 0, ".."));
    list("*.*");
    list("*.TXT");
    read_all("lower.txt");
    read_all("\x82\x61.txt");        // a Shift-JIS name whose second byte is an 'a'
    read_all("\x95\x5C.txt");        // one whose second byte is a backslash
    read_all("longfilename.txt");    // cut to LONGFILE.TXT, as DOS cuts it
    show("open missing", open("MISSING.TXT", 0));
    show("open two dots", open("LOWER.TXT.OLD", 0));
    done("close bad", call(0x3E00, 17, 0, nullptr));
    done("delete", call(0x4100, 0, 0, "SUB\\README.DOC"));
    done("rmdir", call(0x3A00, 0, 0, "A:\\SUB"));
    done("rmdir again", call(0x3A00, 0, 0, "SUB"));
    Regs space = {0x3600, 0, 0, 0, 0, 0};
    dos(space);
    line(space.ax == 0xFFFF || space.cx != 512 ? "free space: none" : "free space: given");
    return 0;
}
