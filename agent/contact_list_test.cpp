/*
 * Tests the contact list through a recording client that is both its holder and its owner. Queries
 * sent to the softphone are collected in to_softphone and completion notices in calls, so the
 * tests can compare what the list asked for and when it reported completion. The remaining tests
 * cover lookups, removal and the presence words.
 */
#include "agent/contact_list.h"

#include <gtest/gtest.h>

#include "agent/recording_client.h"
#include "common/log_capture.h"

namespace {

TEST(ContactList, AddQueriesAndCompletionOnTheLastContact) {
    RecordingClient client;
    CContactList& list = client.Contacts();
    list.SetOwner(&client);
    list.AddContact("ann");
    list.AddContact("bob");
    list.AddContact("ann");  // a duplicate: a third contact, queried again
    EXPECT_EQ(list.Size(), 3u);
    EXPECT_EQ(client.to_softphone,
              (std::vector<std::string>{"get user ann onlinestatus", "get user ann speeddial",
                                        "get user bob onlinestatus", "get user bob speeddial",
                                        "get user ann onlinestatus", "get user ann speeddial"}));

    // The last contact's name is "ann": the first "ann" getting its first
    // presence completes the list, once.
    list.SetStatus("bob", "online");
    // "bob" is not the last contact's name, so his first presence does not complete the list.
    EXPECT_TRUE(client.calls.empty());
    list.SetStatus("ann", "away");
    EXPECT_EQ(client.calls, std::vector<std::string>{"NotifyEndInitization"});
    list.SetStatus("ann", "online");
    // "ann" already had presence 3, so another change brings no second notice.
    EXPECT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(list.FindByName("ann")->Status, 1u);
    // Words for "ann" reach the first contact of that name; the duplicate at index 2 keeps 0.
    EXPECT_EQ(list.At(2).Status, 0u);
    // Presence 0 and then another value completes it again.
    list.SetStatus("ann", "7");
    // Digits are not read as a code: "7" is an unknown word and gives 0, which makes the next word
    // count as a first presence.
    EXPECT_EQ(list.FindByName("ann")->Status, 0u);
    list.SetStatus("ann", "dnd");
    EXPECT_EQ(client.calls.size(), 2u);
    const std::vector<IMM> sent = client.Sent();
    ASSERT_FALSE(sent.empty());
    // The notice also leaves the client as an agent event, here the last message sent.
    EXPECT_EQ(sent.back().Type, MSG_TYPE_AGENT_EVENT);
    EXPECT_EQ(sent.back().Info, AgentConnectedToVoip);
}

TEST(ContactList, LookupsSettersAndRemoval) {
    RecordingClient client;
    CContactList& list = client.Contacts();
    list.SetOwner(&client);
    list.SetStatus("nobody", "online");  // empty list: nothing
    list.AddContact("ann");
    list.AddContact("bob");
    // Neither contact has a number yet, so the empty string finds the first one. Once "ann" has
    // 12, the same search below gives "bob".
    EXPECT_EQ(list.FindBySpeedDial("")->Name, "ann");
    list.SetSpeedDial("ann", "12");
    // Setting a number for an unknown name adds no contact, which is why looking up 13 finds
    // nothing.
    list.SetSpeedDial("zed", "13");
    EXPECT_EQ(list.FindBySpeedDial("12")->Name, "ann");
    EXPECT_EQ(list.FindBySpeedDial(""), list.FindByName("bob"));
    EXPECT_EQ(list.FindBySpeedDial("13"), nullptr);
    EXPECT_EQ(list.FindByName("Ann"), nullptr);
    list.RemoveContact("ann");
    // The second removal finds no match and must leave "bob" alone.
    list.RemoveContact("ann");
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(list.At(0).Name, "bob");
    list.RemoveContact("bob");
    EXPECT_EQ(list.Size(), 0u);

    LogCapture log;
    list.AddContact("cy");
    list.Reset();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_TRUE(log.Has("CContactList::Reset()"));
    // Reset empties the list before it dumps it, so the logged length is 0 although "cy" was
    // there.
    EXPECT_TRUE(log.Has("Contact list length 0"));
}

TEST(ContactList, PresenceWords) {
    // Besides the eight words in code order, these check that a capital letter, a digit and an
    // empty string fall back to 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"unknown", 0},   {"online", 1},    {"offline", 2}, {"away", 3}, {"na", 4}, {"dnd", 5},
        {"invisible", 6}, {"loggedout", 7}, {"Online", 0},  {"3", 0},    {"", 0},
    };
    for (const auto& [word, code] : cases)
        EXPECT_EQ(CContactList::StatusFromText(word), code) << word;
}

}  // namespace
