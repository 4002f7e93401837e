#include "agent/teltel_api_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/teltel_message_engine.h"
#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "sim/softphones/scripted_softphone.h"
#include "sim/softphones/teltel_protocol.h"

namespace {

namespace fs = std::filesystem;
using mirel::sim::PeerEvent;
using Strings = std::vector<std::string>;

constexpr int64_t kWaitNs = 20'000'000'000;

// Which library files may be loaded.
TEST(TelTelLibrarySearch, OnlyFilesNobodyElseMayChange) {
    char tmpl[] = "/tmp/mirel-teltel-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
    const std::string open_dir = dir + "/open";
    fs::create_directories(open_dir);
    chmod(open_dir.c_str(), 0777);
    for (const std::string& folder : {dir, open_dir}) {
        fs::copy_file(mirel::sim::TelTelLibraryFile(), folder + "/TelTelAPI.so");
        chmod((folder + "/TelTelAPI.so").c_str(), 0755);
    }
    fs::copy_file(dir + "/TelTelAPI.so", dir + "/shared.so");
    chmod((dir + "/shared.so").c_str(), 0775);
    struct Case {
        std::string path;
        bool trusted;
        const char* reason;
    };
    std::vector<Case> cases = {
        {dir + "/TelTelAPI.so", true, ""},
        {"relative/TelTelAPI.so", false, "not an absolute path"},
        {open_dir + "/TelTelAPI.so", false, "the folder is writable by others"},
        {dir + "/shared.so", false, "the file is writable by others"},
        {dir + "/missing.so", false, "no such file"},
        {dir, false, "not a regular file"},
    };
    if (geteuid() == 0) {
        fs::copy_file(dir + "/TelTelAPI.so", dir + "/other.so");
        ASSERT_EQ(chown((dir + "/other.so").c_str(), 65534, static_cast<gid_t>(-1)), 0);
        cases.push_back({dir + "/other.so", false, "the file is owned by another user"});
    }
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(IsTrustedLibraryFile(c.path, &reason), c.trusted) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
    fs::remove_all(dir);
}

mirel::dsound::AudioDeviceRow Row(const char* name) {
    mirel::dsound::AudioDeviceRow row;
    row.name = name;
    return row;
}

// A TelTel client on the scripted library, found where the agent looks, and
// the scripted TelTel peer behind the library's control socket.
class TelTelClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::desktop::testing::PrivatePipeDir();
        char tmpl[] = "/tmp/mirel-teltel-c-XXXXXX";
        drive_ = mkdtemp(tmpl);
        chmod(drive_.c_str(), 0755);
        drive_env_.emplace("MIREL_DRIVE_C", drive_);
        mirel::dsound::SetAudioDeviceTable({Row("Mirel Virtual Audio Device")});
        mirel::sim::PeerOptions options;
        options.answer.reset();
        std::string error;
        ASSERT_TRUE(peer_.Start("teltel", options, error)) << error;
    }
    void TearDown() override {
        client_.reset();
        peer_.Stop();
        mirel::dsound::ClearAudioDeviceTable();
        drive_env_.reset();
        std::error_code ec;
        fs::remove_all(drive_, ec);
    }
    void Install(const std::string& options = "") {
        std::string error;
        ASSERT_TRUE(peer_.Send("install C:\\WINDOWS\\SYSTEM32 " + options, error)) << error;
    }
    void StartClient() {
        client_ = std::make_unique<CTelTelApiClient>();
        client_->SetPause([](int64_t) {});
        client_->SetAdapterTransport([this](uint32_t, uint32_t, const IMM* imm) {
            if (imm != nullptr)
                imms_.push_back(std::to_string(imm->Type) + " " + std::to_string(imm->Message) +
                                " " + std::to_string(imm->Info));
            return 1;
        });
        client_->Init(nullptr, "");
    }
    // The client on the library, the adapter there and TelTel ready: attached.
    void StartAttached() {
        Install();
        StartClient();
        AdapterThere();
        Tell("ready 1");
        client_->SendPing();
        ASSERT_TRUE(Called("TelTel_RegisterAudioDevices2 *"));
        ASSERT_TRUE(client_->IsAttached());
    }
    // Waits for an entry point call matching pattern after the last one found.
    bool Called(const std::string& pattern) {
        const long at =
            peer_.WaitFor(PeerEvent::kCommand, pattern, next_, mirel::clock::NowNs() + kWaitNs);
        if (at < 0) return false;
        next_ = static_cast<size_t>(at) + 1;
        return true;
    }
    // A line to the library, once it has taken effect.
    void Tell(const std::string& line) {
        std::string error;
        ASSERT_TRUE(peer_.Send(line, error)) << error;
        ASSERT_TRUE(Called("> " + line));
    }
    // The adapter's report, as the driver sends it once it is there.
    void AdapterThere() {
        const IMM there = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE, 0);
        client_->DispatchAdapterMessage(&there);
    }
    // The library's callback reaches the engine's window: runs it there.
    void TakeLibraryEvent() {
        CTelTelMessageEngine* engine = client_->Engine();
        MSG msg;
        ASSERT_TRUE(GetMessageA(&msg, engine->GetSafeHwnd(), engine->LibraryEventMessage(),
                                engine->LibraryEventMessage()));
        DispatchMessageA(&msg);
    }
    IMM Key(char key) {
        return mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY,
                                         static_cast<uint8_t>(key));
    }

    std::string drive_;
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
    mirel::sim::ScriptedSoftphone peer_;
    std::unique_ptr<CTelTelApiClient> client_;
    Strings imms_;
    size_t next_ = 0;
};

