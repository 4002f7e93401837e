/*
 * Runs CMirelDevice against a temporary registry and a test adapter, looking at it from both ends:
 * what its accessors return, and what then lies in the registry or reaches the link. The adapter
 * has to be started before settings can be stored, because until then no adapter key is found. The
 * settings table is expanded a second time here, so a row added to it with both accessors is
 * tested without new code. The command tests need no adapter at all; they attach a recording link
 * and compare the records it was given.
 */
#include "monitor/mirel_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent_settings.h"
#include "common/log_capture.h"
#include "common/registry.h"
#include "common/softphone_type.h"
#include "monitor/monitor_test_support.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/imm_codes.h"

namespace {

using mirel::registry::TempRegistry;
using monitor_testing::kAdapterKey;
using monitor_testing::RecordingLink;
using monitor_testing::TestAdapter;

// The device is built before the adapter starts, so its first lookups fail. What counts is that
// such a failure isn't remembered: later accesses must try again.
TEST(CMirelDevice, KeyIsLookedUpOnEveryAccessUntilFound) {
    TempRegistry temp;
    TestAdapter adapter;  // service not started yet
    LogCapture log;
    CMirelDevice device(0, APM_APP_ID_MONITOR);
    EXPECT_EQ(device.GetAdapterKey(), "");
    // This store is lost for good. The "#" read further down comes from the second SetSendKey, not
    // from this one.
    device.SetSendKey("#");  // dropped: no key
    EXPECT_EQ(device.GetSendKey(), "");
    EXPECT_EQ(device.GetSoftPhoneType(), SOFTPHONE_INDEX_NONE);
    EXPECT_EQ(CMirelDevice::GetAdapterCount(), 0u);

    ASSERT_TRUE(adapter.Start());
    EXPECT_EQ(CMirelDevice::GetAdapterCount(), 1u);
    // No accessor has run on the device since the adapter started, so this store can only succeed
    // if the setter itself looks the key up.
    device.SetSendKey("#");  // the service answers now
    EXPECT_EQ(device.GetAdapterKey(), kAdapterKey);
    EXPECT_EQ(device.GetSendKey(), "#");
    EXPECT_TRUE(log.Has(std::string("Adaptor SW registry key: ") + kAdapterKey));
    EXPECT_FALSE(device.IsInstalled());  // no SoftwareInstallationFolder

    // The adapter gone: a cleared key stays empty; back again: found again.
    adapter.SetPresent(false);
    // The key the device holds is dropped while the adapter is absent, so the next getter has to
    // look it up and fails. The stored value isn't touched, which is why "#" is back below without
    // another store.
    device.ClearAdapterKey();
    EXPECT_EQ(device.GetSendKey(), "");
    adapter.SetPresent(true);
    EXPECT_EQ(device.GetSendKey(), "#");
    // IsInstalled was false above with the key known but this value absent; writing the value is
    // all that changes the answer. The 2 is the length of "/x" without its terminator.
    CRegistry(HKEY_LOCAL_MACHINE, kAdapterKey).WriteString("SoftwareInstallationFolder", "/x", 2);
    EXPECT_TRUE(device.IsInstalled());
}

// Every accessor pair of the table round-trips at its type and size.
TEST(CMirelDevice, EveryAccessorRoundTrips) {
    TempRegistry temp;
    TestAdapter adapter;
    ASSERT_TRUE(adapter.Start());
    CMirelDevice device(0, APM_APP_ID_MONITOR);
    CRegistry reg(HKEY_LOCAL_MACHINE, kAdapterKey);
    int checked = 0;
    // Asks the registry directly, past the device's getters, for the type and size a setter left.
    // Both are zeroed first, so that a value that is missing can't pass with the numbers of the
    // row before.
    auto stored = [&](AdapterSettingId id, DWORD* type, DWORD* size) {
        const AdapterSetting& row = GetAdapterSetting(id);
        *type = *size = 0;
        return reg.QueryValueInfo(row.name, type, size, row.subkey) != FALSE;
    };
    // One character below the getters' limit of 260; the text of 261 further down is one above it.
    const std::string long_text(259, 'x');
    DWORD type = 0;
    DWORD size = 0;
    (void)long_text;
    // clang-format off
#define CHECK_kDword(id)                                                   \
    device.Set##id(0xA5A5A5A5u);                                           \
    EXPECT_EQ(device.Get##id(), 0xA5A5A5A5u) << #id;                       \
    EXPECT_TRUE(stored(AdapterSettingId::id, &type, &size));               \
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << #id;                 \
    ++checked;
// The setter stores the number as given and only the getter reduces it to a truth value: 2 stays 2
// in the registry and reads as true.
#define CHECK_kFlag(id)                                                    \
    device.Set##id(2);                                                     \
    EXPECT_TRUE(device.Get##id()) << #id;                                  \
    EXPECT_EQ(reg.ReadDword(GetAdapterSetting(AdapterSettingId::id).name,  \
                            GetAdapterSetting(AdapterSettingId::id).subkey), 2u) << #id; \
    device.Set##id(0);                                                     \
    EXPECT_FALSE(device.Get##id()) << #id;                                 \
    ++checked;
// Here the setter does the reducing: 1 is stored as 1 and every other number as 0, so 2 reads as
// false, unlike in a kFlag row.
#define CHECK_kFlag01(id)                                                  \
    device.Set##id(2);                                                     \
    EXPECT_FALSE(device.Get##id()) << #id; /* 2 stores 0 */                \
    device.Set##id(1);                                                     \
    EXPECT_TRUE(device.Get##id()) << #id;                                  \
    ++checked;
// Texts are stored without their terminator, hence 259 bytes for 259 characters. An empty text is
// stored as a value of size 0 and isn't the same as an absent one, although the getter gives ""
// for both; only the registry query tells them apart.
#define CHECK_kString(id)                                                  \
    device.Set##id(long_text.c_str());                                     \
    EXPECT_EQ(device.Get##id(), long_text) << #id;                         \
    EXPECT_TRUE(stored(AdapterSettingId::id, &type, &size));               \
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << #id;                    \
    EXPECT_EQ(size, 259u) << #id; /* no terminator */                      \
    device.Set##id("");                                                    \
    EXPECT_EQ(device.Get##id(), "") << #id;                                \
    EXPECT_TRUE(stored(AdapterSettingId::id, &type, &size));               \
    EXPECT_EQ(size, 0u) << #id;                                            \
    ++checked;
// The number -4.5 has an exact binary form, so comparing with EXPECT_EQ is sound. It is kept as
// the four raw bytes of the float.
#define CHECK_kFloat(id)                                                   \
    device.Set##id(-4.5f);                                                 \
    EXPECT_EQ(device.Get##id(), -4.5f) << #id;                             \
    EXPECT_TRUE(stored(AdapterSettingId::id, &type, &size));               \
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY)) << #id;                \
    EXPECT_EQ(size, 4u) << #id;                                            \
    ++checked;
// Empty because the table makes no accessors for this type either: the device declares them by
// hand with other signatures, and they have a test of their own below.
#define CHECK_kSoftPhoneType(id)
// Only a row with both a getter and a setter can make the round trip, so only this access value
// leads to a check.
#define CHECK_ACCESS_GETSET(id, type_) CHECK_##type_(id)
// This and the next two expand to nothing but must exist, since CHECK_ROW pastes the access column
// of each row into a macro name.
#define CHECK_ACCESS_GET(id, type_)
#define CHECK_ACCESS_SET(id, type_)
#define CHECK_ACCESS_NONE(id, type_)
// Picks the check in two steps: a row with access GETSET and type kString becomes
// CHECK_ACCESS_GETSET(id, kString), and that becomes CHECK_kString(id). A new type in the table
// needs a CHECK_ macro here before this file builds.
#define CHECK_ROW(id, subkey, name, type_, size_, access, ...) CHECK_ACCESS_##access(id, type_)
    // Puts the statements of all rows one after another into this function, which is why type,
    // size and checked are declared once outside the macros.
    MIREL_ADAPTER_SETTINGS(CHECK_ROW)
    // clang-format on
    EXPECT_GT(checked, 80);

    // A value of the wrong size reads as absent; a text of 261 too.
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The value exists, but its eight bytes don't fit a DWORD, and the getter then answers 0 as
    // for an absent value instead of returning the first four bytes.
    reg.WriteBinary("OffhookTime", eight, 8, "Config\\General");
    EXPECT_EQ(device.GetOffhookTime(), 0u);
    const std::string too_long(261, 'y');
    reg.WriteString("Pin", too_long.c_str(), 261, "Config\\IVR");
    EXPECT_EQ(device.GetPin(), "");
    // Set-only and get-only values.
    device.SetTimeOut(30);
    // A row that can only be set has no getter on the device, so the stored number is read through
    // the registry object; for the get-only row below the text is written the same way.
    EXPECT_EQ(reg.ReadDword("TimeOut", "Config\\IVR"), 30u);
    reg.WriteString("SupportedLanguages", "en;de", 5, "Config\\IVR");
    EXPECT_EQ(device.GetSupportedLanguages(), "en;de");
}

TEST(CMirelDevice, SoftPhoneTypeIndexAndRawBytes) {
    TempRegistry temp;
    TestAdapter adapter;
    ASSERT_TRUE(adapter.Start());
    CMirelDevice device(0, APM_APP_ID_MONITOR);
    uint8_t raw[8];
    // Filled with something other than zero, so that the zeros expected below must have been
    // written by the call.
    std::memset(raw, 0xEE, sizeof raw);
    device.GetSoftPhoneTypeMask(raw);
    EXPECT_EQ(std::memcmp(raw, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(device.GetSoftPhoneType(), 11u);

    uint8_t value[8] = {};
    // The mask works on value itself: what SetSupported and Select change is what SetSoftPhoneType
    // stores below.
    CSoftPhoneTypeMask mask(value);
    mask.SetSupported(0);
    // The selected index, 8, is what must come back, not the supported 0.
    mask.Select(8);
    device.SetSoftPhoneType(value);
    EXPECT_EQ(device.GetSoftPhoneType(), 8u);
    // Flipping one bit makes the bytes invalid. The setter stores them all the same and the raw
    // getter returns them unchanged; only the index getter checks them and falls back to 11.
    value[4] ^= 1;  // check byte fails
    device.SetSoftPhoneType(value);
    EXPECT_EQ(device.GetSoftPhoneType(), 11u);
    device.GetSoftPhoneTypeMask(raw);
    EXPECT_EQ(std::memcmp(raw, value, 8), 0);
}

// The agent's settings loader reads what the monitor writes.
TEST(CMirelDevice, AgentReadsWhatTheMonitorWrites) {
    TempRegistry temp;
    TestAdapter adapter;
    ASSERT_TRUE(adapter.Start());
    CMirelDevice device(0, APM_APP_ID_MONITOR);
    device.SetSendKey("#");
    device.SetPstnMode(2);
    device.SetVoipMode(0);
    device.SetDisableStandbyOnCFWActive(0);
    // Filled by the agent's own loader from the same adapter key, so this test fails when the two
    // programs no longer agree on a name, a type or a place.
    CAgentSettings settings;
    AgentRegistryValues values;
    LoadAgentSettings(kAdapterKey, &settings, &values);
    EXPECT_EQ(settings.SendKey.load(), '#');
    // The modes 2 and 0 written above come out as the switches 1 and 0: the loader derives them
    // and doesn't copy the number.
    EXPECT_EQ(settings.V2PCFWEnable.load(), 1u);  // the line side forwards
    EXPECT_EQ(settings.P2VCFWEnable.load(), 0u);
    EXPECT_EQ(settings.DisableStandbyOnCFWActive.load(), 0u);
    // The recorder's and the IVR's readers read through the same table.
    device.SetDontStartDiskSpaceThreshold(104857600);
    device.SetDirectory("/rec");
    device.SetUserDefinedLanguage("");
    EXPECT_EQ(ReadSettingDword(kAdapterKey, AdapterSettingId::DontStartDiskSpaceThreshold),
              104857600u);
    std::string text;
    ASSERT_TRUE(ReadSettingText(kAdapterKey, AdapterSettingId::Directory, &text));
    EXPECT_EQ(text, "/rec");
    // True is expected together with an empty text: a stored "" has to count as present for this
    // reader, so that it differs from a value never set.
    ASSERT_TRUE(ReadSettingText(kAdapterKey, AdapterSettingId::UserDefinedLanguage, &text));
    EXPECT_EQ(text, "");
}

// One command and what the link must receive for it. The field value is the code passed beside the
// record, str1 the first eight bytes of Str1 read as two numbers, and log is null where no log
// line is checked.
struct CommandCase {
    const char* name;
    uint32_t (CMirelDevice::*command)();
    uint32_t type;
    uint32_t message;
    uint32_t info;
    uint32_t str1[2];
    uint32_t value;
    const char* log;
};

// Puts four bytes together with the lowest first, whatever the byte order of the machine: 07 00 00
// 00 is taken from the back as 0, 0, 0, 7 and gives 7. The cast keeps a byte above 127 from being
// extended with its sign.
uint32_t U32At(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

TEST(CMirelDevice, CommandsSendTheirRecords) {
    TempRegistry temp;
    CMirelDevice device(0, APM_APP_ID_MONITOR);
    EXPECT_EQ(device.StartRingTest(), 0u);  // no link: nothing sent
    RecordingLink link;
    device.AttachLink(&link);
    // The four wake commands send the same record and differ only in Str1: the first number is the
    // property (7 for the ring, 8 for off-hook), the second switches it on or off.
    const CommandCase cases[] = {
        {"StartRingTest", &CMirelDevice::StartRingTest, 4, 0, 0, {0, 0}, 1, nullptr},
        {"StopRingTest", &CMirelDevice::StopRingTest, 4, 1, 0, {0, 0}, 1, nullptr},
        {"EnableWakeOnRing",
         &CMirelDevice::EnableWakeOnRing,
         1,
         16,
         1,
         {7, 1},
         3,
         "enable wake up"},
        {"DisableWakeOnRing",
         &CMirelDevice::DisableWakeOnRing,
         1,
         16,
         1,
         {7, 0},
         3,
         "disable wake up"},
        {"EnableWakeOnOffHook", &CMirelDevice::EnableWakeOnOffHook, 1, 16, 1, {8, 1}, 3, nullptr},
        {"DisableWakeOnOffHook", &CMirelDevice::DisableWakeOnOffHook, 1, 16, 1, {8, 0}, 3, nullptr},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that exactly one entry proves that the command sent one record
        // and no more.
        link.sent.clear();
        LogCapture log;
        (device.*c.command)();
        ASSERT_EQ(link.sent.size(), 1u);
        const auto& s = link.sent[0];
        EXPECT_EQ(s.code, 1u);
        EXPECT_EQ(s.size, 620u);
        EXPECT_EQ(s.value, c.value);
        ASSERT_TRUE(s.has_imm);
        EXPECT_EQ(s.imm.Type, c.type);
        EXPECT_EQ(s.imm.Message, c.message);
        EXPECT_EQ(s.imm.Info, c.info);
        EXPECT_EQ(U32At(s.imm.Str1), c.str1[0]);
        EXPECT_EQ(U32At(s.imm.Str1 + 4), c.str1[1]);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
    }

    link.sent.clear();
    device.CommitSettings();
    ASSERT_EQ(link.sent.size(), 1u);
    // The commit is a bare code: no record goes with it, so the size is 0.
    EXPECT_EQ(link.sent[0].code, 6u);
    EXPECT_FALSE(link.sent[0].has_imm);
    EXPECT_EQ(link.sent[0].size, 0u);
    EXPECT_EQ(link.sent[0].value, 1u);

    link.sent.clear();
    std::tm t{};
    // tm_mon counts from 0, so February is 1 here and has to appear as 02. With the fields below
    // the text is 02 09 07 05: month, day, hour, minute.
    t.tm_mon = 1;  // February
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    device.SimulateCallerIdAt(t);
    // One simulation sends two records with the same time text; only the message differs, first 8
    // and then 9.
    ASSERT_EQ(link.sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(link.sent[i].imm.Type, 5u);
        EXPECT_EQ(link.sent[i].imm.Message, 8u + i);
        EXPECT_EQ(link.sent[i].imm.Info, 9u);
        EXPECT_STREQ(link.sent[i].imm.Str1, "02090705");
    }

    device.NotifySettingsChanged();
    EXPECT_EQ(link.notified, 1);
}

TEST(CMirelDevice, NotifyOnlyLogs) {
    TempRegistry temp;
    CMirelDevice device(0, APM_APP_ID_MONITOR);
    LogCapture log;
    // Both calls are made without a link or an adapter. A known event is logged by its name, any
    // other with its number, as the 7 below shows.
    device.Notify(APM_MIREL_QUITAPP, 2);
    device.Notify(7, 2);
    EXPECT_TRUE(log.Has("CMirelDevice::Notify got APM_MIREL_QUITAPP message from appID 2"));
    EXPECT_TRUE(log.Has("CMirelDevice::Notify got Unknown event(7) message from appID 2"));
}

}  // namespace
