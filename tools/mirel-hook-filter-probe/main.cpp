// mirel-hook-filter-probe: runs the off-hook-during-ring detector on raw
// 16-bit little-endian samples at 9600 Hz, in 96-sample blocks, and writes
// the samples as its input filter left them (the detector filters its block
// in place), so that an independent filter can judge them.
//
//   mirel-hook-filter-probe IN.s16 OUT.s16
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"
#include "platform/win32/bounded_read.h"
#include "protocol/le.h"

int main(int argc, char** argv) {
    const char* usage = "usage: mirel-hook-filter-probe IN.s16 OUT.s16\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    // At most an hour at 9600 Hz and more: an input without an end is refused.
    constexpr size_t kMaxSamplesFile = size_t{64} << 20;
    std::string bytes;
    const std::string problem = mirel::win32::ReadFileProblem(
        mirel::win32::ReadFileAtMost(argv[1], kMaxSamplesFile, &bytes), argv[1], kMaxSamplesFile,
        "signal it filters");
    if (!problem.empty()) {
        std::fprintf(stderr, "mirel-hook-filter-probe: %s\n", problem.c_str());
        return 1;
    }
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(
            mirel::le::Get16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
    g_DspTraceLevel = -1;
    SwOffHookOnRingDet detector(9600);
    constexpr size_t kBlock = 96;
    for (size_t at = 0; at < samples.size(); at += kBlock) {
        const size_t n = samples.size() - at < kBlock ? samples.size() - at : kBlock;
        detector.Process(samples.data() + at, static_cast<ULONG>(n));
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "mirel-hook-filter-probe: cannot write %s\n", argv[2]);
        return 1;
    }
    for (int16_t s : samples) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(s & 0xFF),
                                  static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF)};
        std::fwrite(bytes, 1, 2, out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
