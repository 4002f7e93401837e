// The desktop's links between processes, each link standing for a process.
#include "platform/desktop/desktop_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/win32/process_stat.h"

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
            cv.wait_for(lock, mirel::testing::kWaitBound, [this] { return !hold; });
        };
    }
    DesktopLink::PeerGone GoneHandler() {
        return [this](uint32_t slot, uint64_t connection) {
            std::lock_guard<std::mutex> lock(mutex);
            gone.emplace_back(slot, connection);
            cv.notify_all();
        };
    }
    // Each wait is bounded; false when it ran out.
    bool WaitGone(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, mirel::testing::kWaitBound, [&] { return gone.size() >= count; });
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, mirel::testing::kWaitBound,
                           [&] { return messages.size() >= count; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, mirel::testing::kWaitBound, [this] { return held; });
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

// A frame's header is 56 bytes, little-endian, the life last; a header of
// another length does not decode.
TEST(DesktopFrameTest, TheHeaderEndsWithTheLifeOfTheAsker) {
    Frame f;
    f.kind = FrameKind::kReply;
    f.request_id = 0x01020304;
    f.result = -2;
    f.life = 0x1122334455667788;
    f.data = "ab";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodeFrame(f, &bytes));
    ASSERT_EQ(bytes.size(), kFrameHeaderSize + 2);
    const std::vector<uint8_t> life(bytes.begin() + kFrameLifeAt, bytes.begin() + kFrameHeaderSize);
    EXPECT_EQ(life, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(bytes[36], 0x04);  // the request id before it
    EXPECT_EQ(bytes[44], 2);     // the data's length
    Frame back;
    ASSERT_TRUE(DecodeFrame(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.life, f.life);
    EXPECT_EQ(back.result, -2);
    EXPECT_EQ(back.data, "ab");
    // The data's length must be what follows a whole header.
    EXPECT_FALSE(DecodeFrame(bytes.data(), bytes.size() - 8, &back));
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
    ASSERT_TRUE(old_in.WaitFor(1));

    sender_in.hold = true;  // the sender's reading thread stays in its handler
    ASSERT_TRUE(old_owner->SendTo(sender.Slot(), Post(2)));
    ASSERT_TRUE(sender_in.WaitHeld());

    old_owner.reset();  // the process ends; its slot is free
    DesktopLink new_owner;
    ASSERT_TRUE(StartLink(&new_owner, &new_in));
    ASSERT_EQ(new_owner.Slot(), slot);

    const uint64_t new_connection = sender.SendTo(slot, Post(3));
    ASSERT_NE(new_connection, 0u);
    ASSERT_TRUE(new_in.WaitFor(1));
    EXPECT_EQ(new_in.messages, std::vector<uint32_t>{3});

    // The dropped connection is reported ended once the reading thread goes
    // on, so a send waiting on the ended process's answer is answered; the
    // new owner's connection stays.
    EXPECT_NE(new_connection, old_connection);
    sender_in.Release();
    ASSERT_TRUE(sender_in.WaitGone(1));
    std::lock_guard<std::mutex> lock(sender_in.mutex);
    EXPECT_EQ(sender_in.gone, (std::vector<std::pair<uint32_t, uint64_t>>{{slot, old_connection}}));
    EXPECT_FALSE(sender.Connected(old_connection));
    EXPECT_TRUE(sender.Connected(new_connection));
}

// A peer that asks for the window list again and again and never reads the
// answers: they wait for it up to the bound, then its connection is dropped
// with a line on standard error. Meanwhile the reading thread goes on: it
// answers another peer's request and takes frames.
TEST(DesktopLinkTest, APeerThatAsksAndNeverReadsIsDroppedWithoutHoldingUpTheLink) {
    testing::PrivatePipeDir();
    Inbox inbox;
    DesktopLink link;
    DWORD error = 0;
    WindowRecord window{0x10001, 0, kWindowVisible, 1, "Class", std::string(100, 'w')};
    std::string list;
    AppendWindowRecord(window, &list);
    ASSERT_TRUE(link.Start(
        inbox.Handler(), [&list] { return list; }, inbox.GoneHandler(), &error));
    ::testing::internal::CaptureStderr();
    testing::RawPeer greedy(testing::PrivateDesktopDir(), link.Slot());
    ASSERT_TRUE(greedy.Connected());
    // Each answer outweighs its request: the answers pass the bound long
    // before this many requests.
    const size_t enough = 4 * kMaxQueuedBytes / kFrameHeaderSize;
    const size_t asked = greedy.AskForWindowsWithoutReading(enough, [] { return true; });
    EXPECT_TRUE(
        mirel::testing::WaitUntil("the greedy connection dropped", [&] { return greedy.Closed(); }))
        << asked << " requests written";
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("desktop: dropped a connection of process " + std::to_string(getpid()) +
                       ": it reads none of its answers"),
              std::string::npos)
        << log;

    std::vector<WindowRecord> records;
    EXPECT_EQ(DesktopLink::ListSlot(testing::PrivateDesktopDir(), link.Slot(), &records),
              DesktopLink::Listing::kListed);
    Inbox other_in;
    DesktopLink other;
    ASSERT_TRUE(StartLink(&other, &other_in));
    ASSERT_NE(other.SendTo(link.Slot(), Post(7)), 0u);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages, std::vector<uint32_t>{7});
}

