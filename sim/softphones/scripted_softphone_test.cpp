#include "sim/softphones/scripted_softphone.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"
#include "sim/softphones/peer_script.h"

namespace {

using mirel::sim::PeerEvent;
using mirel::sim::PeerOptions;
using mirel::sim::ScriptedSoftphone;

// The agent's side of a text-command protocol: a window on a thread of its
// own that records the attach answers and the notifications it gets. It may
// be told to hang: from its hangFrom-th attach answer or notification on,
// its window takes nothing until released. discoverLParam: what its discover
// carries in lParam.
class FakeClient {
  public:
    explicit FakeClient(const mirel::sim::TextProtocolRules& rules, size_t hangFrom = 0,
                        LPARAM discoverLParam = 0)
        : rules_(rules), hangFrom_(hangFrom), discoverLParam_(discoverLParam) {
        attach_ = RegisterWindowMessageA(rules.attachMessage);
        discover_ = RegisterWindowMessageA(rules.discoverMessage);
        thread_ = std::thread([this] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = "FakeSoftphoneClient";
            RegisterClassA(&wc);
            const HWND h = CreateWindowExA(0, "FakeSoftphoneClient", "client", 0, 0, 0, 1, 1, 0,
                                           nullptr, nullptr, this);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                hwnd_ = h;
            }
            cv_.notify_all();
            MSG msg;
            while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, mirel::testing::kWaitBound, [this] { return hwnd_ != 0; }));
    }
    ~FakeClient() { Close(); }
    // Its window gone and its thread ended.
    void Close() {
        Release();
        if (!thread_.joinable()) return;
        PostMessageA(hwnd_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    HWND Window() const { return hwnd_; }
    // Waits until the window hangs (within the bound).
    bool Hanging() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, mirel::testing::kWaitBound, [this] { return hanging_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // The discover as the protocol's clients broadcast it, or the other way.
    void Discover(bool as_rules_say = true) {
        const bool send = as_rules_say ? rules_.discoverIsSent : !rules_.discoverIsSent;
        if (send) {
            SendMessageA(HWND_BROADCAST, discover_, hwnd_, discoverLParam_);
        } else {
            PostMessageA(HWND_BROADCAST, discover_, hwnd_, discoverLParam_);
        }
    }
    // A command as the clients send it: {0, length + 1, text}.
    void Command(HWND peer, const std::string& bytes, uint32_t cb_extra = 1) {
        std::string data = bytes + std::string(1, '\0');
        COPYDATASTRUCT cds{0, static_cast<DWORD>(bytes.size() + cb_extra), data.data()};
        SendMessageA(peer, WM_COPYDATA, hwnd_, reinterpret_cast<LPARAM>(&cds));
    }
    // Waits until n attach answers / notifications came (within the bound:
    // then a failure, and empty ones up to n).
    std::vector<std::pair<HWND, LPARAM>> Attaches(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(
            cv_.wait_for(lock, mirel::testing::kWaitBound, [&] { return attaches_.size() >= n; }))
            << attaches_.size() << " of " << n << " attach answers";
        auto got = attaches_;
        got.resize(std::max(got.size(), n));
        return got;
    }
    std::vector<std::string> Notifications(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(
            cv_.wait_for(lock, mirel::testing::kWaitBound, [&] { return notes_.size() >= n; }))
            << notes_.size() << " of " << n << " notifications";
        auto got = notes_;
        got.resize(std::max(got.size(), n));
        return got;
    }
    // Everything the window took so far (a sent message that the window ran
    // is in when SendMessage returns).
    size_t NotificationCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_.size();
    }
    // Run on the window's thread for each notification as it takes it,
    // before it answers (set it before anything is sent to the window).
    std::function<void(const std::string&)> onNote;

  private:
    static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_NCCREATE) {
            SetWindowLongPtrA(h, GWLP_USERDATA,
                              reinterpret_cast<intptr_t>(
                                  reinterpret_cast<const CREATESTRUCTA*>(l)->lpCreateParams));
        }
        auto* self = reinterpret_cast<FakeClient*>(GetWindowLongPtrA(h, GWLP_USERDATA));
        if (self != nullptr && (m == self->attach_ || m == WM_COPYDATA)) self->MaybeHang();
        if (self != nullptr && m == self->attach_) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->attaches_.emplace_back(static_cast<HWND>(w), l);
            self->cv_.notify_all();
            return 1;
        }
        if (self != nullptr && m == WM_COPYDATA) {
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
            // dwData 0 and cbData = length + 1, or the note says what was wrong.
            std::string text(static_cast<const char*>(cds->lpData), cds->cbData);
            if (cds->dwData != 0 || text.empty() || text.back() != '\0') text = "BAD " + text;
            text = text.substr(0, text.find('\0'));
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->notes_.push_back(text);
                self->cv_.notify_all();
            }
            if (self->onNote) self->onNote(text);
            return 1;
        }
        if (m == WM_CLOSE) {
            DestroyWindow(h);
            return 0;
        }
        if (m == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcA(h, m, w, l);
    }

    void MaybeHang() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (hangFrom_ == 0 || ++taken_ < hangFrom_) return;
        hanging_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }

    const mirel::sim::TextProtocolRules& rules_;
    const size_t hangFrom_;
    const LPARAM discoverLParam_;
    size_t taken_ = 0;
    bool hanging_ = false;
    bool released_ = false;
    UINT attach_ = 0, discover_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    HWND hwnd_ = 0;
    std::vector<std::pair<HWND, LPARAM>> attaches_;
    std::vector<std::string> notes_;
};

