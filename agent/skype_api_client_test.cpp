// The Skype client on the desktop of this process, against a small stand-in
// for Skype's window, on the virtual clock.
#include "agent/skype_api_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/win32/registry_test_support.h"

namespace {

using mirel::dsound::AudioDeviceRow;

// Both directions are switched on, so one row can be picked by name for audio in as well as for
// audio out; the device tests count on the same name turning up under both commands.
AudioDeviceRow Row(const char* name) {
    AudioDeviceRow row;
    row.name = name;
    row.wave_in = true;
    row.wave_out = true;
    return row;
}

using mirel::desktop::testing::Pump;

// Skype's side of the handshake and the text channel: answers each discover
// with the next queued attach status and records the command bytes.
class FakeSkype {
  public:
    FakeSkype() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &FakeSkype::Proc;
        wc.lpszClassName = "tSkMainForm.UnicodeClass";
        // A scripted Skype of an earlier test left the class registered
        // with its own procedure (its windows are gone).
        UnregisterClassA(wc.lpszClassName, nullptr);
        RegisterClassA(&wc);
        hwnd = CreateWindowExA(0, wc.lpszClassName, "Skype", 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr);
        // The pointer is stored only once the window exists. The messages sent while it is being
        // created therefore find no object, and Proc hands them to DefWindowProcA instead of using
        // a half-built one.
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
        // Windows gives the same number for the same registered string to whoever asks, so these
        // two match the numbers of a client that registers the same names, without any shared
        // constant.
        discover = RegisterWindowMessageA("SkypeControlAPIDiscover");
        attach = RegisterWindowMessageA("SkypeControlAPIAttach");
    }
    // The class goes with the window: a scripted Skype of a later test
    // registers the same class name with its own procedure.
    ~FakeSkype() {
        DestroyWindow(hwnd);
        UnregisterClassA("tSkMainForm.UnicodeClass", nullptr);
    }

    // The commands received since the last call, without their NUL.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        for (const std::string& r : received) {
            // The records keep the NUL that came with the command, so the comparison takes five
            // bytes, "ping" and its NUL; a plain four-letter "ping" would never be equal.
            if (skip_pings && r == std::string("ping", 5)) continue;
            out.push_back(r.substr(0, r.size() - 1));
        }
        // Emptying the record makes each call a checkpoint: the next comparison sees only what was
        // sent after this one, pings skipped here included.
        received.clear();
        return out;
    }

    HWND hwnd = 0;
    UINT discover = 0;
    UINT attach = 0;
    // One entry is used up per discover, from the front. With the queue empty a discover gets no
    // attach at all, which is how a test lets the client go unanswered.
    std::deque<LPARAM> answers;
    // Makes the attach carry 0 in place of this window's handle, whatever the status says.
    bool null_window = false;
    bool skip_pings = false;
    std::vector<std::string> received;

  private:
    // Runs on the thread that pumps for this window. The client's handshake and commands both end
    // up here, so `received` keeps them in the order they arrived.
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<FakeSkype*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
        if (message == self->discover && !self->answers.empty()) {
            const LPARAM answer = self->answers.front();
            // Taken off before the attach is sent: the client handles the attach inside that send,
            // and a discover it makes from there has to find the following answer at the front,
            // not this one again.
            self->answers.pop_front();
            // The discover brings the client's window in wparam. The attach goes back to it with
            // Skype's window in wparam and the status in lparam.
            SendMessageA(static_cast<HWND>(wparam), self->attach,
                         self->null_window ? 0 : static_cast<WPARAM>(hwnd), answer);
            return 1;
        }
        if (message == WM_COPYDATA) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            // The bytes are copied at once because WM_COPYDATA lends its buffer only while the
            // message is handled. The length is the sender's cbData, so a missing or doubled NUL
            // would show up in the tests.
            self->received.emplace_back(static_cast<const char*>(data->lpData), data->cbData);
            return 1;
        }
        return DefWindowProcA(hwnd, message, wparam, lparam);
    }
};

using TestSkypeClient = CSkypeApiClient;

// An IMM the client sent, copied when the transport saw it, with the virtual time in whole
// milliseconds, so that tests can check the spacing of signals as well as their content.
struct SentImm {
    IMM imm;
    int64_t at_ms;
};

// Puts a client between two recorded ends: skype_ collects the commands and imms_ what goes to the
// adapter's transport. Notify plays Skype's side, FromSm the state machine's and telephone's side,
// and Advance moves the timers. The usual pattern is one input, then a comparison of what both
// ends have recorded since the last look.
class SkypeClientTest : public ::testing::Test {
  protected:
    SkypeClientTest() {
        mirel::desktop::testing::PrivatePipeDir();
        mirel::clock::UseVirtual();
        mirel::dsound::SetAudioDeviceTable(
            {Row("Mirel Virtual Audio Device"), Row("Mirel IVR Audio Device")});
    }
    ~SkypeClientTest() override {
        // The client goes first, by hand. Left to the members' own order, imms_ and its mutex,
        // declared after it, would be destroyed before it, and an IMM sent while it shuts down
        // would be written into a dead vector. It also goes while the device table and the virtual
        // clock are still in place.
        client_.reset();
        mirel::dsound::ClearAudioDeviceTable();
        mirel::clock::UseReal();
    }

