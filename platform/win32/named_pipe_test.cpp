#include "platform/win32/named_pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/win32/create_file.h"
#include "platform/win32/event.h"
#include "platform/win32/pipe_path.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

constexpr const char* kName = "\\\\.\\pipe\\VADOV\\TEST";

// Each test gets its own pipe directory.
class NamedPipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-pipetest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/pipes";
        env_.emplace("MIREL_PIPE_DIR", dir_);
    }
    void TearDown() override {
        env_.reset();
        std::string cmd = "rm -rf " + root_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    static HANDLE Server(DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_WAIT, DWORD instances = 4) {
        return CreateNamedPipeA(kName, mode, pipe_mode, instances, 512, 512, 100, nullptr);
    }
    static HANDLE Client(DWORD flags = FILE_FLAG_OVERLAPPED) {
        return CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }

    std::string root_;
    std::string dir_;
    std::optional<mirel::win32::testing::ScopedEnv> env_;
};

TEST_F(NamedPipeTest, NamesMapToSocketsInAPrivateDirectory) {
    struct Case {
        const char* name;
        const char* socket;  // null: refused
        DWORD error;
    };
    const Case cases[] = {
        {"\\\\.\\pipe\\VADOV\\IOMAN", "VADOV.IOMAN", 0},
        {"\\\\.\\PIPE\\VADOV\\CALLMUX", "VADOV.CALLMUX", 0},
        {"\\\\.\\Pipe\\single", "single", 0},
        {"\\\\server\\pipe\\VADOV\\IOMAN", nullptr, ERROR_BAD_PATHNAME},
        {"\\\\.\\pipe\\", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\..\\x", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\a\\..", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\a/b", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\a\\\\b", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\a\\", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\pipe\\a\nb", nullptr, ERROR_INVALID_NAME},
        {"\\\\.\\file\\a", nullptr, ERROR_INVALID_NAME},
        {"C:\\temp\\x", nullptr, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirel::win32::PipePaths paths;
        DWORD error = 0;
        bool ok = mirel::win32::MapPipeName(c.name, &paths, &error);
        if (c.socket != nullptr) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(paths.socket, dir_ + "/" + c.socket);
            EXPECT_EQ(paths.lock, dir_ + "/." + c.socket + ".lock");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
        }
    }
    std::string long_name = "\\\\.\\pipe\\" + std::string(120, 'x');
    mirel::win32::PipePaths paths;
    DWORD error = 0;
    EXPECT_FALSE(mirel::win32::MapPipeName(long_name.c_str(), &paths, &error));

    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A directory opened up by someone is made private again.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(mirel::win32::MapPipeName(kName, &paths, &error));
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedPipeTest, NoServerMeansNotAvailableAtOnce) {
    EXPECT_FALSE(WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A socket left behind by a server that died is not a server.
    mirel::win32::PipePaths paths;
    DWORD error;
    ASSERT_TRUE(mirel::win32::MapPipeName(kName, &paths, &error));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths.socket.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    EXPECT_FALSE(WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    // ...and a new server takes the name over.
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT));
    CloseHandle(server);
    EXPECT_FALSE(WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT));
}

