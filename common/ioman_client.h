// IOMAN: a program's connection to the adapter service's I/O manager pipe,
// \\.\PIPE\VADOV\IOMAN. One bus (threaded, 100 ms poll), one pipe, one pipe
// bridge and one connection thread that connects, writes the 4-byte hello
// (the client index) before any frame, watches the connection and
// reconnects after a loss, each new connection with a fresh bridge and empty
// FIFOs. Every IMM of the state machine reaches the owner through one
// callback, on the bus's dispatcher thread.
//
// SendToAdapter sends only while connected (phase 3): outside it the request
// is refused with 0 and the warning line, instead of being lost on the bus.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/imm.h"

struct IomanState;
struct iBusMessage;

constexpr uint32_t IOMAN_CLIENT_AGENT = 0;
constexpr uint32_t IOMAN_CLIENT_MONITOR = 3;

// Internal request codes of SendToAdapter.
constexpr uint32_t IOMAN_CODE_REGISTER = 0;
constexpr uint32_t IOMAN_CODE_SEND = 1;
constexpr uint32_t IOMAN_CODE_GET_DATA = 2;
constexpr uint32_t IOMAN_CODE_NOTIFY_REGISTRY_CHANGES = 3;
constexpr uint32_t IOMAN_CODE_UNREGISTER = 4;
constexpr uint32_t IOMAN_CODE_DEBUG = 5;
constexpr uint32_t IOMAN_CODE_RELOAD = 6;

// Bus message kinds on the connection.
constexpr uint32_t VADOV_IBUS_ID_ADAPTOR_INFO = 1;
constexpr uint32_t VADOV_IBUS_ID_GENERIC_MESSAGE = 2;
constexpr uint32_t VADOV_IBUS_ID_IMM = 3;
constexpr uint32_t VADOV_IBUS_ID_DEVICE_PRESENT = 4;

// Connection phases.
constexpr uint32_t IOMAN_PHASE_INIT = 0;
constexpr uint32_t IOMAN_PHASE_CONNECT = 1;
constexpr uint32_t IOMAN_PHASE_HELLO = 2;
constexpr uint32_t IOMAN_PHASE_CONNECTED = 3;
constexpr uint32_t IOMAN_PHASE_DISCONNECT = 4;

using IomanImmCallback = void (*)(IMM* imm, uint32_t length, void* user);

// 1 and the driver request code for internal code 0..6; else 0 and 0.
int IomanTranslateCode(uint32_t code, uint32_t* request);

class CIomanClient {
  public:
    CIomanClient();
    virtual ~CIomanClient();
    CIomanClient(const CIomanClient&) = delete;
    CIomanClient& operator=(const CIomanClient&) = delete;

    // 1 when started; 0 (nothing left behind) for no callback, an index
    // above 4, or a part that cannot be made.
    int Start(IomanImmCallback callback, uint32_t client_index, void* user);
    void Stop();
    // 1 when the request went on its way to the service, else 0.
    int SendToAdapter(uint32_t value, uint32_t code, const IMM* imm);
    // 1 when connected and the hardware enumerator reports an adapter.
    int IsAdapterPresent();

    uint32_t ClientIndex() const { return m_ClientIndex; }
    uint32_t LowCost() const { return m_LowCost; }
    uint32_t DeviceInfoValid() const { return m_DeviceInfoValid; }
    uint32_t Phase() const;

  protected:
    // Called on the connection's thread each time the connection reaches its
    // connected phase (the first time and after every reconnection), once
    // SendToAdapter accepts requests. A subclass that overrides it must Stop
    // the client in its own destructor.
    virtual void OnConnected() {}
    // For a subclass whose requests go elsewhere than the service: the LowCost
    // value the service would have reported.
    void SetLowCost(uint32_t value) { m_LowCost = value != 0 ? 1 : 0; }

  private:
    static void OnServiceMessage(iBusMessage* message, void* user);
    static void ThreadProc(void* argument);
    void RunPhases();

    IomanState* m_State;
    // Read on the bus's dispatcher thread while Stop clears them.
    std::atomic<IomanImmCallback> m_Callback;
    std::atomic<void*> m_User;
    uint32_t m_ClientIndex;
    std::atomic<uint32_t> m_LowCost;
    std::atomic<uint32_t> m_DeviceInfoValid;
};
