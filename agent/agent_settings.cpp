/*
 * Loads the agent's settings from the adapter's registry key into a shared record and a second
 * structure of plain values. The loader opens one subkey after another, each in its own block, so
 * that a handle is closed before the next is opened. The result of every open is logged, and a
 * value that cannot be read leaves its field alone, except for the two UI values, which fall to 0.
 * Fields are stored one at a time, so a thread reading the record during a load can see old and
 * new settings side by side.
 */
#include "agent/agent_settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/tokenizer.h"
#include "common/language_table.h"
#include "common/log.h"
#include "platform/win32/registry.h"

namespace {

// A key under HKLM\<adapter key>; the result of the open is logged.
class SubKey {
  public:
    // log_format must hold exactly one int conversion, which receives the result of the open.
    SubKey(const std::string& path, const char* log_format) {
        result_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_);
        LogMessage(log_format, static_cast<int>(result_));
    }
    // A failed open leaves no handle to close, hence the test.
    ~SubKey() {
        if (result_ == ERROR_SUCCESS) RegCloseKey(key_);
    }
    // The read methods do not check this themselves, so callers ask here first.
    bool Open() const { return result_ == ERROR_SUCCESS; }

    // A REG_SZ cut to size - 1 bytes and terminated (a longer value is cut,
    // not refused).
    LONG_W ReadText(const char* name, char* out, DWORD size) {
        // Clearing the whole buffer supplies the terminator for the copy below and leaves an empty
        // string on each error return. size must be at least 1, since size - 1 is used as a
        // length.
        std::memset(out, 0, size);
        DWORD bytes = 0;
        DWORD type = 0;
        // The first query passes no buffer and only learns the type and the byte count.
        LONG_W r = RegQueryValueExA(key_, name, nullptr, &type, nullptr, &bytes);
        if (r != ERROR_SUCCESS) return r;
        // REG_EXPAND_SZ is taken as it is stored; environment variables in it are not expanded.
        if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
        // The extra byte keeps the buffer non-empty for a value of zero bytes.
        std::vector<char> buffer(bytes + 1, '\0');
        r = RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                             &bytes);
        if (r != ERROR_SUCCESS) return r;
        // Registry text need not be stored with a terminator, so the scan is bounded by the bytes
        // read. With size 128, a text of 300 characters gives n = 300 and 127 are copied; the last
        // byte stays zero.
        const size_t n = strnlen(buffer.data(), bytes < buffer.size() ? bytes : buffer.size());
        std::memcpy(out, buffer.data(), n < size ? n : size - 1);
        return r;
    }
    // Writes *value only on success, so a caller's variable keeps its contents after any failure.
    LONG_W ReadDword(const char* name, uint32_t* value) {
        DWORD v = 0;
        DWORD bytes = sizeof v;
        DWORD type = 0;
        const LONG_W r =
            RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &bytes);
        // A value of another type is refused even when it fits in four bytes, and so is a
        // REG_DWORD of the wrong length.
        if (r == ERROR_SUCCESS && (type != REG_DWORD || bytes != sizeof v))
            return ERROR_INVALID_DATA;
        if (r == ERROR_SUCCESS) *value = v;
        return r;
    }
    // Takes a value of any type and does not report how many bytes came, so a value shorter than
    // size leaves the rest of out as it was.
    LONG_W ReadBytes(const char* name, uint8_t* out, DWORD size) {
        DWORD bytes = size;
        DWORD type = 0;
        return RegQueryValueExA(key_, name, nullptr, &type, out, &bytes);
    }

  private:
    HKEY key_ = nullptr;
    LONG_W result_ = ERROR_FILE_NOT_FOUND;
};

}  // namespace

