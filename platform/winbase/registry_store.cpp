/*
 * Keeps a registry tree in one SQLite file: reg_keys holds the keys, linked to their parents by
 * id, and reg_values holds their values. A call takes the store's recursive mutex, folds the name
 * to upper case and runs a prepared statement; writes pass through WriteTransaction, and Transact
 * lets several calls share one transaction. Open makes the file, connects, chooses the journal and
 * lays out the tables, in that order, and removes what it made on failure. Beside the store, a
 * process-wide table turns handle numbers into key ids with their access rights.
 */
#include "platform/winbase/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/winbase/code_page.h"

namespace mirel::registry {

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;
// Compared with the 'schema' row of reg_meta. CreateSchema writes the same number as a literal, so
// the two must change together.
constexpr int kSchemaVersion = 1;

std::atomic<void (*)()> g_commit_hook{nullptr};

struct RootEntry {
    RootKey root;
    const char* name;
    const char* abbreviation;
};

// SchemaReady compares the number of entries here with the rows under parent 0, so a new entry
// makes the next open run CreateSchema, which adds its row under the full name.
constexpr RootEntry kRoots[] = {
    {RootKey::kClassesRoot, "HKEY_CLASSES_ROOT", "HKCR"},
    {RootKey::kCurrentUser, "HKEY_CURRENT_USER", "HKCU"},
    {RootKey::kLocalMachine, "HKEY_LOCAL_MACHINE", "HKLM"},
    {RootKey::kUsers, "HKEY_USERS", "HKU"},
    {RootKey::kCurrentConfig, "HKEY_CURRENT_CONFIG", "HKCC"},
};

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Names are stored as UTF-16LE bytes. Folded names are stored big-endian so
// that SQLite's byte order of blobs is the order of the code units.
std::vector<uint8_t> FoldedNameBytes(std::u16string_view name) {
    // Low byte first would put U+0100 (00 01) before 'A' (41 00); high byte first gives 01 00
    // after 00 41. Lookups match this column and subkeys are ordered by it, so a change here or in
    // FoldCase breaks existing files.
    std::vector<uint8_t> out;
    out.reserve(name.size() * 2);
    for (char16_t u : name) {
        char16_t f = FoldCase(u);
        out.push_back(static_cast<uint8_t>(f >> 8));
        out.push_back(static_cast<uint8_t>(f));
    }
    return out;
}

// Splits a key path at "\"; a single trailing "\" is allowed.
DWORD SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    parts->clear();
    if (path.empty()) return ERROR_SUCCESS;
    if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (path.back() == u'\\') path.remove_suffix(1);
    size_t start = 0;
    // The bound is <= so that an empty last part is seen and refused: it starts exactly at the
    // size. After a good last part start is size + 1 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view part = path.substr(start, end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxRegKeyNameLength) return ERROR_INVALID_PARAMETER;
        parts->push_back(part);
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Makes dir and the folders missing on its way; those it made are added to
// *made, innermost last. False with errno set when one cannot be made.
bool EnsureDirectory(const std::string& dir, std::vector<std::string>* made) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !EnsureDirectory(dir.substr(0, slash), made)) {
        return false;
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
        made->push_back(dir);
        return true;
    }
    // Another process may have made the folder since the stat. It is not added to made, so
    // RemoveMade leaves it alone.
    return errno == EEXIST;
}

// pid is the process that opened store, which tells the owner from a forked child holding the same
// pointer. closes_at_exit keeps the exit handler registered once, however often the store is
// closed and opened again.
struct DefaultStore {
    std::mutex mutex;
    Store* store = nullptr;
    pid_t pid = 0;
    bool closes_at_exit = false;
};

DefaultStore& TheDefault() {
    static DefaultStore* d = new DefaultStore;  // lives for the whole process
    return *d;
}

// At the end of the process its store's log goes into the file. The store
// object stays: a thread still running meets a closed store, not freed memory.
void CloseDefaultAtExit() {
    DefaultStore& d = TheDefault();
    std::lock_guard<std::mutex> lock(d.mutex);
    // A forked child inherits this handler too and must not touch the parent's connection.
    if (d.store != nullptr && d.pid == getpid()) d.store->Close();
}

}  // namespace

