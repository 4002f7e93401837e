// mirel-audio: plays a WAV file into a wave filter of the virtual audio
// device of a running vadov, or records one from it, through the audio
// endpoints (\\.\pipe\VoIPAudio\Wave1 and Wave2, records of
// protocol/audio_endpoint_records.h).
//
//   mirel-audio play Wave1|Wave2 FILE.wav
//   mirel-audio record Wave1|Wave2 FILE.wav rate=R seconds=S
//
// Files are 16-bit mono PCM; the driver takes 16000 and 48000 Hz. A format
// it refuses ends with its status and a hint to convert with sox. A
// recording is written as it comes: stopped by SIGINT, SIGTERM or SIGHUP
// (a second one ends it at once), it keeps what it recorded and ends by
// the signal. Exit 0 on success, 1 on a pipe folder it cannot use or a
// refused or failed stream, 2 on bad arguments or files.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/start_checks.h"
#include "platform/dsound/audio_endpoint_client.h"
#include "platform/win32/path_problem.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"
#include "sim/card/wav_reader.h"
#include "sim/card/wav_writer.h"

namespace p = mirel::protocol;

namespace {

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-audio play Wave1|Wave2 FILE.wav\n"
                 "       mirel-audio record Wave1|Wave2 FILE.wav rate=R seconds=S\n"
                 "record writes FILE.wav over a WAV file there; a file there that is not a\n"
                 "WAV file is kept, and a named pipe or a device is no file for it; Ctrl-C\n"
                 "stops a recording, and the file keeps what was recorded\n");
    return out == stdout ? 0 : 2;
}

// A usage error: what was wrong, then the usage; 2.
int Wrong(const std::string& why) {
    std::fprintf(stderr, "mirel-audio: %s\n", why.c_str());
    return Usage();
}

bool OpenStream(CAudioEndpointClient& s, const std::string& filter, uint32_t direction,
                uint32_t rate) {
    if (!s.Connect(filter)) {
        std::fprintf(stderr, "mirel-audio: %s is not served (is vadov running?)\n", filter.c_str());
        return false;
    }
    uint32_t status = 0;
    if (!s.Open(direction, rate, 1, 16, &status)) {
        std::fprintf(stderr, "mirel-audio: the endpoint ended the connection\n");
        return false;
    }
    if (status != 0) {
        std::fprintf(stderr,
                     "mirel-audio: the driver refused %u Hz 16-bit mono (status 0x%08X); it takes "
                     "16000 and 48000 Hz: convert with sox IN.wav -r 48000 -c 1 -b 16 OUT.wav\n",
                     rate, status);
        return false;
    }
    return true;
}