    // Builds a client that is set up but not yet attached. The transport, pause and settings are
    // put in before Init, so what Init does already goes through them; the IMMs it sends are
    // dropped at the end.
    void Start() {
        // The new client is built before the assignment destroys the previous one, so a second
        // Start in one test has two of them alive for a moment. A test that needs the old one gone
        // earlier resets client_ itself.
        client_ = std::make_unique<TestSkypeClient>();
        client_->SetAdapterLowCost(0);
        client_->SetAdapterTransport([this](uint32_t, uint32_t, const IMM* imm) {
            // The adapter's thread sends too (the stress below).
            std::lock_guard<std::mutex> lock(imms_mutex_);
            if (imm != nullptr) imms_.push_back({*imm, mirel::clock::NowNs() / 1'000'000});
            return 1;
        });
        // The pause between repeated signals becomes a step of the virtual clock: nothing really
        // waits, yet two signals 100 ms apart are recorded with times 100 ms apart.
        client_->SetSignalPause([](int64_t ns) { mirel::clock::Advance(ns); });
        client_->SetConfig(&settings_);
        client_->Init(nullptr, "SOFTWARE\\Adapter");
        imms_.clear();
    }
    // Brings the client to the connected state with a single accepted handshake. What connecting
    // sent to either end is then thrown away, so a test starts from empty records.
    void Attach() {
        Start();
        skype_.answers = {SKYPECONTROLAPI_ATTACH_SUCCESS};
        client_->Run();
        Pump();
        // Both bits of the mask have to be set; one alone does not count as attached.
        ASSERT_EQ(client_->GetConnectionStatus() & 0x0C, 0x0Cu);
        skype_.Take();
        imms_.clear();
    }
    // Delivers one notification as Skype does, with the NUL counted in: "PONG" goes as 5 bytes.
    // SendMessageA returns only after the client's window has handled the text, so replies and
    // IMMs can be checked on the next line without pumping.
    void Notify(const std::string& text) {
        COPYDATASTRUCT data{0, static_cast<DWORD>(text.size() + 1),
                            const_cast<char*>(text.c_str())};
        SendMessageA(client_->Engine()->GetSafeHwnd(), WM_COPYDATA, skype_.hwnd,
                     reinterpret_cast<LPARAM>(&data));
    }
    // Skype's side of an incoming PSTN call ringing on it, up to its caller.
    void Ring(int id, const std::string& number) {
        const std::string call = "CALL " + std::to_string(id);
        Notify(call + " STATUS RINGING");
        Notify(call + " TYPE INCOMING_PSTN");
        Notify(call + " PARTNER_HANDLE " + number);
        Notify(call + " PSTN_NUMBER " + number);
    }
    // Starts from a zeroed IMM so that the fields a test does not name are the same every time.
    // The dispatch runs on the calling thread, which lets one test call it from a second thread to
    // act as the adapter.
    void FromSm(uint32_t type, uint32_t message, uint32_t info) {
        IMM imm = mirel::protocol::ImmZero();
        imm.Type = type;
        imm.Message = message;
        imm.Info = info;
        client_->DispatchAdapterMessage(&imm);
    }
    // Takes milliseconds where the clock takes nanoseconds. The pump afterwards lets the engine
    // window handle the timers that came due; moving the clock alone would leave them unhandled.
    void Advance(int64_t ms) {
        mirel::clock::Advance(ms * 1'000'000);
        Pump();
    }
    // The IMMs sent since the last call, as "type,message,info".
    std::vector<std::string> Imms() {
        std::vector<std::string> out;
        for (const SentImm& s : imms_)
            out.push_back(std::to_string(s.imm.Type) + "," + std::to_string(s.imm.Message) + "," +
                          std::to_string(s.imm.Info));
        imms_.clear();
        return out;
    }

    // Being the first member, the temporary registry is there before the settings and the client
    // and outlives both.
    mirel::registry::TempRegistry registry_;
    // The client is given a pointer to this object, so it has to outlive the client, and a test
    // can change a value such as SendKey or MinSoftphoneVersion after Init.
    CAgentSettings settings_;
    FakeSkype skype_;
    std::unique_ptr<TestSkypeClient> client_;
    // Guards imms_ while the transport adds to it, since an IMM can be sent from the adapter's
    // thread and the window's thread at the same time.
    std::mutex imms_mutex_;
    std::vector<SentImm> imms_;
};

using Strings = std::vector<std::string>;

// The commands for one direction: the bare name, then one numbered variant per number. "set
// audio_in ", "BTAUDIO" and {3, 5} give "set audio_in BTAUDIO", "set audio_in BTAUDIO (3)" and
// "set audio_in BTAUDIO (5)". The bare name counts too, so the numbers 2 to 9 make nine commands.
Strings AudioCommands(const std::string& verb, const std::string& name,
                      std::initializer_list<int> numbers) {
    Strings out{verb + name};
    for (int n : numbers) out.push_back(verb + name + " (" + std::to_string(n) + ")");
    return out;
}

