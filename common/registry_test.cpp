/*
 * Checks CRegistry and its class-free form against a registry that lasts for one test. Each test
 * declares its TempRegistry before the first registry call, writes values through the accessor and
 * reads them back, so the written type and byte count decide what a read may return. Sizes sit on
 * both sides of a limit: the path, the caller's buffer, the four bytes of a number and the
 * enumeration's scratch area. Two tests also capture standard error; there the program name is
 * state of the whole process, so they set it back to nullptr before they end.
 */
#include "common/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/win32/registry_test_support.h"

namespace {

using mirel::registry::TempRegistry;

// A base several keys deep that no test creates by hand: the first write below it makes the
// missing keys.
constexpr const char* kBase = "System\\CurrentControlSet\\Control\\Class\\{X}\\0000";

// Joining of base and subkey, the 256-byte path limit, and the base path's copy in and out.
TEST(CRegistry, KeyPathIsBaseThenSubkey) {
    TempRegistry reg;
    CRegistry r(HKEY_LOCAL_MACHINE, "Software\\A");
    ASSERT_TRUE(r.WriteDword("V", 1, "Config\\General"));
    ASSERT_TRUE(r.WriteDword("V", 2, nullptr));
    // Overwrites the 2 written through nullptr, which is why the read without a subkey further
    // down gives 3.
    ASSERT_TRUE(r.WriteDword("V", 3, ""));  // an empty subkey is none
    HKEY key;
    // Opened through the platform call with the full path spelled out, so that a wrong join cannot
    // hide behind an accessor that writes and reads by the same mistake.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\A\\Config\\General", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Key names match without regard to case.
    EXPECT_EQ(r.ReadDword("V", "config\\GENERAL"), 1u);
    EXPECT_EQ(r.ReadDword("V"), 3u);

    // Without a base path the subkey is the whole path; without either, the root.
    CRegistry bare(HKEY_LOCAL_MACHINE, nullptr);
    EXPECT_EQ(bare.ReadDword("V", "Software\\A"), 3u);
    ASSERT_TRUE(bare.WriteDword("AtRoot", 4));
    EXPECT_EQ(bare.ReadDword("AtRoot"), 4u);

    // A path that does not fit 256 bytes is not opened: reads give the
    // default, writes fail.
    std::string base(250, 'b');
    CRegistry deep(HKEY_LOCAL_MACHINE, base.c_str());
    EXPECT_TRUE(deep.WriteDword("X", 1, "abcd"));  // 250 + 1 + 4 + 1 = 256: fits
    EXPECT_EQ(deep.ReadDwordDefault("X", 9, "abcd"), 1u);
    EXPECT_FALSE(deep.WriteDword("X", 1, "abcde"));
    // The write just above failed and the path is one byte too long (250 + 1 + 5 + 1 = 257), so
    // the default 9 comes back, not the 1 stored under "abcd".
    EXPECT_EQ(deep.ReadDwordDefault("X", 9, "abcde"), 9u);

    char path[8];
    EXPECT_FALSE(r.GetBasePath(path, sizeof path));  // "Software\A" needs 11
    char fits[11];
    ASSERT_TRUE(r.GetBasePath(fits, sizeof fits));
    EXPECT_STREQ(fits, "Software\\A");
    // After nullptr the base is empty and needs one byte, so the 8-byte buffer that was too small
    // above now suffices.
    ASSERT_TRUE(r.SetBasePath(nullptr));
    ASSERT_TRUE(r.GetBasePath(path, sizeof path));
    EXPECT_STREQ(path, "");
    EXPECT_EQ(r.GetRoot(), HKEY_LOCAL_MACHINE);
}

// Every way a number read can miss gives 55, a value that is stored nowhere, so a default cannot
// be mistaken for data.
TEST(CRegistry, DwordReadsFallBackToTheDefault) {
    TempRegistry reg;
    CRegistry r(HKEY_LOCAL_MACHINE, kBase);
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Low byte first: 34 12 with two zero bytes added reads as 0x1234. That it was written as
    // binary does not matter, as the type is not checked.
    const BYTE two[2] = {0x34, 0x12};
    ASSERT_TRUE(r.WriteBinary("Eight", eight, 8, "Config\\General"));
    ASSERT_TRUE(r.WriteBinary("Two", two, 2, "Config\\General"));
    ASSERT_TRUE(r.WriteDword("OffhookTime", 700, "Config\\General"));
    struct Case {
        const char* name;
        const char* subkey;
        DWORD expected;
    } cases[] = {
        {"OffhookTime", "Config\\General", 700},
        {"Missing", "Config\\General", 55},
        {"OffhookTime", "Config\\Missing", 55},
        {"Eight", "Config\\General", 55},  // does not fit 4 bytes
        {"Two", "Config\\General", 0x1234},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.ReadDwordDefault(c.name, 55, c.subkey), c.expected) << c.name;
    }
    EXPECT_EQ(r.ReadDword("Missing", "Config\\General"), 0u);
    // Has neither root nor base, so no key can be opened and the default is returned.
    CRegistry no_root;
    EXPECT_EQ(no_root.ReadDwordDefault("OffhookTime", 55, "Config\\General"), 55u);
}