void SplitVersion(const char* text, int out[4]) {
    CTokenizer tokenizer;
    tokenizer.SetDelimiters(".");
    tokenizer.SetText(text);
    for (int i = 0; i < 4; ++i) {
        // Decimal, as atoi reads it, held within an int.
        const long v = std::strtol(tokenizer.NextToken().c_str(), nullptr, 10);
        // The clamp matters where long is wider than int: 3000000000 becomes INT_MAX instead of
        // wrapping to a negative number.
        out[i] = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
}

void LoadAgentSettings(const char* adapter_key, CAgentSettings* s, AgentRegistryValues* values) {
    LogMessage("LoadRegistryParameters()\n");
    const std::string root = adapter_key != nullptr ? adapter_key : "";
    {
        SubKey key(root, "Open ROOT %d\n");
        if (key.Open()) {
            char name[128];
            if (key.ReadText("ApplicationName", name, sizeof name) == ERROR_SUCCESS)
                values->ApplicationName = name;
        }
    }
    {
        SubKey key(root + "\\Config\\General", "Open HKEY_VIP_CONFIG_GENERAL %d\n");
        if (key.Open()) {
            char text[128];
            LONG_W r = key.ReadText("SendKey", text, sizeof text);
            LogMessage("Query HKEY_VIP_GONFIG_GENERAL_SEND_KEY %d\n", static_cast<int>(r));
            // Only the exact one-character texts count. Anything else, such as "##", keeps the key
            // set before.
            if (r == ERROR_SUCCESS && std::strcmp(text, "*") == 0) s->SendKey = '*';
            if (r == ERROR_SUCCESS && std::strcmp(text, "#") == 0) s->SendKey = '#';
            r = key.ReadText("MinSoftphoneVersion", text, sizeof text);
            LogMessage("Query HKEY_VIP_GONFIG_GENERAL_MIN_SOFTPHONE_VER %d\n", static_cast<int>(r));
            if (r == ERROR_SUCCESS) {
                // SplitVersion fills plain ints, while the record holds atomics, so the parts go
                // through a local array.
                int version[4];
                SplitVersion(text, version);
                for (int i = 0; i < 4; ++i) s->MinSoftphoneVersion[i] = version[i];
            }
            r = key.ReadBytes("SoftPhoneType", values->SoftPhoneType, sizeof values->SoftPhoneType);
            LogMessage("Query HKEY_VIP_GONFIG_GENERAL_SOFTPHONE %d\n", static_cast<int>(r));
        }
    }
    {
        SubKey key(root + "\\Config\\UI", "Open HKEY_VIP_UI_ENABLE_KEY %d\n");
        if (key.Open()) {
            uint32_t v = 0;
            LONG_W r = key.ReadDword("Enable", &v);
            // Once the UI key opens, a missing value means 0. This differs from a missing key,
            // which skips the block and keeps both fields.
            s->UiEnable = r == ERROR_SUCCESS ? v : 0;
            LogMessage("Query HKEY_VIP_UI_ENABLE_VALUE %d, UiEnable = %d\n", static_cast<int>(r),
                       static_cast<int>(s->UiEnable.load()));
            v = 0;
            r = key.ReadDword("SFWindowContol", &v);
            LogMessage("Query HKEY_VIP_UI_SOFTPHONE_CONTROL %d\n", static_cast<int>(r));
            s->SFWindowContol = r == ERROR_SUCCESS ? v : 0;
        }
    }
    {
        SubKey key(root + "\\Config\\IVR\\Pstn", "Open HKEY_VIP_CONFIG_CALL_FORWARD_PSTN %d\n");
        uint32_t mode = 0;
        // Mode drives two flags together: 2 sets both to 1, and 0 sets both to 0. Without the key
        // or the value both stay as they were.
        if (key.Open() && key.ReadDword("Mode", &mode) == ERROR_SUCCESS) {
            s->V2PCFWEnable = mode != 0 ? 1 : 0;
            s->V2PTollBypassEnable = mode != 0 ? 1 : 0;
            LogMessage("CMirelAgentApp::LoadRegistryParameters - PSTN IVR MODE = %d",
                       static_cast<int>(mode));
        }
    }
    {
        SubKey key(root + "\\Config\\IVR\\Voip", "Open HKEY_VIP_CONFIG_CALL_FORWARD_VOIP %d\n");
        uint32_t mode = 0;
        if (key.Open() && key.ReadDword("Mode", &mode) == ERROR_SUCCESS) {
            s->P2VCFWEnable = mode != 0 ? 1 : 0;
            s->P2VTollBypassEnable = mode != 0 ? 1 : 0;
            LogMessage("CMirelAgentApp::LoadRegistryParameters - VOIP IVR MODE = %d",
                       static_cast<int>(mode));
        }
    }
    {
        SubKey key(root + "\\Config\\IVR", "Open HKEY_VIP_CONFIG_CALL_FORWARD %d\n");
        // This return leaves the whole function, so a block added below would be skipped whenever
        // this key is absent.
        if (!key.Open()) return;
        uint32_t v = 0;
        // Stored as read, not reduced to 0 or 1 like the Mode flags. Both reads can share v
        // because it is used only after a successful read.
        if (key.ReadDword("DisableStandbyOnCFWActive", &v) == ERROR_SUCCESS)
            s->DisableStandbyOnCFWActive = v;
        if (key.ReadDword("VoiceMessageWaiting", &v) == ERROR_SUCCESS) s->VoiceMessageWaiting = v;
    }
}

std::string ReadAdapterSwKey() {
    return CLanguageTable::GetAdapterSwKey();
}
