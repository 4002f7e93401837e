/*
 * Takes the application's place around the agent's client: its callbacks become trace lines, and
 * window messages are sent to the agent on request. The constructor registers the object in three
 * shared places (message box responder, agent application, application manager) and the destructor
 * takes it out of them. Run turns one scenario line into an action on the error box, the
 * application manager, the main dialog or the client's window, and tells the answers it gets
 * through trace_.
 */
#include "tools/mirel-scenario/agent_app_stand_in.h"

#include <cstdio>

#include "agent/agent_app.h"
#include "agent/message_engine.h"
#include "agent/mirel_api_client.h"
#include "common/app_manager.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

namespace {

std::string Answered(LRESULT result) {
    if (result == BROADCAST_QUERY_DENY) return "BROADCAST_QUERY_DENY";
    return std::to_string(static_cast<long long>(result));
}

}  // namespace

// window_ is built from the member trace_, not from the parameter, which has been moved from by
// then; this works because trace_ is declared before window_.
AgentAppStandIn::AgentAppStandIn(Trace trace, std::function<void()> reload,
                                 std::function<CMirelApiClient*()> client)
    : trace_(std::move(trace)),
      reload_(std::move(reload)),
      client_(std::move(client)),
      window_(trace_) {
    // The application's error box: made hidden at start, as the program's.
    if (box_.Create(0)) ShowWindow(box_.GetSafeHwnd(), SW_HIDE);
    // Message boxes are answered OK and told as trace lines.
    mirel::desktop::SetResponder([this](const mirel::desktop::BoxRequest& request) {
        trace_("agent target: box \"" + request.caption + "\": " + request.text);
        return mirel::desktop::BoxAnswer{IDOK, ""};
    });
    SetAgentApplication(this);
    // The agent's application manager, as the program sets it up: quit
    // requests reach the application, which ends its own loop.
    MirelAppManager* manager = MirelAppManager::GetInstance();
    manager->SetParentID(APM_APP_ID_AGENT);
    manager->SetSink(this);
    manager->SetQuitFlag(FALSE);
}

AgentAppStandIn::~AgentAppStandIn() {
    // Its window and named mutex go with it, so a later file's MirelAgent
    // on the runner's desktop is the only instance.
    MirelAppManager::DestroyInstance();
    // The responder and the application pointer lead back to this object, so both are cleared
    // before its members go.
    SetAgentApplication(nullptr);
    mirel::desktop::SetResponder(nullptr);
    DestroyMainDialog();
    box_.DestroyWindow();
}

void AgentAppStandIn::LoadRegistryParameters() {
    trace_("agent target: the application reads the settings again");
    if (reload_) reload_();
}

// The client is asked for at the moment of the event, since it may be made after this object or be
// null.
void AgentAppStandIn::Notify(int code, int) {
    OnAgentAppManagerEvent(code, client_ ? client_() : nullptr, dialog_.get());
}

void AgentAppStandIn::ShowErrorMessage(const char* caption, const char* text,
                                       CMirelApiClient* client) {
    box_.Show(caption != nullptr ? caption : "", text != nullptr ? text : "", client);
    // Caption and text are read back from the box, so the line tells what the box holds, not what
    // was passed in.
    trace_("agent target: error box \"" + GetWindowTextString(box_.GetSafeHwnd()) +
           "\": " + box_.GetDlgItemText(IDC_ERROR_TEXT));
}

void AgentAppStandIn::CreateMainDialog(const char* adapter_key, CAgentSettings* settings,
                                       std::function<int()> initialize) {
    // dialog_ is filled before Create, because initialize may run from there and hand MainDialog()
    // to the new client.
    dialog_ = std::make_unique<CMirelAgentDlg>(adapter_key, std::move(initialize));
    dialog_->SetSettings(settings);
    dialog_->Create(0);
}

void AgentAppStandIn::DestroyMainDialog() {
    if (dialog_ == nullptr) return;
    dialog_->DestroyWindow();
    dialog_.reset();
}

bool AgentAppStandIn::Run(const std::vector<std::string>& words, CMirelApiClient* client,
                          std::string& error) {
    const std::string usage =
        "window channel <code> | power <event> | recorder <code> | appmanager <code> | "
        "errorbox ok|cancel";
    // words[0] is the command itself, so a full line has three words. The comma form stores the
    // message and returns false.
    if (words.size() != 3) return error = usage, false;
    const std::string& what = words[1];
    if (what == "errorbox") {
        // The box exists hidden from the constructor on, so visibility, not the handle, tells
        // whether an error is up.
        if (!IsWindowVisible(box_.GetSafeHwnd())) return error = "no error box is shown", false;
        if (words[2] != "ok" && words[2] != "cancel") return error = usage, false;
        box_.Click(words[2] == "ok" ? IDOK : IDCANCEL);
        return true;
    }
    uint32_t number = 0;
    if (!ParseNumber(words[2], number)) return error = usage, false;
    if (what == "appmanager") {
        char title[64];
        std::snprintf(title, sizeof(title), "%s:%d", kAppManagerWindowName, APM_APP_ID_AGENT);
        const HWND manager = FindWindowA(kAppManagerWindowClass, title);
        if (manager == 0) return error = "the agent has no application manager window", false;
        // SendMessageA returns after the window has handled the message, so trace lines caused by
        // it come before this answer.
        const LRESULT result = SendMessageA(manager, window_.ChannelMessage(),
                                            static_cast<WPARAM>(APM_APP_ID_MONITOR), number);
        trace_("window: appmanager " + words[2] + " answered " + Answered(result));
        return true;
    }
    if (what == "recorder") {
        if (dialog_ == nullptr) return error = "no main dialog (config MainDialog 1)", false;
        window_.SendRecorder(dialog_->GetSafeHwnd(), number);
        return true;
    }
    // The codes below need a client with an engine window; appmanager and recorder above work
    // without one.
    CMessageEngine* engine = client != nullptr ? client->GetMessageEngine() : nullptr;
    if (engine == nullptr) return error = "the agent has no client window", false;
    const HWND target = engine->GetSafeHwnd();
    if (what == "channel") {
        // Here WPARAM carries the test window's handle, where the application manager got an
        // application id.
        const LRESULT result = SendMessageA(target, window_.ChannelMessage(),
                                            static_cast<WPARAM>(window_.Handle()), number);
        trace_("window: channel " + words[2] + " answered " + Answered(result));
        if (number == static_cast<uint32_t>(MonitorNotifyAlive) &&
            client->GetMonitorWindow() == window_.Handle())
            trace_("window: the agent's monitor window is this window");
        return true;
    }
    if (what == "power") {
        const LRESULT result = SendMessageA(target, WM_POWERBROADCAST, number, 0);
        trace_("window: power " + words[2] + " answered " + Answered(result));
        return true;
    }
    return error = usage, false;
}

}  // namespace mirel::scenario
