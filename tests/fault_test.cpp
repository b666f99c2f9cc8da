// Faults and races around the files of a run, against the built commands.
// A shim loaded into the command (LD_PRELOAD) acts at one exact system call:
// a kill, a signal, a failing call, a file swapped under a name. After each
// one the output name holds the previous output byte for byte or the
// complete new one, the input and every other file are unchanged, and no
// temporary file is left behind.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "las_fixture.h"
#include "run_command.h"

using fixture::Bytes;
using fixture::Point;
using fixture::TempDir;
using testing_support::completed;
using testing_support::moveZ;
using testing_support::Outcome;
using testing_support::replaced;

namespace {

const std::string &banner = testing_support::banner();

// Settings of the shim (tests/support/fault_shim.cpp): SHIM_CALL, SHIM_DO...
using Shim = std::vector<std::string>;

// The command `args` with the shim loaded and set by `shim`.
std::vector<std::string> with_shim(const Shim &shim, const std::vector<std::string> &args) {
    std::vector<std::string> command{"/usr/bin/env", std::string("LD_PRELOAD=") + FAULT_SHIM_PATH};
    // The sanitizers' runtime would object to a library loaded before it.
    const char *asan = getenv("ASAN_OPTIONS");
    command.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                      ":verify_asan_link_order=0");
    command.insert(command.end(), shim.begin(), shim.end());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

Outcome run(const std::vector<std::string> &command) {
    Outcome o = testing_support::run_command(command);
    o.out = testing_support::without_elapsed_time(o.out);
    return o;
}

std::vector<std::string> cloudmove_args(const std::string &in, const std::string &out,
                                        const std::string &z = "1") {
    return {testing_support::cloudmove_path(), in, out, "0", "0", z, "0", "0", "0"};
}

// Three blocks of records: pwrite number 1 is the header, 2 to 4 the records,
// 5 the patched header.
fixture::LasFile large_input() {
    std::vector<Point> points(150000);
    for (size_t k = 0; k < points.size(); ++k) {
        points[k] = {static_cast<int32_t>(k), -static_cast<int32_t>(k),
                     static_cast<int32_t>(k % 977)};
    }
    return fixture::make_las(2, 0, points);
}

// Whether the library was built to write new outputs as unnamed files
// (Linux's O_TMPFILE); the portable build names every new output at once.
constexpr bool kUnnamedFiles = KORVANA_UNNAMED_FILES;
// Whether it starts the writeback of each block as it is written (Linux's
// sync_file_range); the portable build leaves it all to the commit.
constexpr bool kBlockWriteback = KORVANA_BLOCK_WRITEBACK;

// Which way of writing a new output a scenario is about.
enum class Path {
    Any,      // holds for both
    Unnamed,  // needs unnamed files: runs only where the library makes them
    Named,    // the new output has a name from the start (unnamed files refused)
};

enum class Left {
    Previous,  // the output name holds the previous output
    New,       // the complete new output
};

// A run of cloudmove over a previous output, with one fault.
struct Scenario {
    const char *what;
    Path path;
    Shim shim;
    int status;
    std::string tail;  // what follows the banner and the report
    Left left;
    bool hiddenLeft = false;  // a file with a name of its own, which only SIGKILL leaves behind
    bool nohup = false;       // started with SIGHUP ignored
};

std::vector<Scenario> scenarios() {
    const std::string failedWrite = "\nFailed to write {out}: ";
    return {
        {"SIGKILL while the records are written",
         Path::Unnamed,
         {"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=kill"},
         128 + SIGKILL,
         "",
         Left::Previous},
        {"SIGKILL before the new output is named",
         Path::Unnamed,
         {"SHIM_CALL=linkat", "SHIM_DO=kill"},
         128 + SIGKILL,
         "",
         Left::Previous},
        {"SIGKILL right after the new output took its place",
         Path::Any,
         {"SHIM_CALL=renameat", "SHIM_AFTER=1", "SHIM_DO=kill"},
         128 + SIGKILL,
         "",
         Left::New},
        {"SIGKILL before the rename, without unnamed files",
         Path::Named,
         {"SHIM_NO_TMPFILE=1", "SHIM_CALL=renameat", "SHIM_DO=kill"},
         128 + SIGKILL,
         "",
         Left::Previous,
         true},
        {"SIGINT while the records are written",
         Path::Any,
         {"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=signal", "SHIM_SIGNAL=2"},
         128 + SIGINT,
         "",
         Left::Previous},
        {"SIGINT while the records are written, without unnamed files",
         Path::Named,
         {"SHIM_NO_TMPFILE=1", "SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=signal", "SHIM_SIGNAL=2"},
         128 + SIGINT,
         "",
         Left::Previous},
        {"SIGTERM while the patched header is written",
         Path::Any,
         {"SHIM_CALL=pwrite", "SHIM_NTH=5", "SHIM_DO=signal", "SHIM_SIGNAL=15"},
         128 + SIGTERM,
         "",
         Left::Previous},
        // The new output's data is on its way to the disk: a signal still
        // ends the run, and the previous output stays.
        {"SIGTERM while the new output's data is synced",
         Path::Any,
         {"SHIM_CALL=fdatasync", "SHIM_DO=signal", "SHIM_SIGNAL=15"},
         128 + SIGTERM,
         "",
         Left::Previous},
        {"SIGTERM while the new output's data is synced, without unnamed files",
         Path::Named,
         {"SHIM_NO_TMPFILE=1", "SHIM_CALL=fdatasync", "SHIM_DO=signal", "SHIM_SIGNAL=15"},
         128 + SIGTERM,
         "",
         Left::Previous},
        // From the first link on, the signal waits for the output to take its
        // place; then the run is complete, and says so.
        {"SIGTERM while the new output is named",
         Path::Unnamed,
         {"SHIM_CALL=linkat", "SHIM_DO=signal", "SHIM_SIGNAL=15"},
         0,
         completed,
         Left::New},
        {"SIGTERM right after the new output took its place",
         Path::Any,
         {"SHIM_CALL=renameat", "SHIM_AFTER=1", "SHIM_DO=signal", "SHIM_SIGNAL=15"},
         0,
         completed,
         Left::New},
        {"SIGINT while the folder is synced",
         Path::Any,
         {"SHIM_CALL=fsync", "SHIM_DO=signal", "SHIM_SIGNAL=2"},
         0,
         completed,
         Left::New},
        // A closed standard output costs the report, never the move.
        {"SIGPIPE while the records are written",
         Path::Any,
         {"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=signal", "SHIM_SIGNAL=13"},
         0,
         completed,
         Left::New},
        {"SIGTERM before the rename, without unnamed files",
         Path::Named,
         {"SHIM_NO_TMPFILE=1", "SHIM_CALL=pwrite", "SHIM_NTH=5", "SHIM_DO=signal",
          "SHIM_SIGNAL=15"},
         128 + SIGTERM,
         "",
         Left::Previous},
        {"SIGHUP under nohup",
         Path::Any,
         {"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=signal", "SHIM_SIGNAL=1"},
         0,
         completed,
         Left::New,
         false,
         true},
        {"a full disk",
         Path::Any,
         {"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=fail", "SHIM_ERRNO=28"},
         255,
         failedWrite + "No space left on device\n",
         Left::Previous},
        {"the file size limit",
         Path::Any,
         {"SHIM_CALL=pwrite", "SHIM_NTH=2", "SHIM_DO=fail", "SHIM_ERRNO=27"},
         255,
         failedWrite + "File too large\n",
         Left::Previous},
        {"a failing data sync",
         Path::Any,
         {"SHIM_CALL=fdatasync", "SHIM_DO=fail", "SHIM_ERRNO=5"},
         255,
         failedWrite + "Input/output error\n",
         Left::Previous},
        {"a failing data sync, without unnamed files",
         Path::Named,
         {"SHIM_NO_TMPFILE=1", "SHIM_CALL=fdatasync", "SHIM_DO=fail", "SHIM_ERRNO=5"},
         255,
         failedWrite + "Input/output error\n",
         Left::Previous},
        // In place: the run is complete, and it says that the name may not
        // have reached the disk.
        {"a failing folder sync",
         Path::Any,
         {"SHIM_CALL=fsync", "SHIM_DO=fail", "SHIM_ERRNO=5"},
         0,
         "\n{out} is complete and in place, but its folder could not be synced to the disk "
         "(Input/output error): a power cut may still bring back what it was\n" +
             completed,
         Left::New},
        {"a failing rename",
         Path::Any,
         {"SHIM_CALL=renameat", "SHIM_DO=fail", "SHIM_ERRNO=5"},
         255,
         failedWrite + "Input/output error\n",
         Left::Previous},
        {"a failing rename, without unnamed files",
         Path::Named,
         {"SHIM_NO_TMPFILE=1", "SHIM_CALL=renameat", "SHIM_DO=fail", "SHIM_ERRNO=5"},
         255,
         failedWrite + "Input/output error\n",
         Left::Previous},
    };
}

TEST(Faults, OutputIsThePreviousOrTheCompleteNewFile) {
    TempDir reference;
    const std::string in = reference / "in.las";
    fixture::write_las(in, large_input());
    const Bytes input = fixture::read_file(in);
    ASSERT_EQ(run(cloudmove_args(in, reference / "new.las")).status, 0);
    const Bytes newOutput = fixture::read_file(reference / "new.las");
    const Bytes previous = fixture::to_bytes(fixture::make_las(2, 1, {{7, 8, 9}}));

    for (const Scenario &s : scenarios()) {
        if (s.path == Path::Unnamed && !kUnnamedFiles) continue;
        // Over a previous output, and over one that has a second name.
        for (const bool linked : {false, true}) {
            TempDir dir;
            const std::string out = dir / "out.las", other = dir / "other.las";
            fixture::write_file(out, previous);
            if (linked) {
                ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
            }
            std::vector<std::string> args = cloudmove_args(in, out);
            if (s.nohup) args.insert(args.begin(), "/usr/bin/nohup");
            const Outcome o = run(with_shim(s.shim, args));

            const std::string where = std::string(s.what) + (linked ? ", linked output" : "");
            EXPECT_EQ(o.status, s.status) << where << "\n" << o.out;
            EXPECT_EQ(o.out, banner + moveZ + replaced(s.tail, "{out}", out)) << where;
            EXPECT_TRUE(fixture::read_file(out) == (s.left == Left::New ? newOutput : previous))
                << where;
            EXPECT_TRUE(fixture::read_file(in) == input) << where;
            // The other name keeps the previous file whatever happens.
            if (linked) {
                EXPECT_TRUE(fixture::read_file(other) == previous) << where;
            }
            std::set<std::string> expected{"out.las"};
            if (linked) expected.insert("other.las");
            std::set<std::string> names = fixture::names_in(dir.path());
            if (s.hiddenLeft) {
                EXPECT_EQ(names.size(), expected.size() + 1) << where;
                for (const std::string &name : names) {
                    if (!expected.count(name)) {
                        EXPECT_TRUE(name.starts_with(".out.las.")) << where << ": " << name;
                        EXPECT_TRUE(fixture::read_file(dir / name) == newOutput) << where;
                    }
                }
            } else {
                EXPECT_EQ(names, expected) << where;
            }
        }
    }
}

// A new output appears complete or not at all.
TEST(Faults, NewOutputAppearsCompleteOrNotAtAll) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, large_input());
    for (const bool unnamed : {true, false}) {
        Shim shim{"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=signal", "SHIM_SIGNAL=2"};
        if (!unnamed) shim.push_back("SHIM_NO_TMPFILE=1");
        Outcome o = run(with_shim(shim, cloudmove_args(in, out)));
        EXPECT_EQ(o.status, 128 + SIGINT);
        EXPECT_EQ(fixture::names_in(dir.path()), std::set<std::string>{"in.las"}) << unnamed;

        // A kill leaves nothing of an unnamed file, and the hidden start of
        // a named one.
        o = run(
            with_shim({"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=kill"}, cloudmove_args(in, out)));
        EXPECT_EQ(o.status, 128 + SIGKILL);
        std::set<std::string> names = fixture::names_in(dir.path());
        EXPECT_EQ(names.erase("in.las"), 1u);
        if (kUnnamedFiles) {
            EXPECT_TRUE(names.empty());
        } else {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names.begin()->starts_with(".out.las.")) << *names.begin();
            std::filesystem::remove(dir / *names.begin());
        }
    }
}

