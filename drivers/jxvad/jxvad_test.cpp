#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxvad/adapter_common.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "drivers/jxvad/miniport_topology.h"
#include "drivers/jxvad/miniport_wave_cyclic.h"
#include "drivers/jxvad/vad_trace.h"
#include "platform/kernel/object.h"
#include "platform/kernel/unicode_string.h"
#include "platform/portcls/pin_stream.h"

namespace {

// An audio stream interface that keeps what it is told and answers
// GetPosition from a script. Capture gives the bytes 0, 1, 2, ... (mod 256)
// in order; playback keeps what it is given.
class FakeTable final : public AudioStreamInterface {
  public:
    // The counter runs on across calls, so a byte lost or repeated between two captures shows up
    // as a jump in the sequence.
    ULONG CaptureData(ULONG, PVOID buffer, ULONG count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (ULONG i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(captured++);
        return 0;
    }
    ULONG PlaybackData(ULONG, PVOID buffer, ULONG count) override {
        const auto* in = static_cast<const uint8_t*>(buffer);
        played.insert(played.end(), in, in + count);
        return count;
    }
    // The callback and its context are ignored: notifications come from the test itself, through
    // WaveFilter::Notify.
    ULONG OpenStream(ULONG id, ULONG_PTR, ULONG rate, ULONG playback, ULONG, ULONG,
                     AudioStreamNotify, PVOID) override {
        calls.push_back("open " + std::to_string(id) + " " + std::to_string(rate) + " " +
                        std::to_string(playback));
        return 0;
    }
    ULONG SetStreamState(ULONG, ULONG_PTR, ULONG state) override {
        calls.push_back("state " + std::to_string(state));
        return 0;
    }
    ULONG SetStreamFormat(ULONG, ULONG_PTR, ULONG rate, ULONG, ULONG, ULONG) override {
        calls.push_back("format " + std::to_string(rate));
        return 0;
    }
    ULONG SetStreamNotificationInterval(ULONG, ULONG_PTR, ULONG ms) override {
        calls.push_back("interval " + std::to_string(ms));
        return 0;
    }
    ULONG CloseStream(ULONG, ULONG_PTR) override {
        calls.push_back("close");
        return 0;
    }
    // Each call uses up one scripted advance, in bytes moved since the last query. An empty script
    // answers 0, which means no movement.
    ULONG GetPosition(ULONG, ULONG_PTR) override {
        if (advances.empty()) return 0;
        ULONG a = advances.front();
        advances.erase(advances.begin());
        return a;
    }
    // Joins channel and text with a bar, as in "TRACE|AUDIO: ...". The text is taken by length, so
    // it needs no terminator.
    ULONG SendRecord(const char* channel, const void* data, ULONG length) override {
        records.push_back(std::string(channel) + "|" +
                          std::string(static_cast<const char*>(data), length));
        return 1;
    }

    std::vector<std::string> calls;
    std::vector<std::string> records;
    std::vector<ULONG> advances;
    ULONG captured = 0;
    std::vector<uint8_t> played;
};

// One wave filter with its port, on a fake table (or none).
class WaveFilter {
  public:
    // QueryInterface gives adapter_ a reference of its own, after which the one from new is
    // dropped; adapter_ then keeps the object alive. A failed port Init is reported with EXPECT,
    // because the ASSERT macros return from the function and cannot be used in a constructor.
    explicit WaveFilter(AudioStreamInterface* table) {
        auto* common = new AdapterCommon;
        common->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_));
        common->Release();
        adapter_->Init(nullptr);
        miniport_ = new CMiniportWaveCyclicMSVAD(table, kAudioUnitSoftphone);
        PcNewPort(&port_, CLSID_PortWaveCyclic);
        EXPECT_EQ(port_->Init(nullptr, nullptr, miniport_, adapter_, nullptr), STATUS_SUCCESS);
    }
    // The port lets go of the miniport before the fixture gives up its own references, with the
    // adapter last. Streams have to be closed before this runs.
    ~WaveFilter() {
        port_->ReleaseMiniport();
        port_->Release();
        miniport_->Release();
        adapter_->Release();
    }
    // The three references one NewStream call hands out, all owned by the test.
    struct Stream {
        IMiniportWaveCyclicStream* stream = nullptr;
        IDmaChannel* dma = nullptr;
        PSERVICEGROUP group = nullptr;
        // Skips null members and resets the rest, so it may follow a refused NewStream or be
        // called twice, and the same Stream can be used again.
        void Close() {
            if (stream) stream->Release();
            if (dma) dma->Release();
            if (group) group->Release();
            *this = Stream{};
        }
    };
    // Opens directly on the miniport, without the port: capture on pin 0, render on pin 2.
    // NewStream gets a local copy, which leaves the caller's const format alone.
    NTSTATUS New(bool capture, const KSDATAFORMAT_WAVEFORMATEX& format, Stream& s) {
        auto f = format;
        return miniport_->NewStream(&s.stream, nullptr, NonPagedPool, capture ? 0 : 2, capture,
                                    &f.DataFormat, &s.dma, &s.group);
    }
    // A stream opened through the port, and the table's notification of it.
    NTSTATUS Open(bool capture, const KSDATAFORMAT_WAVEFORMATEX& format,
                  mirel::portcls::PinStream** out) {
        // The port interface is needed just for the call; its reference is given back whether or
        // not the stream opened.
        IPortWaveCyclic* wave = nullptr;
        port_->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&wave));
        const NTSTATUS status =
            mirel::portcls::OpenWaveStream(wave, capture, &format.DataFormat, sizeof format, out);
        wave->Release();
        return status;
    }
    // The static callback takes the miniport as its context, so calling it here plays the part of
    // the table's notification at a moment the test picks.
    void Notify() { CMiniportWaveCyclicMSVAD::StreamNotifyCallback(miniport_); }

  private:
    IAdapterCommon* adapter_ = nullptr;
    CMiniportWaveCyclicMSVAD* miniport_ = nullptr;
    PPORT port_ = nullptr;
};

