/*
 * Runs the IVR sessions from a message queue. PostControlMsg copies a record into the queue and
 * signals an event; one thread takes the records out singly and passes them to ReceiveControlMsg,
 * which starts or ends sessions. The session map and the reminder path are that thread's own and
 * take no lock, while the queue has a mutex and the session count is an atomic for other threads.
 * Requests go the other way through SendControlMsg. The queue thread has to end before the map is
 * torn down.
 */
#include "agent/ivr/ivr_manager.h"

#include <cstring>
#include <new>

#include "agent/mirel_api_client.h"
#include "common/adapter_settings.h"
#include "common/log.h"
#include "platform/win32/event.h"
#include "platform/win32/waitable.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {

std::mutex g_instanceMutex;
IvrManager* g_instance = nullptr;

}  // namespace

IvrManager* IvrManager::Instance(CMirelApiClient* owner, const char* registryPath) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // Later calls get the existing manager; their owner and registryPath are ignored.
    if (g_instance != nullptr) return g_instance;
    IvrManager* manager = new (std::nothrow) IvrManager(owner, registryPath);
    if (manager == nullptr) {
        LogMessage("ERROR: IvrManager::Instance can not create Instance");
        return nullptr;
    }
    g_instance = manager;
    if (!manager->StartQueue()) {
        LogMessage("ERROR: IvrManager::Instance can not initialize Instance");
        g_instance = nullptr;
        delete manager;
        return nullptr;
    }
    LogMessage("IvrManager::Instance IvrManager created\n");
    return manager;
}

IIvrManager* IvrManager::Create(CMirelApiClient* owner, const char* registryPath) {
    return Instance(owner, registryPath);
}

IvrManager::IvrManager(CMirelApiClient* owner, const char* registryPath)
    : m_pOwner(owner), m_RegistryPath(registryPath != nullptr ? registryPath : "") {
    ReadSettingText(m_RegistryPath.c_str(), AdapterSettingId::SoftwareInstallationFolder,
                    &m_InstallFolder);
}

IvrManager::~IvrManager() {
    LogMessage("IvrManager::~IvrManager: ivrMap.size = %d\n", static_cast<int>(m_IvrMap.size()));
    // The join comes before the map is cleared, because the queue thread works on the map without
    // a lock. Clearing then destroys the sessions left, each of which waits for its own thread.
    StopQueue();
    m_IvrMap.clear();
    m_SessionCount = 0;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance == this) g_instance = nullptr;
}

bool IvrManager::StartQueue() {
    if (m_Thread.joinable()) return false;
    m_hQueueEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hQueueEvent == nullptr) return false;
    // Clears the flag an earlier StopQueue left set, before the new thread first reads it.
    m_bStop = false;
    try {
        m_Thread = std::thread([this] {
            mirel::win32::SetThreadWaitProbe(&m_WaitProbe);
            QueueThreadProc();
            mirel::win32::SetThreadWaitProbe(nullptr);
        });
    } catch (const std::exception&) {
        StopQueue();
        return false;
    }
    return true;
}

// The flag is set before the event, so the woken thread sees it and leaves. The join waits for a
// record already being handled; records still queued are dropped unhandled.
void IvrManager::StopQueue() {
    m_bStop = true;
    if (m_hQueueEvent != nullptr) SetEvent(m_hQueueEvent);
    if (m_Thread.joinable()) m_Thread.join();
    if (m_hQueueEvent != nullptr) CloseHandle(m_hQueueEvent);
    m_hQueueEvent = nullptr;
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Queue.clear();
}

void IvrManager::PostControlMsg(const IMM* imm) {
    if (imm == nullptr) return;
    std::unique_ptr<IMM> copy(new (std::nothrow) IMM(*imm));
    if (!copy) {
        LogMessage("IVRM: ERROR: Can not allocate new message struct");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        m_Queue.push_back(std::move(copy));
    }
    SetEvent(m_hQueueEvent);
}

void IvrManager::QueueThreadProc() {
    while (!m_bStop.load()) {
        if (WaitForSingleObject(m_hQueueEvent, INFINITE) != WAIT_OBJECT_0) continue;
        if (m_bStop.load()) break;
        std::unique_ptr<IMM> imm;
        {
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            // A wake-up can find the queue empty: a busy thread may take a record between its push
            // and the SetEvent that follows in PostControlMsg.
            if (!m_Queue.empty()) {
                imm = std::move(m_Queue.front());
                m_Queue.pop_front();
            }
        }
        if (imm) ReceiveControlMsg(imm.get());
        // The event is manual-reset and one pass takes one record, so it is signalled again while
        // records remain. Under the lock no post gets lost: a record is either in the queue by
        // now, or its own SetEvent comes after this reset.
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        ResetEvent(m_hQueueEvent);
        if (!m_Queue.empty()) SetEvent(m_hQueueEvent);
    }
}

// Both tests are needed: while the last record is being handled the queue is already empty, but
// its thread is not in the wait.
bool IvrManager::IsQueueIdle() {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Queue.empty() && m_WaitProbe.load() == 1;
}

CIvrStateMachine* IvrManager::Session(uint32_t callId) {
    auto it = m_IvrMap.find(callId);
    return it != m_IvrMap.end() ? it->second.get() : nullptr;
}

