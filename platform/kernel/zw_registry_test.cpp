/*
 * Exercises the kernel registry calls, the KRegistryKey class and RtlQueryRegistryValues against a
 * TempRegistry that every test creates first. The small helpers turn null-terminated names into
 * counted strings and object attributes, so the tests can concentrate on statuses, sizes and
 * bytes. Several tests reach the same values through the Win32 narrow calls as well, which shows
 * that both sides share one store and how text changes width between them. Two tests compare the
 * count of open kernel handles before and after, so a handle left open inside them makes them
 * fail.
 */
#include "platform/kernel/zw_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/object.h"
#include "platform/kernel/unicode_string.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"

namespace {

using mirel::registry::TempRegistry;

// The Win32 calls below reach this key as "System\..." under HKEY_LOCAL_MACHINE. Tests that look
// for STATUS_OBJECT_NAME_NOT_FOUND first rely on a new TempRegistry not containing it.
constexpr char16_t kSoftwareKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{X}\\0000";

// With a root, path is relative and has no leading backslash; without one it must be a full object
// name. The name record points at path's own characters, so path has to stay alive during the
// call.
NTSTATUS Open(PCWSTR path, HANDLE* handle, ACCESS_MASK access = KEY_ALL_ACCESS,
              HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(handle, access, &attributes);
}

// Takes full names only, since no root is passed. A null disposition goes straight through,
// because that result is optional.
NTSTATUS Create(PCWSTR path, HANDLE* handle, ULONG* disposition = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       disposition);
}

// The size counts bytes, not characters: u"3" with its terminator is 4. The cast is there because
// ZwSetValueKey takes its input as a plain PVOID.
NTSTATUS Set(HANDLE key, PCWSTR name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwSetValueKey(key, &value, 0, type, const_cast<void*>(data), size);
}

// The vector's size is passed as the buffer length, so a caller tests a short buffer by resizing
// the vector.
NTSTATUS Query(HANDLE key, PCWSTR name, std::vector<uint8_t>* buffer, ULONG* needed) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer->data(),
                           static_cast<ULONG>(buffer->size()), needed);
}

