// The names module: Shift-JIS aware cutting and sanitizing of wire names,
// local base names and their header form, the charset setting, and the
// conversion of names and file text between UTF-8 and CP932.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/host_services.h"
#include "support/mem_channel.h"
#include "transfer/names.h"
#include "transfer/session.h"

namespace {

// Shift-JIS bytes, with the trail bytes that look like ASCII separators.
const std::string sjis_soft = "\x83\x5c\x83\x74\x83\x67.TXT";  // ソフト.TXT: ソ ends in '\'
const std::string sjis_hyo = "\x95\x5c";                        // 表, ending in '\'
const std::string sjis_po = "\x83\x7c";                         // ポ, ending in '|'
const std::string sjis_circled_one = "\x87\x40";                // ①, a NEC special character

struct Names : ::testing::Test {
    void SetUp() override { use_host_services(test_session_new()); }
    void TearDown() override { names_close(test_session().names); }
    static void utf8_locale() { ASSERT_EQ(names_choose(test_session().names, nullptr, "UTF-8"), 0) << test_session().names.error; }
};

TEST_F(Names, LastPartCutsOnlyAtSeparatorsThatAreNotTrailBytes)
{
    struct Case {
        std::string wire, part;
    } cases[] = {
        {sjis_soft, sjis_soft},
        {"A:\\DOCS\\" + sjis_soft, sjis_soft},
        {sjis_hyo + "\\X.TXT", "X.TXT"},
        {"C:" + sjis_hyo, sjis_hyo},
        {"DIR\\" + sjis_po + ".TXT", sjis_po + ".TXT"},
        {"\x81:X", "\x81:X"},        // the byte after a lead byte is its trail, whatever it is
        {"\x81\\", "\x81\\"},
        {"AB\x81", "AB\x81"},        // a lead byte at the end has no trail byte
        {"X\\\x81", "\x81"},
        {"\xb1\\X", "X"},            // a half-width katakana is a single byte
        {"B:FILE", "FILE"},
        {"A:", ""},
        {"dir/sub/f", "f"},
        {"NOTE.TXT", "NOTE.TXT"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names_last_part(c.wire.c_str()), c.part) << c.wire;
}

TEST_F(Names, SanitizeReplacesEachUnsafeCharacter)
{
    for (const char* p = " /:\\,<>?;*]~[\"`|"; *p; ++p) {
        std::string name = std::string("a") + *p + "b";
        EXPECT_EQ(names_sanitize(&name[0]), 1) << *p;
        EXPECT_EQ(name, "a_b");
    }
}

TEST_F(Names, SanitizeCases)
{
    struct Case {
        std::string in, out;
        int replaced;
    } cases[] = {
        {"NOTE.TXT", "NOTE.TXT", 0},
        {"my file.tar.gz", "my_file.tar_gz", 1},
        {"a..b", "a._b", 1},
        {".profile.bak", "_profile_bak", 1},
        {"..", "__", 1},
        {"-rf", "_rf", 1},
        {"a-b", "a-b", 0},
        {"a\x01" "b\x1f\x7f", "a_b__", 1},
        {"\tx", "_x", 1},
        // Trail bytes stay, even those that look like ] ` \ | [.
        {sjis_soft, sjis_soft, 0},
        {sjis_hyo + sjis_po, sjis_hyo + sjis_po, 0},
        {"\x83\x5b\x81\x60\x83\x5d\x81\x40", "\x83\x5b\x81\x60\x83\x5d\x81\x40", 0},
        {sjis_hyo + ".a.b", sjis_hyo + ".a_b", 1},
        // A lead byte with no trail byte after it shelters nothing.
        {"AB\x81", "AB_", 1},
        {"\x81/x", "__x", 1},
        {"\x81\x01", "__", 1},
        {"\x81:", "__", 1},
        {"\xb1.TXT", "\xb1.TXT", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        std::string name = c.in;
        EXPECT_EQ(names_sanitize(&name[0]), c.replaced) << c.in;
        EXPECT_EQ(name, c.out) << c.in;
    }
}

TEST_F(Names, LocalBaseIsTheTextAfterTheLastSlash)
{
    struct Case {
        const char *path, *base;
    } cases[] = {
        {"12:30.log", "12:30.log"},
        {"logs/12:30.log", "12:30.log"},
        {"a\\b", "a\\b"},
        {"C:\\DOCS\\N.TXT", "C:\\DOCS\\N.TXT"},
        {"/x/y/", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(names_local_base(c.path), c.base) << c.path;
}

struct Conversion {
    std::string in, out;
    int replaced;
};

TEST_F(Names, ToWire)
{
    Session& s = test_session();
    utf8_locale();
    const Conversion cases[] = {
        {"NOTE.TXT", "NOTE.TXT", 0},
        {"ソフト.TXT", sjis_soft, 0},
        {"①", sjis_circled_one, 0},
        {"ｱ", "\xb1", 0},
        {"é.txt", "_.txt", 1},                // no CP932 form
        {"x\xf0\x9f\x98\x80y", "x_y", 1},     // an emoji: one '_' for the character
        {"a\xff" "b", "a_b", 1},              // no UTF-8
        {"a\xe3\x82", "a_", 1},               // cut off at the end
    };
    for (const Conversion& c : cases) {
        char out[64];
        int replaced = -1;
        EXPECT_EQ(names_to_wire(s.names, c.in.c_str(), out, sizeof out, &replaced), static_cast<int>(c.out.size())) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(replaced, c.replaced) << c.in;
    }
}

TEST_F(Names, FromWire)
{
    Session& s = test_session();
    utf8_locale();
    const Conversion cases[] = {
        {"NOTE.TXT", "NOTE.TXT", 0},
        {sjis_soft, "ソフト.TXT", 0},
        {sjis_circled_one, "①", 0},
        {"\xb1", "ｱ", 0},
        {"\x85\x40" "A", "_A", 1},  // a lead and trail byte CP932 leaves unassigned: one character
        {"\x81\x31", "_1", 1},      // a lead byte with no trail byte
        {"a\x80" "b", "a_b", 1},
        {"AB\x81", "AB_", 1},
    };
    for (const Conversion& c : cases) {
        char out[64];
        int replaced = -1;
        EXPECT_EQ(names_from_wire(s.names, c.in.c_str(), out, sizeof out, &replaced), static_cast<int>(c.out.size())) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(replaced, c.replaced) << c.in;
    }
}

// A result that does not fit is -1, with the whole characters that fit.
TEST_F(Names, ResultsThatDoNotFitTheBuffer)
{
    Session& s = test_session();
    struct Case {
        int convert;  // 0: bytes pass
        int to_wire;
        std::string in;
        int size, result;
        std::string out;
    } cases[] = {
        {1, 1, "ソフト", 7, 6, sjis_soft.substr(0, 6)},
        {1, 1, "ソフト", 6, -1, sjis_soft.substr(0, 4)},
        {1, 1, "ソフト", 5, -1, sjis_soft.substr(0, 4)},
        {1, 1, "é", 1, -1, ""},
        {1, 0, sjis_soft, 14, 13, "ソフト.TXT"},
        {1, 0, sjis_soft, 13, -1, "ソフト.TX"},
        {1, 0, sjis_soft, 9, -1, "ソフ"},
        {0, 1, sjis_hyo + "AB", 5, 4, sjis_hyo + "AB"},
        {0, 1, sjis_hyo + "AB", 3, -1, sjis_hyo},
        {0, 0, sjis_hyo + "AB", 2, -1, ""},
    };
    for (const Case& c : cases) {
        if (c.convert)
            utf8_locale();
        else
            names_close(test_session().names);
        std::vector<char> out(static_cast<size_t>(c.size) + 8, '#');
        int r = c.to_wire ? names_to_wire(s.names, c.in.c_str(), out.data(), c.size, nullptr)
                          : names_from_wire(s.names, c.in.c_str(), out.data(), c.size, nullptr);
        EXPECT_EQ(r, c.result) << c.in << " in " << c.size;
        EXPECT_EQ(std::string(out.data()), c.out) << c.in << " in " << c.size;
        for (size_t i = static_cast<size_t>(c.size); i < out.size(); ++i)
            ASSERT_EQ(out[i], '#') << "written past the end: " << c.in << " in " << c.size;
    }
    char untouched = '#';
    EXPECT_EQ(names_to_wire(s.names, "x", &untouched, 0, nullptr), -1);
    EXPECT_EQ(untouched, '#');
}

TEST_F(Names, HeaderNameKeepsWhatADosReceiverCan)
{
    Session& s = test_session();
    const Conversion cases[] = {
        {"NOTE.TXT", "NOTE.TXT", 0},
        {"12:30.log", "12_30.log", 1},
        {"a\\b", "a_b", 1},
        {"tab\there", "tab_here", 1},
        {"ソフト.TXT", sjis_soft, 0},  // the trail byte '\' stays
        {"é.txt", "_.txt", 1},
    };
    utf8_locale();
    for (const Conversion& c : cases) {
        char out[64];
        int changed = -1;
        EXPECT_EQ(names_header_name(s.names, c.in.c_str(), out, sizeof out, &changed), static_cast<int>(c.out.size()))
            << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.replaced) << c.in;
    }
    names_close(test_session().names);  // bytes pass: the Shift-JIS rules still apply
    char out[64];
    int changed = -1;
    std::string name = sjis_soft + ":";
    EXPECT_EQ(names_header_name(s.names, name.c_str(), out, sizeof out, &changed), static_cast<int>(name.size()));
    EXPECT_EQ(out, sjis_soft + "_");
    EXPECT_EQ(changed, 1);
}

TEST_F(Names, ReceivedNameIsCutSanitizedAndConverted)
{
    Session& s = test_session();
    utf8_locale();
    const Conversion cases[] = {
        {"A:\\DOCS\\" + sjis_soft, "ソフト.TXT", 0},
        {"C:\\.profile", "_profile", 1},
        {"x\\\x85\x40.a.b", "_.a_b", 1},
        {"..\\..\\etc/passwd", "passwd", 0},
    };
    for (const Conversion& c : cases) {
        char out[64];
        int changed = -1;
        EXPECT_EQ(names_received_name(s.names, c.in.c_str(), out, sizeof out, &changed), static_cast<int>(c.out.size()))
            << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.replaced) << c.in;
    }
    char out[512];
    EXPECT_EQ(names_received_name(s.names, std::string(300, 'a').c_str(), out, sizeof out, nullptr), -1);
}

// The fast mode's exact names are UTF-8: a UTF-8 locale passes them, another
// known charset converts, and where nothing is known (ASCII, none) the bytes
// pass.
TEST_F(Names, ExactNamesAreUtf8)
{
    Session& s = test_session();
    NamesState& names_state = s.names;
    const std::string euc_soft = "\xa5\xbd\xa5\xd5\xa5\xc8.TXT";  // ソフト.TXT in EUC-JP
    struct Case {
        const char *setting, *codeset;
        std::string local, utf8;
    } cases[] = {
        {nullptr, "UTF-8", "ソフト.TXT", "ソフト.TXT"},
        {"EUC-JP", nullptr, euc_soft, "ソフト.TXT"},
        {nullptr, "EUC-JP", euc_soft, "ソフト.TXT"},
        {nullptr, "SHIFT_JIS", sjis_soft, "ソフト.TXT"},  // the header's bytes, but UTF-8 here
        {"none", "EUC-JP", euc_soft, euc_soft},
        {nullptr, "ANSI_X3.4-1968", euc_soft, euc_soft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " / " + (c.codeset ? c.codeset : "(none)"));
        ASSERT_EQ(names_choose(s.names, c.setting, c.codeset), 0) << names_state.error;
        char out[64];
        EXPECT_EQ(names_to_utf8(s.names, c.local.c_str(), out, sizeof out, nullptr), static_cast<int>(c.utf8.size()));
        EXPECT_EQ(out, c.utf8);
        EXPECT_EQ(names_from_utf8(s.names, c.utf8.c_str(), out, sizeof out, nullptr), static_cast<int>(c.local.size()));
        EXPECT_EQ(out, c.local);
    }
    // What the local charset lacks, and what is no UTF-8, become '_'.
    ASSERT_EQ(names_choose(s.names, "EUC-JP", nullptr), 0);
    char out[64];
    int replaced = 0;
    EXPECT_EQ(names_from_utf8(s.names, "x\xf0\x9f\x98\x80y\xff.z", out, sizeof out, &replaced), 6);
    EXPECT_STREQ(out, "x_y_.z");
    EXPECT_EQ(replaced, 1);
    // A field holds 255 bytes: whole characters only, where nothing converts too.
    ASSERT_EQ(names_choose(s.names, nullptr, "UTF-8"), 0);
    std::string long_name;
    for (int i = 0; i < 90; ++i)
        long_name += "あ";
    char field[256];
    EXPECT_EQ(names_to_utf8(s.names, long_name.c_str(), field, sizeof field, nullptr), -1);
    EXPECT_EQ(std::string(field), long_name.substr(0, 255));
    EXPECT_EQ(names_to_utf8(s.names, (long_name + "x").substr(1).c_str(), field, sizeof field, nullptr), -1);
    EXPECT_EQ(std::strlen(field), 254u) << "a character begun before the end is left out";
}

// The rule for a name too long for this host: the extension kept, the rest
// cut at a whole character, and the whole name's hash between.
TEST_F(Names, CutToFit)
{
    Session& s = test_session();
    utf8_locale();
    std::string a = "あ";
    auto times = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    };
    struct Case {
        std::string name;
        size_t limit;
        int result;
        std::string want;  // "-H" for the mark, checked apart
    } cases[] = {
        {"short.txt", 30, 0, "short.txt"},
        {std::string(30, 'a'), 30, 0, std::string(30, 'a')},
        {std::string(40, 'a') + ".txt", 30, 1, std::string(17, 'a') + "-H.txt"},
        {std::string(40, 'a'), 30, 1, std::string(21, 'a') + "-H"},
        {times(a, 20) + ".txt", 30, 1, times(a, 5) + "-H.txt"},  // 17 bytes of room: 5 whole characters
        {std::string(40, 'a') + ".a-very-long-extension", 30, 1, std::string(21, 'a') + "-H"},
        {".hidden" + std::string(40, 'a'), 30, 1, ".hidden" + std::string(14, 'a') + "-H"},
        {std::string(40, 'a') + ".txt", 12, 1, "aaa-H"},  // no room for the extension
        {std::string(40, 'a'), 9, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.limit));
        char name[512];
        std::snprintf(name, sizeof name, "%s", c.name.c_str());
        EXPECT_EQ(names_cut_to_fit(s.names, name, c.limit), c.result);
        if (c.result < 0)
            continue;
        EXPECT_LE(std::strlen(name), c.limit);
        std::string got = name;
        const size_t mark = got.rfind('-');
        if (c.result == 1 && mark != std::string::npos && mark + 9 <= got.size())
            got.replace(mark + 1, 8, "H");
        EXPECT_EQ(got, c.want);
    }
    // Names cut alike stay apart; the same name is always cut the same way.
    char one[512], two[512], again[512];
    std::snprintf(one, sizeof one, "%s1.txt", std::string(300, 'b').c_str());
    std::snprintf(two, sizeof two, "%s2.txt", std::string(300, 'b').c_str());
    std::snprintf(again, sizeof again, "%s", one);
    names_cut_to_fit(s.names, one, 245);
    names_cut_to_fit(s.names, two, 245);
    names_cut_to_fit(s.names, again, 245);
    EXPECT_STRNE(one, two);
    EXPECT_STREQ(one, again);
}

TEST_F(Names, TreePartsKeepTheirDots)
{
    struct Case {
        const char *part, *want;
        int changed;
    } cases[] = {
        {".git", ".git", 0}, {".hidden.bak", ".hidden.bak", 0}, {"..x", "..x", 0}, {".", "_", 1},
        {"..", "_.", 1},     {"-rf", "_rf", 1},                 {"a\x01" "b", "a_b", 1},
    };
    for (const Case& c : cases) {
        char part[64];
        std::snprintf(part, sizeof part, "%s", c.part);
        EXPECT_EQ(names_sanitize_tree_part(part), c.changed) << c.part;
        EXPECT_STREQ(part, c.want) << c.part;
    }
}

// The platform's words for a charset its conversion does not know.
std::string unknown_charset(const char* name)
{
#ifdef _WIN32
    return std::string("IsValidCodePage: no code page for ") + name;
#else
    (void)name;
    return "iconv_open: Invalid argument";
#endif
}

TEST_F(Names, Settings)
{
    Session& s = test_session();
    NamesState& names_state = s.names;
    struct Case {
        const char *setting, *codeset;
        int result, convert;
        std::string error;
    } cases[] = {
        {nullptr, "UTF-8", 0, 1, ""},
        {nullptr, "utf8", 0, 1, ""},
        {"", "UTF-8", 0, 1, ""},
        {nullptr, "ANSI_X3.4-1968", 0, 0, ""},
        {nullptr, "SHIFT_JIS", 0, 0, ""},
        {nullptr, "CP932", 0, 0, ""},
        {nullptr, "", 0, 0, ""},
        {nullptr, "EUC-JP", 0, 1, ""},
        {nullptr, "NOPE-9", -1, 0, "ferry: locale codeset NOPE-9: " + unknown_charset("NOPE-9")},
        {"none", "UTF-8", 0, 0, ""},
        {"NONE", "UTF-8", 0, 0, ""},
        {"EUC-JP", "UTF-8", 0, 1, ""},
        {"xyz", "UTF-8", -1, 0, "ferry: FERRY_CHARSET=xyz: " + unknown_charset("xyz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " / " + c.codeset);
        EXPECT_EQ(names_choose(s.names, c.setting, c.codeset), c.result);
        EXPECT_EQ(names_state.convert, c.convert);
        EXPECT_EQ(names_state.error, c.error);
    }
    // A setting other than UTF-8 converts through that charset.
    ASSERT_EQ(names_choose(s.names, "EUC-JP", nullptr), 0);
    char out[16];
    EXPECT_EQ(names_from_wire(s.names, sjis_hyo.c_str(), out, sizeof out, nullptr), 2);
    EXPECT_EQ(std::string(out), "\xc9\xbd");
}

TEST_F(Names, SetupReadsTheLocaleAndPutsItsOwnBack)
{
    Session& s = test_session();
    NamesState& names_state = s.names;
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    std::string own = before ? before : "";
    struct Case {
        const char *charset, *locale;
        int convert;
    } cases[] = {
        {nullptr, "C.UTF-8", 1},
#ifdef _WIN32
        {nullptr, "C", 1},  // Windows' names are UTF-8 whatever the locale
#else
        {nullptr, "C", 0},
#endif
        {"none", "C.UTF-8", 0},
        {"UTF-8", "C", 1},
    };
    for (const Case& c : cases) {
        if (c.charset)
            setenv("FERRY_CHARSET", c.charset, 1);
        else
            unsetenv("FERRY_CHARSET");
        setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(names_setup(s.base, s.names), 0) << names_state.error;
        EXPECT_EQ(names_state.convert, c.convert) << c.locale;
        EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), own);
    }
    unsetenv("FERRY_CHARSET");
    unsetenv("LC_ALL");
}

// File text through the converter in blocks cut at the given places.
std::string convert_text(const std::string& text, const std::vector<size_t>& cuts, int to_wire, int* replaced)
{
    Session& s = test_session();
    names_text_begin(s.names, to_wire);
    std::string result;
    *replaced = 0;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t end : ends) {
        std::vector<char> out(static_cast<size_t>(names_text_room(static_cast<int>(end - from))));
        int r = 0;
        int n = names_text_block(s.names, text.data() + from, static_cast<int>(end - from), out.data(),
                                 static_cast<int>(out.size()), &r);
        EXPECT_GE(n, 0);
        result.append(out.data(), static_cast<size_t>(n > 0 ? n : 0));
        *replaced |= r;
        from = end;
    }
    char tail[16];
    int r = 0;
    int n = names_text_end(s.names, tail, sizeof tail, &r);
    EXPECT_GE(n, 0);
    result.append(tail, static_cast<size_t>(n > 0 ? n : 0));
    *replaced |= r;
    return result;
}

