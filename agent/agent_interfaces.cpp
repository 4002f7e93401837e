#include "agent/agent_interfaces.h"

#include <atomic>

namespace {

std::atomic<CallRecorderFactory> g_recorder_factory{nullptr};
std::atomic<IvrManagerFactory> g_ivr_factory{nullptr};
std::atomic<IAgentApplication*> g_app{nullptr};

}  // namespace

void SetCallRecorderFactory(CallRecorderFactory factory) {
    g_recorder_factory.store(factory);
}

CallRecorderFactory GetCallRecorderFactory() {
    return g_recorder_factory.load();
}

void SetIvrManagerFactory(IvrManagerFactory factory) {
    g_ivr_factory.store(factory);
}

IvrManagerFactory GetIvrManagerFactory() {
    return g_ivr_factory.load();
}

void SetAgentApplication(IAgentApplication* app) {
    g_app.store(app);
}

IAgentApplication* GetAgentApplication() {
    return g_app.load();
}

const char* AgentTranslation(int) {
    // No translation table is loaded in this program yet: every text keeps
    // its English literal.
    return nullptr;
}
