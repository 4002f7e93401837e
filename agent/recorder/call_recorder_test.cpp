// The call recorder against a fake recorder agent device that serves canned
// record streams.
#include "agent/recorder/call_recorder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/tam_api_client.h"
#include "common/adapter_settings.h"
#include "common/log_capture.h"
#include "platform/clock/wait_test_support.h"
#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/wav_repair_cases_test_support.h"
#include "platform/win32/device_io.h"
#include "platform/win32/registry_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";

// Records as the device stores them: the 40-byte header, then the data.
void AddRecord(std::vector<uint8_t>& out, const char* name, uint32_t kind,
               const std::vector<uint8_t>& data, uint32_t claimedLength) {
    RecAgentRecordHeader h{};
    mirel::protocol::RecAgentSetName(h, name);
    h.Kind = kind;
    h.DataLength = claimedLength;
    uint8_t bytes[mirel::protocol::kRecAgentHeaderSize];
    mirel::protocol::RecAgentHeaderEncode(h, bytes);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
    out.insert(out.end(), data.begin(), data.end());
}
std::vector<uint8_t> Code(uint32_t code) {
    std::vector<uint8_t> d(4);
    mirel::le::Put32(d.data(), code);
    return d;
}
void AddControl(std::vector<uint8_t>& out, uint32_t code, uint32_t kind = 1) {
    AddRecord(out, "VCLCTRL", kind, Code(code), 4);
}

// A file's bytes; none when it cannot be read.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

class FakeRecAgent : public CIoctlDevice {
  public:
    FakeRecAgent() : CIoctlDevice("", FALSE, 0) {}
    BOOL IsPresent() override { return present; }
    // Its host went away: every request on the handle fails, the first with
    // ERROR_DEVICE_NOT_CONNECTED; a reopen finds it again once present.
    void Go() {
        gone = true;
        present = false;
        reads_.clear();
    }
    BOOL Reopen() override {
        ++reopens;
        if (!present) return FALSE;
        gone = false;
        return TRUE;
    }
    DWORD LastError() const override { return lastError; }
    int32_t Request(DWORD code, DWORD* length, void** buffer, DWORD param1, DWORD, DWORD,
                    DWORD) override {
        if (gone) {
            lastError = lastError == 0 ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_HANDLE;
            return -1;
        }
        lastError = 0;
        uint8_t* data = static_cast<uint8_t*>(*buffer);
        switch (code) {
            case RECAGENT_OPEN_CLIENT:
                if (refuseOpen) return -1;
                mirel::le::Put32(data + mirel::protocol::kRecAgentOffClientIndex, 3);
                filterNames.push_back(static_cast<int>(mirel::le::Get32(data + 4)));
                return 0;
            case RECAGENT_SET_FILTER:
                EXPECT_EQ(param1, 3u);
                filterNames.push_back(static_cast<int>(mirel::le::Get32(data + 4)));
                return 0;
            case RECAGENT_CLOSE_CLIENT:
                ++closed;
                return 0;
            case RECAGENT_READ: {
                ++reads;
                if (reads_.empty()) {
                    *length = 0;
                    return 0;
                }
                std::vector<uint8_t> chunk = std::move(reads_.front());
                reads_.pop_front();
                const DWORD n = std::min<DWORD>(*length, static_cast<DWORD>(chunk.size()));
                std::memcpy(data, chunk.data(), n);
                *length = n;
                return 0;
            }
            default:
                return -1;
        }
    }
    void Serve(std::vector<uint8_t> bytes) { reads_.push_back(std::move(bytes)); }

    bool refuseOpen = false;
    BOOL present = TRUE;
    bool gone = false;
    DWORD lastError = 0;
    int reopens = 0;
    std::vector<int> filterNames;  // names per open and filter request
    int closed = 0;
    int reads = 0;

  private:
    std::deque<std::vector<uint8_t>> reads_;
};