// Clients that look for a server at the same moment see no server in each
// other: after a server died (its socket left behind) a name is taken by
// nobody however many clients look for it meanwhile, and a new server that
// starts among them finds it free.
TEST_F(NamedPipeTest, ClientsLookingAtOnceTakeNoNameFromEachOther) {
    mirel::win32::PipePaths paths;
    DWORD error;
    ASSERT_TRUE(mirel::win32::MapPipeName(kName, &paths, &error));
    auto leaveSocket = [&paths] {
        unlink(paths.socket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, paths.socket.c_str());
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        return bound;
    };
    ASSERT_TRUE(leaveSocket());
    // The lock file as a server that died leaves it.
    close(open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));

    constexpr int kLookers = 4;
    constexpr int kLooks = 20000;
    std::atomic<int> seen{0};
    std::vector<std::thread> lookers;
    for (int i = 0; i < kLookers; ++i) {
        lookers.emplace_back([&seen] {
            for (int n = 0; n < kLooks; ++n) {
                if (WaitNamedPipeA(kName, 0)) seen.fetch_add(1);
            }
        });
    }
    for (std::thread& t : lookers) t.join();
    EXPECT_EQ(seen.load(), 0) << "looks that found a server where none is";

    std::atomic<bool> done{false};
    for (int i = 0; i < kLookers; ++i) {
        lookers[static_cast<size_t>(i)] = std::thread([&done] {
            while (!done.load()) WaitNamedPipeA(kName, 0);
        });
    }
    int refused = 0;
    for (int n = 0; n < 2000; ++n) {
        HANDLE server = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
        if (server == INVALID_HANDLE_VALUE) {
            ++refused;
        } else {
            CloseHandle(server);
        }
        if (!leaveSocket()) break;
    }
    done.store(true);
    for (std::thread& t : lookers) t.join();
    EXPECT_EQ(refused, 0) << "servers refused the name while clients looked";
}

// The highest descriptor the process has open.
int HighestOpenDescriptor() {
    int highest = 2;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 1024;
    while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
    return highest;
}

