// CTextCommandClient: what the clients of the softphones driven by text
// commands (Skype, ThinkIt, Fernwick) share. One notification parser for
// all three: the notification's text and tokens, the branches on the first
// token, the connection and user status, errors, the protocol and version
// answers, contacts, and the event a notification sends to the state
// machine at its end. Each client gives its words and texts (`Texts`) and
// overrides the branches it handles in its own way.
//
// Calls at once: the state machine holds one softphone call and refuses
// another while it is not idle. The record (m_Call) follows one call; every
// other call that is live on the softphone (placed, ringing or waiting to
// ring, up or held) has a record of its own, where its caller is
// identified, and only its ringing goes to the state machine (under its own
// id). Each call's words change its own record only, and every event goes
// out under the id of the call it is of. Once the followed call is over,
// the oldest other live call becomes the record's, as if it had rung in
// alone: still ringing, it rings the telephone with its caller (call
// waiting); a record whose call is over is dropped. A followed call that
// the telephone ended before its softphone's word of its end came has that
// word passed on when it comes, whichever call is followed by then, and no
// other word of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>

#include "agent/mirel_api_client.h"
#include "protocol/imm_codes.h"

class CTextCommandClient : public CMirelApiClient {
  public:
    // A softphone's own words and log texts.
    struct Texts {
        // In "%s connstatus: %s", "%s User Status: %s", "%s Error: %s",
        // "%s Version %s ", "Incoming %s Event: ..." and "Msg from %s: %s".
        const char* name;
        // The client's class, in its NotifyAgentStatus log lines.
        const char* client_class;
        const char* logged_out_line;
        // The answer to the version query, and the box for an old version;
        // no version word: the softphone has no version answer.
        const char* version_word;
        const char* old_version_text;
        // 0: the notification goes to the log (direction 1) before it is
        // handled. Otherwise "Msg from <name>: <text>" is logged first when
        // the text has at most this many characters, and the direction-1
        // line follows the handling.
        size_t message_log_limit;
        // "get currentuserhandle" answers the "protocol" notification.
        bool asks_current_user;
    };

    explicit CTextCommandClient(const Texts& texts);
    ~CTextCommandClient() override;

    void OnApiServerMessage(COPYDATASTRUCT* data) override;
    // 1 when the version text (dotted numbers) is not below
    // MinSoftphoneVersion: four numbers compared in order, missing ones 0.
    int CheckSoftphoneVersion(const std::string& version);

  protected:
    // The event a notification sends to the state machine at its end (when
    // `send` is set and `code` is not 0). Empty texts are sent as none.
    struct OutgoingEvent {
        uint32_t type = MSG_TYPE_CALL_EVENT;
        uint32_t code = 0;
        bool send = false;
        std::string text1;
        std::string text2;
        // The call whose id goes as the event's info; null: the record's.
        const CallSessionState* call = nullptr;
        // The id the notification named for it (0: the call's at the end).
        uint32_t id = 0;
    };

    // Branch "call": each client's own, on the record of the call the
    // notification names (CallOf). The properties all share (failure reason,
    // duration, subject, DTMF) are ParseCommonCallProperty's.
    virtual void ParseCall(const VString& tokens, CallSessionState& call, OutgoingEvent* event) = 0;
    bool ParseCommonCallProperty(const VString& tokens, const CallSessionState& call,
                                 OutgoingEvent* event);
    // The record of the call with this id: the record's when it holds that
    // call, the call has no id (the agent's own), or the record's call is
    // over and no other record holds it (the record takes the id); else the
    // call's own, made when it has none.
    CallSessionState& CallOf(uint32_t id);
    // Whether the call is not the one the record follows.
    bool IsOtherCall(const CallSessionState& call) const { return &call != &m_Call; }
    // The ringing event of the call that took the record's place while it
    // rings; false when it is not to ring the telephone now (its caller not
    // yet asked for, or the user not to be disturbed).
    virtual bool RingOfTakenCall(const CallSessionState& call, OutgoingEvent* event) = 0;
    // The call whose partner is this handle: a ringing one first (the
    // record's, then the others' oldest first), else the record's; null if
    // none.
    CallSessionState* CallOfPartner(const std::string& handle);
    // Branch "user": presence and buddy status here; the speed dial and
    // "can_leave_vm" are the client's.
    void ParseUser(const VString& tokens, OutgoingEvent* event);
    virtual void ParseSpeedDial(const VString& tokens, OutgoingEvent* event) = 0;
    virtual void ParseCanLeaveVoiceMail(const std::string& value);
    // Branch "userstatus": offline, do-not-disturb (user status 3) or online.
    virtual void ParseUserStatus(const std::string& word, OutgoingEvent* event);
    // First tokens only some clients know ("voicemails", ...): false when
    // the client has none of that name.
    virtual bool ParseOwnNotification(const std::string& first, const VString& tokens,
                                      OutgoingEvent* event);

    // The end of a telephone key: a digit is added to the dial string, any
    // other key clears it, the send key clears it again; the key is logged
    // (direction 3).
    void CollectDialKey(char key, char send_key, const IMM* imm);
    // Logs the client's NotifyAgentStatus line and sends the status.
    void NotifyVoipConnection(bool connected);
    // The text as it is, with its NUL, while the softphone is connected; an
    // empty text is not sent. Logged (direction 2) first in any case.
    void SendUnconverted(const char* text);

    // The softphone is gone, and its calls with it: the other calls'
    // records are dropped before its next word (any thread may call it).
    void ForgetOtherCalls();

    const Texts& m_Texts;

  private:
    // At most this many other calls are followed; a new one beyond them
    // drops the oldest.
    static constexpr size_t kMaxOtherCalls = 16;

    // The oldest other live call takes the record once the record's call
    // is over; the others whose call is over are dropped.
    void FollowNextCall();
    // The record left call id (one it followed) for another: its end word
    // is owed unless it has come.
    void LeftCall(uint32_t id);
    bool EndOwed(uint32_t id) const;
    // The word's event, as the word's call is the record's, another call's
    // (only its ringing goes), or one whose end word is owed (only that).
    void SendEvent(const OutgoingEvent& event);
    // A call that took the record's place while it rings rings the
    // telephone, after the word's own event.
    void RingTakenCall();

    // The other calls' records, oldest first (only the window's thread
    // touches the list and them, and the members below).
    std::list<CallSessionState> m_OtherCalls;
    std::atomic<bool> m_ForgetOtherCalls{false};
    // The calls the record followed and left whose end word is owed, oldest
    // first (at most kMaxOtherCalls); the record of the word of one of
    // them, made for that word.
    std::deque<uint32_t> m_EndOwed;
    std::optional<CallSessionState> m_PastCall;
    // The call whose end word was passed on while the record followed it.
    uint32_t m_EndPassed = 0;
    // The record took a ringing call's place: it rings the telephone.
    bool m_RingOwed = false;
    void ParseConnStatus(const std::string& word);
    void ParseError(const std::string& code_text, OutgoingEvent* event);
};