class TestRecorder : public CCallRecorder {
  public:
    TestRecorder(std::unique_ptr<CIoctlDevice> device) : CCallRecorder(kKey, std::move(device)) {}
    std::tm when{};
    uint32_t freeBytes = 0xFFFFFFFF;

  protected:
    std::tm LocalTime() override { return when; }
    uint32_t GetFreeDiskSpace() override { return freeBytes; }
};

class CallRecorder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(registry_.dir()) / "rec";
        fs::create_directories(dir_);
        drive_ = registry_.dir() + "/C";
        drive_env_.emplace("MIREL_DRIVE_C", drive_);
        WriteSettingText(kKey, AdapterSettingId::Directory, dir_.string());
    }
    std::unique_ptr<TestRecorder> Make(FakeRecAgent** fake) {
        auto device = std::make_unique<FakeRecAgent>();
        *fake = device.get();
        auto r = std::make_unique<TestRecorder>(std::move(device));
        r->when.tm_year = 106;
        r->when.tm_mon = 8;
        r->when.tm_mday = 18;
        r->when.tm_hour = 14;
        r->when.tm_min = 5;
        r->when.tm_sec = 9;
        return r;
    }
    size_t Files() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    mirel::registry::TempRegistry registry_;
    LogCapture log_;
    fs::path dir_;
    std::string drive_;
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
};

TEST_F(CallRecorder, ControlCodesStartAndStopAsTheModeSays) {
    struct Case {
        uint32_t mode;
        std::vector<uint32_t> codes;  // 100 + code: a record of Kind 0
        int recording;                // after the codes
        size_t files;
    } cases[] = {
        {1, {3}, 1, 1},    {1, {3, 4}, 0, 1}, {1, {5, 6}, 0, 1},    {0, {3}, 0, 0},
        {0, {1}, 1, 1},    {0, {1, 2}, 0, 1}, {0, {1, 1}, 1, 1},    {0, {4}, 0, 0},
        {0, {0, 7}, 0, 0}, {1, {103}, 0, 0},  {1, {3, 2, 3}, 1, 2},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        WriteSettingDword(kKey, AdapterSettingId::AutomationMode, c.mode);
        FakeRecAgent* fake = nullptr;
        auto r = Make(&fake);
        std::vector<uint8_t> stream;
        for (uint32_t code : c.codes) {
            if (code >= 100) {
                AddControl(stream, code - 100, 0);
            } else {
                AddControl(stream, code);
            }
            r->when.tm_sec++;
        }
        fake->Serve(stream);
        EXPECT_EQ(r->Poll(0, 0), 0);
        EXPECT_EQ(r->IsRecording(), c.recording) << c.mode << " " << c.codes.size();
        EXPECT_EQ(Files(), c.files) << c.mode << " " << c.codes.size();
        // The filter names VCLCTRL, and VCLOG too while recording.
        EXPECT_EQ(fake->filterNames.back(), c.recording ? 2 : 1);
    }
}

TEST_F(CallRecorder, SettingsThresholdsAndNames) {
    WriteSettingDword(kKey, AdapterSettingId::DontStartDiskSpaceThreshold, 8000000);
    WriteSettingDword(kKey, AdapterSettingId::StopDiskSpaceThreshold, 9000000);
    FakeRecAgent* fake = nullptr;
    auto r = Make(&fake);
    EXPECT_EQ(r->StopThreshold(), 8000000u);
    EXPECT_EQ(r->CheckPeriod(), 5000000u);
    EXPECT_EQ(r->Directory(), dir_.string());
    WriteSettingDword(kKey, AdapterSettingId::DontStartDiskSpaceThreshold, 100000000);
    WriteSettingDword(kKey, AdapterSettingId::StopDiskSpaceThreshold, 10000000);
    r->UpdateSettings();
    EXPECT_EQ(r->CheckPeriod(), 45000000u);

    // Two recordings in one second: the second is numbered.
    EXPECT_EQ(r->StartRecordingResult(), 1);
    EXPECT_EQ(fs::path(r->FileName()).filename(), "2006_9_18__14_05_09.wav");
    r->StopRecording();
    EXPECT_EQ(r->StartRecordingResult(), 1);
    EXPECT_EQ(fs::path(r->FileName()).filename(), "2006_9_18__14_05_09__2.wav");
    r->StopRecording();

    // Too little room: no recording and no file.
    r->freeBytes = 1000;
    EXPECT_EQ(r->StartRecordingResult(), 0);
    EXPECT_TRUE(log_.Has("There is not enough space on disk. Recording will NOT be started\n"));
    EXPECT_EQ(Files(), 2u);

    // A folder that cannot be used: the default one.
    WriteSettingText(kKey, AdapterSettingId::Directory, (dir_ / "missing").string());
    r->UpdateSettings();
    EXPECT_NE(r->Directory(), (dir_ / "missing").string());
}