// Replaces generic rights by the registry rights they stand for. Other bits outside KEY_ALL_ACCESS
// and KEY_DELETE_RIGHT are dropped without an error, so unknown bits alone give 0.
DWORD MapKeyAccess(DWORD access) {
    DWORD mapped = access & (KEY_ALL_ACCESS | KEY_DELETE_RIGHT);
    if (access & (KEY_GENERIC_ALL | KEY_MAXIMUM_ALLOWED)) mapped |= KEY_ALL_ACCESS;
    if (access & KEY_GENERIC_READ) mapped |= KEY_READ;
    if (access & KEY_GENERIC_WRITE) mapped |= KEY_WRITE;
    return mapped;
}

namespace {

// Handle numbers only grow, 0x1000, 0x1004, 0x1008 and so on, so a closed handle's number does not
// come back for another key.
struct OpenKeyTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, OpenKey> keys;
    uintptr_t next = 0x1000;
};

OpenKeyTable& TheOpenKeys() {
    static OpenKeyTable* table = new OpenKeyTable;  // lives for the whole process
    return *table;
}

}  // namespace

uintptr_t AddOpenKey(KeyId key, DWORD access) {
    OpenKeyTable& t = TheOpenKeys();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t handle = t.next;
    t.next += 4;
    t.keys[handle] = OpenKey{key, access};
    return handle;
}

bool FindOpenKey(uintptr_t handle, OpenKey* open) {
    OpenKeyTable& t = TheOpenKeys();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.keys.find(handle);
    if (it == t.keys.end()) return false;
    *open = it->second;
    return true;
}

bool RemoveOpenKey(uintptr_t handle) {
    OpenKeyTable& t = TheOpenKeys();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.keys.erase(handle) > 0;
}

const char* RootKeyName(RootKey root) {
    for (const auto& r : kRoots) {
        if (r.root == root) return r.name;
    }
    return "";
}

bool ParseRootKeyName(std::string_view name, RootKey* root) {
    for (const auto& r : kRoots) {
        if (EqualsIgnoringAsciiCase(name, r.name) ||
            EqualsIgnoringAsciiCase(name, r.abbreviation)) {
            *root = r.root;
            return true;
        }
    }
    return false;
}

// Gives the upper-case form by ranges, one unit for one unit, and returns a unit outside them
// unchanged. The surrogates are outside, so characters beyond U+FFFF keep their case.
char16_t FoldCase(char16_t u) {
    if (u >= u'a' && u <= u'z') return static_cast<char16_t>(u - 32);
    if (u < 0xE0) return u;
    // 0xE9 becomes 0xC9. 0xF7, the division sign, is left out because 0xF7 - 32 is 0xD7, the
    // multiplication sign.
    if (u <= 0xFE) return u == 0xF7 ? u : static_cast<char16_t>(u - 32);  // Latin-1
    if (u == 0xFF) return 0x178;
    // Latin Extended-A pairs: even upper, odd lower, in 0x100..0x137 and
    // 0x14A..0x177; odd upper, even lower in 0x139..0x148 and 0x179..0x17E.
    if ((u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177)) {
        return static_cast<char16_t>(u & ~1u);
    }
    if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) {
        return (u & 1u) ? u : static_cast<char16_t>(u - 1);
    }
    if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<char16_t>(u - 32);  // Greek
    if (u >= 0x430 && u <= 0x44F) return static_cast<char16_t>(u - 32);                // Cyrillic
    if (u >= 0x450 && u <= 0x45F) return static_cast<char16_t>(u - 80);
    if (u >= 0xFF41 && u <= 0xFF5A) return static_cast<char16_t>(u - 32);  // full-width
    return u;
}