// Found in the Windows folder's SYSTEM32; the poll attaches once on ready
// twice and detaches once on not ready twice; rings, answer, TelTel's call
// end reaches the state machine; a dialled call is routing, then in progress.
TEST_F(TelTelClientTest, ReadyRingsAndCalls) {
    Install();
    LogCapture log;
    StartClient();
    ASSERT_TRUE(client_->Wrapper().IsLoaded());
    EXPECT_TRUE(
        log.HasPrefix("CTelTelApiWrapper::LoadLibrary() - Loading TelTelAPI from "
                      "C:\\WINDOWS\\SYSTEM32\\TelTelAPI.DLL m_hDll = "));
    ASSERT_TRUE(Called("TelTel_Register *"));
    ASSERT_TRUE(Called("TelTel_RegisterInCallCBV2 set set"));
    ASSERT_TRUE(Called("TelTel_RegisterIncmingCallCBV2 set set"));
    AdapterThere();

    Tell("ready 1");
    imms_.clear();
    client_->SendPing();
    client_->SendPing();
    ASSERT_TRUE(
        Called("TelTel_RegisterAudioDevices2 \"Mirel Virtual Audio Device\" \"Mirel "
               "Virtual Audio Device\" \"Mirel Virtual Audio Device\""));
    ASSERT_TRUE(Called("TelTel_RegisterAudioDevices2 \"Mirel Virtual Audio Device\"*"));
    EXPECT_EQ(imms_, Strings{"3 1 1"});
    EXPECT_TRUE(client_->IsAttached());

    Tell("ring start");
    TakeLibraryEvent();
    EXPECT_EQ(imms_.back(), "0 4 1");
    client_->OnCallEvent(CALL_STATUS_INPROGRESS, 1);
    ASSERT_TRUE(Called("TelTel_AnswerOrCall"));
    Tell("call end");
    TakeLibraryEvent();
    EXPECT_EQ(imms_.back(), "0 9 1");
    EXPECT_EQ(client_->Call().State.load(), CALL_STATUS_FINISHED);

    // Ended by the state machine: TelTel's call end adds nothing.
    Tell("ring start");
    TakeLibraryEvent();
    client_->OnCallEvent(CALL_STATUS_FINISHED, 1);
    ASSERT_TRUE(Called("TelTel_HangupOrReject"));
    imms_.clear();
    Tell("call end");
    TakeLibraryEvent();
    EXPECT_TRUE(imms_.empty());

    IMM on_hook = mirel::protocol::ImmZero();
    on_hook.Type = MSG_TYPE_HW_EVENT;
    on_hook.Message = NOTIFY_HOOK_STATE;
    on_hook.Info = 1;
    client_->OnHookState(&on_hook);  // the telephone left the last call
    for (char key : {'1', '2', '*'}) {
        const IMM imm = Key(key);
        client_->HandleDTMFKey(&imm);
    }
    ASSERT_TRUE(Called("TelTel_AnswerOrCall"));
    EXPECT_EQ(imms_, (Strings{"0 2 1", "0 5 1"}));

    // TelTel goes while the dialled call is up: the call ends with it.
    Tell("ready 0");
    imms_.clear();
    client_->SendPing();
    client_->SendPing();
    ASSERT_TRUE(Called("TelTel_UnregisterAudioDevices"));
    EXPECT_EQ(imms_, (Strings{"0 9 1", "3 1 2"}));
    EXPECT_FALSE(client_->IsAttached());
    EXPECT_TRUE(peer_.Violations().empty());
}

