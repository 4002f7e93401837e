// Tests of the text-command softphone clients: a client whose adapter is a
// list of IMMs and whose softphone is a scripted peer on the desktop.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/mirel_api_client.h"
#include "platform/desktop/desktop_test_support.h"
#include "protocol/imm_codes.h"
#include "sim/softphones/scripted_softphone.h"

namespace mirel::agent_testing {

using mirel::sim::PeerEvent;

// A text-command client whose adapter is a list and whose softphone is a
// scripted peer of its protocol on the desktop. Notifications go straight to the client as
// its engine hands them over; commands reach the peer through the engine.
template <typename Client>
class SoftphonePeerFixture {
  public:
    // attach: the attach answer 0 from the peer's window, as the engine takes it.
    SoftphonePeerFixture(const char* protocol, std::function<void(Client&, HWND)> attach)
        : attach_(std::move(attach)) {
        client_.SetAdapterTransport([this](uint32_t, uint32_t, const IMM* imm) {
            if (imm != nullptr) imms_.push_back(Describe(*imm));
            return 1;
        });
        client_.Init(nullptr, "");
        mirel::sim::PeerOptions options;
        options.answer.reset();
        std::string error;
        started_ = peer_.Start(protocol, options, error);
    }
    ~SoftphonePeerFixture() { peer_.Stop(); }
    bool Started() const { return started_; }

    void Attach() { attach_(client_, peer_.Window()); }
    void Notify(const std::string& text) {
        std::string bytes = text + '\0';
        COPYDATASTRUCT cds{0, static_cast<DWORD>(bytes.size()), bytes.data()};
        client_.OnApiServerMessage(&cds);
    }
    // One step of a case: "> TEXT" a notification, "key C", "event CODE ID"
    // (a state machine call event), "voip N" (NOTIFY_VOIP_STATE).
    void Step(const std::string& step) {
        std::istringstream in(step);
        std::string verb;
        in >> verb;
        if (verb == ">") {
            Notify(step.substr(2));
        } else if (verb == "key") {
            std::string key;
            in >> key;
            IMM imm = mirel::protocol::ImmZero();
            imm.Type = MSG_TYPE_HW_EVENT;
            imm.Message = NOTIFY_DTMF_KEY;
            imm.Info = static_cast<uint8_t>(key[0]);
            client_.HandleDTMFKey(&imm);
        } else if (verb == "event") {
            uint32_t code = 0, id = 0;
            in >> code >> id;
            client_.OnCallEvent(code, id);
        } else if (verb == "voip") {
            IMM imm = mirel::protocol::ImmZero();
            imm.Type = MSG_TYPE_HW_EVENT;
            imm.Message = NOTIFY_VOIP_STATE;
            in >> imm.Info;
            client_.OnVoipState(&imm);
        } else {
            ADD_FAILURE() << "bad step " << step;
        }
    }
    std::vector<std::string> Commands(size_t from = 0) const {
        std::vector<std::string> out;
        const std::vector<PeerEvent> events = peer_.Events();
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i].kind == PeerEvent::kCommand) out.push_back(events[i].text);
        }
        return out;
    }
    size_t EventCount() const { return peer_.EventCount(); }
    std::vector<std::string>& Imms() { return imms_; }
    Client& Client_() { return client_; }
    mirel::sim::ScriptedSoftphone& Peer() { return peer_; }

    // "type message info", then the texts in quotes when there are any.
    static std::string Describe(const IMM& imm) {
        std::string s = std::to_string(imm.Type) + " " + std::to_string(imm.Message) + " " +
                        std::to_string(imm.Info);
        const std::string str1(imm.Str1, strnlen(imm.Str1, sizeof imm.Str1));
        const std::string str2(imm.Str2, strnlen(imm.Str2, sizeof imm.Str2));
        if (!str1.empty() || !str2.empty()) s += " '" + str1 + "' '" + str2 + "'";
        return s;
    }

  private:
    // The desktop's folder before the client's first window message is
    // numbered: a process keeps its numbers, so another folder later would
    // give a name's number anew.
    const std::string pipe_dir_ = mirel::desktop::testing::PrivatePipeDir();
    Client client_;
    std::function<void(Client&, HWND)> attach_;
    mirel::sim::ScriptedSoftphone peer_;
    std::vector<std::string> imms_;
    bool started_ = false;
};

}  // namespace mirel::agent_testing
