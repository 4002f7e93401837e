// ibus_pipe_peer: one end of a bus connection over a named pipe.
//
//   ibus_pipe_peer server NAME   serves NAME as the adapter service does: each
//                                connection starts with its 4-byte client
//                                index, then carries bus frames. Every IMM
//                                (Id 3) from client i goes back to i with
//                                Info + 1. Prints "READY" once serving and
//                                "BAD HELLO" for a connection it drops.
//   ibus_pipe_peer client NAME   connects as client 0, sends one IMM for every
//                                part combination, with and without the extra
//                                word, printing each as "SENT {...}"; prints
//                                every IMM it receives as "RECV {...}" and
//                                "CLOSED" when the server ends the connection
//                                after every reply came. A connection lost
//                                before that is made again (printing
//                                "RECONNECTING") and the IMMs without a reply
//                                are sent again. Exit 0 when all 32 replies
//                                came; else "LOST n of 32 replies", exit 6.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/ibus_imm.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/npipe.h"
#include "common/npipe_server.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"

namespace {

constexpr uint32_t kService = 1000;
constexpr uint32_t kClients = 5;
constexpr uint32_t kIdImm = 3;
constexpr uint32_t kSendMessage = 0xF000000A;
// How long the replies that came before a connection's end may take to reach
// the client's callback.
constexpr auto kDeliveryLimit = std::chrono::seconds(2);

uint32_t ToService(uint32_t index) {
    return (kService << 16) | index;
}
uint32_t ToClient(uint32_t index) {
    return (index << 16) | kService;
}

std::atomic<bool> g_stop{false};

void Hex(std::string* out, const void* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        out->push_back(digits[b[i] >> 4]);
        out->push_back(digits[b[i] & 15]);
    }
}

void PrintImm(const char* tag, const IMM& imm, const uint32_t* extra) {
    std::string line = tag;
    line += " {\"type\": " + std::to_string(imm.Type) +
            ", \"message\": " + std::to_string(imm.Message) +
            ", \"info\": " + std::to_string(imm.Info);
    const char* names[3] = {"str1", "str2", "str3"};
    const char* strs[3] = {imm.Str1, imm.Str2, imm.Str3};
    for (int i = 0; i < 3; ++i) {
        line += std::string(", \"") + names[i] + "\": \"";
        Hex(&line, strs[i], sizeof(imm.Str1));
        line += "\"";
    }
    line += ", \"data\": \"";
    Hex(&line, imm.Data, sizeof(imm.Data));
    line += "\", \"extra\": " + (extra != nullptr ? std::to_string(*extra) : std::string("null"));
    line += "}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Bus {
    iBusImplementation impl{};
    iBus* bus = nullptr;
    bool Start() {
        return iBusThreadImplCreate(&impl, 0) == 0 && (bus = iBusCreate(impl)) != nullptr &&
               iBusInit(bus) == 1;
    }
    ~Bus() {
        iBusDeinit(bus);
        iBusDestroy(bus);
        iBusThreadImplDestroy(&impl);
    }
};

// ---- server ----

struct Connection {
    NPipe* pipe = nullptr;
    iBusNPBridge* bridge = nullptr;
    bool started = false;
    std::chrono::steady_clock::time_point since;
};

void Echo(iBusMessage* m, void* user) {
    iBus* bus = static_cast<iBus*>(user);
    if (m->Header.Id != kIdImm) return;
    IMM imm;
    if (!iBusInterMessageConvertBusToIMM(m, &imm, nullptr)) return;
    imm.Info += 1;
    iBusPostIMM(bus, ToClient(m->Header.Address & 0xFFFF), kIdImm, nullptr, &imm);
}

void Drop(Connection* c) {
    iBusNPBridgeFree(c->bridge);
    NPipeFree(c->pipe);
    *c = Connection{};
}

