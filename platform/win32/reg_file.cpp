/*
 * Converts between registry file text and the keys and values of a Store, in both directions.
 * Import decodes the bytes to UTF-16, joins continued lines, turns them into a list of Ops and
 * only then applies that list inside one Transact call, so a syntax error is found before the
 * store is touched. Export walks down to the wanted key, then writes it and its subtree, using hex
 * for data that quoted text could not carry exactly. Failures return a code and, if the caller
 * passed a RegFileError, fill in a message and a line, 0 where no line applies.
 */
#include "platform/win32/reg_file.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/winbase/code_page.h"

namespace mirel::registry {

namespace {

// Import takes this exact text, case included, as the first line that is not empty; export writes
// the same constant.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr size_t kHexLineWidth = 78;  // before the continuation "\"

int LineOfOffset(std::string_view text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
    return line;
}

// Returns the code so that a caller can report and leave in one statement. error may be null; the
// message is then dropped.
DWORD Refuse(RegFileError* error, int line, std::string message) {
    if (error) {
        error->line = line;
        error->message = std::move(message);
    }
    return ERROR_INVALID_DATA;
}

// The file as UTF-16 text.
DWORD DecodeFile(std::string_view content, std::u16string* text, RegFileError* error) {
    // The bytes FF FE mark little-endian UTF-16. Content without that mark is read as UTF-8, with
    // or without a mark of its own.
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0xFF &&
        static_cast<uint8_t>(content[1]) == 0xFE) {
        if (content.size() % 2 != 0) return Refuse(error, 0, "odd length of a UTF-16 file");
        *text = win32::LeBytesToUtf16(reinterpret_cast<const uint8_t*>(content.data()) + 2,
                                      content.size() - 2);
        return ERROR_SUCCESS;
    }
    // The mark must go before the conversion, or it would stand in front of the header line and
    // make the comparison fail.
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    size_t bad = 0;
    if (!win32::Utf8ToUtf16(content, text, &bad)) {
        return Refuse(error, LineOfOffset(content, bad), "the text is not valid UTF-8");
    }
    return ERROR_SUCCESS;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view TrimLeft(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}
// Unlike TrimLeft this takes CRs as well, which is what lets files with CRLF line ends through.
std::u16string_view TrimRight(std::u16string_view s) {
    while (!s.empty() && (IsBlank(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
    return s;
}

// For comparisons with plain names and for messages. Text that cannot be converted becomes "?",
// which is not the header, so such a first line is refused like a wrong one.
std::string Narrow(std::u16string_view s) {
    std::string out;
    if (!win32::Utf16ToUtf8(s, &out, true)) return "?";
    return out;
}

// The value 0 to 15, or -1 for any other character; callers test for -1 before they calculate with
// the result.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// ---- import --------------------------------------------------------------

// A line of the file with its continuation lines joined; parts remembers
// where each physical line begins, for the line numbers of errors.
struct LogicalLine {
    std::u16string text;
    std::vector<std::pair<size_t, int>> parts;  // (offset in text, file line)

    int LineAt(size_t offset) const {
        int line = parts.front().second;
        for (const auto& p : parts) {
            if (p.first <= offset) line = p.second;
        }
        return line;
    }
};

enum class OpKind { kCreateKey, kDeleteTree, kSetValue, kDeleteValue };

// One change to the store, complete in itself. path leaves out the root and is empty for the root
// key; name is empty for the default value "@"; type and data count for kSetValue only.
struct Op {
    OpKind kind;
    RootKey root;
    std::u16string path;
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// Checks the syntax and collects Ops without access to the store. The last key line is remembered
// in the members, and value lines attach to it. That state is not reset by Parse, so each text
// needs a Parser of its own.
class Parser {
  public:
    explicit Parser(RegFileError* error) : error_(error) {}

    DWORD Parse(std::u16string_view text, std::vector<Op>* ops) {
        ops_ = ops;
        std::vector<LogicalLine> lines;
        DWORD err = Split(text, &lines);
        if (err != ERROR_SUCCESS) return err;
        bool header_seen = false;
        for (const auto& line : lines) {
            std::u16string_view t = TrimLeft(line.text);
            if (t.empty()) continue;
            // The header test comes before the comment test, so only empty lines may stand above
            // the header; a ';' line there is refused.
            if (!header_seen) {
                if (Narrow(t) != kHeader) {
                    return Refuse(error_, line.LineAt(0),
                                  "not a registry file: the first line must be \"" +
                                      std::string(kHeader) + "\"");
                }
                header_seen = true;
                continue;
            }
            if (t.front() == u';') continue;
            err = t.front() == u'[' ? KeyLine(line, t) : ValueLine(line, t);
            if (err != ERROR_SUCCESS) return err;
        }
        if (!header_seen) {
            return Refuse(
                error_, 1,
                "not a registry file: the first line must be \"" + std::string(kHeader) + "\"");
        }
        return ERROR_SUCCESS;
    }

  private:
    // Cuts the text at LFs and joins continued lines. For the lines `"a"=hex:01,\` and `  02` the
    // result is one line `"a"=hex:01,02` with parts (0, 1) and (11, 2).
    DWORD Split(std::u16string_view text, std::vector<LogicalLine>* lines) {
        int number = 0;
        bool continuing = false;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(u'\n', start);
            if (end == std::u16string_view::npos) end = text.size();
            std::u16string_view raw = TrimRight(text.substr(start, end - start));
            ++number;
            if (continuing) {
                LogicalLine& line = lines->back();
                raw = TrimLeft(raw);
                // The offset must be taken before the append: it is where this physical line will
                // begin in the joined text.
                line.parts.emplace_back(line.text.size(), number);
                line.text.append(raw);
            } else {
                lines->push_back(LogicalLine{std::u16string(raw), {{0, number}}});
            }
            // Only a value's hex list goes on over the next line.
            std::u16string_view joined = TrimLeft(lines->back().text);
            // The test looks at the joined text, whose first character still tells that it is a
            // value, so a list can run over many lines. A key line or comment that ends in a
            // backslash is left alone.
            continuing = !joined.empty() && (joined.front() == u'"' || joined.front() == u'@') &&
                         lines->back().text.back() == u'\\';
            if (continuing) lines->back().text.pop_back();
            if (end == text.size()) break;
            start = end + 1;
        }
        // This is the case of a last line without an LF. With an LF after the backslash an empty
        // last line is joined instead, and a list left at its comma is then refused by HexList.
        if (continuing) {
            return Refuse(error_, number, "truncated hex list: the file ends after a \"\\\"");
        }
        return ERROR_SUCCESS;
    }

    // Splits [root\path] or [-root\path], checks every component and makes this the key for the
    // value lines that follow. Nothing may follow the "]", not even a comment.
    DWORD KeyLine(const LogicalLine& line, std::u16string_view t) {
        int n = line.LineAt(0);
        if (t.back() != u']') return Refuse(error_, n, "malformed key line: no closing \"]\"");
        // A first "[" and a last "]" are two different characters, so t.size() - 2 cannot wrap.
        std::u16string_view inner = t.substr(1, t.size() - 2);
        bool remove = !inner.empty() && inner.front() == u'-';
        if (remove) inner.remove_prefix(1);
        size_t slash = inner.find(u'\\');
        std::u16string_view root_name = inner.substr(0, slash);
        RootKey root;
        if (!ParseRootKeyName(Narrow(root_name), &root)) {
            return Refuse(error_, n, "unknown root key \"" + Narrow(root_name) + "\"");
        }
        std::u16string_view path =
            slash == std::u16string_view::npos ? std::u16string_view() : inner.substr(slash + 1);
        if (slash != std::u16string_view::npos) {
            size_t s = 0;
            size_t depth = 0;
            // The <= lets a backslash at the end show up as an empty name. For "A\" the second
            // round has s = 2 and e = 2 and is refused; for "A\B" s ends at 4, past the size of 3.
            while (s <= path.size()) {
                size_t e = path.find(u'\\', s);
                if (e == std::u16string_view::npos) e = path.size();
                if (e == s) return Refuse(error_, n, "malformed key line: empty key name");
                if (e - s > kMaxRegKeyNameLength) {
                    return Refuse(error_, n, "key name longer than 255 characters");
                }
                if (++depth > kMaxRegKeyDepth) {
                    return Refuse(
                        error_, n,
                        "key more than " + std::to_string(kMaxRegKeyDepth) + " levels deep");
                }
                s = e + 1;
            }
        }
        // Without this a line such as [-root] would reach DeleteTree with an empty path.
        if (remove && path.empty()) return Refuse(error_, n, "a root key cannot be deleted");
        // A plain key line yields an Op even if no values follow, so empty keys are created too,
        // and Apply can later open the key for its values instead of creating it.
        ops_->push_back(Op{remove ? OpKind::kDeleteTree : OpKind::kCreateKey,
                           root,
                           std::u16string(path),
                           {},
                           REG_NONE,
                           {}});
        have_key_ = true;
        key_deleted_ = remove;
        root_ = root;
        path_ = path;
        return ERROR_SUCCESS;
    }

    // A quoted text at t[*pos] == '"'; *pos ends behind the closing quote.
    DWORD Quoted(const LogicalLine& line, std::u16string_view t, size_t* pos, std::u16string* out) {
        // t is the end of line.text without its leading blanks, so base is the number of blanks
        // dropped. LineAt needs offsets in line.text, which are base plus an offset in t.
        size_t base = line.text.size() - t.size();
        size_t i = *pos + 1;
        out->clear();
        while (i < t.size()) {
            char16_t c = t[i];
            if (c == u'"') {
                *pos = i + 1;
                return ERROR_SUCCESS;
            }
            if (c == u'\\') {
                if (i + 1 >= t.size()) break;
                char16_t e = t[i + 1];
                // Other escapes are errors rather than plain letters: "C:\new" is refused at its
                // \n, not read as a line break.
                if (e != u'\\' && e != u'"') {
                    return Refuse(error_, line.LineAt(base + i),
                                  "unknown escape \"\\" + Narrow(t.substr(i + 1, 1)) +
                                      "\" in a quoted text (only \\\\ and \\\" are known)");
                }
                out->push_back(e);
                i += 2;
                continue;
            }
            out->push_back(c);
            ++i;
        }
        // Reported at the opening quote, since the place where the text should have closed is
        // unknown.
        return Refuse(error_, line.LineAt(base + *pos), "quoted text without its closing quote");
    }

    // Reads two-digit bytes parted by commas from t[pos] to the end of the line, with blanks
    // allowed around each. An empty list is valid and gives no bytes, but a comma must have a byte
    // on both sides: "01," and "01,,02" are refused.
    DWORD HexList(const LogicalLine& line, std::u16string_view t, size_t pos,
                  std::vector<uint8_t>* out) {
        size_t base = line.text.size() - t.size();
        std::u16string_view rest = t.substr(pos);
        out->clear();
        if (TrimLeft(rest).empty()) return ERROR_SUCCESS;
        size_t s = 0;
        while (true) {
            size_t e = rest.find(u',', s);
            bool last = e == std::u16string_view::npos;
            if (last) e = rest.size();
            std::u16string_view token = TrimRight(TrimLeft(rest.substr(s, e - s)));
            // The line is worked out for each token, so an error in a continued list names the
            // physical line that holds the bad byte.
            int n = line.LineAt(base + pos + s);
            if (token.empty()) {
                return Refuse(error_, n,
                              last ? "truncated hex list: it ends with a comma"
                                   : "malformed hex list: a byte is missing between commas");
            }
            if (token.size() != 2 || HexDigit(token[0]) < 0 || HexDigit(token[1]) < 0) {
                return Refuse(error_, n,
                              "malformed hex list: \"" + Narrow(token) + "\" is not a hex byte");
            }
            // Both digits were checked above: "a5" gives 10 * 16 + 5 = 165.
            out->push_back(static_cast<uint8_t>(HexDigit(token[0]) * 16 + HexDigit(token[1])));
            if (last) return ERROR_SUCCESS;
            s = e + 1;
        }
    }

    // Reads name, "=" and data into one Op. pos moves through t all the while, because Quoted and
    // HexList need positions in t for their error lines; v is only a view of the rest, used to
    // choose the form of the data.
    DWORD ValueLine(const LogicalLine& line, std::u16string_view t) {
        int n = line.LineAt(0);
        if (t.front() != u'"' && t.front() != u'@') {
            return Refuse(error_, n, "malformed line: expected a [key] or a \"name\"=value");
        }
        if (!have_key_) return Refuse(error_, n, "a value before the first [key] line");
        // The Op before this one removes the key, so there would be nothing to set the value in.
        if (key_deleted_) return Refuse(error_, n, "a value under a deleted key");
        Op op{OpKind::kSetValue, root_, path_, {}, REG_NONE, {}};
        size_t pos = 0;
        if (t.front() == u'@') {
            pos = 1;
        } else {
            DWORD err = Quoted(line, t, &pos, &op.name);
            if (err != ERROR_SUCCESS) return err;
            // No registry file could name it again.
            if (op.name.find(u'\0') != std::u16string::npos)
                return Refuse(error_, n, "malformed value line: the name holds a NUL byte");
        }
        while (pos < t.size() && IsBlank(t[pos])) ++pos;
        if (pos >= t.size() || t[pos] != u'=') {
            return Refuse(error_, n, "malformed value line: \"=\" expected after the name");
        }
        ++pos;
        while (pos < t.size() && IsBlank(t[pos])) ++pos;
        std::u16string_view v = t.substr(pos);
        auto starts = [&](std::u16string_view prefix) {
            return v.size() >= prefix.size() && v.substr(0, prefix.size()) == prefix;
        };
        // Split has cut blanks and CR from the end, so a "-" followed by blanks matches as well.
        if (v == u"-") {
            op.kind = OpKind::kDeleteValue;
        } else if (starts(u"\"")) {
            std::u16string text;
            DWORD err = Quoted(line, t, &pos, &text);
            if (err != ERROR_SUCCESS) return err;
            // Quoted has moved pos behind the closing quote; only blanks may remain, so a comment
            // after the value is refused.
            if (!TrimLeft(t.substr(pos)).empty()) {
                return Refuse(error_, n, "malformed value line: text after the closing quote");
            }
            op.type = REG_SZ;
            // String data is stored with its terminator: "ab" becomes the six bytes 61 00 62 00 00
            // 00.
            text.push_back(u'\0');
            op.data = win32::Utf16ToLeBytes(text);
        } else if (starts(u"dword:")) {
            std::u16string_view digits = TrimRight(v.substr(6));
            uint32_t value = 0;
            // With 8 digits at most the sum below cannot overflow 32 bits.
            if (digits.empty() || digits.size() > 8) {
                return Refuse(error_, n, "malformed dword: 1 to 8 hex digits expected");
            }
            for (char16_t c : digits) {
                if (HexDigit(c) < 0) {
                    return Refuse(error_, n, "malformed dword: 1 to 8 hex digits expected");
                }
                value = value * 16 + static_cast<uint32_t>(HexDigit(c));
            }
            op.type = REG_DWORD;
            // Lowest byte first: dword:0000000a becomes 0a 00 00 00.
            op.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        } else if (starts(u"hex:")) {
            op.type = REG_BINARY;
            DWORD err = HexList(line, t, pos + 4, &op.data);
            if (err != ERROR_SUCCESS) return err;
        } else if (starts(u"hex(")) {
            size_t close = v.find(u')');
            std::u16string_view digits =
                close == std::u16string_view::npos ? v.substr(4) : v.substr(4, close - 4);
            // Everything is checked before close is used as a position; without a ")" it is npos,
            // and the sum passed to HexList would be meaningless.
            bool ok = close != std::u16string_view::npos && close + 1 < v.size() &&
                      v[close + 1] == u':' && !digits.empty() && digits.size() <= 8;
            uint32_t type = 0;
            for (char16_t c : digits) {
                ok = ok && HexDigit(c) >= 0;
                if (ok) type = type * 16 + static_cast<uint32_t>(HexDigit(c));
            }
            if (!ok) {
                return Refuse(error_, n, "unknown value type: hex(N): with N in hex expected");
            }
            op.type = type;
            // The list starts behind "):". In hex(2):41 close is 5 and the first digit of the list
            // is at 7.
            DWORD err = HexList(line, t, pos + close + 2, &op.data);
            if (err != ERROR_SUCCESS) return err;
        } else {
            size_t colon = v.find(u':');
            return Refuse(
                error_, n,
                "unknown value type \"" +
                    Narrow(v.substr(0, colon == std::u16string_view::npos ? v.size() : colon)) +
                    "\"");
        }
        ops_->push_back(std::move(op));
        return ERROR_SUCCESS;
    }

    RegFileError* error_;
    std::vector<Op>* ops_ = nullptr;
    bool have_key_ = false;
    bool key_deleted_ = false;
    RootKey root_ = RootKey::kLocalMachine;
    std::u16string path_;
};

// The key of op's path, created or opened. A file names every key by its
// whole path, so the key of the last [key] line is kept: its values, and a
// subkey on the next line, need no walk from the root.
class KeyCache {
  public:
    // create is true for key lines and false for values. In a parsed list a value follows its own
    // key line, so its key is the kept one. Paths are compared exactly; another spelling of the
    // same key just costs a new walk.
    DWORD Find(Store& store, const Op& op, bool create, KeyId* key) {
        if (valid_ && op.root == root_ && op.path == path_) {
            *key = key_;
            return ERROR_SUCCESS;
        }
        KeyId base = 0;
        std::u16string_view rest = op.path;
        DWORD err = ERROR_SUCCESS;
        // The kept key serves as base only if its path is followed by a backslash and at least one
        // more character. With "A" kept, "A\B" creates "B" below it, while "AB" goes from the
        // root.
        if (create && valid_ && op.root == root_ && !path_.empty() &&
            op.path.size() > path_.size() + 1 && op.path.compare(0, path_.size(), path_) == 0 &&
            op.path[path_.size()] == u'\\') {
            base = key_;
            rest.remove_prefix(path_.size() + 1);
        } else {
            err = store.Root(op.root, &base);
        }
        if (err == ERROR_SUCCESS) {
            err =
                create ? store.CreateKey(base, rest, key, nullptr) : store.OpenKey(base, rest, key);
        }
        // After a failure no key is kept, so a later call cannot match a path whose id was not
        // obtained.
        valid_ = err == ERROR_SUCCESS;
        if (valid_) {
            root_ = op.root;
            path_ = op.path;
            key_ = *key;
        }
        return err;
    }
    // A deleted tree may hold the kept key.
    void Forget() { valid_ = false; }

  private:
    bool valid_ = false;
    RootKey root_ = RootKey::kLocalMachine;
    std::u16string path_;
    KeyId key_ = 0;
};

// Runs the Ops in file order, because later ones depend on earlier ones: a tree may be deleted and
// then built again. The first error ends the loop and is handed to Transact as the result.
DWORD Apply(Store& store, const std::vector<Op>& ops, RegFileError* error) {
    return store.Transact([&]() -> DWORD {
        KeyCache keys;
        for (const Op& op : ops) {
            KeyId key = 0;
            DWORD err = ERROR_SUCCESS;
            switch (op.kind) {
                case OpKind::kCreateKey:
                    err = keys.Find(store, op, true, &key);
                    break;
                case OpKind::kDeleteTree: {
                    keys.Forget();
                    KeyId root = 0;
                    err = store.Root(op.root, &root);
                    if (err == ERROR_SUCCESS) err = store.DeleteTree(root, op.path);
                    // The aim was that the key be gone, so a key that was never there is no error.
                    // The same holds for values below.
                    if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
                    break;
                }
                case OpKind::kSetValue:
                    err = keys.Find(store, op, false, &key);
                    if (err == ERROR_SUCCESS) {
                        err = store.SetValue(key, op.name, op.type, op.data.data(), op.data.size());
                    }
                    break;
                case OpKind::kDeleteValue:
                    err = keys.Find(store, op, false, &key);
                    if (err == ERROR_SUCCESS) err = store.DeleteValue(key, op.name);
                    if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
                    break;
            }
            if (err != ERROR_SUCCESS) {
                if (error) {
                    // An Op does not carry its line, so none can be given here.
                    error->line = 0;
                    error->message = "the registry refused the changes (error " +
                                     std::to_string(err) + "): " + store.LastErrorText();
                }
                return err;
            }
        }
        return ERROR_SUCCESS;
    });
}

// ---- export --------------------------------------------------------------

// Text in quotes with its escapes, or false when it would not read back
// exactly (a NUL or a line break in it, or invalid UTF-16).
bool QuotedText(std::u16string_view text, std::string* out) {
    // All checks run before out is touched, so on false the caller's text is unchanged and another
    // form can be appended to it.
    for (char16_t c : text) {
        if (c == 0 || c == u'\n' || c == u'\r') return false;
    }
    std::string encoded;
    if (!win32::Utf16ToUtf8(text, &encoded, true)) return false;
    out->push_back('"');
    // Going by bytes is sound because UTF-8 uses no byte below 0x80 inside a longer sequence, so a
    // quote or backslash found here is a real one.
    for (char c : encoded) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
    return true;
}

// Quoted-text form of a string value: its data must be text with one
// terminating NUL.
bool StringForm(const std::vector<uint8_t>& data, std::string* out) {
    // Empty data and an odd number of bytes cannot be text with a terminator. Only one NUL is
    // taken off, so data ending in two is refused by QuotedText and exported as hex.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string text = win32::LeBytesToUtf16(data.data(), data.size());
    if (text.back() != 0) return false;
    text.pop_back();
    return QuotedText(text, out);
}

bool NameForm(std::u16string_view name, std::string* out) {
    out->clear();
    // The bare @ stands for the default value only; a value whose name is "@" is written in quotes
    // and stays distinct.
    if (name.empty()) {
        *out = "@";
        return true;
    }
    return QuotedText(name, out);
}

// Appends the bytes to a line that already holds the name and the hex prefix, so the first row is
// shorter than the others.
void HexForm(const std::vector<uint8_t>& data, std::string* line) {
    size_t column = line->size();
    char token[4];
    for (size_t i = 0; i < data.size(); ++i) {
        bool last = i + 1 == data.size();
        snprintf(token, sizeof token, last ? "%02x" : "%02x,", data[i]);
        size_t width = last ? 2 : 3;
        // A token that ends at column 78 still fits: 75 + 3 stays, 76 + 3 starts a new row. The
        // test for column > 2 prevents a break on a row that has only its indent.
        if (column + width > kHexLineWidth && column > 2) {
            line->append("\\\n  ");
            column = 2;
        }
        line->append(token);
        column += width;
    }
}

// Writes keys as text to a string the caller owns, reading them from the store as it goes. On an
// error the text written so far stays in that string.
class Exporter {
  public:
    Exporter(Store& store, RegFileError* error) : store_(store), error_(error) {}

    // The key with its values, then its subkeys, depth first; the keys still
    // to write wait on an explicit stack, so any depth takes no call stack.
    DWORD Tree(KeyId top, const std::u16string& top_path, std::string* out) {
        std::vector<std::pair<KeyId, std::u16string>> stack{{top, top_path}};
        std::vector<std::pair<KeyId, std::u16string>> subkeys;
        while (!stack.empty()) {
            auto [key, path] = std::move(stack.back());
            stack.pop_back();
            DWORD err = Key(key, path, out);
            if (err != ERROR_SUCCESS) return err;
            err = store_.ListSubkeys(key, &subkeys);
            if (err != ERROR_SUCCESS) return Failed(err);
            // Pushed in reverse so that they come off in the order listed: for a and b, b goes on
            // first, then a is written with its whole subtree before b.
            for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) {
                stack.emplace_back(it->first, path + u"\\" + it->second);
            }
        }
        return ERROR_SUCCESS;
    }

    // One key's header and values.
    DWORD Key(KeyId key, const std::u16string& path, std::string* out) {
        std::string header;
        if (!win32::Utf16ToUtf8(path, &header, true))
            return Refuse(error_, 0, "a key name is not valid UTF-16");
        out->append("[" + header + "]\n");
        std::vector<NamedValue> values;
        DWORD err = store_.ListValues(key, &values);
        if (err != ERROR_SUCCESS) return Failed(err);
        for (const NamedValue& v : values) {
            const ValueData& value = v.value;
            std::string line;
            // A name has no hex form to fall back on, so the whole export is refused rather than
            // leaving the value out.
            if (!NameForm(v.name, &line)) {
                return Refuse(error_, 0,
                              "value name \"" + Narrow(v.name) + "\" under " + header +
                                  " cannot be written (line break or invalid UTF-16)");
            }
            line.push_back('=');
            std::string text;
            // String data that StringForm turns down falls through to the last branch and comes
            // out as hex(1): with its bytes intact.
            if (value.type == REG_SZ && StringForm(value.data, &text)) {
                // A REG_DWORD of another size than four bytes also goes to the last branch. The
                // bytes are printed from last to first: 0a 00 00 00 gives dword:0000000a.
                line += text;
            } else if (value.type == REG_DWORD && value.data.size() == 4) {
                char digits[16];
                snprintf(digits, sizeof digits, "dword:%02x%02x%02x%02x", value.data[3],
                         value.data[2], value.data[1], value.data[0]);
                line += digits;
            } else {
                char prefix[24];
                if (value.type == REG_BINARY) {
                    snprintf(prefix, sizeof prefix, "hex:");
                } else {
                    snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
                }
                line += prefix;
                HexForm(value.data, &line);
            }
            out->append(line + "\n");
        }
        out->append("\n");
        return ERROR_SUCCESS;
    }

    // For errors of the store itself: the store's own code is passed on, where Refuse would
    // replace it with ERROR_INVALID_DATA.
    DWORD Failed(DWORD err) {
        if (error_) {
            error_->line = 0;
            error_->message = "cannot read the registry (error " + std::to_string(err) +
                              "): " + store_.LastErrorText();
        }
        return err;
    }

  private:
    Store& store_;
    RegFileError* error_;
};

}  // namespace

// The summary is written only on success. It counts Ops, not effects: the deletion of a key that
// did not exist is counted, and so is a key line for a key already there.
DWORD ImportRegFile(Store& store, std::string_view content, RegFileError* error,
                    RegFileSummary* summary) {
    std::u16string text;
    DWORD err = DecodeFile(content, &text, error);
    if (err != ERROR_SUCCESS) return err;
    std::vector<Op> ops;
    Parser parser(error);
    err = parser.Parse(text, &ops);
    if (err != ERROR_SUCCESS) return err;
    err = Apply(store, ops, error);
    if (err == ERROR_SUCCESS && summary != nullptr) {
        *summary = RegFileSummary{};
        for (const Op& op : ops) {
            switch (op.kind) {
                case OpKind::kCreateKey:
                    ++summary->keys;
                    break;
                case OpKind::kDeleteTree:
                    ++summary->deletedKeys;
                    break;
                case OpKind::kSetValue:
                    ++summary->values;
                    break;
                case OpKind::kDeleteValue:
                    ++summary->deletedValues;
                    break;
            }
        }
    }
    return err;
}

DWORD ExportRegFile(Store& store, std::string_view path, std::string* content,
                    RegFileError* error) {
    std::u16string wide;
    size_t bad = 0;
    if (!win32::Utf8ToUtf16(path, &wide, &bad))
        return Refuse(error, 0, "the key name is not UTF-8");
    size_t slash = wide.find(u'\\');
    RootKey root;
    if (!ParseRootKeyName(Narrow(wide.substr(0, slash)), &root)) {
        return Refuse(error, 0, "unknown root key in \"" + std::string(path) + "\"");
    }
    // A bare root name gives an empty rest, which skips the walk below and exports the whole root.
    std::u16string rest = slash == std::u16string::npos ? u"" : wide.substr(slash + 1);
    return store.Transact([&]() -> DWORD {
        Exporter exporter(store, error);
        KeyId key = 0;
        DWORD err = store.Root(root, &key);
        if (err != ERROR_SUCCESS) return exporter.Failed(err);
        const char* root_name = RootKeyName(root);
        // Copies char by char into UTF-16 units, which is right for plain ASCII names.
        std::u16string display(root_name, root_name + std::char_traits<char>::length(root_name));
        // The header shows the names as they were created, whatever the case
        // of the path asked for.
        size_t s = 0;
        // Opens one component at a time because the stored spelling of each level is needed for
        // display; key always holds the level reached so far.
        while (!rest.empty() && s <= rest.size()) {
            size_t e = rest.find(u'\\', s);
            if (e == std::u16string::npos) e = rest.size();
            KeyId child = 0;
            err = store.OpenKey(key, rest.substr(s, e - s), &child);
            // Either code means that the path leads nowhere, so the caller gets a message with the
            // path; other errors keep the store's code and text.
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_BAD_PATHNAME) {
                return Refuse(error, 0, "key not found: " + std::string(path));
            }
            std::u16string name;
            if (err == ERROR_SUCCESS) err = store.KeyName(child, &name);
            if (err != ERROR_SUCCESS) return exporter.Failed(err);
            display += u"\\" + name;
            key = child;
            s = e + 1;
        }
        // Assigned only after the path was found, so a wrong path leaves content as it was. An
        // error in Tree leaves partial text, so content counts only when the result is
        // ERROR_SUCCESS.
        content->assign(std::string(kHeader) + "\n\n");
        return exporter.Tree(key, display, content);
    });
}

}  // namespace mirel::registry