TEST(ZwRegistry, OpenAndCreateKeys) {
    TempRegistry reg;
    // Taken before any key is opened; the same count near the end shows that each handle opened in
    // between was closed.
    ULONG handles = mirel::kernel::ObHandlesOpen();
    HANDLE key = nullptr;
    EXPECT_EQ(Open(kSoftwareKey, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // Without a root, a name that lacks the leading backslash is malformed, which is a different
    // status from a well-formed name that is missing.
    EXPECT_EQ(Open(u"Registry\\Machine\\System", &key), STATUS_OBJECT_NAME_INVALID);
    // "Machinery" begins with "Machine", so this fails only if the branch name is matched as a
    // whole path component and not as a prefix.
    EXPECT_EQ(Open(u"\\Registry\\Machinery", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG disposition = 0;
    ASSERT_EQ(Create(kSoftwareKey, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The second creation finds the key made by the first, so it succeeds and differs only in the
    // disposition.
    ASSERT_EQ(Create(kSoftwareKey, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ZwClose(key);

    // The same key through the user-mode calls, and relative to an open key.
    HKEY user;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class", 0,
                            KEY_READ, &user),
              ERROR_SUCCESS);
    RegCloseKey(user);
    HANDLE control, sub;
    ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\control", &control),
              STATUS_SUCCESS);
    // The name continues from the control handle, which must stay open until this call is done.
    // The lower-case {x} finds the key created as {X}.
    ASSERT_EQ(Open(u"Class\\{x}\\0000", &sub, KEY_READ, control), STATUS_SUCCESS);
    ZwClose(sub);
    ZwClose(control);
    EXPECT_EQ(mirel::kernel::ObHandlesOpen(), handles);

    // Registry calls belong to PASSIVE_LEVEL.
    mirel::kernel::IrqlViolationRecorder recorder;
    {
        // Raises the level for this block only. The key exists by now, so the failure below comes
        // from the level and not from a missing name.
        mirel::kernel::ScopedIrql dispatch(DISPATCH_LEVEL);
        EXPECT_FALSE(NT_SUCCESS(Open(kSoftwareKey, &key)));
    }
    EXPECT_EQ(recorder.Count(), 1);
    EXPECT_STREQ(recorder.LastCall(), "ZwOpenKey");
}

TEST(ZwRegistry, PartialInformationAndShortBuffers) {
    TempRegistry reg;
    HANDLE key;
    ASSERT_EQ(Create(kSoftwareKey, &key), STATUS_SUCCESS);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(Set(key, u"Blob", REG_BINARY, data, 6), STATUS_SUCCESS);

    // The lengths sit on both sides of two limits: the fixed part of 12 bytes (11 and 12) and the
    // full answer of 12 + 6 = 18 bytes (17 and 18).
    struct Case {
        ULONG length;
        NTSTATUS status;
        bool header;  // fixed part filled
        bool copied;  // data copied
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false, false}, {11, STATUS_BUFFER_TOO_SMALL, false, false},
        {12, STATUS_BUFFER_OVERFLOW, true, false},  {17, STATUS_BUFFER_OVERFLOW, true, false},
        {18, STATUS_SUCCESS, true, true},           {64, STATUS_SUCCESS, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Starting one byte longer and then shrinking leaves storage behind data() even for length
        // 0. The 0xCC fill makes bytes the call did not write recognisable.
        std::vector<uint8_t> buffer(c.length + 1, 0xCC);
        buffer.resize(c.length);
        ULONG needed = 0;
        // The value was stored as "Blob"; the lower-case name checks that value names ignore case
        // too.
        EXPECT_EQ(Query(key, u"blob", &buffer, &needed), c.status);
        EXPECT_EQ(needed, 18u);
        if (c.header) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, REG_BINARY);
            EXPECT_EQ(info->DataLength, 6u);
            if (c.copied) {
                EXPECT_EQ(memcmp(info->Data, data, 6), 0);
            } else if (c.length > 12) {
                // With 17 bytes there is room for five of the six data bytes, yet none may be
                // written. With exactly 12, Data[0] would lie past the buffer, hence the length
                // check.
                EXPECT_EQ(info->Data[0], 0xCC);  // no data copied
            }
        } else if (c.length > 0) {
            EXPECT_EQ(buffer[0], 0xCC);
        }
    }
    std::vector<uint8_t> buffer(64);
    ULONG needed = 0;
    EXPECT_EQ(Query(key, u"Missing", &buffer, &needed), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Blob");
    // The buffer is large enough and the value exists, so the information class alone causes this
    // status.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueBasicInformation, buffer.data(), 64, &needed),
              STATUS_INVALID_PARAMETER);
    // A zero-length value.
    ASSERT_EQ(Set(key, u"Nothing", REG_SZ, nullptr, 0), STATUS_SUCCESS);
    // Without data the answer is just the fixed part, 12 + 0 bytes, and a null data pointer is
    // accepted when the size is 0.
    EXPECT_EQ(Query(key, u"Nothing", &buffer, &needed), STATUS_SUCCESS);
    EXPECT_EQ(needed, 12u);

    HANDLE read_only;
    ASSERT_EQ(Open(kSoftwareKey, &read_only, KEY_READ), STATUS_SUCCESS);
    // Rights belong to the handle, not the key: the same key is open with KEY_ALL_ACCESS at this
    // moment, and this handle is still refused.
    EXPECT_EQ(Set(read_only, u"Blob", REG_BINARY, data, 6), STATUS_ACCESS_DENIED);
    ZwClose(read_only);
    ZwClose(key);
    // This has to come last, because it uses the handle after it was closed.
    EXPECT_EQ(Query(key, u"Blob", &buffer, &needed), STATUS_INVALID_HANDLE);
}

// The driver reads a string with "S n": at most n bytes of UTF-16 data.
TEST(ZwRegistry, NarrowWritesReadInTheKernelWithWindowsByteCounts) {
    TempRegistry reg;
    HKEY user;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                        "System\\CurrentControlSet\\Control\\Class\\{X}\\0000\\Config\\IVR", 0,
                        nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &user, nullptr),
        ERROR_SUCCESS);
    // Ten digits without the terminator, as the monitor writes them; a PIN with it.
    ASSERT_EQ(RegSetValueExA(user, "PhoneNumber", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>("0123456789"), 10),
              ERROR_SUCCESS);
    // The 4 bytes are '1', '2', 0x80 and the terminator. In Windows-1252 0x80 is the euro sign, so
    // the kernel side reads four UTF-16 units, 8 bytes, with U+20AC as the third.
    ASSERT_EQ(RegSetValueExA(user, "Pin", 0, REG_SZ, reinterpret_cast<const BYTE*>("12\x80"), 4),
              ERROR_SUCCESS);

    KRegistryKey key(
        u"\\registry\\machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{X}"
        u"\\0000\\Config\\IVR",
        KEY_ALL_ACCESS);
    ASSERT_EQ(key.LastError(), STATUS_SUCCESS);
    uint8_t data[160];
    // length goes in as the capacity of data and comes back as the size of the value, so it is set
    // again before each query.
    ULONG type = 0, length = sizeof data;
    ASSERT_EQ(key.QueryValue(u"PhoneNumber", &type, data, &length), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // Ten characters at 2 bytes each: the value was stored without a terminator, and none is added
    // on the way.
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(data), 10), u"0123456789");
    length = sizeof data;
    ASSERT_EQ(key.QueryValue(u"Pin", &type, data, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(data), 4),
              std::u16string(u"12\u20AC\0", 4));
    // Longer than "S 6": the driver's read fails.
    length = 6;
    // The value needs 20 bytes and 6 are offered. length still comes back as 20, the size of the
    // data alone, without the 12 bytes of the fixed part.
    EXPECT_EQ(key.QueryValue(u"PhoneNumber", &type, data, &length), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 20u);

    // The other way: the driver writes wide text, the programs read narrow bytes.
    KRegistryKey read_only(u"\\Registry\\Machine\\System");
    // Opened without naming an access mask, the key does not allow writing.
    EXPECT_EQ(read_only.WriteValue(u"x", 1u), STATUS_ACCESS_DENIED);
    ASSERT_EQ(key.WriteValue(u"Greeting", u"W\u00F6rld"), STATUS_SUCCESS);  // 12 bytes
    const char16_t bare[] = u"abc\u4E2D";
    // 8 bytes cover the four characters and leave out the terminator of the array.
    ASSERT_EQ(key.WriteValue(u"Bare", REG_SZ, bare, 8), STATUS_SUCCESS);
    char text[16];
    DWORD size = sizeof text;
    ASSERT_EQ(
        RegQueryValueExA(user, "greeting", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
        ERROR_SUCCESS);
    // Five characters and the terminator are 12 bytes in UTF-16 and 6 as narrow text; the size
    // reported is that of the converted text.
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(text, "W\xF6rld");
    size = 3;
    // Three bytes are too few for the four narrow characters. The call puts the needed 4 into
    // size, and the next call uses that as its capacity without setting it again.
    EXPECT_EQ(
        RegQueryValueExA(user, "Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(
        RegQueryValueExA(user, "Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
        ERROR_SUCCESS);
    // U+4E2D has no narrow counterpart in this code page and becomes '?'. The value has no
    // terminator, so the string is built with an explicit length.
    EXPECT_EQ(std::string(text, 4), "abc?");
    RegCloseKey(user);
}

TEST(ZwRegistry, KitKeyReadsAndWritesValues) {
    TempRegistry reg;
    ULONG handles = mirel::kernel::ObHandlesOpen();
    {
        // With its default arguments the constructor opens but does not create. The object then
        // keeps the status of the failed open, and queries on it return that status.
        KRegistryKey missing(kSoftwareKey);
        EXPECT_FALSE(missing.IsValid());
        EXPECT_EQ(missing.LastError(), STATUS_OBJECT_NAME_NOT_FOUND);
        ULONG v = 7;
        EXPECT_EQ(missing.QueryValue(u"Alt", v), STATUS_OBJECT_NAME_NOT_FOUND);

        // The last argument lets the constructor create the missing key.
        KRegistryKey key(kSoftwareKey, KEY_ALL_ACCESS, true);
        ASSERT_EQ(key.LastError(), STATUS_SUCCESS);
        ASSERT_EQ(key.WriteValue(u"Version.SW", 560u), STATUS_SUCCESS);
        const uint8_t eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        // The low four bytes hold 1, so a read that cut the value down to a ULONG would give 1
        // instead of the mismatch expected below.
        ASSERT_EQ(key.WriteValue(u"Qword", REG_QWORD, eight, 8), STATUS_SUCCESS);
        ASSERT_EQ(key.WriteValue(u"Text", u"1"), STATUS_SUCCESS);
        const float f = 0.5f;
        ASSERT_EQ(key.WriteValue(u"Float", REG_BINARY, &f, 4), STATUS_SUCCESS);

        ASSERT_EQ(key.QueryValue(u"version.sw", v), STATUS_SUCCESS);
        EXPECT_EQ(v, 560u);
        v = 7;
        EXPECT_EQ(key.QueryValue(u"Qword", v), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(key.QueryValue(u"Text", v), STATUS_OBJECT_TYPE_MISMATCH);
        // The float is 4 bytes long, just like a ULONG, so it is the type and not the size that
        // must reject it.
        EXPECT_EQ(key.QueryValue(u"Float", v), STATUS_OBJECT_TYPE_MISMATCH);
        // None of the three failed reads may touch the caller's variable, which still holds the 7
        // set before them.
        EXPECT_EQ(v, 7u);
        // The 4-byte read of a float ("R4") takes it whatever its type.
        float g = 0;
        ULONG type = 0, length = sizeof g;
        ASSERT_EQ(key.QueryValue(u"Float", &type, &g, &length), STATUS_SUCCESS);
        EXPECT_EQ(type, REG_BINARY);
        EXPECT_EQ(g, 0.5f);
        ASSERT_EQ(key.DeleteValue(u"Float"), STATUS_SUCCESS);
        EXPECT_EQ(key.QueryValue(u"Float", &type, &g, &length), STATUS_OBJECT_NAME_NOT_FOUND);

        HKEY user;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                "System\\CurrentControlSet\\Control\\Class\\{X}\\0000", 0, KEY_READ,
                                &user),
                  ERROR_SUCCESS);
        DWORD d = 0, size = 4, t = 0;
        ASSERT_EQ(
            RegQueryValueExA(user, "Version.SW", nullptr, &t, reinterpret_cast<BYTE*>(&d), &size),
            ERROR_SUCCESS);
        EXPECT_EQ(d, 560u);
        EXPECT_EQ(t, REG_DWORD);
        RegCloseKey(user);
    }
    EXPECT_EQ(mirel::kernel::ObHandlesOpen(), handles);  // the objects closed their keys
}

// The device's DWORD option query: a subkey entry, then the value, required,
// with the caller's value as REG_DWORD default; the routine takes only a
// 4-byte REG_DWORD.
NTSTATUS TakeDword(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entry_context) {
    // Any other status returned here ends RtlQueryRegistryValues and becomes the result of
    // QueryDword, with the caller's value unchanged.
    if (type == REG_DWORD && length == 4) {
        memcpy(entry_context, data, 4);
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS QueryDword(HANDLE key, PCWSTR subkey, PCWSTR name, ULONG* value) {
    // Zeroing the table makes its last entry, with null QueryRoutine and Name, the end mark.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    RTL_QUERY_REGISTRY_TABLE* entry = &table[1];
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(subkey);
    table[1].QueryRoutine = TakeDword;
    table[1].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[1].Name = const_cast<PWSTR>(name);
    table[1].EntryContext = value;
    // A default takes precedence over RTL_QUERY_REGISTRY_REQUIRED, so a missing value counts as
    // success. The default is the caller's own value: 77 goes in and 77 stays.
    table[1].DefaultType = REG_DWORD;
    table[1].DefaultData = value;
    table[1].DefaultLength = 4;
    // The handle travels in the Path argument. Without a subkey the call must start at the second
    // entry, because the first would have neither routine nor name and would end the table at
    // once.
    return RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key),
                                  subkey ? table : entry, nullptr, nullptr);
}

TEST(ZwRegistry, QueryRegistryValuesAsTheDeviceOptionsUseIt) {
    TempRegistry reg;
    HANDLE key, sub;
    ASSERT_EQ(Create(kSoftwareKey, &key), STATUS_SUCCESS);
    std::u16string sub_path = std::u16string(kSoftwareKey) + u"\\Sub";
    ASSERT_EQ(Create(sub_path.c_str(), &sub), STATUS_SUCCESS);
    const uint32_t three = 3;
    const uint8_t qword[8] = {9};
    Set(key, u"Alt", REG_DWORD, &three, 4);
    Set(key, u"Text", REG_SZ, u"3", 4);
    Set(key, u"Wide", REG_QWORD, qword, 8);
    Set(sub, u"Deep", REG_DWORD, &three, 4);
    // "Alt" exists in the parent but not in Sub, so reading it below "sub" yields the default 77
    // and not the parent's 3. A missing subkey is an error even though the value has a default.
    struct Case {
        PCWSTR subkey;
        PCWSTR name;
        NTSTATUS status;
        ULONG value;  // starting from 77
    } cases[] = {
        {nullptr, u"Alt", STATUS_SUCCESS, 3},
        {nullptr, u"Missing", STATUS_SUCCESS, 77},  // the default leaves it
        {nullptr, u"Text", STATUS_OBJECT_TYPE_MISMATCH, 77},
        {nullptr, u"Wide", STATUS_OBJECT_TYPE_MISMATCH, 77},
        {u"Sub", u"Deep", STATUS_SUCCESS, 3},
        {u"sub", u"Alt", STATUS_SUCCESS, 77},
        {u"NoSuchKey", u"Alt", STATUS_OBJECT_NAME_NOT_FOUND, 77},
    };
    for (const auto& c : cases) {
        ULONG value = 77;
        EXPECT_EQ(QueryDword(key, c.subkey, c.name, &value), c.status);
        EXPECT_EQ(value, c.value);
    }

    // Paths relative to the system's branches, lists, direct reads and
    // enumeration of a key.
    HANDLE services;
    ASSERT_EQ(Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Mrl\\Parameters",
                     &services),
              STATUS_SUCCESS);
    const char16_t list[] = u"one\0two\0";  // with the final terminator: 9 characters
    Set(services, u"List", REG_MULTI_SZ, list, sizeof list);
    Set(services, u"Level", REG_DWORD, &three, 4);
    struct Seen {
        std::vector<std::u16string> texts;
        int calls = 0;
    } seen;
    // The lambda captures nothing, so that it converts to a plain function pointer; its results go
    // through the context argument instead.
    auto collect = [](PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                      PVOID) -> NTSTATUS {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        if (type == REG_SZ) {
            // The length is in bytes and includes the terminator, so "one" arrives as 8 bytes and
            // is kept as four characters, the last one null.
            s->texts.emplace_back(static_cast<char16_t*>(data), length / 2);
        } else {
            s->texts.emplace_back(name);
        }
        return STATUS_SUCCESS;
    };
    ULONG direct = 0;
    // Four entries are filled in, and the fifth stays zero to end the table.
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    table[0].QueryRoutine = collect;
    table[0].Name = const_cast<PWSTR>(u"List");
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"Level");
    table[1].EntryContext = &direct;
    table[2].QueryRoutine = collect;  // every value of the key
    table[3].QueryRoutine = collect;
    table[3].Name = const_cast<PWSTR>(u"Absent");  // skipped: not required, no default
    ASSERT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Mrl\\Parameters", table, &seen, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(direct, 3u);
    // The named entry gives the two list strings, the direct read makes no call, and the
    // enumeration gives both strings again and then the name "Level".
    EXPECT_EQ(seen.texts, (std::vector<std::u16string>{
                              std::u16string(u"one\0", 4), std::u16string(u"two\0", 4),
                              std::u16string(u"one\0", 4), std::u16string(u"two\0", 4), u"Level"}));
    // The same absent value now fails the call, because it is required and still has no default.
    table[3].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    EXPECT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Mrl\\Parameters", table, &seen, nullptr),
        STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Nothing", table, &seen, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The optional flag turns the missing key, an error just above, into success.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"Nothing",
                                     table, &seen, nullptr),
              STATUS_SUCCESS);
    ZwClose(services);
    ZwClose(sub);
    ZwClose(key);
}

}  // namespace
