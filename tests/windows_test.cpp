// cloudmove on Windows, against the built command, in what only Windows has.
//
// Interruptions: Ctrl-C as a console sends it, the process ended from outside
// (TerminateProcess, as the task manager does) and a second run over the same
// output. A run is caught in the middle of its records by suspending its
// threads once its new output has begun to grow. Afterwards the output name
// holds the previous output byte for byte or the complete new one, and no
// temporary file stays. On POSIX the same is done with signals in fault_test.
//
// File attributes: a replaced output keeps the previous file's; a new one
// does not take those of the hidden file it was written as.

#include <windows.h>
// After windows.h, which they build on:
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "las_fixture.h"
#include "run_command.h"

using fixture::Bytes;
using fixture::TempDir;

namespace {

using testing_support::completed;
using testing_support::moveZ;

std::wstring wide(const std::string &text) {
    const std::filesystem::path path(std::u8string(text.begin(), text.end()));
    return path.wstring();
}

// cloudmove moving `in` to `out` along Z by `z`, started with its standard
// output to a pipe; in this process's console unless told otherwise.
class Cloudmove {
public:
    Cloudmove(const std::string &in, const std::string &out, const std::string &z) {
        std::wstring line = testing_support::command_line(
            {testing_support::cloudmove_path(), in, out, "0", "0", z, "0", "0", "0"});
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&out_, &write, &inherit, 0)) throw std::runtime_error("CreatePipe");
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = write;
        const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &process_);
        CloseHandle(write);
        if (!started) throw std::runtime_error("cannot start cloudmove");
    }
    Cloudmove(const Cloudmove &) = delete;
    Cloudmove &operator=(const Cloudmove &) = delete;
    ~Cloudmove() {
        TerminateProcess(process_.hProcess, 1);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        CloseHandle(out_);
    }

    // Stops or lets go every thread of the run.
    void suspend() { each_thread(SuspendThread); }
    void resume() { each_thread(ResumeThread); }

    void terminate(UINT code) { TerminateProcess(process_.hProcess, code); }

    // Waits for the end of the run, a minute at most: what it printed (a few
    // lines, which the pipe holds), and its exit code.
    testing_support::Outcome finish() {
        if (WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the run did not end";
            terminate(1);
        }
        testing_support::Outcome outcome;
        char chunk[4096];
        DWORD n = 0;
        while (ReadFile(out_, chunk, sizeof chunk, &n, nullptr) && n > 0) {
            outcome.out.append(chunk, n);
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        outcome.status = static_cast<int>(code);
        outcome.out = testing_support::without_elapsed_time(
            testing_support::replaced(outcome.out, "\r\n", "\n"));
        return outcome;
    }

private:
    void each_thread(DWORD(WINAPI *action)(HANDLE)) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process_.dwProcessId) continue;
            const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            action(thread);
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
    }

    PROCESS_INFORMATION process_{};
    HANDLE out_ = nullptr;
};

// Waits until the new version of out.las beside it has grown past 1 MiB, and
// stops the run there. False if it never does.
bool caught_in_the_middle(Cloudmove &run, const TempDir &dir) {
    for (int wait = 0; wait < 20000; ++wait) {
        for (const std::string &name : fixture::names_in(dir.path())) {
            std::error_code error;
            if (name.starts_with(".out.las.") &&
                std::filesystem::file_size(dir.path() / name, error) > (1u << 20)) {
                run.suspend();
                return true;
            }
        }
        Sleep(1);
    }
    return false;
}

// 100 MB of records, sparse, so that a run takes long enough to be caught.
std::string large_input(const TempDir &dir) {
    const std::string in = dir / "in.las";
    fixture::LasFile las = fixture::make_las(2, 0, {});
    las.header.NumberOfPointReturns = 5000000;
    fixture::write_las(in, las);
    std::filesystem::resize_file(in, 227 + uint64_t{5000000} * 20);
    return in;
}

