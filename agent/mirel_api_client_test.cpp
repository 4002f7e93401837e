#include "agent/mirel_api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_dialog.h"
#include "agent/message_engine.h"
#include "agent/recording_client.h"
#include "agent/tam_api_client.h"
#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"

namespace {

using Imm = RecordingClient;

TEST(CallSession, SwitchStateTable) {
    const struct {
        uint32_t from;
        uint32_t request;
        uint32_t to;
    } cases[] = {
        {CALL_STATUS_INPROGRESS, CALL_STATUS_CANCELLED, CALL_STATUS_FINISHED},
        {CALL_STATUS_INPROGRESS, CALL_STATUS_REFUSED, CALL_STATUS_FINISHED},
        {CALL_STATUS_INPROGRESS, CALL_STATUS_ONHOLD, CALL_STATUS_INPROGRESS},
        {CALL_STATUS_INPROGRESS, CALL_STATUS_UNPLACED, CALL_STATUS_INPROGRESS},
        {CALL_STATUS_INPROGRESS, CALL_STATUS_UNKNOWN, CALL_STATUS_INPROGRESS},
        {CALL_STATUS_INPROGRESS, CALL_STATUS_OFFHOLD, CALL_STATUS_INPROGRESS},
        {CALL_STATUS_INPROGRESS, 99, CALL_STATUS_INPROGRESS},
        {CALL_STATUS_FINISHED, CALL_STATUS_ROUTING, CALL_STATUS_ROUTING},
        {CALL_STATUS_RINGING, CALL_STATUS_BUSY, CALL_STATUS_BUSY},
        {CALL_STATUS_RINGING, CALL_STATUS_LOCALHOLD, CALL_STATUS_LOCALHOLD},
    };
    for (const auto& c : cases) {
        CallSessionState call;
        call.SwitchState(c.from);
        LogCapture log;
        call.SwitchState(c.request);
        EXPECT_EQ(call.State.load(), c.to) << c.from << " + " << c.request;
        char line[64];
        std::snprintf(line, sizeof line, "Switch State: 0x%x-->0x%x\n", c.from, c.to);
        EXPECT_TRUE(log.Has(line)) << line;
    }
}

// The call the telephone answered stays up on it until that call ends: by
// the state machine's word, by the record's end of it, or here; a second
// call's ringing, or the end of another call, does not take it, and it goes
// with a call that takes over from it.
TEST(CallSession, TheAnswerEndsWithItsCall) {
    CallSessionState call;
    call.SwitchCall(5, CALL_STATUS_RINGING);
    call.TelephoneAnswered(5);
    EXPECT_TRUE(call.UpOnTheTelephone());
    call.SwitchCall(6, CALL_STATUS_RINGING);  // a second call rings on the softphone
    call.TelephoneEnded(6);                   // and is refused
    EXPECT_TRUE(call.UpOnTheTelephone());
    uint32_t id = 0;
    ASSERT_TRUE(call.EndUpOnTheTelephone(false, &id));
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(call.CallId.load(), 6u);  // the ringing call is left to the softphone
    EXPECT_FALSE(call.UpOnTheTelephone());

    call.SwitchCall(7, CALL_STATUS_RINGING);
    call.TelephoneAnswered(7);
    call.SwitchState(CALL_STATUS_INPROGRESS);
    call.SwitchState(CALL_STATUS_FINISHED);  // the softphone's word that it ended
    EXPECT_FALSE(call.UpOnTheTelephone());
    call.SwitchCall(8, CALL_STATUS_RINGING);
    EXPECT_FALSE(call.UpOnTheTelephone());

    call.TelephoneAnswered(8);
    call.CallTakenOver(8, 9);
    call.SwitchCall(9, CALL_STATUS_INPROGRESS);
    call.TelephoneEnded(9);
    call.SwitchCall(9, CALL_STATUS_FINISHED);
    EXPECT_FALSE(call.UpOnTheTelephone());
    EXPECT_FALSE(call.EndUpOnTheTelephone(false, &id));
}

TEST(CallSession, CallerNumberLosesOnePlus) {
    const std::pair<const char*, const char*> cases[] = {
        {"+15551234", "15551234"}, {"++44", "+44"}, {"5551234", "5551234"}, {"+", ""}, {"", ""}};
    CallSessionState call;
    for (const auto& [in, out] : cases) {
        call.SetCallerNumber(in);
        EXPECT_EQ(call.CallerNumber(), out) << in;
    }
}

// The record's lines are written with its lock released: a line may be a
// request to another process (the recorder agent's log), which the record's
// other thread must not wait for. Each step's line finds the record free to
// another thread.
TEST(CallSession, ItsLinesAreWrittenWithTheRecordFree) {
    struct Probe {
        CallSessionState* call = nullptr;
        int lines = 0;
        int waited = 0;
        std::vector<std::thread> readers;
    };
    const auto sink = [](const char* line, void* user) {
        auto* probe = static_cast<Probe*>(user);
        if (probe->call == nullptr || std::strncmp(line, "Switch State", 12) != 0) return;
        ++probe->lines;
        // Another thread reads the record meanwhile; the line waits for it
        // a bounded time and leaves it behind if it does not come.
        auto read = std::make_shared<std::promise<void>>();
        std::future<void> read_done = read->get_future();
        probe->readers.emplace_back([call = probe->call, read] {
            (void)call->PartnerHandle();
            read->set_value();
        });
        if (read_done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            ++probe->waited;
    };
    const std::vector<std::pair<const char*, std::function<void(CallSessionState&)>>> steps = {
        {"SwitchState", [](CallSessionState& c) { c.SwitchState(CALL_STATUS_INPROGRESS); }},
        {"SwitchCall", [](CallSessionState& c) { c.SwitchCall(5, CALL_STATUS_RINGING); }},
        {"EndUpOnTheTelephone",
         [](CallSessionState& c) {
             c.SwitchCall(5, CALL_STATUS_INPROGRESS);
             uint32_t id = 0;
             c.EndUpOnTheTelephone(false, &id);
         }},
        {"a refused step",
         [](CallSessionState& c) {
             uint32_t id = 0;
             c.SwitchCall(5, CALL_STATUS_INPROGRESS);
             c.EndUpOnTheTelephone(false, &id);
             c.SwitchCall(5, CALL_STATUS_INPROGRESS);
         }},
        {"TakeCallOf",
         [](CallSessionState& c) {
             CallSessionState other;
             other.SwitchCall(6, CALL_STATUS_RINGING);
             c.TakeCallOf(other);
         }},
    };
    for (const auto& [name, step] : steps) {
        CallSessionState call;
        Probe probe;
        probe.call = &call;
        LogSetSink(sink, &probe);
        step(call);
        LogSetSink(nullptr, nullptr);
        for (std::thread& reader : probe.readers) reader.join();
        EXPECT_GT(probe.lines, 0) << name;
        EXPECT_EQ(probe.waited, 0) << name << ": of " << probe.lines << " lines";
    }
}

// The record's "Switch State" lines, checked as they come: each line's old
// state is the new state of the line before.
struct StepLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Holds the next step line in the middle of its writing (a slow log).
    mirel::testing::Gate* gate = nullptr;

    static void Sink(const char* line, void* user) {
        auto* self = static_cast<StepLines*>(user);
        if (std::strncmp(line, "Switch State", 12) != 0) return;
        mirel::testing::Gate* gate = nullptr;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            std::swap(gate, self->gate);
        }
        if (gate != nullptr) gate->Pass();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }
    // Lines whose old state is not the last line's new state.
    int OutOfOrder(unsigned first) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        unsigned last = first;
        for (const std::string& line : lines) {
            unsigned old = 0, next = 0;
            if (std::sscanf(line.c_str(), "Switch State: 0x%x-->0x%x", &old, &next) != 2 ||
                old != last)
                ++count;
            last = next;
        }
        return count;
    }
};