TEST_F(CallRecorder, WithoutAClientNothingIsRecorded) {
    auto device = std::make_unique<FakeRecAgent>();
    device->refuseOpen = true;
    TestRecorder r(std::move(device));
    EXPECT_EQ(r.ClientIndex(), -1);
    EXPECT_EQ(r.Poll(0, 0), 1);
    EXPECT_EQ(r.StartRecordingResult(), 0);
    EXPECT_EQ(r.IsRecording(), 0);
    EXPECT_EQ(Files(), 0u);
}

// A recording whose file cannot be created (here the process has no
// descriptor left: run in a child at its open-file limit) is refused as on
// a full disk: a line, not recording, nothing told, no file.
TEST_F(CallRecorder, AFileThatCannotBeCreatedIsRefusedWithALine) {
    FakeRecAgent* fake = nullptr;
    auto r = Make(&fake);
    std::vector<uint32_t> statuses;
    CTamApiClient owner(0);
    owner.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr && imm->Message == NotifyAgentStatus) statuses.push_back(imm->Info);
        return 1;
    });
    r->SetOwnerClient(&owner);
    const std::string line = "The recording file " + (dir_ / "2006_9_18__14_05_09.wav").string() +
                             " cannot be created (Too many open files). Recording will NOT be "
                             "started\n";
    const pid_t pid = fork();
    if (pid == 0) {
        // The lowest free descriptor becomes the limit: the next open fails.
        const int lowest = dup(2);
        close(lowest);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(16);
        const int started = r->StartRecordingResult();
        _exit((started != 0 ? 1 : 0) | (r->IsRecording() != 0 ? 2 : 0) | (log_.Has(line) ? 0 : 4) |
              (statuses.empty() ? 0 : 8));
    }
    if (!mirel::testing::WaitUntil("the end of the child at its open-file limit",
                                   [pid] { return !mirel::testing::ProcessAlive(pid); })) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: started, 2: recording, 4: no line \"" << line << "\", 8: the owner was told";
    EXPECT_EQ(Files(), 0u);
}