int64_t Soon() {
    return mirel::clock::NowNs() + 10'000'000'000;  // a bound for a broken peer, never reached
}

class ScriptedSoftphoneTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mirel::desktop::testing::PrivatePipeDir(); }
};

// Each protocol: the discover as its clients send it is answered with attach
// 0 from the peer's window; a command is recorded byte for byte; a
// notification goes out as {0, length + 1, text}; "ping" is answered "PONG"
// where the protocol pings, and is a breach of ThinkIt's.
TEST_F(ScriptedSoftphoneTest, EachProtocolAttachesRecordsAndNotifies) {
    for (const auto* rules :
         {&mirel::sim::SkypeRules(), &mirel::sim::ThinkItRules(), &mirel::sim::FernwickRules()}) {
        SCOPED_TRACE(rules->name);
        ScriptedSoftphone peer;
        std::string error;
        ASSERT_TRUE(peer.Start(rules->name, PeerOptions{}, error)) << error;
        char cls[64] = {};
        GetClassNameA(peer.Window(), cls, sizeof(cls));
        EXPECT_STREQ(cls, rules->windowClass);

        FakeClient client(*rules);
        client.Discover();
        const auto attaches = client.Attaches(1);
        EXPECT_EQ(attaches[0].first, peer.Window());
        EXPECT_EQ(attaches[0].second, 0);
        ASSERT_GE(peer.Find(PeerEvent::kDiscover, rules->discoverIsSent ? "sent" : "posted", 0), 0);
        EXPECT_EQ(peer.Client(), client.Window());

        client.Command(peer.Window(), "get call 12 type");
        ASSERT_TRUE(peer.Send("CALL 12 STATUS RINGING", error)) << error;
        EXPECT_EQ(client.Notifications(1)[0], "CALL 12 STATUS RINGING");

        client.Command(peer.Window(), "ping");
        const long ping = peer.WaitFor(PeerEvent::kCommand, "ping", 0, Soon());
        ASSERT_GE(ping, 0);
        if (rules->pings) {
            EXPECT_EQ(client.Notifications(2)[1], "PONG");
            EXPECT_TRUE(peer.Violations().empty());
        } else {
            ASSERT_EQ(peer.Violations().size(), 1u);
            EXPECT_EQ(peer.Violations()[0], "thinkit's clients send no ping");
        }
        const std::vector<PeerEvent> events = peer.Events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[1].text, "get call 12 type");
        EXPECT_EQ(events[1].bytes, std::string("get call 12 type") + '\0');
        peer.Stop();
        EXPECT_FALSE(peer.Running());
        if (!rules->pings) {
            EXPECT_EQ(client.NotificationCount(), 1u);
        }
    }
}