// Two threads step one record at once. First, round after round, the first
// thread's line is held in the middle of its writing while the second
// thread steps: the second step returns at once, its line written after
// the first's. Then both threads, let go together through a gate, step the
// record many times each. Every line comes in the order of the steps.
TEST(CallSession, ItsLinesComeInTheOrderOfItsSteps) {
    CallSessionState call;
    call.SwitchState(CALL_STATUS_FINISHED);
    StepLines probe;
    LogSetSink(&StepLines::Sink, &probe);
    constexpr int kHeldRounds = 20;
    int rounds = 0;    // run
    int returned = 0;  // in which the second step returned at once
    while (rounds < kHeldRounds && returned == rounds) {
        mirel::testing::Gate gate;
        {
            std::lock_guard<std::mutex> lock(probe.mutex);
            probe.gate = &gate;
        }
        // The rounds alternate the kind of the held step.
        std::thread first([&call, rounds] {
            if (rounds % 2 == 0) {
                call.SwitchCall(static_cast<uint32_t>(rounds + 1), CALL_STATUS_RINGING);
            } else {
                call.SwitchState(CALL_STATUS_RINGING);
            }
        });
        const bool entered = gate.WaitEntered();
        std::atomic<bool> done{false};
        std::thread second([&call, &done] {
            call.SwitchState(CALL_STATUS_INPROGRESS);
            done = true;
        });
        // Once the second step has waited for the first's line, that is told.
        if (entered && mirel::testing::WaitUntil("the second step, beside a line held",
                                                 [&] { return done.load(); }))
            ++returned;
        gate.Open();
        first.join();
        second.join();
        call.SwitchState(CALL_STATUS_FINISHED);
        ++rounds;
    }
    EXPECT_EQ(returned, kHeldRounds) << "the second step waited for the first's line";

    // Each thread waits at its gate until both are there.
    constexpr int kSteps = 2000;
    mirel::testing::Gate start_a, start_b;
    auto stepper = [&call](mirel::testing::Gate* start, uint32_t state) {
        if (!start->Pass()) return;
        for (int i = 0; i < kSteps; ++i)
            call.SwitchState(i % 2 == 0 ? state : CALL_STATUS_FINISHED);
    };
    std::thread a(stepper, &start_a, CALL_STATUS_RINGING);
    std::thread b(stepper, &start_b, CALL_STATUS_INPROGRESS);
    EXPECT_TRUE(start_a.WaitEntered() && start_b.WaitEntered());
    start_a.Open();
    start_b.Open();
    a.join();
    b.join();
    LogSetSink(nullptr, nullptr);
    const size_t lines = probe.lines.size();
    EXPECT_EQ(lines, static_cast<size_t>(3 * rounds + 2 * kSteps));
    EXPECT_EQ(probe.OutOfOrder(CALL_STATUS_FINISHED), 0) << "of " << lines << " lines";
}

