// CAgentSettings: the agent's settings record, filled from the adapter's
// registry key by LoadAgentSettings and read by every softphone client.
// Each field is one aligned value, read without a lock from the I/O
// manager's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CAgentSettings {
  public:
    virtual ~CAgentSettings() = default;
    std::atomic<uint32_t> SFWindowContol{0};
    std::atomic<uint32_t> UiEnable{0};
    std::atomic<uint32_t> DisableStandbyOnCFWActive{1};
    std::atomic<uint32_t> P2VTollBypassEnable{0};
    std::atomic<uint32_t> V2PTollBypassEnable{0};
    std::atomic<uint32_t> P2VCFWEnable{0};
    std::atomic<uint32_t> V2PCFWEnable{0};
    std::atomic<char> SendKey{'*'};
    std::atomic<int> MinSoftphoneVersion[4] = {{0}, {0}, {0}, {0}};
    std::atomic<uint32_t> VoiceMessageWaiting{0};
};

// What LoadAgentSettings reads beside the record.
struct AgentRegistryValues {
    std::string ApplicationName;
    uint8_t SoftPhoneType[8] = {};
};

// Reads the settings under HKEY_LOCAL_MACHINE\<adapter key> with the
// registry results logged; values of a key that cannot be opened keep their
// contents. Every text read is cut to its buffer and terminated.
void LoadAgentSettings(const char* adapter_key, CAgentSettings* settings,
                       AgentRegistryValues* values);

// "3.2" gives 3, 2, 0, 0; parts after the fourth are ignored.
void SplitVersion(const char* text, int out[4]);

// The adapter's software key from the hardware enumerator: the key of the
// last adapter that answers (each logged), "" when the service or the
// adapter is absent.
std::string ReadAdapterSwKey();