// A process whose reading thread takes nothing: frames sent to it wait in
// the connection's queue without holding up the sender. A frame that would
// make the queue pass its bound is refused (said once on standard error),
// and what waits is kept: once the process reads again, every frame taken
// arrives, in the order sent, on the same connection.
TEST(DesktopLinkTest, FramesForAProcessThatReadsNothingWaitUpToTheBoundInTheirOrder) {
    testing::PrivatePipeDir();
    Inbox sender_in, stuck_in;
    DesktopLink sender, stuck;
    ASSERT_TRUE(StartLink(&sender, &sender_in));
    ASSERT_TRUE(StartLink(&stuck, &stuck_in));
    struct ReleaseAtEnd {
        Inbox& inbox;
        ~ReleaseAtEnd() { inbox.Release(); }
    } release{stuck_in};
    stuck_in.hold = true;  // its reading thread stays in the first frame's handler
    const uint64_t connection = sender.SendTo(stuck.Slot(), Post(1));
    ASSERT_NE(connection, 0u);
    ASSERT_TRUE(stuck_in.WaitHeld());

    ::testing::internal::CaptureStderr();
    std::vector<uint32_t> taken = {1};
    std::atomic<bool> refused{false};
    std::thread writer([&] {  // a sender that waited on the peer would never end
        Frame f = Post(0);
        f.data.assign(1000, 'x');
        bool said = false;
        for (uint32_t i = 2; i < 4 * kMaxQueuedBytes / 1000; ++i) {
            f.message = i;
            const uint64_t sent = sender.SendTo(stuck.Slot(), f, &said);
            if (sent == connection) {
                taken.push_back(i);
            } else if (sent == 0 && said) {
                refused = true;
            } else {
                break;  // another connection: failed below
            }
        }
    });
    const bool ended =
        mirel::testing::WaitUntil("the sends to the stuck process", [&] { return refused.load(); });
    if (!ended) writer.detach();  // blocked in a send: the failure is reported below
    ASSERT_TRUE(ended) << taken.size() << " frames taken";
    writer.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string said = "desktop: frames for slot " + std::to_string(stuck.Slot()) +
                             " (process " + std::to_string(getpid()) + ") are refused: ";
    EXPECT_EQ(log.rfind(said, 0), 0u) << log;
    EXPECT_EQ(log.find(said, 1), std::string::npos) << "said more than once: " << log;
    EXPECT_TRUE(sender.Connected(connection));
    EXPECT_GT(taken.size(), kMaxQueuedBytes / 1000 / 2);

    stuck_in.Release();
    EXPECT_TRUE(stuck_in.WaitFor(taken.size()));
    {
        std::lock_guard<std::mutex> lock(stuck_in.mutex);
        EXPECT_EQ(stuck_in.messages, taken) << "lost or out of order";
    }
    // Taken out, the queue takes frames again, on the same connection.
    EXPECT_EQ(sender.SendTo(stuck.Slot(), Post(99)), connection);
    EXPECT_TRUE(stuck_in.WaitFor(taken.size() + 1));
}

}  // namespace
}  // namespace mirel::desktop

