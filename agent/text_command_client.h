// CTextCommandClient: what the clients of the softphones driven by text
// commands (Skype, ThinkIt, Fernwick) share. One notification parser for
// all three: the notification's text and tokens, the branches on the first
// token, the connection and user status, errors, the protocol and version
// answers, contacts, and the event a notification sends to the state
// machine at its end. Each client gives its words and texts (`Texts`) and
// overrides the branches it handles in its own way.
//
// Two calls at once: the state machine holds one softphone call and refuses
// a second while it is not idle. A call that rings in on the softphone while
// the record's call is live (placed, ringing or waiting to ring, up or held)
// does not take the record: it is kept on a record of its own, where its
// caller is identified, and only its ringing goes to the state machine
// (under its own id). The record's call keeps its id for everything else of
// it. Once the record's call is over, a live second call becomes the
// record's, as if it had rung in alone.
#pragma once

#include <cstddef>
#include <cstdint>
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
    };

    // Branch "call": each client's own, on the record of the call the
    // notification names (CallOf). The properties all share (failure reason,
    // duration, subject, DTMF) are ParseCommonCallProperty's.
    virtual void ParseCall(const VString& tokens, CallSessionState& call, OutgoingEvent* event) = 0;
    bool ParseCommonCallProperty(const VString& tokens, const CallSessionState& call,
                                 OutgoingEvent* event);
    // The record of the call with this id: the second call's while the
    // record's call is live and has another id, else the record.
    CallSessionState& CallOf(uint32_t id);
    bool IsSecondCall(const CallSessionState& call) const { return &call == &m_SecondCall; }
    // The call whose partner is this handle: a ringing one first (the
    // record's, then the second call's), else the record's; null if none.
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

    const Texts& m_Texts;
    // A second call while the record's is live (only the window's thread
    // touches it).
    CallSessionState m_SecondCall;

  private:
    // A live second call takes the record once the record's call is over.
    void TakeSecondCallIfFree();
    void ParseConnStatus(const std::string& word);
    void ParseError(const std::string& code_text, OutgoingEvent* event);
};
