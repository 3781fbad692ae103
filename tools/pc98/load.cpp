// The program loaded as DOS loads it: the environment, the PSP with the
// command tail, then a .COM at 100h of its PSP or an MZ .EXE with its
// relocations applied; all of conventional memory belongs to it.
#include <sys/stat.h>
#include <unicorn/unicorn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/pc98/machine.h"

namespace pc98 {

// Puts the program into the emulated machine as a DOS program expects to start. load_program reads
// the whole host file, sets m.psp and gives the program all of conventional memory as one block.
// It then writes the environment and the PSP and picks load_exe or load_com by the file's first
// two bytes. Both loaders finish in set_segments, which sets the registers. Any step that fails
// prints its reason and returns false, which ends the load.
static bool load_environment(Machine& m, const std::vector<std::string>& env, const std::string& dos_name)
{
    std::string block;
    for (const std::string& e : env)
        block += e + '\0';
    block += '\0';
    // After the empty string that ends the list come a count word of 1 and the program's full
    // name. The length 2 is needed because the literal holds a zero byte.
    block += std::string("\x01\x00", 2) + dos_name + '\0';
    if (block.size() > env_bytes) {
        fprintf(stderr, "pc98run: the environment takes %zu bytes, more than the %u it has room for\n",
                block.size(), unsigned(env_bytes));
        return false;
    }
    // The room runs from linear 0800h to 0F80h, below the PSP at 1000h and the paragraph before
    // it.
    write_mem(m, linear(env_segment, 0), block.data(), block.size());
    return true;
}

static bool build_psp(Machine& m, const std::vector<std::string>& args)
{
    std::string tail;
    for (const std::string& a : args)
        tail += " " + a;
    // With 126 bytes the closing CR lands at 81h + 126 = FFh, the last byte of the PSP; one more
    // would fall outside the array.
    if (tail.size() > 126) {
        fprintf(stderr, "pc98run: the command tail has %zu bytes, DOS takes 126\n", tail.size());
        return false;
    }
    uint8_t psp[256] = {};
    psp[0] = 0xCD;  // INT 20h, where a .COM's RET lands
    psp[1] = 0x20;
    psp[2] = uint8_t(conventional_end);
    psp[3] = uint8_t(conventional_end >> 8);
    for (int v = 0; v < 3; ++v) {  // INT 22h, 23h and 24h as they were
        psp[0x0A + 4 * v] = uint8_t(0x22 + v);
        psp[0x0C + 4 * v] = uint8_t(rom_segment);
        psp[0x0D + 4 * v] = uint8_t(rom_segment >> 8);
    }
    std::memset(psp + 0x18, 0xFF, 20);  // the handle table: the console on 0, 1, 2
    psp[0x18] = psp[0x19] = psp[0x1A] = 1;
    psp[0x2C] = uint8_t(env_segment);
    psp[0x2D] = uint8_t(env_segment >> 8);
    // The handle table's size: its 20 entries fill 18h to 2Bh, right up to the environment's
    // segment at 2Ch.
    psp[0x32] = 20;
    psp[0x50] = 0xCD;  // INT 21h; RETF
    psp[0x51] = 0x21;
    psp[0x52] = 0xCB;
    // The names in the two default FCBs stay blank, as the arguments are not parsed into them.
    std::memset(psp + 0x5D, ' ', 11);
    std::memset(psp + 0x6D, ' ', 11);
    psp[0x80] = uint8_t(tail.size());
    std::memcpy(psp + 0x81, tail.data(), tail.size());
    psp[0x81 + tail.size()] = '\r';
    write_mem(m, linear(m.psp, 0), psp, sizeof psp);
    return true;
}

static void set_segments(Machine& m, uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp)
{
    set_reg16(m, UC_X86_REG_DS, m.psp);
    set_reg16(m, UC_X86_REG_ES, m.psp);
    set_reg16(m, UC_X86_REG_SS, ss);
    // Written as 32 bits so that the upper half of ESP is zero.
    uint32_t esp = sp;
    uc_reg_write(m.uc, UC_X86_REG_ESP, &esp);
    set_reg16(m, UC_X86_REG_CS, cs);
    set_reg16(m, UC_X86_REG_IP, ip);
    set_reg16(m, UC_X86_REG_AX, 0);
    // Only the interrupt flag is set.
    set_flags(m, 0x0200);
}

static bool load_com(Machine& m, const std::string& image)
{
    // The image starts at 100h, so the largest one ends at FFFDh, just below the zero word at
    // FFFEh.
    if (image.size() > 0xFF00 - 2) {
        fprintf(stderr, "pc98run: a .COM of %zu bytes does not fit in its segment\n", image.size());
        return false;
    }
    write_mem(m, linear(m.psp, 0x100), image.data(), image.size());
    write_word(m, linear(m.psp, 0xFFFE), 0);  // RET goes to PSP:0
    set_segments(m, m.psp, 0x100, m.psp, 0xFFFE);
    return true;
}

// The uint8_t casts keep bytes from 80h up from being sign-extended. The caller must have checked
// that at + 1 is inside s.
static uint16_t le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

static bool load_exe(Machine& m, const std::string& file)
{
    if (file.size() < 28) {
        fprintf(stderr, "pc98run: an MZ header needs 28 bytes, the file has %zu\n", file.size());
        return false;
    }
    const uint16_t last = le16(file, 2), pages = le16(file, 4), relocs = le16(file, 6), header = le16(file, 8);
    const uint16_t ss = le16(file, 14), sp = le16(file, 16), ip = le16(file, 20), cs = le16(file, 22);
    const uint16_t reloc_at = le16(file, 24);
    // The page count includes a partly filled last page: 3 pages with 100 bytes in the last give
    // 1536 - 412 = 1124. Zero means that the last page is full.
    size_t end = size_t(pages) * 512 - (last ? 512 - last : 0);
    const size_t start = size_t(header) * 16;
    // This also keeps the relocation loop's reads inside the file. Bytes after end are allowed and
    // not loaded.
    if (end > file.size() || start > end || reloc_at + size_t(relocs) * 4 > file.size()) {
        fprintf(stderr, "pc98run: the MZ header does not match the file (%zu bytes)\n", file.size());
        return false;
    }
    const uint16_t load = uint16_t(m.psp + 0x10);
    const size_t image = end - start;
    const size_t least = image + size_t(le16(file, 10)) * 16;  // the image and its minimum allocation
    if (linear(load, 0) + least > linear(conventional_end, 0)) {
        fprintf(stderr, "pc98run: the program needs %zu bytes (its image and minimum allocation), more than "
                        "conventional memory has\n", least);
        return false;
    }
    write_mem(m, linear(load, 0), file.data() + start, image);
    // What lies between the image and the stack's top is marked, so that
    // the report can tell how deep the stack went.
    m.stack_floor = linear(load, 0) + uint32_t(image);
    m.stack_top = linear(uint16_t(load + ss), sp);
    if (m.stack_top > m.stack_floor) {
        const std::string mark(m.stack_top - m.stack_floor, char(stack_mark));
        write_mem(m, m.stack_floor, mark.data(), mark.size());
    }
    // Each entry is an offset and a segment relative to the load segment. With load at 0110h, a
    // word of 0020h becomes 0130h.
    for (uint16_t i = 0; i < relocs; ++i) {
        const uint16_t off = le16(file, reloc_at + i * 4u), seg = le16(file, reloc_at + i * 4u + 2);
        const uint32_t at = linear(uint16_t(load + seg), off);
        write_word(m, at, uint16_t(read_word(m, at) + load));
    }
    set_segments(m, uint16_t(load + cs), ip, uint16_t(load + ss), sp);
    return true;
}

bool load_program(Machine& m, const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "pc98run: stat %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "pc98run: %s: not a file\n", path.c_str());
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "pc98run: open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
    std::string base = path.substr(path.rfind('/') + 1);
    for (char& c : base)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    m.psp = first_psp;
    m.dta_seg = m.psp;
    m.dta_off = 0x80;
    // The program owns all of conventional memory, as COMMAND.COM leaves it.
    m.blocks_list = {Block{m.psp, uint16_t(conventional_end - m.psp), m.psp}};
    if (!load_environment(m, env, "A:\\" + base) || !build_psp(m, args))
        return false;
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z')
        return load_exe(m, file);
    return load_com(m, file);
}

}  // namespace pc98
