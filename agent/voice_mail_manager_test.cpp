/*
 * Exercises VoiceMailManager with an owner that records what it is told: the state changes, the
 * mapping of words to numbers and one whole listening session. The session is a single chain in
 * which steps build on the mode, position and statuses left by earlier ones, so moving or dropping
 * a call can change later expectations. The softphone's replies are played by hand through
 * SetStatusText and RemoveItem.
 */
#include "agent/voice_mail_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Owner : public IVoiceMailOwner {
  public:
    // Stored as a std::string, since the pointer belongs to the manager's text and need not
    // outlive the call.
    void SendMessageToApiServer(const char* text) override { sent.push_back(text); }
    void OnStartVoiceMailPlayback(VoiceMailItem* item) override {
        events.push_back("start " + std::to_string(item->Id));
    }
    void OnEndVoiceMailPlayback(VoiceMailItem* item) override {
        events.push_back("end " + std::to_string(item->Id));
    }
    std::vector<std::string> sent;
    std::vector<std::string> events;
};

TEST(VoiceMailManager, StateRules) {
    // From each state, the state each request leaves.
    const struct {
        int from;
        int request;
        int to;
    } cases[] = {
        {0, 4, 0}, {1, 4, 1}, {3, 4, 4}, {0, 1, 1}, {2, 1, 2}, {6, 0, 0}, {1, 2, 1},
        {2, 3, 3}, {4, 6, 6}, {0, 5, 5}, {6, 5, 5}, {5, 2, 2}, {3, 7, 3},
    };
    for (const auto& c : cases) {
        VoiceMailManager m;
        // Reach the starting state through the rules themselves.
        if (c.from >= 1) m.SetVMMState(1);
        // States 2, 3, 4 and 6 are accepted only once the state is above 1, hence the way through
        // 5: to start from 3 the requests are 1, 5, 3.
        if (c.from >= 2) m.SetVMMState(5);
        if (c.from >= 2 && c.from != 5) m.SetVMMState(c.from);
        ASSERT_EQ(m.GetVMMState(), c.from);
        m.SetVMMState(c.request);
        EXPECT_EQ(m.GetVMMState(), c.to) << c.from << " + " << c.request;
    }
}

TEST(VoiceMailManager, WordsAreComparedExactly) {
    EXPECT_EQ(VoiceMailManager::StatusFromText("unplayed"), 2);
    EXPECT_EQ(VoiceMailManager::StatusFromText("Unplayed"), 13);
    EXPECT_EQ(VoiceMailManager::StatusFromText("uploading"), 9);
    EXPECT_EQ(VoiceMailManager::StatusFromText("failed"), 12);
    // "10" is the table index without a word; a number written as text is not a status word
    // either.
    for (const char* w : {"", "10", "deleted"}) EXPECT_EQ(VoiceMailManager::StatusFromText(w), 13);
    EXPECT_EQ(VoiceMailManager::TypeFromText("custom_greeting"), 3);
    EXPECT_EQ(VoiceMailManager::TypeFromText("Incoming"), 4);
}

TEST(VoiceMailManager, ListeningSession) {
    Owner owner;
    VoiceMailManager m(&owner);
    m.SetVMMState(1);
    // Ignored, as the state is still 1; the check after the items are added shows it.
    m.SetVMMState(3);
    m.AddItem(10, 5);  // played
    m.AddItem(11, 2);
    m.AddItem(12, 2);
    m.AddNewItem(13, 5);  // played: front, no pending state
    EXPECT_EQ(m.GetVMMState(), 1);
    EXPECT_EQ(m.GetAllIds(), (std::vector<int>{13, 10, 11, 12}));
    m.SetTypeText(11, "incoming");
    EXPECT_TRUE(m.HasUnplayedIncoming());
    // 12 was never given a type, so its default 4 matches the request for 0.
    EXPECT_EQ(m.GetIdsByStatus(2, 0), (std::vector<int>{11, 12}));

    m.BuildPlayList();
    m.PlayCurrent();  // not in voice-mail mode: nothing
    EXPECT_TRUE(owner.sent.empty());
    m.SetVMMState(5);
    m.PlayCurrent();
    m.SetStatusText(11, "playing");
    EXPECT_EQ(m.GetVMMState(), 6);
    m.StopPlayback();
    m.SetStatusText(11, "played");
    EXPECT_EQ(m.GetVMMState(), 5);
    m.KeepAndPlayNext();
    EXPECT_EQ(owner.sent,
              (std::vector<std::string>{"Open Voicemail 11", "alter Voicemail 11 stopplayback",
                                        "Open Voicemail 12"}));
    EXPECT_EQ(owner.events, (std::vector<std::string>{"start 11", "end 11"}));

    // Order 11, 12, 13, 10 (11 is played now but the order was built
    // before); position 1 is 12, which is the last of the list: only the
    // delete goes out.
    owner.sent.clear();
    m.DeleteCurrent();
    EXPECT_EQ(owner.sent, (std::vector<std::string>{"alter Voicemail 12 delete"}));
    // The position wraps after the last one.
    m.NextItem();
    // From position 1 the three steps give 2, 3 and 0.
    m.NextItem();
    m.NextItem();
    EXPECT_EQ(m.GetPosition(), 0);
    owner.sent.clear();
    m.DeleteCurrent();  // 11 is not the last: delete, then play the next
    EXPECT_EQ(owner.sent,
              (std::vector<std::string>{"alter Voicemail 11 delete", "Open Voicemail 12"}));
    // Position 1 drops to 0 with 12 gone; 99 is not in the list and changes nothing.
    m.RemoveItem(12);
    m.RemoveItem(99);
    EXPECT_EQ(m.GetAllIds(), (std::vector<int>{13, 10, 11}));
    EXPECT_EQ(m.GetPosition(), 0);
    owner.sent.clear();
    m.DeleteAll();
    EXPECT_EQ(owner.sent.size(), 3u);

    m.AddNewItem(20, 2);
    // A new voice mail with a status other than 5 replaces voice-mail mode with the pending state.
    EXPECT_EQ(m.GetVMMState(), 4);
    m.Reset();
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.GetVMMState(), 0);
}

}  // namespace
