// Texts the agent takes from softphones: notifications split by the
// tokenizer (lower-cased, at blanks and commas), the contact list fed from
// them, and the voice-mail manager's status and type words.
//
// Input: byte 0 picks the delimiters (even: " ,", odd: "."), the rest is one
// or more notifications separated by '\n'. Each notification is tokenized;
// its tokens drive the lists as a softphone client does: "user NAME
// onlinestatus WORD", "user NAME speeddial NUMBER", "friends A, B, ...",
// "removed NAME", "voicemail ID status WORD", "voicemail ID type WORD",
// "new ID", "keys K..." (keys: p play, n next, d delete, s stop, a all, m
// mode, b build).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/recording_client.h"
#include "agent/tokenizer.h"
#include "agent/voice_mail_manager.h"
#include "fuzz/fuzz_support.h"

namespace {

class Owner : public IVoiceMailOwner {
  public:
    void SendMessageToApiServer(const char* text) override { sent += text != nullptr ? 1 : 0; }
    void OnStartVoiceMailPlayback(VoiceMailItem* item) override {
        MIREL_FUZZ_CHECK(item != nullptr);
    }
    void OnEndVoiceMailPlayback(VoiceMailItem* item) override { MIREL_FUZZ_CHECK(item != nullptr); }
    int sent = 0;
};

int Number(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10) % 100000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    RecordingClient client;
    CContactList& contacts = client.Contacts();
    contacts.SetOwner(&client);
    Owner owner;
    VoiceMailManager mails(&owner);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        CTokenizer tokenizer;
        tokenizer.SetDelimiters((data[0] & 1) ? "." : " ,");
        tokenizer.SetText(text.substr(start, end - start));
        tokenizer.ToLower();
        VString tokens;
        tokenizer.TokenizeToArray(tokens);
        MIREL_FUZZ_CHECK(static_cast<int>(tokens.size()) == tokenizer.CountTokens());
        for (const std::string& t : tokens) MIREL_FUZZ_CHECK(!t.empty());
        const std::string verb = tokens.Get(0);
        if (verb == "user" && tokens.Get(2) == "onlinestatus") {
            contacts.SetStatus(tokens.Get(1), tokens.Get(3));
        } else if (verb == "user" && tokens.Get(2) == "speeddial") {
            contacts.SetSpeedDial(tokens.Get(1), tokens.Get(3));
            contacts.FindBySpeedDial(tokens.Get(3));
        } else if (verb == "friends") {
            for (size_t i = 1; i < tokens.size() && i < 64; ++i) contacts.AddContact(tokens[i]);
        } else if (verb == "removed") {
            contacts.RemoveContact(tokens.Get(1));
        } else if (verb == "voicemail" && tokens.Get(2) == "status") {
            if (mails.FindItem(Number(tokens.Get(1))) == nullptr)
                mails.AddItem(Number(tokens.Get(1)),
                              VoiceMailManager::StatusFromText(tokens.Get(3)));
            mails.SetStatusText(Number(tokens.Get(1)), tokens.Get(3));
        } else if (verb == "voicemail" && tokens.Get(2) == "type") {
            mails.SetTypeText(Number(tokens.Get(1)), tokens.Get(3));
        } else if (verb == "new") {
            mails.AddNewItem(Number(tokens.Get(1)), Number(tokens.Get(2)) % 14);
        } else if (verb == "delete") {
            mails.RemoveItem(Number(tokens.Get(1)));
        } else if (verb == "keys") {
            for (char k : tokens.Get(1)) {
                switch (k) {
                    case 'p':
                        mails.PlayCurrent();
                        break;
                    case 'n':
                        mails.KeepAndPlayNext();
                        break;
                    case 'd':
                        mails.DeleteCurrent();
                        break;
                    case 's':
                        mails.StopPlayback();
                        break;
                    case 'a':
                        mails.DeleteAll();
                        break;
                    case 'm':
                        mails.SetVMMState(VMM_MODE);
                        break;
                    case 'b':
                        mails.BuildPlayList();
                        break;
                    default:
                        mails.SetVMMState(k % 8);
                        break;
                }
                // The current voice mail, when there is one, is one of the list.
                if (VoiceMailItem* current = mails.GetCurrent())
                    MIREL_FUZZ_CHECK(mails.FindItem(current->Id) != nullptr);
            }
        }
        start = end + 1;
    }
    return 0;
}