// The state machine finishes a call dialled from the telephone: the send key
// places the next call, and '*' alone asks for voice mail as the call record
// stays as the keys leave it.
TEST_F(TelTelClientTest, TheStateMachinesFinishEndsTheDialledCall) {
    Install();
    StartClient();
    const auto keys = [&](const std::string& pressed) {
        for (char key : pressed) {
            const IMM imm = Key(key);
            client_->DispatchAdapterMessage(&imm);
        }
    };
    keys("12*");
    ASSERT_TRUE(Called("TelTel_AnswerOrCall"));
    const IMM finished =
        mirel::protocol::ImmEvent(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, TELTEL_CALL_ID);
    client_->DispatchAdapterMessage(&finished);
    ASSERT_TRUE(Called("TelTel_HangupOrReject"));

    imms_.clear();
    keys("56*");
    EXPECT_TRUE(Called("TelTel_AnswerOrCall"));
    keys("*");
    EXPECT_EQ(imms_, (Strings{"0 2 1", "0 5 1", "3 1 4"}));
    EXPECT_TRUE(peer_.Violations().empty());
}

// A call dialled from the telephone is over once the state machine finishes
// it or TelTel ends it: no call is up on the telephone any more, and the
// adapter's going then hangs nothing up (by then it could only be a new
// call of TelTel's).
TEST_F(TelTelClientTest, ADialledCallOverIsNotEndedAgainByTheAdaptersGoing) {
    const IMM finished =
        mirel::protocol::ImmEvent(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, TELTEL_CALL_ID);
    const IMM gone = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
    struct Case {
        const char* endedBy;
        bool byTelTel;
    } cases[] = {{"the state machine", false}, {"TelTel", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endedBy);
        client_.reset();
        Install();
        StartClient();
        AdapterThere();
        Tell("ready 1");
        client_->SendPing();
        client_->SendPing();
        ASSERT_TRUE(Called("TelTel_RegisterAudioDevices2 *"));
        ASSERT_TRUE(client_->IsAttached());
        for (char key : std::string("12*")) {
            const IMM imm = Key(key);
            client_->DispatchAdapterMessage(&imm);
        }
        ASSERT_TRUE(Called("TelTel_AnswerOrCall"));
        EXPECT_TRUE(client_->CallUpOnTheTelephone());
        if (c.byTelTel) {
            Tell("call end");
            TakeLibraryEvent();
        } else {
            client_->DispatchAdapterMessage(&finished);
            ASSERT_TRUE(Called("TelTel_HangupOrReject"));
        }
        EXPECT_FALSE(client_->CallUpOnTheTelephone());
        const size_t ended = next_;
        client_->DispatchAdapterMessage(&gone);
        ASSERT_TRUE(Called("TelTel_UnregisterAudioDevices"));
        EXPECT_LT(peer_.Find(PeerEvent::kCommand, "TelTel_HangupOrReject", ended), 0);
    }
    EXPECT_TRUE(peer_.Violations().empty());
}

// The telephone answers a ringing call and the adapter goes before the
// window has taken TelTel's word that its ring stopped (the adapter's events
// and TelTel's come on two threads): the call is up on the telephone all the
// same, so TelTel hangs it up, and the late word does not bring it back.
TEST_F(TelTelClientTest, ACallAnsweredAsTheAdapterGoesIsHungUp) {
    StartAttached();
    Tell("ring start");
    TakeLibraryEvent();
    const IMM answered =
        mirel::protocol::ImmEvent(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, TELTEL_CALL_ID);
    client_->DispatchAdapterMessage(&answered);
    ASSERT_TRUE(Called("TelTel_AnswerOrCall"));
    Tell("ring stop");
    const IMM gone = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
    client_->DispatchAdapterMessage(&gone);
    ASSERT_TRUE(Called("TelTel_HangupOrReject"));
    TakeLibraryEvent();
    EXPECT_FALSE(client_->CallUpOnTheTelephone());
    EXPECT_EQ(client_->Call().State.load(), CALL_STATUS_FINISHED);

    // A call only ringing when the adapter goes is left to TelTel, also
    // after an answered one.
    client_.reset();
    StartAttached();
    Tell("ring start");
    TakeLibraryEvent();
    client_->DispatchAdapterMessage(&answered);
    ASSERT_TRUE(Called("TelTel_AnswerOrCall"));
    const IMM finished =
        mirel::protocol::ImmEvent(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, TELTEL_CALL_ID);
    client_->DispatchAdapterMessage(&finished);
    ASSERT_TRUE(Called("TelTel_HangupOrReject"));
    Tell("ring start");
    TakeLibraryEvent();
    const size_t ringing = next_;
    client_->DispatchAdapterMessage(&gone);
    ASSERT_TRUE(Called("TelTel_UnregisterAudioDevices"));
    EXPECT_LT(peer_.Find(PeerEvent::kCommand, "TelTel_HangupOrReject", ringing), 0);
    EXPECT_TRUE(peer_.Violations().empty());
}