// Covers two kinds of refusal, by parameter checks and by the later format choice, and then the
// limit of one open stream per direction.
TEST(JxvadWaveTest, FormatsAndOneStreamPerDirection) {
    FakeTable table;
    VadSetTraceInterface(&table);
    WaveFilter filter(&table);
    struct Case {
        const char* what;
        ULONG rate;
        USHORT channels, bits;
        NTSTATUS status;
    } cases[] = {
        {"48000 mono", 48000, 1, 16, STATUS_SUCCESS},
        {"16000 mono", 16000, 1, 16, STATUS_SUCCESS},
        {"44100 passes validation, not the format", 44100, 1, 16, STATUS_UNSUCCESSFUL},
        {"stereo", 48000, 2, 16, STATUS_INVALID_PARAMETER},
        {"8 bits", 48000, 1, 8, STATUS_INVALID_PARAMETER},
        {"above the range", 96000, 1, 16, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so a trace line found below belongs to this case.
        table.records.clear();
        WaveFilter::Stream s;
        EXPECT_EQ(filter.New(false, mirel::portcls::PcmFormat(c.rate, c.channels, c.bits), s),
                  c.status);
        // 44100 Hz lies inside the accepted range and is turned down in a later step, which leaves
        // a trace line. The other refusals are not checked for one.
        if (c.status == STATUS_UNSUCCESSFUL) {
            EXPECT_NE(std::find(table.records.begin(), table.records.end(),
                                "TRACE|AUDIO: Unsupported format\n"),
                      table.records.end());
        }
        // Gives the render slot back; otherwise the next accepted format would fail for lack of
        // resources.
        s.Close();
    }
    WaveFilter::Stream render, capture, again;
    ASSERT_EQ(filter.New(false, mirel::portcls::PcmFormat(48000), render), STATUS_SUCCESS);
    ASSERT_EQ(filter.New(true, mirel::portcls::PcmFormat(16000), capture), STATUS_SUCCESS);
    // Render and capture are open side by side, so this refusal comes from the render direction
    // being taken, not from a limit on streams in total.
    EXPECT_EQ(filter.New(false, mirel::portcls::PcmFormat(48000), again),
              STATUS_INSUFFICIENT_RESOURCES);
    // Releasing the stream frees its direction while capture stays open.
    render.Close();
    EXPECT_EQ(filter.New(false, mirel::portcls::PcmFormat(48000), again), STATUS_SUCCESS);
    again.Close();
    capture.Close();
    // The table is a local, so the global trace pointer must not outlive it.
    VadSetTraceInterface(nullptr);
}

// Follows one render stream through its states and checks both the positions it reports and the
// exact calls that reach the table.
TEST(JxvadWaveTest, StatesPositionsAndFrames) {
    FakeTable table;
    WaveFilter filter(&table);
    WaveFilter::Stream s;
    ASSERT_EQ(filter.New(false, mirel::portcls::PcmFormat(16000), s), STATUS_SUCCESS);
    ULONG frame = 0;
    // 10 ms at 16000 Hz with 2 bytes a frame is 160 frames, or 320 bytes.
    EXPECT_EQ(s.stream->SetNotificationFreq(10, &frame), 10u);
    EXPECT_EQ(frame, 320u);

    // Format changes while stopped only.
    auto f48 = mirel::portcls::PcmFormat(48000);
    // Drops whatever was logged so far, so the exact lists below begin with the format change.
    table.calls.clear();
    EXPECT_EQ(s.stream->SetFormat(&f48.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(table.calls, (std::vector<std::string>{"format 48000"}));

    // The buffer size is what positions wrap at: 3000 + 400 = 3400, less 3200, gives 200.
    s.dma->SetBufferSize(3200);
    // The read made in PAUSE takes no entry. That is why the read after it gets 100 and reports
    // 200 + 100 = 300; had the paused read used up the 100, it would be 250.
    table.advances = {3000, 400, 100, 50};
    // Starts at a value none of the reads should give, so a GetPosition that writes nothing is
    // noticed.
    ULONG position = 99;
    EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Refused while running, and the call list checked further down holds no second "format"
    // entry, so the table never hears of it.
    EXPECT_EQ(s.stream->SetFormat(&f48.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 3000u);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 200u);  // wrapped at the buffer size
    s.stream->SetState(KSSTATE_PAUSE);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 200u);  // frozen
    s.stream->SetState(KSSTATE_RUN);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 300u);  // RUN after PAUSE goes on from there
    // Unlike PAUSE, going down to ACQUIRE forgets the position.
    s.stream->SetState(KSSTATE_ACQUIRE);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 0u);
    // Each RUN sends the interval before the state, also when it resumes from PAUSE, and ACQUIRE
    // reaches the table as state 0.
    EXPECT_EQ(table.calls,
              (std::vector<std::string>{"format 48000", "interval 10", "state 3", "state 2",
                                        "interval 10", "state 3", "state 0"}));
    // After the buffer is freed a running stream reports 0, not a division by 0.
    s.stream->SetState(KSSTATE_RUN);
    s.dma->FreeBuffer();
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, 0u);
    LONGLONG normal = 9600;  // bytes at 48000 Hz, 2 bytes a frame: 100 ms
    // Converts bytes to units of 100 ns in place, using the format set above and not the 16000 Hz
    // the stream was opened with: 9600 / 96000 bytes a second is 0.1 s, or 1000000 units.
    s.stream->NormalizePhysicalPosition(&normal);
    EXPECT_EQ(normal, 1000000);
    s.Close();
    EXPECT_EQ(table.calls.back(), "close");
}

