// The line's hybrid as the adapter sees it at 9600 samples per second: what
// the codec plays towards the line comes back into what it captures, through
// an echo path (a pure delay, or one of the ITU-T G.168 test echo paths
// d2-d9 behind a bulk delay) scaled to an echo return loss; beside the echo
// the capture carries the caller at the far end and the line's noise.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mirel::sim {

class LineHybrid {
  public:
    static constexpr uint32_t kRate = 9600;
    static constexpr uint32_t kMaxDelay = 9600;  // samples of bulk delay (1 s)

    // The echo path: model "delay" (one tap) or "d2" ... "d9" (the G.168
    // impulse responses, made at 8000 Hz, resampled to 9600 Hz), erlDb the
    // echo return loss (white far-end power over echo power, 0..60 dB),
    // delay the samples before the path's response starts. False with the
    // reason for an unknown model or a value out of range; the path stays.
    bool SetEcho(const std::string& model, double erlDb, uint32_t delay, std::string& error);
    void EchoOff();
    bool EchoOn() const { return !taps_.empty(); }
    // The path's impulse response at 9600 Hz after its bulk delay.
    const std::vector<double>& Taps() const { return taps_; }
    uint32_t Delay() const { return delay_; }

    // Gaussian noise of this RMS on the line (0: none); the same each run.
    void SetNoise(double rms);
    // The caller at the far end: these samples (9600 Hz) once, then silence.
    void SetCaller(std::vector<int16_t> samples);
    // The caller as a steady tone of hz at peak level (hz 0: silent).
    void SetCallerTone(double hz, int16_t level);
    // The far end's call-progress tone: hz (and hz2 unless 0, each at peak
    // level) switched onMs on and offMs off from now (offMs 0: steady).
    void SetCallerTones(double hz, double hz2, int16_t level, uint32_t onMs, uint32_t offMs);
    // Harmonic distortion of the hybrid: what is played, as u of full scale,
    // passes u + h2 u^2 + h3 u^3 before the echo path (0, 0: none).
    void SetDistortion(double h2, double h3);

    // One block: played holds the n samples the codec sends to the line
    // (silence when the line is not connected), capture the n samples the
    // codec takes in; echo, caller and noise are added to capture
    // (saturating). echoOut, when given, receives the echo alone.
    void Process(const int16_t* played, int16_t* capture, uint32_t n, int16_t* echoOut = nullptr);

  private:
    std::vector<double> taps_;
    uint32_t delay_ = 0;
    std::vector<int16_t> ring_;  // the last delay_ + taps_.size() played samples
    size_t ringPos_ = 0;
    double noiseRms_ = 0;
    std::mt19937 noiseGen_{12345};
    std::normal_distribution<double> normal_{0.0, 1.0};
    std::vector<int16_t> caller_;
    size_t callerPos_ = 0;
    double toneHz_ = 0;
    double toneHz2_ = 0;
    double toneLevel_ = 0;
    uint64_t tonePos_ = 0;
    uint64_t toneOn_ = 0;      // samples on in each cadence, 0: steady
    uint64_t tonePeriod_ = 0;  // samples of on and off
    double h2_ = 0;
    double h3_ = 0;
};

// The codec between its two hybrids. On the line side (onLine) what it plays
// goes onto the line and the line's hybrid returns it into the capture, with
// the far end and the line's noise; on the telephone side the telephone
// port's hybrid returns it. capture holds what the codec takes in besides
// (the telephone's mouth); toLine (when given) receives what went onto the
// line (silence on the telephone side), echo (when given) the echo alone.
void PlayThroughHybrids(LineHybrid& line, LineHybrid& phone, bool onLine, const int16_t* played,
                        int16_t* capture, uint32_t n, int16_t* toLine = nullptr,
                        int16_t* echo = nullptr);

}  // namespace mirel::sim