TEST(MirelApiClient, StartsFinishedAndAlive) {
    LogCapture log;
    RecordingClient client;
    EXPECT_EQ(client.GetConnectionStatus(), STATUS_AGENT_ALIVE);
    EXPECT_EQ(client.Call().State.load(), CALL_STATUS_FINISHED);
    EXPECT_TRUE(log.Has("Switch State: 0x0-->0x9\n"));
}

TEST(MirelApiClient, TextsAreCutAndTerminated) {
    RecordingClient client;
    const std::string t32(32, 'a');
    const std::string t300(300, 'b');
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_ROUTING, 7, t32.c_str(),
                              t300.c_str(), nullptr);
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_ROUTING, 7, "12", nullptr, nullptr);
    const std::vector<IMM> sent = client.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::string(sent[0].Str1), std::string(31, 'a'));
    EXPECT_EQ(std::string(sent[0].Str2), std::string(31, 'b'));
    // Short texts: the rest of the field is zero; no data, no time.
    const char expected[32] = "12";
    EXPECT_EQ(std::memcmp(sent[1].Str1, expected, 32), 0);
    for (uint8_t b : sent[1].Data) ASSERT_EQ(b, 0);
    for (char b : sent[1].Str3) ASSERT_EQ(b, 0);
    // The log text stays within its 128 characters.
    EXPECT_EQ(client.GetLogText(), "MSG_TYPE_CALL_EVENT: CALL_STATUS_ROUTING, info:7, buffer:12");
}

TEST(MirelApiClient, BinaryFieldsAndPlaybackSignal) {
    RecordingClient client;
    const uint8_t params[40] = {1, 2, 3, 0, 0, 9};
    client.SendToStateMachineData(MSG_TYPE_IVR_EVENT, 6, 0, params, sizeof params, nullptr, 0,
                                  params, 3);
    client.RequestPlaybackSignal(1, 440, 480, 2000);
    const std::vector<IMM> sent = client.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::memcmp(sent[0].Str1, params, 32), 0);
    EXPECT_EQ(sent[0].Data[2], 3);
    EXPECT_EQ(sent[0].Data[3], 0);
    EXPECT_EQ(sent[1].Type, MSG_TYPE_AGENT_EVENT);
    EXPECT_EQ(sent[1].Message, PlaybackSignalRequest);
    EXPECT_EQ(sent[1].Info, 1u);
    const uint8_t words[32] = {1, 0, 0, 0, 0xB8, 1, 0, 0, 0xE0, 1, 0, 0, 0xD0, 7, 0, 0};
    EXPECT_EQ(std::memcmp(sent[1].Str1, words, 32), 0);
}

TEST(MirelApiClient, RingingCarriesTheLocalTime) {
    CMirelApiClient::SetLocalTimeSource([] {
        struct tm t {};
        t.tm_mon = 1;  // February
        t.tm_mday = 3;
        t.tm_hour = 9;
        t.tm_min = 5;
        return t;
    });
    RecordingClient client;
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 5, "5551234", "Ann",
                              nullptr);
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 5, nullptr, nullptr,
                              nullptr);
    CMirelApiClient::SetLocalTimeSource(nullptr);
    const std::vector<IMM> sent = client.Sent();
    ASSERT_EQ(sent.size(), 2u);
    const char ringing[32] = "02030905";
    EXPECT_EQ(std::memcmp(sent[0].Str3, ringing, 32), 0);
    for (char b : sent[1].Str3) ASSERT_EQ(b, 0);
}

