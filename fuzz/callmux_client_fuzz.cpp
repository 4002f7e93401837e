// What a call-manager service writes, read by the library (CApiClient over a
// real pipe connection, on the virtual clock so a request that gets no
// answer costs no time). The input is a series of turns, each
// {op, mode, length lo, length hi, length bytes}: op picks the call (0 node
// list, 1 call list, 2 parties of the first call, 3 a node property of the
// first node, the property mode % 5, 4 recording parameters, 5 number of
// nodes); once its request has arrived the service writes the bytes, after
// a header answering that request (Cmd, Handle, Kind = mode >> 1, DataLen =
// length) when mode bit 0 is set, else as they are. After every turn the
// call's result must be one its function documents (a number of nodes: the
// same when asked again), and the lists the library hands out must hold
// only its own live objects. The service never ends a connection, so the
// handle connects once: no connection may wait on the service's socket
// after its release.
//
// The service's own socket calls go on when a signal interrupts them
// (libFuzzer's -timeout alarm comes every timeout / 2 + 1 seconds).
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "callmux/api_client.h"
#include "callmux/pellmw.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "platform/win32/pipe_path.h"
#include "protocol/callmux.h"

namespace {

struct Service {
    int listen = -1;
};

Service& TheService() {
    static Service* s = [] {
        mirel::fuzz::UsePrivateEnvironment();
        mirel::clock::UseVirtual();
        auto* n = new Service;
        mirel::win32::PipePaths paths;
        DWORD error = 0;
        MIREL_FUZZ_CHECK(mirel::win32::MapPipeName("\\\\.\\PIPE\\VADOV\\CALLMUX", &paths, &error));
        const int lock = open(paths.lock.c_str(), O_CREAT | O_RDWR, 0600);
        MIREL_FUZZ_CHECK(lock >= 0 && mirel::win32::HoldPipeLock(lock));
        n->listen = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
        MIREL_FUZZ_CHECK(bind(n->listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        MIREL_FUZZ_CHECK(listen(n->listen, 4) == 0);
        return n;
    }();
    return *s;
}

// The next connection, however often a signal interrupts the wait.
int Accept(int listen) {
    int conn;
    do {
        conn = accept(listen, nullptr, nullptr);
    } while (conn < 0 && errno == EINTR);
    return conn;
}

// Exactly n bytes, or false when the library ended its connection.
bool ReceiveAll(int conn, void* buffer, size_t n) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        const ssize_t got = recv(conn, at, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// All n bytes, unless the library ended its connection.
void SendAll(int conn, const void* bytes, size_t n) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const ssize_t put = send(conn, at, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        at += put;
        n -= static_cast<size_t>(put);
    }
}

// Whether a connection waits to be taken.
bool ConnectionWaits(int listen) {
    pollfd pfd{listen, POLLIN, 0};
    int r;
    do {
        r = poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 1;
}

// The results a call of op may give: 0 the node list, 1 the call list, 2 a
// call's parties, 3 a node property, 4 the recording parameters.
bool Documented(uint8_t op, uint32_t result) {
    switch (result) {
        case PELLMW_OK:
        case PELLMW_ERR_NO_REPLY:
            return true;
        case PELLMW_ERR_BUFFER_TOO_SMALL:
            return op != 3;
        case PELLMW_ERR_INVALID:
            return op == 2 || op == 3;
        case PELLMW_ERR_BAD_PROPERTY:
            return op == 3;
        default:
            return false;
    }
}

// Bytes sent to the library that it has not read yet.
int Unread(int conn) {
    int n = 0;
    return ioctl(conn, SIOCOUTQ, &n) == 0 ? n : 1;
}

// A whole request of the library, when one is there.
bool ReadRequest(int conn, CallmuxHeader& header) {
    pollfd pfd{conn, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 1) return false;
    uint8_t head[32];
    if (!ReceiveAll(conn, head, sizeof head)) return false;
    mirel::protocol::CallmuxHeaderDecode(head, sizeof head, header);
    std::vector<uint8_t> data(header.DataLen);
    return ReceiveAll(conn, data.data(), data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& service = TheService();
    PellMW_ApiTable api{};
    PELLMW_HANDLE h = nullptr;
    std::thread connecting([&] { h = PellMW_GetCallmuxHandle(&api); });
    const int conn = Accept(service.listen);
    connecting.join();
    MIREL_FUZZ_CHECK(conn >= 0 && h != nullptr);

    PELLMW_NODE nodes[8] = {};
    PELLMW_CALL calls[8] = {};
    PELLMW_NODE parties[8] = {};
    uint8_t block[300];
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t op = data[at] % 6;
        const uint8_t mode = data[at + 1];
        const size_t length = std::min<size_t>(data[at + 2] | data[at + 3] << 8, size - at - 4);
        const uint8_t* bytes = data + at + 4;
        at += 4 + length;

        auto call = std::async(std::launch::async, [&, op, mode]() -> uint32_t {
            switch (op) {
                case 0:
                    return PellMW_GetNodeList(h, nodes, 8);
                case 1:
                    return PellMW_GetCallList(h, calls, 8);
                case 2:
                    return PellMW_GetCallPartyList(h, calls[0], parties, 8);
                case 3:
                    return PellMW_GetNodeProperty(h, nodes[0], mode % 5u, block);
                case 4:
                    return PellMW_GetCallRecordingParam(h, block);
                default:
                    return PellMW_GetNumberOfNodes(h);
            }
        });
        bool answered = false;
        std::chrono::steady_clock::time_point idle_since{};
        while (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            CallmuxHeader request;
            if (!answered && ReadRequest(conn, request)) {
                answered = true;
                idle_since = {};
                if (mode & 1) {
                    uint8_t head[32];
                    const CallmuxHeader reply{request.Cmd,
                                              request.Handle,
                                              static_cast<uint32_t>(mode >> 1),
                                              0,
                                              0,
                                              0,
                                              0,
                                              static_cast<uint32_t>(length)};
                    mirel::protocol::CallmuxHeaderEncode(reply, head);
                    SendAll(conn, head, sizeof head);
                }
                SendAll(conn, bytes, length);
                continue;
            }
            // Time moves only once the library has had its chance to read:
            // it waits on the clock and has taken every byte sent to it, and
            // has for a millisecond. Then by the library's whole reply time at
            // once: a request nobody answers costs one step. (A count of
            // yields alone took a minute per input under load; 100 yields
            // before each step of 100 ms still took two minutes for an input
            // of thirty unanswered requests at a load of 40, beyond
            // scripts/fuzz's -timeout.)
            const auto now = std::chrono::steady_clock::now();
            if (mirel::clock::VirtualWaiterCount() == 0 || Unread(conn) != 0) {
                idle_since = {};
            } else if (idle_since == std::chrono::steady_clock::time_point{}) {
                idle_since = now;
            } else if (now - idle_since >= std::chrono::milliseconds(1)) {
                mirel::clock::Advance(CApiClient::kReplyTimeoutMs * 1'000'000);
                idle_since = {};
            }
            std::this_thread::yield();
        }
        const uint32_t result = call.get();
        // A number of nodes may be any; asked again with nodes known (no
        // list is fetched then), it is the same.
        if (op == 5 && result > 0) MIREL_FUZZ_CHECK(PellMW_GetNumberOfNodes(h) == result);
        if (op != 5) MIREL_FUZZ_CHECK(Documented(op, result));
        // The lists hold the library's own objects only.
        if (op == 0 && result == PELLMW_OK) {
            for (PELLMW_NODE node : nodes) {
                uint32_t type = 0;
                if (node != nullptr) MIREL_FUZZ_CHECK(PellMW_GetNodeType(h, node, &type) == 0);
            }
        }
        if (op == 1 && result == PELLMW_OK) {
            for (PELLMW_CALL c : calls) {
                uint32_t state = 0;
                if (c != nullptr) MIREL_FUZZ_CHECK(PellMW_GetCallState(h, c, &state) == 0);
            }
        }
        if (op == 2 && result == PELLMW_OK) {
            for (PELLMW_NODE node : parties) {
                uint32_t type = 0;
                if (node != nullptr) MIREL_FUZZ_CHECK(PellMW_GetNodeType(h, node, &type) == 0);
            }
        }
    }
    MIREL_FUZZ_CHECK(PellMW_ReleaseCallmuxHandle(h) == PELLMW_OK);
    MIREL_FUZZ_CHECK(!ConnectionWaits(service.listen));
    close(conn);
    return 0;
}
