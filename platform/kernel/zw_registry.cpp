/*
 * Offers kernel-style registry calls on top of a Store that answers with Win32 error codes.
 * Opening resolves a name to a starting key and a remainder, asks the store for the key, and puts
 * its KeyId and the mapped rights into an object behind a handle. Value calls turn the handle back
 * into that object, check the rights and go to the store, whose errors RegistryStatus translates.
 * RtlQueryRegistryValues builds on the same pieces to walk a caller's table, handing over values
 * by direct copy or through a routine.
 */
#include "platform/kernel/zw_registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/object.h"
#include "platform/kernel/unicode_string.h"
#include "platform/winbase/code_page.h"

using mirel::registry::KeyId;
using mirel::registry::RootKey;
using mirel::registry::Store;
using mirel::registry::ValueData;

namespace {

// The body of a key object: the store's key and the rights of the handle.
struct KeyObject {
    KeyId key;
    // Holds what MapKeyAccess made of the requested mask; KeyRef::Take compares it with the rights
    // a call needs.
    ACCESS_MASK access;
};

OBJECT_TYPE g_key_type = {"Key", nullptr, FALSE};

// Holds a reference on the key object behind a handle.
class KeyRef {
  public:
    // The reference taken here is given back by the destructor, so the key object lasts for the
    // whole call. Use each KeyRef for one Take only, since a second would overwrite key_ without
    // releasing the first reference.
    NTSTATUS Take(HANDLE handle, ACCESS_MASK needed) {
        PVOID body = nullptr;
        NTSTATUS status =
            ObReferenceObjectByHandle(handle, needed, &g_key_type, KernelMode, &body, nullptr);
        if (!NT_SUCCESS(status)) return status;
        // Set before the rights check so that the destructor also releases the reference when
        // access is denied.
        key_ = static_cast<KeyObject*>(body);
        // All the needed bits must be present; with needed at 0 the test passes for any key.
        if ((key_->access & needed) != needed) return STATUS_ACCESS_DENIED;
        return STATUS_SUCCESS;
    }
    ~KeyRef() {
        if (key_) ObDereferenceObject(key_);
    }
    KeyObject* operator->() const { return key_; }

  private:
    KeyObject* key_ = nullptr;
};

// The start of a call on a key's values: the level, the key behind the
// handle with the right the call needs, and the store.
NTSTATUS BeginValueCall(const char* what, HANDLE handle, ACCESS_MASK needed, KeyRef* key,
                        Store** store) {
    // Comes first, so a call at too high a level never looks at the handle or the store.
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, what)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = key->Take(handle, needed);
    if (!NT_SUCCESS(status)) return status;
    *store = Store::Default();
    // The KeyRef belongs to the caller, so the reference is released when the caller returns, also
    // when this step fails.
    return *store != nullptr ? STATUS_SUCCESS : STATUS_REGISTRY_IO_FAILED;
}

// Copies by count because a counted string may lack a terminator. A null string or buffer gives an
// empty name.
std::u16string Text(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (mirel::registry::FoldCase(text[i]) != mirel::registry::FoldCase(prefix[i])) {
            return false;
        }
    }
    return true;
}