TEST(MirelApiClient, DispatchTable) {
    const struct {
        uint32_t type;
        uint32_t message;
        uint32_t info;
        std::vector<std::string> calls;
        bool clears_dial;
    } cases[] = {
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 3, {"OnCallEvent 5 3"}, true},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_LOCALHOLD, 3, {"OnCallEvent 7 3"}, false},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_REMOTEHOLD, 3, {"OnCallEvent 8 3"}, false},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 3, {"OnCallEvent 9 3"}, true},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_OFFHOLD, 3, {"OnCallEvent 14 3"}, true},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_REFUSED, 3, {}, true},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_UNPLACED, 3, {}, true},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_ONHOLD, 3, {}, false},
        {MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 3, {}, false},
        {MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 1, {}, true},
        {MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, 1, {}, true},
        {MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, 0, {}, false},
        {MSG_TYPE_HW_EVENT, NOTIFY_PSTN_RING, 1, {}, false},
        {MSG_TYPE_MONITOR_EVENT, 2, 0, {}, false},
        {77, 1, 0, {}, false},
    };
    for (const auto& c : cases) {
        RecordingClient client;
        client.AppendDialString('5');
        IMM imm = Imm::Make(c.type, c.message, c.info);
        CMirelApiClient::OnAdapterMessage(&imm, sizeof imm, &client);
        EXPECT_EQ(client.calls, c.calls) << c.type << "/" << c.message;
        EXPECT_EQ(client.GetDialString().empty(), c.clears_dial) << c.type << "/" << c.message;
        EXPECT_TRUE(client.Sent().empty());
    }
}

TEST(MirelApiClient, HookVoipAndRequests) {
    CAgentSettings settings;
    RecordingClient client;
    client.SetConfig(&settings);
    IMM off = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 0);
    client.DispatchAdapterMessage(&off);
    EXPECT_EQ(client.GetConnectionStatus(), 0x11u);
    EXPECT_EQ(client.GetLogText(), "HwEvent: MSG_TYPE_HW_EVENT: NOTIFY_HOOK_STATE, OffHook");
    IMM on = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 1);
    client.DispatchAdapterMessage(&on);
    EXPECT_EQ(client.GetConnectionStatus(), 0x01u);
    EXPECT_EQ(client.GetHookState(), 1u);
    IMM mail = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, 2);
    client.DispatchAdapterMessage(&mail);
    EXPECT_EQ(client.GetPhoneConnection(), 2u);
    IMM waiting = Imm::Make(MSG_TYPE_SM2AGENT_REQUEST, 1, 4);
    client.DispatchAdapterMessage(&waiting);
    EXPECT_EQ(settings.VoiceMessageWaiting.load(), 4u);
}

