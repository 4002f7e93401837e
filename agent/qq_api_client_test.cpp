#include "agent/qq_api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/qq_items.h"
#include "agent/qq_message_engine.h"
#include "agent/softphone_peer_test_support.h"
#include "common/log_capture.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/dsound/audio_device_table.h"
#include "protocol/imm_codes.h"
#include "sim/softphones/qq_protocol.h"

namespace {

using Strings = std::vector<std::string>;

// The reader never leaves cbData: a long value keeps 20 bytes and the next
// item is still found; an item running past the end ends the message; a
// text of 20 bytes is terminated.
TEST(QQItems, ReaderStaysWithinTheMessage) {
    struct Case {
        const char* name;
        const char* message;  // the peer's notation
        Strings items;        // "tag length kept text u32" per item read, then one past the end
    };
    const std::vector<Case> cases = {
        {"status, handle, text",
         "19 [8:2] [9:7] [1:\"555\"]",
         {"8 1 1 \x02 2", "9 4 4 \x07 7", "1 3 3 555 3487029", "0 0 0  0"}},
        {"25-byte value: 20 kept, the next item found",
         "19 [1:\"abcdefghijklmnopqrstuvwxy\"] [9:7]",
         {"1 25 20 abcdefghijklmnopqrst 1684234849", "9 4 4 \x07 7", "0 0 0  0"}},
        {"length past cbData ends the message",
         "19 [8:2] #0932000000070000",
         {"8 1 1 \x02 2", "0 0 0  0", "0 0 0  0"}},
        {"length 0", "19 [1:\"\"] [9:1]", {"1 0 0  0", "9 4 4 \x01 1", "0 0 0  0"}},
        {"a lone tag", "19 #08", {"0 0 0  0"}},
        {"a short u32 reads missing bytes as 0",
         "19 [9:#0102]",
         {"9 2 2 \x01\x02 513", "0 0 0  0"}},
    };
    for (const Case& c : cases) {
        uint32_t event = 0;
        std::string bytes, error;
        ASSERT_TRUE(mirel::sim::ParseQQMessage(c.message, &event, &bytes, error)) << error;
        // Only the message's own bytes: the sanitizer sees any read past them.
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        QQTlvReader reader(exact.data(), static_cast<uint32_t>(exact.size()));
        Strings got;
        for (size_t i = 0; i < c.items.size(); ++i) {
            const QQTlvItem item = reader.Next();
            EXPECT_LE(std::strlen(item.text), kQQKeptValueSize);
            got.push_back(std::to_string(item.tag) + " " + std::to_string(item.length) + " " +
                          std::to_string(item.kept) + " " + item.text + " " +
                          std::to_string(item.U32()));
        }
        EXPECT_EQ(got, c.items) << c.name;
        EXPECT_TRUE(reader.AtEnd()) << c.name;
    }
}

mirel::dsound::AudioDeviceRow Row(const char* name) {
    mirel::dsound::AudioDeviceRow row;
    row.name = name;
    return row;
}

class QQFixture : public mirel::agent_testing::SoftphonePeerFixture<QQApiClient> {
  public:
    QQFixture()
        : SoftphonePeerFixture("qq", [](QQApiClient& client, HWND peer) {
              client.Engine()->OnApiServerWindowMessage(client.Engine()->RegisterResponseMessage(),
                                                        QQ_REGISTER_ACCEPTED,
                                                        static_cast<LPARAM>(peer));
          }) {
        Client_().SetSignalPause([](int64_t) {});
    }
    QQApiClient& Client() { return Client_(); }
    // A message from QQ in the peer's notation, as the engine hands it over.
    void FromQQ(const std::string& text) {
        uint32_t event = 0;
        std::string bytes, error;
        ASSERT_TRUE(mirel::sim::ParseQQMessage(text, &event, &bytes, error)) << error;
        COPYDATASTRUCT cds{event, static_cast<DWORD>(bytes.size()), bytes.data()};
        Client().OnApiServerMessage(&cds);
    }
};

// Registration accepted: {3, 1, 1}; timer 80 sets the playback device once
// (name with its zero, then its id), and without a device the default form.
TEST(QQClient, AttachConnectsAndSetsThePlaybackDevice) {
    mirel::dsound::SetAudioDeviceTable({Row("Mirel Virtual Audio Device")});
    {
        QQFixture f;
        ASSERT_TRUE(f.Started());
        f.Attach();
        EXPECT_EQ(f.Imms().back(), "3 1 1");
        EXPECT_EQ(f.Client().GetConnectionStatus() & 0x0C, 0x0Cu);
        f.Client().Engine()->OnTimer(QQ_TIMER_SET_AUDIO_DEVICE);
        EXPECT_EQ(f.Commands(), Strings{"10 [5:\"Mirel Virtual Audio Device\\0\"] [6:0]"});
        EXPECT_EQ(f.Peer().Events().back().bytes.size(),
                  std::strlen("Mirel Virtual Audio Device") + 15);
        f.FromQQ("18");  // shutdown: detached, the default device
        EXPECT_EQ(f.Imms().back(), "3 1 2");
        EXPECT_EQ(f.Commands().back(), "10 [6:0]");
        EXPECT_TRUE(f.Peer().Violations().empty());
    }
    mirel::dsound::ClearAudioDeviceTable();
}

// QQ's statuses, the state machine's events and the keys: what goes to the
// state machine and what goes to QQ.
TEST(QQClient, StatusesEventsAndKeys) {
    struct Case {
        const char* name;
        Strings steps;  // "qq MESSAGE", "key C", "event CODE ID", "voip N"
        Strings imms;
        Strings commands;
    };
    const std::vector<Case> cases = {
        {"connecting: the fifth item is the text",
         {"qq 19 [8:1] [9:5] [1:\"a\"] [1:\"b\"] [1:\"555\"]"},
         {"0 2 5 '555' ''"},
         {}},
        {"ringing: the third item, the call id the handle",
         {"qq 19 [8:2] [9:7] [1:\"555\"]"},
         {"0 4 7 '555' ''"},
         {}},
        {"ringing with two items: an empty text", {"qq 19 [8:2] [9:7]"}, {"0 4 7"}, {}},
        {"busy sends nothing", {"qq 19 [8:3] [9:7]"}, {}, {}},
        {"accept after ringing",
         {"qq 19 [8:2] [9:7]", "qq 19 [8:4] [9:7]"},
         {"0 4 7", "0 5 7"},
         {}},
        {"reject arrives as finished", {"qq 19 [8:5] [9:7]"}, {"0 9 7"}, {}},
        {"finish, fail", {"qq 19 [8:6] [9:7]", "qq 19 [8:7] [9:8]"}, {"0 9 7", "0 3 8"}, {}},
        {"hold, resume", {"qq 19 [8:8] [9:7]", "qq 19 [8:9] [9:7]"}, {"0 7 7", "0 5 7"}, {}},
        {"mute and others send nothing; not a status first: ignored",
         {"qq 19 [8:10] [9:7] [1:\"x\"]", "qq 19 [8:11] [9:7]", "qq 19 [9:7] [8:2]", "qq 17",
          "qq 20"},
         {},
         {}},
        {"in progress and finished from the state machine: keys 145 and 146",
         {"event 5 7", "event 9 7"},
         {},
         {"12 [7:145]", "12 [7:146]"}},
        {"local hold and off hold: 15-byte events 19",
         {"qq 19 [8:2] [9:7]", "event 7 7", "event 14 7"},
         {"0 4 7"},
         {"19 [8:8] [9:7]", "19 [8:9] [9:7]"}},
        // Without an id the state machine holds a call of its own (a
        // reminder being recorded): only a QQ call up is held with it.
        {"hold and off hold without an id while a call rings in: QQ hears nothing",
         {"qq 19 [8:2] [9:7]", "event 7 0", "event 14 0", "qq 19 [8:4] [9:7]"},
         {"0 4 7", "0 5 7"},
         {}},
        {"hold and off hold without an id: the call up",
         {"qq 19 [8:2] [9:7]", "qq 19 [8:4] [9:7]", "event 7 0", "event 14 0"},
         {"0 4 7", "0 5 7"},
         {"19 [8:8] [9:7]", "19 [8:9] [9:7]"}},
        {"send key after 2 digits: tag 3; after 3: tag 1",
         {"key 1", "key 2", "key *", "key 1", "key 2", "key 3", "key *"},
         {},
         {"13 [3:\"12\"]", "13 [1:\"123\"]"}},
        {"'*' with no call and no digits: voice-mail mode", {"key *"}, {"3 1 4"}, {}},
        {"'*' during a call: nothing", {"qq 19 [8:4] [9:7]", "key *"}, {"0 5 7"}, {}},
        {"another key clears the digits", {"key 1", "key #", "key *"}, {"3 1 4"}, {}},
    };
    for (const Case& c : cases) {
        QQFixture f;
        ASSERT_TRUE(f.Started());
        f.Attach();
        f.Imms().clear();
        const size_t from = f.EventCount();
        for (const std::string& step : c.steps) {
            if (step.rfind("qq ", 0) == 0) {
                f.FromQQ(step.substr(3));
            } else {
                f.Step(step);
            }
        }
        EXPECT_EQ(f.Imms(), c.imms) << c.name;
        EXPECT_EQ(f.Commands(from), c.commands) << c.name;
        EXPECT_TRUE(f.Peer().Violations().empty()) << c.name;
    }
}

// ACCEPT of another call than the last carries the last call's id in the
// second string's first four bytes; MapCallStatus as QQ numbers them.
TEST(QQClient, AcceptAfterAnotherCallAndMapCallStatus) {
    std::vector<IMM> sent;
    QQApiClient client;
    client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr) sent.push_back(*imm);
        return 1;
    });
    uint32_t event = 0;
    std::string bytes, error;
    for (const char* text : {"19 [8:2] [9:7]", "19 [8:4] [9:0x01020304]"}) {
        ASSERT_TRUE(mirel::sim::ParseQQMessage(text, &event, &bytes, error));
        COPYDATASTRUCT cds{event, static_cast<DWORD>(bytes.size()), bytes.data()};
        client.OnApiServerMessage(&cds);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].Message, CALL_STATUS_INPROGRESS);
    EXPECT_EQ(sent[1].Info, 0x01020304u);
    EXPECT_EQ(std::string(sent[1].Str2, 5), std::string("\x07\0\0\0\0", 5));

    const uint32_t expected[15] = {0, 0, 1, 7, 2, 4, 8, 8, 8, 6, 0, 5, 3, 6, 9};
    for (uint32_t status = 0; status < 15; ++status)
        EXPECT_EQ(client.MapCallStatus(status), expected[status]) << status;
}

