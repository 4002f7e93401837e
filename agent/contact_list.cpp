/*
 * Holds the contacts and fills them in from the softphone's answers. AddContact stores a contact
 * and sends two queries through the owner; SetStatus and SetSpeedDial take the results and find
 * the contact by name, the first match winning. SetStatus also detects when the last contact's
 * presence arrives and tells the owner.
 */
#include "agent/contact_list.h"

#include "common/log.h"

void CContactList::Reset() {
    LogMessage("CContactList::Reset()");
    m_Contacts.clear();
    Dump();
}

void CContactList::AddContact(const std::string& name) {
    auto contact = std::make_unique<CContact>();
    contact->Name = name;
    m_Contacts.push_back(std::move(contact));
    // The contact is stored before the queries go out, so an answer that comes during the send
    // finds it. Without an owner it is stored but not asked about.
    if (m_pOwner == nullptr) return;
    m_pOwner->SendMessageToApiServer(("get user " + name + " onlinestatus").c_str());
    m_pOwner->SendMessageToApiServer(("get user " + name + " speeddial").c_str());
}

void CContactList::RemoveContact(const std::string& name) {
    for (auto it = m_Contacts.begin(); it != m_Contacts.end(); ++it) {
        if ((*it)->Name == name) {
            // Frees the contact, so pointers to it from the Find methods end here. The erase also
            // invalidates the iterator, hence the immediate return; a duplicate further on stays.
            m_Contacts.erase(it);
            return;
        }
    }
}

CContact* CContactList::FindByName(const std::string& name) {
    for (auto& c : m_Contacts) {
        // The pointer stays valid while the vector grows, because the vector holds pointers and
        // the contact itself does not move.
        if (c->Name == name) return c.get();
    }
    return nullptr;
}

CContact* CContactList::FindBySpeedDial(const std::string& number) {
    for (auto& c : m_Contacts) {
        // An empty number matches the first contact whose number is not set yet.
        if (c->Number == number) return c.get();
    }
    return nullptr;
}

void CContactList::SetStatus(const std::string& name, const std::string& word) {
    const uint32_t status = StatusFromText(word);
    CContact* contact = FindByName(name);
    if (contact == nullptr) return;
    // Names are compared, not positions: with ann, bob, ann the first "ann" completes the list.
    // The owner is told while Status still holds the old 0, and a contact that returns to 0 can
    // trigger this again.
    if (contact->Status == 0 && contact->Name == m_Contacts.back()->Name) {
        if (m_pOwner != nullptr) m_pOwner->NotifyEndInitization();
        Dump();
    }
    contact->Status = status;
}

void CContactList::SetSpeedDial(const std::string& name, const std::string& number) {
    CContact* contact = FindByName(name);
    if (contact != nullptr) contact->Number = number;
}

void CContactList::Dump() const {
    LogMessage("Contact List:");
    for (size_t i = 0; i < m_Contacts.size(); ++i) {
        const CContact& c = *m_Contacts[i];
        LogMessage("Contact[%d]: Name:%s, Number:%s, Status:%d", static_cast<int>(i),
                   c.Name.c_str(), c.Number.c_str(), static_cast<int>(c.Status));
    }
    LogMessage("Contact list length %d", static_cast<int>(m_Contacts.size()));
}

uint32_t CContactList::StatusFromText(const std::string& word) {
    // The position is the presence code ("away" at index 3 gives 3), so the order must not change.
    // Case matters, and an unlisted word gives 0, the same as "unknown".
    static const char* const kWords[] = {"unknown", "online", "offline",   "away",
                                         "na",      "dnd",    "invisible", "loggedout"};
    for (uint32_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
        if (word == kWords[i]) return i;
    }
    return 0;
}