TEST(MirelApiClient, AdapterAttachAndDetach) {
    // {status before, message, call state, calls, status after, IMMs sent}
    const struct {
        uint32_t status;
        uint32_t message;
        bool clears_connected;
        std::vector<std::string> calls;
        uint32_t after;
        uint32_t call = CALL_STATUS_FINISHED;
    } cases[] = {
        {0x01, NOTIFY_OPEN_DEVICE, true, {"Run"}, 0x03},
        {0x07, NOTIFY_OPEN_DEVICE, true, {"OnApiServerConnect"}, 0x07},
        {0x05, NOTIFY_OPEN_DEVICE, true, {"OnApiServerConnect"}, 0x07},
        // Reported again (the agent's start and the driver's registration of
        // its connection, a new driver): no second look for the softphone,
        // no second start-up of one that has attached.
        {0x03, NOTIFY_OPEN_DEVICE, true, {}, 0x03},
        {0x0F, NOTIFY_OPEN_DEVICE, true, {}, 0x0F},
        {0x0D, NOTIFY_OPEN_DEVICE, true, {}, 0x0F},
        {0x0F, NOTIFY_CLOSE_DEVICE, true, {"OnApiServerDisconnect"}, 0x01},
        {0x0F, NOTIFY_CLOSE_DEVICE, false, {"OnApiServerDisconnect"}, 0x09},
        {0x03, NOTIFY_CLOSE_DEVICE, true, {}, 0x01},
        // The adapter goes with a call the telephone placed, answered or
        // held: the softphone hears it end as from the state machine, before
        // it is let go. A ringing call stays the caller's and the softphone's.
        {0x1F,
         NOTIFY_CLOSE_DEVICE,
         true,
         {"OnCallEvent 9 7", "OnApiServerDisconnect"},
         0x11,
         CALL_STATUS_INPROGRESS},
        {0x0F,
         NOTIFY_CLOSE_DEVICE,
         true,
         {"OnCallEvent 9 7", "OnApiServerDisconnect"},
         0x01,
         CALL_STATUS_ROUTING},
        {0x0F,
         NOTIFY_CLOSE_DEVICE,
         true,
         {"OnCallEvent 9 7", "OnApiServerDisconnect"},
         0x01,
         CALL_STATUS_LOCALHOLD},
        {0x0F,
         NOTIFY_CLOSE_DEVICE,
         true,
         {"OnCallEvent 9 7", "OnApiServerDisconnect"},
         0x01,
         CALL_STATUS_REMOTEHOLD},
        {0x0F, NOTIFY_CLOSE_DEVICE, true, {"OnApiServerDisconnect"}, 0x01, CALL_STATUS_RINGING},
        // No softphone attached: nobody to tell.
        {0x03, NOTIFY_CLOSE_DEVICE, true, {}, 0x01, CALL_STATUS_INPROGRESS},
    };
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    for (const auto& c : cases) {
        RecordingClient client;
        client.clear_connected_on_disconnect = c.clears_connected;
        client.SetConnectionStatus(c.status, 0, 0);
        client.Call().SwitchCall(7, c.call);
        client.AppendDialString('5');
        IMM imm = Imm::Make(MSG_TYPE_HW_EVENT, c.message, 0);
        client.DispatchAdapterMessage(&imm);
        EXPECT_EQ(client.calls, c.calls) << std::hex << c.status << " " << c.call;
        EXPECT_EQ(client.GetConnectionStatus(), c.after) << std::hex << c.status;
        // An ended call is over in the call record too: the softphone's
        // disconnect and the power policy find none.
        const bool ended = c.calls.size() == 2;
        EXPECT_EQ(client.Call().State.load(), ended ? CALL_STATUS_FINISHED : c.call);
        EXPECT_EQ(client.Call().CallId.load(), ended ? 0u : 7u);
        EXPECT_EQ(client.GetDialString(), ended ? "" : "5");
        const std::vector<IMM> sent = client.Sent();
        if (c.message == NOTIFY_OPEN_DEVICE) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].Type, MSG_TYPE_HW_EVENT);
            EXPECT_EQ(sent[0].Message, NOTIFY_JACK_SWAP);
            EXPECT_EQ(sent[0].Info, 0u);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(client.AudioDevices().AreDevicesFound());
        }
    }
    mirel::dsound::ClearAudioDeviceTable();
}

// The softphone attaches on the main thread while the driver's
// NOTIFY_OPEN_DEVICE reaches the client on the dispatcher thread. The
// adapter's attach that sees the softphone attached but not yet started
// (0x07) in the middle of the attach's start-up waits for it, finds it
// started, and does not start it a second time.
struct SlowStartClient : RecordingClient {
    std::atomic<int> starts{0};
    std::function<void()> during_first;
    void OnApiServerConnect() override {
        if (starts++ == 0 && during_first) during_first();
        SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    }
};

TEST(MirelApiClient, AnAttachAndTheAdaptersAttachStartTheSoftphoneOnce) {
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    SlowStartClient client;
    client.SetConnectionStatus(STATUS_ADAPTER_PRESENT, 0, 0);
    LogCapture log;
    std::thread driver;
    client.during_first = [&] {
        driver = std::thread([&] {
            IMM imm = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, 0);
            client.DispatchAdapterMessage(&imm);
        });
        EXPECT_TRUE(mirel::testing::WaitUntil("the adapter's attach", [&] {
            return log.HasPrefix("OnVoipAdapterAttach(Status=0x00000007)");
        }));
    };
    client.AttachAndConnect();
    driver.join();
    EXPECT_EQ(client.starts.load(), 1);
    EXPECT_EQ(client.GetConnectionStatus(), 0x0Fu);
    mirel::dsound::ClearAudioDeviceTable();
}

// The connection's thread hears the adapter's attach before Init has made
// the message window through which the softphone is looked for (its poll
// timer, its broadcasts): the look waits for the window, and is made once.
struct QuietEngine : CMessageEngine {
    void OnApiServerWindowMessage(UINT, WPARAM, LPARAM) override {}
    void DispatchMessageToSoftphone(COPYDATASTRUCT*) override {}
};

struct WindowClient : RecordingClient {
    QuietEngine engine;
    WindowClient() { m_pMessageEngine = &engine; }
    ~WindowClient() override { m_pMessageEngine = nullptr; }
    void Run() override {
        calls.push_back(engine.GetSafeHwnd() != 0 ? "Run with the window" : "Run without");
    }
};

