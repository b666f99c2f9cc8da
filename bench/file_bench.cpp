// Times cloudmove and the header refresh on large LAS files against the file
// system's own floors: cp of the same file; cp followed by a sync of its
// output (coreutils' sync FILE), the floor of a copy that is on the disk when
// it ends, as cloudmove's output is; a plain loop that reads and writes it
// 1 MiB at a time (the least processor time that a program which sees every
// byte can take); and reading the file once. With --earlier, also against
// another build of cloudmove.
//
// The files are written by the project's sample generator into a temporary
// folder and removed afterwards. Commands are run alternately (A B C A B C
// ...), each as a child process with standard output thrown away; before each
// one, the page cache is flushed to disk (sync) so that no command pays for
// the previous one's writing. Each figure is the median over the runs, and a
// ratio is the median of the run-by-run ratios to the command it is compared
// with, measured in the same round. Processor time is user plus system time.
//
// Usage: file_bench [--format3-mb N] [--format0-mb N] [--runs N] [--dir DIR]
//                   [--earlier CLOUDMOVE] [--large [--large-mb N]]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Korvana_LiDAR.h"
#include "Korvana_LiDAR_internal.h"

namespace {

std::string self;  // this program, which is also the copy loop

struct Measure {
    double seconds = 0;
    double processor = 0;  // user + system seconds
    long peakKiB = 0;
    int status = 0;
};

// Runs `args` with standard output going to `out` (or /dev/null).
Measure run(const std::vector<std::string> &args, const char *out = "/dev/null") {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int raw = 0;
    struct rusage usage {};
    wait4(pid, &raw, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    m.processor = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    m.peakKiB = usage.ru_maxrss;
    m.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (m.status != 0) {
        fprintf(stderr, "file_bench: %s ended with status %d\n", args[0].c_str(), m.status);
        exit(1);
    }
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A command, and the commands of its round that it is compared with: the
// floor (cp, or cat), the durable floor (cp and sync), the plain copy loop
// (processor time) and the earlier build of the same command (wall time); -1
// where there is none.
struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string output;  // removed before each run when the outputs are new
    int synced = -1;
    int copyLoop = -1;
    int earlier = -1;
    std::vector<Measure> runs;
};

// Runs every command `rounds` times, alternately; the first command is the floor.
void alternate(std::vector<Command> &commands, int rounds, bool newOutputs) {
    for (Command &c : commands) {
        if (!newOutputs && !c.output.empty()) run(c.args);  // the output exists from the start
    }
    for (int r = 0; r < rounds; ++r) {
        for (Command &c : commands) {
            if (newOutputs && !c.output.empty()) std::filesystem::remove(c.output);
            sync();
            c.runs.push_back(run(c.args));
        }
    }
}

// The median of the run-by-run ratios of `figure` between `c` and `other`, as
// text ("-" without `other`).
std::string ratio(const Command &c, const std::vector<Command> &commands, int other,
                  double Measure::*figure) {
    if (other < 0) return "-";
    std::vector<double> ratios;
    for (size_t r = 0; r < c.runs.size(); ++r) {
        ratios.push_back(c.runs[r].*figure / (commands[other].runs[r].*figure));
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    char text[64];
    snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", median(ratios), sorted.front(), sorted.back());
    return text;
}

void print(const char *title, const std::vector<Command> &commands, uint64_t bytes) {
    printf("\n%s\n", title);
    printf("  %-38s %7s %7s %7s %6s %7s  %-19s %-19s %-19s %-19s %8s\n", "command", "median", "min",
           "max", "MB/s", "cpu", "x floor (min-max)", "x cp + sync", "cpu x copy loop",
           "x earlier build", "peak RSS");
    for (const Command &c : commands) {
        std::vector<double> t, cpu;
        long peak = 0;
        for (const Measure &m : c.runs) {
            t.push_back(m.seconds);
            cpu.push_back(m.processor);
            peak = std::max(peak, m.peakKiB);
        }
        const double med = median(t);
        printf("  %-38s %6.3fs %6.3fs %6.3fs %6.0f %6.3fs  %-19s %-19s %-19s %-19s %4.1f MiB\n",
               c.name.c_str(), med, *std::min_element(t.begin(), t.end()),
               *std::max_element(t.begin(), t.end()), bytes / 1e6 / med, median(cpu),
               ratio(c, commands, 0, &Measure::seconds).c_str(),
               ratio(c, commands, c.synced, &Measure::seconds).c_str(),
               ratio(c, commands, c.copyLoop, &Measure::processor).c_str(),
               ratio(c, commands, c.earlier, &Measure::seconds).c_str(), peak / 1024.0);
    }
}

uint64_t file_size(const std::string &path) {
    return std::filesystem::file_size(path);
}

LAS12Header header_of(const std::string &path) {
    LAS12Header h{};
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr || fread(&h, sizeof h, 1, f) != 1) {
        fprintf(stderr, "file_bench: cannot read the header of %s\n", path.c_str());
        exit(1);
    }
    fclose(f);
    return h;
}

std::string make_file(const std::string &dir, const char *name, uint64_t megabytes, int format) {
    const std::string path = dir + "/" + name;
    const uint64_t points = megabytes * 1000000 / korvana_internal::recordLengthOfFormat[format];
    printf("writing %s: %llu points of format %d ...\n", path.c_str(),
           static_cast<unsigned long long>(points), format);
    run({MAKE_SAMPLE_PATH, path, std::to_string(points), std::to_string(format)});
    run({"/bin/cat", path});  // the page cache holds the file from now on
    return path;
}

// The plain loop that the processor time of cloudmove is measured against:
// read 1 MiB, write it, until the input ends.
int copy_loop(const char *from, const char *to) {
    const int in = open(from, O_RDONLY);
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return 1;
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0 || write(out, buffer.data(), static_cast<size_t>(got)) != got) return 1;
    }
    return close(out) == 0 && close(in) == 0 ? 0 : 1;
}

