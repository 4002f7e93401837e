// What the text-command clients (Skype, ThinkIt, Fernwick) do alike with a
// notification and its tokens.
#pragma once

#include <string>

#include "agent/contact_list.h"
#include "agent/tokenizer.h"
#include "platform/desktop/window_types.h"

// A notification's text: its bytes up to the first NUL, never beyond cbData
// ("" without data).
std::string NotificationText(const COPYDATASTRUCT* data);
// The text lowered and split at the tokenizer's delimiters.
void TokenizeNotification(CTokenizer& tokenizer, const std::string& text, VString& tokens);

// "users A B ...": each name from token 1 on becomes a contact, logged as
// "Contact[i]=name".
void AddContactsFromTokens(CContactList& contacts, const VString& tokens);
// The log line of a call's failure reason "1" to "6" (nothing for others).
void LogCallFailureReason(const std::string& reason, int call_id);
// "audio_in ...": the acknowledged device, tokens 1 on joined by blanks, logged.
void LogAudioAcknowledgement(const VString& tokens);
