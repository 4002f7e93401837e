/*
 * Reads a notification's text, splits it into lower-case tokens and logs or stores what they say.
 * The functions keep no state: TokenizeNotification fills the array that the list helpers walk
 * from index 1, past the leading word.
 */
#include "agent/text_notifications.h"

#include <cstring>

#include "common/log.h"

std::string NotificationText(const COPYDATASTRUCT* data) {
    std::string text;
    if (data != nullptr && data->lpData != nullptr && data->cbData > 0) {
        const char* bytes = static_cast<const char*>(data->lpData);
        // Bounded by cbData because the sender need not end the text with a NUL; one that is sent
        // along is left out of the string.
        text.assign(bytes, strnlen(bytes, data->cbData));
    }
    return text;
}

void TokenizeNotification(CTokenizer& tokenizer, const std::string& text, VString& tokens) {
    tokenizer.SetText(text);
    tokenizer.ToLower();
    tokenizer.TokenizeToArray(tokens);
}

void AddContactsFromTokens(CContactList& contacts, const VString& tokens) {
    for (size_t i = 1; i < tokens.size(); ++i) {
        contacts.AddContact(tokens[i]);
        LogMessage("Contact[%d]=%s", static_cast<int>(i - 1), tokens[i].c_str());
    }
}

void LogCallFailureReason(const std::string& reason, int call_id) {
    static const char* const kReasons[] = {
        "No Valid PSTN Number for current user, callHandle:%d",
        "User/Phone Number does not exist, callHandle:%d",
        "User is offline, callHandle:%d",
        "No Proxy found, callHandle:%d",
        "Session terminated:%d",
        "No common codec found:%d",
    };
    // Reasons 1 to 6 take entries 0 to 5; the length test keeps 12 from being read as 1.
    if (reason.size() == 1 && reason[0] >= '1' && reason[0] <= '6')
        LogMessage(kReasons[reason[0] - '1'], call_id);
}

void LogAudioAcknowledgement(const VString& tokens) {
    std::string joined;
    for (size_t i = 1; i < tokens.size(); ++i) {
        if (i > 1) joined += ' ';
        joined += tokens[i];
    }
    LogMessage("AUDIO ACK = %s", joined.c_str());
}