void bench_file(const std::string &dir, const std::string &las, int rounds,
                const std::string &earlier) {
    const uint64_t bytes = file_size(las);
    const std::string copy = dir + "/copy.las", synced = dir + "/synced.las",
                      looped = dir + "/looped.las";
    const std::vector<std::string> rotation{"10.5", "-20.25", "1.5", "30", "512330", "5403230"},
        angle0{"10.5", "-20.25", "1.5", "0", "0", "0"};
    // cloudmove and the earlier build, each with a rotation and with angle 0.
    // The durable floor, in the same folder: cp, then coreutils' sync of
    // the copy (an fsync of it, which also syncs the folder of a new file).
    constexpr int cpAndSync = 1;
    const auto moves = [&](const std::string &program, const char *label, int copyLoop,
                           std::vector<Command> &commands) {
        for (const auto *move : {&rotation, &angle0}) {
            const std::string output = dir + "/" + label + std::to_string(commands.size()) + ".las";
            std::vector<std::string> args{program, las, output};
            args.insert(args.end(), move->begin(), move->end());
            commands.push_back({std::string(label) +
                                    (move == &rotation ? ", rotation + translation" : ", angle 0"),
                                args,
                                output,
                                cpAndSync,
                                copyLoop,
                                -1,
                                {}});
        }
    };
    const auto commands = [&](bool newOutputs) {
        std::vector<Command> c{{"cp (floor)", {"/bin/cp", las, copy}, copy, -1, -1, -1, {}},
                               {"cp, then sync of its output",
                                {"/bin/sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", las, synced},
                                synced,
                                -1,
                                -1,
                                -1,
                                {}}};
        // The copy loop writes new files only: it truncates what it replaces.
        const int copyLoop = newOutputs ? static_cast<int>(c.size()) : -1;
        if (newOutputs) {
            c.push_back({"1 MiB read/write loop",
                         {self, "--copy-loop", las, looped},
                         looped,
                         -1,
                         -1,
                         -1,
                         {}});
        }
        const int first = static_cast<int>(c.size());
        moves(CLOUDMOVE_PATH, "cloudmove", copyLoop, c);
        if (!earlier.empty()) {
            moves(earlier, "earlier build", copyLoop, c);
            c[first].earlier = first + 2;
            c[first + 1].earlier = first + 3;
        }
        return c;
    };
    char title[256];
    for (const bool newOutputs : {true, false}) {
        std::vector<Command> c = commands(newOutputs);
        alternate(c, rounds, newOutputs);
        snprintf(title, sizeof title, "%s, %.0f MB, %s outputs", las.c_str(), bytes / 1e6,
                 newOutputs ? "new" : "existing");
        print(title, c, bytes);
        for (const Command &command : c) std::filesystem::remove(command.output);
    }
    std::vector<Command> refresh{
        {"cat FILE > /dev/null (floor)", {"/bin/cat", las}, "", -1, -1, -1, {}},
        {"header refresh", {REFRESH_PATH, las}, "", -1, -1, -1, {}},
    };
    alternate(refresh, rounds, false);
    snprintf(title, sizeof title, "%s, %.0f MB, header refresh", las.c_str(), bytes / 1e6);
    print(title, refresh, bytes);
}