namespace mirel::desktop {
namespace {

// The CPU time process pid has used so far, all its threads (utime and
// stime of /proc/<pid>/stat), in seconds; -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t OpenFiles(pid_t pid) {
    std::error_code error;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++n;
    }
    return n;
}

// A process at its open-file limit (32 descriptors) flooded with idle
// connections, twice: while this thread uses 0.3 s of CPU, the process
// uses less than a fifth of that (a reading thread that polled its listener
// again at once used all of it); it says so in one line each time; once the
// connections end a new peer is served.
TEST(DesktopLinkTest, AtTheOpenFileLimitTheLinkWaitsSaysSoOnceAndServesAgain) {
    using testing::ChildProcess;
    testing::PrivatePipeDir();
    constexpr size_t kLimit = 32;
    ChildProcess peer({"/bin/sh", "-c", "ulimit -n 32 && exec \"$0\" \"$@\" 2>&1",
                       testing::TestProgram("desktop_peer"), "Peer:limit"});
    const std::string ready = peer.ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    const uint32_t slot = static_cast<uint32_t>(std::stoul(ready.substr(6)) >> 16);
    for (int time = 1; time <= 2; ++time) {
        SCOPED_TRACE(time);
        std::vector<std::unique_ptr<testing::RawPeer>> flood;
        for (size_t i = 0; i < 2 * kLimit; ++i) {
            flood.push_back(std::make_unique<testing::RawPeer>(testing::PrivateDesktopDir(), slot));
            ASSERT_TRUE(flood.back()->Connected()) << i;
        }
        ASSERT_TRUE(
            mirel::testing::WaitUntilWhileRunning("the peer at its open-file limit", peer.Pid(),
                                                  [&] { return OpenFiles(peer.Pid()) >= kLimit; }));

        const double before = ProcessCpuSeconds(peer.Pid());
        const double start = ThreadCpuSeconds();
        while (ThreadCpuSeconds() - start < 0.3) {
        }
        const double used = ProcessCpuSeconds(peer.Pid()) - before;
        EXPECT_LT(used, 0.3 / 5) << "CPU seconds the peer used at its limit";
        EXPECT_EQ(peer.ReadLine(),
                  "desktop: cannot take a new connection (Too many open files, open-file limit "
                  "32): new connections wait until one ends");

        flood.clear();
        std::vector<WindowRecord> windows;
        EXPECT_EQ(DesktopLink::ListSlot(testing::PrivateDesktopDir(), slot, &windows),
                  DesktopLink::Listing::kListed);
        EXPECT_EQ(windows.size(), 1u);
    }
    // Nothing more was said: the output ends with the peer.
    kill(peer.Pid(), SIGTERM);
    std::string more;
    for (std::string line; !(line = peer.ReadLine()).empty();) more += line + "\n";
    EXPECT_EQ(more, "");
}