// A signal sent from outside, in the middle of the records, to a run over a
// previous output: the run ends with that signal and the previous output
// stays as it was.
TEST(Faults, SignalsFromOutside) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, large_input());
    const Bytes input = fixture::read_file(in);
    for (const bool unnamed : {true, false}) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            fixture::write_file(out, {'o', 'l', 'd'});
            Shim shim{"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=stop"};
            if (!unnamed) shim.push_back("SHIM_NO_TMPFILE=1");
            const testing_support::Started run =
                testing_support::start_command(with_shim(shim, cloudmove_args(in, out)));
            int raw = 0;
            ASSERT_EQ(waitpid(run.pid, &raw, WUNTRACED), run.pid);
            ASSERT_TRUE(WIFSTOPPED(raw));
            kill(run.pid, signal);
            kill(run.pid, SIGCONT);
            const Outcome o = testing_support::finish_command(run);
            EXPECT_EQ(o.status, 128 + signal) << signal;
            EXPECT_EQ(fixture::read_file(out), (Bytes{'o', 'l', 'd'})) << signal;
            EXPECT_TRUE(fixture::read_file(in) == input) << signal;
            EXPECT_EQ(fixture::names_in(dir.path()), (std::set<std::string>{"in.las", "out.las"}))
                << signal;
        }
    }
}

