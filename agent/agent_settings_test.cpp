/*
 * Checks the settings loader against a temporary registry: the helpers write values below one
 * adapter key, the loader runs, and the record is compared. Several tests load more than once into
 * the same record, because what a load leaves untouched matters as much as what it sets. The order
 * of the writes and loads is therefore part of each test.
 */
#include "agent/agent_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Adapter";

// An empty sub writes to the adapter key itself; "Config\\General" writes to
// SOFTWARE\Adapter\Config\General. A failed ASSERT here ends only the helper, and the calling test
// goes on.
void SetSz(const std::string& sub, const char* name, const std::string& text) {
    HKEY key = nullptr;
    const std::string path = std::string(kKey) + (sub.empty() ? "" : "\\" + sub);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating zero, as REG_SZ data should.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// sub must not be empty here, or the path would end in a backslash.
void SetDword(const std::string& sub, const char* name, DWORD value) {
    HKEY key = nullptr;
    const std::string path = std::string(kKey) + "\\" + sub;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

TEST(AgentSettings, SendKeyAndModeFlags) {
    mirel::registry::TempRegistry registry;
    // SendKey word, then the expected character; Mode values of Pstn and
    // Voip, then the four flags.
    const struct {
        const char* send_key;
        char key;
        DWORD pstn;
        DWORD voip;
    } cases[] = {{"#", '#', 2, 0}, {"x", '#', 0, 1}, {"*", '*', 1, 1}, {"##", '*', 0, 0}};
    // One record serves all cases, so their order counts: "x" is not a send key and must leave the
    // '#' of the first case, and "##" must leave the '*' of the third.
    CAgentSettings s;
    for (const auto& c : cases) {
        SetSz("Config\\General", "SendKey", c.send_key);
        SetDword("Config\\IVR\\Pstn", "Mode", c.pstn);
        SetDword("Config\\IVR\\Voip", "Mode", c.voip);
        AgentRegistryValues values;
        LoadAgentSettings(kKey, &s, &values);
        EXPECT_EQ(s.SendKey.load(), c.key) << c.send_key;
        // The first case has Mode 2, which shows that any nonzero mode gives exactly 1.
        EXPECT_EQ(s.V2PCFWEnable.load(), c.pstn != 0 ? 1u : 0u);
        EXPECT_EQ(s.V2PTollBypassEnable.load(), c.pstn != 0 ? 1u : 0u);
        EXPECT_EQ(s.P2VCFWEnable.load(), c.voip != 0 ? 1u : 0u);
        EXPECT_EQ(s.P2VTollBypassEnable.load(), c.voip != 0 ? 1u : 0u);
    }
}

TEST(AgentSettings, AbsentKeysKeepAndAbsentValuesClear) {
    mirel::registry::TempRegistry registry;
    CAgentSettings s;
    // Both fields default to 0, so they are set to 1 to tell a kept value from a default one.
    s.UiEnable = 1;
    s.SFWindowContol = 1;
    AgentRegistryValues values;
    LogCapture log;
    LoadAgentSettings(kKey, &s, &values);  // no key at all
    EXPECT_EQ(s.UiEnable.load(), 1u);
    EXPECT_EQ(s.SFWindowContol.load(), 1u);
    EXPECT_EQ(s.DisableStandbyOnCFWActive.load(), 1u);
    // The 2 is ERROR_FILE_NOT_FOUND, the result of opening the absent key.
    EXPECT_TRUE(log.Has("Open HKEY_VIP_UI_ENABLE_KEY 2\n"));
    // Writing this value also creates the UI key, so the next load finds the key but no "Enable"
    // in it.
    SetDword("Config\\UI", "SFWindowContol", 1);
    SetDword("Config\\IVR", "VoiceMessageWaiting", 3);
    LoadAgentSettings(kKey, &s, &values);
    EXPECT_EQ(s.UiEnable.load(), 0u);  // the key exists, "Enable" does not
    EXPECT_EQ(s.SFWindowContol.load(), 1u);
    EXPECT_EQ(s.VoiceMessageWaiting.load(), 3u);
    // The IVR key exists by now but this value does not, and unlike "Enable" it keeps its default
    // of 1.
    EXPECT_EQ(s.DisableStandbyOnCFWActive.load(), 1u);
}

TEST(AgentSettings, OverLongTextsAreCut) {
    mirel::registry::TempRegistry registry;
    SetSz("", "ApplicationName", std::string(300, 'n'));
    // The text is 203 characters long and is cut to 127. The second part is still far too large
    // for an int, so only the first is checked.
    SetSz("Config\\General", "MinSoftphoneVersion", "1.2" + std::string(200, '0'));
    CAgentSettings s;
    AgentRegistryValues values;
    LoadAgentSettings(kKey, &s, &values);
    EXPECT_EQ(values.ApplicationName, std::string(127, 'n'));
    EXPECT_EQ(s.MinSoftphoneVersion[0].load(), 1);
}

}  // namespace