// A prepared statement, finalised when it goes out of scope.
class Store::Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        // A failed prepare leaves stmt_ null. Step then returns SQLITE_MISUSE, so a caller that
        // needs the cause reads PrepareResult first.
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int PrepareResult() const { return rc_; }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void Bind(int i, const std::vector<uint8_t>& bytes) { Bind(i, bytes.data(), bytes.size()); }
    void Bind(int i, const uint8_t* data, size_t size) {
        // A null pointer would bind NULL; an empty blob needs a real address.
        static const uint8_t kEmpty = 0;
        // SQLITE_TRANSIENT makes SQLite copy the bytes now; callers pass temporaries such as
        // FoldedNameBytes(name), which are gone before Step.
        sqlite3_bind_blob64(stmt_, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
    }
    int Step() { return sqlite3_step(stmt_); }
    int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::vector<uint8_t> Blob(int col) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
    std::string Text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? p : "";
    }
    std::u16string Name(int col) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
        return win32::LeBytesToUtf16(p, p ? sqlite3_column_bytes(stmt_, col) : 0);
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Opens the store on first use and returns the same one until CloseDefault. The lock is held
// through Open, so two threads cannot both open it. A failed open is not remembered, and the next
// call tries again.
Store* Store::Default(DWORD* error) {
    DefaultStore& d = TheDefault();
    std::lock_guard<std::mutex> lock(d.mutex);
    pid_t pid = getpid();
    if (d.store != nullptr && d.pid != pid) {
        // A child of fork() whose parent had the store open: SQLite's state
        // of the parent's connection (its locks among them) came along and
        // cannot be used or cleaned up here, so the child gets no store.
        if (error) *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (d.store == nullptr) {
        auto* store = new Store;
        DWORD rc = store->Open(DefaultPath());
        if (rc != ERROR_SUCCESS) {
            delete store;
            if (error) *error = rc;
            return nullptr;
        }
        d.store = store;
        d.pid = pid;
        if (!d.closes_at_exit) d.closes_at_exit = std::atexit(CloseDefaultAtExit) == 0;
    }
    if (error) *error = ERROR_SUCCESS;
    return d.store;
}

// Deletes the object, so pointers from Default must no longer be in use on any thread. The next
// Default opens a new store.
void Store::CloseDefault() {
    DefaultStore& d = TheDefault();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.store == nullptr || d.pid != getpid()) return;  // nothing of ours to close
    delete d.store;
    d.store = nullptr;
}

// MIREL_REGISTRY names the file itself, and an empty one counts as unset. XDG_DATA_HOME names a
// folder and is passed over unless absolute: /data gives /data/mirel/registry.db.
std::string Store::DefaultPath() {
    const char* env = getenv("MIREL_REGISTRY");
    if (env != nullptr && env[0] != '\0') return env;
    const char* data = getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/mirel/registry.db";
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/mirel/registry.db";
}

Store::~Store() {
    Close();
}

// Does nothing more on a second call. With db_ null the calls on keys and values return
// ERROR_INVALID_HANDLE until the next Open.
void Store::Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ != nullptr) {
        // The last connection to close moves the whole log into the file by
        // itself; before it, what no other process is still reading goes.
        if (wal_ && !read_only_) {
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
    transaction_depth_ = 0;
}

// Turns a SQLite result into a Windows error. It must run before the next call on db_, which may
// replace the message. The low byte is the primary code: 778 (0x30A), a failed write, masks to 10,
// SQLITE_IOERR.
DWORD Store::Fail(int code, bool writing) {
    last_error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    // A full disk shows as SQLITE_FULL, or as an I/O error when the file
    // system runs out of room while SQLite makes or grows its own files.
    if ((code & 0xFF) == SQLITE_FULL ||
        ((code & 0xFF) == SQLITE_IOERR && db_ != nullptr && sqlite3_system_errno(db_) == ENOSPC)) {
        return ERROR_DISK_FULL;
    }
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_BADDB;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_READONLY:
            return ERROR_CANTWRITE;
        case SQLITE_IOERR:
            return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

DWORD Store::Exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? ERROR_SUCCESS : Fail(rc, true);
}

// Each step needs the ones before it: Connect opens without creating, so the file must be there,
// and the journal mode is chosen before CreateSchema because SQLite does not switch to WAL inside
// a transaction. Opening again closes the former file first.
DWORD Store::Open(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Close();
    path_ = path;
    Made made;
    DWORD err = CreatePrivateFile(&made);
    if (err == ERROR_SUCCESS) err = Connect();
    if (err == ERROR_SUCCESS) err = ChooseJournal();
    if (err == ERROR_SUCCESS && !SchemaReady()) err = CreateSchema();
    if (err != ERROR_SUCCESS) {
        std::string text = last_error_;
        // The connection goes before RemoveMade unlinks the files it has open.
        Close();
        last_error_ = text;
        RemoveMade(made);
    }
    return err;
}

bool Store::FileRemoved() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int moved = 0;
    return db_ != nullptr &&
           sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

// A store that could not be made (a full disk) leaves nothing behind: the
// file this open made, SQLite's files beside it, and the folders made for it.
void Store::RemoveMade(const Made& made) {
    // Empty when the file was there before this open, so an existing registry is not unlinked.
    if (!made.file.empty()) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            unlink((made.file + suffix).c_str());
    }
    // Deepest first, because rmdir removes only empty folders; one that has other files in it
    // stays.
    for (auto dir = made.folders.rbegin(); dir != made.folders.rend(); ++dir) rmdir(dir->c_str());
}