// Two runs writing one output at once: the first is stopped in the middle
// of its records while the second runs from start to end. Both complete, and
// the output is the whole output of the one that finished last.
TEST(Faults, ConcurrentWritersNeverMix) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, large_input());
    ASSERT_EQ(run(cloudmove_args(in, dir / "first.las", "1")).status, 0);
    ASSERT_EQ(run(cloudmove_args(in, dir / "second.las", "2")).status, 0);

    const testing_support::Started first = testing_support::start_command(with_shim(
        {"SHIM_CALL=pwrite", "SHIM_NTH=3", "SHIM_DO=stop"}, cloudmove_args(in, out, "1")));
    int raw = 0;
    ASSERT_EQ(waitpid(first.pid, &raw, WUNTRACED), first.pid);
    ASSERT_TRUE(WIFSTOPPED(raw));
    EXPECT_EQ(run(cloudmove_args(in, out, "2")).status, 0);
    EXPECT_TRUE(fixture::read_file(out) == fixture::read_file(dir / "second.las"));
    kill(first.pid, SIGCONT);
    EXPECT_EQ(testing_support::finish_command(first).status, 0);
    EXPECT_TRUE(fixture::read_file(out) == fixture::read_file(dir / "first.las"));
    EXPECT_EQ(fixture::names_in(dir.path()),
              (std::set<std::string>{"in.las", "out.las", "first.las", "second.las"}));
}

