// The texts mirel-monitor-cli reads: its command files, and the renderings
// the monitor answers to "show" (one control a line: "<id> <kind> "<text>"
// <states>", list entries as "items=[a|b] sel=n").
#pragma once

#include <string>
#include <vector>

namespace mirel::monitor_cli {

// A label's text as a user names it: without '&', trailing ':' and blanks.
std::string PlainLabel(const std::string& text);

struct RenderedControl {
    int id = 0;
    std::string kind;
    std::string text;  // between the first pair of quotes
    std::string rest;  // what follows the text
};

// The controls of a rendering; lines without an id, a kind and a quoted
// text are passed over.
std::vector<RenderedControl> ParseRendering(const std::string& rendering);

// A control by its id or by its text; a label names the control after it.
// A text that names more than one control names none: false, with their ids
// in *candidates when given.
bool ResolveControl(const std::vector<RenderedControl>& controls, const std::string& name,
                    RenderedControl* found, std::vector<int>* candidates = nullptr);

// The entries of a list's "items=[...]" (none without one).
std::vector<std::string> ListItems(const std::string& rest);

// The entry a list's "] sel=n" selects: n when it is a number of at most
// nine digits, else -1 (none selected, or no list).
int SelectedItem(const std::string& rest);

// The words of a command file's line: '#' at the start or after a blank
// starts a comment; a word in double quotes may hold blanks ("" is an empty
// word). An empty result is a line without a command.
std::vector<std::string> CommandWords(const std::string& line);

// Where a command file stops being text: the offset of its first control
// byte other than tab, carriage return and line feed (NUL, escape, DEL ...),
// std::string::npos when there is none. Bytes from 0x80 on are text (a
// code page's letters).
size_t FirstNonTextByte(const std::string& bytes);

}  // namespace mirel::monitor_cli