int RunServer(const char* name) {
    Bus bus;
    if (!bus.Start()) return 2;
    uint32_t addresses[kClients];
    for (uint32_t i = 0; i < kClients; ++i) addresses[i] = ToService(i);
    iBusClientRecord rec{bus.bus, Echo};
    iBusClient* echo = iBusRegisterClient(bus.bus, &rec, addresses, kClients);
    NPipeServer* server = NPipeServerCreate();
    NPipeServerStartRecord start{0, 0, 0};
    if (NPipeServerStart(server, name, &start) != 0) {
        std::fprintf(
            stderr, "ibus_pipe_peer: cannot serve %s: not a pipe name (\\\\.\\pipe\\NAME)\n", name);
        NPipeServerFree(server);
        iBusUnregisterClient(bus.bus, echo);
        return 2;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    Connection conns[16];
    while (!g_stop.load()) {
        while (NPipe* p = NPipeServerPopConnection(server)) {
            for (Connection& c : conns) {
                if (c.pipe == nullptr) {
                    c.pipe = p;
                    c.bridge = iBusNPBridgeCreate();
                    c.since = std::chrono::steady_clock::now();
                    p = nullptr;
                    break;
                }
            }
            if (p != nullptr) NPipeFree(p);  // too many at once
        }
        for (Connection& c : conns) {
            if (c.pipe == nullptr) continue;
            int connected = 0;
            NPipeIsConnected(c.pipe, &connected);
            if (!connected) {
                Drop(&c);
                continue;
            }
            if (c.started) continue;
            uint32_t count = 0;
            NPipeGetReadCount(c.pipe, &count);
            if (count < 4) continue;
            uint8_t hello[4];
            uint32_t n = 4;
            NPipeRead(c.pipe, hello, &n);
            uint32_t index = mirel::le::Get32(hello);
            const uint32_t to_client = ToClient(index);
            if (index >= kClients || !iBusNPBridgeStart(c.bridge, bus.bus, &to_client, 1, c.pipe)) {
                std::printf("BAD HELLO\n");
                std::fflush(stdout);
                Drop(&c);
                continue;
            }
            c.started = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (Connection& c : conns) {
        if (c.pipe != nullptr) Drop(&c);
    }
    NPipeServerFree(server);
    iBusUnregisterClient(bus.bus, echo);
    return 0;
}

// ---- client ----

constexpr uint32_t kTableSize = 32;  // every part combination, with and without the extra word

// The replies seen, by the Message of the IMM they answer (1..32).
struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    bool seen[kTableSize + 1] = {};
    uint32_t count = 0;
};

void PrintReceived(iBusMessage* m, void* user) {
    if (m->Header.Id != kIdImm) return;
    IMM imm;
    uint32_t extra = 0;
    if (!iBusInterMessageConvertBusToIMM(m, &imm, &extra)) {
        std::printf("BAD IMM\n");
        return;
    }
    PrintImm("RECV", imm, (m->Header.Param3 & IMM_PART_EXTRA) != 0 ? &extra : nullptr);
    Replies* replies = static_cast<Replies*>(user);
    std::lock_guard<std::mutex> lock(replies->mutex);
    if (imm.Message >= 1 && imm.Message <= kTableSize && !replies->seen[imm.Message]) {
        replies->seen[imm.Message] = true;
        ++replies->count;
        replies->changed.notify_all();
    }
}

IMM TableImm(uint32_t parts, uint32_t k) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = k % 12;
    imm.Message = k;
    imm.Info = 0x80000000u + k * 0x01010101u;
    if (parts & IMM_PART_STR1) std::snprintf(imm.Str1, sizeof(imm.Str1), "555%04u", k);
    if (parts & IMM_PART_STR2) std::snprintf(imm.Str2, sizeof(imm.Str2), "Caller %u", k);
    if (parts & IMM_PART_STR3) std::memset(imm.Str3, 'z', sizeof(imm.Str3));  // unterminated
    if (parts & IMM_PART_DATA) {
        for (size_t i = 0; i < sizeof(imm.Data); ++i) imm.Data[i] = static_cast<uint8_t>(i * k);
        imm.Data[0] = 1;
    }
    return imm;
}

// Connects (retrying until deadline), says hello as client 0 and starts the
// bridge on the new connection.
bool Connect(NPipe* pipe, iBusNPBridge* bridge, iBus* bus, const char* name,
             std::chrono::steady_clock::time_point deadline) {
    int connected = 0;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        NPipeConnect(pipe, name, &connected);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connected) return false;
    uint8_t hello[4];
    mirel::le::Put32(hello, 0);
    uint32_t n = 4;
    NPipeWrite(pipe, hello, &n);
    const uint32_t out = ToService(0);
    return iBusNPBridgeStart(bridge, bus, &out, 1, pipe) == 1;
}

