// What the text-command clients (ThinkIt, Fernwick) do alike with a
// notification's tokens.
#pragma once

#include <string>

#include "agent/contact_list.h"
#include "agent/tokenizer.h"

// "users A B ...": each name from token 1 on becomes a contact, logged as
// "Contact[i]=name".
void AddContactsFromTokens(CContactList& contacts, const VString& tokens);
// The log line of a call's failure reason "1" to "6" (nothing for others).
void LogCallFailureReason(const std::string& reason, int call_id);
// "audio_in ...": the acknowledged device, tokens 1 on joined by blanks, logged.
void LogAudioAcknowledgement(const VString& tokens);
