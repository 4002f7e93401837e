#include "platform/win32/device_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/win32/create_file.h"
#include "platform/win32/event.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"
#include "protocol/le.h"

namespace mirel::win32 {

namespace {

// A handle of an open device.
class DeviceHandle final : public HandleObject {
  public:
    explicit DeviceHandle(std::unique_ptr<DeviceConnection> connection)
        : connection_(std::move(connection)) {}
    void OnClose() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connection_) connection_->Close();
        connection_.reset();
    }
    DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connection_) return ERROR_INVALID_HANDLE;
        return connection_->Control(code, in, in_size, out, out_size, returned);
    }

  private:
    std::mutex mutex_;  // one request at a time per handle
    std::unique_ptr<DeviceConnection> connection_;
};

bool WriteAll(HANDLE pipe, const void* buffer, DWORD size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(pipe, p, size, &put, nullptr) || put == 0) return false;
        p += put;
        size -= put;
    }
    return true;
}

// The moment an answer of the endpoint asked for now is given up, on
// platform/clock.
int64_t AnswerDeadline() {
    return mirel::clock::NowNs() + int64_t{kDeviceAnswerWaitMs} * 1'000'000;
}

// An event never set: a wait for a pipe's data alone.
HANDLE NeverSet() {
    static const HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return never;
}

enum class Got { kAll, kLate, kBroken };

