/*
 * Asks a service over a named pipe how many adapters there are and for a string about one of them.
 * Open connects and fetches the count at once, so an opened client has an AdapterCount against
 * which QueryString checks its index. Each query is one JxEnumTransact: it writes a request
 * record, then polls for a response record and its optional data, under the client's lock and
 * within a time budget. A data block passes to the caller of JxEnumTransact, who frees it with
 * OsFree.
 */
#include "common/jxenum.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/os_layer.h"
#include "protocol/le.h"

namespace {

constexpr uint32_t kWaitMs = 10;

// A reply with data goes through all four in order; one without data skips kData. kDone is reached
// by success and failure alike, and only the success flag in JxEnumTransact tells them apart.
enum JxState { kSend = 0, kHeader = 1, kData = 2, kDone = 3 };

void SetState(int* state, int next) {
    if (*state != next) LogMessage("JXENUM: State: %d => %d", *state, next);
    *state = next;
}

// With the connection gone and the reply incomplete, nothing more can come:
// give up at once instead of waiting out the budget.
bool ServiceGone(JxEnumClient* client, int* state) {
    int connected = 0;
    NPipeIsConnected(client->Pipe, &connected);
    if (connected) return false;
    uint32_t count = 0;
    NPipeGetReadCount(client->Pipe, &count);
    LogMessage("JXENUM: Connection lost with %u reply bytes! Aborted!", count);
    // Ends the loop with success still false, so JxEnumTransact returns 0 and frees a block it may
    // have allocated.
    SetState(state, kDone);
    return true;
}

int QueryCount(JxEnumClient* client) {
    const JxEnumRequest request{kJxEnumRecordSize, JXENUM_GET_COUNT | client->Extended, 0, 0};
    JxEnumResponse response{};
    uint8_t* data = nullptr;
    const int ok = JxEnumTransact(client, &request, &response, &data, kJxEnumBudgetMs);
    // Freed before the checks, because even a count reply may bring data; after a failed exchange
    // the pointer is null.
    OsFree(data);
    if (!ok || response.Status != 0) return 0;
    client->AdapterCount = response.Value;
    return 1;
}

int QueryString(JxEnumClient* client, uint32_t index, char* buffer, uint32_t size, uint32_t code) {
    // The index is checked against the count fetched when the client was opened, so adapters that
    // appear later need a new client.
    if (client == nullptr || buffer == nullptr || size == 0 || index >= client->AdapterCount)
        return 0;
    const JxEnumRequest request{kJxEnumRecordSize, code | client->Extended, index, size};
    JxEnumResponse response{};
    uint8_t* data = nullptr;
    int ok = JxEnumTransact(client, &request, &response, &data, kJxEnumBudgetMs);
    ok = ok && JxEnumCopyString(&response, data, buffer, size);
    OsFree(data);
    return ok ? 1 : 0;
}

JxEnumClient* Open(uint32_t extended) {
    char* name = NPipeMakeName(nullptr, "VADOV\\HWENUM");
    int available = 0;
    if (name == nullptr || NPipeIsAvailable(name, &available) != 0 || !available) {
        OsFree(name);
        return nullptr;
    }
    auto* client = static_cast<JxEnumClient*>(OsMalloc(sizeof(JxEnumClient)));
    int connected = 0;
    if (client != nullptr) {
        // ORed into the code of each request this client sends.
        client->Extended = extended;
        // Both members are assigned before either is tested, so JxEnumClose finds a valid object
        // or null in each.
        client->Lock = OsLockCreate();
        client->Pipe = NPipeCreate();
        if (client->Lock != nullptr && client->Pipe != nullptr) {
            NPipeConnect(client->Pipe, name, &connected);
        }
    }
    OsFree(name);
    // The count query runs only on a live connection. JxEnumClose accepts both a null client and
    // one with a missing lock or pipe.
    if (client == nullptr || !connected || !QueryCount(client)) {
        JxEnumClose(client);
        return nullptr;
    }
    return client;
}

}  // namespace

JxEnumClient* JxEnumOpen() {
    return Open(0);
}

JxEnumClient* JxEnumOpenEx() {
    return Open(JXENUM_EXTENDED);
}

int JxEnumCopyString(const JxEnumResponse* response, const uint8_t* data, char* buffer,
                     uint32_t size) {
    // A Value equal to size passes but loses its last byte to the terminator: with size 8, Value 8
    // and 8 data bytes, n is 7 and buffer[7] gets the zero; Value 9 is refused. The test of Size
    // keeps the subtraction below from wrapping. On refusal the buffer is left as it was.
    if (response == nullptr || data == nullptr || buffer == nullptr || size == 0 ||
        response->Status != 0 || response->Value > size || response->Size < kJxEnumRecordSize)
        return 0;
    // Never more than the service said, than arrived, or than fits with the
    // terminator.
    const uint32_t n = std::min({response->Value, response->Size - kJxEnumRecordSize, size - 1});
    std::memcpy(buffer, data, n);
    buffer[n] = '\0';
    return 1;
}

uint32_t JxEnumGetAdapterCount(JxEnumClient* client) {
    return client != nullptr ? client->AdapterCount : 0;
}

int JxEnumGetAdapterSwKey(JxEnumClient* client, uint32_t index, char* buffer, uint32_t size) {
    return QueryString(client, index, buffer, size, JXENUM_GET_SW_KEY);
}