// A process that takes none of its connections (stopped by a debugger, a
// signal or its shell) stands here as a socket nobody accepts on. Its window
// list is asked once; while that question waits, looking at the desktop
// again neither asks it nor waits for it. Once it has answered, the next
// look asks afresh and takes that answer.
TEST(DesktopLinkTest, AProcessThatOwesItsWindowListIsNotAskedAgainUntilItAnswers) {
    const std::string dir = testing::PrivateDesktopDir();
    std::filesystem::create_directories(dir);
    const uint32_t slot = kMaxSlots;
    const std::string path = dir + "/s" + std::to_string(slot);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    // The connections made to it so far, taken off its queue.
    const auto taken = [&] {
        std::vector<int> fds;
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            fds.push_back(fd);
        return fds;
    };

    std::vector<WindowRecord> windows;
    for (int look = 0; look < 3; ++look) {
        EXPECT_EQ(DesktopLink::ListSlot(dir, slot, &windows), DesktopLink::Listing::kNotAnswering);
    }
    std::vector<int> asked = taken();
    ASSERT_EQ(asked.size(), 1u) << "connections made to a process that owes an answer";

    // It answers, late: that answer is dropped and the next look asks again.
    std::vector<uint8_t> bytes(kMaxFrameSize);
    Frame question;
    ASSERT_TRUE(
        DecodeFrame(bytes.data(), recv(asked[0], bytes.data(), bytes.size(), 0), &question));
    EXPECT_EQ(question.kind, FrameKind::kListWindows);
    const auto answer = [&](int fd, const char* title) {
        Frame list;
        list.kind = FrameKind::kWindowList;
        WindowRecord w;
        w.hwnd = (slot << 16) | 1;
        w.title = title;
        AppendWindowRecord(w, &list.data);
        std::vector<uint8_t> record;
        ASSERT_TRUE(EncodeFrame(list, &record));
        ASSERT_EQ(send(fd, record.data(), record.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(record.size()));
    };
    answer(asked[0], "late");
    std::atomic<bool> listed{false};
    std::thread look([&] {
        listed = DesktopLink::ListSlot(dir, slot, &windows) == DesktopLink::Listing::kListed;
    });
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "asked afresh";
    std::vector<int> again = taken();
    ASSERT_EQ(again.size(), 1u);
    ASSERT_GT(recv(again[0], bytes.data(), bytes.size(), 0), 0);
    answer(again[0], "now");
    look.join();
    EXPECT_TRUE(listed);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "now");
    for (int fd : asked) close(fd);
    for (int fd : again) close(fd);
    close(listener);
    unlink(path.c_str());
}

