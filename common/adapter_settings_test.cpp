/*
 * Tests the table of adapter settings and the functions that read and write registry values
 * through it. One test imports the shipped settings file and walks the resulting keys against the
 * table, one checks the rows and lookups themselves, and the others store values and read them
 * back, including values of the wrong size. Tests that touch the registry declare their
 * TempRegistry first, so CRegistry objects opened later are destroyed before it.
 */
#include "common/adapter_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "common/registry.h"
#include "platform/win32/reg_file.h"
#include "platform/win32/registry_test_support.h"

namespace {

using mirel::registry::TempRegistry;

constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\{X}\\0000";

// The readers field is a bit mask, so one of the three driver bits is enough, whatever other
// readers the row has.
bool IsDriverValue(const AdapterSetting& row) {
    return (row.readers & (kByDriver | kByDriverFull | kByDriverStart)) != 0;
}

// Every value below key (recursively) is a row of the table, stored in its
// type at its size; returns the rows seen.
void CheckKey(CRegistry& reg, const std::string& subkey, std::set<const AdapterSetting*>* seen) {
    // The registry calls below take null for the key itself, while the table lookup takes the
    // empty string.
    const char* sk = subkey.empty() ? nullptr : subkey.c_str();
    char name[256];
    // Values are addressed by index until EnumValue fails, so the loop must not add or delete
    // values under the key.
    for (DWORD i = 0; reg.EnumValue(name, sizeof name, i, sk); ++i) {
        SCOPED_TRACE("[" + subkey + "] " + name);
        const AdapterSetting* row = FindAdapterSetting(subkey, name);
        // A fatal assertion in a helper returns from this call only: the remaining values and
        // subkeys of this key go unchecked, but the calling level carries on.
        ASSERT_NE(row, nullptr) << "a value the settings table does not know";
        seen->insert(row);
        DWORD type = 0;
        DWORD size = 0;
        ASSERT_TRUE(reg.QueryValueInfo(name, &type, &size, sk));
        // These four bytes may come from a file as either type, although WriteSettingFloat stores
        // them as REG_BINARY.
        if (row->type == AdapterSettingType::kFloatBits) {
            EXPECT_TRUE(type == REG_BINARY || type == REG_DWORD);
        } else {
            EXPECT_EQ(type, AdapterSettingRegType(row->type));
        }
        if (row->type == AdapterSettingType::kString) {
            EXPECT_LE(size, row->size + 1);  // a file's text carries its terminator
        } else {
            // Other types must match exactly, whereas a string only has an upper limit: with a row
            // size of 64, up to 65 stored bytes pass.
            EXPECT_EQ(size, row->size);
        }
    }
    // The first level passes the bare name, so paths have no leading backslash and match the
    // table's form, such as Config\General. The recursive call has its own name buffer, so this
    // one is still intact afterwards.
    for (DWORD i = 0; reg.EnumSubKey(name, sizeof name, i, sk); ++i) {
        CheckKey(reg, subkey.empty() ? name : subkey + "\\" + name, seen);
    }
}

TEST(AdapterSettings, ShippedSettingsFileFollowsTheTable) {
    TempRegistry temp;
    const char* source = std::getenv("MIREL_SOURCE_DIR");
    // The variable must be set in the test's environment. Stopping here also keeps a null pointer
    // out of the std::string constructor below.
    ASSERT_NE(source, nullptr);
    const std::string content = ReadAll(std::string(source) + "/config/default-settings.reg");
    ASSERT_FALSE(content.empty());
    mirel::registry::RegFileError error;
    ASSERT_EQ(mirel::registry::ImportRegFile(temp.store(), content, &error), ERROR_SUCCESS)
        << error.line << ": " << error.message;

    CRegistry reg(HKEY_LOCAL_MACHINE, kFirstAdapterSoftwareKey);
    // Rows are remembered by address. This works because FindAdapterSetting returns a pointer into
    // the same table that AdapterSettings() gives by reference.
    std::set<const AdapterSetting*> seen;
    CheckKey(reg, "", &seen);
    // The file ships every value the driver reads.
    for (const AdapterSetting& row : AdapterSettings()) {
        // Rows without a driver bit may be missing from the file; CheckKey still checks them when
        // they are there.
        if (IsDriverValue(row)) {
            EXPECT_TRUE(seen.count(&row)) << row.subkey << "\\" << row.name;
        }
    }
}

TEST(AdapterSettings, TableRowsAreConsistent) {
    std::set<std::string> ids;
    for (const AdapterSetting& row : AdapterSettings()) {
        SCOPED_TRACE(row.id);
        // The insert reports false for an ID already in the set, so a duplicate fails at its
        // second row.
        EXPECT_TRUE(ids.insert(row.id).second);
        // Comparing addresses also catches two rows with the same subkey and name, since the
        // lookup can return only one of them.
        EXPECT_EQ(FindAdapterSetting(row.subkey, row.name), &row);
        switch (row.type) {
            case AdapterSettingType::kString:
                EXPECT_GE(row.size, 2u);
                break;
            case AdapterSettingType::kSoftPhoneType:
                EXPECT_EQ(row.size, 8u);
                break;
            default:
                EXPECT_EQ(row.size, 4u);
        }
    }
    // Lookups ignore case as the registry does.
    EXPECT_EQ(FindAdapterSetting("config\\ivr\\PSTN", "mode"),
              &GetAdapterSetting(AdapterSettingId::PstnMode));
    EXPECT_EQ(FindAdapterSetting("Config\\General", "NoSuchValue"), nullptr);
    // The row's subkey is appended after a backslash. A row stored directly in the adapter key,
    // like ProductName below, adds nothing, not even a trailing backslash.
    EXPECT_EQ(AdapterSettingPath("K", GetAdapterSetting(AdapterSettingId::VoipPhoneNumber)),
              "K\\Config\\IVR\\Voip");
    EXPECT_EQ(AdapterSettingPath("K", GetAdapterSetting(AdapterSettingId::ProductName)), "K");
}

// Every row round-trips through the readers and writers at its type and size.
TEST(AdapterSettings, EveryValueRoundTripsAtItsTypeAndSize) {
    TempRegistry temp;
    for (size_t i = 0; i < AdapterSettings().size(); ++i) {
        // The enum and the table must keep the same order, because the value of an ID is used as
        // the index of its row.
        const auto id = static_cast<AdapterSettingId>(i);
        const AdapterSetting& row = AdapterSettings()[i];
        SCOPED_TRACE(row.id);
        switch (row.type) {
            case AdapterSettingType::kDword:
            case AdapterSettingType::kFlag:
            case AdapterSettingType::kFlag01: {
                // Nothing has been written for this row yet, so the read must give the table's
                // default.
                EXPECT_EQ(ReadSettingDword(kKey, id), row.defaultDword);
                // Each row gets its own number, so a value landing under another row's name would
                // show: index 3 writes 0x80000004. The high bit is set and flags get the same
                // treatment, so they too must come back unreduced, not as 0 or 1.
                ASSERT_TRUE(WriteSettingDword(kKey, id, 0x80000001u + static_cast<DWORD>(i)));
                EXPECT_EQ(ReadSettingDword(kKey, id), 0x80000001u + i);
                break;
            }
            case AdapterSettingType::kString: {
                std::string text;
                // A false result still fills the text, with the row's default.
                EXPECT_FALSE(ReadSettingText(kKey, id, &text));
                EXPECT_EQ(text, row.defaultText);
                // Exactly row.size characters, the longest text that must still be read. The
                // letter follows the index, so row 27 uses 'b'.
                const std::string full(row.size, 'a' + static_cast<char>(i % 26));
                ASSERT_TRUE(WriteSettingText(kKey, id, full));
                ASSERT_TRUE(ReadSettingText(kKey, id, &text));
                EXPECT_EQ(text, full);
                // The writer accepts the overlong text. It is the reader that rejects it and falls
                // back to the default.
                ASSERT_TRUE(WriteSettingText(kKey, id, full + "b"));  // one too many
                EXPECT_FALSE(ReadSettingText(kKey, id, &text));
                EXPECT_EQ(text, row.defaultText);
                // A stored empty string counts as present: the read succeeds and does not give the
                // default.
                ASSERT_TRUE(WriteSettingText(kKey, id, ""));
                ASSERT_TRUE(ReadSettingText(kKey, id, &text));
                EXPECT_EQ(text, "");
                break;
            }
            case AdapterSettingType::kFloat:
            case AdapterSettingType::kFloatBits: {
                EXPECT_EQ(ReadSettingFloat(kKey, id), 0.0f);
                // -55.25 has an exact binary form, so comparing with equality is sound here.
                ASSERT_TRUE(WriteSettingFloat(kKey, id, -55.25f));
                EXPECT_EQ(ReadSettingFloat(kKey, id), -55.25f);
                DWORD type = 0;
                DWORD size = 0;
                CRegistry reg(HKEY_LOCAL_MACHINE, kKey);
                // Looks at the raw value beneath the readers: both float types are written as four
                // bytes of REG_BINARY.
                ASSERT_TRUE(reg.QueryValueInfo(row.name, &type, &size, row.subkey));
                EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
                EXPECT_EQ(size, 4u);
                break;
            }
            case AdapterSettingType::kSoftPhoneType: {
                BYTE out[8];
                // The result is the number of bytes read, so 0 means absent.
                EXPECT_EQ(ReadSettingBytes(kKey, id, out, 8), 0u);
                const BYTE raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                ASSERT_TRUE(WriteSettingBytes(kKey, id, raw, 8));
                EXPECT_EQ(ReadSettingBytes(kKey, id, out, 8), 8u);
                EXPECT_EQ(std::memcmp(out, raw, 8), 0);
                break;
            }
        }
    }
}

TEST(AdapterSettings, WrongSizesAndMissingKeyReadAsAbsent) {
    TempRegistry temp;
    CRegistry reg(HKEY_LOCAL_MACHINE, kKey);
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const BYTE two[2] = {0x34, 0x12};
    // Three values of the wrong size: eight bytes for a DWORD, two for a DWORD and eight for a
    // float.
    ASSERT_TRUE(reg.WriteBinary("DontStartDiskSpaceThreshold", eight, 8, "Recorder"));
    ASSERT_TRUE(reg.WriteBinary("AutomationMode", two, 2, "Recorder"));
    ASSERT_TRUE(reg.WriteBinary("PlaybackAttenuation", eight, 8, "Config\\General"));
    // A DWORD longer than 4 bytes gives the default, a shorter one is taken
    // whatever its type.
    EXPECT_EQ(ReadSettingDword(kKey, AdapterSettingId::DontStartDiskSpaceThreshold), 20000000u);
    // The bytes 34 12 are taken as little-endian with the missing upper ones zero, which gives
    // 0x1234.
    EXPECT_EQ(ReadSettingDword(kKey, AdapterSettingId::AutomationMode), 0x1234u);
    EXPECT_EQ(ReadSettingFloat(kKey, AdapterSettingId::PlaybackAttenuation), 0.0f);
    // A text stored with its terminator reads the same.
    ASSERT_TRUE(reg.WriteString("Directory", "C:\\Rec", 7, "Recorder"));
    std::string text;
    // Seven bytes were stored, six characters and the terminator, and the terminator must not end
    // up in the text.
    ASSERT_TRUE(ReadSettingText(kKey, AdapterSettingId::Directory, &text));
    EXPECT_EQ(text, "C:\\Rec");
    // No adapter key: the readers' defaults, nothing stored.
    EXPECT_EQ(ReadSettingDword("", AdapterSettingId::DisableStandbyOnCFWActive), 1u);
    // A null key behaves like an empty one. The text still holds the directory from above, so the
    // next check also shows that it is overwritten.
    EXPECT_FALSE(ReadSettingText(nullptr, AdapterSettingId::AudioDeviceName, &text));
    EXPECT_EQ(text, "Mirel Virtual Audio Device");
    EXPECT_FALSE(WriteSettingDword("", AdapterSettingId::TimeOut, 5));
    // The value is absent, so the caller's own fallback of 2 is returned.
    EXPECT_EQ(ReadSettingDwordOr(kKey, AdapterSettingId::PstnTrigger, 2), 2u);
}

// SoftPhoneType as its readers take it (at most 8 bytes of any type, zeros
// after what is stored): sound, or what is wrong with it.
TEST(AdapterSettings, SoftPhoneTypeProblems) {
    TempRegistry temp;
    CRegistry reg(HKEY_LOCAL_MACHINE, kKey);
    const char* general = "Config\\General";
    // One stored value and the exact message expected for it; an empty message means sound. A
    // short value is not wrong merely for being short: the five-byte case passes once zeros are
    // added, while the four-byte case is reported by its length.
    struct Case {
        std::vector<BYTE> bytes;  // none: absent
        // REG_SZ selects WriteString below; otherwise the bytes, if there are some, go in as
        // binary.
        DWORD type;
        std::string problem;
    } cases[] = {
        {{}, REG_NONE, ""},
        {{0x00, 0x54, 0x40, 0x54, 0x7f, 0, 0, 0}, REG_BINARY, ""},  // the shipped value
        {{0x00, 0x54, 0x40, 0x54, 0x7f}, REG_BINARY, ""},           // its zeros left out
        {{0, 0, 0, 0, 0, 0, 0, 0}, REG_BINARY, ""},                 // none chosen
        {{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0},
         REG_BINARY,
         "is damaged: its check byte does not match its value (hex:ff,ff,ff,ff,00,00,00,00)"},
        {{0x00, 0x54, 0x40, 0x54, 0x7f, 0, 1, 0},
         REG_BINARY,
         "is damaged: its check byte does not match its value (hex:00,54,40,54,7f,00,01,00)"},
        {{'S', 'K', 'Y', 'P', 'E', 0}, REG_SZ, "is text (REG_SZ), not 8 bytes (REG_BINARY)"},
        {{0x00, 0x54, 0x40, 0x54, 0x7f, 0, 0, 0, 0}, REG_BINARY, "holds 9 bytes, not 8"},
        {{1, 2, 3, 4}, REG_BINARY, "holds 4 bytes, not 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        // Removes what the previous case stored, so that a case without bytes really finds the
        // value absent. The result is ignored because on the first pass there is nothing to
        // delete.
        reg.DeleteValue("SoftPhoneType", general);
        if (c.type == REG_SZ) {
            ASSERT_TRUE(reg.WriteString("SoftPhoneType",
                                        reinterpret_cast<const char*>(c.bytes.data()),
                                        static_cast<DWORD>(c.bytes.size()), general));
        } else if (!c.bytes.empty()) {
            ASSERT_TRUE(reg.WriteBinary("SoftPhoneType", c.bytes.data(),
                                        static_cast<DWORD>(c.bytes.size()), general));
        }
        EXPECT_EQ(SoftPhoneTypeProblem(kKey), c.problem);
    }
    // Without an adapter key there is no value to complain about.
    EXPECT_EQ(SoftPhoneTypeProblem(""), "");
}

}  // namespace