TEST(MirelApiClient, AnAttachBeforeTheWindowLooksForTheSoftphoneOnceItIsThere) {
    mirel::desktop::testing::PrivatePipeDir();
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    const IMM attach = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, 0);
    const IMM detach = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
    {
        WindowClient client;
        client.DispatchAdapterMessage(&attach);
        EXPECT_TRUE(client.calls.empty());
        client.Init(nullptr, "");
        EXPECT_EQ(client.calls, std::vector<std::string>{"Run with the window"});
        client.DispatchAdapterMessage(&attach);  // reported again
        EXPECT_EQ(client.calls.size(), 1u);
    }
    {
        // Gone again before the window: nothing to look for.
        WindowClient client;
        client.DispatchAdapterMessage(&attach);
        client.DispatchAdapterMessage(&detach);
        client.Init(nullptr, "");
        EXPECT_TRUE(client.calls.empty());
    }
    mirel::dsound::ClearAudioDeviceTable();
}

TEST(MirelApiClient, ClosingDropsEverything) {
    RecordingClient client;
    client.SetConnectionStatus(0x0E, 0, 0);
    client.SetClosing();
    LogCapture log;
    for (uint32_t message : {NOTIFY_CLOSE_DEVICE, NOTIFY_OPEN_DEVICE, NOTIFY_HOOK_STATE}) {
        IMM imm = Imm::Make(MSG_TYPE_HW_EVENT, message, 0);
        client.DispatchAdapterMessage(&imm);
    }
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(client.GetConnectionStatus(), 0x0Fu);
    EXPECT_TRUE(client.Sent().empty());
    EXPECT_TRUE(log.Has(
        "WARNING: Application is shutting down. Message (MSG_TYPE_HW_EVENT: NOTIFY_CLOSE_DEVICE) "
        "ignored!"));
}

TEST(MirelApiClient, PowerRules) {
    // Each row: status, call state, IVR session, then the settings
    // DisableStandbyOnCFWActive, P2VTollBypass, V2PTollBypass, P2VCFW,
    // V2PCFW; the answer and the reason logged.
    const struct {
        uint32_t status;
        uint32_t state;
        uint32_t settings[5];
        bool deny;
        const char* reason;
    } cases[] = {
        {0x07,
         CALL_STATUS_INPROGRESS,
         {1, 1, 1, 1, 1},
         false,
         "NOT be denied (ConnStatus=0x00000007)"},
        {0x0F, CALL_STATUS_INPROGRESS, {0, 0, 0, 0, 0}, true, "be denied (State=5)"},
        {0x1F, CALL_STATUS_RINGING, {0, 0, 0, 0, 0}, true, "be denied (State=4)"},
        {0x0F, CALL_STATUS_LOCALHOLD, {0, 0, 0, 0, 0}, true, "be denied (State=7)"},
        {0x0F, CALL_STATUS_FINISHED, {0, 1, 1, 1, 1}, false, "NOT be denied (Prevention Disabled)"},
        {0x0F, CALL_STATUS_FINISHED, {1, 0, 1, 1, 0}, true, "be denied (V2PTollBypassEnable)"},
        {0x0F, CALL_STATUS_FINISHED, {1, 0, 0, 0, 1}, true, "be denied (V2PCFWEnable)"},
        {0x0F, CALL_STATUS_FINISHED, {1, 1, 0, 0, 0}, true, "be denied (P2VTollBypassEnable)"},
        {0x0F, CALL_STATUS_FINISHED, {1, 0, 0, 1, 0}, true, "be denied (P2VCFWEnable)"},
        {0x0F, CALL_STATUS_FINISHED, {1, 0, 0, 0, 0}, false, "NOT be denied (Prevention Enabled)"},
    };
    for (const auto& c : cases) {
        CAgentSettings s;
        s.DisableStandbyOnCFWActive = c.settings[0];
        s.P2VTollBypassEnable = c.settings[1];
        s.V2PTollBypassEnable = c.settings[2];
        s.P2VCFWEnable = c.settings[3];
        s.V2PCFWEnable = c.settings[4];
        RecordingClient client;
        client.SetConfig(&s);
        client.SetConnectionStatus(c.status, 0, 0);
        client.Call().SwitchState(c.state);
        LogCapture log;
        const LRESULT answer = client.OnPowerBroadcast(PBT_APMQUERYSUSPEND);
        EXPECT_EQ(answer, c.deny ? BROADCAST_QUERY_DENY : 1) << c.reason;
        EXPECT_TRUE(log.Has(std::string("WM_POWERBROADCAST:PBT_APMQUERYSUSPEND will ") + c.reason))
            << c.reason;
    }
    RecordingClient client;
    LogCapture log;
    EXPECT_EQ(client.OnPowerBroadcast(PBT_APMSUSPEND), 1);
    EXPECT_EQ(client.OnPowerBroadcast(PBT_APMPOWERSTATUSCHANGE), 1);
    EXPECT_EQ(client.OnPowerBroadcast(18), 1);
    EXPECT_TRUE(log.Has("WM_POWERBROADCAST:PBT_APMSUSPEND received"));
    EXPECT_TRUE(log.Has("WM_POWERBROADCAST:[18] received"));
}

