/*
 * Keeps the scenario's registry filled with the shipped default settings, changes single values in
 * it, and lets the driver's own readers load from it. Ready imports the defaults once, and each
 * public step calls it first. Write looks for an existing value below the adapter's key, converts
 * the text to the stored type and writes it back; a name that is not there is refused.
 * ReadStartValues and Load give the readers a kernel-style path to the same key, so a changed
 * setting counts from the next load on.
 */
#include "tools/mirel-scenario/registry_config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "drivers/jxusbvip/hwcard/voip_registry_reader.h"
#include "platform/kernel/unicode_string.h"
#include "platform/win32/reg_file.h"
#include "platform/win32/registry.h"

#ifndef MIREL_DEFAULT_SETTINGS_FILE
#error "MIREL_DEFAULT_SETTINGS_FILE names the shipped default settings file"
#endif

namespace mirel::scenario {

namespace {

// One value below the adapter's key.
struct Place {
    std::vector<std::string> key;  // the key's names below the adapter's key
    std::string name;
    DWORD type = REG_NONE;
    // Tells a four-byte binary value, which Write treats as a float, from other binary data.
    DWORD size = 0;
};

std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    // {"Config", "General"} becomes "Config\General"; no names give an empty string, which stands
    // for the adapter's key itself.
    for (const std::string& n : names) out += (out.empty() ? "" : "\\") + n;
    return out;
}

bool SameName(const std::string& a, const std::string& b) {
    // Registry names ignore case, so "pstn" has to find "Pstn".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Whether the key names end with tail.
bool EndsWith(const std::vector<std::string>& key, const std::vector<std::string>& tail) {
    // Also keeps the index below from going under zero. With key {"Config", "Pstn"} and tail
    // {"Pstn"}, the comparison starts at 1; an empty tail fits every key.
    if (tail.size() > key.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (!SameName(key[key.size() - tail.size() + i], tail[i])) return false;
    }
    return true;
}

// Collects the values called name below key (whose names are path) whose
// key ends with tail, walking the subkeys too.
void Collect(HKEY key, std::vector<std::string>& path, const std::vector<std::string>& tail,
             const std::string& name, std::vector<Place>& out) {
    for (DWORD i = 0;; ++i) {
        char valueName[256];
        // The call takes the buffer's size in chars and returns the name's length there, so it is
        // set afresh in each round. Data is not asked for, only its type and size.
        DWORD chars = sizeof(valueName);
        DWORD type = REG_NONE;
        DWORD size = 0;
        if (RegEnumValueA(key, i, valueName, &chars, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        // Stores the name as the registry spells it, not as the scenario wrote it, together with a
        // copy of the current path.
        if (SameName(valueName, name) && EndsWith(path, tail))
            out.push_back(Place{path, valueName, type, size});
    }
    for (DWORD i = 0;; ++i) {
        char subName[256];
        DWORD chars = sizeof(subName);
        if (RegEnumKeyExA(key, i, subName, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        HKEY sub = nullptr;
        // A subkey that does not open is passed over, and its values then count as not found.
        if (RegOpenKeyExA(key, subName, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        // One path vector serves the whole walk. The name is pushed for the subkey and popped
        // afterwards, so that at each depth path holds just the names leading to the open key.
        path.push_back(subName);
        Collect(sub, path, tail, name, out);
        path.pop_back();
        RegCloseKey(sub);
    }
}

bool ParseDword(const std::string& text, DWORD& out) {
    // strtoull accepts a sign and wraps a negative number round to a large one, so signs are
    // refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // Base 0 reads the prefix: "16" and "0x10" are both 16, while "010" is 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text left after the number is refused. A number too large for strtoull comes back as its
    // maximum and fails the 32-bit limit as well.
    if (*end != 0 || v > 0xFFFFFFFFull) return false;
    out = static_cast<DWORD>(v);
    return true;
}

bool ParseFloat(const std::string& text, float& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtof(text.c_str(), &end);
    // The whole text must be a number, and a finite one: "inf", "nan" and "1e99", which overflows
    // a float, are refused. The caller must not use out after a false.
    return *end == 0 && std::isfinite(out);
}

// The adapter's key, or one of its subkeys, as the driver names it.
std::u16string KernelPath(const char* sub) {
    // The kernel's name for what the Win32 calls open as HKEY_LOCAL_MACHINE. Widening char by char
    // is right for ASCII names only.
    std::u16string path = u"\\Registry\\Machine\\";
    for (const char* p = RegistryConfig::kAdapterKey; *p != 0; ++p) path += char16_t(*p);
    if (sub != nullptr) {
        path += u'\\';
        for (const char* p = sub; *p != 0; ++p) path += char16_t(*p);
    }
    return path;
}

}  // namespace

bool RegistryConfig::Ready(std::string& error) {
    // Set only after a complete import, so a failed attempt is tried again at the next call.
    // Importing twice would put the defaults back over values already changed by Write.
    if (imported_) return true;
    DWORD status = 0;
    mirel::registry::Store* store = mirel::registry::Store::Default(&status);
    if (store == nullptr) {
        error = "the scenario's registry cannot be opened (" + std::to_string(status) + ")";
        return false;
    }
    std::ifstream file(MIREL_DEFAULT_SETTINGS_FILE);
    std::stringstream text;
    text << file.rdbuf();
    // A file that did not open has its fail state set, which shows here after the copy.
    if (!file) {
        error = std::string("cannot read ") + MIREL_DEFAULT_SETTINGS_FILE;
        return false;
    }
    mirel::registry::RegFileError fileError;
    if (mirel::registry::ImportRegFile(*store, text.str(), &fileError) != ERROR_SUCCESS) {
        error = std::string(MIREL_DEFAULT_SETTINGS_FILE) + ":" + std::to_string(fileError.line) +
                ": " + fileError.message;
        return false;
    }
    imported_ = true;
    return true;
}

bool RegistryConfig::Write(const std::string& name, const std::string& value, std::string& error) {
    if (!Ready(error)) return false;
    // "Pstn\Mode": the value Mode of a key whose names end with Pstn.
    std::vector<std::string> tail;
    std::string part;
    // The added backslash closes the last part, so no extra step is needed after the loop. Either
    // slash separates and empty parts are dropped: "Pstn//Mode" gives "Pstn" and "Mode".
    for (char c : name + "\\") {
        if (c != '\\' && c != '/') {
            part += c;
        } else if (!part.empty()) {
            tail.push_back(part);
            part.clear();
        }
    }
    if (tail.empty()) return error = "config needs a setting's name", false;
    // The last part names the value; what remains is the end of the key path, and may be empty.
    const std::string valueName = tail.back();
    tail.pop_back();

    std::vector<Place> found;
    HKEY adapter = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAdapterKey, 0, KEY_READ, &adapter) == ERROR_SUCCESS) {
        std::vector<std::string> path;
        Collect(adapter, path, tail, valueName, found);
        RegCloseKey(adapter);
    }
    if (found.empty()) return error = "unknown setting " + name, false;
    // The same name may exist below several keys. Nothing is written then; the message lists each
    // full name, so the scenario can give more of the path.
    if (found.size() > 1) {
        error = "setting " + name + " is ambiguous:";
        for (const Place& p : found) {
            error.append(" ").append(Joined(p.key)).append("\\").append(p.name);
        }
        return false;
    }
    const Place& place = found[0];

    std::vector<BYTE> data;
    if (place.type == REG_DWORD) {
        DWORD number = 0;
        if (!ParseDword(value, number)) return error = "setting " + name + " needs a number", false;
        data.resize(4);
        std::memcpy(data.data(), &number, 4);
    } else if (place.type == REG_BINARY && place.size == 4) {
        // The four raw bytes of the float are stored, so "1.5" is written as the float's memory
        // image and not as text.
        float number = 0;
        if (!ParseFloat(value, number))
            return error = "setting " + name + " needs a decimal number", false;
        data.resize(4);
        std::memcpy(data.data(), &number, 4);
    } else if (place.type == REG_SZ) {
        data.assign(value.begin(), value.end());
    } else {
        return error = "setting " + name + " has a type that config does not write", false;
    }

    // Built from the place that was found, so the write goes to that very key in its stored
    // spelling.
    std::string keyPath = kAdapterKey;
    if (!place.key.empty()) keyPath += "\\" + Joined(place.key);
    HKEY key = nullptr;
    // The search had the adapter's key open for reading only. This call opens an existing key,
    // here with the right to write.
    LONG_W status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE,
                                    nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, place.name.c_str(), 0, place.type, data.data(),
                                static_cast<DWORD>(data.size()));
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        error = "setting " + name + " cannot be written (" + std::to_string(status) + ")";
        return false;
    }
    return true;
}

bool RegistryConfig::ReadStartValues(HWCardInterface* hw, std::string& error) {
    if (!Ready(error)) return false;
    // RtlInitUnicodeString keeps a pointer to the characters and copies nothing, so path must live
    // until the reader returns.
    const std::u16string path = KernelPath("Config\\General");
    UNICODE_STRING key;
    RtlInitUnicodeString(&key, path.c_str());
    ReadVoipCardStartValues(&key, hw);
    return true;
}

bool RegistryConfig::Load(VoIPSMWrapper& wrapper, cHWCardOperations* card, bool full,
                          std::string& error) {
    if (!Ready(error)) return false;
    const std::u16string path = KernelPath(nullptr);
    UNICODE_STRING root;
    RtlInitUnicodeString(&root, path.c_str());
    VoipSettingsTarget target;
    target.wrapper = &wrapper;
    target.card = card;
    // fields_ belongs to this object, so what one load leaves in it is still there for the next,
    // full or partial.
    target.fields = &fields_;
    if (full) {
        LoadRegistryVoipParams(target, &root, nullptr);
    } else {
        PartialyLoadRegistryVoipParams(target, &root, nullptr);
    }
    return true;
}

}  // namespace mirel::scenario