// The input's name is given another file at the moment the run opens it,
// or right after. The run goes on with the file it validated, or refuses the
// other one; it never reads a header that the validator did not judge.
TEST(Faults, SwappedInput) {
    struct Case {
        const char *what;
        Shim when;
        uint16_t recordLength;  // of the file swapped in
        int status;
        std::string tail;
    };
    const std::string refused =
        "\n{in} is not a valid LAS file\n" + testing_support::cloudmove_usage();
    const Case cases[] = {
        // file_access() probes the name, then the validator opens it.
        {"when the validator opens it",
         {"SHIM_CALL=open", "SHIM_PATH=in.las", "SHIM_NTH=2"},
         0,
         255,
         "\nData format of {in} (0) is incompatible with Length of Data Record (0)" + refused},
        {"when the validator opens it",
         {"SHIM_CALL=open", "SHIM_PATH=in.las", "SHIM_NTH=2"},
         5,
         255,
         "\nData format of {in} (0) is incompatible with Length of Data Record (5)" + refused},
        {"when the header is read", {"SHIM_CALL=pread", "SHIM_NTH=1"}, 0, 0, completed},
        {"while the records are read", {"SHIM_CALL=pread", "SHIM_NTH=3"}, 5, 0, completed},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string in = dir / "in.las", out = dir / "out.las", bad = dir / "bad.las";
        fixture::write_las(in, large_input());
        ASSERT_EQ(run(cloudmove_args(in, dir / "expected.las")).status, 0);
        fixture::LasFile other = fixture::make_las(2, 0, {{1, 1, 1}});
        other.header.PointDataRecordLength = c.recordLength;
        other.header.NumberOfPointReturns = 0xFFFFFFFF;
        fixture::write_las(bad, other);
        fixture::write_file(out, {'o', 'l', 'd'});

        Shim shim = c.when;
        shim.insert(shim.end(), {"SHIM_DO=rename", "SHIM_FROM=" + bad, "SHIM_TO=" + in});
        const Outcome o = run(with_shim(shim, cloudmove_args(in, out)));
        const std::string message = replaced(c.tail, "{in}", in);
        EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.out;
        EXPECT_EQ(o.out, banner + moveZ + message) << c.what;
        EXPECT_TRUE(
            fixture::read_file(out) ==
            (c.status == 0 ? fixture::read_file(dir / "expected.las") : Bytes{'o', 'l', 'd'}))
            << c.what;
    }
}

// An input that exists but cannot be opened is reported with the system's
// reason, never as missing: by cloudmove, by lasrefresh and by its check mode
// alike. The probe of file_access() is the first open, the validator's own
// the second.
TEST(Faults, InputThatCannotBeOpened) {
    struct Case {
        const char *what;
        Shim shim;
        std::string reason;  // {in} stands for the input's path
        std::string line;    // of the check mode
    };
    const Case cases[] = {
        {"permission denied at the probe",
         {"SHIM_NTH=1", "SHIM_ERRNO=13"},
         "Unable to open file {in} in file_access()\n\nFailed to read {in}: Permission denied\n",
         "Unable to open file {in} in file_access(); Failed to read {in}: Permission denied"},
        {"an I/O error at the validator's open",
         {"SHIM_NTH=2", "SHIM_ERRNO=5"},
         "\nCannot open binary file {in} for reading: Input/output error\n\n",
         "Cannot open binary file {in} for reading: Input/output error"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string in = dir / "in.las", out = dir / "out.las";
        fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
        Shim shim = c.shim;
        shim.insert(shim.end(), {"SHIM_CALL=open", "SHIM_PATH=in.las", "SHIM_DO=fail"});
        const std::string reason = replaced(c.reason, "{in}", in);

        Outcome o = run(with_shim(shim, cloudmove_args(in, out)));
        EXPECT_EQ(o.status, 255) << c.what;
        EXPECT_EQ(o.out, banner + moveZ + reason + in + " is not a valid LAS file\n" +
                             testing_support::cloudmove_usage())
            << c.what;
        EXPECT_FALSE(fixture::exists(out)) << c.what;

        o = run(with_shim(shim, {testing_support::lasrefresh_path(), in}));
        EXPECT_EQ(o.status, 255) << c.what;
        EXPECT_EQ(o.out, reason) << c.what;

        o = run(with_shim(shim, {testing_support::lasrefresh_path(), "--check", in}));
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_EQ(o.out, in + ": " + replaced(c.line, "{in}", in) + "\n") << c.what;
    }
}

// The input is written to, in place and without changing its size, while
// its records are read: a record already read or one still to come. Whoever
// reads it refuses to go on with a mix of two versions: cloudmove keeps the
// previous output, lasrefresh writes no header.
TEST(Faults, InputChangedWhileRead) {
    const std::string changed =
        "\nFile {in} changed while it was being read. Nothing was written; run again once "
        "nothing else is changing it\n";
    struct Case {
        const char *what;
        bool refresh;  // lasrefresh, else cloudmove
        Shim when;     // the read before which the input is written
        uint64_t record;
    };
    // pread 1 is the validator's; cloudmove and lasrefresh then read blocks
    // of 1 MiB, cloudmove on two threads, so that the block of an early record
    // may be read before or after the write.
    const Case cases[] = {
        {"cloudmove, an early record", false, {"SHIM_NTH=3"}, 10},
        {"cloudmove, a late record", false, {"SHIM_NTH=3"}, 140000},
        {"lasrefresh, a record still to come", true, {"SHIM_NTH=2"}, 140000},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string in = dir / "in.las", out = dir / "out.las";
        fixture::LasFile stale = large_input();
        stale.header.NumberOfPointReturns = 7;
        fixture::write_las(in, c.refresh ? stale : large_input());
        // Dated back, so that the write is seen however coarse the file
        // system's clock: on its own it could fall within the tick of the
        // file's making and leave the stamps as they were.
        std::filesystem::last_write_time(
            in, std::filesystem::last_write_time(in) - std::chrono::hours(24));
        const Bytes previous{'o', 'l', 'd'};
        fixture::write_file(out, previous);
        const uint64_t offset = sizeof(LAS12Header) + c.record * 20;

        Shim shim = c.when;
        shim.insert(shim.end(), {"SHIM_CALL=pread", "SHIM_DO=write", "SHIM_FILE=" + in,
                                 "SHIM_OFFSET=" + std::to_string(offset)});
        const std::vector<std::string> args =
            c.refresh ? std::vector<std::string>{testing_support::lasrefresh_path(), in}
                      : cloudmove_args(in, out);
        const Bytes before = fixture::read_file(in);
        const Outcome o = run(with_shim(shim, args));

        EXPECT_EQ(o.status, 255) << c.what;
        EXPECT_EQ(o.out, (c.refresh ? "" : banner + moveZ) + replaced(changed, "{in}", in))
            << c.what;
        // The input holds what was written into it, and nothing else.
        Bytes expected = before;
        std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(offset), 16, 0x5A);
        EXPECT_TRUE(fixture::read_file(in) == expected) << c.what;
        EXPECT_EQ(fixture::read_file(out), previous) << c.what;
        EXPECT_EQ(fixture::names_in(dir.path()), (std::set<std::string>{"in.las", "out.las"}))
            << c.what;
    }
}