// vadov ends during a recording and comes back: the recording ends as a stop
// would (header finished, "not recording" to the owner, a log line); each
// poll then opens the device again until it is there, with a new client, and
// the next call records again. A device not there at the start is opened
// the same way.
TEST_F(CallRecorder, ADeviceThatGoesEndsTheRecordingAndIsOpenedWhenBack) {
    mirel::dsound::SetAudioDeviceTable({});
    std::vector<uint32_t> statuses;
    CTamApiClient owner(0);
    owner.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr && imm->Message == NotifyAgentStatus) statuses.push_back(imm->Info);
        return 1;
    });
    FakeRecAgent* fake = nullptr;
    auto r = Make(&fake);
    r->SetOwnerClient(&owner);
    std::vector<uint8_t> stream;
    AddControl(stream, 1);
    AddRecord(stream, "VCLOG", 0, std::vector<uint8_t>(192, 7), 192);
    fake->Serve(stream);
    EXPECT_EQ(r->Poll(0, 0), 0);
    ASSERT_EQ(r->IsRecording(), 1);
    const std::string first = r->FileName();

    fake->Go();
    EXPECT_EQ(r->Poll(0, 0), 1);
    EXPECT_EQ(r->IsRecording(), 0);
    EXPECT_EQ(r->ClientIndex(), -1);
    EXPECT_EQ(statuses, (std::vector<uint32_t>{AgentRecording, AgentNotRecording}));
    EXPECT_TRUE(log_.Has("The recorder device is gone. Recording stopped\n"));
    const std::vector<uint8_t> bytes = FileBytes(first);
    ASSERT_EQ(bytes.size(), 44u + 192u);
    EXPECT_EQ(mirel::le::Get32(bytes.data() + 4), 36u + 192u);
    EXPECT_EQ(mirel::le::Get32(bytes.data() + 40), 192u);
    // Away for a while: asked for on each poll, nothing else.
    EXPECT_EQ(r->Poll(0, 0), 1);
    EXPECT_EQ(r->Poll(0, 0), 1);
    EXPECT_EQ(fake->reopens, 2);
    EXPECT_FALSE(log_.Has("The recorder device is back"));

    fake->present = TRUE;
    std::vector<uint8_t> next;
    AddControl(next, 1);
    fake->Serve(next);
    r->when.tm_sec++;
    EXPECT_EQ(r->Poll(0, 0), 0);
    EXPECT_EQ(r->ClientIndex(), 3);
    EXPECT_TRUE(log_.Has("The recorder device is back: client 3\n"));
    EXPECT_EQ(r->IsRecording(), 1);
    EXPECT_NE(r->FileName(), first);
    r->StopRecording();

    auto late = std::make_unique<FakeRecAgent>();
    late->present = FALSE;
    FakeRecAgent* device = late.get();
    TestRecorder r2(std::move(late));
    EXPECT_EQ(r2.Poll(0, 0), 1);
    device->present = TRUE;
    EXPECT_EQ(r2.Poll(0, 0), 0);
    EXPECT_EQ(r2.ClientIndex(), 3);
    mirel::dsound::ClearAudioDeviceTable();
}

// What the client holds when the GUI asks was posted before the request:
// a stop writes it into the recording it ends, a start leaves it out of the
// new one (it is not the tail of the last recording in the next file).
TEST_F(CallRecorder, GuiRequestsTakeInWhatTheClientHoldsFirst) {
    auto audio = [](uint8_t value) {
        std::vector<uint8_t> stream;
        AddRecord(stream, "VCLOG", 0, std::vector<uint8_t>(192, value), 192);
        return stream;
    };
    FakeRecAgent* fake = nullptr;
    auto r = Make(&fake);
    r->StartRecording();
    ASSERT_EQ(r->IsRecording(), 1);
    const std::string first = r->FileName();
    fake->Serve(audio(1));
    r->StopRecording();
    // Stopped and started again before the next poll: the client still
    // holds audio posted before the stop took effect.
    fake->Serve(audio(2));
    r->when.tm_sec++;
    r->StartRecording();
    ASSERT_EQ(r->IsRecording(), 1);
    const std::string second = r->FileName();
    fake->Serve(audio(3));
    r->Poll(0, 0);
    r->StopRecording();
    struct {
        const std::string& path;
        uint8_t value;
    } files[] = {{first, 1}, {second, 3}};
    for (const auto& f : files) {
        const std::vector<uint8_t> bytes = FileBytes(f.path);
        ASSERT_EQ(bytes.size(), 44u + 192u) << f.path;
        EXPECT_EQ(mirel::le::Get32(bytes.data() + 40), 192u) << f.path;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.end()),
                  std::vector<uint8_t>(192, f.value))
            << f.path;
    }
}