// The adapter pulled out and put back while TelTel stays ready: TelTel is
// let go with the adapter and found again by the next poll once it is back.
TEST_F(TelTelClientTest, AnAdapterPutBackFindsTelTelAgain) {
    ASSERT_NO_FATAL_FAILURE(StartAttached());

    IMM gone = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
    client_->DispatchAdapterMessage(&gone);
    ASSERT_TRUE(Called("TelTel_UnregisterAudioDevices"));
    // Polled while the adapter is out: TelTel is ready, but not taken.
    imms_.clear();
    client_->SendPing();
    client_->SendPing();
    ASSERT_TRUE(Called("TelTel_IsTelTelReady"));
    EXPECT_FALSE(client_->IsAttached());
    EXPECT_TRUE(imms_.empty());
    EXPECT_EQ(client_->GetConnectionStatus() &
                  (STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED | STATUS_ADAPTER_PRESENT),
              0u);

    AdapterThere();
    imms_.clear();
    client_->SendPing();
    ASSERT_TRUE(Called("TelTel_RegisterAudioDevices2 *"));
    EXPECT_TRUE(client_->IsAttached());
    EXPECT_EQ(imms_, Strings{"3 1 1"});
    const uint32_t up =
        STATUS_ADAPTER_PRESENT | STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED;
    EXPECT_EQ(client_->GetConnectionStatus() & up, up);
    EXPECT_TRUE(peer_.Violations().empty());
}

// TelTel gone without a word (its program killed) is not ready at the next
// poll. TelTel started again, its library installed again over the one the
// client has loaded, hears the client's registrations from that library as
// it connects; once it is ready the client attaches again and its ring
// reaches the state machine.
TEST_F(TelTelClientTest, ATelTelGoneIsNotReadyAndOneStartedAgainIsFound) {
    ASSERT_NO_FATAL_FAILURE(StartAttached());

    peer_.Stop();
    imms_.clear();
    client_->SendPing();
    EXPECT_FALSE(client_->IsAttached());
    EXPECT_EQ(imms_, Strings{"3 1 2"});

    mirel::sim::PeerOptions options;
    options.answer.reset();
    std::string error;
    ASSERT_TRUE(peer_.Start("teltel", options, error)) << error;
    next_ = 0;
    Install();
    client_->SendPing();
    for (const char* registration : {"TelTel_Register *", "TelTel_RegisterInCallCBV2 set set",
                                     "TelTel_RegisterIncmingCallCBV2 set set"})
        ASSERT_TRUE(Called(registration)) << registration;
    ASSERT_TRUE(Called("TelTel_IsTelTelReady"));
    EXPECT_FALSE(client_->IsAttached());
    Tell("ready 1");
    imms_.clear();
    client_->SendPing();
    ASSERT_TRUE(Called("TelTel_RegisterAudioDevices2 *"));
    EXPECT_TRUE(client_->IsAttached());
    EXPECT_EQ(imms_, Strings{"3 1 1"});
    Tell("ring start");
    TakeLibraryEvent();
    EXPECT_EQ(imms_.back(), "0 4 1");
    EXPECT_TRUE(peer_.Violations().empty());
}

// Without the library, or with one that fails the owner check, every call
// is a no-op: never ready, never attached.
TEST_F(TelTelClientTest, MissingOrRefusedLibraryMakesEveryCallANoOp) {
    if (geteuid() == 0) {
        Install("owner=65534");
        LogCapture log;
        StartClient();
        EXPECT_FALSE(client_->Wrapper().IsLoaded());
        EXPECT_TRUE(
            log.HasPrefix("CTelTelApiWrapper::LoadLibrary() - TelTelAPI at "
                          "C:\\WINDOWS\\SYSTEM32\\TelTelAPI.DLL refused: the file is owned "
                          "by another user"));
        client_.reset();
    }
    fs::remove(drive_ + "/WINDOWS/SYSTEM32/TelTelAPI.so");
    StartClient();
    EXPECT_FALSE(client_->Wrapper().IsLoaded());
    EXPECT_EQ(client_->Wrapper().Answer(), -1);
    EXPECT_EQ(client_->Wrapper().GetFunc("TelTel_IsTelTelReady"), nullptr);
    imms_.clear();
    client_->SendPing();
    EXPECT_FALSE(client_->IsAttached());
    EXPECT_TRUE(imms_.empty());
}

}  // namespace