// What the peer holds against a client: a discover posted where it is sent
// (and the other way), a Skype command that is not UTF-8 (the others take
// their bytes unconverted), a text without its NUL within cbData or with
// bytes after it; silent leaves "ping" unanswered.
TEST_F(ScriptedSoftphoneTest, ProtocolBreachesAreRecorded) {
    struct Case {
        const mirel::sim::TextProtocolRules* rules;
        bool breachDiscover;
        std::string command;
        uint32_t cbExtra;
        std::vector<std::string> violations;
    };
    const std::vector<Case> cases = {
        {&mirel::sim::SkypeRules(),
         true,
         "caf\xC3\xA9",
         1,
         {"the discover was sent, skype's clients post it"}},
        {&mirel::sim::SkypeRules(), false, "caf\xE9", 1, {"a command that is not UTF-8: caf\xE9"}},
        {&mirel::sim::ThinkItRules(), false, "caf\xE9", 1, {}},
        {&mirel::sim::FernwickRules(),
         true,
         "abc",
         0,
         {"the discover was posted, fernwick's clients send it",
          "a command without its NUL within cbData: abc"}},
        {&mirel::sim::ThinkItRules(),
         false,
         "abc",
         2,
         {"a command whose cbData is not its length + 1: abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules->name) + " " + c.command);
        ScriptedSoftphone peer;
        std::string error;
        PeerOptions options;
        options.silent = true;
        ASSERT_TRUE(peer.Start(c.rules->name, options, error)) << error;
        FakeClient client(*c.rules);
        client.Discover(!c.breachDiscover);
        client.Attaches(1);
        client.Command(peer.Window(), c.command, c.cbExtra);
        if (c.rules->pings) client.Command(peer.Window(), "ping");
        peer.Stop();
        EXPECT_EQ(peer.Violations(), c.violations);
        const std::vector<PeerEvent> events = peer.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[1].text, c.command);
        EXPECT_EQ(events[1].bytes.size(), c.command.size() + c.cbExtra);
        EXPECT_EQ(client.NotificationCount(), 0u);  // silent: no PONG
    }
}

// Attach statuses: each protocol knows its own; with no answer set the
// discover is only recorded, and an attach is sent when told.
TEST_F(ScriptedSoftphoneTest, AttachStatusesAreTheProtocols) {
    ScriptedSoftphone fernwick;
    std::string error;
    PeerOptions manual;
    manual.answer.reset();
    ASSERT_TRUE(fernwick.Start("Fernwick", manual, error)) << error;
    EXPECT_FALSE(fernwick.Attach(3, error));
    EXPECT_EQ(error, "fernwick has no attach status 0x3");
    FakeClient client(mirel::sim::FernwickRules());
    client.Discover();
    ASSERT_GE(fernwick.WaitFor(PeerEvent::kDiscover, "sent", 0, Soon()), 0);
    ASSERT_TRUE(fernwick.Attach(2, error)) << error;
    ASSERT_TRUE(fernwick.Attach(0, error)) << error;
    const auto attaches = client.Attaches(2);
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].second, 2);
    EXPECT_EQ(attaches[1].second, 0);

    ScriptedSoftphone skype;
    ASSERT_TRUE(skype.Start("skype", manual, error)) << error;
    EXPECT_FALSE(skype.Send("USERSTATUS ONLINE", error));  // nobody discovered it
    EXPECT_EQ(error, "no client has discovered the peer");
    EXPECT_TRUE(skype.Attach(0x8001, error)) << error;  // announced to every window
    EXPECT_FALSE(skype.Attach(4, error));
    EXPECT_FALSE(skype.Start("skype", manual, error));
    ScriptedSoftphone none;
    EXPECT_FALSE(none.Start("nosuchphone", manual, error));
    EXPECT_EQ(error, "no softphone protocol nosuchphone");
}