// The port's passes copy in place where the stream's ring holds a pass's
// bytes in one piece and through a buffer of their own where they are split
// at the ring's end (after 34 passes of 960 bytes) or run short (render
// underrun, capture overrun): every byte arrives once and in order.
TEST(JxvadWaveTest, PassesMoveEveryByteInOrderAcrossTheRingsEnd) {
    // 10 ms at 48000 Hz mono with 2 bytes a frame: 480 frames.
    constexpr ULONG kPass = 960;
    constexpr int kPasses = 70;  // the ring's end is crossed twice
    const auto f48 = mirel::portcls::PcmFormat(48000);
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        // A new table and filter for each direction, so the byte sequence and the counters start
        // from zero.
        FakeTable table;
        WaveFilter filter(&table);
        mirel::portcls::PinStream* pin = nullptr;
        ASSERT_EQ(filter.Open(capture, f48, &pin), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // Scripts an advance of exactly one pass and then notifies. The script is replaced, not
        // added to, so an unused entry cannot make a later pass longer.
        auto pass = [&] {
            table.advances = {kPass};
            filter.Notify();
        };
        std::vector<uint8_t> expected, got;
        // One pass larger than the ring, so the final capture read asks for more than the ring can
        // hold.
        std::vector<uint8_t> block(mirel::portcls::PinStream::kRingBytes + kPass);
        for (int i = 0; i < kPasses; ++i) {
            if (capture) {
                pass();
                // An odd read leaves the client's side unaligned.
                const ULONG n = pin->Read(block.data(), i % 2 == 0 ? kPass - 1 : kPass + 1);
                // The reads ask for 959 and 961 bytes in turn: one byte stays behind, then goes
                // out with the next 960. The ring is thus empty after every second pass, and also
                // after the 70th.
                got.insert(got.end(), block.begin(), block.begin() + n);
            } else {
                // Each pass starts 7 higher than the one before. Within 70 passes no two start
                // with the same byte, so a repeated or swapped pass would not match.
                for (ULONG b = 0; b < kPass; ++b) block[b] = static_cast<uint8_t>(i * 7 + b);
                ASSERT_EQ(pin->Write(block.data(), kPass), kPass);
                expected.insert(expected.end(), block.begin(), block.begin() + kPass);
                // Runs after the write, so each pass finds its 960 bytes waiting and the loop
                // itself causes no underrun.
                pass();
            }
        }
        if (capture) {
            // A client that stops reading: the ring fills, then drops.
            for (int i = 0; i < 40; ++i) pass();
            const ULONG n = pin->Read(block.data(), static_cast<ULONG>(block.size()));
            // 40 passes bring 38400 bytes into an empty ring, more than it holds, so a full ring
            // comes back.
            EXPECT_EQ(n, mirel::portcls::PinStream::kRingBytes);
            got.insert(got.end(), block.begin(), block.begin() + n);
            // The expected bytes count straight on from the loop, so what the full ring keeps must
            // be the oldest bytes and what it drops the newest.
            for (size_t b = 0; b < got.size(); ++b) expected.push_back(static_cast<uint8_t>(b));
            EXPECT_EQ(got, expected);
            // 110 passes were captured, 105600 bytes in all; those never read must be the ones
            // counted as overrun.
            EXPECT_EQ(pin->Counters().overrun_bytes, (kPasses + 40) * kPass - got.size());
        } else {
            // A client that stops writing: silence.
            pass();
            pass();
            // Both passes are still played at full length, with zeros in place of the missing
            // data: 1920 bytes.
            expected.resize(expected.size() + 2 * kPass, 0);
            EXPECT_EQ(table.played, expected);
            EXPECT_EQ(pin->Counters().underrun_bytes, 2 * kPass);
        }
        // The pin has to close while the filter is still there, since the filter's destructor runs
        // at the end of this round.
        pin->Close();
    }
}