TEST(MirelApiClient, LogLinesAreTaggedAndCut) {
    RecordingClient client;
    LogCapture log;
    const std::string text(300, 'x');
    client.AddLogLine(text.c_str(), DIR_FROM_SM);
    client.AddLogLine("hello", DIR_TO_SOFTPHONE);
    EXPECT_TRUE(log.Has("[SM-->AG]==>" + std::string(128, 'x') + "\n"));
    EXPECT_TRUE(log.Has("[AG-->SF]==>hello\n"));
}

TEST(MirelApiClient, AudioDeviceWorkerRunsOnceAndFindsTheDevice) {
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    mirel::clock::UseVirtual();
    {
        RecordingClient client;
        std::mutex m;
        std::condition_variable cv;
        int found = 0;
        auto on_found = [&] {
            std::lock_guard<std::mutex> lock(m);
            ++found;
            cv.notify_all();
        };
        client.StartAudioDeviceWorker(on_found);
        client.StartAudioDeviceWorker(on_found);  // a second start while one runs: none
        EXPECT_TRUE(client.IsAudioDeviceWorkerRunning());
        // A search with no device, then one with it.
        ASSERT_TRUE(mirel::testing::WaitForClockWaiters());
        mirel::clock::Advance(1'000'000'000);
        ASSERT_TRUE(mirel::testing::WaitForClockWaiters());
        mirel::dsound::SetAudioDeviceTable({mirel::dsound::AudioDeviceRow{
            "Mirel Virtual Audio Device", true, true, 0, "jxvad.sys", "", {}}});
        mirel::clock::Advance(1'000'000'000);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, mirel::testing::kWaitBound, [&] { return found > 0; }));
        EXPECT_EQ(found, 1);
        lock.unlock();
        client.StopAudioDeviceWorker();
        EXPECT_FALSE(client.IsAudioDeviceWorkerRunning());
        EXPECT_EQ(client.AudioDevices().GetPlaybackDeviceName(), "Mirel Virtual Audio Device");
        // A worker still waiting ends at once when stopped, and with the client.
        client.AudioDevices().Reset();
        client.StartAudioDeviceWorker(on_found);
    }
    mirel::clock::UseReal();
    mirel::dsound::ClearAudioDeviceTable();
}

TEST(TamClient, NotificationsPerMode) {
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    for (uint32_t mode : {0u, 1u}) {
        CTamApiClient client(mode);
        client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM*) { return 1; });
        EXPECT_EQ(client.GetConnectionStatus(), 0x0Du);
        EXPECT_EQ(client.GetSoftphoneName(), "TAM");
        std::vector<IMM> sent;
        client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
            if (imm != nullptr) sent.push_back(*imm);
            return 1;
        });
        for (int attach = 0; attach < 2; ++attach) {
            client.OnVoipAdapterAttach();
            // The first attach finds the softphone side attached; after a
            // detach the next attach runs Run instead, still notifying.
            EXPECT_EQ(client.GetConnectionStatus(), attach == 0 ? 0x0Fu : 0x0Bu);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].Info, mode == 1 ? AgentTransparentSoftPhone : AgentNoSoftPhone);
            EXPECT_EQ(sent[1].Info, AgentConnectedToVoip);
            for (const IMM& imm : sent) {
                EXPECT_EQ(imm.Type, MSG_TYPE_AGENT_EVENT);
                EXPECT_EQ(imm.Message, NotifyAgentStatus);
            }
            sent.clear();
            IMM close = Imm::Make(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
            client.DispatchAdapterMessage(&close);
            EXPECT_EQ(client.GetConnectionStatus(), 0x09u);
        }
    }
    mirel::dsound::ClearAudioDeviceTable();
}

// A client whose connection comes up late: statuses refused before it are
// sent, in order, after the connection's AgentAlive.
struct LateConnectingTam : CTamApiClient {
    using CTamApiClient::CTamApiClient;
    using CTamApiClient::OnConnected;
};

