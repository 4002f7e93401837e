/*
 * Keeps the voice mail list, a separate listening order and the mode that decides whether play,
 * stop and delete commands go out. BuildPlayList fills m_Order with indices into m_Items, and
 * m_Position is a place in m_Order, so GetCurrent looks up in two steps. The commands only send
 * text to the owner; statuses change when SetStatusText is called, and items leave through
 * RemoveItem or Reset. After AddItem or AddNewItem the order is out of date until BuildPlayList
 * runs.
 */
#include "agent/voice_mail_manager.h"

#include "common/log.h"

// The index in the table is the status number, so the order of the words must stay: the rest of
// the class compares with 2 (unplayed), 4 (playing) and 5 (played). Unknown words give 13, the
// status a new VoiceMailItem starts with.
int VoiceMailManager::StatusFromText(const std::string& word) {
    static const char* const kWords[] = {
        "notdownloaded", "downloading", "unplayed",  "buffering", "playing",  "played", "blank",
        "recording",     "recorded",    "uploading", nullptr,     "deleting", "failed",
    };
    for (int i = 0; i < static_cast<int>(sizeof kWords / sizeof kWords[0]); ++i) {
        // Index 10 has no word. Comparing a std::string with a null pointer is undefined, so the
        // null test comes first.
        if (kWords[i] != nullptr && word == kWords[i]) return i;
    }
    return 13;
}

int VoiceMailManager::TypeFromText(const std::string& word) {
    static const char* const kWords[] = {"incoming", "outgoing", "default_greeting",
                                         "custom_greeting"};
    for (int i = 0; i < 4; ++i) {
        if (word == kWords[i]) return i;
    }
    return 4;
}

void VoiceMailManager::Reset() {
    LogMessage("VoiceMailManager::Reset()");
    m_Items.clear();
    m_Order.clear();
    m_State = VMM_NO_SERVICE;
    m_Position = 0;
    DumpList();
}

void VoiceMailManager::SetVMMState(int state) {
    switch (state) {
        case VMM_NO_SERVICE:
            m_State = VMM_NO_SERVICE;
            break;
        case VMM_SERVICE:
            if (m_State == VMM_NO_SERVICE) m_State = VMM_SERVICE;
            break;
        case VMM_MODE:
            // Coming back from VMM_PLAYING keeps the position, so the end of a playback does not
            // return the user to the first voice mail.
            if (m_State < VMM_MODE) m_Position = 0;
            m_State = VMM_MODE;
            break;
        case VMM_EMPTY:
        case VMM_LISTED:
        case VMM_PENDING:
        case VMM_PLAYING:
            // Refused in VMM_NO_SERVICE and VMM_SERVICE: from there only VMM_MODE leads to the
            // higher states.
            if (m_State > VMM_SERVICE) m_State = state;
            break;
        default:
            break;
    }
}

void VoiceMailManager::AddItem(int id, int status) {
    auto item = std::make_unique<VoiceMailItem>();
    item->Id = id;
    item->Status = status;
    m_Items.push_back(std::move(item));
}

void VoiceMailManager::AddNewItem(int id, int status) {
    auto item = std::make_unique<VoiceMailItem>();
    item->Id = id;
    item->Status = status;
    m_Items.insert(m_Items.begin(), std::move(item));
    if (status != 5) {
        SetVMMState(VMM_PENDING);
        LogMessage("New Voicemail is pending");
        m_Position = 0;
    }
}

void VoiceMailManager::RemoveItem(int id) {
    for (auto it = m_Items.begin(); it != m_Items.end(); ++it) {
        if ((*it)->Id != id) continue;
        m_Items.erase(it);
        BuildPlayList();
        // When DeleteCurrent has already moved on to the next voice mail, removing the one before
        // it shifts the places down: position 1 becomes 0 and, with statuses unchanged, still
        // means the same voice mail.
        if (m_Position != static_cast<int>(m_Items.size()) && m_Position != 0) --m_Position;
        return;
    }
}

// The list keeps ownership; the pointer holds until that item is removed or Reset runs. Adding
// items does not invalidate it, as the vector stores unique_ptr. With duplicate ids the first one
// is found.
VoiceMailItem* VoiceMailManager::FindItem(int id) {
    for (auto& item : m_Items) {
        if (item->Id == id) return item.get();
    }
    return nullptr;
}

void VoiceMailManager::SetStatusText(int id, const std::string& word) {
    const int status = StatusFromText(word);
    VoiceMailItem* item = FindItem(id);
    if (item == nullptr) return;
    if (status == 4) {
        SetVMMState(VMM_PLAYING);
        // The owner is called before item->Status changes, so it still sees the old status, and it
        // must not remove the item, which is written to below.
        if (m_pOwner != nullptr) m_pOwner->OnStartVoiceMailPlayback(item);
    } else if (status == 5 && item->Status == 4) {
        SetVMMState(VMM_MODE);
        if (m_pOwner != nullptr) m_pOwner->OnEndVoiceMailPlayback(item);
    }
    item->Status = status;
}

void VoiceMailManager::SetTypeText(int id, const std::string& word) {
    VoiceMailItem* item = FindItem(id);
    if (item != nullptr) item->Type = TypeFromText(word);
}