int Play(const std::string& filter, const std::string& path) {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    std::string error;
    // The file is read whole, up to the bound of a WAV file read whole (an
    // hour at 48000 Hz fits): an input without an end is refused.
    if (!mirel::sim::ReadWav(path, rate, samples, error)) {
        // A file of another kind may be converted; one whose chunks are
        // amiss (missing, cut, out of order) sox does not read either.
        const bool kind = error.rfind(path + ": ", 0) == 0;
        const bool chunks = error.find("chunk") != std::string::npos;
        std::fprintf(stderr, "mirel-audio: %s%s\n", error.c_str(),
                     !kind    ? ""
                     : chunks ? ": it cannot be played"
                              : ": it cannot be played (convert it with sox IN.wav -r 48000 -c 1 "
                                "-b 16 OUT.wav)");
        return 2;
    }
    CAudioEndpointClient s;
    if (!OpenStream(s, filter, p::kAudioRender, rate) || !s.SetState(3)) return 1;
    std::vector<uint8_t> pcm(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        mirel::le::Put16(pcm.data() + 2 * i, static_cast<uint16_t>(samples[i]));
    if (!s.Play(pcm.data(), pcm.size())) {
        std::fprintf(stderr, "mirel-audio: the endpoint ended the connection\n");
        return 1;
    }
    if (!s.SetState(0)) return 1;
    std::printf("played %zu bytes at %u Hz into %s\n", pcm.size(), rate, filter.c_str());
    return 0;
}

// "cannot write PATH (why)": a read-only file system, a symbolic link to
// nothing, a missing folder, else the system's reason.
int CannotWrite(const std::string& path, int error, const char* after = "") {
    std::fprintf(stderr, "mirel-audio: cannot write %s (%s)%s\n", path.c_str(),
                 mirel::win32::OpenFailure(path, false, error).c_str(), after);
    return 2;
}

// The ending signal that came (SIGINT, SIGTERM, SIGHUP), 0 while none did.
// The first stops a recording, which keeps what it has; a second ends the
// program at once, as the signal's default does.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int number) {
    if (g_stop != 0) {
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    g_stop = number;
}

int Record(const std::string& filter, const std::string& path, uint32_t rate, uint32_t seconds) {
    // What is there already is looked at before anything is recorded: a WAV
    // file's header is written again as it grows, which only a file takes,
    // and a file of another kind is not written over.
    if (const std::string kept = mirel::OutputFileProblem(path, mirel::OutputKind::kWav);
        !kept.empty()) {
        std::fprintf(stderr, "mirel-audio: %s\n", kept.c_str());
        return 2;
    }
    CAudioEndpointClient s;
    if (!OpenStream(s, filter, p::kAudioCapture, rate)) return 1;
    // The file is made before the recording starts: one that cannot be
    // written is named before anything is recorded.
    mirel::sim::WavWriter wav;
    if (!wav.Open(path, rate)) return CannotWrite(path, wav.LastErrno());
    const size_t want = size_t{rate} * 2 * seconds;
    // Written as it comes (the header brought up to date every second): a
    // recording stopped by a signal, or by the endpoint's end, keeps what
    // it had.
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, OnStopSignal);
    const auto kept = [&] {
        return path + " keeps the " + std::to_string(wav.DataBytes()) + " of " +
               std::to_string(want) + " bytes recorded";
    };
    bool ended = !s.SetState(3);
    std::vector<uint8_t> pcm;  // its room kept from pass to pass
    while (!ended && wav.DataBytes() < want && g_stop == 0) {
        ended = !s.Pump();
        pcm.resize(std::min(s.Captured().size(), want - wav.DataBytes()));
        const size_t n = s.ReadCaptured(pcm.data(), pcm.size());
        if (n > 0 && !wav.WriteBytes(pcm.data(), static_cast<uint32_t>(n))) {
            const int error = wav.LastErrno();
            wav.Close();
            return CannotWrite(path, error,
                               (" while recording: it keeps " + std::to_string(wav.DataBytes()) +
                                " of the " + std::to_string(want) + " bytes")
                                   .c_str());
        }
    }
    const bool closed = wav.Close();
    if (wav.LastErrno() != 0 || !closed)
        return CannotWrite(path, wav.LastErrno() != 0 ? wav.LastErrno() : errno,
                           (" after recording: " + kept()).c_str());
    if (g_stop != 0) {
        const int number = g_stop;
        std::fprintf(stderr, "mirel-audio: stopped by SIG%s: %s\n", sigabbrev_np(number),
                     kept().c_str());
        std::fflush(stdout);
        // It ends by the signal, as it would have without the handler.
        std::signal(number, SIG_DFL);
        std::raise(number);
        return 1;
    }
    if (ended) {
        std::fprintf(stderr, "mirel-audio: the endpoint ended the connection: %s\n",
                     kept().c_str());
        return 1;
    }
    s.SetState(0);
    std::printf("recorded %zu bytes at %u Hz from %s\n", want, rate, filter.c_str());
    return 0;
}

bool Number(const char* arg, const char* key, uint32_t& out) {
    const size_t n = std::strlen(key);
    if (std::strncmp(arg, key, n) != 0 || arg[n] == '\0') return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(arg + n, &end, 10);
    if (*end != '\0' || v == 0 || v > 1000000) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return Usage(stdout);
    if (argc < 2) return Wrong("no command (play or record)");
    const std::string verb = argv[1];
    if (verb != "play" && verb != "record")
        return Wrong((verb[0] == '-' ? "unknown option " : "unknown command ") + verb);
    if (argc < 4) return Wrong(verb + " takes Wave1 or Wave2 and a FILE.wav");
    const std::string filter = argv[2];
    if (filter != "Wave1" && filter != "Wave2")
        return Wrong("no wave filter " + filter + " (Wave1 or Wave2)");
    uint32_t rate = 0, seconds = 0;
    if (verb == "play") {
        if (argc != 4) return Wrong(std::string("unexpected word ") + argv[4]);
    } else {
        if (argc != 6) return Wrong("record takes Wave1|Wave2 FILE.wav rate=R seconds=S");
        if (!Number(argv[4], "rate=", rate))
            return Wrong(std::string("record takes rate=HZ (1 to 1000000), not ") + argv[4]);
        if (!Number(argv[5], "seconds=", seconds) || seconds > 3600)
            return Wrong(std::string("record takes seconds=S (1 to 3600), not ") + argv[5]);
    }
    // The wave filters are reached through the pipe folder.
    if (const std::string folder = mirel::PipeFolderProblem(); !folder.empty()) {
        std::fprintf(stderr, "mirel-audio: %s\n", folder.c_str());
        return 1;
    }
    return verb == "play" ? Play(filter, argv[3]) : Record(filter, argv[3], rate, seconds);
}
