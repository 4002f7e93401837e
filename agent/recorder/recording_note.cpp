#include "agent/recorder/recording_note.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/win32/file_system.h"
#include "platform/win32/process_stat.h"
#include "protocol/le.h"

namespace {

constexpr char kMagic[4] = {'R', 'N', 'O', 'T'};
constexpr uint32_t kVersion = 1;
constexpr const char* kSuffix = ".note";
// A note being written: "<pid>_<n>.note.new", put in its place when whole.
constexpr const char* kWritingSuffix = ".note.new";

// Offsets of the fields.
constexpr size_t kOffVersion = 4;
constexpr size_t kOffProcessId = 8;
constexpr size_t kOffProcessStart = 12;
constexpr size_t kOffBootId = 20;
constexpr size_t kOffDevice = 56;
constexpr size_t kOffInode = 64;
constexpr size_t kOffPathLength = 72;
static_assert(kOffBootId + std::tuple_size_v<decltype(RecordingNote::BootId)> == kOffDevice);
static_assert(kOffPathLength + 2 == kRecordingNoteHeadSize);
static_assert(kRecordingNoteMaxPath <= 0xFFFF);

void Put64(uint8_t* p, uint64_t v) {
    mirel::le::Put32(p, static_cast<uint32_t>(v));
    mirel::le::Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t Get64(const uint8_t* p) {
    return mirel::le::Get32(p) | (uint64_t{mirel::le::Get32(p + 4)} << 32);
}

// Reads at most size bytes of a small file of the system; -1 on failure.
ssize_t ReadSmallFile(const char* path, char* out, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = ::read(fd, out, size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n;
}

// The start of process pid (clock ticks after boot) and whether it has
// ended (a zombie waiting to be reaped); false when there is no such
// process.
bool ProcessStart(uint32_t pid, uint64_t* start, bool* ended) {
    mirel::win32::ProcessStat stat;
    if (!mirel::win32::ReadProcessStat(pid, &stat)) return false;
    *start = stat.start;
    *ended = stat.state == 'Z' || stat.state == 'X';
    return true;
}

// The id of this boot; zeros when the system does not say.
std::array<char, 36> BootId() {
    std::array<char, 36> id{};
    char text[64];
    if (ReadSmallFile("/proc/sys/kernel/random/boot_id", text, sizeof text) >=
        static_cast<ssize_t>(id.size())) {
        std::memcpy(id.data(), text, id.size());
    }
    return id;
}

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The bytes of the note file name in folder (opened without following a
// link), at most one more than a note's largest size: a file of this user;
// empty otherwise.
std::vector<uint8_t> ReadNoteFile(int folder, const char* name) {
    std::vector<uint8_t> bytes;
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        bytes.resize(kRecordingNoteMaxSize + 1);
        ssize_t n;
        do {
            n = ::read(fd, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return bytes;
}

// Whether the process a note being written names ("<pid>_<n>.note.new")
// runs; true when the name gives no process, so that such a file stays.
bool NamedWriterRuns(const std::string& name) {
    if (name.empty() || name[0] < '0' || name[0] > '9') return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long pid = std::strtoull(name.c_str(), &end, 10);
    if (*end != '_' || errno != 0 || pid == 0 || pid > 0xFFFFFFFFull) return true;
    uint64_t start = 0;
    bool ended = false;
    return ProcessStart(static_cast<uint32_t>(pid), &start, &ended) && !ended;
}

}  // namespace

std::vector<uint8_t> EncodeRecordingNote(const RecordingNote& note) {
    std::vector<uint8_t> bytes;
    if (note.Path.empty() || note.Path.size() > kRecordingNoteMaxPath ||
        note.Path.find('\0') != std::string::npos) {
        return bytes;
    }
    bytes.resize(kRecordingNoteHeadSize + note.Path.size());
    uint8_t* p = bytes.data();
    std::memcpy(p, kMagic, sizeof kMagic);
    mirel::le::Put32(p + kOffVersion, kVersion);
    mirel::le::Put32(p + kOffProcessId, note.ProcessId);
    Put64(p + kOffProcessStart, note.ProcessStart);
    std::memcpy(p + kOffBootId, note.BootId.data(), note.BootId.size());
    Put64(p + kOffDevice, note.File.device);
    Put64(p + kOffInode, note.File.inode);
    mirel::le::Put16(p + kOffPathLength, static_cast<uint16_t>(note.Path.size()));
    std::memcpy(p + kRecordingNoteHeadSize, note.Path.data(), note.Path.size());
    return bytes;
}

bool DecodeRecordingNote(const uint8_t* bytes, size_t size, RecordingNote* note) {
    if (size < kRecordingNoteHeadSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        mirel::le::Get32(bytes + kOffVersion) != kVersion) {
        return false;
    }
    const size_t length = mirel::le::Get16(bytes + kOffPathLength);
    if (length == 0 || length > kRecordingNoteMaxPath || size != kRecordingNoteHeadSize + length) {
        return false;
    }
    const char* path = reinterpret_cast<const char*>(bytes + kRecordingNoteHeadSize);
    if (std::memchr(path, '\0', length) != nullptr) return false;
    note->ProcessId = mirel::le::Get32(bytes + kOffProcessId);
    note->ProcessStart = Get64(bytes + kOffProcessStart);
    std::memcpy(note->BootId.data(), bytes + kOffBootId, note->BootId.size());
    note->File.device = Get64(bytes + kOffDevice);
    note->File.inode = Get64(bytes + kOffInode);
    note->Path.assign(path, length);
    return true;
}

bool NoteThisWriter(RecordingNote* note) {
    bool ended = false;
    note->ProcessId = static_cast<uint32_t>(::getpid());
    note->BootId = BootId();
    return ProcessStart(note->ProcessId, &note->ProcessStart, &ended);
}

bool NotedWriterRuns(const RecordingNote& note) {
    uint64_t start = 0;
    bool ended = false;
    return note.ProcessId != 0 && note.BootId == BootId() &&
           ProcessStart(note.ProcessId, &start, &ended) && start == note.ProcessStart && !ended;
}

CRecordingNotes::CRecordingNotes() {
    static std::atomic<unsigned> s_Recorders{0};
    m_Name = std::to_string(::getpid()) + "_" + std::to_string(++s_Recorders) + kSuffix;
}

std::string CRecordingNotes::OwnFolder() const {
    std::string folder;
    if (!mirel::win32::MapPath(kNotesFolder, &folder)) return std::string();
    mirel::win32::MakeFolders(folder);
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string();
    }
    return folder;
}

bool CRecordingNotes::Keep(const std::string& path, const mirel::dsound::WavFileId& id) {
    RecordingNote note;
    note.File = id;
    note.Path = path;
    const std::string folder = OwnFolder();
    if (folder.empty() || !NoteThisWriter(&note)) return false;
    const std::vector<uint8_t> bytes = EncodeRecordingNote(note);
    if (bytes.empty()) return false;
    // Written beside it, then put in its place whole: a recorder starting
    // meanwhile finds the last note or this one, never a part.
    const std::string file = folder + "/" + m_Name;
    const std::string fresh = file + ".new";
    const int fd =
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(fresh.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(fresh.c_str());
        return false;
    }
    m_File = file;
    return true;
}

void CRecordingNotes::Clear() {
    if (m_File.empty()) return;
    ::unlink(m_File.c_str());
    m_File.clear();
}

void CRecordingNotes::TakeLeftBehind(const std::function<bool(const RecordingNote&)>& repair) {
    const std::string folder = OwnFolder();
    if (folder.empty()) return;
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dirFd < 0) return;
    std::vector<std::string> names;
    std::vector<std::string> writing;
    if (DIR* dir = ::fdopendir(::dup(dirFd))) {
        while (const dirent* entry = ::readdir(dir)) {
            if (EndsWith(entry->d_name, kSuffix)) names.emplace_back(entry->d_name);
            if (EndsWith(entry->d_name, kWritingSuffix)) writing.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        const std::vector<uint8_t> bytes = ReadNoteFile(dirFd, name.c_str());
        RecordingNote note;
        if (DecodeRecordingNote(bytes.data(), bytes.size(), &note)) {
            // Kept while its writer runs, and while its file could not be
            // looked at: a later start repairs it then.
            if (NotedWriterRuns(note) || !repair(note)) continue;
        } else if (bytes.size() >= sizeof kMagic &&
                   std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0) {
            continue;  // a note of another form, perhaps of a later agent that runs still
        }
        ::unlinkat(dirFd, name.c_str(), 0);
    }
    // A note its writer did not get to put in its place (ended between
    // writing it and renaming it) noted nothing.
    for (const std::string& name : writing) {
        if (!NamedWriterRuns(name)) ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(dirFd);
}
