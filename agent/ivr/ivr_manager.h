// IvrManager: the agent's one owner of IVR sessions. The client hands it
// every IVR record of the state machine (PostControlMsg, on the bus
// dispatcher thread); its queue thread handles them one at a time in order,
// creating a session on IVR_START and destroying it on IVR_TERMINATE, and
// the sessions' requests go back to the state machine through the client.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_interfaces.h"
#include "agent/ivr/ivr_state_machine.h"

class IvrManager : public IvrControlSink, public IIvrManager {
  public:
    // The one manager (created with the first call); null when it cannot be
    // made. Destroy it with delete (the client owns it).
    static IvrManager* Instance(CMirelApiClient* owner, const char* registryPath);
    // The factory the agent installs (SetIvrManagerFactory).
    static IIvrManager* Create(CMirelApiClient* owner, const char* registryPath);
    ~IvrManager() override;

    void PostControlMsg(const IMM* imm) override;
    int IsSessionActive() override { return m_SessionCount.load() != 0 ? 1 : 0; }
    bool IsTakingPin() override { return CIvrStateMachine::PinEntryUnderway(); }
    void SendControlMsg(IMM* imm) override;
    void ReceiveControlMsg(const IMM* imm);

    bool StartQueue();
    void StopQueue();

    // Tests: the queue is empty and its thread waits; the session of a call
    // (null when none).
    bool IsQueueIdle();
    CIvrStateMachine* Session(uint32_t callId);
    const std::string& InstallFolder() const { return m_InstallFolder; }

  private:
    IvrManager(CMirelApiClient* owner, const char* registryPath);
    void QueueThreadProc();
    void StartSession(const IMM* imm);

    CMirelApiClient* m_pOwner;
    std::string m_RegistryPath;
    std::string m_InstallFolder;
    std::map<uint32_t, std::unique_ptr<CIvrStateMachine>> m_IvrMap;
    // The map's size for other threads (the map is the queue thread's).
    std::atomic<size_t> m_SessionCount{0};
    std::string m_ReminderPath;
    std::mutex m_QueueMutex;
    std::deque<std::unique_ptr<IMM>> m_Queue;
    HANDLE m_hQueueEvent = nullptr;
    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_WaitProbe{0};
};
