// mirel-reg: reads registry files into the registry and writes keys out as
// registry files.
//
//   mirel-reg import FILE         apply FILE ("-" for standard input): all of it or nothing
//   mirel-reg export KEY [FILE]   write KEY with its subkeys to FILE or standard output
//                                 (a registry that is not there or empty is left so; a
//                                 FILE that holds something else than a registry file
//                                 is kept and refused)
//
// The registry is the file named by MIREL_REGISTRY, or the user's one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/start_checks.h"
#include "platform/win32/path_problem.h"
#include "platform/win32/reg_file.h"
#include "platform/winbase/registry_store.h"

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

// The usage text, on out; kUsage (or 0 when asked for with --help).
int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: mirel-reg import FILE         apply FILE (\"-\": standard input), all or "
                 "nothing\n"
                 "       mirel-reg export KEY [FILE]   write KEY and its subkeys to FILE or "
                 "standard output\n"
                 "The registry is the file named by MIREL_REGISTRY (now %s).\n",
                 mirel::registry::Store::DefaultPath().c_str());
    return out == stdout ? 0 : kUsage;
}

// A usage error: what was wrong, then the usage; kUsage.
int Wrong(const std::string& why) {
    std::fprintf(stderr, "mirel-reg: %s\n", why.c_str());
    return Usage(stderr);
}

// The most a registry file may hold: far more than any export of the
// system's settings, so that an endless input (a device, a pipe that never
// ends) is refused instead of read for ever.
constexpr size_t kMaxRegFile = size_t{64} << 20;

// Reads path ("-": standard input) into content, at most kMaxRegFile bytes;
// false with errno set when it cannot be read, and *tooLarge when it holds
// more.
bool ReadAll(const char* path, std::string* content, bool* tooLarge) {
    *tooLarge = false;
    std::FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (f == nullptr) return false;
    char buffer[65536];
    // A short read is the end (or an error): a terminal's one end of input
    // (Ctrl-D) is not read past to wait for another.
    for (size_t n = sizeof buffer; !*tooLarge && n == sizeof buffer;) {
        n = std::fread(buffer, 1, sizeof buffer, f);
        *tooLarge = content->size() + n > kMaxRegFile;
        if (!*tooLarge) content->append(buffer, n);
    }
    bool ok = !std::ferror(f) && !*tooLarge;
    if (f != stdin) std::fclose(f);
    return ok;
}

// The registry, or null after saying what is wrong with it, in the words
// the other programs use.
mirel::registry::Store* OpenStore() {
    DWORD error = 0;
    mirel::registry::Store* store = mirel::registry::Store::Default(&error);
    if (store == nullptr) {
        const std::string path = mirel::registry::Store::DefaultPath();
        mirel::registry::Store again;  // for the store's own words
        again.Open(path);
        std::fprintf(stderr, "mirel-reg: %s\n",
                     mirel::RegistryStoreProblem(path, error, again.LastErrorText()).c_str());
    }
    return store;
}

// Says so when no registry is named at all (no MIREL_REGISTRY, XDG_DATA_HOME
// nor HOME); true when one is.
bool RegistryNamed() {
    const std::string unnamed = mirel::RegistryNameProblem();
    if (!unnamed.empty()) std::fprintf(stderr, "mirel-reg: %s\n", unnamed.c_str());
    return unnamed.empty();
}

