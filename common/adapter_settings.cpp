/*
 * Keeps the adapter's settings in one compile-time table and gives typed access to the registry
 * values it describes. An AdapterSettingId is the index of its row, and the row supplies the
 * value's name, subkey and default. The readers and writers test the adapter key first, then open
 * a SettingKey for that single call, so no registry object is shared or kept between calls. Floats
 * travel as raw bytes through the byte functions. The last two functions diagnose a stored
 * softphone type and put the finding into words for the user.
 */
#include "common/adapter_settings.h"

#include <strings.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/registry.h"
#include "common/softphone_type.h"

namespace {

// These aliases let the row macro paste the table's short token onto a prefix: GETSET becomes
// MIREL_ACCESS_GETSET and so kAccessGetSet.
#define MIREL_ACCESS_NONE kAccessNone
#define MIREL_ACCESS_GET kAccessGet
#define MIREL_ACCESS_SET kAccessSet
#define MIREL_ACCESS_GETSET kAccessGetSet
#define MIREL_SETTING_ROW(id, subkey, name, type, size, access, readers, writers, defDword, \
                          defText)                                                          \
    AdapterSetting{subkey,                                                                  \
                   name,                                                                    \
                   AdapterSettingType::type,                                                \
                   size,                                                                    \
                   MIREL_ACCESS_##access,                                                   \
                   static_cast<uint16_t>(readers),                                          \
                   static_cast<uint16_t>(writers),                                          \
                   defDword,                                                                \
                   defText,                                                                 \
                   #id},

// The array's length is deduced from the rows. The enum expands the same list, so inserting or
// moving a row shifts both together.
constexpr std::array kTable = {MIREL_ADAPTER_SETTINGS(MIREL_SETTING_ROW)};
#undef MIREL_SETTING_ROW

static_assert(std::endian::native == std::endian::little, "floats are stored as their bytes");
// Lookup by id indexes the table directly, so there must be exactly one row per enumerator before
// Count.
static_assert(kTable.size() == static_cast<size_t>(AdapterSettingId::Count));

bool HasKey(const char* adapterKey) {
    return adapterKey != nullptr && *adapterKey != '\0';
}

// A registry object on HKEY_LOCAL_MACHINE\<adapter key> for one operation.
class SettingKey {
  public:
    // The row reference points into the static table, so it outlives this object.
    SettingKey(const char* adapterKey, AdapterSettingId id)
        : row_(GetAdapterSetting(id)), registry_(HKEY_LOCAL_MACHINE, adapterKey) {}
    const AdapterSetting& row() const { return row_; }
    CRegistry& registry() { return registry_; }
    // A root value is passed on as a null subkey, not as an empty string.
    const char* subkey() const { return *row_.subkey != '\0' ? row_.subkey : nullptr; }

  private:
    const AdapterSetting& row_;
    CRegistry registry_;
};

}  // namespace

std::span<const AdapterSetting> AdapterSettings() {
    return kTable;
}

// There is no range check: the id must be a real enumerator, and Count is already one past the
// last row.
const AdapterSetting& GetAdapterSetting(AdapterSettingId id) {
    return kTable[static_cast<size_t>(id)];
}

const AdapterSetting* FindAdapterSetting(std::string_view subkey, std::string_view name) {
    for (const AdapterSetting& row : kTable) {
        // Lengths are compared first because strncasecmp alone would accept a prefix, and because
        // the views need not end in a NUL. The subkey matters as much as the name: "Enable" exists
        // under both Config\General and Config\UI.
        if (std::strlen(row.subkey) == subkey.size() && std::strlen(row.name) == name.size() &&
            strncasecmp(row.subkey, subkey.data(), subkey.size()) == 0 &&
            strncasecmp(row.name, name.data(), name.size()) == 0) {
            return &row;
        }
    }
    return nullptr;
}

DWORD AdapterSettingRegType(AdapterSettingType type) {
    switch (type) {
        case AdapterSettingType::kDword:
        case AdapterSettingType::kFlag:
        case AdapterSettingType::kFlag01:
            return REG_DWORD;
        case AdapterSettingType::kString:
            return REG_SZ;
        case AdapterSettingType::kFloat:
        case AdapterSettingType::kFloatBits:
        case AdapterSettingType::kSoftPhoneType:
            return REG_BINARY;
    }
    // Reached only by a value outside the enumeration, as every enumerator has a case above.
    return REG_NONE;
}

std::string AdapterSettingPath(const char* adapterKey, const AdapterSetting& setting) {
    std::string path = adapterKey != nullptr ? adapterKey : "";
    if (*setting.subkey != '\0') {
        path += '\\';
        path += setting.subkey;
    }
    return path;
}

DWORD ReadSettingDword(const char* adapterKey, AdapterSettingId id) {
    return ReadSettingDwordOr(adapterKey, id, GetAdapterSetting(id).defaultDword);
}

DWORD ReadSettingDwordOr(const char* adapterKey, AdapterSettingId id, DWORD defaultValue) {
    if (!HasKey(adapterKey)) return defaultValue;
    SettingKey key(adapterKey, id);
    return key.registry().ReadDwordDefault(key.row().name, defaultValue, key.subkey());
}