void JxEnumClose(JxEnumClient* client) {
    if (client == nullptr) return;
    // The lock goes with the client, so no query may still be running on it.
    if (client->Lock != nullptr) OsLockDestroy(client->Lock);
    if (client->Pipe != nullptr) {
        NPipeDisconnect(client->Pipe);
        NPipeFree(client->Pipe);
    }
    OsFree(client);
}

int JxEnumTransact(JxEnumClient* client, const JxEnumRequest* request, JxEnumResponse* response,
                   uint8_t** data, uint32_t budget_ms) {
    // Cleared before the arguments are checked, so callers can pass the pointer to OsFree whatever
    // the result.
    if (data != nullptr) *data = nullptr;
    if (client == nullptr || request == nullptr || response == nullptr || data == nullptr) return 0;
    // Held for the whole exchange: the pipe is shared, and a second request in between could take
    // the first one's reply.
    OsLockAcquire(client->Lock);
    uint32_t capacity = 0;
    NPipeGetInCapacity(client->Pipe, &capacity);
    int state = kSend;
    bool success = false;
    uint8_t* block = nullptr;
    uint32_t dataLength = 0;
    uint32_t budget = budget_ms;
    for (;;) {
        uint32_t wait = 0;
        switch (state) {
            case kSend: {
                uint8_t wire[kJxEnumRecordSize];
                mirel::le::Put32(wire, request->Size);
                mirel::le::Put32(wire + 4, request->Code);
                mirel::le::Put32(wire + 8, request->Index);
                mirel::le::Put32(wire + 12, request->BufferSize);
                uint32_t room = 0;
                uint32_t n = kJxEnumRecordSize;
                // The request goes out whole or the exchange ends; a lack of room is not waited
                // out.
                if (NPipeGetWriteSpace(client->Pipe, &room) != 0 || room < n ||
                    NPipeWrite(client->Pipe, wire, &n) != 0 || n != kJxEnumRecordSize) {
                    LogMessage("JXENUM: No room to place request! Aborted!");
                    SetState(&state, kDone);
                } else {
                    SetState(&state, kHeader);
                }
                break;
            }
            case kHeader: {
                uint32_t count = 0;
                NPipeGetReadCount(client->Pipe, &count);
                // Nothing is read until the full record is there, so a partial header stays in the
                // pipe for the next poll.
                if (count < kJxEnumRecordSize) {
                    if (ServiceGone(client, &state)) break;
                    wait = kWaitMs;
                    break;
                }
                uint8_t wire[kJxEnumRecordSize];
                uint32_t n = kJxEnumRecordSize;
                if (NPipeRead(client->Pipe, wire, &n) != 0 || n != kJxEnumRecordSize) {
                    LogMessage("JXENUM: Can not get response header! Aborted!");
                    SetState(&state, kDone);
                    break;
                }
                response->Size = mirel::le::Get32(wire);
                response->Reserved = mirel::le::Get32(wire + 4);
                response->Status = mirel::le::Get32(wire + 8);
                response->Value = mirel::le::Get32(wire + 12);
                // The first test keeps the subtraction from wrapping. The second refuses data
                // larger than the pipe can hold, because kData waits until the whole block is
                // readable at once and would never see it.
                if (response->Size < kJxEnumRecordSize ||
                    response->Size - kJxEnumRecordSize > capacity) {
                    LogMessage("JXENUM: Bad response size %u! Aborted!", response->Size);
                    SetState(&state, kDone);
                    break;
                }
                // A reply without data is complete here; block stays null, and so does the
                // caller's *data.
                if (response->Size == kJxEnumRecordSize) {
                    success = true;
                    SetState(&state, kDone);
                    break;
                }
                dataLength = response->Size - kJxEnumRecordSize;
                block = static_cast<uint8_t*>(OsMalloc(dataLength));
                if (block == nullptr) {
                    LogMessage("JXENUM: Can not allocate response datra buffer! Aborted!");
                    SetState(&state, kDone);
                    break;
                }
                SetState(&state, kData);
                break;
            }
            case kData: {
                uint32_t count = 0;
                NPipeGetReadCount(client->Pipe, &count);
                if (count < dataLength) {
                    if (ServiceGone(client, &state)) break;
                    wait = kWaitMs;
                    break;
                }
                uint32_t n = dataLength;
                if (NPipeRead(client->Pipe, block, &n) == 0 && n == dataLength) {
                    success = true;
                } else {
                    LogMessage("JXENUM: Can not get response data! Aborted!");
                }
                SetState(&state, kDone);
                break;
            }
            default:
                LogMessage("JXENUM: Unexpected state: %d! Aborted!", state);
                SetState(&state, kDone);
                break;
        }
        if (state == kDone) break;
        // Only the sleeps are charged to the budget: with 25 ms, two waits of 10 leave 5, and the
        // third wait no longer fits, so the exchange fails after about 20 ms of sleeping.
        if (wait > budget) break;
        budget -= wait;
        if (wait > 0) OsSleep(wait);
    }
    OsLockRelease(client->Lock);
    // A block can exist here when the data did not arrive in time or could not be read; it is
    // freed and *data stays null.
    if (!success) {
        OsFree(block);
        return 0;
    }
    *data = block;
    return 1;
}
