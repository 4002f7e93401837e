// CTokenizer splits a text into tokens at a set of delimiter characters;
// VString holds tokens for access by position, a missing one reading empty.
// The text-command softphones' notifications and dotted version numbers go
// through it.
#pragma once

#include <string>
#include <vector>

// Tokens of a text, by position; an index out of range reads as an empty
// text (with a warning in the log).
class VString : public std::vector<std::string> {
  public:
    std::string Get(int index) const;
};

class CTokenizer {
  public:
    CTokenizer() = default;
    // Copies the text; the position goes to its start.
    void SetText(const char* text);
    void SetText(const std::string& text);
    // Each character of the text is a delimiter.
    void SetDelimiters(const char* delimiters);
    // Lower-cases the text in place; the position stays.
    void ToLower();
    void Rewind() { m_Position = 0; }
    // The next token; an empty text when none is left. Runs of delimiters
    // never give empty tokens.
    std::string NextToken();
    // The number of tokens; the position is at the start afterwards.
    int CountTokens();
    // Reads n + 1 tokens (fewer when the text ends first).
    void SkipTokens(int n);
    // Every token, appended in order; the position is at the start after.
    void Tokenize(std::vector<std::string>& list);
    void TokenizeToArray(VString& array);

    const std::string& Text() const { return m_Text; }
    // Where the next token is searched from.
    size_t GetPosition() const { return m_Position; }

  private:
    bool IsDelimiter(char c) const;

    size_t m_Position = 0;
    std::string m_Token;
    std::string m_Delimiters;
    std::string m_Text;
};