TEST_F(SkypeClientTest, AttachAnswers) {
    Start();
    const struct {
        LPARAM answer;
        const char* line;
    } cases[] = {
        {SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION, "!!! Pending authorization"},
        {SKYPECONTROLAPI_ATTACH_REFUSED, "!!! Connection refused"},
        {SKYPECONTROLAPI_ATTACH_NOT_AVAILABLE, "!!! Skype API not available"},
        {SKYPECONTROLAPI_ATTACH_API_AVAILABLE, "!!! Try connect now (API available)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Exactly one answer is queued per case. For the "available" status this matters: the
        // client discovers again, finds the queue empty and stays unattached, so the same checks
        // hold for all four. The client is reused, which also shows that a refusal does not stop a
        // later discovery.
        skype_.answers = {c.answer};
        EXPECT_EQ(client_->Engine()->DiscoverApiServer(), 1);
        Pump();
        EXPECT_TRUE(log.Has(c.line)) << c.line;
        EXPECT_EQ(client_->Engine()->GetSoftphoneWindow(), 0u);
        EXPECT_EQ(client_->GetConnectionStatus() & 0x0C, 0u);
    }
    // "Available" discovers again, and this time Skype attaches.
    skype_.answers = {SKYPECONTROLAPI_ATTACH_API_AVAILABLE, SKYPECONTROLAPI_ATTACH_SUCCESS};
    client_->Run();
    Pump();
    EXPECT_EQ(client_->GetConnectionStatus() & 0x0C, 0x0Cu);
    // Attached: a second discovery only logs.
    LogCapture log;
    // The return value tells the two cases apart: 1 when a discovery went out, as in the loop
    // above, and 0 when a softphone is already attached.
    EXPECT_EQ(client_->Engine()->DiscoverApiServer(), 0);
    EXPECT_TRUE(log.Has("CSkypeMessageEngine::DiscoverApiServer: Already discovered!"));
}

TEST_F(SkypeClientTest, AttachWithoutAWindowStartsNothing) {
    Start();
    skype_.null_window = true;
    skype_.answers = {SKYPECONTROLAPI_ATTACH_SUCCESS};
    client_->Run();
    Pump();
    EXPECT_EQ(client_->GetConnectionStatus() & 0x0C, 0u);
    // Pings come every 10 s, so 30 s would hold three of them had the timer been started by an
    // attach that brought no window.
    Advance(30000);
    EXPECT_TRUE(skype_.Take().empty()) << "no ping";
}

TEST_F(SkypeClientTest, ConnectSendsQueriesAndNineAudioDevicesEach) {
    Start();
    LogCapture log;
    skype_.answers = {SKYPECONTROLAPI_ATTACH_SUCCESS};
    client_->Run();
    Pump();
    EXPECT_TRUE(log.Has("API server connected!"));
    EXPECT_EQ(client_->GetSoftphoneName(), "Skype");
    // The order is part of the check: version, protocol and user status first, then nine devices
    // in and nine out, then the two searches, 23 commands in all. The table's second device gets
    // none.
    Strings expected{"get skypeversion", "protocol 5", "get userstatus"};
    for (const auto& verb : {"set audio_in ", "set audio_out "})
        for (const std::string& c :
             AudioCommands(verb, "Mirel Virtual Audio Device", {2, 3, 4, 5, 6, 7, 8, 9}))
            expected.push_back(c);
    expected.push_back("search voicemails");
    expected.push_back("search friends");
    EXPECT_EQ(skype_.Take(), expected);
}

TEST_F(SkypeClientTest, FallbackDeviceGetsTheOddVariantsAndNoDeviceAWorker) {
    // The table is replaced before attaching, so the client never sees the fixture's devices.
    // "Speakers" comes first in it and is still passed over for "BTAUDIO".
    mirel::dsound::SetAudioDeviceTable({Row("Speakers"), Row("BTAUDIO")});
    Attach();
    // Connecting has already sent the device commands, but Attach dropped them; this call makes
    // the client send them once more for the comparison.
    client_->SetAudioDevice(1);
    Strings expected = AudioCommands("set audio_in ", "BTAUDIO", {3, 5, 7, 9});
    for (const std::string& c : AudioCommands("set audio_out ", "BTAUDIO", {3, 5, 7, 9}))
        expected.push_back(c);
    EXPECT_EQ(skype_.Take(), expected);

    // The old client goes before the table changes, so the worker and the log line below can only
    // come from the new one, which finds no usable device.
    client_.reset();
    mirel::dsound::SetAudioDeviceTable({Row("Speakers")});
    LogCapture log;
    Attach();
    EXPECT_TRUE(log.Has("Setting thread in order to find audio device"));
    EXPECT_TRUE(client_->IsAudioDeviceWorkerRunning());
}

TEST_F(SkypeClientTest, ThreeUnansweredPingsDetach) {
    Attach();
    // Answered pings keep the counter between 0 and 1.
    for (int i = 0; i < 5; ++i) {
        Advance(10000);
        EXPECT_EQ(skype_.Take(), Strings{"ping"});
        EXPECT_EQ(client_->PingCounter(), 1);
        Notify("PONG");
        EXPECT_EQ(client_->PingCounter(), 0);
    }
    // The first unanswered interval is split into 9999 ms and 1 ms to pin the period exactly:
    // nothing is sent a millisecond early, and the ping goes out at 10000 ms after the last one.
    Advance(9999);
    EXPECT_TRUE(skype_.Take().empty());
    Advance(1);
    Advance(10000);
    EXPECT_EQ(skype_.Take(), (Strings{"ping", "ping"}));
    // Two pings are now unanswered, and the connection still holds; only the third tick, 30 s
    // after the last answered ping, gives it up.
    EXPECT_EQ(client_->GetConnectionStatus() & 0x0C, 0x0Cu);
    Advance(10000);
    // The third tick still sends its ping and detaches afterwards. The empty device names follow
    // as part of the detaching, while the client can still reach Skype's window.
    EXPECT_EQ(skype_.Take(), (Strings{"ping", "set audio_in ", "set audio_out "}));
    EXPECT_EQ(client_->GetConnectionStatus() & 0x0C, 0u);
    EXPECT_EQ(client_->Engine()->GetSoftphoneWindow(), 0u);
    EXPECT_EQ(Imms(), Strings{"3,1,2"});
    Advance(30000);
    EXPECT_TRUE(skype_.Take().empty()) << "the ping stopped";
}

TEST_F(SkypeClientTest, CommandsAreConvertedToUtf8WithinTheirLimits) {
    Attach();
    // The inputs are bytes of code page 1252: E9 becomes C3 A9, DF becomes C3 9F and 80 becomes E2
    // 82 AC. The literals are split before the "e" because C++ would read it as another hex digit
    // of the escape. The empty text is still sent, as a lone NUL, and 255 letters with their NUL
    // fill the 256 bytes exactly.
    const struct {
        std::string text;
        std::string utf8;
    } cases[] = {
        {"chat caf\xE9", "chat caf\xC3\xA9"},
        {"chat Stra\xDF"
         "e",
         "chat Stra\xC3\x9F"
         "e"},
        {"chat 5 \x80", "chat 5 \xE2\x82\xAC"},
        {"", ""},
        {std::string(255, 'a'), std::string(255, 'a')},
    };
    for (const auto& c : cases) {
        client_->SendMessageToApiServer(c.text.c_str());
        ASSERT_EQ(skype_.received.size(), 1u) << c.text;
        EXPECT_EQ(skype_.received[0], c.utf8 + '\0');
        skype_.received.clear();
    }
    LogCapture log;
    // 256 letters and the NUL make 257 characters, one over the limit, so the first conversion
    // already fails. The two overloads log under their own names, hence both are called.
    client_->SendMessageToApiServer(std::string(256, 'a').c_str());
    client_->SendMessageToApiServer(std::string(256, 'a'));
    // 200 characters of two UTF-8 bytes each do not fit 256 bytes.
    client_->SendMessageToApiServer(std::string(200, '\xE9').c_str());
    EXPECT_TRUE(skype_.received.empty());
    EXPECT_TRUE(
        log.Has("CSkypeApiClient::SendMessageToApiServer(char *): MultiByteToWideChar returned "
                "error!"));
    EXPECT_TRUE(
        log.Has("CSkypeApiClient::SendMessageToApiServer(string): MultiByteToWideChar returned "
                "error!"));
    EXPECT_TRUE(
        log.Has("CSkypeApiClient::SendMessageToApiServer(char *): WideCharToMultiByte returned "
                "error!"));
    // Not connected: logged, not sent.
    client_->SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    client_->SendMessageToApiServer("focus");
    EXPECT_TRUE(skype_.received.empty());
    EXPECT_TRUE(log.Has("[AG-->SF]==>focus\n"));
}

TEST_F(SkypeClientTest, IncomingPstnCallRingsWithTheCallerAndEnds) {
    // Fixes the time the ringing event carries. tm_mon counts from 0, so 11 is December; 14
    // December, 22:30 is expected as "12142230", month, day, hour and minute.
    CMirelApiClient::SetLocalTimeSource([] {
        struct tm t {};
        t.tm_mon = 11;
        t.tm_mday = 14;
        t.tm_hour = 22;
        t.tm_min = 30;
        return t;
    });
    Attach();
    const struct {
        const char* notification;
        Strings commands;
    } steps[] = {
        {"CALL 12 STATUS RINGING", {"get call 12 type"}},
        {"CALL 12 TYPE INCOMING_PSTN", {"get call 12 partner_handle"}},
        {"CALL 12 PARTNER_HANDLE +4930555", {"get call 12 pstn_number"}},
        {"CALL 12 PSTN_NUMBER +4930555", {}},
    };
    // Each answer triggers the next question, type, partner handle, then PSTN number, and the last
    // one triggers none. The ringing event waits for the end of this chain, so a single IMM exists
    // after four notifications.
    for (const auto& s : steps) {
        Notify(s.notification);
        EXPECT_EQ(skype_.Take(), s.commands) << s.notification;
    }
    // The time source is static and would otherwise stay fixed for the tests that run later in the
    // same process.
    CMirelApiClient::SetLocalTimeSource(nullptr);
    ASSERT_EQ(imms_.size(), 1u);
    const IMM& ring = imms_[0].imm;
    EXPECT_EQ(Imms(), Strings{"0,4,12"});
    EXPECT_STREQ(ring.Str1, "4930555");
    EXPECT_STREQ(ring.Str2, "+4930555");
    EXPECT_STREQ(ring.Str3, "12142230");

    // Answered on the telephone, a key, hung up.
    FromSm(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 12);
    EXPECT_EQ(skype_.Take(), Strings{"SET CALL 12 Status inprogress"});
    Notify("CALL 12 STATUS INPROGRESS");
    EXPECT_EQ(Imms(), Strings{"0,5,12"});
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '5');
    EXPECT_EQ(skype_.Take(), Strings{"BTN_PRESSED 5"});
    FromSm(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 12);
    EXPECT_EQ(skype_.Take(), (Strings{"hook on", "SET CALL 12 Status finished"}));
    // Disconnecting during a call finishes it before the empty devices.
    Notify("CALL 12 STATUS INPROGRESS");
    // Skype has just reported the call in progress again, so the disconnect finds one to finish.
    // It has to do so before the device names are emptied.
    client_->OnApiServerDisconnect();
    EXPECT_EQ(skype_.Take(),
              (Strings{"set call 12 status finished", "set audio_in ", "set audio_out "}));
}