// The output name becomes a hard link to the input just before the new
// output would take its place: the run refuses, and the input keeps its
// bytes and its name.
TEST(Faults, OutputTurnedIntoTheInput) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las", alias = dir / "alias.las";
    fixture::write_las(in, large_input());
    const Bytes input = fixture::read_file(in);
    ASSERT_EQ(link(in.c_str(), alias.c_str()), 0);
    fixture::write_file(out, {'o', 'l', 'd'});
    const Outcome o = run(with_shim({"SHIM_CALL=pwrite", "SHIM_NTH=5", "SHIM_DO=rename",
                                     "SHIM_FROM=" + alias, "SHIM_TO=" + out},
                                    cloudmove_args(in, out)));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, banner + moveZ + "\nSame file name (" + out + ") has been specified twice\n");
    EXPECT_TRUE(fixture::read_file(in) == input);
    EXPECT_TRUE(fixture::read_file(out) == input);
    EXPECT_EQ(fixture::names_in(dir.path()), (std::set<std::string>{"in.las", "out.las"}));
}

// The header refresh writes the file it validated: a symbolic link swapped
// in for the name before it opens the file for writing is refused, and the
// file the link leads to keeps its bytes.
TEST(Faults, LasrefreshWritesOnlyTheFileItValidated) {
    TempDir dir;
    const std::string tile = dir / "tile.las", victim = dir / "victim.las", link = dir / "link";
    fixture::LasFile stale = fixture::make_las(2, 1, {{1, 2, 3}, {4, 5, 6}});
    stale.header.NumberOfPointReturns = 9;
    fixture::write_las(tile, stale);
    fixture::write_las(victim, stale);
    const Bytes before = fixture::read_file(victim);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // The name is probed, opened by the validator, then opened for writing.
    const Outcome o = run(with_shim({"SHIM_CALL=open", "SHIM_PATH=tile.las", "SHIM_NTH=3",
                                     "SHIM_DO=rename", "SHIM_FROM=" + link, "SHIM_TO=" + tile},
                                    {testing_support::lasrefresh_path(), tile}));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "\nFile " + tile +
                         " was replaced by another file while it was being opened. Nothing was "
                         "written; run again once nothing else is changing it\n");
    EXPECT_TRUE(fixture::read_file(victim) == before);
}

}  // namespace

namespace {

Outcome shell(const std::string &script, const std::vector<std::string> &args) {
    std::vector<std::string> command{"/bin/sh", "-c", script};
    command.insert(command.end(), args.begin(), args.end());
    return run(command);
}

// The standard streams and the process's limits as a shell may leave them.
TEST(Faults, StandardStreamsAndLimits) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las", log = dir / "log.las";
    fixture::write_las(in, large_input());
    ASSERT_EQ(run(cloudmove_args(in, dir / "new.las")).status, 0);
    const Bytes newOutput = fixture::read_file(dir / "new.las");
    const std::string cloudmove = testing_support::cloudmove_path();

    // The report would go into the output.
    Outcome o = shell("\"$0\" \"$1\" /dev/stdout 0 0 1 0 0 0 > \"$2\"", {cloudmove, in, log});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    const Bytes logged = fixture::read_file(log);
    EXPECT_EQ(std::string(logged.begin(), logged.end()),
              banner + moveZ +
                  "\nOutput /dev/stdout is the file that standard output goes to, "
                  "where this run prints its report. Choose another output, or send "
                  "standard output elsewhere\n");

    // Standard output closed: the run still writes its output, and nothing else.
    o = shell("\"$0\" \"$1\" \"$2\" 0 0 1 0 0 0 >&-", {cloudmove, in, out});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(fixture::read_file(out) == newOutput);

    // A file size limit below the output's size: a clear write error, and
    // the previous output as it was.
    fixture::write_file(out, {'o', 'l', 'd'});
    o = shell("ulimit -f 1000 && exec \"$0\" \"$1\" \"$2\" 0 0 1 0 0 0", {cloudmove, in, out});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, banner + moveZ + "\nFailed to write " + out + ": File too large\n");
    EXPECT_EQ(fixture::read_file(out), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(fixture::names_in(dir.path()),
              (std::set<std::string>{"in.las", "out.las", "new.las", "log.las"}));
}