TEST(PeerPatternTest, StarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"get call 12 type", "get call 12 type", true},
        {"get call * type", "get call 7 type", true},
        {"set audio_in *", "set audio_in ", true},
        {"set audio_in *", "set audio_out x", false},
        {"*", "", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*b*b", "abcab", true},
        {"get", "get call", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScriptedSoftphone::Matches(c.pattern, c.text), c.match)
            << c.pattern << " / " << c.text;
    }
}

// The script's steps, and the errors that name their line.
TEST(PeerScriptTest, StepsAndErrors) {
    std::vector<mirel::sim::PeerStep> steps;
    std::string error;
    ASSERT_TRUE(
        mirel::sim::ParsePeerScript("# a peer\n"
                                    "send \"CALL 12 STATUS RINGING\"\n"
                                    "expect \"get call 12 type\" within=50\n"
                                    "discovered\n"
                                    "attach 0x8001\n"
                                    "answer no\n"
                                    "answer 1\n"
                                    "silent on\n"
                                    "send \"caf\\xE9 \\\"q\\\" \\\\\"\n",
                                    steps, error))
        << error;
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[0].text, "CALL 12 STATUS RINGING");
    EXPECT_EQ(steps[0].line, 2);
    EXPECT_EQ(steps[1].withinMs, 50);
    EXPECT_EQ(steps[2].verb, mirel::sim::PeerStep::kDiscovered);
    EXPECT_EQ(steps[2].withinMs, 5000);
    EXPECT_EQ(steps[3].status, 0x8001u);
    EXPECT_FALSE(steps[4].answer.has_value());
    EXPECT_EQ(steps[5].answer, 1u);
    EXPECT_TRUE(steps[6].silent);
    EXPECT_EQ(steps[7].text, "caf\xE9 \"q\" \\");

    const std::pair<std::string, std::string> bad[] = {
        {"send a b", "line 1: send takes one text (quote it)"},
        {"\nsend \"open", "line 2: a quote is not closed"},
        {"send \"\\q\"", "line 1: bad escape \\q (\\\", \\\\ or \\xNN)"},
        {"send \"\\x4\"", "line 1: bad escape \\x (\\\", \\\\ or \\xNN)"},
        {"expect x within=-1", "line 1: bad within=-1 (milliseconds, at most 3600000)"},
        {"expect x within=3600001", "line 1: bad within=3600001 (milliseconds, at most 3600000)"},
        {"expect x y", "line 1: unexpected word y"},
        {"attach", "line 1: attach takes a status number"},
        {"attach 0x100000000", "line 1: attach takes a status number"},
        {"answer maybe", "line 1: answer takes a status number or no"},
        {"silent", "line 1: silent takes on or off"},
        {"dance", "line 1: unknown step dance"},
        {std::string("send \"a\0b\"", 10),
         "line 1: a NUL byte at column 8 (in quotes \\x00 is one)"},
        {"send \"" + std::string(8190, 'a') + "\"", "line 1: longer than 8192 bytes: no step is"},
    };
    for (const auto& [text, message] : bad) {
        EXPECT_FALSE(mirel::sim::ParsePeerScript(text, steps, error)) << text;
        EXPECT_EQ(error, message);
    }
}

