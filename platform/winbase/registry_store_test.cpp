/*
 * Exercises the registry store through its public calls, first within one process and then across
 * forked children that write, stall, get killed or lose their rights. The tests work on a
 * TempRegistry, whose file Store::Default() opens in the parent and, after a fork, anew in the
 * child. Before a fork the parent calls CloseDefault(), and afterwards it fetches reg.store()
 * again instead of using the old reference. Children report through their exit code or a pipe,
 * since a failed expectation inside them would not reach the parent's results; the parent reaps
 * them and then inspects the file.
 */
#include "platform/winbase/registry_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "platform/win32/registry_test_support.h"

namespace mirel::registry {
namespace {

// Takes ints so that characters and numbers mix freely, and keeps the low eight bits of each:
// Bytes({'a', 0}) gives 0x61 0x00, the UTF-16 unit u'a' in little-endian order.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Creates the missing levels of the path too and returns the existing key when there is one. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failure the caller goes on with whatever key holds, 0 if nothing was stored.
KeyId Create(Store& s, std::u16string_view path) {
    KeyId root = 0, key = 0;
    EXPECT_EQ(s.Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
    EXPECT_EQ(s.CreateKey(root, path, &key, nullptr), ERROR_SUCCESS);
    return key;
}

// Only the root lookup is checked here. The result of OpenKey goes back to the caller, so that
// tests can expect a failure as well as a success, and children can turn it into an exit code.
DWORD Open(Store& s, std::u16string_view path, KeyId* key) {
    KeyId root = 0;
    EXPECT_EQ(s.Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
    return s.OpenKey(root, path, key);
}

TEST(RegistryStore, KeysAndValueNamesIgnoreCaseAndKeepTheirOwn) {
    TempRegistry reg;
    Store& s = reg.store();
    KeyId key = Create(s, u"Software\\Mirel\\Config\\General");
    KeyId again = 0;
    ASSERT_EQ(Open(s, u"SOFTWARE\\mirel\\CONFIG\\general", &again), ERROR_SUCCESS);
    EXPECT_EQ(again, key);
    // Non-ASCII letters of the Western code page fold too.
    KeyId accented = Create(s, u"Software\\\u00C9t\u00E9");
    // The case of both accented letters is swapped against the created name (U+00C9 for U+00E9 and
    // the reverse), so the lookup succeeds only if both are folded.
    ASSERT_EQ(Open(s, u"software\\\u00E9T\u00C9", &again), ERROR_SUCCESS);
    EXPECT_EQ(again, accented);
    std::u16string name;
    ASSERT_EQ(s.KeyName(key, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"General");

    const auto v = Bytes({1, 0, 0, 0});
    ASSERT_EQ(s.SetValue(key, u"OffhookTime", REG_DWORD, v.data(), v.size()), ERROR_SUCCESS);
    const auto w = Bytes({2, 0, 0, 0});
    // Must replace the value written above, not add a second one: the read then gives w, and index
    // 1 is already past the end.
    ASSERT_EQ(s.SetValue(key, u"OFFHOOKTIME", REG_DWORD, w.data(), w.size()), ERROR_SUCCESS);
    ValueData read;
    ASSERT_EQ(s.QueryValue(key, u"offhooktime", &read), ERROR_SUCCESS);
    EXPECT_EQ(read.data, w);
    ASSERT_EQ(s.EnumValue(key, 0, &name, &read), ERROR_SUCCESS);
    EXPECT_EQ(name, u"OffhookTime");  // the first writer's spelling stays
    EXPECT_EQ(s.EnumValue(key, 1, &name, &read), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

// The store must not check, pad or terminate what it is given: the cases include text without a
// terminator, text of an odd number of bytes, a two-byte REG_DWORD and a type number that has no
// constant.
TEST(RegistryStore, ValuesKeepTypeAndExactBytes) {
    TempRegistry reg;
    Store& s = reg.store();
    KeyId key = Create(s, u"Software\\Values");
    std::vector<uint8_t> big(300000);
    // Only the low byte of i * 7 is kept, so neighbouring bytes differ and the pattern repeats
    // after 256 bytes: i = 37 gives 259, stored as 3. Bytes lost or shifted by less than a full
    // period would show in the comparison, and the size spreads the value over many database
    // pages.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<uint8_t> data;
    } cases[] = {
        {u"Empty", REG_BINARY, {}},
        {u"NoTerminator", REG_SZ, Bytes({'a', 0, 'b', 0})},
        {u"WithTerminator", REG_SZ, Bytes({'a', 0, 0, 0})},
        {u"OddBytes", REG_SZ, Bytes({'a', 0, 'b'})},
        {u"Expand", REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
        {u"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"Float", REG_BINARY, Bytes({0, 0, 0x80, 0x3F})},
        {u"ShortDword", REG_DWORD, Bytes({7, 0})},
        {u"Qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {u"OddType", 0x12345678, Bytes({0xFF})},
        {u"", REG_SZ, Bytes({'d', 0, 0, 0})},
        {u"Big", REG_BINARY, big},
    };
    for (const auto& c : cases) {
        // The case "Empty" passes size 0 with a pointer that may be null, and the case with the
        // empty name writes the key's default value.
        ASSERT_EQ(s.SetValue(key, c.name, c.type, c.data.data(), c.data.size()), ERROR_SUCCESS);
    }
    // The reference s must not be used after this. The number in key still works, because the
    // key's id is kept in the file and not in the connection.
    Store::CloseDefault();  // read back through a new connection
    Store& fresh = *Store::Default();
    for (const auto& c : cases) {
        ValueData read;
        ASSERT_EQ(fresh.QueryValue(key, c.name, &read), ERROR_SUCCESS);
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.data);
    }
}

TEST(RegistryStore, EnumerationOrder) {
    TempRegistry reg;
    Store& s = reg.store();
    KeyId key = Create(s, u"Software\\Order");
    // Created in an order that differs from the sorted one, so that an enumeration in order of
    // creation would fail the check below.
    for (const char16_t* sub : {u"beta", u"Alpha", u"gamma"}) {
        KeyId child;
        ASSERT_EQ(s.CreateKey(key, sub, &child, nullptr), ERROR_SUCCESS);
    }
    std::u16string name;
    std::vector<std::u16string> keys;
    // Indexes count from 0 and the loop ends at the first call that fails. It relies on no key
    // being added or removed meanwhile, which would shift the indexes.
    for (DWORD i = 0; s.EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

    const auto d = Bytes({0});
    for (const char16_t* v : {u"z", u"a", u"m"}) {
        ASSERT_EQ(s.SetValue(key, v, REG_BINARY, d.data(), d.size()), ERROR_SUCCESS);
    }
    // Writing an existing value again must leave it in its place. If the store removed and
    // reinserted it, the order would become a, m, z.
    ASSERT_EQ(s.SetValue(key, u"z", REG_BINARY, d.data(), d.size()), ERROR_SUCCESS);
    std::vector<std::u16string> values;
    // The value pointer may be null when only the names are wanted.
    for (DWORD i = 0; s.EnumValue(key, i, &name, nullptr) == ERROR_SUCCESS; ++i) {
        values.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));
}

TEST(RegistryStore, PathAndDeletionErrors) {
    TempRegistry reg;
    Store& s = reg.store();
    KeyId key = 0, root = 0;
    ASSERT_EQ(s.Root(RootKey::kLocalMachine, &root), ERROR_SUCCESS);
    EXPECT_EQ(Open(s, u"Software\\Missing", &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(s.CreateKey(root, u"\\Software", &key, nullptr), ERROR_BAD_PATHNAME);
    EXPECT_EQ(s.CreateKey(root, u"Software\\\\X", &key, nullptr), ERROR_BAD_PATHNAME);
    // One unit more than kMaxRegKeyNameLength (255) allows for a single path component.
    EXPECT_EQ(s.CreateKey(root, std::u16string(256, u'k'), &key, nullptr), ERROR_INVALID_PARAMETER);
    // A trailing "\" names the same key; the empty path the base itself.
    KeyId a = Create(s, u"Software\\A\\");
    ASSERT_EQ(Open(s, u"Software\\A", &key), ERROR_SUCCESS);
    EXPECT_EQ(key, a);
    ASSERT_EQ(s.OpenKey(a, u"", &key), ERROR_SUCCESS);
    EXPECT_EQ(key, a);

    KeyId b = Create(s, u"Software\\A\\B");
    EXPECT_EQ(s.DeleteKey(root, u"Software\\A"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(s.DeleteKey(root, u""), ERROR_ACCESS_DENIED);             // a root
    EXPECT_EQ(s.DeleteKey(root, u"Software\\Nope"), ERROR_FILE_NOT_FOUND);
    const auto d = Bytes({1});
    ASSERT_EQ(s.SetValue(b, u"v", REG_BINARY, d.data(), d.size()), ERROR_SUCCESS);
    // B still holds the value v: values do not stop a deletion, only subkeys do.
    ASSERT_EQ(s.DeleteKey(root, u"Software\\A\\B"), ERROR_SUCCESS);
    // A key deleted under an open handle says so.
    ValueData read;
    EXPECT_EQ(s.QueryValue(b, u"v", &read), ERROR_KEY_DELETED);
    EXPECT_EQ(s.SetValue(b, u"v", REG_BINARY, d.data(), d.size()), ERROR_KEY_DELETED);
    EXPECT_EQ(s.CheckKey(b), ERROR_KEY_DELETED);
    // Recreated, it is a new key: the old handle stays dead.
    KeyId b2 = Create(s, u"Software\\A\\B");
    // If the id of a deleted key were handed out again, a handle kept from before would silently
    // reach the new key instead of getting ERROR_KEY_DELETED.
    EXPECT_NE(b2, b);
    EXPECT_EQ(s.CheckKey(b), ERROR_KEY_DELETED);

    Create(s, u"Software\\A\\B\\C\\D");
    // Takes A with B, C and D in one call, where DeleteKey refused A for a single subkey. The path
    // is in lower case, so the deletion has to fold names as well.
    ASSERT_EQ(s.DeleteTree(root, u"software\\a"), ERROR_SUCCESS);
    EXPECT_EQ(Open(s, u"Software\\A", &key), ERROR_FILE_NOT_FOUND);
    // The key exists and only the value is missing, which gives the same code as a missing key.
    EXPECT_EQ(s.DeleteValue(Create(s, u"Software\\E"), u"none"), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryStore, TransactionKeepsAllOrNothing) {
    TempRegistry reg;
    Store& s = reg.store();
    KeyId key = Create(s, u"Software\\T");
    const auto d = Bytes({1, 2});
    // Both writes succeed inside the body; it is the body's own error result that undoes them, and
    // Transact hands that code back unchanged.
    DWORD rc = s.Transact([&]() -> DWORD {
        EXPECT_EQ(s.SetValue(key, u"first", REG_BINARY, d.data(), d.size()), ERROR_SUCCESS);
        KeyId sub;
        EXPECT_EQ(s.CreateKey(key, u"Sub", &sub, nullptr), ERROR_SUCCESS);
        return ERROR_INVALID_DATA;
    });
    EXPECT_EQ(rc, ERROR_INVALID_DATA);
    ValueData read;
    EXPECT_EQ(s.QueryValue(key, u"first", &read), ERROR_FILE_NOT_FOUND);
    KeyId sub;
    EXPECT_EQ(s.OpenKey(key, u"Sub", &sub), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryStore, FileLocationAndAccess) {
    TempRegistry reg;
    Store& s = reg.store();
    EXPECT_EQ(s.Path(), reg.path());
    EXPECT_TRUE(s.UsesWal());
    struct stat st;
    ASSERT_EQ(stat(reg.path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without MIREL_REGISTRY: the user's data directory.
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    const char* xdg = getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv may not survive the setenv and unsetenv calls below.
    // Afterwards xdg itself serves only to tell whether the variable was set.
    std::string saved_xdg = xdg ? xdg : "";
    // MIREL_REGISTRY takes precedence, so it has to go before DefaultPath() looks at the other
    // variables.
    unsetenv("MIREL_REGISTRY");
    setenv("XDG_DATA_HOME", (reg.dir() + "/data").c_str(), 1);
    EXPECT_EQ(Store::DefaultPath(), reg.dir() + "/data/mirel/registry.db");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", reg.dir().c_str(), 1);
    EXPECT_EQ(Store::DefaultPath(), reg.dir() + "/.local/share/mirel/registry.db");
    // A store of its own, so that the default one stays open on the test's file. Open has to make
    // the missing folders on the way, and the innermost is checked to be closed to other users.
    Store home;
    ASSERT_EQ(home.Open(Store::DefaultPath()), ERROR_SUCCESS);
    ASSERT_EQ(stat((reg.dir() + "/.local/share/mirel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    home.Close();
    // Files go before folders, and folders innermost first, because rmdir removes only empty ones.
    // A log file that closing has already removed does no harm here.
    for (const char* p : {"/.local/share/mirel/registry.db", "/.local/share/mirel/registry.db-wal",
                          "/.local/share/mirel/registry.db-shm"}) {
        unlink((reg.dir() + p).c_str());
    }
    for (const char* p : {"/.local/share/mirel", "/.local/share", "/.local"}) {
        rmdir((reg.dir() + p).c_str());
    }
    setenv("HOME", saved_home.c_str(), 1);
    if (xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    setenv("MIREL_REGISTRY", reg.path().c_str(), 1);
}

TEST(RegistryStore, RefusesAFileThatIsNoDatabase) {
    TempRegistry reg;
    std::string path = reg.dir() + "/junk.db";
    // The stream is a temporary, destroyed at the end of the statement, so the text is written out
    // and the file closed before Open reads it.
    std::ofstream(path) << "this is not a database, just some text that fills a page or so\n";
    Store s;
    EXPECT_EQ(s.Open(path), ERROR_BADDB);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // a file that was there stays
    unlink(path.c_str());
    Store t;
    // The proc file system lets nobody create ordinary files, not even root, so this fails whoever
    // runs the test.
    EXPECT_EQ(t.Open("/proc/registry.db"), ERROR_CANTOPEN);
    // A folder whose name is too long: the system's reason.
    Store u;
    // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
    const std::string folder = reg.dir() + "/" + std::string(300, 'a');
    EXPECT_EQ(u.Open(folder + "/registry.db"), ERROR_CANTOPEN);
    EXPECT_EQ(u.LastErrorText(), "cannot create the folder " + folder + ": File name too long");
}

// ---- several processes ------------------------------------------------------

// In a child: dies with the test process, and in any case after a while, so
// that a failed test leaves no process behind.
void DieWithParent() {
    // Neither the death signal nor a pending alarm passes to a forked child, so each child has to
    // call this itself, first thing after the fork.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(60);
}

// Waits for a child and returns its exit code, or -signal.
int Reap(pid_t pid) {
    // Exit codes are 0 to 255 and signals come back negative, so the two cannot be confused: a
    // child ended by SIGKILL gives -9. The value -1000 matches no signal.
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

// A new store that takes not a page (no room left: here the file-size
// limit) leaves neither the file nor the folders made for it.
TEST(RegistryStore, AStoreThatCannotBeMadeLeavesNothing) {
    TempRegistry reg;
    const std::string path = reg.dir() + "/new/deeper/registry.db";
    Store::CloseDefault();  // no connection may cross the fork
    const pid_t pid = fork();
    if (pid == 0) {
        DieWithParent();
        // Writing past the file-size limit raises SIGXFSZ, which would end the child. With the
        // signal ignored the write fails with an error instead, and Open gets to handle it.
        signal(SIGXFSZ, SIG_IGN);
        // Sets the soft and the hard limit. An ordinary process cannot raise a hard limit again,
        // which is one reason to do this in a child.
        const rlimit limit{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        Store s;
        // _exit runs no destructors, so neither the Store's nor the inherited TempRegistry's takes
        // part: what is gone afterwards was removed by the failed Open itself.
        _exit(s.Open(path) == ERROR_SUCCESS ? 3 : 0);
    }
    ASSERT_EQ(Reap(pid), 0) << "2: no limit, 3: it opened";
    // It is enough to look for the outermost new folder: without it, the deeper folder and the
    // file cannot be there either.
    EXPECT_NE(access((reg.dir() + "/new").c_str(), F_OK), 0);
}

TEST(RegistryStore, TwoProcessesWritingAtOnceLoseNothing) {
    TempRegistry reg;
    Create(reg.store(), u"Software\\Shared");
    Store::CloseDefault();  // no connection may cross the fork
    constexpr int kWrites = 150;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            DieWithParent();
            // Opened after the fork, so each child has its own connection and the two compete for
            // the file's lock like unrelated programs.
            Store* s = Store::Default();
            KeyId key;
            if (s == nullptr || Open(*s, u"Software\\Shared", &key) != ERROR_SUCCESS) _exit(10);
            for (int i = 0; i < kWrites; ++i) {
                // The digits of i come lowest first, so i = 123 in the first child gives "a321".
                // Names stay distinct for i below 1000, and the prefix keeps the children's names
                // apart.
                std::u16string name = (c ? u"b" : u"a") + std::u16string(1, u'0' + i % 10) +
                                      std::u16string(1, u'0' + i / 10 % 10) +
                                      std::u16string(1, u'0' + i / 100);
                uint8_t data[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(i), 0, 0};
                if (s->SetValue(key, name, REG_DWORD, data, 4) != ERROR_SUCCESS) _exit(11);
                // Both children overwrite this one value all the time, while the numbered names
                // show whether any write got lost.
                if (s->SetValue(key, u"Last", REG_DWORD, data, 4) != ERROR_SUCCESS) _exit(12);
            }
            _exit(0);
        }
    }
    EXPECT_EQ(Reap(children[0]), 0);
    EXPECT_EQ(Reap(children[1]), 0);
    Store& s = reg.store();
    ASSERT_EQ(s.CheckIntegrity(), ERROR_SUCCESS);
    KeyId key;
    ASSERT_EQ(Open(s, u"Software\\Shared", &key), ERROR_SUCCESS);
    int count = 0;
    std::u16string name;
    ValueData v;
    while (s.EnumValue(key, count, &name, &v) == ERROR_SUCCESS) ++count;
    // 150 names from each child and the shared "Last" make 301.
    EXPECT_EQ(count, 2 * kWrites + 1);
    ASSERT_EQ(s.QueryValue(key, u"Last", &v), ERROR_SUCCESS);
    // Whichever child wrote last, its final write carried i = 149, which still fits in the one
    // byte checked.
    EXPECT_EQ(v.data[1], kWrites - 1);
}

// A child that stops inside a write transaction, right before the commit,
// and tells the parent through a pipe.
int g_hook_fd = -1;
// The hook is a plain function pointer without an argument, which is why the descriptor comes from
// a global.
void StopBeforeCommit() {
    char c = 1;
    (void)!write(g_hook_fd, &c, 1);
    // Keeps the transaction open and the write lock held until a signal ends the child, so the
    // commit is not reached.
    pause();
}

// Returns once the child has done its write and stands before the commit, or -1 if it never got
// there. The caller must have closed the default store beforehand, and has to kill and reap the
// child.
pid_t ChildStoppedInTransaction(std::u16string_view value, uint8_t byte) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        DieWithParent();
        close(fds[0]);
        g_hook_fd = fds[1];
        Store* s = Store::Default();
        KeyId key;
        if (s == nullptr || Open(*s, u"Software\\Kill", &key) != ERROR_SUCCESS) _exit(10);
        // Set after the store and the key are open, so that the write below is the one that stops.
        // The hook lives in the child's memory and leaves the parent's writes alone.
        Store::SetCommitHookForTest(StopBeforeCommit);
        std::vector<uint8_t> data(100000, byte);
        s->SetValue(key, value, REG_BINARY, data.data(), data.size());
        _exit(0);
    }
    // The parent must drop its copy of the writing end. Otherwise a child that exits early would
    // leave the read below waiting for ever instead of returning 0.
    close(fds[1]);
    char c = 0;
    ssize_t n = read(fds[0], &c, 1);
    close(fds[0]);
    return n == 1 ? pid : -1;
}

TEST(RegistryStore, WriterFindingTheStoreLockedWaitsOrGetsAClearError) {
    TempRegistry reg;
    KeyId key = Create(reg.store(), u"Software\\Kill");
    Store::CloseDefault();
    pid_t child = ChildStoppedInTransaction(u"Held", 0x11);
    ASSERT_GT(child, 0);
    Store& s = reg.store();
    // Short, so that the expected ERROR_BUSY comes after about a tenth of a second.
    s.SetBusyTimeout(100);
    uint8_t d[1] = {1};
    EXPECT_EQ(s.SetValue(key, u"Mine", REG_BINARY, d, 1), ERROR_BUSY);
    EXPECT_FALSE(s.LastErrorText().empty());
    // Readers are not held up by the writer.
    ValueData v;
    // The child's value is written but not committed, so a reader sees the last committed state,
    // in which it does not exist.
    EXPECT_EQ(s.QueryValue(key, u"Held", &v), ERROR_FILE_NOT_FOUND);
    // The system releases the file locks of a dead process, so the next write gets through without
    // any repair by the caller.
    kill(child, SIGKILL);
    EXPECT_EQ(Reap(child), -SIGKILL);
    s.SetBusyTimeout(5000);
    EXPECT_EQ(s.SetValue(key, u"Mine", REG_BINARY, d, 1), ERROR_SUCCESS);
}

TEST(RegistryStore, ProcessKilledBeforeCommitLeavesTheOldValue) {
    TempRegistry reg;
    KeyId key = Create(reg.store(), u"Software\\Kill");
    // Old and new value have the same size and span many pages, so a partly applied write would
    // show as a mixture of 0xAA and 0x55.
    std::vector<uint8_t> old(100000, 0xAA);
    ASSERT_EQ(reg.store().SetValue(key, u"Blob", REG_BINARY, old.data(), old.size()),
              ERROR_SUCCESS);
    Store::CloseDefault();
    pid_t child = ChildStoppedInTransaction(u"Blob", 0x55);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(Reap(child), -SIGKILL);
    Store& s = reg.store();
    ASSERT_EQ(s.CheckIntegrity(), ERROR_SUCCESS);
    ValueData v;
    ASSERT_EQ(s.QueryValue(key, u"Blob", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, old);
}

TEST(RegistryStore, ProcessKilledAtRandomWhileWritingLeavesOldOrNewValues) {
    TempRegistry reg;
    KeyId key = Create(reg.store(), u"Software\\Kill");
    // The fixed seed repeats the same delays in each run; where in a write the kill lands still
    // depends on the machine.
    std::mt19937 random(1234);
    for (int round = 0; round < 6; ++round) {
        // The end of the previous round opened the store again for its checks, so it has to be
        // closed before each fork.
        Store::CloseDefault();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DieWithParent();
            Store* s = Store::Default();
            if (s == nullptr) _exit(10);
            // Each transaction writes a large value and its generation number.
            for (uint32_t gen = 1;; ++gen) {
                std::vector<uint8_t> data(200000, static_cast<uint8_t>(gen));
                // The SetValue calls inside join this transaction, so both values must become
                // visible together or not at all.
                s->Transact([&]() -> DWORD {
                    s->SetValue(key, u"Blob", REG_BINARY, data.data(), data.size());
                    // The blob is filled with the same low byte, so the two still agree once gen
                    // passes 255: generation 300 gives 44 in both.
                    uint8_t g[4] = {static_cast<uint8_t>(gen), 0, 0, 0};
                    return s->SetValue(key, u"Gen", REG_DWORD, g, 4);
                });
            }
        }
        // Between 5 and 44 milliseconds, so that the kill can land while the store is being
        // opened, between transactions or inside one.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        kill(child, SIGKILL);
        EXPECT_EQ(Reap(child), -SIGKILL);
        Store& s = reg.store();
        ASSERT_EQ(s.CheckIntegrity(), ERROR_SUCCESS) << s.LastErrorText();
        ValueData blob, gen;
        if (s.QueryValue(key, u"Gen", &gen) != ERROR_SUCCESS) continue;  // killed before any
        ASSERT_EQ(s.QueryValue(key, u"Blob", &blob), ERROR_SUCCESS);
        ASSERT_EQ(blob.data.size(), 200000u);
        // Every byte has to match the generation. A torn blob would hold two different bytes, and
        // a transaction kept by half would pair a blob with the number of another generation.
        EXPECT_EQ(std::count(blob.data.begin(), blob.data.end(), gen.data[0]), 200000)
            << "round " << round;
    }
}

// The file alone (copied or backed up) holds the whole registry once the
// process that wrote it has ended, and what a closed store wrote is in it
// while another process still has the file open.
TEST(RegistryStore, TheFileAloneHoldsWhatClosedStoresWrote) {
    TempRegistry reg;
    Store::CloseDefault();
    const auto v = Bytes({7, 0, 0, 0});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DieWithParent();
        Store* s = Store::Default();
        if (s == nullptr) _exit(10);
        if (s->SetValue(Create(*s, u"Software\\Kept"), u"Ended", REG_DWORD, v.data(), v.size()) !=
            ERROR_SUCCESS) {
            _exit(11);
        }
        // Unlike _exit, this runs the exit handlers, which close the default store and move the
        // log into the file. Local objects are not destroyed, so the child does not run the
        // destructor of the parent's TempRegistry.
        std::exit(0);  // the end of the program, without closing the store
    }
    ASSERT_EQ(Reap(child), 0);
    // Copies the main file without its log, so a value that is still only in the log counts as
    // missing.
    auto copyHas = [&](const char16_t* name) {
        const std::string copy = reg.dir() + "/copy.db";
        {
            // The streams sit in a block of their own so that the copy is written out and closed
            // before the store opens it.
            std::ifstream in(reg.path(), std::ios::binary);
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
        }
        Store c;
        KeyId key = 0;
        ValueData got;
        const bool has = c.Open(copy) == ERROR_SUCCESS &&
                         Open(c, u"Software\\Kept", &key) == ERROR_SUCCESS &&
                         c.QueryValue(key, name, &got) == ERROR_SUCCESS && got.data == v;
        c.Close();
        // The log files go too, or the next copy under this name could meet leftovers of this one.
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((copy + suffix).c_str());
        return has;
    };
    EXPECT_TRUE(copyHas(u"Ended"));

    // Two Store objects have separate connections, even in one process. SQLite by itself empties
    // the log when the last connection closes; with other still open, the closing of writer has to
    // do it.
    Store writer, other;
    ASSERT_EQ(writer.Open(reg.path()), ERROR_SUCCESS);
    ASSERT_EQ(other.Open(reg.path()), ERROR_SUCCESS);
    KeyId key = 0;
    ASSERT_EQ(Open(writer, u"Software\\Kept", &key), ERROR_SUCCESS);
    ASSERT_EQ(writer.SetValue(key, u"Closed", REG_DWORD, v.data(), v.size()), ERROR_SUCCESS);
    writer.Close();
    EXPECT_TRUE(copyHas(u"Closed"));
}

// A file its user may not write is opened for reading, in a folder that
// user may write or not (where the log's index cannot be made); a write is
// refused with a clear error and changes nothing. (As root the check runs
// as nobody, the file being nobody's.)
TEST(RegistryStore, AFileThatMayNotBeWrittenOpensForReading) {
    for (const bool folderWritable : {true, false}) {
        TempRegistry reg;
        const auto v = Bytes({9, 0, 0, 0});
        ASSERT_EQ(reg.store().SetValue(Create(reg.store(), u"Software\\Read"), u"Only", REG_DWORD,
                                       v.data(), v.size()),
                  ERROR_SUCCESS);
        // Moves the log into the file while it can still be written, so the reader in the child
        // finds the value in the file itself.
        Store::CloseDefault();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DieWithParent();
            constexpr uid_t kNobody = 65534;
            const bool root = geteuid() == 0;
            // Root passes permission checks regardless of the mode, so the child becomes an
            // ordinary user. Ownership and mode are changed first, while it still may, and the
            // group before the user, since after setuid it could no longer change the group. In
            // the read-only case the folder stays root's with mode 0755, which lets the new user
            // enter but not create files.
            if (root && ((folderWritable && chown(reg.dir().c_str(), kNobody, kNobody) != 0) ||
                         chmod(reg.dir().c_str(), 0755) != 0 ||
                         chown(reg.path().c_str(), kNobody, kNobody) != 0 || setgid(kNobody) != 0 ||
                         setuid(kNobody) != 0)) {
                _exit(10);
            }
            // The process owns the file by now, so it may change the mode itself. Without root it
            // owns the folder too, and removes the write permission there for the read-only case.
            if (chmod(reg.path().c_str(), 0400) != 0 ||
                (!folderWritable && !root && chmod(reg.dir().c_str(), 0555) != 0)) {
                _exit(11);
            }
            Store s;
            if (s.Open(reg.path()) != ERROR_SUCCESS) _exit(12);
            if (!s.ReadOnly()) _exit(13);
            KeyId key = 0;
            ValueData got;
            if (Open(s, u"Software\\Read", &key) != ERROR_SUCCESS ||
                s.QueryValue(key, u"Only", &got) != ERROR_SUCCESS || got.data != v) {
                _exit(14);
            }
            const auto w = Bytes({1, 0, 0, 0});
            if (s.SetValue(key, u"Only", REG_DWORD, w.data(), w.size()) != ERROR_ACCESS_DENIED ||
                s.LastErrorText() != "the registry file " + reg.path() + " is read-only") {
                _exit(15);
            }
            // Reads again after the refused write: the old bytes must still be there and the store
            // must still be usable.
            if (s.QueryValue(key, u"Only", &got) != ERROR_SUCCESS || got.data != v) _exit(16);
            // A transaction reads (an export); one that writes is refused whole.
            if (s.Transact([&] { return s.QueryValue(key, u"Only", &got); }) != ERROR_SUCCESS ||
                s.Transact([&] { return s.DeleteValue(key, u"Only"); }) != ERROR_ACCESS_DENIED) {
                _exit(17);
            }
            _exit(0);
        }
        EXPECT_EQ(Reap(child), 0)
            << (folderWritable ? "folder writable" : "folder read-only")
            << ": 10: no user to drop to, 11: chmod, 12: not opened, 13: not read-only, 14: not "
               "read, 15: write not refused, 16: changed, 17: transactions";
        (void)!chown(reg.dir().c_str(), geteuid(), getegid());
        (void)!chmod(reg.dir().c_str(), 0700);
    }
}

}  // namespace
}  // namespace mirel::registry