// Started with standard input, output and error closed, both commands open
// them to /dev/null before any file, so that no LAS file can take their
// descriptors and receive console text. Each is looked at while it is
// stopped with its files open.
TEST(Faults, StandardDescriptorsAreNeverFiles) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, large_input());
    fixture::LasFile stale = fixture::make_las(2, 1, {{1, 2, 3}, {4, 5, 6}});
    stale.header.NumberOfPointReturns = 9;
    fixture::write_las(dir / "a.las", stale);
    fixture::write_las(dir / "b.las", stale);
    ASSERT_EQ(run({testing_support::lasrefresh_path(), dir / "a.las"}).status, 0);

    struct Case {
        Shim stop;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        // lasrefresh: the validator's descriptor and the one for writing are open.
        {{"SHIM_CALL=open", "SHIM_PATH=b.las", "SHIM_NTH=3", "SHIM_AFTER=1"},
         {testing_support::lasrefresh_path(), dir / "b.las"}},
        {{"SHIM_CALL=pwrite", "SHIM_NTH=2"}, cloudmove_args(in, out)},
    };
    for (const Case &c : cases) {
        Shim shim = c.stop;
        shim.push_back("SHIM_DO=stop");
        std::vector<std::string> command{"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"};
        const std::vector<std::string> shimmed = with_shim(shim, c.args);
        command.insert(command.end(), shimmed.begin(), shimmed.end());
        const testing_support::Started started = testing_support::start_command(command);
        int raw = 0;
        ASSERT_EQ(waitpid(started.pid, &raw, WUNTRACED), started.pid);
        ASSERT_TRUE(WIFSTOPPED(raw));
        for (int fd = 0; fd <= 2; ++fd) {
            const std::string link =
                "/proc/" + std::to_string(started.pid) + "/fd/" + std::to_string(fd);
            std::error_code error;
            EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null")
                << c.args[0] << " " << fd;
        }
        kill(started.pid, SIGCONT);
        EXPECT_EQ(testing_support::finish_command(started).status, 0) << c.args[0];
    }
    EXPECT_TRUE(fixture::read_file(dir / "b.las") == fixture::read_file(dir / "a.las"));
}

// What replacing keeps: the permission bits of the previous output, a
// symbolic link (the file it leads to is replaced, in its own folder), and a
// device, which is written directly.
TEST(Faults, ReplacingKeepsModesLinksAndDevices) {
    TempDir dir, elsewhere;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    ASSERT_EQ(run(cloudmove_args(in, dir / "new.las")).status, 0);
    const Bytes newOutput = fixture::read_file(dir / "new.las");
    const auto mode = [](const std::string &path) {
        struct stat info {};
        lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    };

    for (const mode_t previous : {0600, 0640, 0755}) {
        fixture::write_file(out, {'o', 'l', 'd'});
        chmod(out.c_str(), previous);
        EXPECT_EQ(run(cloudmove_args(in, out)).status, 0);
        EXPECT_EQ(mode(out), previous);
        EXPECT_TRUE(fixture::read_file(out) == newOutput);
    }
    // Root keeps another user's output theirs.
    if (geteuid() == 0) {
        fixture::write_file(out, {'o', 'l', 'd'});
        chmod(out.c_str(), 0640);
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        EXPECT_EQ(run(cloudmove_args(in, out)).status, 0);
        struct stat info {};
        stat(out.c_str(), &info);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(mode(out), 0640u);
    }
    // A new output gets what the umask leaves of rw-rw-rw-.
    std::filesystem::remove(out);
    EXPECT_EQ(shell("umask 027 && exec \"$0\" \"$1\" \"$2\" 0 0 1 0 0 0",
                    {testing_support::cloudmove_path(), in, out})
                  .status,
              0);
    EXPECT_EQ(mode(out), 0640u);

    // A link to a file in another folder, and a link to a file that does not
    // exist yet.
    const std::string target = elsewhere / "target.las", link = dir / "link.las";
    fixture::write_file(target, {'o', 'l', 'd'});
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(run(cloudmove_args(in, link)).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(fixture::read_file(target) == newOutput);
    EXPECT_EQ(fixture::names_in(elsewhere.path()), std::set<std::string>{"target.las"});
    std::filesystem::remove(target);
    EXPECT_EQ(run(cloudmove_args(in, link)).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(fixture::read_file(target) == newOutput);

    EXPECT_EQ(run(cloudmove_args(in, "/dev/null")).status, 0);
    EXPECT_TRUE(fixture::exists("/dev/null") && !std::filesystem::is_regular_file("/dev/null"));
}

}  // namespace

namespace {

// A device output whose name is given a regular file just as it is opened:
// the run refuses before writing anything, and the file keeps its bytes.
TEST(Faults, DeviceOutputSwappedForAFile) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las", file = dir / "file.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    ASSERT_EQ(symlink("/dev/null", out.c_str()), 0);
    fixture::write_file(file, {'o', 'l', 'd'});
    const Outcome o = run(with_shim({"SHIM_CALL=open", "SHIM_PATH=out.las", "SHIM_DO=rename",
                                     "SHIM_FROM=" + file, "SHIM_TO=" + out},
                                    cloudmove_args(in, out)));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, banner + moveZ + "\nFile " + out +
                         " was replaced by another file while it was being opened. Nothing was "
                         "written; run again once nothing else is changing it\n");
    EXPECT_EQ(fixture::read_file(out), (Bytes{'o', 'l', 'd'}));
}

}  // namespace