// The telephone answered call 12; before Skype's word that it is in progress
// has come, the adapter goes (on the adapter's thread) while a second call,
// 14, rings in on Skype (on the window's). Whatever their order, the call the
// telephone answered is the one hung up: the second call's ringing takes
// nothing of its answer, and the look and the end are one step against the
// record's change to the second call.
TEST_F(SkypeClientTest, TheAdaptersGoingHangsUpTheAnsweredCallNotASecondOneRinging) {
    // One round exercises just one interleaving of the two threads, so the race is run many times,
    // each on a freshly attached client.
    constexpr int kRounds = 200;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        Attach();
        Ring(12, "+4930555");
        FromSm(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 12);
        skype_.Take();
        // Set on the adapter's thread and polled here. This thread cannot simply join: the
        // adapter's sends wait until this thread pumps, so both would stand still.
        std::atomic<bool> gone{false};
        std::thread adapter([&] {
            FromSm(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
            gone = true;
        });
        // Round by round the second call comes before, during or after it.
        for (int i = 0; i < round % 7; ++i) Pump();
        Ring(14, "+7770001");
        // The adapter's sends to Skype run as this thread takes its messages.
        const bool ended = mirel::testing::WaitUntil(
            "the adapter's going",
            [&] {
                Pump();
                return gone.load();
            },
            [] { return true; });
        // Joined before the ASSERT, because returning from the test with a joinable std::thread
        // would terminate the process. After it no more commands can arrive, so the Take below
        // sees them all.
        adapter.join();
        ASSERT_TRUE(ended);
        const Strings commands = skype_.Take();
        const auto has = [&](const char* command) {
            return std::find(commands.begin(), commands.end(), command) != commands.end();
        };
        // Only these two commands decide a round; others may come in any order, as they depend on
        // how the threads interleaved.
        const bool right =
            has("SET CALL 12 Status finished") && !has("SET CALL 14 Status finished");
        // The first three bad rounds are printed with their commands; later ones are only counted
        // for the total at the end.
        if (!right && ++failed <= 3)
            ADD_FAILURE() << "round " << round << ": " << ::testing::PrintToString(commands);
    }
    EXPECT_EQ(failed, 0) << "rounds of " << kRounds;
}