// Creates the file (and its folder) ourselves so that it is private to its
// owner; SQLite gives its journal files the mode of the database file. What
// it made is noted in *made.
DWORD Store::CreatePrivateFile(Made* made) {
    size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0 &&
        !EnsureDirectory(path_.substr(0, slash), &made->folders)) {
        last_error_ = "cannot create the folder " + path_.substr(0, slash) + ": " + strerror(errno);
        return ERROR_CANTOPEN;
    }
    read_only_ = false;
    struct stat st;
    const bool there = stat(path_.c_str(), &st) == 0;
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The file made, where it is (the target of a symbolic link).
    if (fd >= 0 && !there) {
        // A link to a file not yet there fails the stat, and open makes its target. Unlinking
        // path_ would then take the link and leave the file.
        char* real = realpath(path_.c_str(), nullptr);
        made->file = real != nullptr ? real : path_;
        free(real);
    }
    // Only refused write access falls back to reading. errno is still that of the first open, as
    // the block above runs only when it succeeded.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        read_only_ = fd >= 0;
    }
    if (fd < 0) {
        last_error_ = "cannot open " + path_ + ": " + strerror(errno);
        return ERROR_CANTOPEN;
    }
    close(fd);
    return ERROR_SUCCESS;
}

DWORD Store::Connect() {
    int rc = sqlite3_open_v2(
        path_.c_str(), &db_,
        (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc == SQLITE_OK && read_only_ && !LogIndexUsable()) {
        // Reading a file kept with a write-ahead log needs the log's index
        // beside it, which a folder we may not write cannot take. Without a
        // log the file is whole (closing moves the log into it), and it is
        // read as a file that does not change.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        std::string uri = "file:";
        for (char c : path_) {
            // These would be read as an escape, the start of the parameters or a fragment. a#b
            // becomes file:a%23b?immutable=1; three characters and the terminator fill escaped.
            if (c == '%' || c == '?' || c == '#') {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                uri += escaped;
            } else {
                uri += c;
            }
        }
        uri += "?immutable=1";
        rc = sqlite3_open_v2(uri.c_str(), &db_,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    }
    if (rc != SQLITE_OK) return Fail(rc, false);
    sqlite3_busy_timeout(db_, kDefaultBusyTimeoutMs);
    return ERROR_SUCCESS;
}

// A read-only connection can read the file as it is: false when the
// log's index cannot be made and there is no log to read.
bool Store::LogIndexUsable() {
    Statement probe(db_, "PRAGMA schema_version");
    int rc = probe.PrepareResult();
    if (rc == SQLITE_OK) rc = probe.Step();
    if (rc == SQLITE_ROW) return true;
    struct stat log;
    const bool noLog = stat((path_ + "-wal").c_str(), &log) != 0 || log.st_size == 0;
    // With a log present the answer is true even though the probe failed: the immutable form would
    // ignore the log and show old data. Without one, only SQLITE_READONLY and SQLITE_CANTOPEN
    // choose that form; a busy file, for example, does not.
    return !noLog || ((rc & 0xFF) != SQLITE_READONLY && (rc & 0xFF) != SQLITE_CANTOPEN);
}

// Write-ahead log where the file system allows it; the rollback journal is
// the fallback. Switching needs a moment without other connections.
DWORD Store::ChooseJournal() {
    wal_ = false;
    if (read_only_) {
        Statement mode(db_, "PRAGMA journal_mode");
        const int rc = mode.Step();
        if (rc != SQLITE_ROW) return Fail(rc, false);
        wal_ = mode.Text(0) == "wal";
        return ERROR_SUCCESS;
    }
    // At most 50 tries, 20 ms apart, so about a second of sleep. A row ends the loop even when it
    // names another mode, which is how SQLite says that it could not switch.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Statement mode(db_, "PRAGMA journal_mode=WAL");
        int rc = mode.PrepareResult();
        if (rc == SQLITE_OK) rc = mode.Step();
        if (rc == SQLITE_ROW) {
            wal_ = mode.Text(0) == "wal";
            break;
        }
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return Fail(rc, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!wal_) {
        // If all tries were busy, the connection in the way may have switched the file itself, so
        // the mode is read once more.
        Statement mode(db_, "PRAGMA journal_mode");
        wal_ = mode.Step() == SQLITE_ROW && mode.Text(0) == "wal";
    }
    // With a log, NORMAL keeps the file whole after a power cut but may lose the last commits;
    // with the rollback journal, FULL is needed for the same wholeness.
    return Exec(wal_ ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
}

// The tables and the root keys, in one transaction.
DWORD Store::CreateSchema() {
    // When two processes open a new file at once, the second waits for the write lock, and IF NOT
    // EXISTS and OR IGNORE then let it pass over what is there.
    return WriteTransaction([this]() -> DWORD {
        // AUTOINCREMENT keeps a deleted key's id from going to a new key, so an old KeyId gives
        // ERROR_KEY_DELETED. UNIQUE(parent, fold) makes names unique whatever their case and
        // serves FindChild as its index. Roots have parent 0, which is no key's id.
        DWORD e = Exec(
            "CREATE TABLE IF NOT EXISTS reg_meta(name TEXT PRIMARY KEY, value INTEGER);"
            "CREATE TABLE IF NOT EXISTS reg_keys("
            "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
            "  parent INTEGER NOT NULL,"
            "  name BLOB NOT NULL,"
            "  fold BLOB NOT NULL,"
            "  UNIQUE(parent, fold));"
            "CREATE TABLE IF NOT EXISTS reg_values("
            "  key INTEGER NOT NULL,"
            "  name BLOB NOT NULL,"
            "  fold BLOB NOT NULL,"
            "  type INTEGER NOT NULL,"
            "  data BLOB NOT NULL,"
            "  UNIQUE(key, fold));"
            "INSERT OR IGNORE INTO reg_meta VALUES('schema', 1);");
        if (e != ERROR_SUCCESS) return e;
        // OR IGNORE kept any version already in the file, so this reads the file's own. Another
        // number fails the transaction, and the tables just made are rolled back.
        Statement version(db_, "SELECT value FROM reg_meta WHERE name='schema'");
        if (version.Step() != SQLITE_ROW || version.Int(0) != kSchemaVersion) {
            last_error_ = "unknown registry schema in " + path_;
            return ERROR_BADDB;
        }
        for (const auto& r : kRoots) {
            std::u16string name(r.name, r.name + strlen(r.name));
            Statement insert(db_,
                             "INSERT OR IGNORE INTO reg_keys(parent, name, fold) "
                             "VALUES(0, ?1, ?2)");
            insert.Bind(1, win32::Utf16ToLeBytes(name));
            insert.Bind(2, FoldedNameBytes(name));
            int step = insert.Step();
            if (step != SQLITE_DONE) return Fail(step, true);
        }
        return ERROR_SUCCESS;
    });
}

// Whether the tables and the root keys are there already; opening such a
// store needs no write, so it opens while another process writes.
bool Store::SchemaReady() {
    // In a new file reg_meta does not exist and the prepare fails; that means not ready, not an
    // error.
    Statement version(db_, "SELECT value FROM reg_meta WHERE name='schema'");
    if (version.PrepareResult() != SQLITE_OK || version.Step() != SQLITE_ROW ||
        version.Int(0) != kSchemaVersion) {
        return false;
    }
    Statement roots(db_, "SELECT count(*) FROM reg_keys WHERE parent=0");
    return roots.PrepareResult() == SQLITE_OK && roots.Step() == SQLITE_ROW &&
           roots.Int(0) == static_cast<int64_t>(std::size(kRoots));
}

void Store::SetBusyTimeout(int milliseconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ != nullptr) sqlite3_busy_timeout(db_, milliseconds);
}

std::string Store::LastErrorText() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return last_error_;
}

void Store::SetCommitHookForTest(void (*hook)()) {
    g_commit_hook.store(hook);
}

// body runs with the mutex held, so other threads wait for the whole transaction. It returns
// ERROR_SUCCESS to commit; another code rolls back and is passed on to the caller.
DWORD Store::WriteTransaction(const std::function<DWORD()>& body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    if (read_only_) {
        last_error_ = "the registry file " + path_ + " is read-only";
        return ERROR_ACCESS_DENIED;
    }
    return RunTransaction(true, body);
}

DWORD Store::RunTransaction(bool write, const std::function<DWORD()>& body) {
    // SQLite has no nested BEGIN, so an inner call joins the outer transaction. Its error undoes
    // nothing by itself: an outer body that ignores it and returns ERROR_SUCCESS commits what the
    // inner call did before failing.
    if (transaction_depth_ > 0) return body();
    // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A plain BEGIN
    // that reads first and writes later can fail with SQLITE_BUSY half way.
    DWORD err = Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (err != ERROR_SUCCESS) return err;
    ++transaction_depth_;
    err = body();
    --transaction_depth_;
    if (err == ERROR_SUCCESS) {
        // The hook runs while the changes are made but not yet committed, and only for an
        // outermost write.
        if (auto hook = g_commit_hook.load(); hook != nullptr && write) hook();
        err = Exec("COMMIT");
    }
    // A failed COMMIT needs the ROLLBACK too, as a busy one leaves the transaction open and the
    // next BEGIN would fail. Its own result is ignored because SQLite may have rolled back
    // already.
    if (err != ERROR_SUCCESS) {
        std::string text = last_error_;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        last_error_ = text;
    }
    return err;
}

// Methods called from body lock the recursive mutex again and join this transaction through
// transaction_depth_, so several calls take effect together.
DWORD Store::Transact(const std::function<DWORD()>& body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    // A store that may not be written still reads as one snapshot; a write
    // in body is refused.
    return RunTransaction(!read_only_, body);
}

// Needs the mutex held and db_ open. The match is on the folded name, so case does not matter.
// ERROR_FILE_NOT_FOUND is what tells Walk to create the key.
DWORD Store::FindChild(KeyId parent, std::u16string_view name, KeyId* child) {
    Statement q(db_, "SELECT id FROM reg_keys WHERE parent=?1 AND fold=?2");
    q.Bind(1, parent);
    q.Bind(2, FoldedNameBytes(name));
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        *child = q.Int(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Fail(rc, false);
}

DWORD Store::KeyExists(KeyId key, bool* exists) {
    Statement q(db_, "SELECT 1 FROM reg_keys WHERE id=?1");
    q.Bind(1, key);
    int rc = q.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc, false);
    *exists = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

DWORD Store::HasSubkeys(KeyId key, bool* has) {
    Statement q(db_, "SELECT 1 FROM reg_keys WHERE parent=?1 LIMIT 1");
    q.Bind(1, key);
    int rc = q.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc, false);
    *has = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

// Levels of key below its root (0 for a root).
DWORD Store::Depth(KeyId key, size_t* depth) {
    // Climbs to the root, whose parent 0 matches no id and ends the recursion. The count includes
    // key itself: for a\b below a root the rows are b, a and the root, so the depth is 3 - 1 = 2.
    Statement q(db_,
                "WITH RECURSIVE up(id, parent) AS (SELECT id, parent FROM reg_keys WHERE id=?1 "
                "UNION ALL SELECT k.id, k.parent FROM reg_keys k JOIN up ON k.id=up.parent) "
                "SELECT count(*) FROM up");
    q.Bind(1, key);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return Fail(rc, false);
    const int64_t n = q.Int(0);
    *depth = n > 0 ? static_cast<size_t>(n - 1) : 0;
    return ERROR_SUCCESS;
}

DWORD Store::CheckKey(KeyId key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    bool exists = false;
    DWORD err = KeyExists(key, &exists);
    if (err != ERROR_SUCCESS) return err;
    return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

DWORD Store::KeyName(KeyId key, std::u16string* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    Statement q(db_, "SELECT name FROM reg_keys WHERE id=?1");
    q.Bind(1, key);
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        *name = q.Name(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : Fail(rc, false);
}

DWORD Store::Root(RootKey root, KeyId* key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    const char* name = RootKeyName(root);
    return FindChild(0, std::u16string(name, name + strlen(name)), key);
}

// Goes from base one part at a time; an empty path gives base itself. The caller holds the mutex,
// and with create also a write transaction, so that a failure half way takes back the keys already
// inserted. *key is set only on success.
DWORD Store::Walk(KeyId base, std::u16string_view path, bool create, KeyId* key, bool* created) {
    std::vector<std::u16string_view> parts;
    DWORD err = SplitPath(path, &parts);
    if (err != ERROR_SUCCESS) return err;
    bool exists = false;
    // Without this, creating below a deleted key would insert rows that no root leads to.
    err = KeyExists(base, &exists);
    if (err != ERROR_SUCCESS) return err;
    if (!exists) return ERROR_KEY_DELETED;
    if (created) *created = false;
    KeyId current = base;
    bool made = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::u16string_view part = parts[i];
        KeyId next = 0;
        err = FindChild(current, part, &next);
        if (err == ERROR_FILE_NOT_FOUND && create) {
            // The first key to make: the deepest one must stay within the limit.
            size_t depth = 0;
            if (!made) {
                err = Depth(current, &depth);
                if (err != ERROR_SUCCESS) return err;
                // For path a\b\c from a root where only a exists, i is 1 and current is a, at
                // depth 1, with two parts left: 1 + 2 = 3. This counts all the keys still to make,
                // so one check is enough.
                if (depth + (parts.size() - i) > kMaxRegKeyDepth) {
                    last_error_ =
                        "a key may be at most " + std::to_string(kMaxRegKeyDepth) + " levels deep";
                    return ERROR_BADKEY;
                }
            }
            Statement insert(db_, "INSERT INTO reg_keys(parent, name, fold) VALUES(?1, ?2, ?3)");
            insert.Bind(1, current);
            insert.Bind(2, win32::Utf16ToLeBytes(part));
            insert.Bind(3, FoldedNameBytes(part));
            int rc = insert.Step();
            if (rc != SQLITE_DONE) return Fail(rc, true);
            next = sqlite3_last_insert_rowid(db_);
            made = true;
            if (created) *created = true;
            err = ERROR_SUCCESS;
        }
        if (err != ERROR_SUCCESS) return err;
        current = next;
    }
    *key = current;
    return ERROR_SUCCESS;
}

DWORD Store::OpenKey(KeyId base, std::u16string_view path, KeyId* key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    return Walk(base, path, false, key, nullptr);
}

// A key already there is opened, with *created false. *created counts only on success, as a
// rollback does not reset it.
DWORD Store::CreateKey(KeyId base, std::u16string_view path, KeyId* key, bool* created) {
    return WriteTransaction([&]() { return Walk(base, path, true, key, created); });
}

// The key at path below base, when it may be deleted (roots may not).
DWORD Store::FindDeletable(KeyId base, std::u16string_view path, KeyId* key) {
    DWORD err = Walk(base, path, false, key, nullptr);
    if (err != ERROR_SUCCESS) return err;
    Statement parent(db_, "SELECT parent FROM reg_keys WHERE id=?1");
    parent.Bind(1, *key);
    if (parent.Step() != SQLITE_ROW || parent.Int(0) == 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Removes a key, its subkeys and all their values.
DWORD Store::RemoveTree(KeyId key) {
    // The subtree is found through reg_keys, so the values go first; with the keys gone, the
    // values of subkeys could no longer be found.
    static const char* const kSql[] = {
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
        "SELECT k.id FROM reg_keys k JOIN t ON k.parent=t.id) "
        "DELETE FROM reg_values WHERE key IN t",
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
        "SELECT k.id FROM reg_keys k JOIN t ON k.parent=t.id) "
        "DELETE FROM reg_keys WHERE id IN t",
    };
    for (const char* sql : kSql) {
        Statement del(db_, sql);
        del.Bind(1, key);
        int rc = del.Step();
        if (rc != SQLITE_DONE) return Fail(rc, true);
    }
    return ERROR_SUCCESS;
}

DWORD Store::DeleteKey(KeyId base, std::u16string_view path) {
    return WriteTransaction([&]() -> DWORD {
        // The check for subkeys and the deletion share one write transaction, so no other process
        // can add a subkey in between.
        KeyId key = 0;
        DWORD err = FindDeletable(base, path, &key);
        if (err != ERROR_SUCCESS) return err;
        bool has = false;
        err = HasSubkeys(key, &has);
        if (err != ERROR_SUCCESS) return err;
        return has ? ERROR_ACCESS_DENIED : RemoveTree(key);
    });
}

DWORD Store::DeleteTree(KeyId base, std::u16string_view path) {
    return WriteTransaction([&]() -> DWORD {
        KeyId key = 0;
        DWORD err = FindDeletable(base, path, &key);
        return err == ERROR_SUCCESS ? RemoveTree(key) : err;
    });
}

DWORD Store::QueryValue(KeyId key, std::u16string_view name, ValueData* value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    Statement q(db_, "SELECT type, data FROM reg_values WHERE key=?1 AND fold=?2");
    q.Bind(1, key);
    q.Bind(2, FoldedNameBytes(name));
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        value->type = static_cast<DWORD>(q.Int(0));
        value->data = q.Blob(1);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return Fail(rc, false);
    // No row has two causes: the key is gone, or it lacks this value.
    DWORD err = CheckKey(key);
    return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : err;
}

DWORD Store::SetValue(KeyId key, std::u16string_view name, DWORD type, const uint8_t* data,
                      size_t size) {
    if (name.size() > kMaxRegValueNameLength) return ERROR_INVALID_PARAMETER;
    return WriteTransaction([&]() -> DWORD {
        bool exists = false;
        // reg_values has no foreign key, so without this check a value could be stored under a
        // deleted key.
        DWORD err = KeyExists(key, &exists);
        if (err != ERROR_SUCCESS) return err;
        if (!exists) return ERROR_KEY_DELETED;
        // An existing value keeps its place in the enumeration and its name.
        Statement update(db_, "UPDATE reg_values SET type=?1, data=?2 WHERE key=?3 AND fold=?4");
        update.Bind(1, type);
        update.Bind(2, data, size);
        update.Bind(3, key);
        update.Bind(4, FoldedNameBytes(name));
        int rc = update.Step();
        if (rc != SQLITE_DONE) return Fail(rc, true);
        // SQLite counts a matched row even when type and data stay the same, so 0 means that there
        // is no such value yet.
        if (sqlite3_changes(db_) > 0) return ERROR_SUCCESS;
        // The new row gets the highest rowid and so comes last in the enumeration.
        Statement insert(db_,
                         "INSERT INTO reg_values(key, name, fold, type, data) "
                         "VALUES(?1, ?2, ?3, ?4, ?5)");
        insert.Bind(1, key);
        insert.Bind(2, win32::Utf16ToLeBytes(name));
        insert.Bind(3, FoldedNameBytes(name));
        insert.Bind(4, type);
        insert.Bind(5, data, size);
        rc = insert.Step();
        return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc, true);
    });
}

DWORD Store::DeleteValue(KeyId key, std::u16string_view name) {
    return WriteTransaction([&]() -> DWORD {
        Statement del(db_, "DELETE FROM reg_values WHERE key=?1 AND fold=?2");
        del.Bind(1, key);
        del.Bind(2, FoldedNameBytes(name));
        int rc = del.Step();
        if (rc != SQLITE_DONE) return Fail(rc, true);
        if (sqlite3_changes(db_) > 0) return ERROR_SUCCESS;
        DWORD err = CheckKey(key);
        return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : err;
    });
}

// index counts in order of first setting. Deleting index 0 turns the former 1 into 0, so a caller
// that deletes as it goes must not step on. name and value may be null.
DWORD Store::EnumValue(KeyId key, DWORD index, std::u16string* name, ValueData* value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    Statement q(db_,
                "SELECT name, type, data FROM reg_values WHERE key=?1 "
                "ORDER BY rowid LIMIT 1 OFFSET ?2");
    q.Bind(1, key);
    q.Bind(2, static_cast<int64_t>(index));
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        if (name) *name = q.Name(0);
        if (value) {
            value->type = static_cast<DWORD>(q.Int(1));
            value->data = q.Blob(2);
        }
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return Fail(rc, false);
    DWORD err = CheckKey(key);
    return err == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : err;
}

// Ordered by folded name, so a subkey made or deleted between calls shifts the indexes after it;
// ListSubkeys reads them all in one statement.
DWORD Store::EnumKey(KeyId key, DWORD index, std::u16string* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    Statement q(db_, "SELECT name FROM reg_keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    q.Bind(1, key);
    q.Bind(2, static_cast<int64_t>(index));
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
        if (name) *name = q.Name(0);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return Fail(rc, false);
    DWORD err = CheckKey(key);
    return err == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : err;
}

// One statement reads all the rows, so the list shows a single state of the key. On an error it
// may hold only some of them.
DWORD Store::ListValues(KeyId key, std::vector<NamedValue>* values) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    values->clear();
    Statement q(db_, "SELECT name, type, data FROM reg_values WHERE key=?1 ORDER BY rowid");
    q.Bind(1, key);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        NamedValue v;
        v.name = q.Name(0);
        v.value.type = static_cast<DWORD>(q.Int(1));
        v.value.data = q.Blob(2);
        values->push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return Fail(rc, false);
    // A deleted key gives no rows and no error from SQLite; this turns it into ERROR_KEY_DELETED.
    return CheckKey(key);
}

// The ids let the caller go down the tree without looking names up again.
DWORD Store::ListSubkeys(KeyId key, std::vector<std::pair<KeyId, std::u16string>>* subkeys) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    subkeys->clear();
    Statement q(db_, "SELECT id, name FROM reg_keys WHERE parent=?1 ORDER BY fold");
    q.Bind(1, key);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) subkeys->emplace_back(q.Int(0), q.Name(1));
    if (rc != SQLITE_DONE) return Fail(rc, false);
    return CheckKey(key);
}

DWORD Store::CheckIntegrity() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (db_ == nullptr) return ERROR_INVALID_HANDLE;
    Statement q(db_, "PRAGMA integrity_check");
    int rc = q.Step();
    if (rc != SQLITE_ROW) return Fail(rc, false);
    // The first row is ok or describes the damage, and in that case becomes the text for
    // LastErrorText.
    std::string text = q.Text(0);
    if (text != "ok") {
        last_error_ = text;
        return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

}  // namespace mirel::registry
