/*
 * Checks the registry file reader and writer against temporary stores. Most checks import a text,
 * then either export the keys and compare the output exactly or ask the store for the bytes behind
 * a value. Exact comparison ties these tests to the writer's form, so a change to its hex line
 * breaks, digit padding or value order shows up here. Refused input is checked by error code, line
 * and message, and by the absence of a key that a valid earlier line would have made.
 */
#include "platform/win32/reg_file.h"

#include <gtest/gtest.h>

#include "platform/win32/registry_test_support.h"
#include "platform/winbase/code_page.h"

namespace mirel::registry {
namespace {

// A file in the form the writer produces, with a value of every type, so
// reading it and writing it again must give the same bytes.
const char kEveryType[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Mirel]\n"
    "@=\"default\"\n"
    "\"Text\"=\"a \\\"quoted\\\" word, a \\\\ and caf\xC3\xA9 \xE2\x82\xAC\"\n"
    "\"Empty\"=\"\"\n"
    "\"NoTerminator\"=hex(1):61,00,62,00\n"
    "\"InnerNul\"=hex(1):61,00,00,00,62,00,00,00\n"
    "\"Lines\"=hex(1):61,00,0a,00,00,00\n"
    "\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
    "\"Dword\"=dword:0000002a\n"
    "\"ShortDword\"=hex(4):2a,00\n"
    "\"BigEndian\"=hex(5):00,00,00,2a\n"
    "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"None\"=hex(0):\n"
    "\"OddType\"=hex(12345):ff\n"
    "\"Float\"=hex:00,00,80,3f\n"
    "\"EmptyBinary\"=hex:\n"
    "\"LongBinary\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\n"
    "  14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,\\\n"
    "  2d,2e,2f\n"
    "\"Na\\\\me \\\"x\\\"\"=dword:ffffffff\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Mirel\\Config]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Mirel\\Config\\General]\n"
    "\"SoftPhoneType\"=hex:c0,00,00,00,14,00,00,00\n"
    "\"SendKey\"=hex(1):2a,00\n"
    "\n";

// UTF-16LE bytes of a literal with its terminator.
template <size_t N>
std::vector<uint8_t> Terminated(const char16_t (&text)[N]) {
    // N counts the literal's terminating NUL, so the view takes it in and the result ends in two
    // zero bytes: u"ab" has N = 3 and gives 6 bytes. A view built from the pointer alone would
    // stop before the terminator.
    return win32::Utf16ToLeBytes(std::u16string_view(text, N));
}

// Comparing text with text would miss a reader and a writer that make the same mistake, so the
// second half looks at the stored bytes themselves.
TEST(RegFile, EveryValueTypeRoundTripsByteForByte) {
    TempRegistry reg;
    RegFileError error;
    ASSERT_EQ(ImportRegFile(reg.store(), kEveryType, &error), ERROR_SUCCESS) << error.message;
    std::string out;
    // The path uses a short root and different letter case on purpose. The output must still carry
    // the full root name and the spelling from the import.
    ASSERT_EQ(ExportRegFile(reg.store(), "hklm\\SOFTWARE\\mirel", &out, &error), ERROR_SUCCESS)
        << error.message;
    // The names in kEveryType are not in alphabetical order, so this also requires values to come
    // out in the order they were set.
    EXPECT_EQ(out, kEveryType);

    // The stored bytes are the ones the file names.
    Store& s = reg.store();
    KeyId root, key;
    ASSERT_EQ(s.Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
    ASSERT_EQ(s.OpenKey(root, u"Software\\Mirel", &key), ERROR_SUCCESS);
    // These rows pin down what the text forms mean in bytes. Quoted text gains a terminator, so ""
    // is stored as two zero bytes, while hex(1) stores just the listed bytes. A two-byte REG_DWORD
    // stays two bytes long, and a type number without a name, 0x12345, is kept as it is.
    struct Expect {
        const char16_t* name;
        DWORD type;
        std::vector<uint8_t> data;
    } expect[] = {
        {u"", REG_SZ, Terminated(u"default")},
        {u"Text", REG_SZ, Terminated(u"a \"quoted\" word, a \\ and caf\u00E9 \u20AC")},
        {u"Empty", REG_SZ, {0, 0}},
        {u"NoTerminator", REG_SZ, {'a', 0, 'b', 0}},
        {u"Dword", REG_DWORD, {0x2a, 0, 0, 0}},
        {u"ShortDword", REG_DWORD, {0x2a, 0}},
        {u"None", REG_NONE, {}},
        {u"OddType", 0x12345, {0xff}},
        {u"Na\\me \"x\"", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& e : expect) {
        ValueData v;
        ASSERT_EQ(s.QueryValue(key, e.name, &v), ERROR_SUCCESS);
        EXPECT_EQ(v.type, e.type);
        EXPECT_EQ(v.data, e.data);
    }
    // LongBinary is split over three lines of 20, 25 and 3 bytes. Each byte equals its index, so
    // one lost or doubled where lines join shifts the rest and fails the loop.
    ValueData v;
    ASSERT_EQ(s.QueryValue(key, u"LongBinary", &v), ERROR_SUCCESS);
    ASSERT_EQ(v.data.size(), 48u);
    for (size_t i = 0; i < 48; ++i) EXPECT_EQ(v.data[i], i);
}

// Starts from store calls instead of a file, so the writer meets data that no one wrote with the
// text format in mind.
TEST(RegFile, ValuesWrittenByTheCallsRoundTripThroughAFile) {
    TempRegistry first;
    Store& s = first.store();
    KeyId root, key;
    ASSERT_EQ(s.Root(RootKey::kCurrentUser, &root), ERROR_SUCCESS);
    ASSERT_EQ(s.CreateKey(root, u"Software\\R\\\u00C9t\u00E9", &key, nullptr), ERROR_SUCCESS);
    std::vector<std::pair<DWORD, std::vector<uint8_t>>> values;
    // Six types by six sizes give 36 values. Sizes 1 and 5 leave half a UTF-16 unit in the string
    // types, 4 is the one size at which a REG_DWORD may be written as dword:, and 0 checks that a
    // type survives without data.
    for (DWORD type : {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_QWORD}) {
        for (size_t n : {0u, 1u, 2u, 4u, 5u, 100u}) {
            std::vector<uint8_t> data(n);
            // The cast keeps the low 8 bits. With REG_SZ, which is 1, the bytes start 1, 38, 75,
            // and at i = 7 the sum 260 wraps to 4. Adding the type makes equal sizes differ
            // between types.
            for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + type);
            values.emplace_back(type, data);
        }
    }
    // A string with a lone surrogate cannot be text in the file: hex keeps it.
    values.emplace_back(REG_SZ, std::vector<uint8_t>{0x00, 0xD8, 0, 0});
    // The index is part of the name, v0 to v36, so the loop at the end can find each value again
    // without relying on enumeration order.
    for (size_t i = 0; i < values.size(); ++i) {
        std::u16string name = u"v" + win32::Cp1252ToUtf16(std::to_string(i));
        ASSERT_EQ(s.SetValue(key, name, values[i].first, values[i].second.data(),
                             values[i].second.size()),
                  ERROR_SUCCESS);
    }
    std::string file, again;
    RegFileError error;
    // Exporting the parent key puts the accented subkey name through the file too.
    ASSERT_EQ(ExportRegFile(s, "HKEY_CURRENT_USER\\Software\\R", &file, &error), ERROR_SUCCESS);

    // The second store starts without these keys, so what is found in it below came from the file.
    TempRegistry second;
    ASSERT_EQ(ImportRegFile(second.store(), file, &error), ERROR_SUCCESS)
        << error.line << ": " << error.message;
    ASSERT_EQ(ExportRegFile(second.store(), "HKCU\\Software\\R", &again, &error), ERROR_SUCCESS);
    EXPECT_EQ(again, file);
    Store& t = second.store();
    ASSERT_EQ(t.Root(RootKey::kCurrentUser, &root), ERROR_SUCCESS);
    // The path swaps the case of the accented letters as well, so key lookup has to ignore case
    // beyond ASCII.
    ASSERT_EQ(t.OpenKey(root, u"software\\r\\\u00E9T\u00C9", &key), ERROR_SUCCESS);
    for (size_t i = 0; i < values.size(); ++i) {
        ValueData v;
        ASSERT_EQ(t.QueryValue(key, u"v" + win32::Cp1252ToUtf16(std::to_string(i)), &v),
                  ERROR_SUCCESS);
        EXPECT_EQ(v.type, values[i].first) << i;
        EXPECT_EQ(v.data, values[i].second) << i;
    }
}

// The first import sets up keys in UTF-8, and the second changes them from a UTF-16 file, so
// deletions act on data that is already stored.
TEST(RegFile, ReadsUtf16FilesCrLfAndDeletions) {
    TempRegistry reg;
    RegFileError error;
    ASSERT_EQ(ImportRegFile(reg.store(),
                            "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Old\\Deep]\n\"x\"=dword:1\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n\"a\"=dword:1\n\"b\"=dword:2\n",
                            &error),
              ERROR_SUCCESS);
    // Besides the deletions this covers deleting a key that does not exist, which must not fail
    // the import, spaces around "=", and a hex list continued across a CR LF line end.
    std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"; a comment\r\n"
        u"[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
        u"[-HKEY_LOCAL_MACHINE\\Software\\NeverWas]\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\Keep]\r\n"
        u"\"a\"=-\r\n"
        u"\"c\" = hex:01,\\\r\n"
        u"    02\r\n";
    // The byte-order mark comes first, then each unit with its low byte before its high byte: "["
    // becomes 5B 00.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : text) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    ASSERT_EQ(ImportRegFile(reg.store(), utf16, &error), ERROR_SUCCESS)
        << error.line << ": " << error.message;
    std::string out;
    ASSERT_EQ(ExportRegFile(reg.store(), "HKEY_LOCAL_MACHINE\\Software", &out, &error),
              ERROR_SUCCESS);
    // Old is gone together with its subkey Deep, a is deleted, b is untouched and c has its two
    // lines joined. The short input dword:2 comes back padded to eight digits, and Software gets a
    // line although it has no values.
    EXPECT_EQ(out,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software]\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n\"b\"=dword:00000002\n\"c\"=hex:01,02\n\n");
    // A missing key is reported as ERROR_INVALID_DATA, the same code as an unknown root, so the
    // message is what tells them apart.
    EXPECT_EQ(ExportRegFile(reg.store(), "HKEY_LOCAL_MACHINE\\Software\\Old", &out, &error),
              ERROR_INVALID_DATA);
    EXPECT_EQ(error.message, "key not found: HKEY_LOCAL_MACHINE\\Software\\Old");
    EXPECT_EQ(ExportRegFile(reg.store(), "HKEY_NOWHERE\\x", &out, &error), ERROR_INVALID_DATA);
}

// "[HKEY_LOCAL_MACHINE\k\k...]" with levels names below the root.
std::string DeepKeyLine(size_t levels) {
    // DeepKeyLine(2) gives "[HKEY_LOCAL_MACHINE\k\k]" and a line end.
    std::string line = "[HKEY_LOCAL_MACHINE";
    for (size_t i = 0; i < levels; ++i) line += "\\k";
    return line + "]\n";
}

// Keys go 512 levels deep, as on Windows, and no deeper whichever way they
// are made; the deepest key exports and reads back.
TEST(RegFile, KeysGoAtMost512LevelsDeep) {
    TempRegistry reg;
    Store& store = reg.store();
    RegFileError error;
    // A single key line has to create all 512 levels, since no parent is listed before it.
    const std::string file = std::string("Windows Registry Editor Version 5.00\n\n") +
                             DeepKeyLine(512) + "\"Bottom\"=dword:00000001\n\n";
    ASSERT_EQ(ImportRegFile(store, file, &error), ERROR_SUCCESS) << error.message;
    std::string out;
    ASSERT_EQ(ExportRegFile(store, "HKLM\\k", &out, &error), ERROR_SUCCESS) << error.message;
    // The writer gives each level its own line with the full path. Level n takes 22 characters
    // plus 2n for its "\k" parts, and n summed from 1 to 512 is 131328. With 24 for the value line
    // and 38 for the header, that makes 273982. Each "- 1" drops the literal's terminator.
    EXPECT_EQ(out.size(), 512 * (sizeof("[HKEY_LOCAL_MACHINE]\n\n") - 1) + (512 * 513 / 2) * 2 +
                              sizeof("\"Bottom\"=dword:00000001\n") - 1 +
                              sizeof("Windows Registry Editor Version 5.00\n\n") - 1);
    ASSERT_EQ(ImportRegFile(store, out, &error), ERROR_SUCCESS) << error.message;

    KeyId root = 0, deepest = 0, key = 0;
    ASSERT_EQ(store.Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
    // The path starts with one name, so the loop adds 511 more to reach the deepest key.
    std::u16string path = u"k";
    for (int i = 1; i < 512; ++i) path += u"\\k";
    ASSERT_EQ(store.OpenKey(root, path, &deepest), ERROR_SUCCESS);
    // The limit counts from the root, not from the key passed in: one name below the deepest key,
    // a 513-name path through existing keys, and a 513-name path whose first key is new are all
    // refused.
    EXPECT_EQ(store.CreateKey(deepest, u"one", &key, nullptr), ERROR_BADKEY);
    EXPECT_EQ(store.CreateKey(root, path + u"\\one", &key, nullptr), ERROR_BADKEY);
    EXPECT_EQ(store.CreateKey(root, u"x\\" + path, &key, nullptr), ERROR_BADKEY);
    EXPECT_EQ(store.OpenKey(root, u"x", &key), ERROR_FILE_NOT_FOUND);  // nothing half made
    // An empty path names the key itself and adds no level, so it succeeds even at the limit.
    EXPECT_EQ(store.CreateKey(deepest, u"", &key, nullptr), ERROR_SUCCESS);
}

// The valid head would create a key and a value if lines were applied for good as they are read.
// Finding Partial absent afterwards shows that the import was undone or never begun.
TEST(RegFile, BadFilesAreRefusedWithTheLineAndNothingImported) {
    const std::string head =
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Partial]\n"
        "\"Good\"=dword:00000001\n";  // lines 1-4
    struct Case {
        std::string body;  // from line 5 on
        int line;
        const char* message;
    } cases[] = {
        {"\"x\"=word:1\n", 5, "unknown value type \"word\""},
        {"\"x\"=qword:1\n", 5, "unknown value type \"qword\""},
        {"\"x\"=hex(zz):01\n", 5, "unknown value type: hex(N): with N in hex expected"},
        {"\"x\"=hex:01,02,\n", 5, "truncated hex list: it ends with a comma"},
        {"\"x\"=hex:01,02,\\\n", 6, "truncated hex list: it ends with a comma"},
        {"\"x\"=hex:01,02,\\", 5, "truncated hex list: the file ends after a \"\\\""},
        {"\"x\"=hex:01,\\\n  02,\\\n  0g\n", 7, "malformed hex list: \"0g\" is not a hex byte"},
        {"\"x\"=hex:01,,02\n", 5, "malformed hex list: a byte is missing between commas"},
        {"\"x\"=hex:123\n", 5, "malformed hex list: \"123\" is not a hex byte"},
        {"\"x\"=dword:123456789\n", 5, "malformed dword: 1 to 8 hex digits expected"},
        {"\"x\"=dword:\n", 5, "malformed dword: 1 to 8 hex digits expected"},
        {"\n\"x\"=\"open\n", 6, "quoted text without its closing quote"},
        {"\"x\"=\"a\\tb\"\n", 5,
         "unknown escape \"\\t\" in a quoted text (only \\\\ and \\\" are known)"},
        {"\"x\"=\"a\" b\n", 5, "malformed value line: text after the closing quote"},
        {"\"x\" dword:1\n", 5, "malformed value line: \"=\" expected after the name"},
        {std::string("\n\"a\0b\"=dword:1\n", 15), 6,
         "malformed value line: the name holds a NUL byte"},
        {"x=dword:1\n", 5, "malformed line: expected a [key] or a \"name\"=value"},
        {"[HKEY_LOCAL_MACHINE\\Software\n", 5, "malformed key line: no closing \"]\""},
        {"[HKEY_LOCAL_MACHINE\\Software\\\\X]\n", 5, "malformed key line: empty key name"},
        {"[HKEY_ELSEWHERE\\Software]\n", 5, "unknown root key \"HKEY_ELSEWHERE\""},
        {"[-HKEY_LOCAL_MACHINE]\n", 5, "a root key cannot be deleted"},
        {"[-HKEY_LOCAL_MACHINE\\Software\\Gone]\n\"x\"=dword:1\n", 6,
         "a value under a deleted key"},
        {"\"bad \xC3\x28\"=dword:1\n", 5, "the text is not valid UTF-8"},
        {DeepKeyLine(513), 5, "key more than 512 levels deep"},
    };
    for (const auto& c : cases) {
        // The rows share the same checks, so the trace is what names the failing body.
        SCOPED_TRACE(c.body);
        // A new store per row keeps one case from hiding what another left behind.
        TempRegistry reg;
        RegFileError error;
        EXPECT_EQ(ImportRegFile(reg.store(), head + c.body, &error), ERROR_INVALID_DATA);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.message, c.message);
        KeyId root, key;
        ASSERT_EQ(reg.store().Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
        EXPECT_EQ(reg.store().OpenKey(root, u"Software\\Partial", &key), ERROR_FILE_NOT_FOUND);
    }

    // One store can serve the remaining cases, since each import is expected to be refused. They
    // cover the header, a file of blank lines and a value with no key to belong to.
    TempRegistry reg;
    RegFileError error;
    EXPECT_EQ(ImportRegFile(reg.store(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n", &error),
              ERROR_INVALID_DATA);
    EXPECT_EQ(error.line, 1);
    EXPECT_EQ(error.message,
              "not a registry file: the first line must be \"Windows Registry Editor Version "
              "5.00\"");
    EXPECT_EQ(ImportRegFile(reg.store(), "\n\n", &error), ERROR_INVALID_DATA);
    EXPECT_EQ(
        ImportRegFile(reg.store(), "Windows Registry Editor Version 5.00\n\"x\"=dword:1\n", &error),
        ERROR_INVALID_DATA);
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.message, "a value before the first [key] line");
}

}  // namespace
}  // namespace mirel::registry