// A client at the process's open-file limit: looking for the server and
// connecting fail with ERROR_TOO_MANY_OPEN_FILES, and one line for each
// pipe says why, however often it is tried; a try with descriptors free
// connects, and the next time at the limit is said again.
TEST_F(NamedPipeTest, AClientAtTheOpenFileLimitSaysWhyOnceEachTime) {
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = HighestOpenDescriptor() + 16;
    ASSERT_LE(low.rlim_cur, saved.rlim_max);
    ::testing::internal::CaptureStderr();
    // From here until the limit is restored nothing may return early.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    const auto fill = [&] {
        for (int fd; (fd = dup(2)) >= 0;) held.push_back(fd);
    };
    const auto free_some = [&] {
        for (int i = 0; i < 4 && !held.empty(); ++i) {
            close(held.back());
            held.pop_back();
        }
    };
    std::vector<DWORD> errors;
    fill();
    for (int i = 0; i < 3; ++i) {
        errors.push_back(WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT) ? 0 : GetLastError());
        errors.push_back(Client(0) == INVALID_HANDLE_VALUE ? GetLastError() : 0);
        errors.push_back(CreateFileA("\\\\.\\pipe\\VADOV\\OTHER", GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE
                             ? GetLastError()
                             : 0);
    }
    free_some();
    const bool available = WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT);
    HANDLE client = Client(0);
    const bool connected = client != INVALID_HANDLE_VALUE;
    fill();
    errors.push_back(WaitNamedPipeA(kName, NMPWAIT_USE_DEFAULT_WAIT) ? 0 : GetLastError());
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (connected) CloseHandle(client);
    CloseHandle(server);

    EXPECT_EQ(errors, std::vector<DWORD>(10, ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_TRUE(available);
    EXPECT_TRUE(connected);
    const auto line = [&](const char* pipe) {
        return "pipe " + std::string(pipe) +
               ": cannot connect (Too many open files, open-file limit " +
               std::to_string(low.rlim_cur) + "): new connections fail until a file is closed\n";
    };
    EXPECT_EQ(said, line("VADOV.TEST") + line("VADOV.OTHER") + line("VADOV.TEST"));
}

TEST_F(NamedPipeTest, ConnectResults) {
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;

    // Nobody there yet: pending, and the event fires when a client comes.
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ev, 20), WAIT_TIMEOUT);
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    DWORD n = 99;
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, TRUE));
    DWORD pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));

    // Connected and the client is there: already connected.
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    // The client went but the instance was not disconnected: no data.
    CloseHandle(client);
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);

    // After a disconnect a client that came first is "already connected".
    ASSERT_TRUE(DisconnectNamedPipe(server));
    client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    CloseHandle(client);
    CloseHandle(server);

    // A non-waiting instance with nobody there is listening.
    HANDLE nowait = Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT);
    ASSERT_NE(nowait, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(nowait, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    DWORD avail;
    EXPECT_FALSE(PeekNamedPipe(nowait, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    CloseHandle(nowait);
    CloseHandle(ev);
}

TEST_F(NamedPipeTest, InstancesAndOwnership) {
    HANDLE a = Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2);
    HANDLE b = Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_EQ(Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    CloseHandle(a);
    HANDLE c = Server(PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2);
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    CloseHandle(b);
    CloseHandle(c);
}

TEST_F(NamedPipeTest, OverlappedTransfersAndPeek) {
    HANDLE server = Server();
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    // A zero-byte read waits for data without taking it.
    char buf[64];
    EXPECT_FALSE(ReadFile(server, buf, 0, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    ASSERT_TRUE(WriteFile(client, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, TRUE));
    EXPECT_EQ(n, 0u);

    DWORD avail = 0, got = 0;
    ASSERT_TRUE(PeekNamedPipe(server, buf, 3, &got, &avail, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(avail, 5u);
    ResetEvent(ev);
    ASSERT_TRUE(ReadFile(server, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // set on a finished call too

    // A write larger than the socket can take stays pending until the peer
    // reads it all.
    std::vector<uint8_t> big(4 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ResetEvent(ev);
    ASSERT_FALSE(WriteFile(client, big.data(), static_cast<DWORD>(big.size()), &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::vector<uint8_t> in;
    while (in.size() < big.size()) {
        uint8_t chunk[65536];
        DWORD r = 0;
        ASSERT_TRUE(ReadFile(server, chunk, sizeof(chunk), &r, nullptr) ||
                    GetLastError() == ERROR_IO_PENDING);
        in.insert(in.end(), chunk, chunk + r);
    }
    EXPECT_TRUE(GetOverlappedResult(client, &ov, &n, TRUE));
    EXPECT_EQ(n, big.size());
    EXPECT_TRUE(in == big);

    // A pending operation can be cancelled.
    ResetEvent(ev);
    ASSERT_FALSE(ReadFile(server, buf, sizeof(buf), nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(server, &ov));
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    CloseHandle(client);
    CloseHandle(server);
    CloseHandle(ev);
}

// The wait for data or objects, on both clocks: on the real one the thread
// watches the socket itself, on the virtual one a zero-byte read goes through
// the I/O thread. Long time-outs only keep a fault from hanging the test.
TEST_F(NamedPipeTest, WaitForPipeDataOrObjects) {
    for (bool virtual_clock : {false, true}) {
        SCOPED_TRACE(virtual_clock ? "virtual clock" : "real clock");
        if (virtual_clock) mirel::clock::UseVirtual();
        HANDLE server = Server();
        HANDLE client = Client();
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        ConnectNamedPipe(server, nullptr);
        HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        constexpr DWORD kData = WAIT_OBJECT_0 + 1;

        EXPECT_EQ(WaitForPipeDataOrObjects(server, 1, &ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        SetEvent(ev);
        EXPECT_EQ(WaitForPipeDataOrObjects(server, 1, &ev, 0), WAIT_OBJECT_0);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(client, "x", 1, &n, nullptr));
        EXPECT_EQ(WaitForPipeDataOrObjects(server, 1, &ev, 5000), kData);
        SetEvent(ev);  // a signalled object comes before the data
        EXPECT_EQ(WaitForPipeDataOrObjects(server, 1, &ev, 5000), WAIT_OBJECT_0);
        DWORD avail = 0;
        ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &avail, nullptr));
        EXPECT_EQ(avail, 1u);  // the wait takes no data
        char c;
        ASSERT_TRUE(ReadFile(server, &c, 1, &n, nullptr));

        // Woken from another thread, by data and by an event.
        for (bool by_data : {true, false}) {
            std::atomic<DWORD> result{WAIT_FAILED};
            std::thread waiter(
                [&] { result = WaitForPipeDataOrObjects(server, 1, &ev, INFINITE); });
            if (by_data) {
                ASSERT_TRUE(WriteFile(client, "y", 1, &n, nullptr));
            } else {
                SetEvent(ev);
            }
            waiter.join();
            EXPECT_EQ(result.load(), by_data ? kData : WAIT_OBJECT_0);
            if (by_data) {
                ASSERT_TRUE(ReadFile(server, &c, 1, &n, nullptr));
            }
        }

        // The time-out runs on the current clock.
        std::atomic<bool> done{false};
        std::atomic<DWORD> result{WAIT_FAILED};
        std::thread waiter([&] {
            result = WaitForPipeDataOrObjects(server, 1, &ev, 30);
            done = true;
        });
        for (int i = 0; i < 5000 && !done; ++i) {
            if (virtual_clock) mirel::clock::Advance(10'000'000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiter.join();
        EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));

        // The peer going ends the wait; the peek then tells.
        CloseHandle(client);
        EXPECT_EQ(WaitForPipeDataOrObjects(server, 1, &ev, 5000), kData);
        EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, &avail, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

        EXPECT_EQ(WaitForPipeDataOrObjects(ev, 1, &ev, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(mirel::win32::WaitForObjectsOrFd(1, &ev, -1, POLLIN, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        if (virtual_clock) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            EXPECT_EQ(mirel::win32::WaitForObjectsOrFd(1, &ev, fds[0], POLLIN, 0), WAIT_FAILED);
            EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
            close(fds[0]);
            close(fds[1]);
        }
        CloseHandle(server);
        CloseHandle(ev);
        mirel::clock::UseReal();
    }
}

TEST_F(NamedPipeTest, PeerGoneIsABrokenPipeWithoutSigpipe) {
    struct sigaction old_action;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_action);  // a SIGPIPE would kill the test

    HANDLE server = Server();
    HANDLE client = Client(0);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ConnectNamedPipe(server, nullptr);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    char buf[16];
    DWORD n;
    ASSERT_TRUE(WriteFile(server, "ab", 2, &n, nullptr));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // The client still reads what was sent, then sees the break.
    ASSERT_TRUE(ReadFile(client, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 2u);
    DWORD avail;
    EXPECT_FALSE(PeekNamedPipe(client, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(ReadFile(client, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_FALSE(ReadFile(server, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    CloseHandle(client);

    // An overlapped read pending on the server ends with 109 when the
    // client goes.
    HANDLE client2 = Client();
    ConnectNamedPipe(server, nullptr);
    ResetEvent(ev);
    ASSERT_FALSE(ReadFile(server, buf, sizeof(buf), nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    CloseHandle(client2);
    EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(WriteFile(server, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);

    CloseHandle(server);
    CloseHandle(ev);
    sigaction(SIGPIPE, &old_action, nullptr);
}

// Only a root test run can make a client of another user.
TEST_F(NamedPipeTest, ClientsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ASSERT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    // Open the directory and socket up, as a mistaken setup could, so that
    // only the peer check stands between the other user and the server.
    mirel::win32::PipePaths paths;
    DWORD error;
    ASSERT_TRUE(mirel::win32::MapPipeName(kName, &paths, &error));
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(paths.socket.c_str(), 0777), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(60);  // a server that never closes us fails the test instead of hanging it
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, paths.socket.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
        // The server closes us: the read ends with end of file.
        char c;
        _exit(read(fd, &c, 1) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);  // still waiting for a client

    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
    DWORD n;
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, TRUE));
    CloseHandle(client);
    CloseHandle(server);
    CloseHandle(ev);
}

}  // namespace
