// JXENUM: the client of the adapter service's hardware-enumerator pipe,
// \\.\PIPE\VADOV\HWENUM. Each use opens a connection, exchanges fixed
// 16-byte requests and replies within a 1000 ms budget, and closes it.
//
// JxEnumRequest (client to service), JxEnumResponse (service to client,
// followed by Size - 16 data bytes): four little-endian u32 each.
#pragma once

#include <cstdint>

#include "common/npipe.h"

struct OsLock;

constexpr uint32_t JXENUM_GET_COUNT = 1;
constexpr uint32_t JXENUM_GET_SW_KEY = 2;
constexpr uint32_t JXENUM_GET_STRING3 = 3;
constexpr uint32_t JXENUM_EXTENDED = 0x08000000;
constexpr uint32_t kJxEnumRecordSize = 16;
constexpr uint32_t kJxEnumBudgetMs = 1000;

struct JxEnumRequest {
    uint32_t Size;  // 16
    uint32_t Code;
    uint32_t Index;
    uint32_t BufferSize;
};

struct JxEnumResponse {
    uint32_t Size;  // 16 + data length
    uint32_t Reserved;
    uint32_t Status;  // 0 success
    uint32_t Value;
};

struct JxEnumClient {
    uint32_t Extended;
    NPipe* Pipe;
    OsLock* Lock;  // one transaction at a time
    uint32_t AdapterCount;
};

// A connected client with its adapter count read, or null (service absent,
// or any step failed; everything undone).
JxEnumClient* JxEnumOpen();
JxEnumClient* JxEnumOpenEx();
// The count read at open; 0 for null.
uint32_t JxEnumGetAdapterCount(JxEnumClient* client);
// 1 when the software key of adapter index was copied into buffer (always
// terminated, at most min(Value, data received, size - 1) characters).
int JxEnumGetAdapterSwKey(JxEnumClient* client, uint32_t index, char* buffer, uint32_t size);
void JxEnumClose(JxEnumClient* client);

// The string of a successful reply (Status 0, Value at most size) into
// buffer: at most min(Value, Size - 16, size - 1) bytes of data, always
// terminated. 0 (buffer untouched) for any other reply.
int JxEnumCopyString(const JxEnumResponse* response, const uint8_t* data, char* buffer,
                     uint32_t size);

// One request and its reply within budget_ms; 1 on success with *data the
// reply's data (null when none; free with OsFree), 0 on failure (no data).
// A reply whose Size is below 16, or whose data could never fit the pipe's
// IN FIFO, fails at once; so does a reply cut short by the service going.
int JxEnumTransact(JxEnumClient* client, const JxEnumRequest* request, JxEnumResponse* response,
                   uint8_t** data, uint32_t budget_ms);