// What the stand-in prints of a text: printable characters as typed (the
// backslashes of a Windows folder too), any other byte as \xNN.
TEST(PeerScriptTest, PrintableTextShowsTheBackslashAsTyped) {
    const std::pair<std::string, std::string> cases[] = {
        {"install C:\\WINDOWS\\SYSTEM32", "install C:\\WINDOWS\\SYSTEM32"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"caf\xE9 \x1B[2J", "caf\\xE9 \\x1B[2J"},
        {"\x7F~", "\\x7F~"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(mirel::sim::PrintableText(text), shown);
}

// The stopped time a runner is given, as a process stopped all along would
// report it (the time since it began), counting how often it was asked.
class StoppedAllAlong {
  public:
    int64_t Ns() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++asked_;
        cv_.notify_all();
        return reports_ ? mirel::clock::NowNs() - start_ : 0;
    }
    // Waits (within the bound) until it was asked n times.
    bool Asked(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, mirel::testing::kWaitBound, [&] { return asked_ >= n; });
    }
    bool reports_ = true;

  private:
    const int64_t start_ = mirel::clock::NowNs();
    std::mutex mutex_;
    std::condition_variable cv_;
    int asked_ = 0;
};

// A step that waits counts only the time the process ran: stopped all along,
// it waits on past its time for what comes. Before it gives up it reads what
// had reached the peer by then (here queued behind a peer's thread held up
// until the step's time has run out: the stopped time is asked once more
// after the wait ran out).
TEST_F(ScriptedSoftphoneTest, AWaitingStepCountsOnlyRunTimeAndReadsWhatArrived) {
    ScriptedSoftphone peer;
    std::string error;
    ASSERT_TRUE(peer.Start("skype", PeerOptions{}, error)) << error;
    FakeClient client(mirel::sim::SkypeRules());
    client.Discover();
    client.Attaches(1);
    mirel::sim::PeerStep step;
    ASSERT_TRUE(mirel::sim::ParsePeerWords({"expect", "x", "within=1"}, step, error)) << error;
    {
        StoppedAllAlong stopped;
        mirel::sim::PeerScriptRunner runner(peer, nullptr, [&] { return stopped.Ns(); });
        bool ok = false;
        std::thread run([&] { ok = runner.Run(step); });
        // Asked before the wait, for its end, after it ran out, for the next.
        EXPECT_TRUE(stopped.Asked(4)) << "the step gave up";
        client.Command(peer.Window(), "x");
        run.join();
        EXPECT_TRUE(ok);
    }
    {
        StoppedAllAlong stopped;
        stopped.reports_ = false;
        mirel::sim::PeerScriptRunner runner(peer, nullptr, [&] { return stopped.Ns(); });
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        peer.Later([released] { released.wait(); });
        PeerEvent arrived;
        arrived.text = "y";
        peer.Later([&peer, arrived] { peer.Record(arrived); });
        ASSERT_TRUE(mirel::sim::ParsePeerWords({"expect", "y", "within=1"}, step, error));
        bool ok = false;
        std::thread run([&] { ok = runner.Run(step); });
        EXPECT_TRUE(stopped.Asked(3)) << "the step gave up at once";
        release.set_value();
        run.join();
        EXPECT_TRUE(ok);
    }
    peer.Stop();
}

// A client that asks for the user status while it takes a new one (from
// its handler, the peer waiting for it) hears the new one.
TEST_F(ScriptedSoftphoneTest, AClientAskingAsANewUserStatusComesHearsIt) {
    ScriptedSoftphone peer;
    std::string error;
    PeerOptions options;
    options.startupAnswers = true;
    ASSERT_TRUE(peer.Start("skype", options, error)) << error;
    FakeClient client(mirel::sim::SkypeRules());
    const HWND window = peer.Window();
    bool asked = false;  // only on the client's thread
    client.onNote = [&client, &asked, window](const std::string& text) {
        if (text != "USERSTATUS DND" || asked) return;
        asked = true;
        client.Command(window, "get userstatus");
    };
    client.Discover();
    client.Attaches(1);
    ASSERT_TRUE(peer.Send("USERSTATUS DND", error)) << error;
    EXPECT_EQ(client.Notifications(2),
              (std::vector<std::string>{"USERSTATUS DND", "USERSTATUS DND"}));
    peer.Stop();
}

