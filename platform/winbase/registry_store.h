// The registry's store: one SQLite database file shared by every process of
// the system (the kernel host and the programs).
//
// Keys form a tree under the root keys; key and value names compare without
// regard to case and keep the case they were created with. Values keep their
// type and their exact bytes. Every write is one transaction, so a process
// killed in the middle of a write leaves the old value or the new one, and a
// writer that finds the file locked by another process waits for it (up to
// the busy timeout) instead of failing at once.
//
// The file is named by the environment variable MIREL_REGISTRY; without it the
// store lives in the user's data directory ($XDG_DATA_HOME/mirel/registry.db,
// or ~/.local/share/mirel/registry.db). It is created readable by its owner
// only, since settings such as the toll-bypass PIN are kept in it.
//
// Writes go to a write-ahead log beside the file; closing a store (and the
// end of a process that used the default one) moves them into the file, so
// that the file alone holds the whole registry whenever no process has it
// open, and can be copied or backed up as it is. A file this process may
// not write is opened for reading: every write then fails with
// ERROR_ACCESS_DENIED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winbase/windows_types.h"

struct sqlite3;

// Value types, shared by the Win32 and the kernel registry calls.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_RESOURCE_LIST = 8;
constexpr DWORD REG_QWORD = 11;

// Access rights of key handles, shared by the Win32 and the kernel calls.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_NOTIFY = 0x0010;
constexpr DWORD KEY_CREATE_LINK = 0x0020;
constexpr DWORD KEY_READ = 0x00020019;
constexpr DWORD KEY_WRITE = 0x00020006;
constexpr DWORD KEY_EXECUTE = KEY_READ;
constexpr DWORD KEY_ALL_ACCESS = 0x000F003F;
constexpr DWORD KEY_DELETE_RIGHT = 0x00010000;  // DELETE
constexpr DWORD KEY_MAXIMUM_ALLOWED = 0x02000000;
constexpr DWORD KEY_GENERIC_ALL = 0x10000000;
constexpr DWORD KEY_GENERIC_WRITE = 0x40000000;
constexpr DWORD KEY_GENERIC_READ = 0x80000000;

// Key creation options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest key name (one path component) and value name, in UTF-16 units.
constexpr size_t kMaxRegKeyNameLength = 255;
constexpr size_t kMaxRegValueNameLength = 16383;
// Deepest key: levels below its root key, as on Windows.
constexpr size_t kMaxRegKeyDepth = 512;

namespace mirel::registry {

using KeyId = int64_t;

enum class RootKey { kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kCurrentConfig };

// The full name of a root key ("HKEY_LOCAL_MACHINE" ...).
const char* RootKeyName(RootKey root);
// A root key named in full or abbreviated (HKLM, HKCU, HKCR, HKU, HKCC),
// without regard to case.
bool ParseRootKeyName(std::string_view name, RootKey* root);

// Whether a value type holds UTF-16 text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ).
constexpr bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

struct ValueData {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct NamedValue {
    std::u16string name;
    ValueData value;
};

// The specific key rights that an access mask grants (generic and maximum
// rights mapped to the key rights).
DWORD MapKeyAccess(DWORD access);

// Open keys: handle numbers for keys of the store, shared by the Win32 and the
// kernel calls. Numbers are never reused, so a stale handle is refused.
struct OpenKey {
    KeyId key = 0;
    DWORD access = 0;
};
uintptr_t AddOpenKey(KeyId key, DWORD access);
bool FindOpenKey(uintptr_t handle, OpenKey* open);
bool RemoveOpenKey(uintptr_t handle);

// The upper case under which names compare (a code unit at a time).
char16_t FoldCase(char16_t unit);

class Store {
  public:
    // The process's store, opened at first use. nullptr when it cannot be
    // opened, with the reason in *error (ERROR_CANTOPEN, ERROR_BADDB ...).
    // A process that forks a child which uses the registry without exec must
    // call CloseDefault() before the fork: a child that inherits an open
    // store gets ERROR_INVALID_HANDLE, since SQLite's connection state cannot
    // cross a fork.
    static Store* Default(DWORD* error = nullptr);
    // Closes the process's store; the next Default() opens it again, at the
    // file named then. Keys opened before are invalid afterwards; no other
    // thread may be using the registry meanwhile (tests, tools). The end of
    // the process closes it too, leaving the object for threads still
    // running, whose calls then fail with ERROR_INVALID_HANDLE.
    static void CloseDefault();
    // The file that Default() opens.
    static std::string DefaultPath();

    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    DWORD Open(const std::string& path);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }
    // Whether the file is kept with a write-ahead log (else a rollback journal).
    bool UsesWal() const { return wal_; }
    // Whether the file was opened for reading only (it may not be written).
    bool ReadOnly() const { return read_only_; }
    // Whether the file opened is no longer at its path (removed, or another
    // file put there): writes still go into it, and are lost once the last
    // process that has it open closes it.
    bool FileRemoved();