// A Skype that never ends its calls does not grow the agent: beside the
// followed call at most 16 others are followed, a newer one dropping the
// oldest; the followed call's end gives its place to the oldest still
// followed, and a word of the dropped call reaches no call.
TEST_F(SkypeClientTest, AtMostSixteenOtherCallsAreFollowed) {
    Attach();
    Ring(12, "+4930555");
    LogCapture log;
    // 100 to 116 are 17 calls beside call 12, one more than fits, so exactly the oldest, 100, is
    // dropped and 101 stays.
    for (int id = 100; id <= 116; ++id) Notify("CALL " + std::to_string(id) + " STATUS RINGING");
    EXPECT_TRUE(log.Has("Skype: call 100 is no longer followed: more than 16 calls at once"));
    EXPECT_FALSE(log.HasPrefix("Skype: call 101 is no longer followed"));
    Imms();
    Notify("CALL 12 STATUS MISSED");
    EXPECT_EQ(Imms(), Strings{"0,10,12"});
    EXPECT_EQ(client_->Call().CallId.load(), 101u);
    EXPECT_EQ(client_->Call().State.load(), CALL_STATUS_RINGING);
    Notify("CALL 100 STATUS MISSED");
    // Call 116 is still among the others, yet its end sends nothing either: the state machine
    // hears only of the call currently in front, here 101.
    Notify("CALL 116 STATUS MISSED");
    EXPECT_EQ(Imms(), Strings{});
    Notify("CALL 101 STATUS MISSED");
    EXPECT_EQ(Imms(), Strings{"0,10,101"});
    EXPECT_EQ(client_->Call().CallId.load(), 102u);
}

// The adapter's going ended the call the telephone answered; Skype's word
// that it is in progress, sent before it heard the end, comes after: the
// call stays ended and the state machine hears nothing of it. The next call
// rings as any.
TEST_F(SkypeClientTest, ALateWordOfACallTheAdaptersGoingEndedDoesNotBringItBack) {
    Attach();
    Ring(12, "+4930555");
    FromSm(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 12);
    skype_.Take();
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
    const Strings ended = skype_.Take();
    // Guards the range below, which takes the first two commands. What the client sends after them
    // is left open.
    ASSERT_GE(ended.size(), 2u);
    EXPECT_EQ(Strings(ended.begin(), ended.begin() + 2),
              (Strings{"hook on", "SET CALL 12 Status finished"}));
    Imms();
    Notify("CALL 12 STATUS INPROGRESS");
    EXPECT_EQ(client_->Call().State.load(), CALL_STATUS_FINISHED);
    EXPECT_EQ(client_->Call().CallId.load(), 12u);
    EXPECT_EQ(Imms(), Strings{});
    // Skype's own word of the end still goes through, so the state machine gets its finished event
    // once; only the late "in progress" was swallowed.
    Notify("CALL 12 STATUS FINISHED");
    EXPECT_EQ(Imms(), Strings{"0,9,12"});
    Ring(13, "+4930556");
    Notify("CALL 13 STATUS INPROGRESS");
    EXPECT_EQ(Imms(), (Strings{"0,4,13", "0,5,13"}));
    EXPECT_EQ(client_->Call().State.load(), CALL_STATUS_INPROGRESS);
}