// A file larger than 4 GiB: moved and refreshed, with its counts and bounds checked.
bool check_large(const std::string &dir, uint64_t megabytes) {
    const std::string las = make_file(dir, "large.las", megabytes, 0),
                      moved = dir + "/large-moved.las";
    const LAS12Header in = header_of(las);
    Measure m = run({CLOUDMOVE_PATH, las, moved, "100", "-50", "2.5", "0", "0", "0"});
    printf("cloudmove on %.2f GB: %.2f s, peak RSS %.1f MiB\n", file_size(las) / 1e9, m.seconds,
           m.peakKiB / 1024.0);
    const LAS12Header out = header_of(moved);
    bool ok = file_size(moved) == file_size(las) &&
              out.NumberOfPointReturns == in.NumberOfPointReturns && out.MaxX == in.MaxX + 100 &&
              out.MinX == in.MinX + 100 && out.MaxY == in.MaxY + -50 && out.MinY == in.MinY + -50 &&
              out.MaxZ == in.MaxZ + 2.5 && out.MinZ == in.MinZ + 2.5;
    printf("  size, count and bounds of the moved file: %s\n", ok ? "right" : "WRONG");

    // The refresh recounts the records and recomputes the bounds from them;
    // truncation may move a coordinate by one unit of the scale.
    m = run({REFRESH_PATH, moved});
    printf("header refresh on %.2f GB: %.2f s, peak RSS %.1f MiB\n", file_size(moved) / 1e9,
           m.seconds, m.peakKiB / 1024.0);
    const LAS12Header refreshed = header_of(moved);
    const double unit = 0.0100001;
    const bool refreshOk = refreshed.NumberOfPointReturns == in.NumberOfPointReturns &&
                           std::abs(refreshed.MaxX - out.MaxX) <= unit &&
                           std::abs(refreshed.MinX - out.MinX) <= unit &&
                           std::abs(refreshed.MaxY - out.MaxY) <= unit &&
                           std::abs(refreshed.MinY - out.MinY) <= unit &&
                           std::abs(refreshed.MaxZ - out.MaxZ) <= unit &&
                           std::abs(refreshed.MinZ - out.MinZ) <= unit;
    printf("  count and bounds after the refresh: %s\n", refreshOk ? "right" : "WRONG");
    std::filesystem::remove(las);
    std::filesystem::remove(moved);
    return ok && refreshOk;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--copy-loop") == 0) return copy_loop(argv[2], argv[3]);
    self = std::filesystem::read_symlink("/proc/self/exe");
    uint64_t format3MB = 340, format0MB = 400, largeMB = 4500;
    int rounds = 7;
    bool large = false;
    std::string earlier;
    std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--format3-mb" && hasValue)
            format3MB = strtoull(argv[++i], nullptr, 10);
        else if (a == "--format0-mb" && hasValue)
            format0MB = strtoull(argv[++i], nullptr, 10);
        else if (a == "--runs" && hasValue)
            rounds = atoi(argv[++i]);
        else if (a == "--dir" && hasValue)
            base = argv[++i];
        else if (a == "--earlier" && hasValue)
            earlier = argv[++i];
        else if (a == "--large")
            large = true;
        else if (a == "--large-mb" && hasValue)
            largeMB = strtoull(argv[++i], nullptr, 10);
        else {
            fprintf(stderr,
                    "Usage: file_bench [--format3-mb N] [--format0-mb N] [--runs N] [--dir DIR]\n"
                    "                  [--earlier CLOUDMOVE] [--large [--large-mb N]]\n");
            return 2;
        }
    }
    std::string dir = base + "/korvana-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    bool ok = true;
    if (large) {
        ok = check_large(dir, largeMB);
    } else {
        if (format3MB > 0)
            bench_file(dir, make_file(dir, "format3.las", format3MB, 3), rounds, earlier);
        if (format0MB > 0)
            bench_file(dir, make_file(dir, "format0.las", format0MB, 0), rounds, earlier);
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
