// Device requests through the kernel host's endpoint when the host does not
// answer (stopped or busy): no caller waits longer than kDeviceAnswerWaitMs.
#include "platform/win32/device_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/win32/create_file.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/le.h"

namespace {

using mirel::win32::kDeviceAnswerWaitMs;

// The endpoint as a host serves it, which holds its answers while held (a
// stopped vadov): requests are read as they come, and answered in their
// order once it is let go. The device "DEV" opens; every request to it is
// answered with its input back; a service request with the state 4.
class Host {
  public:
    Host() {
        mirel::win32::PipePaths paths;
        DWORD error = 0;
        if (!mirel::win32::MapPipeName(mirel::win32::kDeviceEndpointPipe, &paths, &error)) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_, 16) != 0)
            return;
        thread_ = std::thread([this] { Run(); });
    }
    ~Host() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        Wake();
        if (thread_.joinable()) thread_.join();
        for (auto& [fd, c] : connections_) close(fd);
        close(listen_);
        close(wake_);
    }
    bool Serves() const { return thread_.joinable(); }
    void Hold(bool held) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = held;
        }
        Wake();
    }
    // Whether answers wait to be sent (held, or not sent yet).
    bool AnswersWaiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [fd, c] : connections_)
            if (!c.answers.empty()) return true;
        return false;
    }
    // Requests read so far, by kind.
    int Read(uint32_t kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return read_[kind];
    }

  private:
    struct Connection {
        std::string in;                    // bytes of a request not yet whole
        std::vector<std::string> answers;  // held
    };
    void Wake() {
        uint64_t one = 1;
        ssize_t n = write(wake_, &one, sizeof one);
        (void)n;
    }
    static std::string Record(std::initializer_list<uint32_t> fields, const std::string& data) {
        std::string r(fields.size() * 4, '\0');
        size_t at = 0;
        for (uint32_t f : fields) {
            mirel::le::Put32(reinterpret_cast<uint8_t*>(r.data()) + at, f);
            at += 4;
        }
        return r + data;
    }
    // The answer to a whole request (kind, its bytes).
    static std::string AnswerTo(uint32_t kind, const std::string& request) {
        const auto* p = reinterpret_cast<const uint8_t*>(request.data());
        switch (kind) {
            case mirel::win32::kDeviceWireOpen:
                return Record({12, kind, request.substr(12) == "DEV" ? 0u : 2u}, "");
            case mirel::win32::kDeviceWireControl: {
                const uint32_t in = mirel::le::Get32(p + 12), out = mirel::le::Get32(p + 16);
                const std::string data = request.substr(20, std::min(in, out));
                return Record({static_cast<uint32_t>(16 + data.size()), kind, 0,
                               static_cast<uint32_t>(data.size())},
                              data);
            }
            case mirel::win32::kDeviceWireService:
                return Record({16, kind, 0, 4}, "");
            default:
                return Record({8, mirel::win32::kDeviceWireClose}, "");
        }
    }
    void Run() {
        for (;;) {
            std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
            for (auto& [fd, c] : connections_) fds.push_back({fd, POLLIN, 0});
            poll(fds.data(), fds.size(), -1);
            uint64_t v;
            ssize_t n = read(wake_, &v, sizeof v);
            (void)n;
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            if (const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0)
                connections_[c] = {};
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    close(fds[i].fd);
                    connections_.erase(fds[i].fd);
                    continue;
                }
                Take(connections_[fds[i].fd], std::string(buffer, static_cast<size_t>(got)));
            }
            for (auto& [fd, c] : connections_) {
                if (held_) break;
                for (const std::string& a : c.answers) {
                    ssize_t sent = send(fd, a.data(), a.size(), MSG_NOSIGNAL);
                    (void)sent;
                }
                c.answers.clear();
            }
        }
    }
    void Take(Connection& c, const std::string& bytes) {
        c.in += bytes;
        while (c.in.size() >= 8) {
            const auto* p = reinterpret_cast<const uint8_t*>(c.in.data());
            const uint32_t size = mirel::le::Get32(p), kind = mirel::le::Get32(p + 4);
            if (c.in.size() < size) return;
            ++read_[kind];
            c.answers.push_back(AnswerTo(kind, c.in.substr(0, size)));
            c.in.erase(0, size);
        }
    }

    int listen_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    bool held_ = false;
    bool stop_ = false;
    std::map<int, Connection> connections_;
    std::map<uint32_t, int> read_;
    std::thread thread_;
};

class DeviceAnswerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-deviceio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        env_.emplace("MIREL_PIPE_DIR", root_ + "/pipes");
        host_.emplace();
        ASSERT_TRUE(host_->Serves());
        mirel::clock::UseVirtual(0);
    }
    void TearDown() override {
        host_->Hold(false);
        mirel::clock::UseReal();
        host_.reset();
        env_.reset();
        ASSERT_EQ(std::system(("rm -rf " + root_).c_str()), 0);
    }

    // Runs op on a thread of its own while the host holds its answers. Given
    // up in time: it must wait for them on the clock, and give up once
    // kDeviceAnswerWaitMs have passed, not a moment before; else at once,
    // waiting neither on the clock nor for the host. Its result.
    enum class Wait { kGivenUpInTime, kAtOnce };
    template <typename T>
    T Timed(Wait wait, const std::function<T()>& op) {
        std::atomic<bool> done{false};
        T result{};
        std::thread t([&] {
            result = op();
            done = true;
        });
        if (wait == Wait::kGivenUpInTime) {
            EXPECT_TRUE(mirel::testing::WaitForClockWaiters());
            EXPECT_FALSE(done) << "did not wait for the host";
            mirel::clock::Advance(int64_t{kDeviceAnswerWaitMs} * 1'000'000 - 1'000'000);
            EXPECT_FALSE(done) << "gave up before its time";
            mirel::clock::Advance(1'000'000);
        }
        // Given up in time, it ends now; at once, it has ended unless it waits.
        EXPECT_TRUE(mirel::testing::WaitUntil("the request over, or waiting on the clock", [&] {
            return done.load() || (wait == Wait::kAtOnce && mirel::clock::VirtualWaiterCount() > 0);
        }));
        EXPECT_TRUE(done) << "waits for the host";
        if (!done) host_->Hold(false);  // lets a request that waits without end go on
        t.join();
        return result;
    }
    template <typename T>
    T GivenUpInTime(const std::function<T()>& op) {
        return Timed(Wait::kGivenUpInTime, op);
    }
    template <typename T>
    T AtOnce(const std::function<T()>& op) {
        return Timed(Wait::kAtOnce, op);
    }

    std::string root_;
    std::optional<mirel::win32::testing::ScopedEnv> env_;
    std::optional<Host> host_;
};

struct Answered {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
};

Answered Ask(HANDLE device, const char* text) {
    Answered a;
    char out[16] = {};
    a.ok = DeviceIoControl(device, 0x222004, const_cast<char*>(text),
                           static_cast<DWORD>(std::strlen(text)), out, sizeof out, &a.returned,
                           nullptr);
    a.error = a.ok ? 0 : GetLastError();
    return a;
}

// A host that holds its answers (stopped): the first request on a handle
// waits its time and fails with ERROR_SEM_TIMEOUT; the next fails at once
// without being sent, and so does closing the handle, and opening the
// device again (the host still owes that answer). Said on standard error
// once, with the count once the host answers again; the answer it owed is
// dropped, and the handle and new handles work again.
TEST_F(DeviceAnswerTest, AHostThatDoesNotAnswerHoldsNoCallerUp) {
    HANDLE device = CreateFileA("\\\\.\\DEV", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Answered a = Ask(device, "one");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 3u);

    ::testing::internal::CaptureStderr();
    host_->Hold(true);
    a = GivenUpInTime<Answered>([&] { return Ask(device, "two"); });
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    a = AtOnce<Answered>([&] { return Ask(device, "three"); });
    EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(host_->Read(mirel::win32::kDeviceWireControl), 2) << "sent while an answer is owed";
    EXPECT_TRUE(AtOnce<BOOL>([&] { return CloseHandle(device); }));
    DWORD opened = 0;
    EXPECT_EQ(AtOnce<HANDLE>([&] {
                  HANDLE h = CreateFileA("\\\\.\\DEV", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                         nullptr);
                  opened = GetLastError();
                  return h;
              }),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(opened, static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    host_->Hold(false);
    mirel::clock::UseReal();
    ASSERT_TRUE(mirel::testing::WaitUntil("the answers the host held, sent",
                                          [&] { return !host_->AnswersWaiting(); }));
    device = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(mirel::testing::WaitUntil("the host answering again", [&] {
        device = CreateFileA("\\\\.\\DEV", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return device != INVALID_HANDLE_VALUE;
    }));
    a = Ask(device, "four");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 4u);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "device requests: vadov does not answer within 5000 ms (stopped or busy): requests "
              "to its devices are given up until it answers\n"
              "device requests: vadov answers again; 4 requests were given up meanwhile\n");
}

// Each kind of request is given up in time when it is the first to meet
// the held host: an open, a service request, a request on a handle opened
// before. While the host owes the answer to an open or a service request,
// the next open and service request are given up at once.
TEST_F(DeviceAnswerTest, EachKindOfRequestIsGivenUpInTime) {
    HANDLE before = CreateFileA("\\\\.\\DEV", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    DWORD error = 0, state = 0;
    ASSERT_TRUE(mirel::win32::EndpointServiceRequest(3, "Drv", &error, &state));
    EXPECT_EQ(state, 4u);
    ::testing::internal::CaptureStderr();
    const std::function<bool()> open = [] {
        return CreateFileA("\\\\.\\DEV", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                   INVALID_HANDLE_VALUE &&
               GetLastError() == ERROR_SEM_TIMEOUT;
    };
    const std::function<bool()> service = [&] {
        return !mirel::win32::EndpointServiceRequest(3, "Drv", &error, &state);
    };
    const struct {
        const char* what;
        std::function<bool()> request;
        bool host_owes;  // later opens and service requests are given up at once
    } kinds[] = {
        {"open", open, true},
        {"service", service, true},
        {"request on an open handle", [&] { return Ask(before, "x").error == ERROR_SEM_TIMEOUT; },
         false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        host_->Hold(true);
        EXPECT_TRUE(GivenUpInTime<bool>(kind.request));
        if (kind.host_owes) {
            EXPECT_TRUE(AtOnce<bool>(open));
            EXPECT_TRUE(AtOnce<bool>(service));
        }
        host_->Hold(false);
        mirel::clock::UseReal();
        EXPECT_TRUE(mirel::testing::WaitUntil("the host answering again", [&] {
            return mirel::win32::EndpointServiceRequest(3, "Drv", &error, &state);
        }));
        mirel::clock::UseVirtual(0);
    }
    EXPECT_TRUE(Ask(before, "y").ok) << "the handle works again";
    EXPECT_TRUE(CloseHandle(before));
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
