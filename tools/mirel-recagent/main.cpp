// mirel-recagent: a client of the recorder agent device of a running vadov.
// It opens a client filtered to the channel names given, prints the text of
// each "TRACE" record as a line "TRACE <text>" on standard output and, with
// --raw, writes every record as read (a 40-byte header, then its data) to a
// file, until SIGINT or SIGTERM, --seconds, the device goes away, or the
// file stops taking them (said with the system's reason).
//
//   mirel-recagent [--exclude] [--raw FILE] [--seconds S] [NAME...]
//
// Without names every channel passes; --exclude passes every channel but
// the names. Standard error says "mirel-recagent: client N open" once the
// client reads, and the records and bytes taken at the end. Exit 0 when it
// ended as asked, 1 when the pipe folder cannot be used or the device or the
// client is not had, 2 on bad arguments or a raw file that cannot be written.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/rec_agent_device.h"
#include "common/start_checks.h"
#include "platform/clock/clock.h"
#include "platform/win32/device_io.h"
#include "protocol/ioctl_request.h"
#include "protocol/rec_agent.h"
#include "tools/mirel-recagent/record_dump.h"

namespace {

// Set by the signal handler, which may run on any of the process's threads
// (the signal goes to one that does not block it).
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnSignal(int) {
    g_stop = true;
}

int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-recagent [--exclude] [--raw FILE] [--seconds S] [NAME...]\n"
                 "  opens a recorder agent client for the channels NAME (at most 16, each at\n"
                 "  most 7 characters; none: every channel; --exclude: all but them), prints\n"
                 "  TRACE records as lines and writes records as read to FILE\n");
    return out == stdout ? 0 : 2;
}

// A usage error: what was wrong, then the usage; 2.
int Wrong(const std::string& why) {
    std::fprintf(stderr, "mirel-recagent: %s\n", why.c_str());
    return Usage();
}

// The largest read one device request carries.
constexpr DWORD kReadRoom =
    mirel::win32::kDeviceIoMaxBuffer - static_cast<DWORD>(mirel::protocol::kIoctlHeaderSize);
constexpr int64_t kIdleNs = 10'000'000;
constexpr int kDrainReads = 64;

// A raw file that took nothing is not left behind when the run fails: a
// file this run made or emptied is removed (a device or a pipe is left as it
// is). True when it was removed.
bool RemoveEmptyRaw(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == 0 && unlink(path.c_str()) == 0;
}

// What the words ask for.
struct Words {
    bool exclude = false;
    std::string raw_path;
    long seconds = 0;
    std::vector<std::string> names;
};