std::vector<int> VoiceMailManager::GetAllIds() const {
    std::vector<int> ids;
    for (const auto& item : m_Items) ids.push_back(item->Id);
    return ids;
}

std::vector<int> VoiceMailManager::GetIdsByStatus(int status, int type) const {
    std::vector<int> ids;
    for (const auto& item : m_Items) {
        // Type 4, the default, matches whatever type is asked for.
        if (item->Status == status && (item->Type == type || item->Type == 4))
            ids.push_back(item->Id);
    }
    return ids;
}

bool VoiceMailManager::HasUnplayedIncoming() const {
    for (const auto& item : m_Items) {
        if (item->Status == 2 && (item->Type == 0 || item->Type == 4)) return true;
    }
    return false;
}

VoiceMailItem* VoiceMailManager::GetCurrent() {
    if (m_Position < 0 || static_cast<size_t>(m_Position) >= m_Order.size()) return nullptr;
    const int index = m_Order[static_cast<size_t>(m_Position)];
    if (index < 0 || static_cast<size_t>(index) >= m_Items.size()) return nullptr;
    return m_Items[static_cast<size_t>(index)].get();
}

void VoiceMailManager::NextItem() {
    // With 3 items, position 2 goes to 3 and then wraps to 0; an empty list stays at 0.
    if (m_Position < static_cast<int>(m_Items.size())) ++m_Position;
    if (m_Position >= static_cast<int>(m_Items.size())) m_Position = 0;
}

// Last in m_Items, which need not be last in the listening order.
bool VoiceMailManager::IsLastItem(const VoiceMailItem* item) const {
    return item != nullptr && !m_Items.empty() && m_Items.back().get() == item;
}

// Two passes put status 5 behind the rest and keep the list order within each group: statuses 5,
// 5, 2, 2 give the indices 2, 3, 0, 1. m_Position is left as it is.
void VoiceMailManager::BuildPlayList() {
    m_Order.clear();
    for (size_t i = 0; i < m_Items.size(); ++i) {
        const VoiceMailItem& v = *m_Items[i];
        if (v.Status == 5) continue;
        m_Order.push_back(static_cast<int>(i));
        LogMessage("UNPLAYED VoiceMail %d: id=%d, status=%d, type=%d", static_cast<int>(i), v.Id,
                   v.Status, v.Type);
    }
    for (size_t i = 0; i < m_Items.size(); ++i) {
        const VoiceMailItem& v = *m_Items[i];
        if (v.Status != 5) continue;
        m_Order.push_back(static_cast<int>(i));
        LogMessage("PLAYED VoiceMail %d: id=%d, status=%d, type=%d", static_cast<int>(i), v.Id,
                   v.Status, v.Type);
    }
}

void VoiceMailManager::DumpList() const {
    LogMessage("V o i c e   M a i l   L i s t");
    for (size_t i = 0; i < m_Items.size(); ++i) {
        const VoiceMailItem& v = *m_Items[i];
        LogMessage("VoiceMail %d: id=%d, status=%d, type=%d", static_cast<int>(i), v.Id, v.Status,
                   v.Type);
    }
}

void VoiceMailManager::Send(const std::string& text) {
    if (m_pOwner != nullptr) m_pOwner->SendMessageToApiServer(text.c_str());
}

void VoiceMailManager::PlayCurrent() {
    VoiceMailItem* item = GetCurrent();
    if (!IsActive() || item == nullptr) return;
    LogMessage("Play #%d, status=%d\n", item->Id, item->Status);
    Send("Open Voicemail " + std::to_string(item->Id));
}

void VoiceMailManager::KeepAndPlayNext() {
    if (!IsActive() || GetCurrent() == nullptr) return;
    NextItem();
    VoiceMailItem* item = GetCurrent();
    if (item == nullptr) return;
    LogMessage("Keep & Play Next #%d, status=%d\n", item->Id, item->Status);
    Send("Open Voicemail " + std::to_string(item->Id));
}

void VoiceMailManager::DeleteCurrent() {
    VoiceMailItem* item = GetCurrent();
    if (!IsActive() || item == nullptr) return;
    LogMessage("Delete #%d, status=%d\n", item->Id, item->Status);
    Send("alter Voicemail " + std::to_string(item->Id) + " delete");
    if (IsLastItem(item)) return;
    NextItem();
    VoiceMailItem* next = GetCurrent();
    if (next == nullptr) return;
    LogMessage("Play Next #%d, status=%d\n", next->Id, next->Status);
    Send("Open Voicemail " + std::to_string(next->Id));
}

void VoiceMailManager::StopPlayback() {
    VoiceMailItem* item = GetCurrent();
    if (!IsActive() || item == nullptr || item->Status != 4) return;
    Send("alter Voicemail " + std::to_string(item->Id) + " stopplayback");
}

void VoiceMailManager::DeleteAll() {
    if (!IsActive() || GetCurrent() == nullptr) return;
    // The loop runs over the live list, so the owner must not add or remove items while it is
    // sending.
    for (const auto& item : m_Items)
        Send("alter Voicemail " + std::to_string(item->Id) + " delete");
}