// Reads into p until size bytes are there (*got of them already), waiting for
// them until deadline_ns of platform/clock (one passed: what has come).
Got ReadUntil(HANDLE pipe, uint8_t* p, DWORD size, DWORD* got, int64_t deadline_ns) {
    while (*got < size) {
        const int64_t left = deadline_ns - mirel::clock::NowNs();
        const DWORD ms =
            left <= 0
                ? 0
                : static_cast<DWORD>(std::min<int64_t>((left + 999'999) / 1'000'000, 0x7FFFFFFF));
        HANDLE never = NeverSet();
        const DWORD ready = WaitForPipeDataOrObjects(pipe, 1, &never, ms);
        if (ready == WAIT_TIMEOUT) return Got::kLate;
        if (ready != WAIT_OBJECT_0 + 1) return Got::kBroken;
        DWORD n = 0;
        if (!ReadFile(pipe, p + *got, size - *got, &n, nullptr) || n == 0) return Got::kBroken;
        *got += n;
    }
    return Got::kAll;
}

// Every answer of the endpoint begins with its size and kind.
constexpr DWORD kAnswerHead = 8;
constexpr uint32_t kLargestAnswer = kDeviceWireControlReplySize + kDeviceIoMaxBuffer;

// An answer given up on, which the host still owes: its first bytes and how
// many of its bytes have been read; it is read and dropped when it comes.
struct Owed {
    bool owed = false;
    uint8_t head[kAnswerHead] = {};
    DWORD got = 0;

    // Owes the answer whose first got bytes (at least the head's, or all of
    // them) are at answer.
    void Owe(const uint8_t* answer, DWORD read) {
        owed = true;
        got = read;
        std::memcpy(head, answer, std::min(read, kAnswerHead));
    }
    // Reads what has come of it, without waiting: kAll once none is owed.
    Got Settle(HANDLE pipe) {
        if (!owed) return Got::kAll;
        if (got < kAnswerHead) {
            const Got head_got = ReadUntil(pipe, head, kAnswerHead, &got, 0);
            if (head_got != Got::kAll) return head_got;
        }
        const uint32_t size = le::Get32(head);
        if (size < kAnswerHead || size > kLargestAnswer) return Got::kBroken;
        uint8_t dropped[4096];
        while (got < size) {
            DWORD n = 0;
            const Got some =
                ReadUntil(pipe, dropped, std::min<DWORD>(sizeof dropped, size - got), &n, 0);
            got += n;
            if (some != Got::kAll) return some;
        }
        owed = false;
        return Got::kAll;
    }
};

class EndpointConnection;

// What this process knows of the endpoint's host: whether it owes an answer
// given up on (a connection kept for it, its handle gone), and the requests
// given up since it last answered, said on standard error.
struct Endpoint {
    std::mutex mutex;
    std::unique_ptr<EndpointConnection> waiting;  // owes an answer; its handle went
    std::atomic<uint64_t> given_up{0};

    // Gives a request up: its answer did not come in time, or the host
    // still owes an earlier one. Says so at the first since it answered.
    DWORD GiveUp() {
        if (given_up++ == 0) {
            std::fprintf(stderr,
                         "device requests: vadov does not answer within %u ms (stopped or busy): "
                         "requests to its devices are given up until it answers\n",
                         static_cast<unsigned>(kDeviceAnswerWaitMs));
        }
        return ERROR_SEM_TIMEOUT;
    }
    // The host answered: how many requests were given up since it last did,
    // said once.
    void Answered() {
        if (given_up.load(std::memory_order_relaxed) == 0) return;
        const uint64_t lost = given_up.exchange(0);
        if (lost == 0) return;
        std::fprintf(stderr, "device requests: vadov answers again; %llu %s given up meanwhile\n",
                     static_cast<unsigned long long>(lost),
                     lost == 1 ? "request was" : "requests were");
    }
    // Before a new connection: 0 when the host owes no answer (the one kept
    // has come, or the host has gone since), else the request is given up.
    DWORD Ready();
    // Keeps connection, which owes an answer, to learn when the host answers
    // again (the first kept; another is closed).
    void Keep(std::unique_ptr<EndpointConnection> connection);
};

Endpoint& TheEndpoint() {
    static Endpoint* endpoint = new Endpoint;  // lives until the process ends
    return *endpoint;
}

// A device handle through the kernel host's endpoint: one connection. Each
// request waits kDeviceAnswerWaitMs at most for its answer; one given up is
// owed, and until it has come, a request on the connection is given up at
// once (ERROR_SEM_TIMEOUT): a stopped host holds no caller up.
class EndpointConnection final : public DeviceConnection {
  public:
    explicit EndpointConnection(HANDLE pipe) : pipe_(pipe) {}
    ~EndpointConnection() override { Drop(); }

    DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) override {
        if (pipe_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
        if (const DWORD not_now = Ready(); not_now != 0) return not_now;
        std::vector<uint8_t> request(kDeviceWireControlRequestSize + in_size);
        uint8_t* h = request.data();
        le::Put32(h, static_cast<uint32_t>(request.size()));
        le::Put32(h + 4, kDeviceWireControl);
        le::Put32(h + 8, code);
        le::Put32(h + 12, in_size);
        le::Put32(h + 16, out_size);
        if (in_size > 0) std::memcpy(h + kDeviceWireControlRequestSize, in, in_size);
        if (!WriteAll(pipe_, request.data(), static_cast<DWORD>(request.size()))) return Broken();
        const int64_t deadline = AnswerDeadline();
        uint8_t reply[kDeviceWireControlReplySize];
        DWORD got = 0;
        if (const Got header = ReadUntil(pipe_, reply, sizeof reply, &got, deadline);
            header != Got::kAll) {
            return header == Got::kLate ? Late(reply, got) : Broken();
        }
        const uint32_t size = le::Get32(reply);
        const uint32_t error = le::Get32(reply + 8);
        const uint32_t count = le::Get32(reply + 12);
        if (le::Get32(reply + 4) != kDeviceWireControl || size < kDeviceWireControlReplySize ||
            size - kDeviceWireControlReplySize != (error == 0 ? count : 0) || count > out_size) {
            return Broken();
        }
        if (error == 0 && count > 0) {
            DWORD copied = 0;
            const Got data = ReadUntil(pipe_, static_cast<uint8_t*>(out), count, &copied, deadline);
            if (data != Got::kAll) return data == Got::kLate ? Late(reply, got + copied) : Broken();
        }
        TheEndpoint().Answered();
        *returned = error == 0 ? count : 0;
        return error;
    }

    void Close() override {
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        // The host answers once the device has been closed; one that owes an
        // answer is not waited for (it closes the device once the connection
        // has gone).
        const Got before = owed_.Settle(pipe_);
        if (before == Got::kBroken) return Drop();
        if (before == Got::kAll) {
            uint8_t record[kDeviceWireCloseSize];
            le::Put32(record, kDeviceWireCloseSize);
            le::Put32(record + 4, kDeviceWireClose);
            DWORD got = 0;
            if (WriteAll(pipe_, record, sizeof record) &&
                ReadUntil(pipe_, record, sizeof record, &got, AnswerDeadline()) == Got::kLate) {
                owed_.Owe(record, got);
            }
        }
        if (!owed_.owed) return Drop();
        TheEndpoint().GiveUp();
        auto kept = std::make_unique<EndpointConnection>(Take());
        kept->owed_ = owed_;
        TheEndpoint().Keep(std::move(kept));
    }

    // Opens the device name on the connection: 0, or why not (ERROR_SEM_TIMEOUT
    // when the host did not answer in time: the connection owes that answer).
    DWORD Open(const std::string& name) {
        std::vector<uint8_t> request(kDeviceWireOpenRequestSize + name.size());
        le::Put32(request.data(), static_cast<uint32_t>(request.size()));
        le::Put32(request.data() + 4, kDeviceWireOpen);
        le::Put32(request.data() + 8, static_cast<uint32_t>(name.size()));
        std::memcpy(request.data() + kDeviceWireOpenRequestSize, name.data(), name.size());
        if (!WriteAll(pipe_, request.data(), static_cast<DWORD>(request.size())))
            return ERROR_FILE_NOT_FOUND;
        return Answer(kDeviceWireOpen, kDeviceWireOpenReplySize, nullptr);
    }

    // A service request made on the connection: 0 with *state set, or why
    // not (ERROR_SEM_TIMEOUT as for Open).
    DWORD Service(uint32_t operation, const char* name, size_t length, DWORD* error, DWORD* state) {
        std::vector<uint8_t> request(kDeviceWireServiceRequestSize + length);
        le::Put32(request.data(), static_cast<uint32_t>(request.size()));
        le::Put32(request.data() + 4, kDeviceWireService);
        le::Put32(request.data() + 8, operation);
        le::Put32(request.data() + 12, static_cast<uint32_t>(length));
        std::memcpy(request.data() + kDeviceWireServiceRequestSize, name, length);
        if (!WriteAll(pipe_, request.data(), static_cast<DWORD>(request.size())))
            return ERROR_FILE_NOT_FOUND;
        uint8_t reply[kDeviceWireServiceReplySize];
        const DWORD answered = Answer(kDeviceWireService, sizeof reply, reply);
        if (answered != 0) return answered;
        *error = le::Get32(reply + 8);
        *state = le::Get32(reply + 12);
        return 0;
    }

    // Whether the answer it owes has come (read and dropped) or the host
    // has gone: false while it is still owed.
    bool Settled() {
        switch (owed_.Settle(pipe_)) {
            case Got::kAll:
                TheEndpoint().Answered();
                return true;
            case Got::kBroken:
                return true;
            case Got::kLate:
                break;
        }
        return false;
    }

  private:
    // The answer of kind to a request written, of size bytes (into reply
    // when given), waited for in time: 0, or its error (the answer's own for
    // an open; ERROR_SEM_TIMEOUT when it did not come in time, owed then).
    DWORD Answer(uint32_t kind, DWORD size, uint8_t* reply) {
        uint8_t own[kDeviceWireServiceReplySize];
        uint8_t* answer = reply != nullptr ? reply : own;
        DWORD got = 0;
        switch (ReadUntil(pipe_, answer, size, &got, AnswerDeadline())) {
            case Got::kLate:
                owed_.Owe(answer, got);
                return TheEndpoint().GiveUp();
            case Got::kBroken:
                return ERROR_FILE_NOT_FOUND;
            case Got::kAll:
                break;
        }
        if (le::Get32(answer) != size || le::Get32(answer + 4) != kind) return ERROR_FILE_NOT_FOUND;
        TheEndpoint().Answered();
        return reply != nullptr ? 0 : le::Get32(answer + 8);
    }

    // 0 when the connection owes no answer now, else why the request is not
    // made.
    DWORD Ready() {
        switch (owed_.Settle(pipe_)) {
            case Got::kAll:
                return 0;
            case Got::kLate:
                return TheEndpoint().GiveUp();
            case Got::kBroken:
                break;
        }
        return Broken();
    }

    // The answer to a request, got bytes of it read, did not come in time.
    DWORD Late(const uint8_t* reply, DWORD got) {
        owed_.Owe(reply, got);
        return TheEndpoint().GiveUp();
    }

    // The pipe and what it owes, handed to a connection of their own.
    HANDLE Take() {
        HANDLE pipe = pipe_;
        pipe_ = INVALID_HANDLE_VALUE;
        return pipe;
    }
    void Drop() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

    // The host went away or broke the protocol: the handle is dead.
    DWORD Broken() {
        Drop();
        return ERROR_DEVICE_NOT_CONNECTED;
    }

    HANDLE pipe_;
    Owed owed_;
};

DWORD Endpoint::Ready() {
    std::lock_guard<std::mutex> lock(mutex);
    if (waiting == nullptr) return 0;
    if (!waiting->Settled()) return GiveUp();
    waiting.reset();  // the host cleans up once the connection has gone
    return 0;
}

void Endpoint::Keep(std::unique_ptr<EndpointConnection> connection) {
    std::lock_guard<std::mutex> lock(mutex);
    if (waiting == nullptr) waiting = std::move(connection);
}

// A new connection to the endpoint: its handle, or INVALID_HANDLE_VALUE with
// the error (ERROR_SEM_TIMEOUT while the host owes an answer).
HANDLE ConnectEndpoint(DWORD* error) {
    if ((*error = TheEndpoint().Ready()) != 0) return INVALID_HANDLE_VALUE;
    HANDLE pipe = OpenPipeClient(kDeviceEndpointPipe, GENERIC_READ | GENERIC_WRITE, 0);
    *error = pipe == INVALID_HANDLE_VALUE ? ERROR_FILE_NOT_FOUND : 0;
    return pipe;
}

// Keeps a connection whose answer did not come in time, to learn when the
// host answers again.
void KeepOwing(std::unique_ptr<EndpointConnection> connection) {
    TheEndpoint().Keep(std::move(connection));
}

class EndpointBackend final : public DeviceBackend {
  public:
    std::unique_ptr<DeviceConnection> Open(const std::string& name, DWORD* error) override {
        HANDLE pipe = ConnectEndpoint(error);
        if (pipe == INVALID_HANDLE_VALUE) return nullptr;
        auto connection = std::make_unique<EndpointConnection>(pipe);
        *error = connection->Open(name);
        if (*error == ERROR_SEM_TIMEOUT) KeepOwing(std::move(connection));
        if (*error != 0) return nullptr;
        return connection;
    }
};

EndpointBackend g_endpoint;
std::mutex g_backendMutex;
DeviceBackend* g_backend = nullptr;

DeviceBackend* Backend() {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    return g_backend != nullptr ? g_backend : &g_endpoint;
}

}  // namespace

void SetDeviceBackend(DeviceBackend* backend) {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_backend = backend;
}

bool EndpointServiceRequest(uint32_t operation, const char* name, DWORD* error, DWORD* state) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    if (length == 0 || length > kDeviceNameMax) return false;
    DWORD not_now = 0;
    HANDLE pipe = ConnectEndpoint(&not_now);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    auto connection = std::make_unique<EndpointConnection>(pipe);
    const DWORD asked = connection->Service(operation, name, length, error, state);
    if (asked == ERROR_SEM_TIMEOUT) KeepOwing(std::move(connection));
    return asked == 0;
}

bool IsDeviceName(const char* name) {
    if (name == nullptr || std::strncmp(name, "\\\\.\\", 4) != 0 || IsPipeName(name)) return false;
    const char* rest = name + 4;
    const size_t n = std::strlen(rest);
    return n > 0 && n <= kDeviceNameMax && std::strpbrk(rest, "\\/") == nullptr;
}

HANDLE OpenDevice(const char* name) {
    if (!IsDeviceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DeviceConnection> connection = Backend()->Open(name + 4, &error);
    if (!connection) {
        SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return InsertHandle(std::make_shared<DeviceHandle>(std::move(connection)));
}

}  // namespace mirel::win32

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov) {
    if (returned != nullptr) *returned = 0;
    if (ov != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto handle = mirel::win32::LookupHandleAs<mirel::win32::DeviceHandle>(device);
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((in_size > 0 && in == nullptr) || (out_size > 0 && out == nullptr) ||
        in_size > mirel::win32::kDeviceIoMaxBuffer || out_size > mirel::win32::kDeviceIoMaxBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD count = 0;
    const DWORD error = handle->Control(code, in, in_size, out, out_size, &count);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (returned != nullptr) *returned = count;
    return TRUE;
}