// Reads the words into *words; false with the exit status in *code when
// they end the program (--help, or a word that is wrong, said with the
// usage).
bool ReadWords(int argc, char** argv, Words* words, int* code) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            *code = Usage(stdout);
            return false;
        }
        std::string wrong;
        if (a == "--exclude") {
            words->exclude = true;
        } else if ((a == "--raw" || a == "--seconds") && i + 1 >= argc) {
            wrong = a + " needs a value";
        } else if (a == "--raw") {
            words->raw_path = argv[++i];
        } else if (a == "--seconds") {
            const std::string value = argv[++i];
            char* end = nullptr;
            errno = 0;
            words->seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || words->seconds <= 0 ||
                words->seconds > 86400)
                wrong = "--seconds takes seconds from 1 to 86400, not " + value;
        } else if (!a.empty() && a[0] == '-') {
            wrong = "unknown option " + a;
        } else if (a.empty() || a.size() >= kRecAgentNameSize) {
            wrong = "a channel NAME has 1 to " + std::to_string(kRecAgentNameSize - 1) +
                    " characters, not " + a;
        } else if (words->names.size() >= kRecAgentFilterNames) {
            wrong = "at most " + std::to_string(kRecAgentFilterNames) +
                    " channel NAMEs are taken; " + a + " is one more";
        } else {
            words->names.push_back(a);
        }
        if (!wrong.empty()) {
            *code = Wrong(wrong);
            return false;
        }
    }
    if (words->exclude && words->names.empty()) {
        *code = Wrong("--exclude needs the NAMEs of the channels it leaves out");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Words words;
    int code = 0;
    if (!ReadWords(argc, argv, &words, &code)) return code;
    const bool exclude = words.exclude;
    const std::string& raw_path = words.raw_path;
    const long seconds = words.seconds;
    const std::vector<std::string>& names = words.names;
    // The device is reached through the pipe folder.
    if (const std::string folder = mirel::PipeFolderProblem(); !folder.empty()) {
        std::fprintf(stderr, "mirel-recagent: %s\n", folder.c_str());
        return 1;
    }

    std::FILE* raw = nullptr;
    if (!raw_path.empty() && (raw = std::fopen(raw_path.c_str(), "wb")) == nullptr) {
        std::fprintf(stderr, "mirel-recagent: cannot write %s (%s)\n", raw_path.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // Each read's records go out as one write: a file that stops taking
    // them is found at once.
    if (raw != nullptr) std::setvbuf(raw, nullptr, _IONBF, 0);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    if (!RecAgentOpen()) {
        std::fprintf(stderr,
                     "mirel-recagent: the recorder agent device is not there (is vadov "
                     "running?)\n");
        if (raw != nullptr) std::fclose(raw);
        RemoveEmptyRaw(raw_path);
        return 1;
    }
    std::vector<const char*> list;
    for (const std::string& n : names) list.push_back(n.c_str());
    RecAgentFilter filter{};
    if (!names.empty())
        filter = mirel::protocol::RecAgentFilterOf(exclude ? RECAGENT_FILTER_EXCLUDE : 0,
                                                   list.data(), list.size());
    int client = -1;
    if (!RecAgentOpenClient(&client, names.empty() ? nullptr : &filter)) {
        std::fprintf(stderr, "mirel-recagent: the driver has no free client\n");
        RecAgentClose();
        if (raw != nullptr) std::fclose(raw);
        RemoveEmptyRaw(raw_path);
        return 1;
    }
    std::fprintf(stderr, "mirel-recagent: client %d open\n", client);
    std::fflush(stderr);

    mirel::recagent::RecordDump dump(stdout, raw);
    std::vector<uint8_t> buffer(kReadRoom);
    const int64_t end = seconds > 0 ? mirel::clock::NowNs() + seconds * 1'000'000'000LL : 0;
    int rc = 0;
    while (!g_stop && (end == 0 || mirel::clock::NowNs() < end)) {
        DWORD length = kReadRoom;
        if (!RecAgentRead(client, buffer.data(), &length)) {
            std::fprintf(stderr, "mirel-recagent: the device went away\n");
            rc = 1;
            break;
        }
        dump.Take(buffer.data(), length);
        if (!dump.RawOk()) break;
        if (length == 0) {
            std::fflush(stdout);
            mirel::clock::SleepNs(kIdleNs);
        }
    }
    // Asked to stop: what the driver already holds for us is still ours.
    // A read that leaves half its room empty found the FIFO emptied: what
    // came after is a live call's, not ours (each read may take long on a
    // loaded machine, so the reads stay few).
    for (int reads = 0; rc == 0 && dump.RawOk() && reads < kDrainReads; ++reads) {
        DWORD length = kReadRoom;
        if (!RecAgentRead(client, buffer.data(), &length) || length == 0) break;
        dump.Take(buffer.data(), length);
        if (length <= kReadRoom / 2) break;
    }
    RecAgentCloseClient(client);
    RecAgentClose();
    if (raw != nullptr && std::fclose(raw) != 0 && dump.RawOk()) dump.RawFailed(errno);
    std::fflush(stdout);
    if (!dump.RawOk()) {
        // The records read are counted below; the file holds fewer, or is
        // gone when it took none.
        std::fprintf(stderr,
                     "mirel-recagent: cannot write %s (%s) after %llu bytes of records: it ends "
                     "there%s\n",
                     raw_path.c_str(), std::strerror(dump.RawErrno()),
                     static_cast<unsigned long long>(dump.RawBytes()),
                     RemoveEmptyRaw(raw_path) ? "; it took nothing and is removed" : "");
        rc = 2;
    }
    std::fprintf(stderr, "mirel-recagent: %llu records, %llu bytes\n",
                 static_cast<unsigned long long>(dump.Records()),
                 static_cast<unsigned long long>(dump.Bytes()));
    return rc;
}
