/*
 * Runs the agent from start to exit: InitInstance checks for another instance, builds the dialogs
 * and blocks in the modal loop, and CleanUp then takes down what the run made. The dialog gets
 * InitializeSoftPhone as a callback, so the client is created from inside the dialog's start-up
 * and, if that fails, tried again from its timer. The client, the dialog and the error box are
 * owned here through raw pointers, and the dialog and the client work on the one m_Settings object
 * by address.
 */
#include "agent/agent_app.h"

#include <atomic>
#include <cstring>

#include "agent/mirel_api_client.h"
#include "agent/tam_api_client.h"
#include "common/adapter_settings.h"
#include "common/log.h"
#include "common/softphone_type.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"

namespace {

// Null until a factory is set. It is read anew at each creation, so a factory stored late is still
// found by the next retry.
std::atomic<SoftphoneClientFactory> g_factory{nullptr};

}  // namespace

void SetSoftphoneClientFactory(SoftphoneClientFactory factory) {
    g_factory.store(factory);
}

// Indexes 8 and 9 share one class and differ in its argument, 0 or 1. Index 11, the value for no
// selection, takes the default branch and so reaches the factory when one is set. The caller owns
// the result.
CMirelApiClient* CreateSoftphoneClient(uint32_t index) {
    switch (index) {
        case 8:
            return new CTamApiClient(0);
        case 9:
            return new CTamApiClient(1);
        case 3:
        case 5:
        case 6:
        case 7:
            return nullptr;
        default:
            break;
    }
    // The softphones' own clients come through the factory.
    if (SoftphoneClientFactory factory = g_factory.load()) return factory(index);
    return nullptr;
}

CMirelAgentApp::CMirelAgentApp() {
    m_StartupEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetAgentApplication(this);
}

CMirelAgentApp::~CMirelAgentApp() {
    // Unregistered first, so that GetAgentApplication stops handing out this object before its
    // members go.
    SetAgentApplication(nullptr);
    LogShutdown();
    if (m_StartupEvent != nullptr) CloseHandle(m_StartupEvent);
    MirelAppManager::DestroyInstance();
}

int CMirelAgentApp::InitInstance() {
    LogMessage("MirelAgent Application InitInstance() Started!");
    m_SoftphoneIndex = 11;
    MirelAppManager* manager = MirelAppManager::GetInstance();
    manager->SetParentID(APM_APP_ID_AGENT);
    manager->SetSink(this);
    manager->SetQuitFlag(FALSE);
    if (manager->IsAppRunning(APM_APP_ID_AGENT)) {
        LogMessage("An instance of MirelAgent is already running. InitInstance() Finished!");
        return 0;
    }
    m_pDialog =
        new CMirelAgentDlg(GetAdapterSwKey().c_str(), [this] { return InitializeSoftPhone(); });
    // Made before DoModal, because the softphone start-up runs inside it and ShowErrorMessage
    // drops its text while this pointer is null.
    m_pErrorDialog = new CErrorMessageDlg();
    if (m_pErrorDialog->Create(0)) ShowWindow(m_pErrorDialog->GetSafeHwnd(), SW_HIDE);
    m_pDialog->SetSettings(&m_Settings);
    m_pDialog->DoModal(0);
    LogMessage("MirelAgent Application InitInstance() CleanUp!");
    CleanUp();
    LogMessage("MirelAgent Application InitInstance() Finished!");
    return 0;
}

void CMirelAgentApp::CleanUp() {
    // The client goes first: Init gave it the dialog pointer, so it must be detached and deleted
    // while the dialog still exists.
    if (m_pClient != nullptr) {
        m_pClient->OnApiServerDetach();
        m_pClient->PrepareForClosing();
        delete m_pClient;
        m_pClient = nullptr;
    }
    delete m_pDialog;
    m_pDialog = nullptr;
    UnloadAgentTranslations();
    if (m_pErrorDialog != nullptr) {
        m_pErrorDialog->DestroyWindow();
        delete m_pErrorDialog;
        m_pErrorDialog = nullptr;
    }
}

int CMirelAgentApp::InitializeSoftPhone() {
    m_AdapterKey = GetAdapterSwKey();
    if (!m_AdapterKey.empty()) {
        LoadRegistryParameters();
        // A damaged value chooses no softphone: said once, with why.
        SaySoftPhoneTypeProblem(m_AdapterKey.c_str(), "the agent drives no softphone");
    }
    // Reset on each try, so an invalid mask cannot keep the index of an earlier one. A valid mask
    // that selects 9 leads to CTamApiClient(1).
    m_SoftphoneIndex = 11;
    CSoftPhoneTypeMask mask(m_SoftPhoneType);
    if (mask.IsValid()) m_SoftphoneIndex = mask.GetSelected();
    m_pClient = CreateSoftphoneClient(m_SoftphoneIndex);
    LogMessage("InitializeSoftPhone: SP = %d:%s created", static_cast<int>(m_SoftphoneIndex),
               m_pClient != nullptr ? " " : " NOT");
    // The 0 makes the dialog start its retry timer, or keep it running; the 1 below stops it.
    if (m_pClient == nullptr) return 0;
    m_pClient->SetConfig(&m_Settings);
    m_pClient->Init(m_pDialog, m_AdapterKey.c_str());
    m_pClient->OnVoipAdapterAttach();
    return 1;
}

void CMirelAgentApp::LoadRegistryParameters() {
    AgentRegistryValues values;
    // Seeded with the present bytes, so what the loader leaves alone survives the copy back.
    std::memcpy(values.SoftPhoneType, m_SoftPhoneType, sizeof m_SoftPhoneType);
    LoadAgentSettings(m_AdapterKey.c_str(), &m_Settings, &values);
    if (!values.ApplicationName.empty()) m_ApplicationName = values.ApplicationName;
    std::memcpy(m_SoftPhoneType, values.SoftPhoneType, sizeof m_SoftPhoneType);
}

void CMirelAgentApp::ShowErrorMessage(const char* caption, const char* text,
                                      CMirelApiClient* client) {
    LogMessage("ShowErrorMessage()");
    CErrorMessageDlg* box = m_pErrorDialog;
    if (box == nullptr) return;
    std::string caption_copy = caption != nullptr ? caption : "";
    std::string text_copy = text != nullptr ? text : "";
    // The texts are captured as copies because the call may run later on the dialog's thread, when
    // the caller's pointers may be gone. The box and the client are captured as plain pointers and
    // must live until then.
    auto show = [box, caption_copy, text_copy, client] {
        box->Show(caption_copy, text_copy, client);
    };
    if (m_pDialog != nullptr) {
        m_pDialog->RunOnDialogThread(show);
    } else {
        show();
    }
}

void CMirelAgentApp::SignalStartupEvent() {
    if (m_StartupEvent != nullptr) SetEvent(m_StartupEvent);
}

void OnAgentAppManagerEvent(int event, CMirelApiClient* client, CMirelAgentDlg* dialog) {
    if (event != static_cast<int>(APM_MIREL_QUITAPP)) return;
    if (client != nullptr) {
        client->SetClosing();
        LogMessage("OnMirelAppManagerNotication: API client's ShuttingDown flag set");
    }
    if (dialog != nullptr) {
        dialog->EndDialog(IDCANCEL);
        LogMessage("OnMirelAppManagerNotication: Dialog's EndDialog(...) called");
    }
}

void CMirelAgentApp::OnMirelAppManagerNotication(int event, int) {
    OnAgentAppManagerEvent(event, m_pClient, m_pDialog);
}

std::string CMirelAgentApp::GetAdapterSwKey() {
    return ReadAdapterSwKey();
}