// Sends the table's IMMs that have no reply yet; the first time prints them.
void SendUnanswered(iBus* bus, Replies* replies, bool first) {
    uint32_t k = 0;
    for (uint32_t parts = 0; parts < 16; ++parts) {
        for (bool with_extra : {false, true}) {
            IMM imm = TableImm(parts, ++k);
            {
                std::lock_guard<std::mutex> lock(replies->mutex);
                if (replies->seen[k]) continue;
            }
            const uint32_t extra = kSendMessage;
            if (first) PrintImm("SENT", imm, with_extra ? &extra : nullptr);
            iBusPostIMM(bus, ToService(0), kIdImm, with_extra ? &extra : nullptr, &imm);
        }
    }
}

// Sends the table and waits for the replies until the server ends the
// connection. A connection lost before every reply came is made again, as
// often as the server takes it, and what has no reply yet is sent again. Exit
// 0 when every reply came; else "LOST n of 32 replies" and 6.
int RunClient(const char* name) {
    Bus bus;
    if (!bus.Start()) return 2;
    const uint32_t own = ToClient(0);
    Replies replies;
    iBusClientRecord rec{&replies, PrintReceived};
    iBusClient* me = iBusRegisterClient(bus.bus, &rec, &own, 1);
    NPipe* pipe = NPipeCreate();
    iBusNPBridge* bridge = iBusNPBridgeCreate();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!Connect(pipe, bridge, bus.bus, name, deadline)) return 3;
    SendUnanswered(bus.bus, &replies, true);
    auto answered = [&] {
        std::lock_guard<std::mutex> lock(replies.mutex);
        return replies.count;
    };
    bool closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int connected = 0;
        NPipeIsConnected(pipe, &connected);
        if (!connected) {
            // The frames that came before the end are still on their way
            // through the bridge's and the bus's threads, which a loaded
            // machine may run late: the connection counts as lost only when
            // the replies have not all come within a limit.
            {
                std::unique_lock<std::mutex> lock(replies.mutex);
                replies.changed.wait_for(lock, kDeliveryLimit,
                                         [&] { return replies.count == kTableSize; });
            }
            iBusNPBridgeStop(bridge);
            if (answered() == kTableSize) {
                closed = true;
                break;
            }
            std::printf("RECONNECTING\n");
            std::fflush(stdout);
            if (!Connect(pipe, bridge, bus.bus, name, deadline)) break;
            SendUnanswered(bus.bus, &replies, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (closed) std::printf("CLOSED\n");
    const uint32_t got = answered();
    if (got != kTableSize) std::printf("LOST %u of %u replies\n", kTableSize - got, kTableSize);
    std::fflush(stdout);
    iBusNPBridgeFree(bridge);
    NPipeFree(pipe);
    iBusUnregisterClient(bus.bus, me);
    return got == kTableSize ? 0 : 6;
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: ibus_pipe_peer server|client PIPE-NAME\n"
    "  server  serve PIPE-NAME (\\\\.\\pipe\\NAME) as the adapter service does, echoing IMMs\n"
    "  client  send 32 IMMs to PIPE-NAME and wait for their replies\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    std::signal(SIGTERM, [](int) { g_stop.store(true); });
    if (std::strcmp(argv[1], "server") == 0) return RunServer(argv[2]);
    if (std::strcmp(argv[1], "client") == 0) return RunClient(argv[2]);
    std::fputs(kUsage, stderr);
    return 1;
}
