// A program with a data race and nothing else, for the check that the
// thread-sanitizer build's test launcher (scripts/tsan-test) shows and
// counts the reports of programs a test starts.
#include <thread>

namespace {
int g_count = 0;
}

int main() {
    std::thread other([] { ++g_count; });
    ++g_count;  // unordered with the other thread's
    other.join();
    return 0;
}