TEST_F(Names, TextWithACharacterCutByEveryBlockEnd)
{
    utf8_locale();
    const std::string local = "ソフト①\r\nｱ\n";
    const std::string wire = sjis_soft.substr(0, 6) + sjis_circled_one + "\r\n\xb1\n";
    for (size_t cut = 0; cut <= local.size(); ++cut) {
        int replaced = -1;
        EXPECT_EQ(convert_text(local, {cut}, 1, &replaced), wire) << "cut at " << cut;
        EXPECT_EQ(replaced, 0);
    }
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        int replaced = -1;
        EXPECT_EQ(convert_text(wire, {cut}, 0, &replaced), local) << "cut at " << cut;
        EXPECT_EQ(replaced, 0);
    }
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < local.size(); ++i)
        every_byte.push_back(i);
    int replaced = -1;
    EXPECT_EQ(convert_text(local, every_byte, 1, &replaced), wire);
}

TEST_F(Names, TextCases)
{
    utf8_locale();
    struct Case {
        int to_wire;
        std::string in, out;
        int replaced;
    } cases[] = {
        {1, "a\xe3\x82", "a_", 1},            // the file ends inside a character
        {1, "\xff\r\n", "_\r\n", 1},
        {1, "é\n", "_\n", 1},
        {0, "\x81\n", "_\n", 1},              // a lead byte does not take the LF with it
        {0, "AB\x81", "AB_", 1},
        {1, std::string(""), "", 0},
    };
    for (const Case& c : cases) {
        int replaced = -1;
        EXPECT_EQ(convert_text(c.in, {}, c.to_wire, &replaced), c.out) << c.in;
        EXPECT_EQ(replaced, c.replaced) << c.in;
    }
    // A block longer than the converter's stage, its characters cut by the stage.
    std::string local, wire;
    for (int i = 0; i < 100; ++i) {
        local += "ソ";
        wire += "\x83\x5c";
    }
    int replaced = -1;
    EXPECT_EQ(convert_text(local, {}, 1, &replaced), wire);
    EXPECT_EQ(convert_text(wire, {}, 0, &replaced), local);
}

