// A program with an application manager, for the two-process tests.
//
// app_peer <id>: prints "ready <IsAppRunning(id)>" and runs its message loop;
// on a quit request it prints "quit" and ends with 0.
#include <cstdio>
#include <cstdlib>

#include "common/app_manager.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int id = std::atoi(argv[1]);
    MirelAppManager* apm = MirelAppManager::GetInstance();
    apm->SetParentID(id);
    std::printf("ready %d\n", apm->IsAppRunning(id) ? 1 : 0);
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
    std::printf("quit\n");
    std::fflush(stdout);
    MirelAppManager::DestroyInstance();
    return 0;
}
