// The softphone account's voice mails as the telephone's keypad works
// them: the list with each voice mail's id, status and type, the listening
// order (unplayed first), the user's position in it, the voice-mail mode
// (VMM state) and the softphone commands that play, stop and delete.
#pragma once

#include <memory>
#include <string>
#include <vector>

class VoiceMailItem {
  public:
    virtual ~VoiceMailItem() = default;
    int Id = -1;
    int Status = 13;
    int Type = 4;
};

// What the manager needs of its owner, the softphone client that speaks a
// text protocol (the client implements it beside CMirelApiClient).
class IVoiceMailOwner {
  public:
    virtual ~IVoiceMailOwner() = default;
    virtual void SendMessageToApiServer(const char* text) = 0;
    virtual void OnStartVoiceMailPlayback(VoiceMailItem* item) = 0;
    virtual void OnEndVoiceMailPlayback(VoiceMailItem* item) = 0;
};

// VMM states.
constexpr int VMM_NO_SERVICE = 0;
constexpr int VMM_SERVICE = 1;
constexpr int VMM_EMPTY = 2;
constexpr int VMM_LISTED = 3;
constexpr int VMM_PENDING = 4;
constexpr int VMM_MODE = 5;
constexpr int VMM_PLAYING = 6;

class VoiceMailManager {
  public:
    explicit VoiceMailManager(IVoiceMailOwner* owner = nullptr) : m_pOwner(owner) {}
    virtual ~VoiceMailManager() = default;

    void SetOwner(IVoiceMailOwner* owner) { m_pOwner = owner; }
    void Reset();
    void SetVMMState(int state);
    int GetVMMState() const { return m_State; }
    void AddItem(int id, int status);
    void AddNewItem(int id, int status);
    void RemoveItem(int id);
    VoiceMailItem* FindItem(int id);
    void SetStatusText(int id, const std::string& word);
    void SetTypeText(int id, const std::string& word);
    std::vector<int> GetAllIds() const;
    std::vector<int> GetIdsByStatus(int status, int type) const;
    bool HasUnplayedIncoming() const;
    bool IsEmpty() const { return m_Items.empty(); }
    VoiceMailItem* GetCurrent();
    void NextItem();
    bool IsLastItem(const VoiceMailItem* item) const;
    void BuildPlayList();
    void DumpList() const;
    int GetPosition() const { return m_Position; }

    void PlayCurrent();
    void KeepAndPlayNext();
    void DeleteCurrent();
    void StopPlayback();
    void DeleteAll();

    static int StatusFromText(const std::string& word);
    static int TypeFromText(const std::string& word);

  private:
    bool IsActive() const { return m_State == VMM_MODE || m_State == VMM_PLAYING; }
    void Send(const std::string& text);

    IVoiceMailOwner* m_pOwner;
    int m_State = VMM_NO_SERVICE;
    std::vector<std::unique_ptr<VoiceMailItem>> m_Items;
    int m_Position = 0;
    std::vector<int> m_Order;
};
