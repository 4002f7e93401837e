// The softphone user's contacts: a name (the softphone's handle), a
// speed-dial number and a presence code per contact, in insertion order.
// The list asks the softphone for each new contact's presence and number
// through its owner client, and tells the owner when the last contact's
// presence becomes known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the list asks of its owner, the softphone client (CMirelApiClient
// implements it): a command to the softphone, and word that the last
// contact's presence is known.
class IContactListOwner {
  public:
    virtual ~IContactListOwner() = default;
    virtual void SendMessageToApiServer(const char* text) = 0;
    virtual void NotifyEndInitization() = 0;
};

class CContact {
  public:
    virtual ~CContact() = default;
    std::string Name;
    std::string Number;
    uint32_t Status = 0;
};

class CContactList {
  public:
    virtual ~CContactList() = default;

    void SetOwner(IContactListOwner* owner) { m_pOwner = owner; }
    void Reset();
    // Appends (duplicates allowed) and asks for its presence and number.
    void AddContact(const std::string& name);
    void RemoveContact(const std::string& name);
    CContact* FindByName(const std::string& name);
    CContact* FindBySpeedDial(const std::string& number);
    void SetStatus(const std::string& name, const std::string& word);
    void SetSpeedDial(const std::string& name, const std::string& number);
    void Dump() const;
    static uint32_t StatusFromText(const std::string& word);

    size_t Size() const { return m_Contacts.size(); }
    const CContact& At(size_t i) const { return *m_Contacts[i]; }

  private:
    std::vector<std::unique_ptr<CContact>> m_Contacts;
    IContactListOwner* m_pOwner = nullptr;
};