// Ctrl-C reaches the processes of a console; this test takes one of its own
// and lets its runs have it.
class Interruptions : public testing::Test {
protected:
    void SetUp() override {
        FreeConsole();
        if (!AllocConsole()) GTEST_SKIP() << "no console to send Ctrl-C through";
    }
    // Sends Ctrl-C to every process of the console but this one, and lets
    // the stopped `run` go on (wine delivers it only to a running process).
    static void control_c(Cloudmove &run) {
        SetConsoleCtrlHandler(nullptr, TRUE);
        ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
        run.resume();
        Sleep(200);  // delivered to this process too, where it is ignored
        SetConsoleCtrlHandler(nullptr, FALSE);
    }
};

TEST_F(Interruptions, CtrlCAndTerminationLeaveThePreviousOutput) {
    TempDir dir;
    const std::string in = large_input(dir), out = dir / "out.las";
    const Bytes previous{'o', 'l', 'd'};
    for (const bool controlC : {true, false}) {
        fixture::write_file(out, previous);
        Cloudmove run(in, out, "1");
        ASSERT_TRUE(caught_in_the_middle(run, dir));
        if (controlC) {
            control_c(run);
        } else {
            run.terminate(9);
        }
        const testing_support::Outcome o = run.finish();
        EXPECT_EQ(static_cast<DWORD>(o.status), controlC ? STATUS_CONTROL_C_EXIT : 9u);
        EXPECT_EQ(o.out.find("Completed"), std::string::npos) << o.out;
        EXPECT_TRUE(fixture::read_file(out) == previous) << controlC;
        EXPECT_EQ(fixture::names_in(dir.path()), (std::set<std::string>{"in.las", "out.las"}))
            << controlC;
    }
}

// A run started with Ctrl-C ignored keeps ignoring it, as one under nohup
// keeps ignoring SIGHUP on POSIX.
TEST_F(Interruptions, IgnoredCtrlCStaysIgnored) {
    TempDir dir;
    const std::string in = large_input(dir), out = dir / "out.las";
    SetConsoleCtrlHandler(nullptr, TRUE);
    Cloudmove run(in, out, "1");
    SetConsoleCtrlHandler(nullptr, FALSE);
    ASSERT_TRUE(caught_in_the_middle(run, dir));
    control_c(run);
    const testing_support::Outcome o = run.finish();
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(moveZ + completed), std::string::npos) << o.out;
    EXPECT_EQ(std::filesystem::file_size(out), 227 + uint64_t{5000000} * 20);
    EXPECT_EQ(fixture::names_in(dir.path()), (std::set<std::string>{"in.las", "out.las"}));
}

// Two runs writing one output at once: the first is stopped in the middle of
// its records while the second runs from start to end. Both complete, and the
// output is the whole output of the one that finished last.
TEST(ConcurrentRuns, NeverMix) {
    TempDir dir;
    const std::string in = large_input(dir), out = dir / "out.las";
    const std::string first = dir / "first.las", second = dir / "second.las";
    for (const auto &[name, z] : {std::pair{first, "1"}, std::pair{second, "2"}}) {
        Cloudmove run(in, name, z);
        ASSERT_EQ(run.finish().status, 0);
    }

    Cloudmove one(in, out, "1");
    ASSERT_TRUE(caught_in_the_middle(one, dir));
    {
        Cloudmove two(in, out, "2");
        EXPECT_EQ(two.finish().status, 0);
    }
    EXPECT_TRUE(fixture::read_file(out) == fixture::read_file(second));
    one.resume();
    EXPECT_EQ(one.finish().status, 0);
    EXPECT_TRUE(fixture::read_file(out) == fixture::read_file(first));
    EXPECT_EQ(fixture::names_in(dir.path()),
              (std::set<std::string>{"in.las", "out.las", "first.las", "second.las"}));
}

TEST(Attributes, KeptFromThePreviousOutputAndNotFromTheHiddenFile) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las", fresh = dir / "fresh.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    fixture::write_file(out, {'o', 'l', 'd'});
    const DWORD previous = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileAttributesW(wide(out).c_str(), previous));
    for (const std::string &name : {out, fresh}) {
        Cloudmove run(in, name, "1");
        ASSERT_EQ(run.finish().status, 0) << name;
    }
    EXPECT_EQ(GetFileAttributesW(wide(out).c_str()) & previous, previous);
    EXPECT_EQ(GetFileAttributesW(wide(fresh).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(std::filesystem::file_size(out), 247u);
}

}  // namespace