TEST(CRegistry, ANumberStoredAsTextIsSaidOnceByAProgramThatSaysItsProblems) {
    TempRegistry reg;
    CRegistry r(HKEY_LOCAL_MACHINE, "Software\\Quarnel\\Ostrel");
    // The count 2 covers the character and its terminator; what triggers the message is the type
    // REG_SZ.
    ASSERT_TRUE(r.WriteString("DebugType", "2", 2));
    ASSERT_TRUE(r.WriteDword("DebugLevel", 1));
    const std::string said =
        "Prog: the registry's DebugType (HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel) is "
        "text (REG_SZ), not a number (REG_DWORD): set it as \"DebugType\"=dword:N\n";
    // A library (no program named) says nothing; a program once, whatever
    // the number of reads; a value stored as a number is never said.
    testing::internal::CaptureStderr();
    // Read before a program is named: it must print nothing and also not use up the one time the
    // line may be said, as the next read still has to say it.
    r.ReadDwordDefault("DebugType", 0);
    RegistrySayProblemsAs("Prog");
    r.ReadDwordDefault("DebugType", 0);
    r.ReadDword("DebugType");
    r.ReadDword("DebugLevel");
    RegistrySayProblemsAs(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
    EXPECT_EQ(RegistryTypeWords(REG_MULTI_SZ), "a list of texts (REG_MULTI_SZ)");
    EXPECT_EQ(RegistryTypeWords(99), "of type 99");
}

// The registry's file removed while the program runs: its writes still
// succeed (into the file that is gone, which the other programs that have it
// open share), and a program that says its problems says once that they
// cannot be kept.
TEST(CRegistry, WritesIntoARemovedRegistryAreSaidOnce) {
    // The message holds this registry's own path, so a line said for another registry in the same
    // process does not suppress it.
    TempRegistry reg;
    CRegistry r(HKEY_LOCAL_MACHINE, kBase);
    const std::string said =
        "Prog: the registry " + reg.path() +
        " was removed (or another file put in its place) while this program ran: the settings "
        "it writes cannot be kept, and are lost when the programs end; end vadov, the monitor "
        "and the agent, and start them again on a registry that is there\n";
    testing::internal::CaptureStderr();
    RegistrySayProblemsAs("Prog");
    ASSERT_TRUE(r.WriteDword("OffhookTime", 700, "Config\\General"));
    // Only the name goes away; a file that is still open lives on under Linux until its last
    // descriptor is closed, which lets the later writes succeed.
    ASSERT_EQ(unlink(reg.path().c_str()), 0);
    RegistrySayProblemsAs(nullptr);
    EXPECT_TRUE(r.WriteDword("OffhookTime", 701, "Config\\General"));  // a library: nothing
    RegistrySayProblemsAs("Prog");
    EXPECT_TRUE(r.WriteDword("OffhookTime", 702, "Config\\General"));
    // Deleting counts as a write here: this call, the write before it and the one after it share a
    // single line of output.
    EXPECT_TRUE(r.DeleteValue("OffhookTime", "Config\\General"));
    EXPECT_TRUE(r.WriteString("SendKey", "*", 1, "Config\\General"));
    RegistrySayProblemsAs(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
}

// Each case reads into a buffer filled with 'x', to see the result, the zeroing and the buffer's
// end at once.
TEST(CRegistry, StringReadsAlwaysGiveTerminatedText) {
    TempRegistry reg;
    CRegistry r(HKEY_LOCAL_MACHINE, kBase);
    // As the settings accessor writes: the characters without the terminator.
    ASSERT_TRUE(r.WriteString("SendKey", "*", 1, "Config\\General"));
    ASSERT_TRUE(r.WriteString("Hold", "#1", 2, "Config\\General"));
    ASSERT_TRUE(r.WriteString("Dialog", "#1", 3, "Config\\General"));  // with it
    ASSERT_TRUE(r.WriteString("Empty", "", 0, "Config\\General"));
    DWORD type = 0, size = 0;
    ASSERT_TRUE(r.QueryValueInfo("Hold", &type, &size, "Config\\General"));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 2u);  // stored without the terminator

    // Result is the stored byte count, not the text's length: "#1" gives 2 when stored bare and 3
    // when stored with its terminator.
    struct Case {
        const char* name;
        DWORD buffer;
        DWORD result;
        const char* text;
    } cases[] = {
        {"SendKey", 260, 1, "*"}, {"Hold", 260, 2, "#1"}, {"Hold", 3, 2, "#1"},
        {"Hold", 2, 0, ""},  // exactly the buffer, no room for the terminator
        {"Hold", 1, 0, ""},  // longer than the buffer
        {"Dialog", 3, 3, "#1"},   {"Dialog", 2, 0, ""},   {"Empty", 4, 0, ""},
        {"Missing", 4, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.buffer));
        // One byte more than the largest size passed (260), so that there is always a byte behind
        // the buffer to check.
        char buffer[261];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(r.ReadString(c.name, buffer, c.buffer, "Config\\General"), c.result);
        EXPECT_STREQ(buffer, c.text);
        for (DWORD i = 0; i < c.buffer; ++i) {
            if (i >= strlen(c.text)) {
                EXPECT_EQ(buffer[i], '\0') << i;  // zeroed
            }
        }
        EXPECT_EQ(buffer[c.buffer], 'x');  // nothing past the buffer
    }

    // Binary data may fill the buffer exactly.
    const BYTE type8[8] = {0, 0, 0, 0xC0, 0x8D, 0, 0, 0};
    ASSERT_TRUE(r.WriteBinary("SoftPhoneType", type8, 8, "Config\\General"));
    BYTE out[8];
    EXPECT_EQ(r.ReadBinary("SoftPhoneType", out, 8, "Config\\General"), 8u);
    EXPECT_EQ(memcmp(out, type8, 8), 0);
    EXPECT_EQ(r.ReadBinary("SoftPhoneType", out, 7, "Config\\General"), 0u);
    // The read before left 0xC0 in out[3], so a zero there shows that the failed read cleared the
    // buffer.
    EXPECT_EQ(out[0] | out[3] | out[6], 0);
    // A null pointer with a byte count above 0 is refused.
    EXPECT_FALSE(r.WriteString("Bad", nullptr, 3, "Config\\General"));
}

