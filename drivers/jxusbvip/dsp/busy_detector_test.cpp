#include "drivers/jxusbvip/dsp/busy_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr uint32_t kRate = 9600;

struct Segment {
    double hz;  // 0: silence
    double amplitude;
    uint32_t ms;
    double hz2 = 0;  // a second tone of the same amplitude
};

// Feeds the segments in 96-sample blocks; returns the first sample at which
// busy (or the dial tone) was seen after a block, or -1.
struct Detections {
    int64_t busyAt = -1;
    int64_t dialToneAt = -1;
};

Detections Feed(BusyDetector* det, const std::vector<Segment>& segments, int repeat = 1) {
    std::vector<int16_t> signal;
    for (int r = 0; r < repeat; ++r) {
        for (const Segment& s : segments) {
            const uint32_t n = s.ms * kRate / 1000;
            for (uint32_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(signal.size()) / kRate;
                const double v = std::sin(2 * std::numbers::pi * s.hz * t) +
                                 (s.hz2 != 0 ? std::sin(2 * std::numbers::pi * s.hz2 * t) : 0.0);
                signal.push_back(static_cast<int16_t>(std::lround(s.amplitude * v)));
            }
        }
    }
    Detections run;
    for (size_t at = 0; at + 96 <= signal.size(); at += 96) {
        ProcessBusyDetector(det, signal.data() + at, 96);
        if (run.busyAt < 0 && getBusyDetectorBusyState(det)) run.busyAt = at + 96;
        if (run.dialToneAt < 0 && getBusyDetectorDialToneState(det)) run.dialToneAt = at + 96;
    }
    return run;
}

struct Detector {
    Detector() : det(CreateBusyDetector()) {}
    ~Detector() { DestroyBusyDetector(det); }
    BusyDetector* det;
};

TEST(BusyDetector, CadencesAndContinuousTones) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        int repeat;
        int weak;
        int64_t busyFrom, busyTo;  // sample window for busy, -1: never
        int64_t dialFrom, dialTo;
    } cases[] = {
        // 500/500 ms at 425 Hz: busy when the fourth tone ends, about 3.55 s.
        {"busy 425", {{425, 1000, 500}, {0, 0, 500}}, 10, 0, 33600, 34800, -1, -1},
        // 250/250 ms at 480+620 Hz: both tones lie in the band.
        {"busy 480+620", {{480, 1000, 250, 620}, {0, 0, 250}}, 20, 0, 16800, 18000, -1, -1},
        // A steady tone: the dial tone 57600 samples after it is recognised.
        {"dial tone", {{425, 1000, 8000}}, 1, 0, -1, -1, 57600, 57600 + 1200},
        // 1 kHz, whatever its level, is never a tone.
        {"1 kHz", {{1000, 20000, 500}, {0, 0, 500}}, 10, 0, -1, -1, -1, -1},
        // Amplitude 200 (mean square 20000): only with the weak-line threshold.
        {"weak strong", {{425, 200, 500}, {0, 0, 500}}, 10, 0, -1, -1, -1, -1},
        {"weak weak", {{425, 200, 500}, {0, 0, 500}}, 10, 1, 33600, 34800, -1, -1},
        // A 900 ms tone among 500 ms ones restarts the count.
        {"900 ms",
         {{425, 1000, 500},
          {0, 0, 500},
          {425, 1000, 500},
          {0, 0, 500},
          {425, 1000, 900},
          {0, 0, 500},
          {425, 1000, 500},
          {0, 0, 500},
          {425, 1000, 500},
          {0, 0, 500}},
         1,
         0,
         -1,
         -1,
         -1,
         -1},
    };
    for (const Case& c : cases) {
        Detector d;
        ASSERT_NE(d.det, nullptr);
        setBusyDetectorEnergyThresh(d.det, c.weak);
        const Detections run = Feed(d.det, c.segments, c.repeat);
        if (c.busyFrom < 0) {
            EXPECT_EQ(run.busyAt, -1) << c.name;
        } else {
            EXPECT_GE(run.busyAt, c.busyFrom) << c.name;
            EXPECT_LE(run.busyAt, c.busyTo) << c.name;
        }
        if (c.dialFrom < 0) {
            EXPECT_EQ(run.dialToneAt, -1) << c.name;
        } else {
            EXPECT_GE(run.dialToneAt, c.dialFrom) << c.name;
            EXPECT_LE(run.dialToneAt, c.dialTo) << c.name;
        }
    }
}