// The store, the key that a name starts from and the rest of the name.
NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, Store** store, KeyId* base,
                     std::u16string* rest) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    DWORD err = ERROR_SUCCESS;
    *store = Store::Default(&err);
    if (*store == nullptr) return mirel::kernel::RegistryStatus(err);
    std::u16string name = Text(attributes->ObjectName);
    // With a parent handle the whole name is relative to that key and the root prefixes are not
    // tried. The parent needs no particular right, hence the 0; only its KeyId is copied out
    // before the reference ends with the block.
    if (attributes->RootDirectory != nullptr) {
        KeyRef parent;
        NTSTATUS status = parent.Take(attributes->RootDirectory, 0);
        if (!NT_SUCCESS(status)) return status;
        *base = parent->key;
        *rest = name;
        return STATUS_SUCCESS;
    }
    static const struct {
        std::u16string_view prefix;
        RootKey root;
    } kRoots[] = {
        {u"\\Registry\\Machine", RootKey::kLocalMachine},
        {u"\\Registry\\User", RootKey::kUsers},
    };
    for (const auto& r : kRoots) {
        if (!StartsWithNoCase(name, r.prefix)) continue;
        std::u16string_view tail = std::u16string_view(name).substr(r.prefix.size());
        // The prefix must end at a component boundary: \Registry\Machinery matches the first
        // prefix as text but leaves "ry", so it is passed over.
        if (!tail.empty() && tail.front() != u'\\') continue;
        // Drops one separator, so \Registry\Machine\Software leaves "Software". A name that is
        // just the root leaves an empty rest, which stands for the root itself.
        if (!tail.empty()) tail.remove_prefix(1);
        *rest = std::u16string(tail);
        return mirel::kernel::RegistryStatus((*store)->Root(r.root, base));
    }
    // Separates a malformed name from an unknown one: "Foo" without a parent handle is invalid,
    // while "\Foo" is well formed but not found.
    if (name.empty() || name.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NewKeyHandle(KeyId key, ACCESS_MASK access, PHANDLE handle) {
    auto* body =
        static_cast<KeyObject*>(mirel::kernel::ObCreateObject(&g_key_type, sizeof(KeyObject)));
    if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    body->key = key;
    // The mask is recorded here without refusing any right; later calls on the handle are held to
    // it by KeyRef::Take.
    body->access = mirel::registry::MapKeyAccess(access);
    // The status is kept across the release below, which runs on success and failure alike, so a
    // failed insert leaves no creator's reference behind.
    NTSTATUS status = mirel::kernel::ObInsertHandle(body, handle);
    ObDereferenceObject(body);  // the handle keeps its own reference
    return status;
}

// Shared body of ZwOpenKey and ZwCreateKey. Both try to open first, so creating a key that already
// exists simply opens it.
NTSTATUS OpenOrCreate(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      bool create, PULONG disposition, const char* what) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, what)) return STATUS_INVALID_DEVICE_STATE;
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    Store* store;
    KeyId base;
    std::u16string rest;
    NTSTATUS status = ResolveName(attributes, &store, &base, &rest);
    if (!NT_SUCCESS(status)) return status;
    KeyId key;
    DWORD err = store->OpenKey(base, rest, &key);
    bool created = false;
    // Only a missing key leads to creation; any other error from opening, such as denied access,
    // is returned as it is. The disposition follows what CreateKey reports in created, not the
    // mere fact that it was called.
    if (err == ERROR_FILE_NOT_FOUND && create) err = store->CreateKey(base, rest, &key, &created);
    if (err != ERROR_SUCCESS) return mirel::kernel::RegistryStatus(err);
    // The disposition is optional, and it is written before the handle exists, so it may be set
    // even when NewKeyHandle then fails.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewKeyHandle(key, access, handle);
}

}  // namespace

