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
//                                "CLOSED" when the server ends the connection.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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
    if (NPipeServerStart(server, name, &start) != 0) return 2;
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

void PrintReceived(iBusMessage* m, void*) {
    if (m->Header.Id != kIdImm) return;
    IMM imm;
    uint32_t extra = 0;
    if (!iBusInterMessageConvertBusToIMM(m, &imm, &extra)) {
        std::printf("BAD IMM\n");
        return;
    }
    PrintImm("RECV", imm, (m->Header.Param3 & IMM_PART_EXTRA) != 0 ? &extra : nullptr);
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

int RunClient(const char* name) {
    Bus bus;
    if (!bus.Start()) return 2;
    const uint32_t own = ToClient(0);
    iBusClientRecord rec{nullptr, PrintReceived};
    iBusClient* me = iBusRegisterClient(bus.bus, &rec, &own, 1);
    NPipe* pipe = NPipeCreate();
    iBusNPBridge* bridge = iBusNPBridgeCreate();
    int connected = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        NPipeConnect(pipe, name, &connected);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connected) return 3;
    uint8_t hello[4];
    mirel::le::Put32(hello, 0);
    uint32_t n = 4;
    NPipeWrite(pipe, hello, &n);
    const uint32_t out = ToService(0);
    if (!iBusNPBridgeStart(bridge, bus.bus, &out, 1, pipe)) return 4;
    uint32_t k = 0;
    for (uint32_t parts = 0; parts < 16; ++parts) {
        for (bool with_extra : {false, true}) {
            IMM imm = TableImm(parts, ++k);
            const uint32_t extra = kSendMessage;
            PrintImm("SENT", imm, with_extra ? &extra : nullptr);
            iBusPostIMM(bus.bus, out, kIdImm, with_extra ? &extra : nullptr, &imm);
        }
    }
    int rc = 5;
    while (std::chrono::steady_clock::now() < deadline) {
        NPipeIsConnected(pipe, &connected);
        if (!connected) {
            rc = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Every frame that arrived before the end has been posted; let the
    // dispatcher deliver it before saying so.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("CLOSED\n");
    std::fflush(stdout);
    iBusNPBridgeFree(bridge);
    NPipeFree(pipe);
    iBusUnregisterClient(bus.bus, me);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ibus_pipe_peer server|client PIPE-NAME\n");
        return 1;
    }
    std::signal(SIGTERM, [](int) { g_stop.store(true); });
    if (std::strcmp(argv[1], "server") == 0) return RunServer(argv[2]);
    if (std::strcmp(argv[1], "client") == 0) return RunClient(argv[2]);
    std::fprintf(stderr, "usage: ibus_pipe_peer server|client PIPE-NAME\n");
    return 1;
}