// mirel-softphone started with args (after the program's path), and a
// client of its protocol that discovered it and was let in.
struct ProgramWithClient {
    ProgramWithClient(std::vector<std::string> args, const mirel::sim::TextProtocolRules& rules,
                      size_t hangFrom = 0, LPARAM discoverLParam = 0)
        : program(WithPath(std::move(args))), client(rules, hangFrom, discoverLParam) {
        const std::string ready = program.ReadLine();
        EXPECT_EQ(ready.rfind("ready ", 0), 0u) << ready;
        client.Discover();
        peer = client.Attaches(1)[0].first;
    }
    static std::vector<std::string> WithPath(std::vector<std::string> args) {
        const char* bin = std::getenv("MIREL_BINARY_DIR");
        args.insert(args.begin(), std::string(bin != nullptr ? bin : ".") + "/bin/mirel-softphone");
        return args;
    }
    mirel::desktop::testing::ChildProcess program;
    FakeClient client;
    HWND peer = 0;
};

// The program runs a script against a client in another process: it answers
// the discover, expects the client's command, sends its notification and
// ends with 0 once every step passed.
TEST_F(ScriptedSoftphoneTest, ProgramRunsAScript) {
    const std::string dir = mirel::desktop::testing::PrivatePipeDir();
    const std::string script = dir + "/peer.script";
    std::ofstream(script) << "discovered\nexpect \"get skypeversion\"\nsend \"SKYPEVERSION 6.1\"\n"
                             "expect \"ping\"\n";
    ProgramWithClient run({"skype", "--script", script}, mirel::sim::SkypeRules());
    run.client.Command(run.peer, "get skypeversion");
    EXPECT_EQ(run.client.Notifications(1)[0], "SKYPEVERSION 6.1");
    run.client.Command(run.peer, "ping");
    EXPECT_EQ(run.client.Notifications(2)[1], "PONG");
    EXPECT_EQ(run.program.Wait(), 0);
}

// The program answers Skype's start-up questions by itself, for any client
// that attaches, with the user status it last sent; as its script ends, each
// text protocol's stand-in tells its client that the softphone quits (the
// attach status "API not available").
TEST_F(ScriptedSoftphoneTest, ProgramAnswersStartUpAndSaysItQuits) {
    struct Case {
        const mirel::sim::TextProtocolRules* rules;
        std::string before;                // what the script sends once attached ("": nothing)
        std::vector<std::string> answers;  // to "protocol 5" and "get userstatus"
        LPARAM quit;
    };
    const std::vector<Case> cases = {
        {&mirel::sim::SkypeRules(), "", {"PROTOCOL 5", "USERSTATUS ONLINE"}, 3},
        {&mirel::sim::SkypeRules(), "USERSTATUS DND", {"PROTOCOL 5", "USERSTATUS DND"}, 3},
        {&mirel::sim::ThinkItRules(), "", {}, 3},
        {&mirel::sim::FernwickRules(), "", {}, 1},
    };
    const std::string dir = mirel::desktop::testing::PrivatePipeDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules->name) + " " + c.before);
        const std::string script = dir + "/startup.script";
        std::ofstream(script) << "discovered\n"
                              << (c.before.empty() ? "" : "send \"" + c.before + "\"\n")
                              << "expect \"end\"\n";
        ProgramWithClient run({c.rules->name, "--script", script}, *c.rules);
        FakeClient& client = run.client;
        const HWND peer = run.peer;
        std::vector<std::string> heard;
        if (!c.before.empty()) heard.push_back(c.before);
        EXPECT_EQ(client.Notifications(heard.size()), heard);
        client.Command(peer, "protocol 5");
        client.Command(peer, "get userstatus");
        client.Command(peer, "end");
        EXPECT_EQ(client.Attaches(2)[1], std::make_pair(peer, c.quit));
        EXPECT_EQ(run.program.Wait(), 0);
        heard.insert(heard.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(client.Notifications(heard.size()), heard);
        EXPECT_EQ(client.NotificationCount(), heard.size());
    }
}