// Indexes count from 0, and a deletion succeeds once: the repeated one returns FALSE.
TEST(CRegistry, EnumerationDeletionAndCreation) {
    TempRegistry reg;
    CRegistry r(HKEY_LOCAL_MACHINE, kBase);
    EXPECT_EQ(r.CreateKey("Config\\IVR\\Pstn"), 0u);
    EXPECT_EQ(r.CreateKey("Config\\IVR\\Voip"), 0u);
    ASSERT_TRUE(r.WriteDword("Mode", 1, "Config\\IVR"));
    // Six bytes with the literal's own terminator: "a" and "bc", each ended by a zero, then the
    // zero that ends the list.
    const char multi[] = "a\0bc\0";
    ASSERT_TRUE(r.WriteMultiString("List", multi, 6, "Config\\IVR"));
    // One byte over kEnumDataSize, to make the enumeration fail at a value that exists.
    BYTE big[257] = {};
    ASSERT_TRUE(r.WriteBinary("Big", big, sizeof big, "Config\\IVR"));

    char name[16];
    ASSERT_TRUE(r.EnumSubKey(name, sizeof name, 0, "Config\\IVR"));
    EXPECT_STREQ(name, "Pstn");
    ASSERT_TRUE(r.EnumSubKey(name, sizeof name, 1, "Config\\IVR"));
    EXPECT_STREQ(name, "Voip");
    EXPECT_FALSE(r.EnumSubKey(name, sizeof name, 2, "Config\\IVR"));
    EXPECT_FALSE(r.EnumSubKey(name, 4, 0, "Config\\IVR"));  // "Pstn" needs 5
    EXPECT_STREQ(name, "");

    // Values come in the order they were written here, "Mode" before "List", not by name.
    ASSERT_TRUE(r.EnumValue(name, sizeof name, 0, "Config\\IVR"));
    EXPECT_STREQ(name, "Mode");
    ASSERT_TRUE(r.EnumValue(name, sizeof name, 1, "Config\\IVR"));
    EXPECT_STREQ(name, "List");
    EXPECT_FALSE(r.EnumValue(name, sizeof name, 2, "Config\\IVR"));  // 257 bytes of data
    // No value has this index. The result is the same FALSE as for the oversized value at index 2,
    // so FALSE alone does not prove the end of the list.
    EXPECT_FALSE(r.EnumValue(name, sizeof name, 3, "Config\\IVR"));

    DWORD type = 0, size = 0;
    ASSERT_TRUE(r.QueryValueInfo("List", &type, &size, "Config\\IVR"));
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(size, 6u);
    // Both out pointers may be null, which makes the call a plain test for existence.
    EXPECT_TRUE(r.QueryValueInfo("List", nullptr, nullptr, "Config\\IVR"));
    EXPECT_FALSE(r.QueryValueInfo("Nope", &type, &size, "Config\\IVR"));

    EXPECT_TRUE(r.DeleteValue("Mode", "Config\\IVR"));
    EXPECT_FALSE(r.DeleteValue("Mode", "Config\\IVR"));
    EXPECT_FALSE(r.DeleteKey("IVR", "Config"));  // it has subkeys
    EXPECT_TRUE(r.DeleteKey("Pstn", "Config\\IVR"));
    EXPECT_FALSE(r.DeleteKey("Pstn", "Config\\IVR"));
    // Without a key name nothing is deleted, not even the parent key.
    EXPECT_FALSE(r.DeleteKey(nullptr, "Config\\IVR"));
}

// The handle is a CRegistry pointer that the caller owns: it gets its root and base before use and
// goes back through RegistryFree.
TEST(CRegistry, FormWithoutClasses) {
    TempRegistry reg;
    HREGISTRY r = RegistryCreate();
    ASSERT_NE(r, nullptr);
    RegistrySetRoot(r, HKEY_CURRENT_USER);
    ASSERT_TRUE(RegistrySetBasePath(r, "Software\\Mirel"));
    EXPECT_EQ(RegistryGetRoot(r), HKEY_CURRENT_USER);
    // 8 is the seven characters and the terminator, so the read below returns 8 too.
    ASSERT_TRUE(RegistryWriteString(r, "DebugFile", "log.txt", 8, "Log"));
    char text[16];
    EXPECT_EQ(RegistryReadString(r, "DebugFile", text, sizeof text, "Log"), 8u);
    EXPECT_STREQ(text, "log.txt");
    EXPECT_EQ(RegistryReadDwordDefault(r, "DebugType", 3, "Log"), 3u);
    RegistryFree(r);
}

}  // namespace