// Off hook in VoIP mode with voice messages waiting: the signal twice; the
// events the client sends are logged as hex bytes, not as text.
TEST(QQClient, MessageWaitingSignalAndHexLog) {
    QQFixture f;
    ASSERT_TRUE(f.Started());
    CAgentSettings settings;
    settings.VoiceMessageWaiting = 2;
    f.Client().SetConfig(&settings);
    f.Step("voip 0");
    f.Imms().clear();
    IMM hook = mirel::protocol::ImmZero();
    hook.Type = MSG_TYPE_HW_EVENT;
    hook.Message = NOTIFY_HOOK_STATE;
    hook.Info = 0;
    f.Client().OnHookState(&hook);
    ASSERT_EQ(f.Imms().size(), 2u);  // PlaybackSignalRequest {1, 4000, 600, 80}, twice
    for (const std::string& imm : f.Imms()) EXPECT_EQ(imm.rfind("3 4 1", 0), 0u) << imm;

    LogCapture log;
    f.Step("event 7 7");
    EXPECT_TRUE(log.HasPrefix("[AG-->SF]==>Event: 0x13, info: 08 01 00 00 00 08 09 04 00 00 00"));
    f.Client().SetConfig(nullptr);
}

// The telephone's hold of call 23 on the adapter's thread crosses QQ's word
// that call 24 rings in on the window's thread, each side started after a
// delay swept against the other's: the ringing call is never marked held,
// and the state machine hears "ringing 24", never "held 24". Rounds go on
// until the two sides have run at the same time in enough of them (a
// loaded machine may run them one after the other).
TEST(QQClient, TheHoldOfTheCallUpLeavesACallRingingInAlone) {
    const std::string pipe_dir = mirel::desktop::testing::PrivatePipeDir();
    std::mutex sent_mutex;
    std::vector<IMM> sent;
    QQApiClient client;
    client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        std::lock_guard<std::mutex> lock(sent_mutex);
        if (imm != nullptr) sent.push_back(*imm);
        return 1;
    });
    uint32_t event = 0;
    std::string ringing, error;
    ASSERT_TRUE(mirel::sim::ParseQQMessage("19 [8:2] [9:24] [1:\"555\"]", &event, &ringing, error));

    constexpr int kSteps = 24;  // delays 0 .. kSteps - 1 times kSpin on each side
    constexpr int kSpin = 40;
    // Rounds in which both sides ran at once. The thread sanitizer makes
    // each step many times slower: fewer there; the plain build's count is
    // the one that shows the fault.