// The program prints its quit word as taken only when its client took it;
// else it says that the word did not reach the agent: the client hangs (it
// takes nothing within the quit's wait) or its window has gone.
TEST_F(ScriptedSoftphoneTest, ProgramSaysWhetherItsQuitWordWasTaken) {
    // QQ's registration, as a text protocol's discover and attach look to
    // the fake client.
    const mirel::sim::TextProtocolRules qq{
        "qq", "QQMainWindow", "WM_QQAPI_REGISTER", "WM_QQAPI_REGISTER_RESP", true, false, false, {},
        0,    false};
    enum Client { kTakes, kHangs, kGone };
    struct Case {
        const mirel::sim::TextProtocolRules* rules;
        Client client;
        LPARAM discoverLParam;
        std::string line;  // what the program prints as it quits
    };
    const std::string not_reached =
        " did not reach the agent: it has gone, or did not take it within 5 s";
    const std::vector<Case> cases = {
        {&mirel::sim::SkypeRules(), kTakes, 0, "> attach 3"},
        {&mirel::sim::SkypeRules(), kHangs, 0, "the quit word (attach 3)" + not_reached},
        {&mirel::sim::SkypeRules(), kGone, 0, "the quit word (attach 3)" + not_reached},
        {&qq, kHangs, 100, "the quit word (18)" + not_reached},
    };
    const std::string dir = mirel::desktop::testing::PrivatePipeDir();
    // The script ends once discovered, or, for a client that goes before
    // the end, once it says "end".
    std::ofstream(dir + "/quit.script") << "discovered\n";
    std::ofstream(dir + "/quit-end.script") << "discovered\nexpect \"end\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules->name) + " " + std::to_string(c.client));
        const std::string script = dir + (c.client == kGone ? "/quit-end.script" : "/quit.script");
        // The attach answer goes through; what comes after it, the quit
        // word, finds the client hung.
        ProgramWithClient run({c.rules->name, "--script", script}, *c.rules,
                              c.client == kHangs ? 2 : 0, c.discoverLParam);
        if (c.client == kGone) {
            run.client.Close();
            run.client.Command(run.peer, "end");
        }
        if (c.client == kHangs) {
            EXPECT_TRUE(run.client.Hanging());
        }
        std::vector<std::string> lines;
        for (std::string line = run.program.ReadLine(); !line.empty();
             line = run.program.ReadLine())
            lines.push_back(line);
        EXPECT_EQ(run.program.Wait(), 0);
        run.client.Release();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
    }
}

// Each ending signal, its terminal's closing (SIGHUP) as well as SIGTERM and
// SIGINT, has the program tell its client that the softphone quits before
// it ends by that signal; the word is printed once the client took it.
TEST_F(ScriptedSoftphoneTest, ProgramSaysItsQuitWordOnAnEndingSignal) {
    const std::string script = mirel::desktop::testing::PrivatePipeDir() + "/wait.script";
    std::ofstream(script) << "discovered\nexpect \"never\" within=3600000\n";
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ProgramWithClient run({"skype", "--script", script}, mirel::sim::SkypeRules());
        ASSERT_EQ(kill(run.program.Pid(), sig), 0);
        EXPECT_EQ(run.client.Attaches(2)[1], std::make_pair(run.peer, LPARAM{3}));
        std::vector<std::string> lines;
        for (std::string line = run.program.ReadLine(); !line.empty();
             line = run.program.ReadLine())
            lines.push_back(line);
        EXPECT_EQ(run.program.Wait(), 128 + sig);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "> attach 3");
    }
}

// Whether sig is in the signal mask named by field ("SigBlk:", "SigIgn:") of
// a /proc status file.
bool InMask(const std::filesystem::path& status, const std::string& field, int sig) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) != 0) continue;
        unsigned long long mask = 0;
        std::istringstream(line.substr(field.size())) >> std::hex >> mask;
        return (mask & (1ULL << (sig - 1))) != 0;
    }
    return false;
}

