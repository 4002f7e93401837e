// A program's client end of one of vadov's pipes, for the targets that feed
// a service over a real connection.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/npipe.h"
#include "fuzz/fuzz_support.h"

namespace mirel::fuzz {

inline bool PipeConnected(NPipe* pipe) {
    int c = 0;
    NPipeIsConnected(pipe, &c);
    return c != 0;
}

// A new client connection to the pipe. The listener makes its next instance
// right after each connection: until then a connect may find none.
inline NPipe* ConnectPipe(const char* pipe) {
    char* name = NPipeMakeName(nullptr, pipe);
    NPipe* client = NPipeCreate();
    MIREL_FUZZ_CHECK(name != nullptr && client != nullptr);
    MIREL_FUZZ_CHECK(WaitFor([&] {
        int connected = 0;
        NPipeConnect(client, name, &connected);
        return connected == 1;
    }));
    std::free(name);
    return client;
}

inline void DropPipe(NPipe* client) {
    NPipeDisconnect(client);
    NPipeFree(client);
}

// Writes everything while the service keeps the connection, reading away
// its replies so that it never waits for room.
inline void FeedPipe(NPipe* client, const uint8_t* data, size_t size) {
    std::vector<uint8_t> sink(4096);
    size_t put = 0;
    while (put < size && PipeConnected(client)) {
        uint32_t n = static_cast<uint32_t>(size - put);
        NPipeWrite(client, data + put, &n);
        put += n;
        uint32_t got = static_cast<uint32_t>(sink.size());
        NPipeRead(client, sink.data(), &got);
        if (n == 0 && got == 0) std::this_thread::yield();
    }
}

}  // namespace mirel::fuzz