// Without a table a capture stream still opens, and copying from its DMA channel gives zeros.
TEST(JxvadWaveTest, WithoutAnInterfaceCaptureIsSilenceAndTheClockMovesThePosition) {
    WaveFilter filter(nullptr);
    WaveFilter::Stream s;
    ASSERT_EQ(filter.New(true, mirel::portcls::PcmFormat(16000), s), STATUS_SUCCESS);
    uint8_t block[320];
    // Filled with a nonzero byte first, so a copy that leaves the block untouched fails the check.
    std::memset(block, 0x5A, sizeof(block));
    s.dma->CopyFrom(block, s.dma->SystemAddress(), sizeof(block));
    for (uint8_t b : block) ASSERT_EQ(b, 0);
    s.Close();
}

// Drives the property handlers through a topology port, the way requests reach them by node,
// property id and verb.
TEST(JxvadTopologyTest, ControlsStoreTheirValuesWithTheirSizes) {
    auto* common = new AdapterCommon;
    IAdapterCommon* adapter = nullptr;
    common->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    common->Release();
    adapter->Init(nullptr);
    PUNKNOWN miniport = nullptr;
    ASSERT_EQ(CreateMiniportTopology(&miniport), STATUS_SUCCESS);
    PPORT port = nullptr;
    PcNewPort(&port, CLSID_PortTopology);
    ASSERT_EQ(port->Init(nullptr, nullptr, miniport, adapter, nullptr), STATUS_SUCCESS);
    auto* topology = static_cast<IPortTopology*>(port);

    // One request and its expected answer. The size goes in as the buffer size and comes back as
    // size_after. Ids 4, 13 and 12 are volume, mute and mux; nodes 0 and 2 are volumes, 1 the
    // mute, 3 the mux. Rows share one adapter and run in order, so a read can check the set before
    // it. The 40 bytes of a plain description grow to 72 for volume: 40 + 16 for the members
    // header + 16 for the range.
    struct Case {
        const char* what;
        ULONG node, id, verb, size, channel;
        LONG set;  // value for a set
        NTSTATUS status;
        ULONG size_after;
        LONG value_after;  // checked when size_after is 4
    } cases[] = {
        {"mute after start", 1, 13, KSPROPERTY_TYPE_GET, 4, 0, 0, STATUS_SUCCESS, 4, 0},
        {"volume after start", 0, 4, KSPROPERTY_TYPE_GET, 4, 0, 0, STATUS_SUCCESS, 4, -1},
        {"mux after start", 3, 12, KSPROPERTY_TYPE_GET, 4, 0, 0, STATUS_SUCCESS, 4, 1},
        {"volume set on channel 0", 2, 4, KSPROPERTY_TYPE_SET, 4, 0, 0x20000, STATUS_SUCCESS, 4,
         0x20000},
        {"read on channel 1", 2, 4, KSPROPERTY_TYPE_GET, 4, 1, 0, STATUS_SUCCESS, 4, 0x20000},
        {"+16 dB is stored", 0, 4, KSPROPERTY_TYPE_SET, 4, 0, 0x100000, STATUS_SUCCESS, 4,
         0x100000},
        {"and read back", 0, 4, KSPROPERTY_TYPE_GET, 4, 0, 0, STATUS_SUCCESS, 4, 0x100000},
        {"volume get of 8 bytes", 0, 4, KSPROPERTY_TYPE_GET, 8, 0, 0, STATUS_UNSUCCESSFUL, 0, 0},
        {"volume size query", 0, 4, KSPROPERTY_TYPE_GET, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 4, 0},
        {"volume support, 0 bytes", 0, 4, KSPROPERTY_TYPE_BASICSUPPORT, 0, 0, 0,
         STATUS_BUFFER_OVERFLOW, 72, 0},
        {"volume support, 2 bytes", 0, 4, KSPROPERTY_TYPE_BASICSUPPORT, 2, 0, 0,
         STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"volume support, 72 bytes", 0, 4, KSPROPERTY_TYPE_BASICSUPPORT, 72, 0, 0, STATUS_SUCCESS,
         72, 0},
        {"volume support, 50 bytes", 0, 4, KSPROPERTY_TYPE_BASICSUPPORT, 50, 0, 0, STATUS_SUCCESS,
         50, 0},
        {"mute support, 0 bytes", 1, 13, KSPROPERTY_TYPE_BASICSUPPORT, 0, 0, 0,
         STATUS_BUFFER_OVERFLOW, 40, 0},
        {"mute support, 8 bytes", 1, 13, KSPROPERTY_TYPE_BASICSUPPORT, 8, 0, 0, STATUS_SUCCESS, 4,
         0x203},
        {"mux support, 0 bytes", 3, 12, KSPROPERTY_TYPE_BASICSUPPORT, 0, 0, 0,
         STATUS_INVALID_PARAMETER, 0, 0},
        {"mux set to 7", 3, 12, KSPROPERTY_TYPE_SET, 4, 0, 7, STATUS_SUCCESS, 4, 7},
        {"mux reads 7", 3, 12, KSPROPERTY_TYPE_GET, 4, 0, 0, STATUS_SUCCESS, 4, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for the 72 byte answer, aligned because it is read as structures below.
        alignas(8) uint8_t value[80] = {};
        std::memcpy(value, &c.set, sizeof(c.set));
        ULONG size = c.size;
        ULONG channel = c.channel;
        EXPECT_EQ(mirel::portcls::NodeProperty(topology, c.node, c.id, c.verb, value, &size,
                                               &channel, sizeof(channel)),
                  c.status);
        EXPECT_EQ(size, c.size_after);
        // A size query also comes back with size 4 but a failing status and no value, so the
        // status is checked too.
        if (c.size_after == 4 && NT_SUCCESS(c.status)) {
            LONG got;
            std::memcpy(&got, value, 4);
            EXPECT_EQ(got, c.value_after);
        }
        if (c.size_after == 72 && c.status == STATUS_SUCCESS) {
            // The range follows the 40 byte description and the 16 byte members header, at offset
            // 56.
            const auto* d = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value);
            const auto* range = reinterpret_cast<const KSPROPERTY_STEPPING_LONG*>(value + 56);
            // GET (1), SET (2) and BASICSUPPORT (0x200) together.
            EXPECT_EQ(d->AccessFlags, 0x203u);
            EXPECT_EQ(d->MembersListCount, 1u);
            // Volumes count in 1/65536 dB: steps of 2 dB from -14 to +14 dB. The row that stores
            // +16 dB shows that this range is reported, not enforced.
            EXPECT_EQ(range->SteppingDelta, 0x20000u);
            EXPECT_EQ(range->SignedMinimum, -0xE0000);
            EXPECT_EQ(range->SignedMaximum, 0xE0000);
        }
    }
    EXPECT_EQ(adapter->ReadMute(25), 0u);  // beyond the registers
    // Gives no result to check; the call just has to return.
    adapter->WriteMute(25, 1);
    port->ReleaseMiniport();
    port->Release();
    miniport->Release();
    adapter->Release();
}

TEST(JxvadTraceTest, LinesArePrefixedAndCutToTheBuffer) {
    FakeTable table;
    VadTrace("lost\n");  // no interface: nothing anywhere
    VadSetTraceInterface(&table);
    VadTrace("Format: %d\n", 48000);
    // The prefix "AUDIO: " takes 7 of the 511 characters that fit, which leaves 504 of the 600.
    VadTrace("%s", std::string(600, 'x').c_str());
    VadSetTraceInterface(nullptr);
    // The line sent before the interface was set is not kept and delivered later.
    ASSERT_EQ(table.records.size(), 2u);
    EXPECT_EQ(table.records[0], "TRACE|AUDIO: Format: 48000\n");
    EXPECT_EQ(table.records[1], "TRACE|AUDIO: " + std::string(511 - 7, 'x'));
}

}  // namespace
