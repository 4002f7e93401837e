// The card host of the state machine:
//
// - one message from the agent through the request entry (VOIPIO_SEND_MESSAGE
//   as client 0), the wrapper and a state machine that answers it with one
//   broadcast, into the queues of five registered clients, and the five
//   reads (VOIPIO_GET_MESSAGES) that empty them again; with the driver trace
//   silent (-1) and at its default level (0, which formats the broadcast's
//   and each read's line);
// - the same with the driver's state machine, which echoes every call event
//   of the agent (here a remote hold) to all clients as a monitor event;
// - the wrapper's own cost per call: an empty operation through
//   VoIPSMWrapper (lock, floating-point guard, timing and the "DATTIME" probe
//   with no recorder) against the same operation called directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "drivers/jxusbvip/hwcard/recording_state_machine.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kImmSize;
using mirel::protocol::kIoctlHeaderSize;

// Answers every message from the agent with one message to all clients.
class EchoMachine final : public StateMachineOps {
  public:
    explicit EchoMachine(const HWCardInterface* hw) : hw_(hw) {}
    ULONG SM_GetIncomingEvent(IMM* msg, ULONG) override {
        hw_->pfnCallbackToAgent(hw_->pIoContext, msg, sizeof(IMM));
        return 0;
    }
    void SM_DestroyFinally() override { delete this; }

  private:
    const HWCardInterface* hw_;
};

StateMachineOps* CreateEcho(const HWCardInterface* hw) {
    return new EchoMachine(hw);
}

// An operation that does nothing.
class IdleMachine final : public StateMachineOps {
  public:
    void SM_OnInterrupt(ULONG hook, ULONG line) override { benchmark::DoNotOptimize(hook + line); }
    void SM_DestroyFinally() override { delete this; }
};

StateMachineOps* CreateIdle(const HWCardInterface*) {
    return new IdleMachine;
}

std::vector<uint8_t> RequestBuffer(uint32_t code, uint32_t client, const IMM* msg) {
    std::vector<uint8_t> buffer(kIoctlHeaderSize + kImmSize, 0);
    mirel::protocol::IoctlHeaderEncode(mirel::protocol::IoctlHeaderForSend(code, kImmSize, client),
                                       buffer.data());
    if (msg != nullptr) mirel::protocol::ImmEncode(*msg, buffer.data() + kIoctlHeaderSize);
    return buffer;
}

void AgentMessageToFiveClientQueues(benchmark::State& state, SmCreateFn create, ULONG callStatus) {
    SDAllocMainPool();
    mirel::hwcard_test::RecordingCard card;
    static int16_t capture[kHwDmaBufferSize / 2];
    static int16_t playback[kHwDmaBufferSize / 2];
    const LONG savedLevel = g_DriverChannel.m_Level;
    g_DriverChannel.m_Level = static_cast<LONG>(state.range(0));
    RecAgentDisconnect();

    VoipIoHandler io;
    HWCardInterface hw{};
    mirel::hwcard_test::FillUsbCard(hw, &card, capture, playback);
    hw.pfnCallbackToAgent = &VoipIoHandler::NotifyVoipAppLayer;
    hw.pIoContext = &io;
    VoIPSMWrapper wrapper(create);
    wrapper.Create(&hw);
    io.RegisterStateMachine(&wrapper);

    const VoipRequester service{reinterpret_cast<PVOID>(0x1000), UserMode};
    HANDLE events[kVoipClients];
    for (ULONG id = 0; id < kVoipClients; ++id) {
        ZwCreateEvent(&events[id], EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE);
        std::vector<uint8_t> reg(kIoctlHeaderSize + 4);
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(VOIPIO_REGISTER_CLIENT, 4, id), reg.data());
        mirel::le::Put32(reg.data() + kIoctlHeaderSize,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(events[id])));
        io.HandleCardIoQuery(reg.data(), static_cast<ULONG>(reg.size()), service);
    }
    std::vector<uint8_t> read[kVoipClients];
    for (ULONG id = 0; id < kVoipClients; ++id)
        read[id] = RequestBuffer(VOIPIO_GET_MESSAGES, id, nullptr);
    auto drain = [&] {
        ULONG messages = 0;
        for (ULONG id = 0; id < kVoipClients; ++id) {
            for (;;) {
                mirel::le::Put32(read[id].data() + 4, kImmSize);
                io.HandleCardIoQuery(read[id].data(), static_cast<ULONG>(read[id].size()), service);
                if (mirel::le::Get32(read[id].data() + 4) == 0) break;
                ++messages;
            }
        }
        return messages;
    };
    drain();  // the registration notices

    IMM status = mirel::protocol::ImmZero();
    status.Type = MSG_TYPE_CALL_EVENT;
    status.Message = callStatus;
    status.Info = 1000;
    std::vector<uint8_t> send = RequestBuffer(VOIPIO_SEND_MESSAGE, kAgentClient, &status);

    ULONG delivered = 0;
    for (auto _ : state) {
        io.HandleCardIoQuery(send.data(), static_cast<ULONG>(send.size()), service);
        delivered += drain();
    }
    // Five broadcast copies (and more for the driver's state machine), plus
    // the agent's copies to clients 3 and 4.
    state.counters["messages_read"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);

    io.RegisterStateMachine(nullptr);
    io.UnregisterAllIoClient();
    for (HANDLE event : events) ZwClose(event);
    g_DriverChannel.m_Level = savedLevel;
}
void BM_AgentMessageToFiveClientQueues(benchmark::State& state) {
    AgentMessageToFiveClientQueues(state, &CreateEcho, CALL_STATUS_INPROGRESS);
}
BENCHMARK(BM_AgentMessageToFiveClientQueues)->Arg(-1)->Arg(0)->ArgName("trace_level");

void BM_AgentMessageToFiveClientQueues_DriverStateMachine(benchmark::State& state) {
    const LONG savedDsp = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    AgentMessageToFiveClientQueues(state, &VoipCreateStateMachine, CALL_STATUS_REMOTEHOLD);
    g_DspTraceLevel = savedDsp;
}
BENCHMARK(BM_AgentMessageToFiveClientQueues_DriverStateMachine)->Arg(-1)->ArgName("trace_level");

void BM_WrapperCall(benchmark::State& state) {
    RecAgentDisconnect();
    VoIPSMWrapper wrapper(&CreateIdle);
    wrapper.Create(nullptr);
    ULONG hook = 1;
    for (auto _ : state) {
        wrapper.OnInterrupt(hook, 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WrapperCall);

void BM_DirectCall(benchmark::State& state) {
    StateMachineOps* sm = CreateIdle(nullptr);
    benchmark::DoNotOptimize(sm);
    ULONG hook = 1;
    for (auto _ : state) {
        sm->SM_OnInterrupt(hook, 1);
        benchmark::ClobberMemory();
    }
    sm->SM_DestroyFinally();
}
BENCHMARK(BM_DirectCall);

}  // namespace

BENCHMARK_MAIN();
