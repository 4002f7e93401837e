/*
 * Exercises the narrow registry calls against a temporary store, checking result codes together
 * with the sizes, types and bytes handed back. Each test builds a TempRegistry before its first
 * registry call, because that object closes the process's store and redirects the next open to a
 * fresh file, which it removes at the end of the scope. Keys are made through the narrow calls,
 * and results are read back either the same way or, to see the stored form, through
 * Store::Default(). Both routes reach the same store, so a write on one side is visible on the
 * other.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/registry_test_support.h"
#include "platform/winbase/code_page.h"

namespace {

using mirel::registry::KeyId;
using mirel::registry::RootKey;
using mirel::registry::TempRegistry;
using mirel::registry::ValueData;

// Checks with EXPECT because an ASSERT macro returns without a value and would not compile in a
// function that returns a handle. The caller closes the key.
HKEY CreateKey(const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

// The stored bytes of a value, as the kernel side sees them.
ValueData Stored(const char16_t* path, const char16_t* name) {
    auto* s = mirel::registry::Store::Default();
    KeyId root = 0, key = 0;
    ValueData v;
    // Each step uses the id filled in by the one before: root, then key, then value. The path is
    // relative to the local machine root, and no handle or access right is involved.
    EXPECT_EQ(s->Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
    EXPECT_EQ(s->OpenKey(root, path, &key), ERROR_SUCCESS);
    EXPECT_EQ(s->QueryValue(key, name, &v), ERROR_SUCCESS);
    return v;
}

TEST(Win32Registry, CreateOpenCloseAndAccessRights) {
    TempRegistry reg;
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Mirel\\Config", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The same path in other letter case must find the key made above, so the disposition changes
    // from created to opened.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\MIREL\\config", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    // A write handle cannot read, a read handle cannot write or create.
    DWORD size = 4;
    BYTE data[4];
    // No value "x" exists, yet the answer is ERROR_ACCESS_DENIED and not ERROR_FILE_NOT_FOUND: the
    // handle's right is checked before the value is looked up.
    EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, data, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // closed handles are refused
    EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, data, &size), ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Mirel", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // "New" does not exist, so this call would have to create it, and that needs a right on the
    // parent which KEY_READ lacks. Asking for KEY_ALL_ACCESS on the new key does not make up for
    // it.
    EXPECT_EQ(RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    // Opening an existing subkey needs no right on the parent.
    EXPECT_EQ(RegCreateKeyExA(key, "Config", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    RegCloseKey(key);

    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Mirel", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);  // each root is its own tree
    // A number that is neither a predefined root nor an opened key must be refused, even with an
    // empty subkey path.
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(uintptr_t{0x7777}), "", 0, KEY_READ, &key),
              ERROR_INVALID_HANDLE);
    // A predefined root was not opened by a call, but closing it still succeeds.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(Win32Registry, QueryValueSizesAndShortBuffers) {
    TempRegistry reg;
    HKEY key = CreateKey("Software\\Q");
    DWORD dw = 0x11223344;
    ASSERT_EQ(RegSetValueExA(key, "Dword", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4),
              ERROR_SUCCESS);
    // The size passed decides whether the terminator is stored: 4 bytes of "abc" include it, while
    // the 3 bytes of "NoNul" below do not. The queries must later report 4 and 3, with no
    // terminator added or dropped.
    ASSERT_EQ(RegSetValueExA(key, "WithNul", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "NoNul", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3),
              ERROR_SUCCESS);
    // Null data is accepted when the size is 0; the value then exists with its type and no bytes.
    ASSERT_EQ(RegSetValueExA(key, "Empty", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);

    struct Case {
        const char* name;
        DWORD buffer;  // size offered; ~0u: no buffer, size query only
        LONG_W result;
        DWORD size_after;
        // Expected type after the call. 0xEEEE is the preset from the loop, so the "Missing" row
        // demands that a failed lookup leaves the type, and likewise the offered size of 16, as
        // they were.
        DWORD type;
    } cases[] = {
        {"Dword", ~0u, ERROR_SUCCESS, 4, REG_DWORD},
        {"Dword", 3, ERROR_MORE_DATA, 4, REG_DWORD},
        {"Dword", 4, ERROR_SUCCESS, 4, REG_DWORD},
        {"Dword", 16, ERROR_SUCCESS, 4, REG_DWORD},
        {"WithNul", ~0u, ERROR_SUCCESS, 4, REG_SZ},
        {"WithNul", 3, ERROR_MORE_DATA, 4, REG_SZ},
        {"WithNul", 4, ERROR_SUCCESS, 4, REG_SZ},
        {"NoNul", 2, ERROR_MORE_DATA, 3, REG_SZ},
        {"NoNul", 3, ERROR_SUCCESS, 3, REG_SZ},
        {"Empty", 0, ERROR_SUCCESS, 0, REG_SZ},
        {"Missing", 16, ERROR_FILE_NOT_FOUND, 16, 0xEEEE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " buffer " + std::to_string(c.buffer));
        BYTE buffer[16];
        // The fill pattern makes untouched bytes recognisable in the two checks below.
        memset(buffer, 0xCC, sizeof buffer);
        DWORD type = 0xEEEE;
        // A size query passes a null buffer with size 0. It must still succeed, since a short size
        // counts as ERROR_MORE_DATA when there is a buffer to fill.
        DWORD size = c.buffer == ~0u ? 0 : c.buffer;
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, c.buffer == ~0u ? nullptr : buffer,
                                   &size),
                  c.result);
        EXPECT_EQ(size, c.size_after);
        EXPECT_EQ(type, c.type);
        if (c.result == ERROR_MORE_DATA) {
            EXPECT_EQ(buffer[0], 0xCC);  // nothing copied
        }
        if (c.result == ERROR_SUCCESS && c.buffer != ~0u) {
            // The index stays inside the 16 bytes because the successful rows return at most 4.
            // For "Empty" it is 0, so not even a terminator may be written.
            EXPECT_EQ(buffer[c.size_after], 0xCC);  // nothing written past the value
        }
    }
    BYTE b[4];
    // A buffer without a size pointer leaves its length unknown, so the call is refused.
    EXPECT_EQ(RegQueryValueExA(key, "Dword", nullptr, nullptr, b, nullptr),
              ERROR_INVALID_PARAMETER);
    DWORD got = 0, size = 4;
    ASSERT_EQ(
        RegQueryValueExA(key, "dword", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(got, dw);
    RegCloseKey(key);
}

TEST(Win32Registry, NarrowStringsAreStoredAsUtf16InCodePage1252) {
    TempRegistry reg;
    HKEY key = CreateKey("Software\\Text");
    // "Café €5" in code page 1252, without and with its terminator.
    const char text[] =
        "Caf\xE9 \x80"
        "5";
    // Seven bytes: C, a, f, \xE9, the space, \x80 and 5. The literal is split because the 5 would
    // otherwise be read as another digit of the hex escape.
    ASSERT_EQ(RegSetValueExA(key, "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 7),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExA(key, "Terminated", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text), 8),
        ERROR_SUCCESS);
    const char multi[] = "a\0b\xFF\0";  // with the final terminator: 6 bytes
    ASSERT_EQ(
        RegSetValueExA(key, "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), 6),
        ERROR_SUCCESS);
    // Binary data is not converted.
    ASSERT_EQ(RegSetValueExA(key, "Raw", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text), 7),
              ERROR_SUCCESS);

    // Byte 0xE9 becomes U+00E9, but 0x80 becomes U+20AC, which shows that the code page is applied
    // and bytes are not merely widened. Seven characters give 14 stored bytes.
    std::vector<uint8_t> bare = mirel::win32::Utf16ToLeBytes(u"Caf\u00E9 \u20AC5");
    EXPECT_EQ(Stored(u"Software\\Text", u"Bare").data, bare);
    // The eighth narrow byte, the terminator, adds one more UTF-16 unit of two zero bytes.
    bare.insert(bare.end(), {0, 0});
    EXPECT_EQ(Stored(u"Software\\Text", u"Terminated").data, bare);
    // The explicit length of 6 is needed because the string contains zeros, and without it the
    // constructor would stop after the "a".
    EXPECT_EQ(Stored(u"Software\\Text", u"Multi").data,
              mirel::win32::Utf16ToLeBytes(std::u16string(u"a\0b\u00FF\0\0", 6)));
    // Still 7 bytes and not 14, although the input is the same text as in "Bare".
    EXPECT_EQ(Stored(u"Software\\Text", u"Raw").data.size(), 7u);

    char out[16] = {};
    DWORD size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(key, "Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::string(out, 7), std::string(text, 7));

    // A character the code page lacks reads as '?'; names convert the same way.
    auto* s = mirel::registry::Store::Default();
    KeyId root, k;
    s->Root(RootKey::kLocalMachine, &root);
    s->OpenKey(root, u"Software\\Text", &k);
    // Three units, the last being the terminator, so 6 stored bytes must read back as 3 narrow
    // ones.
    auto wide = mirel::win32::Utf16ToLeBytes(std::u16string(u"\u4E2D\u00E9\0", 3));
    ASSERT_EQ(s->SetValue(k, u"Na\u00EFve", REG_SZ, wide.data(), wide.size()), ERROR_SUCCESS);
    // The size is both input and output: the query above left 7 in it, so the full buffer size has
    // to be set again.
    size = sizeof out;
    ASSERT_EQ(
        RegQueryValueExA(key, "Na\xEFve", nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(out, "?\xE9");
    RegCloseKey(key);
}

TEST(Win32Registry, EnumerateValuesAndKeys) {
    TempRegistry reg;
    HKEY key = CreateKey("Software\\Enum");
    DWORD v = 5;
    RegSetValueExA(key, "Alpha", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    RegSetValueExA(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6);
    HKEY sub;
    // Created in reverse alphabetical order on purpose: the checks below expect "Middle" at index
    // 0 and "Zed" at index 1, so creation order must not show through.
    for (const char* name : {"Zed", "Middle"}) {
        ASSERT_EQ(RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(sub);
    }

    char name[16];
    DWORD cch = 5;  // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumValueA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    cch = 6;
    DWORD type = 0, size = 0;
    // With a null data pointer the call still returns the type and the data size next to the name,
    // as a size query does.
    ASSERT_EQ(RegEnumValueA(key, 0, name, &cch, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(cch, 5u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    BYTE data[4];
    cch = sizeof name;
    size = sizeof data;
    // Here the name fits and the data does not: "hello" with its terminator needs 6 bytes and the
    // buffer has 4. The size returned is the one needed.
    EXPECT_EQ(RegEnumValueA(key, 1, name, &cch, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    cch = sizeof name;
    // Two values occupy indexes 0 and 1, so index 2 ends the enumeration.
    EXPECT_EQ(RegEnumValueA(key, 2, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    cch = 6;  // "Middle" needs 7
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    cch = 7;
    ASSERT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Middle");
    EXPECT_EQ(cch, 6u);
    cch = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Zed");
    cch = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 2, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // Enumerating subkeys needs its own right.
    HKEY q;
    // KEY_QUERY_VALUE covers reading values but not listing subkeys, so index 0 is denied although
    // a subkey exists there.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Enum", 0, KEY_QUERY_VALUE, &q),
              ERROR_SUCCESS);
    cch = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(q, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    RegCloseKey(q);
    RegCloseKey(key);
}

TEST(Win32Registry, DeleteValuesAndKeys) {
    TempRegistry reg;
    // One call creates the missing parent "Del" along with "Child", which the refused deletion
    // below relies on.
    HKEY key = CreateKey("Software\\Del\\Child");
    DWORD v = 1;
    RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_FILE_NOT_FOUND);
    // "Del" still holds "Child", so it must be refused; the tree has to be removed from the bottom
    // up.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del"), ERROR_ACCESS_DENIED);
    // Deleting works while a handle to the key is still open.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Child"), ERROR_SUCCESS);
    // The open handle is still recognised, so the error is ERROR_KEY_DELETED rather than
    // ERROR_INVALID_HANDLE, and the write must not bring the key back.
    EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Child"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

}  // namespace
