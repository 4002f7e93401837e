// Tests of the application queues and the client requests: a card host
// made of the queues, a wrapper around a recording state machine and a
// recording card, with helpers that build request buffers as the adapter
// service sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/recording_state_machine.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::hwcard_test {

// A kernel event reached through a handle, as a client hands it over.
class ClientEvent {
  public:
    ClientEvent() {
        EXPECT_EQ(ZwCreateEvent(&handle_, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE),
                  STATUS_SUCCESS);
        EXPECT_EQ(ObReferenceObjectByHandle(handle_, 0, *ExEventObjectType, KernelMode, &object_,
                                            nullptr),
                  STATUS_SUCCESS);
    }
    ~ClientEvent() {
        ObDereferenceObject(object_);
        ZwClose(handle_);
    }
    ClientEvent(const ClientEvent&) = delete;
    ClientEvent& operator=(const ClientEvent&) = delete;

    ULONG Value() const { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(handle_)); }
    bool Signalled() const { return KeReadStateEvent(static_cast<PKEVENT>(object_)) != 0; }
    void Reset() { KeClearEvent(static_cast<PKEVENT>(object_)); }

  private:
    HANDLE handle_ = nullptr;
    PVOID object_ = nullptr;
};

struct Result {
    NTSTATUS status;
    std::vector<uint8_t> buffer;  // header and data as they came back
    ULONG Length() const { return mirel::le::Get32(buffer.data() + 4); }
};

inline IMM Imm(ULONG type, ULONG message, ULONG info) {
    IMM msg = mirel::protocol::ImmZero();
    msg.Type = type;
    msg.Message = message;
    msg.Info = info;
    return msg;
}

inline std::vector<uint8_t> ImmBytes(const IMM& msg) {
    std::vector<uint8_t> bytes(mirel::protocol::kImmSize);
    mirel::protocol::ImmEncode(msg, bytes.data());
    return bytes;
}

// "T M I" of a record, for comparisons.
inline std::string Tmi(const IMM& msg) {
    return Format("%u %u %u", msg.Type, msg.Message, msg.Info);
}

class IoHandlerTest : public ::testing::Test {
  protected:
    // Two handles of the device: the service's and another opener's.
    VoipRequester service{reinterpret_cast<PVOID>(0x1000), UserMode};
    VoipRequester intruder{reinterpret_cast<PVOID>(0x2000), UserMode};

    void SetUp() override {
        hw.pfnCallbackToAgent = &VoipIoHandler::NotifyVoipAppLayer;
        hw.pIoContext = &io;
        wrapper.SetProbeSend(nullptr);
        ASSERT_TRUE(wrapper.Create(&hw));
        sm = RecordingMachine::Last();
        io.SetHWCard(&card);
        io.RegisterStateMachine(&wrapper);
        card.onClose = [this] {
            VoipIoHandler::NotifyCloseDevice(&io);
            io.RegisterStateMachine(nullptr);
            wrapper.Cleanup();
        };
        card.onOpen = [this] {
            wrapper.Create(&hw);
            sm = RecordingMachine::Last();
            io.RegisterStateMachine(&wrapper);
        };
        sm->Clear();
    }

    // One request: header, then data (padded or cut to length bytes), then
    // slack bytes that the request must leave alone.
    Result Request(uint32_t code, uint32_t param1, uint32_t param2 = 0,
                   const std::vector<uint8_t>& data = {}, const VoipRequester* who = nullptr,
                   int64_t length = -1, size_t slack = 16) {
        const uint32_t len =
            length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length);
        Result r;
        r.buffer.assign(32 + len + slack, 0xAA);
        const IoctlRequestHeader header =
            mirel::protocol::IoctlHeaderForSend(code, len, param1, param2);
        mirel::protocol::IoctlHeaderEncode(header, r.buffer.data());
        for (size_t i = 0; i < len; ++i) r.buffer[32 + i] = i < data.size() ? data[i] : 0;
        r.status = io.HandleCardIoQuery(r.buffer.data(), 32 + len, who ? *who : service);
        for (size_t i = 32 + len; i < r.buffer.size(); ++i)
            EXPECT_EQ(r.buffer[i], 0xAA) << "written past the request, byte " << i;
        return r;
    }

    NTSTATUS Register(ULONG client, const ClientEvent& event, const VoipRequester* who = nullptr) {
        std::vector<uint8_t> data(4);
        mirel::le::Put32(data.data(), event.Value());
        return Request(VOIPIO_REGISTER_CLIENT, client, 0, data, who).status;
    }

    NTSTATUS Send(ULONG client, const IMM& msg, const VoipRequester* who = nullptr) {
        return Request(VOIPIO_SEND_MESSAGE, client, 0, ImmBytes(msg), who).status;
    }

    // Every message queued for client, oldest first ("T M I" each).
    std::vector<std::string> Drain(ULONG client, const VoipRequester* who = nullptr) {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            IMM msg;
            if (!ReadOne(client, &msg, who)) break;
            out.push_back(Tmi(msg));
        }
        return out;
    }

    bool ReadOne(ULONG client, IMM* msg, const VoipRequester* who = nullptr) {
        Result r = Request(VOIPIO_GET_MESSAGES, client, 0,
                           std::vector<uint8_t>(mirel::protocol::kImmSize), who);
        if (r.status != STATUS_SUCCESS || r.Length() != mirel::protocol::kImmSize) return false;
        return mirel::protocol::ImmDecode(r.buffer.data() + 32, mirel::protocol::kImmSize, *msg);
    }

    // The state machine's calls, without the agent-running reports and the
    // snapshots of registrations.
    std::vector<std::string> MachineCalls() {
        std::vector<std::string> out;
        for (const std::string& call : sm->Calls())
            if (call.rfind("AgentRunning", 0) != 0 && call != "GetSnapshot") out.push_back(call);
        return out;
    }

    VoipIoHandler io;
    HWCardInterface hw{};
    VoIPSMWrapper wrapper{&RecordingMachine::Create};
    RecordingMachine* sm = nullptr;
    RecordingCard card;
};

}  // namespace mirel::hwcard_test