// A process that cannot answer now (stopped) shows the windows it last
// published in s<slot>.windows, when that file is whole and its own: written
// by the holder its lock file names (pid and start) and naming windows of
// its slot only. Any other file shows no windows, and none holds up the
// look (a FIFO in its place neither).
TEST(DesktopLinkTest, AStoppedProcessShowsTheWindowsItPublishedWhenTheFileIsItsOwn) {
    const std::string dir = testing::PrivateDesktopDir();
    std::filesystem::create_directories(dir);
    const uint32_t slot = kMaxSlots - 1;
    const std::string base = dir + "/s" + std::to_string(slot);
    testing::ChildProcess holder({"/bin/sleep", "600"});
    ASSERT_TRUE(holder.Stop());
    win32::ProcessStat stat;
    ASSERT_TRUE(win32::ReadProcessStat(static_cast<uint32_t>(holder.Pid()), &stat));
    std::ofstream(base + ".lock") << FormatSlotLock(SlotLock{holder.Pid(), stat.start, 0, 0});

    const auto records = [&](uint32_t hwnd) {
        WindowRecord w;
        w.hwnd = hwnd;
        w.flags = kWindowVisible;
        w.class_name = "Cls";
        w.title = "Its window";
        std::string data;
        AppendWindowRecord(w, &data);
        return data;
    };
    const uint32_t own = slot << 16 | 7;
    // A file naming copy at generation, which holds data at copy_generation.
    const auto file = [&](int32_t pid, uint64_t start, const std::string& data, uint32_t copy = 1,
                          uint32_t generation = 5, uint32_t copy_generation = 5) {
        std::string bytes = EncodeWindowFileHeader(pid, start, generation, copy);
        bytes.resize(WindowCopyAt(copy & 1), '\0');
        std::string held;
        EXPECT_TRUE(EncodeWindowCopy(copy_generation, data, &held));
        return bytes + held;
    };
    const std::string whole = file(holder.Pid(), stat.start, records(own));
    std::string in_copy_0;
    ASSERT_TRUE(
        EncodeWindowFile(WindowFile{holder.Pid(), stat.start, 3, records(own)}, &in_copy_0));
    std::string longer = whole;
    longer.resize(kWindowFileSize + 1, '\0');
    struct Case {
        const char* what;
        std::string bytes;  // the file's; "fifo": a FIFO in its place; "": none
        bool shows;
    };
    const Case cases[] = {
        {"its own", whole, true},
        {"its own, in copy 0, the whole file", in_copy_0, true},
        {"none", "", false},
        {"another process's", file(holder.Pid() + 1, stat.start, records(own)), false},
        {"of another start", file(holder.Pid(), stat.start + 1, records(own)), false},
        {"naming another slot's window", file(holder.Pid(), stat.start, records(own + 0x10000)),
         false},
        {"naming window number 0", file(holder.Pid(), stat.start, records(slot << 16)), false},
        {"naming a copy of another generation", file(holder.Pid(), stat.start, records(own), 1, 6),
         false},
        {"naming copy 2", file(holder.Pid(), stat.start, records(own), 2), false},
        {"cut short", whole.substr(0, whole.size() - 1), false},
        {"longer than any", longer, false},
        {"a record cut short", file(holder.Pid(), stat.start, records(own).substr(0, 20)), false},
        {"fifo", "fifo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(base + ".windows");
        if (c.bytes == "fifo") {
            ASSERT_EQ(mkfifo((base + ".windows").c_str(), 0600), 0);
        } else if (!c.bytes.empty()) {
            std::ofstream(base + ".windows", std::ios::binary) << c.bytes;
        }
        std::vector<WindowRecord> windows;
        const DesktopLink::Listing listing = DesktopLink::ListSlot(dir, slot, &windows);
        if (c.shows) {
            EXPECT_EQ(listing, DesktopLink::Listing::kPublished);
            ASSERT_EQ(windows.size(), 1u);
            EXPECT_EQ(windows[0].hwnd, own);
            EXPECT_EQ(windows[0].title, "Its window");
        } else {
            EXPECT_EQ(listing, DesktopLink::Listing::kNotAnswering);
            EXPECT_TRUE(windows.empty());
        }
    }
    std::filesystem::remove(base + ".windows");
    std::filesystem::remove(base + ".lock");
}

// A link publishes what it is given as its process's windows, whole, for as
// long as it holds its slot: none at first (a file of the slot's last
// holder is made afresh), then each list in turn.
TEST(DesktopLinkTest, ALinkPublishesItsWindowsUntilItStops) {
    DesktopLink link;
    DWORD error = 0;
    ASSERT_TRUE(link.Start([](Frame&&) {}, [] { return std::string(); }, nullptr, &error));
    const std::string path = link.Directory() + "/s" + std::to_string(link.Slot()) + ".windows";
    const auto published = [&] {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.size(), kWindowFileSize);
        WindowFile file;
        EXPECT_TRUE(
            DecodeWindowFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &file));
        EXPECT_EQ(file.pid, getpid());
        return file.records;
    };
    EXPECT_EQ(published(), "");
    WindowRecord w;
    w.hwnd = link.Slot() << 16 | 1;
    std::vector<std::string> lists;
    for (const char* title : {"first", "second", "third"}) {
        w.title = title;
        lists.emplace_back();
        AppendWindowRecord(w, &lists.back());
        EXPECT_TRUE(link.PublishWindows(lists.back()));
        EXPECT_EQ(published(), lists.back());
    }
    EXPECT_FALSE(link.PublishWindows(std::string(kMaxWindowFileRecords + 1, 'x')));
    EXPECT_EQ(published(), lists.back());
    link.Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(link.PublishWindows(lists.front()));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace mirel::desktop
