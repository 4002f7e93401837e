// The audio endpoints over the virtual audio driver on the adapter driver's
// child device, the simulated adapter on the bus, on the virtual clock: streams opened, run, fed
// and read through a plain socket connection as another process makes one.
#include "host/audio_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/pipe_test_util.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "platform/clock/clock.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"

namespace mirel::host {
namespace {

namespace p = mirel::protocol;

constexpr int64_t kMs = 1'000'000;

struct Record {
    uint32_t kind = 0;  // 0: the connection ended
    std::vector<uint8_t> data;
    uint32_t Word(size_t i) const { return le::Get32(data.data() + 4 * i); }
};

// A client connection of one stream on the endpoint's socket.
class Client {
  public:
    Client(const std::string& dir, const char* filter) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir + "/VoIPAudio." + filter;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // A record that never comes fails the case instead of holding it.
        const timeval bound{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    bool Send(uint32_t kind, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes(p::kAudioRecordHeaderSize);
        p::AudioRecordHeaderEncode({kind, static_cast<uint32_t>(data.size())}, bytes.data());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return SendBytes(bytes);
    }
    bool SendBytes(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    Record Next() {
        Record r;
        uint8_t head[p::kAudioRecordHeaderSize];
        p::AudioRecordHeader h{};
        if (!ReadAll(head, sizeof head) || !p::AudioRecordHeaderDecode(head, sizeof head, h))
            return r;
        r.data.resize(h.length);
        if (h.length > 0 && !ReadAll(r.data.data(), h.length)) return r;
        r.kind = h.kind;
        return r;
    }
    // Sends a request and returns its answer's status, counting the records
    // that came before it; 0xDEAD when the connection ended.
    uint32_t Ask(uint32_t kind, const std::vector<uint8_t>& data) {
        if (!Send(kind, data)) return 0xDEAD;
        for (Record r = Next(); r.kind != 0; r = Next()) {
            if (r.kind == kind) return r.Word(0);
            Count(r);
        }
        return 0xDEAD;
    }
    uint32_t Open(uint32_t direction, uint32_t rate, uint32_t channels = 1, uint32_t bits = 16) {
        std::vector<uint8_t> data(p::kAudioOpenRequestSize);
        p::AudioOpenEncode({direction, rate, channels, bits}, data.data());
        return Ask(p::kAudioRecordOpen, data);
    }
    uint32_t State(uint32_t state) {
        std::vector<uint8_t> data(4);
        le::Put32(data.data(), state);
        return Ask(p::kAudioRecordState, data);
    }
    // Reads until the next MOVED record (counting it and what came before).
    bool UntilMoved() {
        for (Record r = Next(); r.kind != 0; r = Next()) {
            Count(r);
            if (r.kind == p::kAudioRecordMoved) return true;
        }
        return false;
    }
    void Count(const Record& r) {
        if (r.kind == p::kAudioRecordMoved) {
            moved.push_back(r.Word(0));
            lost.push_back(r.Word(1));
        } else if (r.kind == p::kAudioRecordPcm) {
            pcm.insert(pcm.end(), r.data.begin(), r.data.end());
        }
    }
    static uint64_t Sum(const std::vector<uint32_t>& v) {
        uint64_t sum = 0;
        for (uint32_t m : v) sum += m;
        return sum;
    }

    std::vector<uint32_t> moved;
    std::vector<uint32_t> lost;
    std::vector<uint8_t> pcm;

  private:
    bool ReadAll(uint8_t* b, size_t n) {
        while (n > 0) {
            const ssize_t got = recv(fd_, b, n, 0);
            if (got <= 0) return false;
            b += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
};

class AudioEndpointTest : public PipeDirFixture {
  protected:
    void SetUp() override {
        PipeDirFixture::SetUp();
        // The endpoints' listeners come up on the real clock; the ticks then
        // move only when the test says.
        ASSERT_TRUE(wave1_.Start());
        ASSERT_TRUE(wave2_.Start());
        mirel::clock::UseVirtual();
        ASSERT_EQ(JxvadInstall(&jxvad_), STATUS_SUCCESS);
        ASSERT_TRUE(WriteShippedChannelOption());
        std::string error;
        ASSERT_TRUE(adapter_.Start(error)) << error;
    }
    void TearDown() override {
        wave1_.Stop();
        wave2_.Stop();
        adapter_.Stop();
        if (jxvad_ != nullptr) JxvadUninstall(jxvad_);
        mirel::clock::UseReal();
        PipeDirFixture::TearDown();
    }
    // Runs the virtual clock a millisecond at a time up to the driver's next
    // tick (one every 6 ms; false when none came within a second).
    bool Tick() {
        const uint64_t ticks = adapter_.Ticks();
        for (int ms = 0; ms < 1000; ++ms) {
            mirel::clock::Advance(kMs);
            if (adapter_.Ticks() != ticks) return true;
        }
        return false;
    }

    registry::TempRegistry registry_;
    PDRIVER_OBJECT jxvad_ = nullptr;
    UsbAdapterHost adapter_;
    AudioEndpoint wave1_{u"Wave1", "VoIPAudio\\Wave1"};
    AudioEndpoint wave2_{u"Wave2", "VoIPAudio\\Wave2"};
};

// The adapter pulled out and put back (vadov's world): its child audio
// device, the virtual audio driver on it and the endpoints' streams come
// back with it (the driver's trace once kept the old adapter's table).
TEST_F(AudioEndpointTest, TheAudioDeviceComesBackWithTheAdapter) {
    std::string error;
    ASSERT_TRUE(adapter_.Unplug(error)) << error;
    {
        Client client(dir_, "Wave1");
        ASSERT_TRUE(client.Connected());
        EXPECT_NE(client.Open(p::kAudioRender, 48000, 1, 16), 0u);
    }
    ASSERT_TRUE(adapter_.Plug(error)) << error;
    Client client(dir_, "Wave1");
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Open(p::kAudioRender, 48000, 1, 16), 0u);
}

TEST_F(AudioEndpointTest, OpensWhatTheDriverTakesAndRefusesTheRest) {
    struct Case {
        const char* what;
        uint32_t direction, rate, channels, bits;
        bool opens;
    };
    const Case cases[] = {
        {"44100 Hz", p::kAudioRender, 44100, 1, 16, false},
        {"stereo", p::kAudioRender, 48000, 2, 16, false},
        {"no such direction", 2, 48000, 1, 16, false},
        {"12 bits", p::kAudioCapture, 16000, 1, 12, false},
        {"65537 channels", p::kAudioCapture, 16000, 65537, 16, false},
        {"render 48000", p::kAudioRender, 48000, 1, 16, true},
        {"capture 16000", p::kAudioCapture, 16000, 1, 16, true},
    };
    for (const Case& c : cases) {
        Client client(dir_, "Wave1");
        ASSERT_TRUE(client.Connected()) << c.what;
        const uint32_t status = client.Open(c.direction, c.rate, c.channels, c.bits);
        EXPECT_EQ(status == 0, c.opens) << c.what << " " << std::hex << status;
        if (!c.opens) {
            EXPECT_NE(status, 0xDEADu) << c.what;         // answered, then
            EXPECT_EQ(client.Next().kind, 0u) << c.what;  // the connection ends
        }
    }
    // One stream per direction and filter; the stream closes before its
    // connection ends (here for a record breaking the rules).
    Client first(dir_, "Wave2");
    Client second(dir_, "Wave2");
    EXPECT_EQ(first.Open(p::kAudioRender, 48000), 0u);
    EXPECT_NE(second.Open(p::kAudioRender, 48000), 0u);
    ASSERT_TRUE(first.Send(9, {}));
    EXPECT_EQ(first.Next().kind, 0u);
    Client third(dir_, "Wave2");
    EXPECT_EQ(third.Open(p::kAudioRender, 48000), 0u);
}

TEST_F(AudioEndpointTest, RenderAt48000MovesNineHundredSixtyBytesPerTick) {
    Client client(dir_, "Wave1");
    ASSERT_EQ(client.Open(p::kAudioRender, 48000), 0u);
    // Sent before RUN and more than the ring holds: the rest waits for room
    // while the state request passes it.
    ASSERT_TRUE(client.Send(p::kAudioRecordPcm, std::vector<uint8_t>(40000, 0x11)));
    ASSERT_EQ(client.State(3), 0u);
    for (int tick = 0; tick < 45; ++tick) {
        ASSERT_TRUE(Tick()) << adapter_.Health();
        ASSERT_TRUE(client.UntilMoved()) << tick;
        EXPECT_EQ(client.moved.back(), 960u) << tick;
    }
    // 41 ticks had bytes (the last one 640 and 320 of silence), four were silent.
    EXPECT_EQ(Client::Sum(client.moved), 960u * 45);
    EXPECT_EQ(Client::Sum(client.lost), 960u * 45 - 40000);
    // The same figures as the world's health line shows them: moved, lost, queued.
    EXPECT_EQ(wave1_.Figures(), " Wave1.render=43200/3200/0");
    EXPECT_EQ(wave2_.Figures(), "");
    EXPECT_EQ(client.State(0), 0u);
    // Stopped: no passes, no records; a format request is answered.
    std::vector<uint8_t> format(p::kAudioFormatSize);
    le::Put32(format.data(), 16000);
    le::Put32(format.data() + 4, 1);
    le::Put32(format.data() + 8, 16);
    EXPECT_EQ(client.Ask(p::kAudioRecordFormat, format), 0u);
}

TEST_F(AudioEndpointTest, CaptureDeliversEachPassAndRecordsBreakingTheRulesEndTheStream) {
    Client client(dir_, "Wave2");
    ASSERT_EQ(client.Open(p::kAudioCapture, 16000), 0u);
    ASSERT_EQ(client.State(3), 0u);
    for (int tick = 0; tick < 5; ++tick) {
        ASSERT_TRUE(Tick()) << adapter_.Health();
        ASSERT_TRUE(client.UntilMoved()) << tick;
        EXPECT_EQ(client.moved.back(), 320u) << tick;
    }
    ASSERT_EQ(client.pcm.size(), 320u * 5);
    for (uint8_t b : client.pcm) ASSERT_EQ(b, 0);  // no call: silence
    EXPECT_EQ(Client::Sum(client.lost), 0u);
    EXPECT_EQ(wave2_.Figures(), " Wave2.capture=1600/0/0");

    struct Case {
        const char* what;
        bool open_first;
        uint32_t kind;
        uint32_t length;
    };
    const Case cases[] = {
        {"PCM into a capture stream", true, p::kAudioRecordPcm, 320},
        {"a second OPEN", true, p::kAudioRecordOpen, p::kAudioOpenRequestSize},
        {"STATE of 5 bytes", true, p::kAudioRecordState, 5},
        {"kind 9", true, 9, 0},
        {"MOVED from the client", true, p::kAudioRecordMoved, p::kAudioMovedSize},
        {"STATE before OPEN", false, p::kAudioRecordState, 4},
        {"OPEN of 15 bytes", false, p::kAudioRecordOpen, 15},
    };
    for (const Case& c : cases) {
        Client bad(dir_, "Wave1");
        if (c.open_first) {
            ASSERT_EQ(bad.Open(p::kAudioCapture, 16000), 0u) << c.what;
        }
        std::vector<uint8_t> head(p::kAudioRecordHeaderSize);
        p::AudioRecordHeaderEncode({c.kind, c.length}, head.data());
        ASSERT_TRUE(bad.SendBytes(head)) << c.what;
        Record r = bad.Next();
        EXPECT_EQ(r.kind, 0u) << c.what;
    }
}

}  // namespace
}  // namespace mirel::host