// soxi's answer for one file ("-s": its samples), or "" when it fails.
std::string Soxi(const char* flag, const fs::path& file) {
    std::string out;
    std::FILE* p =
        popen(("soxi " + std::string(flag) + " '" + file.string() + "' 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) out += line;
    return pclose(p) == 0 ? out : "";
}

// How a file in the recordings folder came to be when the next recorder
// starts.
enum class Writer {
    kKilled,    // a recorder wrote it and was killed (SIGKILL) before finishing it
    kRunning,   // a recorder writes it still (stopped while the next one starts)
    kFinished,  // a recorder finished it; its bytes were changed after
    kReplaced,  // a recorder was killed writing it; another file took its name
    kNone,      // no recorder wrote it
};

// What became of the writer's note when the next recorder starts.
enum class Note {
    kAsWritten,    // as the writer left it
    kHalfWritten,  // a second one its writer was writing, cut short ("<pid>_1.note.new")
    kOtherForm,    // another version of the note: a later agent's
    kOutOfReach,   // as written, but the recordings folder is away at the first start
};

// Writes bytes over the file at path, the same file (device and inode).
bool Overwrite(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
                    ftruncate(fileno(f), static_cast<off_t>(bytes.size())) == 0;
    return std::fclose(f) == 0 && ok;
}

// A new file at path with these bytes.
bool Save(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// When a recorder starts, it repairs the one file a recorder noted it was
// writing and left unfinished (killed in the middle), when that file is
// still the one it wrote, its owner may write it, and it holds nothing but
// whole samples of its audio after the header. Every other file stays byte
// for byte; the repaired one plays every sample (soxi).
TEST_F(CallRecorder, OnlyTheRecordingAKilledRecorderLeftIsRepairedAtStart) {
    using mirel::dsound::testing::WavWithSizes;
    const std::vector<uint8_t> unfinished = WavWithSizes(19236, 19200, 28800, {});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // none: the recorder's own 1.5 s of call audio
        Writer writer;
        bool readOnly;
        uint32_t repaired;  // the data size it is given; 0: kept as it was
        Note note = Note::kAsWritten;
    };
    // The files the WAV writer's repair is tried on, each left by a killed
    // recorder, then those only the recorder can tell.
    std::vector<Case> cases;
    for (const mirel::dsound::testing::WavRepairCase& c :
         mirel::dsound::testing::WavRepairCases()) {
        cases.push_back({c.what, c.bytes, Writer::kKilled, false,
                         c.state == mirel::dsound::WavFileState::kUnfinished ? c.dataBytes : 0});
    }
    const std::vector<uint8_t> list = mirel::dsound::testing::ListChunk();
    cases.insert(
        cases.end(),
        {
            {"audio, then a LIST chunk at the end", WavWithSizes(9636, 9600, 19200, list),
             Writer::kKilled, false, 0},
            {"a whole recording and 3 stray bytes", WavWithSizes(19236, 19200, 19200, {1, 2, 3}),
             Writer::kKilled, false, 0},
            {"a file its recorder still writes", unfinished, Writer::kRunning, false, 0},
            {"a read-only file (as root)", unfinished, Writer::kKilled, true, 0},
            {"a file no recorder noted", unfinished, Writer::kNone, false, 0},
            {"another file in the place of the one noted", unfinished, Writer::kReplaced, false, 0},
            {"a file changed after its recording was finished", unfinished, Writer::kFinished,
             false, 0},
            {"a recording cut by kill -9", {}, Writer::kKilled, false, 28800},
            {"a note half written when its writer was killed", unfinished, Writer::kKilled, false,
             0, Note::kHalfWritten},
            {"a note half written by a writer that runs still", unfinished, Writer::kRunning, false,
             0, Note::kHalfWritten},
            {"a note of another form", unfinished, Writer::kKilled, false, 0, Note::kOtherForm},
            {"a recording out of reach at the first start",
             {},
             Writer::kKilled,
             false,
             28800,
             Note::kOutOfReach},
        });
    // 1.5 s of call audio in 4800-byte records: the header gives the first
    // second when the writer is killed.
    std::vector<uint8_t> callAudio;
    for (int i = 0; i < 6; ++i)
        AddRecord(callAudio, "VCLOG", 0, std::vector<uint8_t>(4800, 9), 4800);
    const fs::path path = dir_ / "2006_9_18__14_05_09.wav";
    const fs::path notes = fs::path(drive_) / "Application Data" / "Mirel" / "Recorder";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.readOnly && geteuid() != 0) {
            // Another user is refused the open for writing anyway: only the
            // superuser's right to write a read-only file is worth trying.
            std::printf("[ SKIPPED  ] \"%s\": proves something only when run as root\n", c.what);
            continue;
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::remove_all(drive_);
        log_.Clear();
        pid_t writer = -1;
        // A writer still there when the case ends, however it ends, goes.
        struct Reap {
            pid_t pid = -1;
            ~Reap() {
                if (pid <= 0) return;
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } reap;
        if (c.writer == Writer::kNone) {
            ASSERT_TRUE(Save(path, c.bytes));
        } else {
            // Made here: a child of fork() has no registry to read.
            FakeRecAgent* fake = nullptr;
            auto r = Make(&fake);
            writer = fork();
            if (writer == 0) {
                if (r->StartRecordingResult() != 1 || r->FileName() != path.string()) _exit(3);
                if (c.bytes.empty()) r->ParseRecords(callAudio.data(), callAudio.size());
                if (c.writer == Writer::kFinished) r->StopRecordingResult();
                if (!c.bytes.empty() && !Overwrite(path, c.bytes)) _exit(4);
                if (c.readOnly) chmod(path.c_str(), 0444);
                raise(c.writer == Writer::kRunning ? SIGSTOP : SIGKILL);
                _exit(5);
            }
            ASSERT_GT(writer, 0);
            reap.pid = writer;
            if (c.writer == Writer::kRunning) {
                ASSERT_TRUE(
                    mirel::testing::WaitUntilWhileRunning("the writer to stop", writer, [&] {
                        siginfo_t info{};
                        return waitid(P_PID, static_cast<id_t>(writer), &info,
                                      WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
                               info.si_pid == writer;
                    }));
            } else {
                ASSERT_TRUE(mirel::testing::WaitUntil(
                    "the writer's end", [&] { return !mirel::testing::ProcessAlive(writer); }));
                int status = 0;
                ASSERT_EQ(waitpid(writer, &status, 0), writer);
                reap.pid = -1;
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            }
        }
        if (c.writer == Writer::kReplaced) {
            // The file written stays, so the new one cannot have its inode.
            fs::rename(path, dir_ / "written.wav");
            ASSERT_TRUE(Save(path, c.bytes));
        }
        const std::vector<uint8_t> before = FileBytes(path.string());
        ASSERT_FALSE(before.empty());
        // The notes in the folder, whole or being written.
        const auto notesLeft = [&] {
            size_t n = 0;
            std::error_code error;
            for (const auto& e : fs::directory_iterator(notes, error)) {
                const std::string name = e.path().filename().string();
                n += name.ends_with(".note") || name.ends_with(".note.new") ? 1 : 0;
            }
            return n;
        };
        if (c.note == Note::kHalfWritten || c.note == Note::kOtherForm) {
            fs::path noted;
            for (const auto& e : fs::directory_iterator(notes)) {
                if (e.path().extension() == ".note") noted = e.path();
            }
            std::vector<uint8_t> bytes = FileBytes(noted.string());
            ASSERT_GE(bytes.size(), 20u) << noted;
            if (c.note == Note::kOtherForm) {
                mirel::le::Put32(bytes.data() + 4, 2);  // the version
                ASSERT_TRUE(Overwrite(noted, bytes));
            } else {
                bytes.resize(20);
                ASSERT_TRUE(Save(notes / (std::to_string(writer) + "_1.note.new"), bytes));
                // Killed while writing it, the writer had no other.
                if (c.writer == Writer::kKilled) fs::remove(noted);
            }
        }
        if (c.note == Note::kOutOfReach) {
            const fs::path away = dir_.string() + ".away";
            fs::rename(dir_, away);
            FakeRecAgent* fake = nullptr;
            Make(&fake);
            fs::rename(away, dir_);
            EXPECT_EQ(notesLeft(), 1u) << "the note of a file out of reach";
        }

        FakeRecAgent* fake = nullptr;
        auto r = Make(&fake);
        const std::vector<uint8_t> after = FileBytes(path.string());
        // A note goes once its writer has gone and its file was looked at; a
        // running writer's stays, and so does a note of another form.
        const size_t running = c.writer == Writer::kRunning ? 1 : 0;
        EXPECT_EQ(notesLeft(), c.note == Note::kOtherForm     ? 1
                               : c.note == Note::kHalfWritten ? 2 * running
                                                              : running);
        ASSERT_EQ(after.size(), before.size());
        const std::string line = "Unfinished recording " + path.string() +
                                 " repaired: " + std::to_string(c.repaired) + " bytes of audio\n";
        if (c.repaired == 0) {
            EXPECT_TRUE(after == before) << "changed";
            EXPECT_FALSE(log_.HasPrefix("Unfinished recording "));
            continue;
        }
        EXPECT_EQ(mirel::le::Get32(after.data() + 4), c.repaired + 36);
        EXPECT_EQ(mirel::le::Get32(after.data() + 40), c.repaired);
        EXPECT_TRUE(std::equal(after.begin() + 44, after.end(), before.begin() + 44));
        EXPECT_TRUE(log_.Has(line)) << line;
        EXPECT_EQ(Soxi("-s", path), std::to_string(c.repaired / 2) + "\n");
    }
}

TEST_F(CallRecorder, BadRecordsAreSkippedAndTheWalkStopsAtACutRecord) {
    FakeRecAgent* fake = nullptr;
    auto r = Make(&fake);
    std::vector<uint8_t> stream;
    AddRecord(stream, "VCLCTRL", 1, {1, 0}, 2);            // short code
    AddRecord(stream, "OTHER", 1, Code(1), 4);             // another channel
    AddControl(stream, 1, 0);                              // Kind 0
    AddRecord(stream, "VCLCTRL", 1, Code(1), 0xFFFFFFF0);  // past the read
    AddControl(stream, 1);                                 // never reached
    r->ParseRecords(stream.data(), stream.size());
    EXPECT_EQ(r->IsRecording(), 0);
    std::vector<uint8_t> good;
    AddControl(good, 1);
    good.resize(good.size() + 39);  // a cut header after it
    r->ParseRecords(good.data(), good.size());
    EXPECT_EQ(r->IsRecording(), 1);
}

// A stream made by Python (the start, 1 s of a 1 kHz tone in 4800-byte
// records, the stop) makes a file whose header and tone Python checks;
// the same file cut off mid-recording still opens.
TEST_F(CallRecorder, PythonStreamToAWavFileOfTheCallAudio) {
    const char* src = getenv("MIREL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string script = std::string(src) + "/agent/recorder/call_recorder_check.py";
    const std::string stream = (dir_ / "stream.bin").string();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " make " + stream).c_str()), 0);
    const std::vector<uint8_t> bytes = FileBytes(stream);
    ASSERT_FALSE(bytes.empty());
    fs::remove(stream);
    FakeRecAgent* fake = nullptr;
    auto r = Make(&fake);
    // Served in reads of at most 32000 bytes, the last record before the
    // stop held back: the file is then cut off mid-recording.
    const size_t stopAt = bytes.size() - 44;
    for (size_t at = 0; at < stopAt; at += 20000) {
        fake->Serve(
            std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + std::min(stopAt, at + 20000)));
    }
    r->Poll(0, 0);
    ASSERT_EQ(r->IsRecording(), 1);
    const std::string file = r->FileName();
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script + " open " + file).c_str()), 0);
    fake->Serve(std::vector<uint8_t>(bytes.begin() + stopAt, bytes.end()));
    r->Poll(0, 0);
    EXPECT_EQ(r->IsRecording(), 0);
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script + " check " + file).c_str()), 0);
}

}  // namespace
