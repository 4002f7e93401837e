// CMirelDevice: the monitor's one object for its adapter. It finds and keeps
// the adapter's software key (from the hardware enumerator), reads and
// writes every adapter setting with one getter and one setter per value of
// the settings table (common/adapter_settings.h), sends the adapter the
// monitor's commands through an IAdapterLink and is the monitor's handle on
// the application manager.
//
// The getters and setters are made from the table: Get<Id>/Set<Id> for
// every row whose access column says so (Voip, Pstn and Saved in the Id of
// the values of Config\IVR\Voip, Config\IVR\Pstn and Config\EcSaved).
// Getters give 0, false, "" or 0.0 when the key or the value is absent;
// setters store nothing while the key is unknown. Texts are read with room
// for 260 characters and their terminator.
//
// Threads: everything runs on the monitor's main thread; driver events are
// handed to that thread before they touch the object, so the adapter key
// needs no lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "common/adapter_settings.h"
#include "common/app_manager.h"
#include "protocol/imm.h"

// What the settings accessor sends through (the property sheet).
class IAdapterLink {
  public:
    virtual ~IAdapterLink() = default;
    // Hands value, internal code and the record to the I/O manager client;
    // returns 0.
    virtual uint32_t Send(uint32_t code, const IMM* imm, uint32_t size, uint32_t value, uint32_t a,
                          uint32_t b, uint32_t c) = 0;
    // Code 2 of WM_APP_MESSAGE_CHANNEL to every top-level window.
    virtual void NotifySettingsChanged() = 0;
};

// The longest text a getter reads.
constexpr DWORD kMonitorTextLimit = 260;

// Str1 of the caller-ID simulation: month, day, hour and minute of t as two
// digits each, then NUL.
void FormatCallerIdTime(const std::tm& t, char out[9]);

class CMirelDevice : public IAppManagerSink {
  public:
    CMirelDevice(uint32_t device_index, uint32_t app_id);
    ~CMirelDevice() override;
    CMirelDevice(const CMirelDevice&) = delete;
    CMirelDevice& operator=(const CMirelDevice&) = delete;

    void Notify(int event, int app_id) override;

    std::string GetAdapterKey();
    void LookupAdapterKey();
    void ClearAdapterKey() { m_AdapterKey[0] = '\0'; }
    bool IsInstalled();
    static uint32_t GetAdapterCount();
    void AttachLink(IAdapterLink* link) { m_pLink = link; }
    IAdapterLink* Link() const { return m_pLink; }

    // False when the program still ran after the wait for its end.
    bool ShutdownApps(uint32_t app_id);
    bool IsAppRunning(uint32_t app_id);
    bool WaitForShutdown(uint32_t milliseconds);

    // Commands (each returns what the link's Send returns; 0 without a link).
    uint32_t StartRingTest();
    uint32_t StopRingTest();
    uint32_t EnableWakeOnRing();
    uint32_t DisableWakeOnRing();
    uint32_t EnableWakeOnOffHook();
    uint32_t DisableWakeOnOffHook();
    uint32_t SimulateCallerId();
    uint32_t SimulateCallerIdAt(const std::tm& local_time);
    uint32_t CommitSettings();
    void NotifySettingsChanged();

    // Tests follow what the accessor does, in order: "store <subkey>\<name>"
    // for each value written, "send <code>" for each command, "notify".
    void SetTrace(std::function<void(const std::string&)> trace) { m_Trace = std::move(trace); }

    // The selected softphone index (11 when absent or invalid), the raw 8
    // bytes (zeros and false when they cannot be read) and the 8-byte setter.
    DWORD GetSoftPhoneType();
    bool GetSoftPhoneTypeMask(uint8_t out[8]);
    void SetSoftPhoneType(const uint8_t value[8]);

#define MIREL_DEVICE_GET_kDword(id)             \
    DWORD Get##id() {                           \
        return ReadDword(AdapterSettingId::id); \
    }
#define MIREL_DEVICE_GET_kFlag(id)                   \
    bool Get##id() {                                 \
        return ReadDword(AdapterSettingId::id) != 0; \
    }
#define MIREL_DEVICE_GET_kFlag01(id) MIREL_DEVICE_GET_kFlag(id)
#define MIREL_DEVICE_GET_kString(id)           \
    std::string Get##id() {                    \
        return ReadText(AdapterSettingId::id); \
    }
#define MIREL_DEVICE_GET_kFloat(id)             \
    float Get##id() {                           \
        return ReadFloat(AdapterSettingId::id); \
    }
#define MIREL_DEVICE_GET_kSoftPhoneType(id)
#define MIREL_DEVICE_SET_kDword(id)              \
    void Set##id(DWORD value) {                  \
        WriteDword(AdapterSettingId::id, value); \
    }
#define MIREL_DEVICE_SET_kFlag(id) MIREL_DEVICE_SET_kDword(id)
#define MIREL_DEVICE_SET_kFlag01(id)                          \
    void Set##id(DWORD value) {                               \
        WriteDword(AdapterSettingId::id, value == 1 ? 1 : 0); \
    }
#define MIREL_DEVICE_SET_kString(id)           \
    void Set##id(const char* text) {           \
        WriteText(AdapterSettingId::id, text); \
    }
#define MIREL_DEVICE_SET_kFloat(id)              \
    void Set##id(float value) {                  \
        WriteFloat(AdapterSettingId::id, value); \
    }
#define MIREL_DEVICE_SET_kSoftPhoneType(id)
#define MIREL_DEVICE_ACCESS_NONE(id, type)
#define MIREL_DEVICE_ACCESS_GET(id, type) MIREL_DEVICE_GET_##type(id)
#define MIREL_DEVICE_ACCESS_SET(id, type) MIREL_DEVICE_SET_##type(id)
#define MIREL_DEVICE_ACCESS_GETSET(id, type) MIREL_DEVICE_GET_##type(id) MIREL_DEVICE_SET_##type(id)
#define MIREL_DEVICE_ACCESSORS(id, subkey, name, type, size, access, ...) \
    MIREL_DEVICE_ACCESS_##access(id, type)
    MIREL_ADAPTER_SETTINGS(MIREL_DEVICE_ACCESSORS)
#undef MIREL_DEVICE_ACCESSORS

  private:
    DWORD ReadDword(AdapterSettingId id);
    std::string ReadText(AdapterSettingId id);
    float ReadFloat(AdapterSettingId id);
    void WriteDword(AdapterSettingId id, DWORD value);
    void WriteText(AdapterSettingId id, const char* text);
    void WriteFloat(AdapterSettingId id, float value);
    uint32_t SendCommand(uint32_t code, const IMM* imm, uint32_t value);
    uint32_t SendCardProperty(uint32_t property, uint32_t on);
    void Trace(const std::string& what) const {
        if (m_Trace) m_Trace(what);
    }
    void TraceStore(AdapterSettingId id) const;

    uint32_t m_DeviceIndex;
    char m_AdapterKey[260];
    IAdapterLink* m_pLink = nullptr;
    uint32_t m_AppId;
    MirelAppManager* m_pAppManager;
    std::function<void(const std::string&)> m_Trace;
};