    // Paths are key names joined by "\" relative to a key; an empty path is
    // the key itself. A path that starts with "\" or holds an empty name
    // gives ERROR_BAD_PATHNAME. A key would be deeper than kMaxRegKeyDepth
    // levels below its root is not created (ERROR_BADKEY).
    DWORD Root(RootKey root, KeyId* key);
    DWORD OpenKey(KeyId base, std::u16string_view path, KeyId* key);
    DWORD CreateKey(KeyId base, std::u16string_view path, KeyId* key, bool* created);
    // The key's own name as it was created (a root's full name).
    DWORD KeyName(KeyId key, std::u16string* name);
    // ERROR_SUCCESS while the key exists, ERROR_KEY_DELETED after.
    DWORD CheckKey(KeyId key);
    // A key without subkeys (ERROR_ACCESS_DENIED when it has some, or is a root).
    DWORD DeleteKey(KeyId base, std::u16string_view path);
    // A key with all its subkeys and values.
    DWORD DeleteTree(KeyId base, std::u16string_view path);

    DWORD QueryValue(KeyId key, std::u16string_view name, ValueData* value);
    DWORD SetValue(KeyId key, std::u16string_view name, DWORD type, const uint8_t* data,
                   size_t size);
    DWORD DeleteValue(KeyId key, std::u16string_view name);
    // Values in the order they were first written, subkeys in the order of
    // their folded names; ERROR_NO_MORE_ITEMS past the last one.
    DWORD EnumValue(KeyId key, DWORD index, std::u16string* name, ValueData* value);
    DWORD EnumKey(KeyId key, DWORD index, std::u16string* name);
    // All of a key's values, or all its subkeys (id and name), in the order
    // of EnumValue and EnumKey, each in one query.
    DWORD ListValues(KeyId key, std::vector<NamedValue>* values);
    DWORD ListSubkeys(KeyId key, std::vector<std::pair<KeyId, std::u16string>>* subkeys);

    // Runs body as one transaction: all of its writes are kept when it
    // returns ERROR_SUCCESS, none otherwise. Other threads of this process
    // wait while it runs; nested calls join the outer transaction. On a
    // read-only store body reads one snapshot (its writes are refused).
    DWORD Transact(const std::function<DWORD()>& body);

    // ERROR_SUCCESS when the database passes SQLite's integrity check.
    DWORD CheckIntegrity();
    // How long a write waits for another process's transaction.
    void SetBusyTimeout(int milliseconds);
    // The SQLite message of the last failure, for people.
    std::string LastErrorText() const;

    // Called inside every write transaction right before it commits (tests
    // stop or kill a process there). nullptr removes it.
    static void SetCommitHookForTest(void (*hook)());

  private:
    class Statement;
    DWORD Exec(const char* sql);
    // What an open made: the file (where it is: the target of a symbolic
    // link), the folders on its way (innermost last).
    struct Made {
        std::string file;
        std::vector<std::string> folders;
    };
    // The steps of Open.
    DWORD CreatePrivateFile(Made* made);
    void RemoveMade(const Made& made);
    DWORD Connect();
    bool LogIndexUsable();
    DWORD ChooseJournal();
    bool SchemaReady();
    DWORD CreateSchema();
    DWORD Fail(int sqlite_code, bool writing);
    DWORD WriteTransaction(const std::function<DWORD()>& body);
    DWORD RunTransaction(bool write, const std::function<DWORD()>& body);
    DWORD FindChild(KeyId parent, std::u16string_view name, KeyId* child);
    DWORD KeyExists(KeyId key, bool* exists);
    DWORD HasSubkeys(KeyId key, bool* has);
    DWORD Depth(KeyId key, size_t* depth);
    DWORD Walk(KeyId base, std::u16string_view path, bool create, KeyId* key, bool* created);
    DWORD FindDeletable(KeyId base, std::u16string_view path, KeyId* key);
    DWORD RemoveTree(KeyId key);

    sqlite3* db_ = nullptr;
    std::string path_;
    bool wal_ = false;
    bool read_only_ = false;
    int transaction_depth_ = 0;
    std::string last_error_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace mirel::registry
