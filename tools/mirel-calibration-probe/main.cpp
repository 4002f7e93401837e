// mirel-calibration-probe: the adapter driver's clock calibration on the
// simulated adapter, with the bus captured, so that the capture can be
// judged by another program.
//
//   mirel-calibration-probe PPM OUT.pcap
//       plugs the simulated adapter with its codec clock PPM parts per
//       million off, selects the audio interface, calibrates the audio
//       channel while the bus is written to OUT.pcap (usbmon, link type 220),
//       and prints "result=R offset=O" (R 7: measured, O in ppm).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/jxusbvip/device/testing/iso_channel_rig.h"
#include "platform/clock/clock.h"

namespace {

int Usage(FILE* out, int status) {
    std::fprintf(out, "usage: mirel-calibration-probe PPM OUT.pcap\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Usage(stdout, 0);
    if (argc != 3) return Usage(stderr, 2);
    char* end = nullptr;
    const long ppm = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != 0 || ppm < -10000 || ppm > 10000) {
        std::fprintf(stderr, "mirel-calibration-probe: bad PPM '%s'\n", argv[1]);
        return 2;
    }
    mirel::clock::UseVirtual(0);
    int result = 1;
    {
        IsoChannelRig rig(static_cast<int32_t>(ppm));
        if (!rig.Ready()) {
            std::fprintf(stderr, "mirel-calibration-probe: cannot set up the adapter\n");
        } else if (!rig.bus->StartCapture(argv[2])) {
            std::fprintf(stderr, "mirel-calibration-probe: cannot write %s\n", argv[2]);
        } else {
            LONG offset = 0;
            const LONG r = rig.channel->Calibrate(&offset);
            rig.bus->StopCapture();
            std::printf("result=%ld offset=%ld\n", static_cast<long>(r), static_cast<long>(offset));
            result = r == ISO_CAL_DONE ? 0 : 3;
        }
    }
    mirel::clock::UseReal();
    return result;
}