void IvrManager::SendControlMsg(IMM* imm) {
    LogMessage("IvrManager::SendControlMsg Tye %d, Message %d, Info = %d\n",
               static_cast<int>(imm->Type), static_cast<int>(imm->Message),
               static_cast<int>(imm->Info));
    if (m_pOwner != nullptr) {
        m_pOwner->SendToStateMachineData(imm->Type, imm->Message, imm->Info, imm->Str1,
                                         sizeof imm->Str1, nullptr, 0, imm->Data, sizeof imm->Data);
    }
}

// Turns an IVR_START record into a running session; an Info other than 0 marks a PSTN call. A
// second start for a call id still in the map is ignored. Until the move into the map the local
// pointer owns the session, so a failed initialization destroys it on return.
void IvrManager::StartSession(const IMM* imm) {
    const IvrParams params = mirel::protocol::IvrParamsDecode(imm->Str1);
    if (m_IvrMap.count(params.CallId) != 0) return;
    auto session = std::unique_ptr<CIvrStateMachine>(
        new (std::nothrow) CIvrStateMachine(this, params.CallId, imm->Info != 0));
    if (!session) return;
    bool ok = false;
    if (params.Context == IVR_CX_RECORD_REMINDER || params.Context == IVR_CX_PLAY_FILE) {
        ok = session->Initialize(0, m_InstallFolder, m_RegistryPath);
        if (ok && params.Context == IVR_CX_RECORD_REMINDER) {
            // Uses the folder from the last IVR_STORE_REMINDER_PATH, so that record has to come
            // before this start.
            session->InitializeReminderMenu(m_InstallFolder, m_ReminderPath);
        } else if (ok) {
            // The extra zero byte ends the text even when Data is filled completely.
            char file[sizeof imm->Data + 1] = {};
            std::memcpy(file, imm->Data, sizeof imm->Data);
            session->InitializeSimplePlayFileMenu(file);
        }
    } else {
        const char* section = "";
        if (params.Context == IVR_CX_DIRECT) {
            LogMessage("IvrManager::ReceiveControlMsg context IVR_CX_DIRECT\n");
            section = "EnterAM";
        } else if (params.Context == IVR_CX_CALL_FORWARD) {
            LogMessage("IvrManager::ReceiveControlMsg context IVR_CX_CALL_FORWARD\n");
            section = "CallForward";
        } else if (params.Context == IVR_CX_ANSWERING_MACHINE) {
            LogMessage("IvrManager::ReceiveControlMsg context IVR_CX_ANSWERING_MACHINE\n");
            section = "AMGreeting";
        }
        if (params.Context == IVR_CX_CALL_FORWARD || params.Context == IVR_CX_ANSWERING_MACHINE) {
            // Has to precede InitializeMenuTree, because BuildMenu chooses a submenu by this flag.
            session->SetVoipTrigger(mirel::protocol::IvrArgFlag(params) != 0);
        }
        ok = session->InitializeMenuTree(0, m_InstallFolder, section, m_RegistryPath);
        if (ok) LogMessage("CIvrStateMachine Initialized successfuly\n");
    }
    if (!ok) {
        LogMessage("CIvrStateMachine Initialize failed...\n");
        return;
    }
    // Kept because the move empties the owning pointer. Capture starts last, when the menus stand
    // and the session is counted.
    CIvrStateMachine* started = session.get();
    m_IvrMap[params.CallId] = std::move(session);
    m_SessionCount = m_IvrMap.size();
    started->StartCapture();
}

void IvrManager::ReceiveControlMsg(const IMM* imm) {
    switch (imm->Message) {
        case IVR_START:
            LogMessage("IvrManager::ReceiveControlMsg IVR_START\n");
            StartSession(imm);
            break;
        case IVR_TERMINATE: {
            LogMessage("IvrManager::ReceiveControlMsg IVR_TERMINATE\n");
            const IvrParams params = mirel::protocol::IvrParamsDecode(imm->Str1);
            auto it = m_IvrMap.find(params.CallId);
            if (it == m_IvrMap.end()) break;
            // The session leaves the map and the count before it is destroyed, so IsSessionActive
            // no longer counts it while its destructor waits for its thread.
            std::unique_ptr<CIvrStateMachine> session = std::move(it->second);
            m_IvrMap.erase(it);
            m_SessionCount = m_IvrMap.size();
            session.reset();
            break;
        }
        case IVR_PLAY_SOUND:
            LogMessage("IvrManager::ReceiveControlMsg IVR_PLAY_SOUND\n");
            break;
        case IVR_STOP_SOUND:
            LogMessage("IvrManager::ReceiveControlMsg IVR_STOP_SOUND\n");
            break;
        case IVR_STORE_REMINDER_PATH: {
            char path[sizeof imm->Data + 1] = {};
            std::memcpy(path, imm->Data, sizeof imm->Data);
            m_ReminderPath = path;
            LogMessage("IvrManager::ReceiveControlMsg IVR_STORE_REMINDER_PATH %s\n", path);
            break;
        }
        default:
            LogMessage("IvrManager::ReceiveControlMsg UNINDENTIFIED\n");
            break;
    }
}