TEST_F(SkypeClientTest, StatusWordsToCallEvents) {
    Attach();
    const struct {
        const char* notification;
        const char* imm;  // null: nothing sent
    } cases[] = {
        {"CALL 13 STATUS ROUTING", "0,2,13"},
        {"call 13 status earlymedia", nullptr},
        {"CALL 13 STATUS FAILED", "0,3,13"},
        {"CALL 13 STATUS INPROGRESS", "0,5,13"},
        {"CALL 13 STATUS ONHOLD", "0,7,13"},
        {"CALL 13 STATUS LOCALHOLD", "0,7,13"},
        {"CALL 13 STATUS REMOTEHOLD", "0,8,13"},
        {"CALL 13 STATUS FINISHED", "0,9,13"},
        {"CALL 13 STATUS MISSED", "0,10,13"},
        {"CALL 13 STATUS REFUSED", "0,11,13"},
        {"CALL 13 STATUS BUSY", "0,12,13"},
        {"CALL 13 STATUS CANCELLED", "0,13,13"},
        {"CALL 13 STATUS VM_SENT", "0,9,13"},
        {"CALL 13 STATUS VM_FAILED", "0,9,13"},
        {"CALL 13 STATUS VM_CANCELLED", "0,9,13"},
        {"CALL 13 STATUS UNPLACED", nullptr},
        {"CALL 13 STATUS", nullptr},
        {"CALL 13 PSTN_STATUS 6500 PSTN BUSY", "0,12,13"},
        {"CALL 13 PSTN_STATUS 6500 PSTN HANGUP", "0,9,13"},
        {"CALL 13 PSTN_STATUS 6500 OTHER", nullptr},
        {"CALL 13 FAILUREREASON 3", "2,9,13"},
        {"CALL 13 FAILUREREASON 2", nullptr},
        {"ERROR 92 CALL: Invalid user handle", "2,9,13"},
        {"ERROR 50 cannot set device", nullptr},
        {"CALL 13 DTMF 7", nullptr},  // not in progress
        {"CALL 13 DURATION 5", nullptr},
        {"WHATEVER 13", nullptr},
        {"", nullptr},
    };
    // The rows share one client and run in order, so each starts from the state the one before
    // left. The ERROR rows name no call and are put down to call 13, and the DTMF row is silent
    // because the call is over by then.
    for (const auto& c : cases) {
        Notify(c.notification);
        EXPECT_EQ(Imms(), c.imm != nullptr ? Strings{c.imm} : Strings{}) << c.notification;
    }
    Notify("CALL 13 STATUS INPROGRESS");
    Imms();
    // The same kind of notification as in the table, now with the call in progress, so the digits
    // are passed on in Str1.
    Notify("CALL 13 DTMF 42");
    ASSERT_EQ(imms_.size(), 1u);
    EXPECT_STREQ(imms_[0].imm.Str1, "42");
    EXPECT_EQ(Imms(), Strings{"3,3,13"});
}

TEST_F(SkypeClientTest, PeerToPeerCallerByProtocolAvailabilityAndSpeedDial) {
    Attach();
    // Protocol 4: the ringing goes out right after the partner handle.
    Notify("PROTOCOL 4");
    EXPECT_EQ(skype_.Take(), Strings{"get currentuserhandle"});
    Notify("CALL 20 STATUS RINGING");
    Notify("CALL 20 TYPE INCOMING_P2P");
    Notify("CALL 20 PARTNER_HANDLE Alice");
    // No PSTN number and no speed dial is known for this caller, so the ringing goes out with an
    // empty Str1.
    ASSERT_EQ(imms_.size(), 1u);
    EXPECT_STREQ(imms_[0].imm.Str1, "");
    EXPECT_EQ(Imms(), Strings{"0,4,20"});
    Notify("CALL 20 STATUS MISSED");
    Imms();
    skype_.Take();

    // Protocol 5, user do-not-disturb: the speed dial identifies the caller,
    // the ringing waits for the user to come back.
    Notify("PROTOCOL 5");
    Notify("USERSTATUS DND");
    Notify("CALL 21 STATUS RINGING");
    Notify("CALL 21 TYPE INCOMING_P2P");
    Notify("CALL 21 PARTNER_HANDLE Alice");
    // The handle came as "Alice" and is asked for as "alice"; the answers below use the lower-case
    // form too.
    EXPECT_EQ(skype_.Take(), (Strings{"get currentuserhandle", "get call 21 type",
                                      "get call 21 partner_handle", "get user alice speeddial"}));
    // Another contact's answer, arriving while the call rings, is not the caller.
    Notify("USER bob SPEEDDIAL 7");
    Notify("USER alice SPEEDDIAL 55");
    EXPECT_TRUE(Imms().empty()) << "held back while do-not-disturb";
    Notify("USERSTATUS ONLINE");
    // Coming back sends two IMMs in this order: the availability first, then the ringing that was
    // held back, which is why the caller is looked up at index 1.
    ASSERT_EQ(imms_.size(), 2u);
    EXPECT_STREQ(imms_[1].imm.Str1, "55");
    EXPECT_STREQ(imms_[1].imm.Str2, "alice");
    EXPECT_EQ(Imms(), (Strings{"3,1,1", "0,4,21"}));
    // A changed speed dial of the caller still ringing sends the ringing event again, now with 56.
    Notify("USER alice SPEEDDIAL 56");
    ASSERT_EQ(imms_.size(), 1u);
    EXPECT_STREQ(imms_[0].imm.Str1, "56");
    Imms();
    // Still available: the speed dial of the ringing caller alone rings.
    Notify("USER carol SPEEDDIAL 9");
    EXPECT_TRUE(Imms().empty());
}

TEST_F(SkypeClientTest, UserAndConnectionStatus) {
    Attach();
    const struct {
        const char* notification;
        Strings imms;
    } cases[] = {
        {"USERSTATUS OFFLINE", {"3,1,2"}},   {"USERSTATUS OFFLINE", {"3,1,2"}},
        {"USERSTATUS ONLINE", {"3,1,1"}},    {"USERSTATUS AWAY", {}},
        {"CONNSTATUS OFFLINE", {"3,1,2"}},   {"CONNSTATUS OFFLINE", {}},
        {"CONNSTATUS CONNECTING", {}},       {"CONNSTATUS ONLINE", {"3,1,1"}},
        {"CONNSTATUS LOGGEDOUT", {"3,1,2"}},
    };
    // The order of the rows matters. A repeated USERSTATUS OFFLINE is reported each time, while a
    // repeated CONNSTATUS OFFLINE is silent because the connection status has not changed.
    for (const auto& c : cases) {
        Notify(c.notification);
        EXPECT_EQ(Imms(), c.imms) << c.notification;
    }
    EXPECT_EQ(client_->GetConnectionStatus() & 0x0C, 0u);
}