// Whether sig now takes its default action in the process: it is not
// ignored, and a thread has it unblocked. (A thread waiting for it in
// sigwait shows it unblocked too, but then it is still ignored here: the
// program was started with it ignored.)
bool TakesAtDefault(pid_t pid, int sig) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (InMask(proc + "/status", "SigIgn:", sig)) return false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec))
        if (!InMask(task.path() / "status", "SigBlk:", sig)) return true;
    return false;
}

// SIGTERM or SIGINT ends the program while its thread waits for a client
// that takes nothing (its "PONG" to a hung agent is under way): once the
// quit word has had its time, the program ends by the signal, saying that
// the word did not reach the agent; a second signal ends it at once. It is
// started with SIGINT ignored, as a shell's background job is.
TEST_F(ScriptedSoftphoneTest, ProgramEndsOnASignalWhileItsClientHangs) {
    const std::string script = mirel::desktop::testing::PrivatePipeDir() + "/hang.script";
    std::ofstream(script) << "discovered\nexpect \"never\" within=3600000\n";
    struct Case {
        std::vector<int> signals;  // each sent once the one before was taken
        int status;                // how the program ends
    };
    const std::vector<Case> cases = {
        {{SIGTERM}, 128 + SIGTERM},
        {{SIGTERM, SIGINT}, 128 + SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signals.size());
        struct sigaction ignore {};
        struct sigaction saved {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &saved);
        // The attach answer goes through; the "PONG" finds the client hung.
        ProgramWithClient run({"skype", "--script", script}, mirel::sim::SkypeRules(), 2);
        sigaction(SIGINT, &saved, nullptr);
        run.client.Command(run.peer, "ping");
        ASSERT_TRUE(run.client.Hanging());
        const pid_t pid = run.program.Pid();
        for (const int sig : c.signals) {
            // Once the one before was taken, the next takes its default action.
            if (sig != c.signals.front()) {
                EXPECT_TRUE(mirel::testing::WaitUntilWhileRunning(
                    "the first signal taken", pid, [&] { return TakesAtDefault(pid, sig); }));
            }
            kill(pid, sig);
        }
        std::vector<std::string> lines;
        for (std::string line = run.program.ReadLine(); !line.empty();
             line = run.program.ReadLine())
            lines.push_back(line);
        EXPECT_EQ(run.program.Wait(), c.status);
        run.client.Release();
        if (c.signals.size() == 1) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(),
                      "the quit word did not reach the agent: the softphone still waits for the "
                      "agent to take what it sent before");
        }
    }
}

// Keep-alive traffic, the client's "ping" and the peer's "PONG", is printed
// only with -v; the other commands always.
TEST_F(ScriptedSoftphoneTest, ProgramPrintsKeepAliveOnlyWithV) {
    const std::string script = mirel::desktop::testing::PrivatePipeDir() + "/ping.script";
    std::ofstream(script) << "discovered\nexpect \"get skypeversion\"\n";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "without -v");
        std::vector<std::string> args = {"skype", "--script", script};
        if (verbose) args.push_back("-v");
        ProgramWithClient run(args, mirel::sim::SkypeRules());
        run.client.Command(run.peer, "ping");
        EXPECT_EQ(run.client.Notifications(1)[0], "PONG");
        run.client.Command(run.peer, "get skypeversion");
        std::vector<std::string> lines;
        for (std::string line = run.program.ReadLine(); !line.empty();
             line = run.program.ReadLine())
            lines.push_back(line);
        EXPECT_EQ(run.program.Wait(), 0);
        const auto printed = [&](const char* line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_EQ(printed("< ping"), verbose);
        EXPECT_EQ(printed("> PONG"), verbose);
        EXPECT_TRUE(printed("< get skypeversion"));
    }
}

}  // namespace
