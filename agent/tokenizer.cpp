/*
 * Splits text at delimiter characters by moving one position through a stored copy. Counting and
 * listing tokens use that same position and rewind it, so they cannot be mixed with a NextToken
 * loop under way.
 */
#include "agent/tokenizer.h"

#include <cctype>

#include "common/log.h"

std::string VString::Get(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= size()) {
        LogMessage("VString: WARNING: Out of range index (Index=%d, Size=%d)", index,
                   static_cast<int>(size()));
        return std::string();
    }
    return (*this)[static_cast<size_t>(index)];
}

void CTokenizer::SetText(const char* text) {
    m_Text.assign(text != nullptr ? text : "");
    m_Position = 0;
}

void CTokenizer::SetText(const std::string& text) {
    m_Text.assign(text.data(), text.size());
    m_Position = 0;
}

void CTokenizer::SetDelimiters(const char* delimiters) {
    m_Delimiters.assign(delimiters != nullptr ? delimiters : "");
}

void CTokenizer::ToLower() {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : m_Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool CTokenizer::IsDelimiter(char c) const {
    return m_Delimiters.find(c) != std::string::npos;
}

std::string CTokenizer::NextToken() {
    m_Token.clear();
    const size_t end = m_Text.size();
    while (m_Position < end && IsDelimiter(m_Text[m_Position])) ++m_Position;
    while (m_Position < end && !IsDelimiter(m_Text[m_Position])) m_Token += m_Text[m_Position++];
    // Steps over the one delimiter that ended the token: after "call" in "call 12" the position is
    // 5, at the "1".
    if (m_Position < end) ++m_Position;
    return m_Token;
}

int CTokenizer::CountTokens() {
    Rewind();
    int count = 0;
    while (!NextToken().empty()) ++count;
    Rewind();
    return count;
}

// The loop includes n, so SkipTokens(0) already reads one token.
void CTokenizer::SkipTokens(int n) {
    for (int i = 0; i <= n; ++i) {
        if (NextToken().empty()) break;
    }
}

// Appends without clearing, so a list used twice keeps its earlier tokens.
void CTokenizer::Tokenize(std::vector<std::string>& list) {
    Rewind();
    for (std::string t = NextToken(); !t.empty(); t = NextToken()) list.push_back(t);
    Rewind();
}

void CTokenizer::TokenizeToArray(VString& array) {
    Tokenize(array);
}
