#include "platform/dsound/endpoint_back_end.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/dsound/audio_endpoint_client.h"
#include "platform/dsound/half_band_resampler.h"
#include "platform/dsound/stream_buffer.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"

namespace {

namespace fs = std::filesystem;
namespace p = mirel::protocol;
using mirel::dsound::EndpointBackEnd;
using mirel::dsound::HalfBandResampler;
using mirel::dsound::PcmFormat;
using mirel::dsound::StreamBuffer;

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> Tone(double hz, double rate, size_t n, double amplitude) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / rate)));
    return out;
}

// The amplitude of the hz component (Goertzel), skipping the first skip
// samples (the filter's start).
double Amplitude(const std::vector<int16_t>& x, double hz, double rate, size_t skip) {
    const double w = 2 * kPi * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = skip; i < x.size(); ++i) {
        const double s = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / static_cast<double>(x.size() - skip);
}

double Db(double ratio) {
    return 20 * std::log10(ratio);
}

// Tones well inside the band pass at their level; tones that would fold
// over the lower rate's band edge (down) or images above it (up) are gone.
TEST(HalfBandResampler, PassesTheBandAndRemovesAliasesAndImages) {
    constexpr size_t kSkip = 64;
    for (double hz : {300.0, 1000.0, 3000.0}) {
        HalfBandResampler down;
        const auto in = Tone(hz, 16000, 16000, 10000);
        std::vector<int16_t> out(in.size() / 2);
        // In pieces of odd length: the odd sample waits for the next call.
        size_t made = 0;
        for (size_t at = 0; at < in.size(); at += 333)
            made +=
                down.Down(in.data() + at, std::min<size_t>(333, in.size() - at), out.data() + made);
        ASSERT_EQ(made, out.size());
        EXPECT_NEAR(Db(Amplitude(out, hz, 8000, kSkip) / 10000), 0, 0.5) << hz;
    }
    for (double hz : {5000.0, 6000.0, 7000.0}) {
        HalfBandResampler down;
        const auto in = Tone(hz, 16000, 16000, 10000);
        std::vector<int16_t> out(in.size() / 2);
        down.Down(in.data(), in.size(), out.data());
        EXPECT_LT(Db(Amplitude(out, 8000 - hz, 8000, kSkip) / 10000), -40) << hz;
    }
    for (double hz : {300.0, 1000.0, 3000.0}) {
        HalfBandResampler up;
        const auto in = Tone(hz, 8000, 8000, 10000);
        std::vector<int16_t> out(2 * in.size());
        up.Up(in.data(), in.size(), out.data());
        EXPECT_NEAR(Db(Amplitude(out, hz, 16000, kSkip) / 10000), 0, 0.5) << hz;
        EXPECT_LT(Db(Amplitude(out, 8000 - hz, 16000, kSkip) / 10000), -40) << hz;
    }
}