TEST(AgentStatus, RefusedBeforeTheConnectionIsSentOnceItIsUp) {
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    LateConnectingTam client(0);
    bool up = false;
    std::vector<uint32_t> statuses;
    client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (!up) return 0;
        if (imm != nullptr && imm->Type == MSG_TYPE_AGENT_EVENT &&
            imm->Message == NotifyAgentStatus)
            statuses.push_back(imm->Info);
        return 1;
    });
    client.OnVoipAdapterAttach();
    client.SendAgentStatus(AgentClosing);
    EXPECT_TRUE(statuses.empty());
    up = true;
    client.OnConnected();
    EXPECT_EQ(statuses,
              (std::vector<uint32_t>{AgentAlive, AgentNoSoftPhone, AgentConnectedToVoip}));
    // Sent once; a reconnection (a restarted vadov is a new driver) hears
    // again the softphone's kind and connection, nothing else.
    statuses.clear();
    client.OnConnected();
    EXPECT_EQ(statuses,
              (std::vector<uint32_t>{AgentAlive, AgentNoSoftPhone, AgentConnectedToVoip}));
    // At most the last kMaxWaiting are kept.
    up = false;
    for (uint32_t i = 0; i < CMirelApiClient::kMaxWaiting + 2; ++i) client.SendAgentStatus(100 + i);
    up = true;
    statuses.clear();
    client.OnConnected();
    ASSERT_EQ(statuses.size(), CMirelApiClient::kMaxWaiting + 3);
    EXPECT_EQ(statuses[3], 102u);
    EXPECT_EQ(statuses.back(), 100u + CMirelApiClient::kMaxWaiting + 1);
    mirel::dsound::ClearAudioDeviceTable();
}

// A softphone call that rings while the connection is still coming up waits
// for it, in order with the statuses before it and the call's end after it,
// even when the end comes once the connection is up but has not yet sent its
// own first messages. At most kMaxWaiting wait: the oldest is dropped with a
// line.
TEST(AgentStatus, ACallThatRingsBeforeTheConnectionRingsOnceItIsUp) {
    mirel::registry::TempRegistry registry;
    mirel::dsound::SetAudioDeviceTable({});
    LateConnectingTam client(0);
    bool up = false;
    std::vector<std::string> sent;
    client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (!up) return 0;
        if (imm == nullptr) return 1;
        std::string s = std::to_string(imm->Type) + " " + std::to_string(imm->Message) + " " +
                        std::to_string(imm->Info);
        if (imm->Str1[0] != '\0') s += " '" + std::string(imm->Str1) + "'";
        if (imm->Str2[0] != '\0') s += " '" + std::string(imm->Str2) + "'";
        if (imm->Str3[0] != '\0') s += strnlen(imm->Str3, 32) == 8 ? " at MMDDhhmm" : " at ?";
        sent.push_back(s);
        return 1;
    });
    client.OnVoipAdapterAttach();
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 7, "4930555", "+4930555",
                              nullptr);
    up = true;
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 7, nullptr, nullptr,
                              nullptr);
    EXPECT_TRUE(sent.empty());
    client.OnConnected();
    EXPECT_EQ(sent, (std::vector<std::string>{"3 1 0", "3 1 6", "3 1 1",
                                              "0 4 7 '4930555' '+4930555' at MMDDhhmm", "0 9 7"}));
    sent.clear();
    client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 8, nullptr, nullptr,
                              nullptr);
    EXPECT_EQ(sent, (std::vector<std::string>{"0 4 8 at MMDDhhmm"}));

    up = false;
    LogCapture log;
    for (uint32_t i = 0; i <= CMirelApiClient::kMaxWaiting; ++i)
        client.SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 100 + i, nullptr,
                                  nullptr, nullptr);
    EXPECT_TRUE(log.Has(
        "CMirelApiClient: WARNING: MSG_TYPE_CALL_EVENT: CALL_STATUS_FINISHED, info:100 dropped: no "
        "connection to the adapter for the last 32 messages"));
    up = true;
    sent.clear();
    client.OnConnected();
    ASSERT_EQ(sent.size(), 3 + CMirelApiClient::kMaxWaiting);
    EXPECT_EQ(sent[3], "0 9 101");
    EXPECT_EQ(sent.back(), "0 9 " + std::to_string(100 + CMirelApiClient::kMaxWaiting));
    mirel::dsound::ClearAudioDeviceTable();
}

TEST(AgentDialog, StatusIcons) {
    const std::pair<uint32_t, int> cases[] = {{0x11, 0}, {0x17, 3}, {0x0B, 1}, {0x07, 2},
                                              {0x01, 0}, {0x03, 1}, {0x1F, 3}};
    for (const auto& [status, index] : cases)
        EXPECT_EQ(CMirelAgentDlg::StatusIndex(status), index) << std::hex << status;
}

}  // namespace
