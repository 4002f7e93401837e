#include "drivers/jxusbvip/dsp/busy_detector.h"

#include <gtest/gtest.h>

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

}  // namespace
