// The desktop's links between processes, each link standing for a process.
#include "platform/desktop/desktop_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop/desktop_test_support.h"

namespace mirel::desktop {
namespace {

// Frames a link's reading thread has taken; Hold keeps that thread inside
// its handler until Release.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint32_t> messages;
    std::vector<std::pair<uint32_t, uint64_t>> gone;  // slot, connection
    bool hold = false;
    bool held = false;

    DesktopLink::FrameHandler Handler() {
        return [this](Frame&& f) {
            std::unique_lock<std::mutex> lock(mutex);
            messages.push_back(f.message);
            held = hold;
            cv.notify_all();
            cv.wait(lock, [this] { return !hold; });
        };
    }
    DesktopLink::PeerGone GoneHandler() {
        return [this](uint32_t slot, uint64_t connection) {
            std::lock_guard<std::mutex> lock(mutex);
            gone.emplace_back(slot, connection);
            cv.notify_all();
        };
    }
    void WaitGone(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return gone.size() >= count; });
    }
    void WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return messages.size() >= count; });
    }
    void WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        cv.notify_all();
    }
};

bool StartLink(DesktopLink* link, Inbox* inbox) {
    DWORD error = 0;
    return link->Start(
        inbox->Handler(), [] { return std::string(); }, inbox->GoneHandler(), &error);
}

Frame Post(uint32_t message) {
    Frame f;
    f.kind = FrameKind::kPost;
    f.message = message;
    return f;
}

// A process that ends while this one still holds a connection to it, and a
// new process that takes its slot before this one's reading thread has seen
// the end (it is busy in a handler): a frame for the slot reaches the new
// process, it does not fail on the old connection, and the old connection
// is still reported ended.
TEST(DesktopLinkTest, ASlotTakenOverIsReachedThroughANewConnection) {
    testing::PrivatePipeDir();
    Inbox sender_in, old_in, new_in;
    DesktopLink sender;
    ASSERT_TRUE(StartLink(&sender, &sender_in));
    struct ReleaseAtEnd {
        Inbox& inbox;
        ~ReleaseAtEnd() { inbox.Release(); }
    } release{sender_in};
    auto old_owner = std::make_unique<DesktopLink>();
    ASSERT_TRUE(StartLink(old_owner.get(), &old_in));
    const uint32_t slot = old_owner->Slot();

    const uint64_t old_connection = sender.SendTo(slot, Post(1));
    ASSERT_NE(old_connection, 0u);
    old_in.WaitFor(1);

    sender_in.hold = true;  // the sender's reading thread stays in its handler
    ASSERT_TRUE(old_owner->SendTo(sender.Slot(), Post(2)));
    sender_in.WaitHeld();

    old_owner.reset();  // the process ends; its slot is free
    DesktopLink new_owner;
    ASSERT_TRUE(StartLink(&new_owner, &new_in));
    ASSERT_EQ(new_owner.Slot(), slot);

    const uint64_t new_connection = sender.SendTo(slot, Post(3));
    ASSERT_NE(new_connection, 0u);
    new_in.WaitFor(1);
    EXPECT_EQ(new_in.messages, std::vector<uint32_t>{3});

    // The dropped connection is reported ended once the reading thread goes
    // on, so a send waiting on the ended process's answer is answered; the
    // new owner's connection stays.
    EXPECT_NE(new_connection, old_connection);
    sender_in.Release();
    sender_in.WaitGone(1);
    std::lock_guard<std::mutex> lock(sender_in.mutex);
    EXPECT_EQ(sender_in.gone, (std::vector<std::pair<uint32_t, uint64_t>>{{slot, old_connection}}));
    EXPECT_FALSE(sender.Connected(old_connection));
    EXPECT_TRUE(sender.Connected(new_connection));
}

}  // namespace
}  // namespace mirel::desktop