TEST_F(Names, TextBoundsAndPassing)
{
    Session& s = test_session();
    utf8_locale();
    char out[8];
    names_text_begin(s.names, 0);
    EXPECT_EQ(names_text_block(s.names, sjis_soft.data(), 6, out, sizeof out, nullptr), -1);  // 9 bytes of UTF-8
    names_text_begin(s.names, 0);
    EXPECT_EQ(names_text_block(s.names, sjis_soft.data(), 4, out, 6, nullptr), 6);

    names_close(test_session().names);  // bytes pass as they are
    const std::string bytes = "\x83\r\n\xff";
    names_text_begin(s.names, 1);
    EXPECT_EQ(names_text_block(s.names, bytes.data(), 4, out, sizeof out, nullptr), 4);
    EXPECT_EQ(std::string(out, 4), bytes);
    EXPECT_EQ(names_text_block(s.names, bytes.data(), 4, out, 3, nullptr), -1);
    EXPECT_EQ(names_text_end(s.names, out, sizeof out, nullptr), 0);
}

// A platform without a charset conversion: the locale and every setting that
// names no conversion are as FERRY_CHARSET=none, and names and text pass as
// their bytes are (the Shift-JIS rules of cutting and sanitizing still
// apply); a setting that asks for a conversion is refused, not ignored.
TEST_F(Names, WithoutACharsetEverythingPassesAsItIs)
{
    Session& s = test_session();
    NamesState& names_state = s.names;
    names_state.charset = nullptr;
    struct Case {
        const char *setting, *codeset;
        int result;
    } cases[] = {
        {nullptr, "UTF-8", 0},  {nullptr, "NOPE-9", 0}, {"none", "UTF-8", 0}, {"Shift_JIS", nullptr, 0},
        {"ascii", "C", 0},      {"UTF-8", "C", -1},     {"EUC-JP", nullptr, -1}, {"xyz", "UTF-8", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " / " + (c.codeset ? c.codeset : "(none)"));
        EXPECT_EQ(names_choose(s.names, c.setting, c.codeset), c.result);
        EXPECT_EQ(names_state.convert, 0);
        if (c.result == 0)
            EXPECT_STREQ(names_state.error, "");
        else
            EXPECT_EQ(std::string(names_state.error), std::string("ferry: FERRY_CHARSET=") + c.setting + ": this build converts no charset");
    }
    setenv("FERRY_CHARSET", "xyz", 1);
    EXPECT_EQ(names_setup(s.base, s.names), -1);
    unsetenv("FERRY_CHARSET");
    EXPECT_EQ(names_setup(s.base, s.names), 0);
    EXPECT_EQ(names_state.charset, nullptr) << "kept through the resets";

    const std::string utf8_name = "\xc3\xa9t\xc3\xa9.txt";  // été.txt, which Shift-JIS lacks
    char out[64];
    int changed = -1;
    EXPECT_EQ(names_header_name(s.names, utf8_name.c_str(), out, sizeof out, &changed), 9);
    EXPECT_EQ(out, utf8_name);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(names_received_name(s.names, ("DIR\\" + sjis_soft).c_str(), out, sizeof out, &changed), 10);
    EXPECT_EQ(out, sjis_soft);
    // The exact names too, both ways.
    EXPECT_EQ(names_to_utf8(s.names, sjis_soft.c_str(), out, sizeof out, nullptr), 10);
    EXPECT_EQ(out, sjis_soft);
    EXPECT_EQ(names_from_utf8(s.names, utf8_name.c_str(), out, sizeof out, nullptr), 9);
    EXPECT_EQ(out, utf8_name);
    names_text_begin(s.names, 0);
    EXPECT_EQ(names_text_block(s.names, sjis_soft.data(), 3, out, sizeof out, nullptr), 3);  // a character cut: no matter
    EXPECT_EQ(names_text_end(s.names, out, sizeof out, nullptr), 0);
}

}  // namespace