#if defined(__SANITIZE_THREAD__)
    constexpr int kCrossings = 200;
#else
    constexpr int kCrossings = 20000;
#endif
    constexpr int kMaxRounds = 2000000;
    auto spin = [](int n) {
        std::atomic<int> count{0};
        while (count.load(std::memory_order_relaxed) < n)
            count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    };
    // Every wait for the other side ends by this time: a side that hangs
    // fails the test instead of holding it. A side that waits long gives its
    // processor up, so that the other runs on a machine with more threads
    // than processors.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    auto wait_for = [&](const std::atomic<int>& value, int want) {
        for (int n = 0; value.load(std::memory_order_acquire) != want; ++n) {
            if ((n & 255) == 0 && std::chrono::steady_clock::now() > deadline) return false;
            if (n > 64) std::this_thread::yield();
        }
        return true;
    };
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    // The adapter's side in this round: 0 not started, 1 holding, 2 done.
    std::atomic<int> holding{0};
    std::atomic<bool> adapter_late{false};
    std::thread adapter([&] {
        for (int round = 1;; ++round) {
            if (!wait_for(go, round)) {
                adapter_late = true;
                return;
            }
            if (stop.load()) return;
            spin(((round / kSteps) % kSteps) * kSpin);
            holding.store(1);
            client.OnCallEvent(CALL_STATUS_LOCALHOLD, 23);
            holding.store(2);
            done.store(round, std::memory_order_release);
        }
    });
    int marked_held = 0;
    int sent_held = 0;
    int crossings = 0;
    int round = 1;
    for (; round <= kMaxRounds && crossings < kCrossings; ++round) {
        client.Call().SwitchCall(23, CALL_STATUS_INPROGRESS);
        {
            std::lock_guard<std::mutex> lock(sent_mutex);
            sent.clear();
        }
        holding.store(0);
        go.store(round, std::memory_order_release);
        spin((round % kSteps) * kSpin);
        COPYDATASTRUCT cds{event, static_cast<DWORD>(ringing.size()), ringing.data()};
        const int before = holding.load();
        client.OnApiServerMessage(&cds);
        const int after = holding.load();
        if (!wait_for(done, round)) break;
        if (before == 1 || after == 1 || (before == 0 && after == 2)) ++crossings;
        if (client.Call().CallId.load() == 24 && client.Call().State.load() != CALL_STATUS_RINGING)
            ++marked_held;
        std::lock_guard<std::mutex> lock(sent_mutex);
        for (const IMM& imm : sent) {
            if (imm.Info == 24 && imm.Message != CALL_STATUS_RINGING) ++sent_held;
        }
    }
    stop = true;
    go.store(round, std::memory_order_release);
    adapter.join();
    EXPECT_FALSE(adapter_late.load());
    EXPECT_GE(crossings, kCrossings) << "of " << round - 1 << " rounds";
    EXPECT_EQ(marked_held, 0) << "in " << crossings << " crossings of " << round - 1 << " rounds";
    EXPECT_EQ(sent_held, 0) << "in " << crossings << " crossings of " << round - 1 << " rounds";
}

}  // namespace
