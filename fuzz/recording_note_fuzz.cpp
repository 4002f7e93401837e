// The call recorder's note of the recording it writes, as the next recorder
// finds it in its notes folder when it starts: the input is the note file's
// bytes. A note that decodes encodes back to the same bytes; the file is
// handed on exactly when it decodes and its writer does not run, with what
// it decodes to. It is gone afterwards unless its writer runs, the repair
// could not look at its file (inputs of odd length), or it does not decode
// but begins as a note does ("RNOT").
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/recorder/recording_note.h"
#include "fuzz/fuzz_support.h"
#include "platform/win32/file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        mirel::fuzz::UsePrivateEnvironment();
        setenv("MIREL_DRIVE_C", (mirel::fuzz::PrivateDir() + "/C").c_str(), 1);
        std::string f;
        mirel::win32::MapPath(CRecordingNotes::kNotesFolder, &f);
        std::filesystem::create_directories(f);
        std::filesystem::permissions(f, std::filesystem::perms::owner_all);
        return f;
    }();
    RecordingNote note;
    const bool decoded = DecodeRecordingNote(data, size, &note);
    if (decoded) {
        MIREL_FUZZ_CHECK(EncodeRecordingNote(note) == std::vector<uint8_t>(data, data + size));
    }

    CRecordingNotes notes;
    const std::string file = folder + "/found.note";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    MIREL_FUZZ_CHECK(fd >= 0);
    MIREL_FUZZ_CHECK(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
    int handed = 0;
    const bool looked = size % 2 == 0;
    notes.TakeLeftBehind([&](const RecordingNote& found) {
        ++handed;
        MIREL_FUZZ_CHECK(decoded && found.Path == note.Path && found.ProcessId == note.ProcessId &&
                         found.ProcessStart == note.ProcessStart &&
                         found.File.device == note.File.device &&
                         found.File.inode == note.File.inode && found.BootId == note.BootId);
        return looked;
    });
    const bool runs = decoded && NotedWriterRuns(note);
    const bool otherForm = !decoded && size >= 4 && std::memcmp(data, "RNOT", 4) == 0;
    MIREL_FUZZ_CHECK(handed == (decoded && !runs ? 1 : 0));
    MIREL_FUZZ_CHECK(std::filesystem::exists(file) == (runs || (decoded && !looked) || otherForm));
    std::filesystem::remove(file);
    return 0;
}