TEST_F(SkypeClientTest, StateMachineEventsAndKeys) {
    Attach();
    const struct {
        uint32_t code;
        uint32_t id;
        Strings commands;
    } events[] = {
        {CALL_STATUS_FINISHED, 0, {"hook on"}},
        {CALL_STATUS_INPROGRESS, 7, {"SET CALL 7 Status inprogress"}},
        {CALL_STATUS_UNKNOWN, 3, {"SET CALL 3 Status "}},
        {CALL_STATUS_REMOTEHOLD, 3, {"SET CALL 3 Status remotehold"}},
        {CALL_STATUS_LOCALHOLD, 3, {"SET CALL 3 Status onhold"}},
    };
    // An id of 0 stands for no particular call, so the finished event sends only "hook on". The
    // unknown status has an empty word, which leaves the command ending in a space, and a local
    // hold is called "onhold" in Skype's commands.
    for (const auto& e : events) {
        client_->OnCallEvent(e.code, e.id);
        EXPECT_EQ(skype_.Take(), e.commands) << e.code;
    }
    // Keys pressed during a call go to Skype as BTN_PRESSED. With the call finished they are
    // collected in the dial string instead, which the next steps rely on.
    client_->Call().SwitchState(CALL_STATUS_FINISHED);
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, 0);
    skype_.Take();
    Imms();
    // Send key '*' (the default): nothing dialled asks for the voice mail.
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '*');
    EXPECT_TRUE(skype_.Take().empty());
    EXPECT_EQ(Imms(), Strings{"3,1,4"});
    for (char key : {'1', '2', '3', '*'}) FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, key);
    EXPECT_EQ(skype_.Take(), Strings{"CALL 123"});
    EXPECT_EQ(client_->GetDialString(), "");
    // Takes effect without another Init, as the client works on this same settings object: "*"
    // sent the number before, "#" does now.
    settings_.SendKey = '#';
    for (char key : {'4', '5', '#'}) FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, key);
    EXPECT_EQ(skype_.Take(), Strings{"CALL 45"});
    // Keypad codes in VoIP.
    const struct {
        uint32_t code;
        Strings commands;
    } keypad[] = {
        {14, {"focus", "btn_released skype"}},
        {16, {"focus", "btn_released yes"}},
        {4, {}},
        {16, {"CALL 4"}},
        {17, {"hook on"}},
        {18, {"focus", "btn_released up"}},
        {19, {"focus", "btn_released down"}},
    };
    // The rows share the dial string. Code 16 sends the "yes" button while it is empty, but after
    // code 4 has added a digit the same code calls that number, "CALL 4".
    for (const auto& k : keypad) {
        FromSm(MSG_TYPE_HW_EVENT, NOTIFY_KEYPAD_EVENT, k.code);
        EXPECT_EQ(skype_.Take(), k.commands) << k.code;
    }
    // In PSTN the keypad changes nothing.
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, 1);
    skype_.Take();
    for (uint32_t code : {5u, 16u, 14u}) FromSm(MSG_TYPE_HW_EVENT, NOTIFY_KEYPAD_EVENT, code);
    EXPECT_TRUE(skype_.Take().empty());
    // Code 5 would have left "5" here had the keypad been heard in PSTN.
    EXPECT_EQ(client_->GetDialString(), "");
}

TEST_F(SkypeClientTest, VersionCheck) {
    Start();
    const struct {
        std::vector<int> minimum;
        const char* version;
        int accepted;
    } cases[] = {
        {{3, 2, 0, 0}, "3.2.0.0", 1}, {{3, 2, 0, 0}, "4.0.0.0", 1}, {{3, 2, 0, 0}, "3.1.9.9", 0},
        {{3, 2, 0, 0}, "3.2", 1},     {{3, 2, 0, 1}, "3.2", 0},     {{3, 2, 0, 0}, "3.3.0.0", 1},
        {{3, 2, 5, 0}, "3.2.4.9", 0}, {{0, 0, 0, 0}, "", 1},        {{3, 0, 0, 0}, "2.99.99.99", 0},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 4; ++i) settings_.MinSoftphoneVersion[i] = c.minimum[i];
        EXPECT_EQ(client_->CheckSoftphoneVersion(c.version), c.accepted) << c.version;
    }
}

// The signal words in Str1 of a PlaybackSignalRequest, with the time sent.
std::vector<std::string> Signals(const std::vector<SentImm>& sent) {
    std::vector<std::string> out;
    for (const SentImm& s : sent) {
        if (s.imm.Type != MSG_TYPE_AGENT_EVENT || s.imm.Message != PlaybackSignalRequest) continue;
        uint32_t w[4];
        // Str1 holds four 32-bit words here, not text, so they are copied out as bytes; a string
        // function would stop at the first zero byte.
        std::memcpy(w, s.imm.Str1, sizeof w);
        out.push_back(std::to_string(s.at_ms) + ": " + std::to_string(w[0]) + " " +
                      std::to_string(w[1]) + " " + std::to_string(w[2]) + " " +
                      std::to_string(w[3]));
    }
    return out;
}

