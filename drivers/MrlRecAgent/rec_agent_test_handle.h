// For tests: one handle on the recorder's device, as a program holds one
// (a file object), and the user commands sent through it in-process.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/object.h"
#include "platform/kernel/unicode_string.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"
#include "protocol/rec_agent.h"

namespace mirel::recagent {

// A record as a read returned it.
struct ReadRecord {
    std::string name;
    uint32_t kind = 0;
    uint32_t irql = 0;
    std::string data;
};

class RecAgentTestHandle {
  public:
    RecAgentTestHandle() {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kMrlRecAgentDeviceName);
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file_, &device_)))
            file_ = nullptr;
    }
    ~RecAgentTestHandle() { Close(); }
    RecAgentTestHandle(const RecAgentTestHandle&) = delete;
    RecAgentTestHandle& operator=(const RecAgentTestHandle&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    // Closes the handle (its cleanup closes its clients).
    void Close() {
        if (file_ != nullptr) ObDereferenceObject(file_);
        file_ = nullptr;
    }

    // Sends IOCTL_DEVICE_REQUEST with in_len and out_len bytes of buffer;
    // returns the request's status. buffer receives what the driver wrote.
    NTSTATUS Raw(std::vector<uint8_t>& buffer, ULONG in_len, ULONG out_len,
                 ULONG code = IOCTL_DEVICE_REQUEST, ULONG_PTR* information = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        if (buffer.size() < std::max(in_len, out_len)) buffer.resize(std::max(in_len, out_len));
        PIRP irp = IoBuildDeviceIoControlRequest(code, device_, buffer.data(), in_len,
                                                 buffer.data(), out_len, FALSE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->FileObject = file_;
        NTSTATUS status = IoCallDriver(device_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (information != nullptr) *information = iosb.Information;
        return status;
    }

    // A user command with data; header receives the reply header and data
    // the reply data (the reply's Length bytes).
    NTSTATUS Command(uint32_t code, std::vector<uint8_t>& data, uint32_t param1 = 0,
                     IoctlRequestHeader* reply = nullptr) {
        const auto length = static_cast<uint32_t>(data.size());
        std::vector<uint8_t> buffer(protocol::kIoctlHeaderSize + length);
        protocol::IoctlHeaderEncode(protocol::IoctlHeaderForSend(code, length, param1),
                                    buffer.data());
        if (length) std::memcpy(buffer.data() + protocol::kIoctlHeaderSize, data.data(), length);
        const auto total = static_cast<ULONG>(buffer.size());
        NTSTATUS status = Raw(buffer, total, total);
        IoctlRequestHeader header;
        protocol::IoctlHeaderDecode(buffer.data(), buffer.size(), header);
        if (reply != nullptr) *reply = header;
        if (NT_SUCCESS(status))
            data.assign(buffer.begin() + protocol::kIoctlHeaderSize,
                        buffer.begin() + protocol::kIoctlHeaderSize +
                            std::min<size_t>(header.Length, length));
        return status;
    }
    NTSTATUS Command(uint32_t code, uint32_t param1) {
        std::vector<uint8_t> none;
        return Command(code, none, param1);
    }

    // Opens a client with filter (nullptr: every name); its index or -1.
    int OpenClient(const RecAgentFilter* filter = nullptr) {
        std::vector<uint8_t> data(protocol::kRecAgentClientRequestSize, 0);
        if (filter != nullptr) protocol::RecAgentFilterEncode(*filter, data.data());
        if (!NT_SUCCESS(Command(RECAGENT_OPEN_CLIENT, data))) return -1;
        return static_cast<int>(le::Get32(data.data() + protocol::kRecAgentOffClientIndex));
    }
    int OpenClient(uint32_t mode, std::initializer_list<const char*> names) {
        RecAgentFilter filter = protocol::RecAgentFilterOf(mode, names.begin(), names.size());
        return OpenClient(&filter);
    }

    // Reads with room bytes; the records returned (whole ones only).
    std::vector<ReadRecord> Read(int client, uint32_t room, uint32_t* delivered = nullptr) {
        std::vector<uint8_t> data(room, 0);
        IoctlRequestHeader reply{};
        Command(RECAGENT_READ, data, static_cast<uint32_t>(client), &reply);
        if (delivered != nullptr) *delivered = reply.Length;
        std::vector<ReadRecord> records;
        const uint8_t* p = data.data();
        size_t left = data.size();
        RecAgentRecordHeader h;
        const uint8_t* bytes;
        while (protocol::RecAgentNextRecord(p, left, h, bytes))
            records.push_back({h.Name, h.Kind, h.Irql,
                               std::string(reinterpret_cast<const char*>(bytes), h.DataLength)});
        return records;
    }

    PDEVICE_OBJECT Device() const { return device_; }

  private:
    PFILE_OBJECT file_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace mirel::recagent
