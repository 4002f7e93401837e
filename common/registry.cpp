/*
 * Reads, writes, lists and deletes registry values and keys below a base path of one root, and
 * reports on standard error settings that are of the wrong type or cannot be kept. Each operation
 * joins base path and sub key, opens that key for the one call and lets ScopedKey close it, so no
 * key stays open between calls. The typed writes meet in WriteValue, which creates missing keys,
 * while reads answer with a default, 0 or FALSE. Problem lines go through one shared Sayer that is
 * silent until RegistrySayProblemsAs names a program. The functions at the end forward a handle to
 * the same methods.
 */
#include "common/registry.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/winbase/registry_store.h"
#include "protocol/le.h"

namespace {

// Null and empty text count as the same thing: not given.
bool Present(LPCSTR text) {
    return text != nullptr && text[0] != '\0';
}

// Closes a key opened for one operation.
class ScopedKey {
  public:
    ScopedKey() = default;
    ~ScopedKey() {
        // The key is still null when the open failed, and then there is nothing to close.
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // A copy would close the same key a second time.
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    // Meant for one open per object: a second key stored through this pointer would replace the
    // first, which would then never be closed.
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The program that says its settings' problems, and what it said.
struct Sayer {
    // RegistrySayProblem holds this over the check, the insert and the print, so two threads can
    // neither print the same line twice nor mix their lines.
    std::mutex mutex;
    std::string program;
    // Whole lines are compared, so the same mistake under another key is a new line and is said
    // too.
    std::set<std::string> said;
};

Sayer& TheSayer() {
    // Never deleted, so it can still be used by destructors that run while the program ends.
    static Sayer* sayer = new Sayer;
    return *sayer;
}

// After a write: a registry whose file was removed while the program ran
// takes the write into a file that is gone, and the setting is lost when the
// last program that has it open ends. Said once by a program that says its
// problems.
void SayIfNotKept() {
    {
        // The lock lives only in this inner block. RegistrySayProblem takes the same mutex, which
        // is not recursive, so holding it any longer would hang the thread.
        Sayer& sayer = TheSayer();
        std::lock_guard<std::mutex> lock(sayer.mutex);
        if (sayer.program.empty()) return;
    }
    mirel::registry::Store* store = mirel::registry::Store::Default();
    if (store == nullptr || !store->FileRemoved()) return;
    RegistrySayProblem("the registry " + store->Path() +
                       " was removed (or another file put in its place) while this program ran: "
                       "the settings it writes cannot be kept, and are lost when the programs "
                       "end; end vadov, the monitor and the agent, and start them again on a "
                       "registry that is there");
}

}  // namespace

// SetBasePath deletes the old path, so m_pBasePath has to be null already when this body runs.
CRegistry::CRegistry(HKEY root, LPCSTR basePath) : m_hRoot(root) {
    SetBasePath(basePath);
}

CRegistry::~CRegistry() {
    delete[] m_pBasePath;
}

// The copy is made before the old path is deleted. That keeps the old path when memory runs out,
// and allows a path that points into the current one. Null clears the base path.
BOOL CRegistry::SetBasePath(LPCSTR path) {
    char* copy = nullptr;
    if (path != nullptr) {
        size_t n = strlen(path) + 1;
        copy = new (std::nothrow) char[n];
        if (copy == nullptr) return FALSE;
        memcpy(copy, path, n);
    }
    delete[] m_pBasePath;
    m_pBasePath = copy;
    return TRUE;
}

BOOL CRegistry::GetBasePath(LPSTR buffer, DWORD size) const {
    const char* path = m_pBasePath ? m_pBasePath : "";
    size_t n = strlen(path) + 1;
    // The size must cover the NUL: "Software" needs 9 bytes. A buffer that is too small is left
    // untouched rather than given a cut path.
    if (buffer == nullptr || n > size) return FALSE;
    memcpy(buffer, path, n);
    return TRUE;
}

// The separator is added only when both parts are there, so either one alone gives a path without
// a stray backslash. Base "Software\Quarnel" (16) and sub key "Ostrel" (6) need 16 + 1 + 6 + 1 =
// 24 bytes. A path of exactly kMaxKeyPath bytes with its NUL still fits.
BOOL CRegistry::BuildKeyPath(LPCSTR subKey, char (&path)[kMaxKeyPath]) const {
    const char* base = Present(m_pBasePath) ? m_pBasePath : "";
    const char* sub = Present(subKey) ? subKey : "";
    const char* separator = (base[0] && sub[0]) ? "\\" : "";
    size_t needed = strlen(base) + strlen(separator) + strlen(sub) + 1;
    // Refused instead of shortened, because a cut path could name a different key that exists.
    if (needed > kMaxKeyPath) {
        path[0] = '\0';
        return FALSE;
    }
    snprintf(path, kMaxKeyPath, "%s%s%s", base, separator, sub);
    return TRUE;
}

// For reading and deleting: a missing key is a failure and is not created. With neither base path
// nor sub key the path is empty and stands for the root itself.
BOOL CRegistry::OpenKey(LPCSTR subKey, REGSAM access, HKEY* key) const {
    char path[kMaxKeyPath];
    if (!BuildKeyPath(subKey, path)) return FALSE;
    return RegOpenKeyEx(m_hRoot, path, 0, access, key) == ERROR_SUCCESS;
}

// Opens the key when it exists and creates it otherwise, so writers need no separate create step.
BOOL CRegistry::CreateWriteKey(LPCSTR subKey, HKEY* key) const {
    char path[kMaxKeyPath];
    if (!BuildKeyPath(subKey, path)) return FALSE;
    return RegCreateKeyEx(m_hRoot, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                          key, nullptr) == ERROR_SUCCESS;
}

// A missing value and a stored 0 look the same here; a caller that must tell them apart can use
// ReadDwordDefault with a default that is never stored.
DWORD CRegistry::ReadDword(LPCSTR valueName, LPCSTR subKey) {
    return ReadDwordDefault(valueName, 0, subKey);
}

DWORD CRegistry::ReadDwordDefault(LPCSTR valueName, DWORD defaultValue, LPCSTR subKey) {
    ScopedKey key;
    if (!OpenKey(subKey, KEY_QUERY_VALUE, key.Out())) return defaultValue;
    // Zeroed so that a value shorter than four bytes has defined upper bytes: a single byte 05
    // reads as 5.
    BYTE data[4] = {0, 0, 0, 0};
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    const LONG_W rc = RegQueryValueEx(key.Get(), valueName, nullptr, &type, data, &size);
    // Text too long for the four bytes comes back as ERROR_MORE_DATA. It is reported as well,
    // "1234" with its NUL being 5 bytes, and then the default is returned.
    if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && mirel::registry::IsStringType(type))
        SayTextNumber(valueName, type, subKey);
    if (rc != ERROR_SUCCESS) return defaultValue;
    return mirel::le::Get32(data);
}

void CRegistry::SayTextNumber(LPCSTR valueName, DWORD type, LPCSTR subKey) const {
    // Spares the work of building the text when no program has asked for problems to be said.
    if (TheSayer().program.empty()) return;
    const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                          HKEY_CURRENT_CONFIG};
    const char* names[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                           "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
    std::string where;
    // A root that is not in the list leaves the text empty, and the path then stands alone.
    for (size_t i = 0; i < std::size(roots); ++i) {
        if (m_hRoot == roots[i]) where = names[i];
    }
    char path[kMaxKeyPath];
    // The backslash comes only after a root name, as in
    // HKEY_LOCAL_MACHINE\Software\Quarnel\Ostrel.
    if (BuildKeyPath(subKey, path) && path[0] != '\0')
        where += (where.empty() ? "" : "\\") + std::string(path);
    // A value without a name is the key's default value, which registry files write as @.
    const std::string name = Present(valueName) ? valueName : "@";
    RegistrySayProblem("the registry's " + name + " (" + where + ") is " + RegistryTypeWords(type) +
                       ", not a number (REG_DWORD): set it as \"" + name + "\"=dword:N");
}

// Returns the bytes stored in the buffer, and 0 for a missing key or value, an empty value or one
// that does not fit. The buffer is cleared first, so whatever follows a short value is zero, and
// cleared again on failure so that no partial data is left.
DWORD CRegistry::ReadData(LPCSTR valueName, LPBYTE buffer, DWORD size, LPCSTR subKey) {
    if (buffer == nullptr || size == 0) return 0;
    memset(buffer, 0, size);
    ScopedKey key;
    if (!OpenKey(subKey, KEY_QUERY_VALUE, key.Out())) return 0;
    // Goes in as the room and comes out as the value's size.
    DWORD bytes = size;
    if (RegQueryValueEx(key.Get(), valueName, nullptr, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
        memset(buffer, 0, size);
        return 0;
    }
    return bytes;
}

// Relies on ReadData's clearing: text stored without a NUL is still terminated when it is shorter
// than the buffer. Only text that fills the buffer needs the check: in 8 bytes, "Softwar" with its
// NUL passes and "Software" without one is refused. The test for bytes > 0 keeps size 0 and a null
// buffer away from buffer[size - 1].
DWORD CRegistry::ReadString(LPCSTR valueName, LPSTR buffer, DWORD size, LPCSTR subKey) {
    DWORD bytes = ReadData(valueName, reinterpret_cast<LPBYTE>(buffer), size, subKey);
    // Text that fills the buffer without its terminator does not fit.
    if (bytes == size && bytes > 0 && buffer[size - 1] != '\0') {
        memset(buffer, 0, size);
        return 0;
    }
    return bytes;
}

DWORD CRegistry::ReadBinary(LPCSTR valueName, LPBYTE buffer, DWORD size, LPCSTR subKey) {
    return ReadData(valueName, buffer, size, subKey);
}

// Meant to be called with index 0, 1, 2 and so on until it returns FALSE; the name is empty after
// each failure that had a buffer to clear.
BOOL CRegistry::EnumValue(LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey) {
    if (name == nullptr || nameSize == 0) return FALSE;
    name[0] = '\0';
    ScopedKey key;
    if (!OpenKey(subKey, KEY_QUERY_VALUE, key.Out())) return FALSE;
    BYTE scratch[kEnumDataSize];
    DWORD scratchSize = sizeof scratch;
    // A copy, because the call replaces the room with the length of the name.
    DWORD cch = nameSize;
    if (RegEnumValue(key.Get(), index, name, &cch, nullptr, nullptr, scratch, &scratchSize) !=
        ERROR_SUCCESS) {
        name[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

BOOL CRegistry::EnumSubKey(LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey) {
    if (name == nullptr || nameSize == 0) return FALSE;
    name[0] = '\0';
    ScopedKey key;
    // Listing keys needs a different access right from the one used for listing values.
    if (!OpenKey(subKey, KEY_ENUMERATE_SUB_KEYS, key.Out())) return FALSE;
    DWORD cch = nameSize;
    if (RegEnumKeyEx(key.Get(), index, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
        name[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

BOOL CRegistry::WriteValue(LPCSTR valueName, DWORD type, const BYTE* data, DWORD bytes,
                           LPCSTR subKey) {
    // Null data is accepted only with 0 bytes, which writes an empty value.
    if (data == nullptr && bytes != 0) return FALSE;
    ScopedKey key;
    if (!CreateWriteKey(subKey, key.Out())) return FALSE;
    // The result is kept before SayIfNotKept runs. That call only reports, so a write into a
    // removed registry file still returns what RegSetValueEx said.
    const bool written = RegSetValueEx(key.Get(), valueName, 0, type, data, bytes) == ERROR_SUCCESS;
    SayIfNotKept();
    return written;
}

BOOL CRegistry::WriteDword(LPCSTR valueName, DWORD value, LPCSTR subKey) {
    BYTE data[4];
    // Stored with the low byte first whatever the machine, which is the order ReadDwordDefault
    // decodes.
    mirel::le::Put32(data, value);
    return WriteValue(valueName, REG_DWORD, data, sizeof data, subKey);
}

// The byte count is passed on as given, so the caller has to include the NUL: 4 for "abc".
BOOL CRegistry::WriteString(LPCSTR valueName, LPCSTR data, DWORD bytes, LPCSTR subKey) {
    return WriteValue(valueName, REG_SZ, reinterpret_cast<const BYTE*>(data), bytes, subKey);
}

BOOL CRegistry::WriteBinary(LPCSTR valueName, const BYTE* data, DWORD bytes, LPCSTR subKey) {
    return WriteValue(valueName, REG_BINARY, data, bytes, subKey);
}

// The count has to cover the empty text that ends the list: "a" and "b" take 2 + 2 + 1 = 5 bytes.
BOOL CRegistry::WriteMultiString(LPCSTR valueName, LPCSTR data, DWORD bytes, LPCSTR subKey) {
    return WriteValue(valueName, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data), bytes, subKey);
}

BOOL CRegistry::DeleteKey(LPCSTR keyName, LPCSTR parentSubKey) {
    // Without a name there is no child to delete, and the call must not reach the parent key
    // itself.
    if (!Present(keyName)) return FALSE;
    ScopedKey key;
    // Opened, not created, so deleting under a missing parent fails without leaving a new key
    // behind.
    if (!OpenKey(parentSubKey, KEY_WRITE, key.Out())) return FALSE;
    const bool deleted = RegDeleteKey(key.Get(), keyName) == ERROR_SUCCESS;
    SayIfNotKept();
    return deleted;
}

// The name is not checked as in DeleteKey, because a null or empty one validly means the key's
// default value.
BOOL CRegistry::DeleteValue(LPCSTR valueName, LPCSTR subKey) {
    ScopedKey key;
    if (!OpenKey(subKey, KEY_WRITE, key.Out())) return FALSE;
    const bool deleted = RegDeleteValue(key.Get(), valueName) == ERROR_SUCCESS;
    SayIfNotKept();
    return deleted;
}

// The 0 returned says nothing about success. Calling this before a write is not needed, as
// WriteValue creates the key itself.
DWORD CRegistry::CreateKey(LPCSTR subKey) {
    ScopedKey key;
    CreateWriteKey(subKey, key.Out());
    return 0;
}

// Passes no data buffer, so only type and size are fetched and a value of any length succeeds.
// Either output may be null and then goes to a local. The size is in bytes and suits a buffer for
// ReadString or ReadBinary.
BOOL CRegistry::QueryValueInfo(LPCSTR valueName, LPDWORD type, LPDWORD size, LPCSTR subKey) {
    ScopedKey key;
    if (!OpenKey(subKey, KEY_QUERY_VALUE, key.Out())) return FALSE;
    DWORD localType = 0, localSize = 0;
    if (RegQueryValueEx(key.Get(), valueName, nullptr, type ? type : &localType, nullptr,
                        size ? size : &localSize) != ERROR_SUCCESS) {
        return FALSE;
    }
    return TRUE;
}

// The words are phrased to follow "is" in SayTextNumber's line. A type outside the list is given
// by number, as "of type 42".
std::string RegistryTypeWords(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "without a type (REG_NONE)";
        case REG_SZ:
            return "text (REG_SZ)";
        case REG_EXPAND_SZ:
            return "text with variables (REG_EXPAND_SZ)";
        case REG_BINARY:
            return "bytes (REG_BINARY)";
        case REG_DWORD:
            return "a number (REG_DWORD)";
        case REG_MULTI_SZ:
            return "a list of texts (REG_MULTI_SZ)";
        case REG_QWORD:
            return "a 64-bit number (REG_QWORD)";
        default:
            return "of type " + std::to_string(type);
    }
}

// Null or an empty name turns the reports off. Forgetting the lines already said lets each be
// printed again under the new name.
void RegistrySayProblemsAs(const char* program) {
    Sayer& sayer = TheSayer();
    std::lock_guard<std::mutex> lock(sayer.mutex);
    sayer.program = program != nullptr ? program : "";
    sayer.said.clear();
}

void RegistrySayProblem(const std::string& line) {
    Sayer& sayer = TheSayer();
    std::lock_guard<std::mutex> lock(sayer.mutex);
    // The program is tested first, so a line that comes while reports are off is not recorded as
    // said. The insert then both records the line and tells whether it is new.
    if (sayer.program.empty() || !sayer.said.insert(line).second) return;
    std::fprintf(stderr, "%s: %s\n", sayer.program.c_str(), line.c_str());
    std::fflush(stderr);
}

// ---- the form without classes ------------------------------------------------

HREGISTRY RegistryCreate() {
    // Gives null when memory runs out. The caller has to check, because apart from RegistryFree
    // the functions below use the handle without testing it.
    return new (std::nothrow) CRegistry();
}
HREGISTRY RegistryCreateEx(HKEY root, LPCSTR basePath) {
    return new (std::nothrow) CRegistry(root, basePath);
}
void RegistryFree(HREGISTRY registry) {
    // A null handle is allowed here, as deleting null does nothing.
    delete registry;
}
void RegistrySetRoot(HREGISTRY registry, HKEY root) {
    registry->SetRoot(root);
}
HKEY RegistryGetRoot(HREGISTRY registry) {
    return registry->GetRoot();
}
// The path is copied, so the caller may free or reuse its text afterwards.
BOOL RegistrySetBasePath(HREGISTRY registry, LPCSTR path) {
    return registry->SetBasePath(path);
}
BOOL RegistryGetBasePath(HREGISTRY registry, LPSTR buffer, DWORD size) {
    return registry->GetBasePath(buffer, size);
}
DWORD RegistryReadDword(HREGISTRY registry, LPCSTR valueName, LPCSTR subKey) {
    return registry->ReadDword(valueName, subKey);
}
DWORD RegistryReadDwordDefault(HREGISTRY registry, LPCSTR valueName, DWORD defaultValue,
                               LPCSTR subKey) {
    return registry->ReadDwordDefault(valueName, defaultValue, subKey);
}
DWORD RegistryReadString(HREGISTRY registry, LPCSTR valueName, LPSTR buffer, DWORD size,
                         LPCSTR subKey) {
    return registry->ReadString(valueName, buffer, size, subKey);
}
DWORD RegistryReadBinary(HREGISTRY registry, LPCSTR valueName, LPBYTE buffer, DWORD size,
                         LPCSTR subKey) {
    return registry->ReadBinary(valueName, buffer, size, subKey);
}
BOOL RegistryEnumValue(HREGISTRY registry, LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey) {
    return registry->EnumValue(name, nameSize, index, subKey);
}
BOOL RegistryEnumSubKey(HREGISTRY registry, LPSTR name, DWORD nameSize, DWORD index,
                        LPCSTR subKey) {
    return registry->EnumSubKey(name, nameSize, index, subKey);
}
BOOL RegistryWriteDword(HREGISTRY registry, LPCSTR valueName, DWORD value, LPCSTR subKey) {
    return registry->WriteDword(valueName, value, subKey);
}
BOOL RegistryWriteString(HREGISTRY registry, LPCSTR valueName, LPCSTR data, DWORD bytes,
                         LPCSTR subKey) {
    return registry->WriteString(valueName, data, bytes, subKey);
}
BOOL RegistryWriteBinary(HREGISTRY registry, LPCSTR valueName, const BYTE* data, DWORD bytes,
                         LPCSTR subKey) {
    return registry->WriteBinary(valueName, data, bytes, subKey);
}
BOOL RegistryWriteMultiString(HREGISTRY registry, LPCSTR valueName, LPCSTR data, DWORD bytes,
                              LPCSTR subKey) {
    return registry->WriteMultiString(valueName, data, bytes, subKey);
}
BOOL RegistryDeleteKey(HREGISTRY registry, LPCSTR keyName, LPCSTR parentSubKey) {
    return registry->DeleteKey(keyName, parentSubKey);
}
BOOL RegistryDeleteValue(HREGISTRY registry, LPCSTR valueName, LPCSTR subKey) {
    return registry->DeleteValue(valueName, subKey);
}
DWORD RegistryCreateKey(HREGISTRY registry, LPCSTR subKey) {
    return registry->CreateKey(subKey);
}
// Null is fine for type and size, but not for the handle.
BOOL RegistryQueryValueInfo(HREGISTRY registry, LPCSTR valueName, LPDWORD type, LPDWORD size,
                            LPCSTR subKey) {
    return registry->QueryValueInfo(valueName, type, size, subKey);
}
