/*
 * Implements the narrow-character Windows registry calls on top of the store. Apart from
 * RegCloseKey, each call turns its handle into a store and a key id through Resolve, converts
 * names from code page 1252 to UTF-16, runs one or more store operations and returns the error
 * code. String data is UTF-16LE in the store and code page 1252 on the caller's side, while other
 * types pass unchanged. A handle that is not a predefined root refers to an open-key entry with a
 * key id and its granted access, which lasts until RegCloseKey removes it.
 */
#include "platform/win32/registry.h"

#include <cstring>
#include <string>

#include "platform/winbase/code_page.h"

using mirel::registry::IsStringType;
using mirel::registry::KeyId;
using mirel::registry::OpenKey;
using mirel::registry::RootKey;
using mirel::registry::Store;
using mirel::registry::ValueData;

namespace {

// Compares the whole pointer-sized value, so on 64-bit builds the root constants must be
// zero-extended to match. A value not listed, such as 0x80000004, leaves *root unset and is then
// looked up as an ordinary handle.
bool PredefinedRoot(HKEY hKey, RootKey* root) {
    switch (reinterpret_cast<uintptr_t>(hKey)) {
        case 0x80000000u:
            *root = RootKey::kClassesRoot;
            return true;
        case 0x80000001u:
            *root = RootKey::kCurrentUser;
            return true;
        case 0x80000002u:
            *root = RootKey::kLocalMachine;
            return true;
        case 0x80000003u:
            *root = RootKey::kUsers;
            return true;
        case 0x80000005u:
            *root = RootKey::kCurrentConfig;
            return true;
        default:
            return false;
    }
}

// The store and the key behind a handle, checked for the access the call needs.
LONG_W Resolve(HKEY hKey, DWORD needed, Store** store, KeyId* key) {
    DWORD err = ERROR_SUCCESS;
    *store = Store::Default(&err);
    if (*store == nullptr) return static_cast<LONG_W>(err);
    RootKey root;
    // Predefined roots have no entry and so no recorded access: needed is not checked for them.
    if (PredefinedRoot(hKey, &root)) return static_cast<LONG_W>((*store)->Root(root, key));
    OpenKey open;
    if (!mirel::registry::FindOpenKey(reinterpret_cast<uintptr_t>(hKey), &open)) {
        return ERROR_INVALID_HANDLE;
    }
    // Every needed bit must be present. A handle opened with KEY_QUERY_VALUE (1) and asked for
    // KEY_SET_VALUE (2) gives 1 & 2 = 0 and is denied. With needed = 0 the test passes for any
    // known handle.
    if ((open.access & needed) != needed) return ERROR_ACCESS_DENIED;
    *key = open.key;
    return ERROR_SUCCESS;
}

// A null name becomes the empty one, which for values means the key's unnamed value.
std::u16string Name(LPCSTR text) {
    return mirel::win32::Cp1252ToUtf16(text ? text : "");
}

// The value's data as the narrow calls give it.
std::vector<uint8_t> NarrowData(const ValueData& value) {
    // Conversion changes the length: "ab" with its terminator is 6 bytes in the store and 3 here.
    // Sizes given to callers must therefore come from this result.
    if (!IsStringType(value.type)) return value.data;
    return mirel::win32::Utf16LeBytesToCp1252(value.data.data(), value.data.size());
}

// Copies data to the caller as RegQueryValueEx does.
LONG_W ReturnData(const ValueData& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // The type is written before the size check, so the caller gets it even with ERROR_MORE_DATA.
    if (lpType) *lpType = value.type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    std::vector<uint8_t> data = NarrowData(value);
    DWORD size = static_cast<DWORD>(data.size());
    if (lpData != nullptr) {
        // A short buffer receives no partial data, only the size it needs: 3 bytes of data with
        // room for 2 sets *lpcbData to 3. With a null lpData the call is a size query and
        // succeeds.
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size) memcpy(lpData, data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name into a character buffer with its terminator.
LONG_W ReturnName(const std::u16string& name, LPSTR buffer, LPDWORD cch) {
    std::string narrow = mirel::win32::Utf16ToCp1252(name);
    // On entry *cch counts room including the terminator, on return it leaves the terminator out.
    // "Run" needs at least 4 and returns 3. On failure *cch stays as it was, unlike the size in
    // ReturnData.
    if (*cch <= narrow.size()) return ERROR_MORE_DATA;
    memcpy(buffer, narrow.c_str(), narrow.size() + 1);
    *cch = static_cast<DWORD>(narrow.size());
    return ERROR_SUCCESS;
}

}  // namespace

LONG_W RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/,
                       DWORD /*dwOptions*/, REGSAM samDesired, void* /*lpSecurityAttributes*/,
                       PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    Store* store;
    KeyId base;
    // Asks for no rights yet, because the key may already exist. This only checks the handle and
    // finds the base key.
    LONG_W rc = Resolve(hKey, 0, &store, &base);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string path = Name(lpSubKey);
    KeyId key;
    // Creating a key needs the right to create subkeys; opening one does not.
    if (store->OpenKey(base, path, &key) == ERROR_SUCCESS) {
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    } else {
        // Any failed open leads here, not just a missing key, so the code the caller sees comes
        // from this access check or from CreateKey.
        rc = Resolve(hKey, KEY_CREATE_SUB_KEY, &store, &base);
        if (rc != ERROR_SUCCESS) return rc;
        bool created = false;
        rc = static_cast<LONG_W>(store->CreateKey(base, path, &key, &created));
        if (rc != ERROR_SUCCESS) return rc;
        // The disposition follows the flag filled in by CreateKey, not the failed open above.
        if (lpdwDisposition) {
            *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    // The new handle's access comes from samDesired alone and is not narrowed by the access of
    // hKey.
    uintptr_t handle = mirel::registry::AddOpenKey(key, mirel::registry::MapKeyAccess(samDesired));
    *phkResult = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

LONG_W RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                     PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    Store* store;
    KeyId base;
    LONG_W rc = Resolve(hKey, 0, &store, &base);
    if (rc != ERROR_SUCCESS) return rc;
    KeyId key;
    // A null lpSubKey is accepted here, unlike in RegCreateKeyExA, and reaches the store as an
    // empty path. *phkResult is written only on success.
    rc = static_cast<LONG_W>(store->OpenKey(base, Name(lpSubKey), &key));
    if (rc != ERROR_SUCCESS) return rc;
    uintptr_t handle = mirel::registry::AddOpenKey(key, mirel::registry::MapKeyAccess(samDesired));
    *phkResult = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

LONG_W RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                        LPBYTE lpData, LPDWORD lpcbData) {
    // A buffer without a size has to be refused here, because ReturnData takes a null lpcbData to
    // mean that no data is wanted and would report success without copying.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    Store* store;
    KeyId key;
    LONG_W rc = Resolve(hKey, KEY_QUERY_VALUE, &store, &key);
    if (rc != ERROR_SUCCESS) return rc;
    ValueData value;
    rc = static_cast<LONG_W>(store->QueryValue(key, Name(lpValueName), &value));
    if (rc != ERROR_SUCCESS) return rc;
    return ReturnData(value, lpType, lpData, lpcbData);
}

LONG_W RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                      const BYTE* lpData, DWORD cbData) {
    // Null data is allowed with a zero size, which stores an empty value.
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    Store* store;
    KeyId key;
    LONG_W rc = Resolve(hKey, KEY_SET_VALUE, &store, &key);
    if (rc != ERROR_SUCCESS) return rc;
    // String bytes are widened before they are stored, so the stored size differs from cbData.
    // Reading them back through NarrowData reverses this.
    if (IsStringType(dwType)) {
        std::vector<uint8_t> wide = mirel::win32::Cp1252BytesToUtf16Le(lpData, cbData);
        return static_cast<LONG_W>(
            store->SetValue(key, Name(lpValueName), dwType, wide.data(), wide.size()));
    }
    return static_cast<LONG_W>(store->SetValue(key, Name(lpValueName), dwType, lpData, cbData));
}

LONG_W RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                     LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    Store* store;
    KeyId key;
    LONG_W rc = Resolve(hKey, KEY_QUERY_VALUE, &store, &key);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string name;
    ValueData value;
    rc = static_cast<LONG_W>(store->EnumValue(key, dwIndex, &name, &value));
    if (rc != ERROR_SUCCESS) return rc;
    // The name goes out before the data. If the data then does not fit, *lpcchValueName already
    // holds the bare length, so a caller that tries again must first set it back to the buffer's
    // size: 3 left over from "Run" would fail the next call.
    rc = ReturnName(name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    return ReturnData(value, lpType, lpData, lpcbData);
}

LONG_W RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                     LPSTR lpClass, LPDWORD lpcchClass, void* /*lpftLastWriteTime*/) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Store* store;
    KeyId key;
    LONG_W rc = Resolve(hKey, KEY_ENUMERATE_SUB_KEYS, &store, &key);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string name;
    rc = static_cast<LONG_W>(store->EnumKey(key, dwIndex, &name));
    if (rc != ERROR_SUCCESS) return rc;
    rc = ReturnName(name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    // The class given at creation is not kept, so an empty one is reported, and only when there is
    // room for its terminator. The last write time is left untouched.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    return ERROR_SUCCESS;
}

LONG_W RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    Store* store;
    KeyId key;
    // Deleting a value needs the same right as setting one.
    LONG_W rc = Resolve(hKey, KEY_SET_VALUE, &store, &key);
    if (rc != ERROR_SUCCESS) return rc;
    return static_cast<LONG_W>(store->DeleteValue(key, Name(lpValueName)));
}

LONG_W RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    // A null name would turn into an empty path, which stands for the base key itself, so it is
    // refused before that can happen.
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    Store* store;
    KeyId base;
    // No right is asked of the handle, so any open handle will do as the base, whatever access it
    // was opened with.
    LONG_W rc = Resolve(hKey, 0, &store, &base);
    if (rc != ERROR_SUCCESS) return rc;
    return static_cast<LONG_W>(store->DeleteKey(base, Name(lpSubKey)));
}

LONG_W RegCloseKey(HKEY hKey) {
    RootKey root;
    // Roots are not in the open-key table, so closing one succeeds without doing anything and the
    // root stays usable. Without this test it would be looked up in the table like any other
    // handle.
    if (PredefinedRoot(hKey, &root)) return ERROR_SUCCESS;
    return mirel::registry::RemoveOpenKey(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS
                                                                             : ERROR_INVALID_HANDLE;
}