namespace {

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The place of the first of `lines` that `matches`, or npos.
template <typename Match>
size_t first_of(const std::vector<std::string> &lines, Match &&matches) {
    const auto at = std::find_if(lines.begin(), lines.end(), matches);
    return at == lines.end() ? std::string::npos : static_cast<size_t>(at - lines.begin());
}

// What reaches the disk, and in which order, from the calls that the shim
// logs: while the records are written, their writeback is started block by
// block (where the build has it); then the new output's data is synced, and
// nothing is written after that; then the new output takes its name, and
// then its folder is synced, so that a power cut at any moment leaves the
// previous output or the complete new one under the name. lasrefresh syncs
// the header that it rewrote.
TEST(Faults, DataReachesTheDiskBeforeItsName) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las", log = dir / "calls";
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    fixture::write_las(in, large_input());
    for (const bool unnamed : {true, false}) {
        if (unnamed && !kUnnamedFiles) continue;
        for (const bool existing : {false, true}) {
            const std::string where = std::string(unnamed ? "unnamed" : "named") +
                                      (existing ? ", over a previous output" : ", a new output");
            std::filesystem::remove(out);
            std::filesystem::remove(log);
            if (existing) fixture::write_file(out, {'o', 'l', 'd'});
            Shim shim{"SHIM_LOG=" + log};
            if (!unnamed) shim.push_back("SHIM_NO_TMPFILE=1");
            ASSERT_EQ(run(with_shim(shim, cloudmove_args(in, out))).status, 0) << where;

            const std::vector<std::string> calls = lines_of(log);
            const auto starts = [](const std::string &prefix) {
                return [prefix](const std::string &line) { return line.starts_with(prefix); };
            };
            const size_t synced = first_of(calls, starts("fdatasync " + folder + "/"));
            const size_t named = first_of(calls, [](const std::string &line) {
                return line == "linkat out.las" || line == "renameat out.las";
            });
            const size_t folderSynced = first_of(calls, starts("fsync " + folder));
            ASSERT_NE(synced, std::string::npos) << where;
            EXPECT_LT(synced, named) << where;
            EXPECT_NE(named, std::string::npos) << where;
            EXPECT_LT(named, folderSynced) << where;
            EXPECT_NE(folderSynced, std::string::npos) << where;
            // The header is patched before the sync, and nothing comes after it.
            EXPECT_EQ(std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(synced),
                                    calls.end(), starts("pwrite ")),
                      0)
                << where;
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(), starts("fdatasync ")), 1) << where;
            const auto writebacks =
                std::count_if(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(synced),
                              starts("sync_file_range"));
            if (kBlockWriteback) {
                EXPECT_GT(writebacks, 0) << where;
            } else {
                EXPECT_EQ(writebacks, 0) << where;
            }
        }
    }

    fixture::LasFile stale = large_input();
    stale.header.NumberOfPointReturns = 7;
    fixture::write_las(in, stale);
    std::filesystem::remove(log);
    ASSERT_EQ(run(with_shim({"SHIM_LOG=" + log}, {testing_support::lasrefresh_path(), in})).status,
              0);
    const std::vector<std::string> calls = lines_of(log);
    const std::string canonicalIn = std::filesystem::canonical(in).string();
    EXPECT_EQ(calls, (std::vector<std::string>{"pwrite 0", "fdatasync " + canonicalIn}));
    // A header that may not have reached the disk is a failed write.
    fixture::write_las(in, stale);
    const Outcome o = run(with_shim({"SHIM_CALL=fdatasync", "SHIM_DO=fail", "SHIM_ERRNO=5"},
                                    {testing_support::lasrefresh_path(), in}));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "\nFailed to write " + in + ": Input/output error\n");
}

