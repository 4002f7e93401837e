// IVR menu files: the input is a Menu.cfg. The first byte chooses the root
// section (its low bits) and the session's flags (PSTN, VoIP trigger, the
// attach-line option); the file is the rest. The tree is built as a session
// builds it and every key of "0123456789*#" is dispatched once, with ticks,
// on a session without audio.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/ivr/ivr_state_machine.h"
#include "fuzz/fuzz_support.h"

namespace {

class NullSink : public IvrControlSink {
  public:
    void SendControlMsg(IMM*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string folder = [] {
        mirel::fuzz::UsePrivateEnvironment();
        const std::string f = mirel::fuzz::PrivateDir() + "/inst";
        std::filesystem::create_directories(f + "/IVR/English");
        return f;
    }();
    {
        std::FILE* f = std::fopen((folder + "/IVR/English/Menu.cfg").c_str(), "wb");
        if (f == nullptr) return 0;
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    static const char* kRoots[] = {"AMGreeting", "EnterAM", "CallForward", "",
                                   "GoodBye",    "Admin",   "A",           "B"};
    NullSink sink;
    CIvrStateMachine session(&sink, 2001, (data[0] & 0x08) != 0);
    session.SetVoipTrigger((data[0] & 0x10) != 0);
    session.m_AttachLineOnDCFToPstn = (data[0] & 0x20) != 0;
    session.m_UserDefinedLang = "English";
    MIREL_FUZZ_CHECK(session.SetLanguage());
    session.LoadMenuTree(folder, kRoots[data[0] & 7]);
    MIREL_FUZZ_CHECK(session.PathSize() <= 1);
    for (const char key : std::string("0123456789*#")) {
        session.DispatchKey(key);
        session.DispatchKey(0);
    }
    return 0;
}