TEST(BusyDetector, ResetStartsFromSilence) {
    Detector d;
    Feed(d.det, {{425, 1000, 500}, {0, 0, 500}}, 5);
    EXPECT_EQ(getBusyDetectorBusyState(d.det), 1);
    ResetBusyDetector(d.det);
    EXPECT_EQ(getBusyDetectorBusyState(d.det), 0);
    EXPECT_EQ(d.det->inSilence, 1);
    EXPECT_EQ(d.det->cadences, 0);
    EXPECT_EQ(d.det->energyRatio, 0.0f);
    // Digital silence leaves the ratio alone (nothing to divide by).
    Feed(d.det, {{0, 0, 1000}});
    EXPECT_EQ(d.det->energyRatio, 0.0f);
    EXPECT_EQ(d.det->toneOn, 0);
}

// The filters and energies of one sample at a time, as the detector defines
// them: every sum in the order written.
struct DirectForm {
    float x[6] = {}, y[6] = {};  // newest first
    float dcX1 = 0, dcX2 = 0, dcY1 = 0, dcY2 = 0;
    float fullEnergy = 0, bandEnergy = 0, energyRatio = 0;

    void Sample(const BusyDetector* det, int16_t in) {
        const float* b = det->bpB;
        const float* a = det->bpA;
        const float s = det->smoothing;
        const float v = in;
        float band = b[0] * v + b[1] * x[0] + b[2] * x[1] + b[3] * x[2] + b[4] * x[3] +
                     b[5] * x[4] + b[6] * x[5];
        band -= a[6] * y[5] + a[5] * y[4] + a[4] * y[3] + a[3] * y[2] + a[2] * y[1];
        band -= a[1] * y[0];
        for (int k = 5; k > 0; --k) x[k] = x[k - 1], y[k] = y[k - 1];
        x[0] = v, y[0] = band;
        const float full = v - 2.0f * dcX1 + dcX2 + 1.98f * dcY1 - 0.9801f * dcY2;
        dcX2 = dcX1, dcX1 = v, dcY2 = dcY1, dcY1 = full;
        fullEnergy = s * fullEnergy + (1.0f - s) * full * full;
        bandEnergy = s * bandEnergy + (1.0f - s) * band * band;
        if (bandEnergy > 0.0f) {
            energyRatio = s * energyRatio + (1.0f - s) * (fullEnergy / bandEnergy);
        }
    }
};

TEST(BusyDetector, BlocksOfAnySizeGiveTheDirectFormsValues) {
    // Busy cadences with line noise: tones, segments and their ends.
    std::vector<int16_t> signal;
    uint32_t noise = 1;
    for (int r = 0; r < 8; ++r) {
        for (int i = 0; i < 4800; ++i) {
            noise = noise * 1103515245u + 12345u;
            const double tone =
                (i < 2400) ? 1500 * std::sin(2 * std::numbers::pi * 425 * i / kRate) : 0;
            signal.push_back(
                static_cast<int16_t>(tone + static_cast<int>(noise >> 16) % 401 - 200));
        }
    }
    Detector one;  // one sample at a time: the reference for the segments
    for (const int16_t v : signal) ProcessBusyDetector(one.det, &v, 1);
    ASSERT_EQ(getBusyDetectorBusyState(one.det), 1);
    for (const uint16_t block : {uint16_t{3}, uint16_t{96}, uint16_t{128}, uint16_t{300}}) {
        SCOPED_TRACE(block);
        Detector d;
        DirectForm direct;
        for (size_t at = 0; at < signal.size(); at += block) {
            const uint16_t n = static_cast<uint16_t>(std::min<size_t>(block, signal.size() - at));
            ProcessBusyDetector(d.det, signal.data() + at, n);
            for (uint16_t i = 0; i < n; ++i) direct.Sample(d.det, signal[at + i]);
            ASSERT_EQ(d.det->fullEnergy, direct.fullEnergy) << "at " << at;
            ASSERT_EQ(d.det->bandEnergy, direct.bandEnergy) << "at " << at;
            ASSERT_EQ(d.det->energyRatio, direct.energyRatio) << "at " << at;
            for (int k = 0; k < 6; ++k) ASSERT_EQ(d.det->bpY[k], direct.y[k]) << "at " << at;
            ASSERT_EQ(d.det->dcY1, direct.dcY1) << "at " << at;
        }
        EXPECT_EQ(d.det->segmentLength, one.det->segmentLength);
        EXPECT_EQ(d.det->cadences, one.det->cadences);
        EXPECT_EQ(d.det->lastOnLength, one.det->lastOnLength);
        EXPECT_EQ(d.det->lastOffLength, one.det->lastOffLength);
        EXPECT_EQ(d.det->inSilence, one.det->inSilence);
        EXPECT_EQ(d.det->busy, one.det->busy);
    }
}

}  // namespace