// A standard output whose reader has gone, from the start or after the first
// line (| head -1), costs the report, never the work: cloudmove puts its
// complete output in place and lasrefresh refreshes every file, each with
// status 0.
TEST(Faults, ClosedStandardOutputLosesTheReportOnly) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las", a = dir / "a.las",
                      b = dir / "b.las", status = dir / "status";
    fixture::write_las(in, large_input());
    ASSERT_EQ(run(cloudmove_args(in, dir / "new.las")).status, 0);
    const Bytes newOutput = fixture::read_file(dir / "new.las");
    fixture::LasFile stale = large_input();
    stale.header.NumberOfPointReturns = 7;
    fixture::write_las(a, stale);
    ASSERT_EQ(run({testing_support::lasrefresh_path(), a}).status, 0);
    const Bytes refreshed = fixture::read_file(a);

    struct Case {
        const char *what;
        bool refresh;  // lasrefresh a.las b.las, else cloudmove
        bool headOne;  // the reader goes after the first line, else before anything is printed
    };
    const Case cases[] = {
        {"cloudmove, no reader", false, false},
        {"cloudmove | head -1", false, true},
        {"lasrefresh, no reader", true, false},
        {"lasrefresh | head -1", true, true},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(out);
        fixture::write_las(a, stale);
        fixture::write_las(b, stale);
        const std::vector<std::string> command =
            c.refresh ? std::vector<std::string>{testing_support::lasrefresh_path(), a, b}
                      : cloudmove_args(in, out);
        int code = -1;
        if (c.headOne) {
            std::vector<std::string> pipeline{
                "/bin/sh", "-c", "s=$1; shift; { \"$@\"; echo $? >\"$s\"; } | head -n 1", "sh",
                status};
            pipeline.insert(pipeline.end(), command.begin(), command.end());
            EXPECT_EQ(run(pipeline).status, 0) << c.what;
            const std::vector<std::string> written = lines_of(status);
            ASSERT_EQ(written.size(), 1u) << c.what;
            code = std::atoi(written[0].c_str());
        } else {
            code = testing_support::run_command(command, [] {
                       int ends[2];
                       if (pipe(ends) != 0) _exit(98);
                       close(ends[0]);
                       dup2(ends[1], STDOUT_FILENO);
                       close(ends[1]);
                   }).status;
        }
        EXPECT_EQ(code, 0) << c.what;
        if (c.refresh) {
            EXPECT_TRUE(fixture::read_file(a) == refreshed) << c.what;
            EXPECT_TRUE(fixture::read_file(b) == refreshed) << c.what;
        } else {
            EXPECT_TRUE(fixture::read_file(out) == newOutput) << c.what;
        }
    }
}

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Whose link under the output's name is followed: in a folder that is sticky
// and writable by all (as /tmp), only a link of the run's own user or of the
// folder's owner, as Linux does with fs.protected_symlinks set, whether or not
// this machine sets it; elsewhere any link. A link that is not followed is
// refused before anything is written, and the file it leads to keeps its
// bytes and its mode.
TEST(Faults, LinksFollowedOnlyWhereTheirOwnerIsTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links and folders to another user";
    struct Case {
        const char *what;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    const Case cases[] = {
        {"the run's own link in a shared folder", 01777, 0, 0, true},
        {"the folder owner's link in a shared folder", 01777, nobody, nobody, true},
        {"another user's link in a shared folder", 01777, 0, nobody, false},
        {"another user's link in a folder that is not sticky", 0777, 0, nobody, true},
        {"another user's link in a sticky folder that only root writes", 01755, 0, nobody, true},
    };
    TempDir dir;
    const std::string in = dir / "in.las", victim = dir / "victim.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    ASSERT_EQ(run(cloudmove_args(in, dir / "new.las")).status, 0);
    const Bytes newOutput = fixture::read_file(dir / "new.las"),
                secret{'s', 'e', 'c', 'r', 'e', 't'};
    for (const Case &c : cases) {
        const std::string folder = dir / "folder", out = folder + "/out.las";
        std::filesystem::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner == 0 ? 0 : nogroup), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        fixture::write_file(victim, secret);
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
        ASSERT_EQ(lchown(out.c_str(), c.linkOwner, c.linkOwner == 0 ? 0 : nogroup), 0);

        const Outcome o = run(cloudmove_args(in, out));
        EXPECT_TRUE(std::filesystem::is_symlink(out)) << c.what;
        struct stat info {};
        ASSERT_EQ(stat(victim.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << c.what;
        if (c.followed) {
            EXPECT_EQ(o.status, 0) << c.what << "\n" << o.out;
            EXPECT_TRUE(fixture::read_file(victim) == newOutput) << c.what;
        } else {
            EXPECT_EQ(o.status, 255) << c.what;
            EXPECT_EQ(o.out, banner + moveZ + "\nCannot open binary file " + out +
                                 " for writing: Permission denied\n\n")
                << c.what;
            EXPECT_TRUE(fixture::read_file(victim) == secret) << c.what;
            EXPECT_EQ(fixture::names_in(folder), std::set<std::string>{"out.las"}) << c.what;
        }
    }
}

// Another user turns the output's name in a shared folder into a link to a
// file of root's and back again, as fast as it can, while root runs
// cloudmove on that output over and over: no run writes through the link.
// KORVANA_RACE_TRIES runs (300 unless set).
TEST(Faults, AnotherUsersLinkNeverRedirectsTheOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
    const char *setting = getenv("KORVANA_RACE_TRIES");
    const int tries = setting != nullptr ? std::atoi(setting) : 300;
    TempDir dir;
    const std::string in = dir / "in.las", victim = dir / "victim.las", shared = dir / "shared",
                      out = shared + "/out.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    const Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
    fixture::write_file(victim, secret);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);

    fflush(stdout);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(97);
        for (;;) {
            symlink(victim.c_str(), out.c_str());
            unlink(out.c_str());
        }
    }
    int redirected = 0, refused = 0, written = 0;
    for (int k = 0; k < tries; ++k) {
        const Outcome o = run(cloudmove_args(in, out));
        (o.status == 0 ? written : refused) += 1;
        struct stat info {};
        if (fixture::read_file(victim) != secret || stat(victim.c_str(), &info) != 0 ||
            (info.st_mode & 07777) != 0600) {
            ++redirected;
            fixture::write_file(victim, secret);
            chmod(victim.c_str(), 0600);
        }
        // Root's output, which the other user cannot remove, makes way again.
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
    }
    kill(other, SIGKILL);
    int raw = 0;
    waitpid(other, &raw, 0);
    EXPECT_TRUE(WIFSIGNALED(raw)) << "the other user's loop did not run";
    EXPECT_EQ(redirected, 0) << "of " << tries;
    printf("%d runs: %d wrote the output, %d refused the link, %d redirected\n", tries, written,
           refused, redirected);
}

}  // namespace