int Import(const char* path) {
    if (!RegistryNamed()) return kFailed;
    std::string content;
    bool tooLarge = false;
    if (!ReadAll(path, &content, &tooLarge)) {
        if (tooLarge) {
            std::fprintf(stderr,
                         "mirel-reg: %s holds more than %zu MiB, more than any registry file; "
                         "nothing imported\n",
                         path, kMaxRegFile >> 20);
        } else {
            std::fprintf(stderr, "mirel-reg: cannot read %s: %s\n", path, std::strerror(errno));
        }
        return kFailed;
    }
    const std::string place = mirel::RegistryPlaceProblem(mirel::registry::Store::DefaultPath());
    if (!place.empty()) {
        std::fprintf(stderr, "mirel-reg: %s\n", place.c_str());
        return kFailed;
    }
    mirel::registry::Store* store = OpenStore();
    if (store == nullptr) return kFailed;
    mirel::registry::RegFileError error;
    mirel::registry::RegFileSummary done;
    const DWORD code = mirel::registry::ImportRegFile(*store, content, &error, &done);
    if (code != ERROR_SUCCESS) {
        if (code == ERROR_DISK_FULL) {
            std::fprintf(
                stderr, "mirel-reg: %s; nothing imported\n",
                mirel::RegistryStoreProblem(store->Path(), code, store->LastErrorText()).c_str());
        } else if (error.line > 0) {
            std::fprintf(stderr, "mirel-reg: %s:%d: %s; nothing imported\n", path, error.line,
                         error.message.c_str());
        } else {
            std::fprintf(stderr, "mirel-reg: %s: %s; nothing imported\n", path,
                         error.message.c_str());
        }
        return kFailed;
    }
    std::printf(
        "mirel-reg: imported %s into %s: %d keys, %d values set, %d keys and %d values "
        "deleted\n",
        path, store->Path().c_str(), done.keys, done.values, done.deletedKeys, done.deletedValues);
    return 0;
}

int Export(const char* key, const char* path) {
    if (!RegistryNamed()) return kFailed;
    // Only read: a registry that is not there, or an empty file, stays so.
    const std::string missing = mirel::RegistryFileProblem(mirel::registry::Store::DefaultPath());
    if (!missing.empty()) {
        std::fprintf(stderr, "mirel-reg: %s\n", missing.c_str());
        return kFailed;
    }
    mirel::registry::Store* store = OpenStore();
    if (store == nullptr) return kFailed;
    std::string content;
    mirel::registry::RegFileError error;
    if (mirel::registry::ExportRegFile(*store, key, &content, &error) != ERROR_SUCCESS) {
        std::fprintf(stderr, "mirel-reg: %s\n", error.message.c_str());
        return kFailed;
    }
    // A file of another kind is not written over.
    const std::string kept =
        path == nullptr ? "" : mirel::OutputFileProblem(path, mirel::OutputKind::kRegistryFile);
    if (!kept.empty()) {
        std::fprintf(stderr, "mirel-reg: %s\n", kept.c_str());
        return kFailed;
    }
    std::FILE* f = path == nullptr ? stdout : std::fopen(path, "wb");
    if (f == nullptr) {
        const int error = errno;
        const std::string why = mirel::win32::MakePathProblem(path, false, error);
        if (why.empty()) {
            std::fprintf(stderr, "mirel-reg: cannot write %s: %s\n", path, std::strerror(error));
        } else {
            std::fprintf(stderr,
                         "mirel-reg: cannot write %s (%s): name a file in a folder of your own\n",
                         path, why.c_str());
        }
        return kFailed;
    }
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    int why = ok ? 0 : errno;
    if ((f == stdout ? std::fflush(f) : std::fclose(f)) != 0) {
        ok = false;
        if (why == 0) why = errno;
    }
    if (!ok) {
        // A file left holding part of the export, or nothing, would read as
        // an export of less: it goes (a device or a pipe stays as it is).
        struct stat st;
        const bool removed =
            path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) && unlink(path) == 0;
        std::fprintf(stderr, "mirel-reg: cannot write %s: %s%s\n", path ? path : "the output",
                     std::strerror(why),
                     removed ? "; the file is removed, not left holding part of the export" : "");
        return kFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc < 2) return Wrong("no command (import or export)");
    const std::string verb = argv[1];
    if (verb == "import") return argc == 3 ? Import(argv[2]) : Wrong("import takes one FILE");
    if (verb == "export") {
        if (argc != 3 && argc != 4) return Wrong("export takes a KEY and at most one FILE");
        return Export(argv[2], argc == 4 ? argv[3] : nullptr);
    }
    return Wrong((verb[0] == '-' ? "unknown option " : "unknown command ") + verb);
}