bool ReadSettingText(const char* adapterKey, AdapterSettingId id, std::string* text, DWORD limit) {
    const AdapterSetting& row = GetAdapterSetting(id);
    // The default is stored before anything can fail, so each false return leaves it in place.
    // With a limit of 128 the buffer below has 129 bytes.
    const DWORD size = limit != 0 ? limit : row.size;
    *text = row.defaultText;
    if (!HasKey(adapterKey)) return false;
    SettingKey key(adapterKey, id);
    // One byte more than the longest text, so that a text of full length
    // stored without its terminator still reads as terminated text.
    std::vector<char> buffer(size + 1, '\0');
    if (key.registry().ReadString(row.name, buffer.data(), size + 1, key.subkey()) == 0) {
        // Nothing read: absent, longer than the buffer, or stored empty.
        DWORD type = 0;
        DWORD size = 0;
        // A zero return is ambiguous, so the stored length decides. A SendKey stored empty gives
        // an empty text and true, while an absent one gives its default "*" and false.
        if (key.registry().QueryValueInfo(row.name, &type, &size, key.subkey()) && size == 0) {
            text->clear();
            return true;
        }
        return false;
    }
    // Copies up to the first NUL, so a stored terminator does not become part of the text.
    text->assign(buffer.data());
    return true;
}

float ReadSettingFloat(const char* adapterKey, AdapterSettingId id) {
    BYTE bytes[4] = {};
    float value = 0.0f;
    // Anything but exactly four bytes counts as no value; two stored bytes give 0.0, not half a
    // float.
    if (ReadSettingBytes(adapterKey, id, bytes, sizeof bytes) != sizeof bytes) return value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

DWORD ReadSettingBytes(const char* adapterKey, AdapterSettingId id, BYTE* buffer, DWORD size) {
    // Cleared before the key test, so the caller's buffer is defined even when nothing is read.
    std::memset(buffer, 0, size);
    if (!HasKey(adapterKey)) return 0;
    SettingKey key(adapterKey, id);
    return key.registry().ReadBinary(key.row().name, buffer, size, key.subkey());
}

bool WriteSettingDword(const char* adapterKey, AdapterSettingId id, DWORD value) {
    if (!HasKey(adapterKey)) return false;
    SettingKey key(adapterKey, id);
    return key.registry().WriteDword(key.row().name, value, key.subkey()) != FALSE;
}

bool WriteSettingText(const char* adapterKey, AdapterSettingId id, std::string_view text) {
    if (!HasKey(adapterKey)) return false;
    SettingKey key(adapterKey, id);
    // The view may lack a terminator, so a copy supplies one for c_str(). The length passed leaves
    // it out, which makes an empty text a value of length 0.
    const std::string copy(text);
    return key.registry().WriteString(key.row().name, copy.c_str(), static_cast<DWORD>(copy.size()),
                                      key.subkey()) != FALSE;
}

bool WriteSettingFloat(const char* adapterKey, AdapterSettingId id, float value) {
    BYTE bytes[4];
    // On the little-endian host 1.0f is stored as 00 00 80 3f.
    std::memcpy(bytes, &value, sizeof bytes);
    return WriteSettingBytes(adapterKey, id, bytes, sizeof bytes);
}

bool WriteSettingBytes(const char* adapterKey, AdapterSettingId id, const BYTE* data, DWORD size) {
    if (!HasKey(adapterKey)) return false;
    SettingKey key(adapterKey, id);
    return key.registry().WriteBinary(key.row().name, data, size, key.subkey()) != FALSE;
}

std::string SoftPhoneTypeProblem(const char* adapterKey) {
    if (!HasKey(adapterKey)) return "";
    SettingKey key(adapterKey, AdapterSettingId::SoftPhoneType);
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (!key.registry().QueryValueInfo(key.row().name, &type, &size, key.subkey())) return "";
    BYTE value[SOFTPHONE_TYPE_SIZE] = {};
    // An empty value skips the read and is judged as eight zero bytes. A shorter one keeps zeros
    // after its data, and one over eight bytes is not read at all.
    const bool read = size <= sizeof value &&
                      (size == 0 || key.registry().ReadBinary(key.row().name, value, sizeof value,
                                                              key.subkey()) == size);
    // Validity is tested before type and size, so a value whose zero-filled bytes pass the check
    // is accepted however it is stored. The tests below only choose the wording for a failure:
    // type first, then length, then the check byte.
    if (read && CSoftPhoneTypeMask(value).IsValid()) return "";
    if (type != REG_BINARY)
        return "is " + RegistryTypeWords(type) + ", not " + std::to_string(SOFTPHONE_TYPE_SIZE) +
               " bytes (REG_BINARY)";
    if (size != SOFTPHONE_TYPE_SIZE)
        return "holds " + std::to_string(size) + " bytes, not " +
               std::to_string(SOFTPHONE_TYPE_SIZE);
    std::string bytes = "hex:";
    for (size_t i = 0; i < sizeof value; ++i) {
        // Room for a comma, two hex digits and the NUL. Bytes 1 and 10 come out as "hex:01,0a".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : ",", value[i]);
        bytes += hex;
    }
    return "is damaged: its check byte does not match its value (" + bytes + ")";
}

void SaySoftPhoneTypeProblem(const char* adapterKey, const std::string& instead) {
    const std::string problem = SoftPhoneTypeProblem(adapterKey);
    // A null or empty adapter key also ends here, since it yields no problem text, so the path
    // below is built only from a real key.
    if (problem.empty()) return;
    const AdapterSetting& row = GetAdapterSetting(AdapterSettingId::SoftPhoneType);
    RegistrySayProblem("the registry's SoftPhoneType (HKEY_LOCAL_MACHINE\\" +
                       AdapterSettingPath(adapterKey, row) + ") " + problem + ": " + instead +
                       "; choose the softphone again in the monitor (Configure, \"Soft phone "
                       "type\"), or import the shipped settings again");
}
