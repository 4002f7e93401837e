#include "tools/mirel-scenario/imm_inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/imm_codes.h"

namespace mirel::scenario {
namespace {

using mirel::protocol::ImmEvent;

// The stack's runner starts the agent only once its watcher is registered
// with the driver (its NOTIFY_OPEN_DEVICE came): the agent's statuses sent
// before that were never copied to it. The wait ends on the bus thread's
// post, whichever comes first, and leaves every IMM for the scenario's
// checks, in order.
TEST(ImmInboxTest, WaitEndsOnTheAwaitedImmAndKeepsEverything) {
    ImmInbox inbox;
    inbox.Post(ImmEvent(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 0));
    EXPECT_FALSE(inbox.WaitFor(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, std::chrono::nanoseconds(0)));

    std::thread bus([&] {
        inbox.Post(ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, 0));
        inbox.Post(ImmEvent(MSG_TYPE_HW_EVENT, SM_INITIALIZED, 0));
    });
    EXPECT_TRUE(inbox.WaitFor(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, std::chrono::hours(1)));
    bus.join();

    std::vector<uint32_t> messages;
    for (const IMM& imm : inbox.Take()) messages.push_back(imm.Message);
    EXPECT_EQ(messages,
              (std::vector<uint32_t>{NotifyAgentStatus, NOTIFY_OPEN_DEVICE, SM_INITIALIZED}));
    EXPECT_TRUE(inbox.Take().empty());
    // What was taken is no longer waited on.
    EXPECT_FALSE(inbox.WaitFor(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, std::chrono::nanoseconds(0)));
}

}  // namespace
}  // namespace mirel::scenario
