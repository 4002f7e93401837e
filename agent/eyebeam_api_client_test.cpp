#include "agent/eyebeam_api_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "agent/eyebeam_message_engine.h"
#include "agent/softphone_peer_test_support.h"
#include "common/log.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"

namespace {

using Strings = std::vector<std::string>;

class EyeBeamFixture : public mirel::agent_testing::SoftphonePeerFixture<CEyebeamApiClient> {
  public:
    EyeBeamFixture()
        : SoftphonePeerFixture("eyebeam", [](CEyebeamApiClient& client, HWND peer) {
              client.Engine()->OnApiServerWindowMessage(client.Engine()->RegisterMessage(), peer,
                                                        1);
          }) {}
    CEyebeamApiClient& Client() { return Client_(); }
    // "eb TYPE MESSAGE" (an IMM from EyeBeam), "short N" (N bytes only),
    // "hook N", or a step of the fixture.
    void Do(const std::string& step) {
        std::istringstream in(step);
        std::string verb;
        in >> verb;
        if (verb == "eb" || verb == "short") {
            IMM imm = mirel::protocol::ImmZero();
            uint32_t size = mirel::protocol::kImmSize;
            if (verb == "eb") {
                in >> imm.Type >> imm.Message;
            } else {
                in >> size;
                imm.Message = CALL_STATUS_RINGING;
            }
            uint8_t bytes[mirel::protocol::kImmSize];
            mirel::protocol::ImmEncode(imm, bytes);
            COPYDATASTRUCT cds{0, size, bytes};
            Client().OnApiServerMessage(&cds);
        } else if (verb == "hook") {
            IMM imm = mirel::protocol::ImmZero();
            imm.Type = MSG_TYPE_HW_EVENT;
            imm.Message = NOTIFY_HOOK_STATE;
            in >> imm.Info;
            Client().OnHookState(&imm);
        } else {
            Step(step);
        }
    }
};

// EyeBeam's IMMs, the state machine's events, the keys and the hook: what
// goes to the state machine and what goes to EyeBeam.
TEST(EyeBeamClient, EventsKeysAndHook) {
    struct Case {
        const char* name;
        Strings steps;
        Strings imms;
        Strings commands;
    };
    const std::vector<Case> cases = {
        {"ringing gets the id 1000, in progress",
         {"eb 0 4", "eb 0 5"},
         {"0 4 1000", "0 5 1000"},
         {}},
        {"unplaced forwards the unchanged state",
         {"eb 0 4", "eb 0 1"},
         {"0 4 1000", "0 4 1000"},
         {}},
        {"cancelled arrives as finished", {"eb 0 4", "eb 0 13"}, {"0 4 1000", "0 9 1000"}, {}},
        {"other types and messages above 13 are not forwarded",
         {"eb 1 4", "eb 0 14", "eb 0 100"},
         {},
         {}},
        {"ringing off while ringing finishes",
         {"eb 0 4", "eb 3 900"},
         {"0 4 1000", "3 9 1000"},
         {}},
        {"ringing off while routing: in progress",
         {"key 1", "key 2", "key *", "eb 0 900"},
         {"0 2 1000", "0 5 1000"},
         {"1 1 49", "1 1 50", "1 13 16"}},
        {"ringing off while idle: nothing", {"eb 0 900"}, {}, {}},
        {"a one-digit dial string starts no call", {"key 1", "key *"}, {}, {"1 1 49", "1 1 42"}},
        {"'*' with no call: voice-mail mode", {"key *"}, {"3 1 4"}, {}},
        {"state machine events with an info go to EyeBeam",
         {"event 5 1000", "event 9 0", "event 9 1000"},
         {},
         {"0 5 0", "0 9 0"}},
        {"on hook", {"hook 1", "hook 0"}, {}, {"1 13 17"}},
        {"shorter than Type and Message: ignored", {"short 7"}, {}, {}},
    };
    for (const Case& c : cases) {
        EyeBeamFixture f;
        ASSERT_TRUE(f.Started());
        f.Attach();
        EXPECT_EQ(f.Imms().back(), "3 1 1") << c.name;
        f.Imms().clear();
        const size_t from = f.EventCount();
        for (const std::string& step : c.steps) f.Do(step);
        EXPECT_EQ(f.Imms(), c.imms) << c.name;
        EXPECT_EQ(f.Commands(from), c.commands) << c.name;
        EXPECT_TRUE(f.Peer().Violations().empty()) << c.name;
    }
}

// What the record holds changes right after EyeBeam's word was taken (the
// adapter's thread may end the call there): the state machine hears the
// word's own step, in progress of call 1000, not what the record holds by
// then.
TEST(EyeBeamClient, TheEventIsTheWordsOwnStep) {
    EyeBeamFixture f;
    ASSERT_TRUE(f.Started());
    f.Attach();
    f.Do("eb 0 4");
    f.Imms().clear();
    struct Crossing {
        CallSessionState* call;
        bool done;
    } crossing{&f.Client().Call(), false};
    // The log's line between the word's step and its event: the record's id
    // changes there, as a step of the other thread would change it.
    LogSetSink(
        [](const char* line, void* user) {
            auto* c = static_cast<Crossing*>(user);
            if (c->done || std::strncmp(line, "==>>Message From EyeBeam", 24) != 0) return;
            c->done = true;
            c->call->SetCallId(0);
        },
        &crossing);
    f.Do("eb 0 5");
    LogSetSink(nullptr, nullptr);
    EXPECT_TRUE(crossing.done);
    EXPECT_EQ(f.Imms(), Strings{"0 5 1000"});
}

}  // namespace
