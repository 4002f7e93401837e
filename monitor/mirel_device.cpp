/*
 * Gives the monitor one object for an adapter: its registry settings, its commands and the control
 * of running applications. Settings are read and written under the adapter's software key, which
 * is looked up at construction and kept. Commands are packed into zeroed IMM records and go out
 * through the link, and without a link they return 0. Application control is passed on to the
 * shared MirelAppManager instance.
 */
#include "monitor/mirel_device.h"

#include <cstring>

#include "common/jxenum.h"
#include "common/log.h"
#include "common/softphone_type.h"
#include "protocol/imm_codes.h"

namespace {

// Stores the low byte first whatever the host's byte order, the layout that U32At in the event
// analyser reads back. It writes exactly four bytes and no terminator.
void PutU32(char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Writes month, day, hour and minute as two digits each: 5 March, 14:07 becomes "03051407". tm_mon
// counts from 0, hence the + 1. Negative fields become 0 and larger ones keep their last two
// digits, so the text always fills eight characters and the terminator.
void FormatCallerIdTime(const std::tm& t, char out[9]) {
    const int fields[4] = {t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min};
    for (int i = 0; i < 4; ++i) {
        const int v = fields[i] < 0 ? 0 : fields[i] % 100;
        out[2 * i] = static_cast<char>('0' + v / 10);
        out[2 * i + 1] = static_cast<char>('0' + v % 10);
    }
    out[8] = '\0';
}

CMirelDevice::CMirelDevice(uint32_t device_index, uint32_t app_id)
    : m_DeviceIndex(device_index), m_AppId(app_id) {
    // An empty key means "not found yet", which GetAdapterKey tests, so the buffer has to be
    // cleared before the lookup.
    std::memset(m_AdapterKey, 0, sizeof m_AdapterKey);
    m_pAppManager = MirelAppManager::GetInstance();
    m_pAppManager->SetParentID(static_cast<int>(m_AppId));
    LookupAdapterKey();
}

CMirelDevice::~CMirelDevice() {
    MirelAppManager::DestroyInstance();
}

void CMirelDevice::Notify(int event, int app_id) {
    if (event == APM_MIREL_QUITAPP) {
        LogMessage("CMirelDevice::Notify got APM_MIREL_QUITAPP message from appID %d", app_id);
    } else {
        LogMessage("CMirelDevice::Notify got Unknown event(%d) message from appID %d", event,
                   app_id);
    }
}

// On failure the key stays as it was. Every path after a successful open closes the client.
void CMirelDevice::LookupAdapterKey() {
    JxEnumClient* client = JxEnumOpen();
    if (client == nullptr) return;
    if (JxEnumGetAdapterCount(client) == 0) {
        JxEnumClose(client);
        return;
    }
    char key[260] = {};
    if (JxEnumGetAdapterSwKey(client, m_DeviceIndex, key, sizeof key)) {
        LogMessage("Adaptor SW registry key: %s", key);
        // The copy takes the full size of m_AdapterKey, which therefore must not exceed the 260
        // bytes of key. The last byte is then set to zero, which cuts a longer key short.
        std::memcpy(m_AdapterKey, key, sizeof m_AdapterKey);
        m_AdapterKey[sizeof m_AdapterKey - 1] = '\0';
    }
    JxEnumClose(client);
}

std::string CMirelDevice::GetAdapterKey() {
    // Retries while the key is empty, so an adapter that appears after construction is still
    // found. Once found, the key is not looked up again here.
    if (m_AdapterKey[0] == '\0') LookupAdapterKey();
    return m_AdapterKey;
}

bool CMirelDevice::IsInstalled() {
    return !GetAdapterKey().empty() && !GetSoftwareInstallationFolder().empty();
}

uint32_t CMirelDevice::GetAdapterCount() {
    JxEnumClient* client = JxEnumOpen();
    if (client == nullptr) return 0;
    const uint32_t count = JxEnumGetAdapterCount(client);
    JxEnumClose(client);
    return count;
}

bool CMirelDevice::ShutdownApps(uint32_t app_id) {
    return m_pAppManager->ShutdownApps(static_cast<int>(app_id)) != FALSE;
}

bool CMirelDevice::IsAppRunning(uint32_t app_id) {
    return m_pAppManager->IsAppRunning(static_cast<int>(app_id)) != FALSE;
}

bool CMirelDevice::WaitForShutdown(uint32_t milliseconds) {
    return m_pAppManager->WaitForShutdown(milliseconds) != FALSE;
}

// ---- settings ----------------------------------------------------------------

DWORD CMirelDevice::ReadDword(AdapterSettingId id) {
    const std::string key = GetAdapterKey();
    return ReadSettingDwordOr(key.c_str(), id, 0);
}

std::string CMirelDevice::ReadText(AdapterSettingId id) {
    const std::string key = GetAdapterKey();
    std::string text;
    // Clearing on failure makes a failed read return "" whatever the call left in text.
    if (!ReadSettingText(key.c_str(), id, &text, kMonitorTextLimit)) text.clear();
    return text;
}

float CMirelDevice::ReadFloat(AdapterSettingId id) {
    const std::string key = GetAdapterKey();
    return ReadSettingFloat(key.c_str(), id);
}

void CMirelDevice::TraceStore(AdapterSettingId id) const {
    if (!m_Trace) return;
    const AdapterSetting& row = GetAdapterSetting(id);
    // A setting without a subkey is traced by its name alone; subkey "A" and name "B" give "store
    // A\B".
    m_Trace(std::string("store ") + (*row.subkey ? std::string(row.subkey) + "\\" : "") + row.name);
}

void CMirelDevice::WriteDword(AdapterSettingId id, DWORD value) {
    const std::string key = GetAdapterKey();
    WriteSettingDword(key.c_str(), id, value);
    TraceStore(id);
}

void CMirelDevice::WriteText(AdapterSettingId id, const char* text) {
    const std::string key = GetAdapterKey();
    WriteSettingText(key.c_str(), id, text != nullptr ? text : "");
    TraceStore(id);
}

void CMirelDevice::WriteFloat(AdapterSettingId id, float value) {
    const std::string key = GetAdapterKey();
    WriteSettingFloat(key.c_str(), id, value);
    TraceStore(id);
}

DWORD CMirelDevice::GetSoftPhoneType() {
    uint8_t raw[8];
    GetSoftPhoneTypeMask(raw);
    CSoftPhoneTypeMask mask(raw);
    // The stored bytes form a mask rather than an index, so the selection is taken from it only
    // when the mask is valid.
    return mask.IsValid() ? mask.GetSelected() : SOFTPHONE_INDEX_NONE;
}

bool CMirelDevice::GetSoftPhoneTypeMask(uint8_t out[8]) {
    const std::string key = GetAdapterKey();
    SaySoftPhoneTypeProblem(key.c_str(), "the monitor takes it as no softphone chosen");
    // Only a full eight bytes count as success; a shorter stored value returns false.
    return ReadSettingBytes(key.c_str(), AdapterSettingId::SoftPhoneType, out, 8) == 8;
}

void CMirelDevice::SetSoftPhoneType(const uint8_t value[8]) {
    const std::string key = GetAdapterKey();
    WriteSettingBytes(key.c_str(), AdapterSettingId::SoftPhoneType, value, 8);
    TraceStore(AdapterSettingId::SoftPhoneType);
}

// ---- commands ----------------------------------------------------------------

uint32_t CMirelDevice::SendCommand(uint32_t code, const IMM* imm, uint32_t value) {
    if (m_pLink == nullptr) return 0;
    Trace("send " + std::to_string(code));
    // The length is 0 when there is no record, as in CommitSettings. The last three arguments are
    // always 0 here, so a command that needs them must call the link itself.
    return m_pLink->Send(code, imm, imm != nullptr ? sizeof(IMM) : 0, value, 0, 0, 0);
}

uint32_t CMirelDevice::StartRingTest() {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_MONITOR_EVENT;
    imm.Message = 0;
    return SendCommand(1, &imm, 1);
}

uint32_t CMirelDevice::StopRingTest() {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_MONITOR_EVENT;
    // Differs from StartRingTest only in Message: 0 starts the test, 1 stops it.
    imm.Message = 1;
    return SendCommand(1, &imm, 1);
}

// Puts the property and its new value one after the other in Str1: property 7 switched on gives 07
// 00 00 00 01 00 00 00. Info 1 marks the record as a request, since the monitor's own handler
// reads only events with Info 0.
uint32_t CMirelDevice::SendCardProperty(uint32_t property, uint32_t on) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_HW_EVENT;
    imm.Message = NOTIFY_HW_CARD_PROPERTIES;
    imm.Info = 1;
    PutU32(imm.Str1, property);
    PutU32(imm.Str1 + 4, on);
    return SendCommand(1, &imm, 3);
}

uint32_t CMirelDevice::EnableWakeOnRing() {
    LogMessage("enable wake up");
    return SendCardProperty(7, 1);
}

uint32_t CMirelDevice::DisableWakeOnRing() {
    LogMessage("disable wake up");
    return SendCardProperty(7, 0);
}

uint32_t CMirelDevice::EnableWakeOnOffHook() {
    return SendCardProperty(8, 1);
}

uint32_t CMirelDevice::DisableWakeOnOffHook() {
    return SendCardProperty(8, 0);
}

uint32_t CMirelDevice::SimulateCallerId() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return SimulateCallerIdAt(local);
}

// Sends the same record twice, first as Message 8 and then as Message 9, both with the time in
// Str1. It bypasses SendCommand because the second send carries 2, 3 and 4 as its last arguments,
// and so neither is traced. The result is that of the second send.
uint32_t CMirelDevice::SimulateCallerIdAt(const std::tm& local_time) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_DEBUG_EVENT;
    imm.Message = 8;
    imm.Info = 9;
    FormatCallerIdTime(local_time, imm.Str1);
    if (m_pLink == nullptr) return 0;
    m_pLink->Send(1, &imm, sizeof imm, 1, 0, 0, 0);
    imm.Message = 9;
    return m_pLink->Send(1, &imm, sizeof imm, 1, 2, 3, 4);
}

uint32_t CMirelDevice::CommitSettings() {
    return SendCommand(6, nullptr, 1);
}

void CMirelDevice::NotifySettingsChanged() {
    // Traced even without a link, unlike SendCommand, which returns before its trace.
    Trace("notify");
    if (m_pLink != nullptr) m_pLink->NotifySettingsChanged();
}