namespace mirel::kernel {

// Several codes may share one status, and unlisted codes become STATUS_REGISTRY_IO_FAILED.
// RtlQueryRegistryValues relies on the not-found mapping to recognise a missing optional key, so
// changing it changes which failures are forgiven there.
NTSTATUS RegistryStatus(DWORD win32_error) {
    switch (win32_error) {
        case ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case ERROR_BAD_PATHNAME:
            return STATUS_OBJECT_NAME_INVALID;
        case ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case ERROR_INVALID_PARAMETER:
            return STATUS_INVALID_PARAMETER;
        case ERROR_INVALID_HANDLE:
            return STATUS_INVALID_HANDLE;
        case ERROR_KEY_DELETED:
            return STATUS_KEY_DELETED;
        case ERROR_NOT_ENOUGH_MEMORY:
            return STATUS_INSUFFICIENT_RESOURCES;
        case ERROR_BADDB:
            return STATUS_REGISTRY_CORRUPT;
        case ERROR_NO_MORE_ITEMS:
            return STATUS_NO_MORE_ENTRIES;
        default:
            return STATUS_REGISTRY_IO_FAILED;
    }
}

}  // namespace mirel::kernel

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, "ZwOpenKey");
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG /*TitleIndex*/,
                     PUNICODE_STRING /*Class*/, ULONG /*CreateOptions*/, PULONG Disposition) {
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, Disposition,
                        "ZwCreateKey");
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    KeyRef key;
    Store* store;
    NTSTATUS status = BeginValueCall("ZwQueryValueKey", KeyHandle, KEY_QUERY_VALUE, &key, &store);
    if (!NT_SUCCESS(status)) return status;
    if (KeyValueInformationClass != KeyValuePartialInformation || ResultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ValueData value;
    DWORD err = store->QueryValue(key->key, Text(ValueName), &value);
    if (err != ERROR_SUCCESS) return mirel::kernel::RegistryStatus(err);

    // The three ULONG fields before Data take 12 bytes. Using sizeof would also count the
    // placeholder Data member and padding, and ask for too much.
    constexpr ULONG kFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG size = static_cast<ULONG>(value.data.size());
    *ResultLength = kFixed + size;
    // ResultLength is already set, so a caller can probe with Length 0, allocate that many bytes
    // and call again. A 4-byte value reports 16.
    if (Length < kFixed || KeyValueInformation == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = value.type;
    info->DataLength = size;
    // The header is filled in by now, so the caller learns type and size without the data. For a
    // 4-byte value, Length 14 ends here and Length 8 already failed above.
    if (Length < kFixed + size) return STATUS_BUFFER_OVERFLOW;
    // An empty container may return a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (size) std::memcpy(info->Data, value.data.data(), size);
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG /*TitleIndex*/,
                       ULONG Type, PVOID Data, ULONG DataSize) {
    KeyRef key;
    Store* store;
    NTSTATUS status = BeginValueCall("ZwSetValueKey", KeyHandle, KEY_SET_VALUE, &key, &store);
    if (!NT_SUCCESS(status)) return status;
    // Null Data with size 0 is allowed and sets a value without data.
    if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
    return mirel::kernel::RegistryStatus(store->SetValue(
        key->key, Text(ValueName), Type, static_cast<const uint8_t*>(Data), DataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    KeyRef key;
    Store* store;
    NTSTATUS status = BeginValueCall("ZwDeleteValueKey", KeyHandle, KEY_SET_VALUE, &key, &store);
    if (!NT_SUCCESS(status)) return status;
    return mirel::kernel::RegistryStatus(store->DeleteValue(key->key, Text(ValueName)));
}

// ---- RtlQueryRegistryValues ------------------------------------------------

namespace {

// Opens the key a query starts from.
NTSTATUS OpenQueryRoot(ULONG relative_to, PCWSTR path, PHANDLE handle, bool* close) {
    *close = false;
    // This flag outranks the other bits: path is then the handle itself, not text. close stays
    // false, so the caller's handle is left open.
    if (relative_to & RTL_REGISTRY_HANDLE) {
        *handle = const_cast<PWSTR>(path);
        return STATUS_SUCCESS;
    }
    // Indexed by the RTL_REGISTRY_ constants, so the order must match them. The empty first entry
    // belongs to the absolute case, where the path replaces it.
    static const char16_t* const kBases[] = {
        u"",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"\\Registry\\Machine\\Hardware\\DeviceMap",
        u"\\Registry\\User\\.Default",
    };
    // Only the optional bit is removed. Any other high bit leaves a number beyond the table, which
    // the next check refuses before it can be used as an index.
    ULONG which = relative_to & ~RTL_REGISTRY_OPTIONAL;
    if (which > RTL_REGISTRY_USER) return STATUS_INVALID_PARAMETER;
    std::u16string name = kBases[which];
    std::u16string tail = path ? std::u16string(path) : std::u16string();
    // Joins base and path with one separator, whether or not the path begins with one: "Foo" and
    // "\Foo" under Services both give ...\Services\Foo. A null or empty path opens the base key
    // itself.
    if (which != RTL_REGISTRY_ABSOLUTE && !tail.empty()) {
        if (tail.front() != u'\\') name += u'\\';
        name += tail;
    } else if (which == RTL_REGISTRY_ABSOLUTE) {
        name = tail;
    }
    UNICODE_STRING uname;
    // Borrows the storage of name, which must stay unchanged until ZwOpenKey has returned.
    uname.Buffer = name.data();
    uname.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    uname.MaximumLength = uname.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &uname, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    NTSTATUS status = ZwOpenKey(handle, KEY_READ | KEY_SET_VALUE, &attributes);
    *close = NT_SUCCESS(status);
    return status;
}

// Length of a default's data when the table leaves it 0: the text with its
// terminator(s) for string types.
ULONG DefaultLength(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.DefaultLength != 0 || entry.DefaultData == nullptr) return entry.DefaultLength;
    auto* text = static_cast<const WCHAR*>(entry.DefaultData);
    if (entry.DefaultType == REG_SZ || entry.DefaultType == REG_EXPAND_SZ) {
        return static_cast<ULONG>((mirel::kernel::WideLength(text) + 1) * sizeof(WCHAR));
    }
    if (entry.DefaultType == REG_MULTI_SZ) {
        // Looks for two NULs in a row: for a, NUL, b, NUL, NUL it stops at n = 3 and counts 5
        // units, 10 bytes. The caller's text must contain such a pair.
        size_t n = 0;
        while (text[n] != 0 || text[n + 1] != 0) ++n;
        return static_cast<ULONG>((n + 2) * sizeof(WCHAR));
    }
    // Other types have no terminator to measure by, so a REG_DWORD default must state its length
    // or it counts as empty.
    return 0;
}

// Hands one value to an entry: directly, or through the routine.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type,
                 std::vector<uint8_t> data, PVOID context) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        // Direct delivery handles only non-string data of up to four bytes, so EntryContext must
        // have room for a ULONG.
        if (data.size() > sizeof(ULONG) || mirel::registry::IsStringType(type)) {
            return STATUS_NOT_IMPLEMENTED;
        }
        // Shorter data overwrites only its own bytes; the rest of the target keeps its earlier
        // contents.
        if (!data.empty()) std::memcpy(entry.EntryContext, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    // A named entry with neither a routine nor the direct flag passes the table's end test and is
    // refused here.
    if (entry.QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND);
    if (expand && type == REG_MULTI_SZ) {
        // One call per string, each with its terminator.
        std::u16string all = mirel::win32::LeBytesToUtf16(data.data(), data.size());
        size_t start = 0;
        // An empty string ends the list. The data a, NUL, b, NUL, NUL gives two calls of 4 bytes
        // each, and an empty list gives none.
        while (start < all.size() && all[start] != 0) {
            size_t end = all.find(u'\0', start);
            // Data may lack its last terminator; the final string then runs to the end and still
            // gets a NUL below.
            if (end == std::u16string::npos) end = all.size();
            std::u16string one = all.substr(start, end - start);
            one.push_back(0);
            NTSTATUS status = entry.QueryRoutine(name, REG_SZ, one.data(),
                                                 static_cast<ULONG>(one.size() * sizeof(WCHAR)),
                                                 context, entry.EntryContext);
            if (!NT_SUCCESS(status)) return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    if (expand && type == REG_EXPAND_SZ) type = REG_SZ;
    data.push_back(0);  // a readable byte even for empty data
    // The length leaves out the byte just added. data is this function's own copy, so the caller's
    // vector does not grow.
    return entry.QueryRoutine(name, type, data.data(), static_cast<ULONG>(data.size() - 1), context,
                              entry.EntryContext);
}

}  // namespace

// Walks the table until an entry has neither routine nor name, and stops at the first failure.
// current is the key that entries read from: it starts at the root key, moves to a subkey on a
// SUBKEY entry and returns on a TOPKEY entry.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID /*Environment*/) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE top = nullptr;
    bool close_top = false;
    NTSTATUS status = OpenQueryRoot(RelativeTo, Path, &top, &close_top);
    if (!NT_SUCCESS(status)) {
        // The optional flag forgives only a missing root key. Other failures, and a subkey that
        // fails to open later, are still reported.
        if ((RelativeTo & RTL_REGISTRY_OPTIONAL) && status == STATUS_OBJECT_NAME_NOT_FOUND) {
            return STATUS_SUCCESS;
        }
        return status;
    }
    Store* store = Store::Default();
    HANDLE current = top;
    HANDLE sub = nullptr;
    // Clearing sub lets this run repeatedly without closing a handle twice. current may still hold
    // the closed handle afterwards, so it must be set again before the next entry reads from it.
    auto close_sub = [&]() {
        if (sub) ZwClose(sub);
        sub = nullptr;
    };

    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        // Handled before the other flags, so one entry can return to the root key and also read a
        // value there.
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            close_sub();
            current = top;
            if (entry->Name == nullptr && entry->QueryRoutine == nullptr) continue;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            close_sub();
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, entry->Name);
            OBJECT_ATTRIBUTES attributes;
            // Opened relative to top, not current, so two SUBKEY entries in a row select siblings
            // rather than nested keys.
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, top, nullptr);
            status = ZwOpenKey(&sub, KEY_READ | KEY_SET_VALUE, &attributes);
            if (!NT_SUCCESS(status)) break;
            current = sub;
            // A SUBKEY entry delivers nothing itself; it only chooses the key for the entries
            // after it.
            continue;
        }
        KeyRef key;
        // Taken anew for each entry and released at the end of the pass. For a handle supplied by
        // the caller, this is where its query right is checked.
        status = key.Take(current, KEY_QUERY_VALUE);
        if (!NT_SUCCESS(status) || store == nullptr) break;

        if (entry->Name == nullptr) {
            if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
                // The routine cannot be null here: the loop condition requires one when Name is
                // null.
                status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context,
                                             entry->EntryContext);
                if (!NT_SUCCESS(status)) break;
                continue;
            }
            std::u16string name;
            ValueData value;
            // Any result but success ends the enumeration, so a key without values makes no calls
            // and leaves the status successful.
            for (DWORD i = 0; store->EnumValue(key->key, i, &name, &value) == ERROR_SUCCESS; ++i) {
                name.push_back(0);
                status = Deliver(*entry, name.data(), value.type, value.data, Context);
                if (!NT_SUCCESS(status)) break;
            }
            // The break above leaves only the inner loop, so the status is tested again to stop
            // the table walk.
            if (!NT_SUCCESS(status)) break;
            continue;
        }

        ValueData value;
        DWORD err = store->QueryValue(key->key, entry->Name, &value);
        if (err == ERROR_SUCCESS) {
            status = Deliver(*entry, entry->Name, value.type, value.data, Context);
            // Deletes only after successful delivery, so a value whose routine failed stays in the
            // store.
            if (NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_DELETE)) {
                store->DeleteValue(key->key, entry->Name);
            }
        } else if (err != ERROR_FILE_NOT_FOUND) {
            status = mirel::kernel::RegistryStatus(err);
        } else if (entry->DefaultType != REG_NONE) {
            // A default type other than REG_NONE marks a default, and it is looked at before the
            // REQUIRED flag, so a required entry with a default does not fail when its value is
            // missing.
            ULONG length = DefaultLength(*entry);
            const auto* bytes = static_cast<const uint8_t*>(entry->DefaultData);
            // Null default data gives an empty vector, whatever length the table states.
            std::vector<uint8_t> data(bytes, bytes ? bytes + length : bytes);
            status = Deliver(*entry, entry->Name, entry->DefaultType, data, Context);
        } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) break;
    }
    // Every way out of the loop comes through here. The root handle is closed only if
    // OpenQueryRoot opened it.
    close_sub();
    if (close_top) ZwClose(top);
    return status;
}