TEST_F(SkypeClientTest, VoiceMailListSignalAndPlayback) {
    Attach();
    // The clock moves for many seconds below, and the pings falling in between would otherwise mix
    // with the voice-mail commands being compared.
    skype_.skip_pings = true;
    // Protocol 4 lists nothing.
    Notify("PROTOCOL 4");
    Notify("VOICEMAILS 11, 12");
    EXPECT_TRUE(client_->VoiceMails().IsEmpty());
    Notify("PROTOCOL 5");
    Notify("CURRENTUSERHANDLE Me");
    Notify("USER me CAN_LEAVE_VM TRUE");
    skype_.Take();
    Notify("VOICEMAILS 11, 12");
    EXPECT_EQ(skype_.Take(), (Strings{"get voicemail 11 status", "get voicemail 11 type",
                                      "get voicemail 12 status", "get voicemail 12 type"}));
    for (const char* n : {"VOICEMAIL 11 STATUS UNPLAYED", "VOICEMAIL 11 TYPE INCOMING",
                          "VOICEMAIL 12 STATUS UNPLAYED", "VOICEMAIL 12 TYPE INCOMING"})
        Notify(n);
    LogCapture log;
    Advance(2000);
    EXPECT_TRUE(log.Has("Pending Voicemails : 2 messages"));

    // Off hook in VoIP: twice, 100 ms apart, then every 2.5 s (from the end of
    // the first pair) until a digit.
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, 0);
    imms_.clear();
    const int64_t t0 = mirel::clock::NowNs() / 1'000'000;
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 0);
    // Moves in steps of 100 ms so that a repeat is handled at the instant it is due; one jump of 6
    // s would stamp it with the time after the jump.
    for (int i = 0; i < 60; ++i) Advance(100);
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '4');
    for (int i = 0; i < 60; ++i) Advance(100);
    auto at = [t0](int64_t ms, const char* words) {
        return std::to_string(t0 + ms) + ": " + words;
    };
    // The pause follows each signal, the second too, so the first pair ends at 200 ms; the repeats
    // start at 200 + 2500 = 2700 and 2700 + 2500 = 5200. The next would be due at 7700, within the
    // second loop, and its absence shows that the digit stopped the timer.
    EXPECT_EQ(Signals(imms_), (Strings{at(0, "1 4000 600 80"), at(100, "1 4000 600 80"),
                                       at(2700, "1 4000 600 80"), at(2800, "1 4000 600 80"),
                                       at(5200, "1 4000 600 80"), at(5300, "1 4000 600 80")}));
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 1);
    imms_.clear();
    // LowCost: no signal, no timer.
    client_->SetAdapterLowCost(1);
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 0);
    Advance(5000);
    EXPECT_TRUE(Signals(imms_).empty());
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 1);
    client_->SetAdapterLowCost(0);
    Imms();
    skype_.Take();

    // Playback mode at the state machine's request.
    FromSm(MSG_TYPE_SM2AGENT_REQUEST, 0, 0);
    EXPECT_EQ(Imms(), Strings{"0,5,0"});
    EXPECT_EQ(client_->GetPhoneConnection(), 2u);
    EXPECT_EQ(skype_.Take(), Strings{"Open Voicemail 11"});
    Notify("VOICEMAIL 11 STATUS PLAYING");
    const int64_t t1 = mirel::clock::NowNs() / 1'000'000;
    Notify("VOICEMAIL 11 STATUS PLAYED");
    // One signal after a message that has another behind it. The last message is marked
    // differently: three signals, 200 ms apart, with 200 as the fourth word.
    EXPECT_EQ(Signals(imms_), Strings{std::to_string(t1) + ": 1 5000 1200 300"});
    imms_.clear();
    // The next one 5 s later by itself.
    Advance(4999);
    // Checked one millisecond early, so the 5 s are pinned exactly and not merely as an upper
    // limit.
    EXPECT_TRUE(skype_.Take().empty());
    Advance(1);
    EXPECT_EQ(skype_.Take(), Strings{"Open Voicemail 12"});
    // '1' plays it again, '2' deletes it (the last: nothing follows).
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '1');
    EXPECT_EQ(skype_.Take(), (Strings{"Open Voicemail 12", "BTN_PRESSED 1"}));
    Notify("VOICEMAIL 12 STATUS PLAYING");
    const int64_t t2 = mirel::clock::NowNs() / 1'000'000;
    Notify("VOICEMAIL 12 STATUS PLAYED");
    auto at2 = [t2](int64_t ms) { return std::to_string(t2 + ms) + ": 1 5000 1200 200"; };
    EXPECT_EQ(Signals(imms_), (Strings{at2(0), at2(200), at2(400)}));
    imms_.clear();
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '3');
    EXPECT_EQ(skype_.Take(), (Strings{"Open Voicemail 11", "BTN_PRESSED 3"}));
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '9');
    EXPECT_EQ(skype_.Take(),
              (Strings{"alter Voicemail 11 delete", "alter Voicemail 12 delete", "BTN_PRESSED 9"}));
    // '*' leaves playback.
    FromSm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '*');
    EXPECT_EQ(Imms(), Strings{"0,9,0"});
    EXPECT_EQ(client_->GetPhoneConnection(), 0u);
    // A later request during a call only logs.
    Notify("CALL 30 STATUS RINGING");
    Notify("CALL 30 STATUS INPROGRESS");
    Imms();
    skype_.Take();
    FromSm(MSG_TYPE_SM2AGENT_REQUEST, 0, 0);
    EXPECT_TRUE(Imms().empty());
    EXPECT_TRUE(skype_.Take().empty());
}

TEST_F(SkypeClientTest, RingingDuringPlaybackIsFinishedAtOnce) {
    Attach();
    FromSm(MSG_TYPE_SM2AGENT_REQUEST, 0, 0);
    Imms();
    Notify("CALL 40 STATUS RINGING");
    EXPECT_EQ(skype_.Take(), Strings{"set call 40 status finished"});
    Notify("CALL 40 STATUS REFUSED");
    // Neither the ringing nor its refusal reaches the state machine, which would otherwise hear of
    // the end of a call it never knew.
    EXPECT_TRUE(Imms().empty());
    // The state machine's hold ends playback into the PSTN.
    client_->Call().SwitchState(CALL_STATUS_INPROGRESS);
    FromSm(MSG_TYPE_CALL_EVENT, CALL_STATUS_LOCALHOLD, 0);
    EXPECT_EQ(Imms(), Strings{"0,9,0"});
    // Ending by a hold leaves the phone connection at 1, where leaving with "*" in the test above
    // puts it back to 0.
    EXPECT_EQ(client_->GetPhoneConnection(), 1u);
}

}  // namespace
