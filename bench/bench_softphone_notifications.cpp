// The softphone clients' parsers, per notification. The text-command
// clients' (Skype):
// OnApiServerMessage over a mix of a softphone's notifications (a PSTN call
// from ringing to its end, a peer-to-peer caller by speed dial, presence,
// voice mail, pong), with the commands it sends converted and handed to the
// engine (no softphone window behind it) and the IMMs to a transport that
// keeps them. QQ's item reader and EyeBeam's IMM reader, each over a call's
// messages.
//
// x_real_time is how many times faster than real time the parser runs at
// 100 notifications a second; the goal is above 1000. The log writes to no
// sink, as in the shipped settings.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/eyebeam_api_client.h"
#include "agent/qq_api_client.h"
#include "agent/qq_items.h"
#include "agent/skype_api_client.h"
#include "bench/private_dir.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"

namespace {

constexpr double kNotificationPeriodNs = 10e6;

const std::string& PrivateDir() {
    return mirel::bench::PrivateDir("softphone");
}

class CountingEngine : public CSkypeMessageEngine {
  public:
    using CSkypeMessageEngine::CSkypeMessageEngine;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override { bytes += data->cbData; }
    uint64_t bytes = 0;
};

class BenchSkypeClient : public CSkypeApiClient {
  public:
    BenchSkypeClient() {
        delete m_pEngine;
        m_pEngine = new CountingEngine(this);
        m_pMessageEngine = m_pEngine;
    }
};

void SetRealTime(benchmark::State& state, size_t per_iteration) {
    state.counters["x_real_time"] = benchmark::Counter(
        kNotificationPeriodNs * static_cast<double>(state.iterations() * per_iteration) / 1e9,
        benchmark::Counter::kIsRate);
    state.counters["notifications"] =
        benchmark::Counter(static_cast<double>(state.iterations() * per_iteration));
}

void BM_SkypeNotification(benchmark::State& state) {
    PrivateDir();
    const std::vector<std::string> mix = {
        "CALL 12 STATUS RINGING",          "CALL 12 TYPE INCOMING_PSTN",
        "CALL 12 PARTNER_HANDLE +4930555", "CALL 12 PSTN_NUMBER +4930555",
        "CALL 12 STATUS INPROGRESS",       "CALL 12 DURATION 5",
        "CALL 12 STATUS FINISHED",         "CALL 13 STATUS RINGING",
        "CALL 13 TYPE INCOMING_P2P",       "CALL 13 PARTNER_HANDLE alice",
        "USER alice SPEEDDIAL 55",         "CALL 13 STATUS MISSED",
        "USER bob ONLINESTATUS ONLINE",    "USERSTATUS ONLINE",
        "VOICEMAIL 11 STATUS PLAYED",      "PONG",
    };
    std::vector<COPYDATASTRUCT> records;
    for (const std::string& text : mix)
        records.push_back(
            {0, static_cast<DWORD>(text.size() + 1), const_cast<char*>(text.c_str())});
    CAgentSettings settings;
    BenchSkypeClient client;
    client.SetConfig(&settings);
    client.SetSignalPause(nullptr);
    uint64_t imms = 0;
    client.SetAdapterTransport([&imms](uint32_t, uint32_t, const IMM*) {
        ++imms;
        return 1;
    });
    client.SetConnectionStatus(
        STATUS_ADAPTER_PRESENT | STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED, 0, 0);
    COPYDATASTRUCT protocol{0, 11, const_cast<char*>("PROTOCOL 5")};
    client.OnApiServerMessage(&protocol);
    for (auto _ : state) {
        for (COPYDATASTRUCT& record : records) client.OnApiServerMessage(&record);
    }
    SetRealTime(state, records.size());
    state.counters["imms"] = benchmark::Counter(static_cast<double>(imms));
}
BENCHMARK(BM_SkypeNotification)->Unit(benchmark::kMicrosecond);

// Each block as a WM_COPYDATA of event code to the client's parser, with the
// IMMs it sends counted.
void RunBlocks(benchmark::State& state, CMirelApiClient& client, uint32_t event,
               std::vector<std::vector<uint8_t>>& blocks) {
    std::vector<COPYDATASTRUCT> records;
    for (std::vector<uint8_t>& b : blocks)
        records.push_back({event, static_cast<DWORD>(b.size()), b.data()});
    uint64_t imms = 0;
    client.SetAdapterTransport([&imms](uint32_t, uint32_t, const IMM*) {
        ++imms;
        return 1;
    });
    for (auto _ : state) {
        for (COPYDATASTRUCT& record : records) client.OnApiServerMessage(&record);
    }
    SetRealTime(state, records.size());
    state.counters["imms"] = benchmark::Counter(static_cast<double>(imms));
}

// QQ's call statuses: the item reader and the status switch, per message.
void BM_QQCallStatus(benchmark::State& state) {
    PrivateDir();
    struct Status {
        uint8_t code;
        uint32_t handle;
        const char* text;
    };
    const std::vector<Status> mix = {
        {QQ_CALL_STATUS_RINGING, 7, "4930555"},  {QQ_CALL_STATUS_ACCEPT, 7, nullptr},
        {QQ_CALL_STATUS_HOLD, 7, nullptr},       {QQ_CALL_STATUS_RESUME, 7, nullptr},
        {QQ_CALL_STATUS_MUTE, 7, "1"},           {QQ_CALL_STATUS_FINISH, 7, nullptr},
        {QQ_CALL_STATUS_CONNECTING, 8, nullptr}, {QQ_CALL_STATUS_REJECT, 8, nullptr},
    };
    std::vector<std::vector<uint8_t>> blocks;
    for (const Status& s : mix) {
        QQTlvWriter items;
        items.AddU8(QQ_TAG_CALL_STATUS, s.code);
        items.AddU32(QQ_TAG_CALL_HANDLE, s.handle);
        if (s.code == QQ_CALL_STATUS_CONNECTING) {
            for (const char* text : {"a", "b", "4930555"})
                items.Add(QQ_TAG_NUMBER, text, static_cast<uint32_t>(std::strlen(text)));
        } else if (s.text != nullptr) {
            items.Add(QQ_TAG_NUMBER, s.text, static_cast<uint32_t>(std::strlen(s.text)));
        }
        blocks.push_back(items.Bytes());
    }
    QQApiClient client;
    RunBlocks(state, client, EVENT_QQAPI_CALL_STATUS, blocks);
}
BENCHMARK(BM_QQCallStatus)->Unit(benchmark::kMicrosecond);

// EyeBeam's IMMs: Type and Message read from the 620 bytes, per message.
void BM_EyeBeamImm(benchmark::State& state) {
    PrivateDir();
    const uint32_t mix[][2] = {{0, CALL_STATUS_RINGING},    {0, CALL_STATUS_UNPLACED},
                               {0, CALL_STATUS_INPROGRESS}, {0, EUSBEvent_RingingOff},
                               {0, CALL_STATUS_CANCELLED},  {1, CALL_STATUS_RINGING},
                               {0, EUSBEvent_OffHook},      {0, CALL_STATUS_FINISHED}};
    std::vector<std::vector<uint8_t>> blocks;
    for (const auto& m : mix) {
        IMM imm = mirel::protocol::ImmZero();
        imm.Type = m[0];
        imm.Message = m[1];
        std::vector<uint8_t> bytes(mirel::protocol::kImmSize);
        mirel::protocol::ImmEncode(imm, bytes.data());
        blocks.push_back(std::move(bytes));
    }
    CEyebeamApiClient client;
    RunBlocks(state, client, 0, blocks);
}
BENCHMARK(BM_EyeBeamImm)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string rm = "rm -rf " + PrivateDir();
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