// A stand-in for vadov's endpoint of one filter: answers OPEN and STATE
// with 0 and keeps what the client sent.
class FakeEndpoint {
  public:
    explicit FakeEndpoint(const std::string& path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listen_, 1), 0);
        EXPECT_TRUE(mirel::testing::BoundSocketWaits(listen_));
    }
    ~FakeEndpoint() {
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    // Accepts the stream and answers its OPEN and STATE.
    void Serve() {
        conn_ = accept(listen_, nullptr, nullptr);
        ASSERT_GE(conn_, 0);
        ASSERT_TRUE(mirel::testing::BoundSocketWaits(conn_));
        for (uint32_t kind : {p::kAudioRecordOpen, p::kAudioRecordState}) {
            std::vector<uint8_t> data;
            ASSERT_EQ(Read(data), kind);
            if (kind == p::kAudioRecordOpen) {
                ASSERT_TRUE(p::AudioOpenDecode(data.data(), data.size(), open));
            }
            uint8_t zero[4] = {};
            Send(kind, zero, 4);
        }
    }
    uint32_t Read(std::vector<uint8_t>& data) {
        uint8_t head[p::kAudioRecordHeaderSize];
        if (!ReadAll(head, sizeof head)) return 0;
        p::AudioRecordHeader h{};
        p::AudioRecordHeaderDecode(head, sizeof head, h);
        data.resize(h.length);
        return h.length == 0 || ReadAll(data.data(), h.length) ? h.kind : 0;
    }
    void Send(uint32_t kind, const void* data, uint32_t length) {
        uint8_t head[p::kAudioRecordHeaderSize];
        p::AudioRecordHeaderEncode({kind, length}, head);
        ASSERT_EQ(write(conn_, head, sizeof head), static_cast<ssize_t>(sizeof head));
        ASSERT_EQ(write(conn_, data, length), static_cast<ssize_t>(length));
    }
    void Moved(uint32_t bytes) {
        uint8_t moved[p::kAudioMovedSize];
        mirel::le::Put32(moved, bytes);
        mirel::le::Put32(moved + 4, 0);
        Send(p::kAudioRecordMoved, moved, sizeof moved);
    }
    // A record's header alone (a length the client must refuse).
    void SendHeader(uint32_t kind, uint32_t length) {
        uint8_t head[p::kAudioRecordHeaderSize];
        p::AudioRecordHeaderEncode({kind, length}, head);
        ASSERT_EQ(write(conn_, head, sizeof head), static_cast<ssize_t>(sizeof head));
    }
    // Whether the client has closed its side (looked at without waiting).
    bool ClientClosed() {
        uint8_t b;
        return recv(conn_, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    // The stream ends as when vadov closes it.
    void Hang() { shutdown(conn_, SHUT_RDWR); }

    p::AudioOpenRequest open{};

  private:
    bool ReadAll(uint8_t* b, size_t n) {
        while (n > 0) {
            const ssize_t got = read(conn_, b, n);
            if (got <= 0) return false;
            b += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int listen_ = -1;
    int conn_ = -1;
};

class EndpointBackEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("endpoint_back_end_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        pipe_env_.emplace("MIREL_PIPE_DIR", dir_.string());
    }
    void TearDown() override {
        mirel::clock::UseReal();
        pipe_env_.reset();
        fs::remove_all(dir_);
    }
    std::string Socket() const { return (dir_ / "VoIPAudio.Wave2").string(); }
    static PcmFormat Pcm(uint32_t rate) { return PcmFormat{rate, 1, 16, 2, 2 * rate}; }
    fs::path dir_;
    std::optional<mirel::win32::testing::ScopedEnv> pipe_env_;
};

// The IVR's capture at 8000 Hz hears the stream's 16000 Hz capture, halved:
// nothing before the stream's PCM, then the tone at its level.
TEST_F(EndpointBackEndTest, CaptureOpensTheStreamAt16000AndHalvesItsRate) {
    EndpointBackEnd back("Wave2", true);
    FakeEndpoint endpoint(Socket());  // ends first: the back end's thread then leaves
    std::thread server([&] { endpoint.Serve(); });
    ASSERT_TRUE(back.Attach(Pcm(8000)));
    server.join();
    EXPECT_EQ(endpoint.open.direction, p::kAudioCapture);
    EXPECT_EQ(endpoint.open.rate, 16000u);
    EXPECT_EQ(endpoint.open.channels, 1u);
    EXPECT_EQ(endpoint.open.bits, 16u);
    // A second buffer of the same format shares the stream; another is refused.
    EXPECT_TRUE(back.Attach(Pcm(8000)));
    EXPECT_FALSE(back.Attach(Pcm(16000)));

    uint8_t out[160];
    EXPECT_EQ(back.Capture(out, sizeof out), 0u) << "nothing before the stream's PCM";
    const auto tone = Tone(1000, 16000, 8000, 8000);  // 500 ms in 10 ms passes
    for (size_t at = 0; at < tone.size(); at += 160) {
        endpoint.Send(p::kAudioRecordPcm, tone.data() + at, 320);
        endpoint.Moved(320);
    }
    ASSERT_TRUE(
        mirel::testing::WaitUntil("the tone buffered", [&] { return back.Buffered() >= 8000; }));
    std::vector<int16_t> heard(4000);
    for (size_t at = 0; at < heard.size(); at += 80)
        ASSERT_EQ(back.Capture(reinterpret_cast<uint8_t*>(heard.data() + at), 160), 160u);
    EXPECT_NEAR(Db(Amplitude(heard, 1000, 8000, 64) / 8000), 0, 0.5);
    EXPECT_EQ(back.Dropped(), 0u);
    endpoint.Hang();
}

// What the IVR plays at 8000 Hz reaches the stream at 16000 Hz, doubled,
// as PCM records paced by the stream's MOVED records.
TEST_F(EndpointBackEndTest, RenderDoublesTheRateIntoTheStream) {
    EndpointBackEnd back("Wave2", false);
    FakeEndpoint endpoint(Socket());  // ends first: the back end's thread then leaves
    std::thread server([&] { endpoint.Serve(); });
    ASSERT_TRUE(back.Attach(Pcm(8000)));
    server.join();
    EXPECT_EQ(endpoint.open.direction, p::kAudioRender);
    EXPECT_EQ(endpoint.open.rate, 16000u);
    const auto tone = Tone(1000, 8000, 4000, 8000);
    for (size_t at = 0; at < tone.size(); at += 80)
        back.Render(reinterpret_cast<const uint8_t*>(tone.data() + at), 160);
    endpoint.Moved(0);
    std::vector<int16_t> stream;
    while (stream.size() < 2 * tone.size()) {
        std::vector<uint8_t> data;
        ASSERT_EQ(endpoint.Read(data), p::kAudioRecordPcm);
        const size_t n = data.size() / 2;
        stream.resize(stream.size() + n);
        std::memcpy(stream.data() + stream.size() - n, data.data(), 2 * n);
        endpoint.Moved(static_cast<uint32_t>(data.size()));
    }
    ASSERT_EQ(stream.size(), 2 * tone.size());
    EXPECT_NEAR(Db(Amplitude(stream, 1000, 16000, 64) / 8000), 0, 0.5);
    EXPECT_LT(Db(Amplitude(stream, 7000, 16000, 64) / 8000), -40);
    endpoint.Hang();
}

// The endpoint's records stop for 2 s (vadov or the back end's thread held
// up): the playing buffer's cursor stops where the back end's ring is full,
// and once the records come again it goes on from there at the clock's
// pace. The stream receives every byte the buffer held, in order.
TEST_F(EndpointBackEndTest, AHeldUpEndpointHoldsTheCursorAndLosesNothing) {
    constexpr int64_t k10Ms = 10'000'000;
    constexpr uint32_t kPass = 320;  // bytes of 10 ms at 16000 Hz
    mirel::clock::UseVirtual();
    auto back = std::make_shared<EndpointBackEnd>("Wave2", false);
    FakeEndpoint endpoint(Socket());  // ends first: the back end's thread then leaves
    std::thread server([&] { endpoint.Serve(); });
    ASSERT_TRUE(back->Attach(Pcm(16000)));
    server.join();
    // The back end's thread has looked at its empty ring and waits for the
    // stream; from here on it moves bytes only when a record comes.
    ASSERT_TRUE(mirel::testing::WaitUntil("the back end's wait for the stream",
                                          [&] { return back->Waits() > 0; }));
    // 3 s counting its samples, played once (a 16000 Hz buffer passes as it is).
    StreamBuffer buffer(false, 96000, Pcm(16000), back);
    void* part = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(buffer.Lock(0, buffer.Size(), &part, &size, nullptr, nullptr));
    auto* ramp = static_cast<uint16_t*>(part);
    for (uint32_t i = 0; i < size / 2; ++i) ramp[i] = static_cast<uint16_t>(i);
    buffer.Start(false);

    for (int i = 0; i < 200; ++i) mirel::clock::Advance(k10Ms);
    ASSERT_EQ(buffer.Cursor(), mirel::dsound::ByteRing::kSize) << "held where the ring filled";

    // The records come again, one per pass; each wakes the back end's
    // thread, which sends all its ring holds.
    std::vector<uint16_t> heard;
    uint32_t last = buffer.Cursor();
    for (;;) {
        endpoint.Moved(kPass);
        const uint32_t passed = buffer.IsRunning() ? buffer.Cursor() : buffer.Size();
        while (2 * heard.size() < passed) {
            std::vector<uint8_t> data;
            ASSERT_EQ(endpoint.Read(data), p::kAudioRecordPcm);
            const size_t n = data.size() / 2;
            heard.resize(heard.size() + n);
            std::memcpy(heard.data() + heard.size() - n, data.data(), 2 * n);
        }
        if (!buffer.IsRunning()) break;
        mirel::clock::Advance(k10Ms);
        if (buffer.IsRunning()) {
            ASSERT_EQ(buffer.Cursor(), last + kPass) << "at the clock's pace";
            last = buffer.Cursor();
        }
    }
    ASSERT_EQ(2 * heard.size(), buffer.Size());
    for (uint32_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<uint16_t>(i)) << i;
    EXPECT_EQ(back->Dropped(), 0u);
    endpoint.Hang();
}

// The stream's capture stops for 300 ms (vadov held up; its frames then run
// back to back): the capture buffer's cursor waits where the audio stopped
// and, once the late audio is there, takes it at once. The buffer holds
// every sample in order, without a hole of silence.
TEST_F(EndpointBackEndTest, CaptureHeldUpWaitsAndCatchesUpWithoutAHole) {
    constexpr int64_t k10Ms = 10'000'000;
    constexpr uint32_t kPass = 320;  // bytes of 10 ms at 16000 Hz
    mirel::clock::UseVirtual();
    auto back = std::make_shared<EndpointBackEnd>("Wave2", true);
    FakeEndpoint endpoint(Socket());  // ends first: the back end's thread then leaves
    std::thread server([&] { endpoint.Serve(); });
    ASSERT_TRUE(back->Attach(Pcm(16000)));
    server.join();
    uint16_t next = 0;
    // passes of the stream's ramp, then waits (bounded, while the
    // connection lives) until the back end's ring holds them.
    auto send = [&](int passes) {
        const uint32_t want = back->Buffered() + passes * kPass;
        for (int i = 0; i < passes; ++i) {
            uint16_t pcm[kPass / 2];
            for (uint16_t& s : pcm) s = next++;
            endpoint.Send(p::kAudioRecordPcm, pcm, kPass);
            endpoint.Moved(kPass);
        }
        mirel::testing::WaitUntil(
            "the ramp in the back end's ring",
            [&] { return back->Buffered() >= want || back->Failed(); }, std::chrono::seconds(30));
        return back->Buffered() == want;
    };
    StreamBuffer buffer(true, 32000, Pcm(16000), back);
    buffer.Start(true);
    ASSERT_TRUE(send(10));
    for (int i = 0; i < 10; ++i) mirel::clock::Advance(k10Ms);
    ASSERT_EQ(buffer.Cursor(), 10 * kPass);
    for (int i = 0; i < 30; ++i) mirel::clock::Advance(k10Ms);
    ASSERT_EQ(buffer.Cursor(), 10 * kPass) << "the cursor waits for the stream's audio";
    ASSERT_TRUE(send(30));
    mirel::clock::Advance(k10Ms);
    ASSERT_EQ(buffer.Cursor(), 40 * kPass) << "the late audio taken at once";
    ASSERT_TRUE(send(1));
    mirel::clock::Advance(k10Ms);
    ASSERT_EQ(buffer.Cursor(), 41 * kPass) << "then as the audio comes";
    void* part = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(buffer.Lock(0, 41 * kPass, &part, &size, nullptr, nullptr));
    const auto* heard = static_cast<const uint16_t*>(part);
    for (uint32_t i = 0; i < size / 2; ++i) ASSERT_EQ(heard[i], static_cast<uint16_t>(i)) << i;
    endpoint.Hang();
}

// A record that breaks the rules (longer than any PCM record) ends the
// back end's thread in either direction: the back end closes the
// connection, so vadov ends the stream instead of serving one nobody reads
// or writes, and no new buffer attaches to it.
TEST_F(EndpointBackEndTest, ARecordThatBreaksTheRulesClosesTheConnection) {
    for (const bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        EndpointBackEnd back("Wave2", capture);
        FakeEndpoint endpoint(Socket());  // ends first: the back end's thread then leaves
        std::thread server([&] { endpoint.Serve(); });
        ASSERT_TRUE(back.Attach(Pcm(8000)));
        server.join();
        EXPECT_FALSE(endpoint.ClientClosed());
        endpoint.SendHeader(p::kAudioRecordPcm, p::kAudioPcmMax + 1);
        ASSERT_TRUE(
            mirel::testing::WaitUntil("the back end's failure", [&] { return back.Failed(); }));
        EXPECT_TRUE(endpoint.ClientClosed());
        EXPECT_FALSE(back.Attach(Pcm(8000)));
        fs::remove(Socket());
    }
}

// Without the endpoint, or for a format the driver does not take, no
// buffer is made.
TEST_F(EndpointBackEndTest, RefusesWithoutTheEndpointAndOtherFormats) {
    EndpointBackEnd missing("Wave2", true);
    EXPECT_FALSE(missing.Attach(Pcm(8000)));
    FakeEndpoint endpoint(Socket());
    EndpointBackEnd back("Wave2", true);
    EXPECT_FALSE(back.Attach(Pcm(11025)));
    EXPECT_FALSE(back.Attach(PcmFormat{8000, 2, 16, 4, 32000}));
}

// A program's play asked to stop (the scenario runner at the end of a file)
// ends at the endpoint's next record, with no more of the file sent than the
// first look-ahead.
TEST_F(EndpointBackEndTest, APlayEndsWhenAskedToStop) {
    FakeEndpoint endpoint(Socket());
    std::thread server([&] { endpoint.Serve(); });
    CAudioEndpointClient client;
    ASSERT_TRUE(client.Connect("Wave2"));
    uint32_t status = 1;
    ASSERT_TRUE(client.Open(p::kAudioRender, 8000, 1, 16, &status));
    ASSERT_TRUE(client.SetState(3));
    server.join();
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    const std::vector<uint8_t> minute(60 * 16000);
    bool played = true;
    std::thread player([&] {
        played = client.Play(minute.data(), minute.size(), &stop);
        ended = true;
    });
    size_t sent = 0;
    std::vector<uint8_t> data;
    while (sent < CAudioEndpointClient::kPlayAhead) {
        const uint32_t kind = endpoint.Read(data);
        ASSERT_NE(kind, 0u);
        if (kind == p::kAudioRecordPcm) sent += data.size();
    }
    stop = true;
    endpoint.Moved(320);
    EXPECT_TRUE(mirel::testing::WaitUntil(
        "the play's end", [&] { return ended.load(); }, std::chrono::seconds(30)));
    endpoint.Hang();  // a play that did not stop ends with the connection
    player.join();
    EXPECT_FALSE(played);
    EXPECT_EQ(sent, CAudioEndpointClient::kPlayAhead);
}

}  // namespace
