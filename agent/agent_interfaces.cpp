/*
 * Holds the process-wide slots through which the agent's parts find each other: two factories, the
 * application object and the translation switch. The slots are atomic, so threads may set and read
 * them without a lock, but they own nothing, and a getter returns null until its slot is set.
 */
#include "agent/agent_interfaces.h"

#include <atomic>

#include "common/language_table.h"
#include "common/language_tables.h"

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

namespace {

std::atomic<bool> g_translations{false};

}  // namespace

void LoadAgentTranslations() {
    CLanguageTable::UseBuiltInTable(kAgentLanguageTable);
    CLanguageTable::GetInstance();
    // Raised last, so AgentTranslation does not ask for the table before it is set up; unloading
    // lowers it first.
    g_translations = true;
}

void UnloadAgentTranslations() {
    g_translations = false;
    CLanguageTable::DeleteInstance();
}

const char* AgentTranslation(int text_id) {
    if (!g_translations.load() || text_id < 0) return nullptr;
    // One buffer per thread: the returned text lasts until the same thread's next call.
    thread_local char text[512];
    // Only a translation replaces the English literal.
    if (!CLanguageTable::GetInstance()->GetString(static_cast<uint32_t>(text_id), text,
                                                  sizeof text))
        return nullptr;
    return text;
}
