/*
 * Turns the monitor's renderings and command-file lines into values, keeping no state between
 * calls. A "show" answer passes through ParseRendering; ResolveControl then picks one control from
 * the result, whose rest feeds ListItems and SelectedItem. Input that does not fit gives an empty
 * result, false or -1.
 */
#include "tools/mirel-monitor-cli/cli_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace mirel::monitor_cli {

std::string PlainLabel(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '&') out += c;
    }
    while (!out.empty() && (out.back() == ':' || out.back() == ' ')) out.pop_back();
    return out;
}

std::vector<RenderedControl> ParseRendering(const std::string& rendering) {
    std::vector<RenderedControl> controls;
    std::istringstream in(rendering);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        RenderedControl c;
        // A line that begins with a word, such as a sheet or page heading, fails the integer read
        // and drops out here.
        if (!(words >> c.id >> c.kind)) continue;
        const size_t open = line.find('"');
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos) continue;
        c.text = line.substr(open + 1, close - open - 1);
        c.rest = line.substr(close + 1);
        controls.push_back(c);
    }
    return controls;
}

bool ResolveControl(const std::vector<RenderedControl>& controls, const std::string& name,
                    RenderedControl* found, std::vector<int>* candidates) {
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(name.c_str(), &end, 10);
    // The whole name must be a number: "12#4" stops strtol early, and an overflowing one sets
    // errno. Either is then looked up as text only.
    const bool numeric =
        !name.empty() && *end == '\0' && errno == 0 && id >= INT_MIN && id <= INT_MAX;
    // Ids go first, so a control whose text happens to be "148" cannot hide the one with id 148. A
    // number that matches no id is still tried as a text below.
    for (const RenderedControl& c : controls) {
        if (numeric && c.id == id) {
            *found = c;
            return true;
        }
    }
    const std::string wanted = PlainLabel(name);
    std::vector<RenderedControl> named;
    for (size_t i = 0; i < controls.size(); ++i) {
        if (PlainLabel(controls[i].text) != wanted) continue;
        // "Pin number" matches static 2087 and yields edit 2078, the next in the rendering. A
        // static at the very end has no successor and stands for itself.
        const bool label = controls[i].kind == "static" && i + 1 < controls.size();
        named.push_back(controls[label ? i + 1 : i]);
    }
    if (named.size() == 1) *found = named[0];
    if (named.size() > 1 && candidates != nullptr) {
        candidates->clear();
        for (const RenderedControl& c : named) candidates->push_back(c.id);
    }
    return named.size() == 1;
}

std::vector<std::string> ListItems(const std::string& rest) {
    std::vector<std::string> items;
    const size_t open = rest.find("items=[");
    if (open == std::string::npos) return items;
    const size_t close = rest.find("] sel=", open);
    // 7 is the length of "items=[". The list ends at "] sel=" and not at the first bracket, so an
    // entry may itself hold ']'.
    const std::string list =
        rest.substr(open + 7, close == std::string::npos ? std::string::npos : close - open - 7);
    for (size_t start = 0;;) {
        const size_t bar = list.find('|', start);
        items.push_back(list.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return items;
}

int SelectedItem(const std::string& rest) {
    const size_t sel = rest.find("] sel=");
    if (sel == std::string::npos) return -1;
    const size_t from = sel + 6;
    size_t end = from;
    while (end < rest.size() && end - from < 10 && rest[end] >= '0' && rest[end] <= '9') ++end;
    // The scan stops after ten digits, and ten are refused: nine always fit an int, so stoi cannot
    // throw. "-1" has no leading digit and ends here too.
    if (end == from || end - from > 9) return -1;
    return std::stoi(rest.substr(from, end - from));
}

std::vector<std::string> CommandWords(const std::string& text) {
    std::string line = text;
    const size_t hash = line.find('#');
    if (hash != std::string::npos && (hash == 0 || line[hash - 1] == ' ')) line.erase(hash);
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (word[0] == '"') {
            std::string more;
            // The stream split the quoted text at blanks, so pieces are joined until one ends in a
            // quote. The size test keeps a lone opening quote from counting as its own closing
            // one.
            while (word.size() < 2 || word.back() != '"') {
                if (!(in >> more)) break;
                word += " " + more;
            }
            const bool closed = word.size() >= 2 && word.back() == '"';
            word = word.substr(1, closed ? word.size() - 2 : std::string::npos);
        }
        words.push_back(word);
    }
    return words;
}

size_t FirstNonTextByte(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte from 0x80 on would be negative and pass for a control byte
        // without this cast.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return i;
    }
    return std::string::npos;
}

}  // namespace mirel::monitor_cli
