/*
 * Turns the command line into Options and checks each value before any folder is looked at.
 * read_command_line walks the options up to the first argument that is not one and stores each
 * valued option's text. It then demands exactly eight arguments: two folders and six numbers. The
 * check_ helpers test the texts of --jobs, --sshlogin, --shard and --map; each prints through
 * refuse and returns false on a bad one. print_usage gives the text that --help and a wrong
 * argument count show.
 */
#include "options.h"

#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "survey.h"

namespace tiles {

namespace {

// The six numbers, by the names that the usage gives them.
constexpr const char *numberNames[6] = {"X_translation",  "Y_translation",     "Z_translation",
                                        "Rotation_angle", "X_rotation_center", "Y_rotation_center"};

// Prints one message on standard error behind the program's name and returns false, so that a
// check can end with return refuse(...). `format` takes up to two %s.
bool refuse(const char *format, const char *a, const char *b = "") {
    fprintf(stderr, "cloudmove-tiles: ");
    fprintf(stderr, format, a, b);
    fprintf(stderr, "\n");
    return false;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A count from 1 to 999999 (leading zeros aside), as digits alone; the end
// of its digits in `end`.
bool read_count(const char *text, uint32_t &value, const char *&end, int maxDigits) {
    while (*text == '0') ++text;
    // Leading zeros are skipped before counting, so "007" reads as 7 with one digit. A maxDigits
    // of 9 keeps the value at most 999999999, below 2^32; 6 keeps it below a million. A text
    // without digits, or of zeros only, reads 0 and is refused.
    uint32_t v = 0;
    int digits = 0;
    for (; is_digit(*text); ++text) {
        if (++digits > maxDigits) return false;
        v = v * 10 + static_cast<uint32_t>(*text - '0');
    }
    // `end` is set only once the digits are within the limit, so a caller may test what follows
    // them.
    end = text;
    if (v == 0) return false;
    value = v;
    return true;
}

bool check_jobs(const std::string &jobs) {
    uint32_t n;
    const char *end;
    // The whole text must be the count: "8" passes, while "", "0", "8x" and "1000000" are refused.
    if (jobs.empty() || !read_count(jobs.c_str(), n, end, 6) || *end != '\0') {
        return refuse("--jobs takes a number of tiles from 1 up, not %s", jobs.c_str());
    }
    return true;
}

// GNU parallel's form: logins apart by commas, each with an optional count
// of tiles at a time before a slash. What a login is, ssh says.
bool check_sshlogin(const std::string &list) {
    // The added comma makes every login end at a comma, the last one too: "8/node1,:" splits into
    // "8/node1" and ":". An empty entry, as in "a,,b" or after a trailing comma, is refused.
    const std::string all = list + ",";
    for (size_t at = 0; at < all.size();) {
        const size_t comma = all.find(',', at);
        const std::string login = all.substr(at, comma - at);
        at = comma + 1;
        bool ok = !login.empty();
        // Only a login that begins with digits followed by a slash is read as N/LOGIN; one such as
        // "8node" stands as it is. The count must be 1 or more and something must follow the
        // slash, so "0/node1" and "8/" are refused.
        if (ok && is_digit(login[0])) {
            size_t k = 0;
            while (k < login.size() && is_digit(login[k])) ++k;
            if (k < login.size() && login[k] == '/') {
                uint32_t n;
                const char *end;
                ok = read_count(login.c_str(), n, end, 6) && *end == '/' && end[1] != '\0';
            }
        }
        if (!ok) {
            return refuse("--sshlogin takes machines as [N/]LOGIN apart by commas, not %s",
                          list.c_str());
        }
    }
    return true;
}

// The map replaces whatever stands under its name: the name must say that
// it is a picture, so that a slip of the keyboard never puts one in the
// place of a tile or of another file.
bool check_map(const std::string &map) {
    if (!has_extension(map, "svg")) {
        return refuse("--map takes a file name ending in .svg, not %s", map.c_str());
    }
    return true;
}

// Reads K, then after the slash N, each of up to nine digits and at least 1: "2/5" gives shardK 2
// and shardN 5, while "0/5", "6/5", "2/" and "2/5x" are refused.
bool check_shard(const std::string &shard, Options &o) {
    const char *end;
    if (!read_count(shard.c_str(), o.shardK, end, 9) || *end != '/' ||
        !read_count(end + 1, o.shardN, end, 9) || *end != '\0' || o.shardK > o.shardN) {
        return refuse("--shard takes K/N with 1 <= K <= N, not %s", shard.c_str());
    }
    return true;
}

}  // namespace

void print_usage(FILE *to) {
    fputs(R"(Usage: cloudmove-tiles [OPTIONS] INPUT_DIR OUTPUT_DIR
         X_translation Y_translation Z_translation
         Rotation_angle X_rotation_center Y_rotation_center

Moves every .las file below INPUT_DIR (.LAS or any other case too) with
cloudmove and writes the result under the same name to the same place below
OUTPUT_DIR. One cloudmove runs per tile, through GNU parallel; an output is
put in place only once it is complete. Failed tiles are listed with what
cloudmove said of them and where its whole output is kept.

Options:
  -j, --jobs N        tiles at a time on each machine (default: one per core)
  --sshlogin LIST     run the tiles on these machines, in GNU parallel's form:
                      8/node1,8/node2,: (":" is this machine). They must see
                      INPUT_DIR and OUTPUT_DIR at the same paths, unless:
  --transfer          the machines do not share the folders: each tile is sent
                      there and its output brought back with rsync
  --ssh COMMAND       the ssh command for --sshlogin (default: ssh)
  --cloudmove PATH    the cloudmove to run, at this path on every machine and
                      on this one (default: the one beside this program, else
                      on PATH); every machine's must move a probe tile to the
                      same bytes as this machine's
  --shard K/N         move only the K-th of N fixed slices of the survey
  --resume-failed     move only the tiles whose output is missing, incomplete
                      or failed, and the tiles added since the first run
  --joblog FILE       GNU parallel's job log (default: a new file in
                      OUTPUT_DIR/.cloudmove-tiles/runs)
  --map FILE.svg      draw the survey as it stands at the end of the run:
                      every tile's input bounds in grey, the bounds of its
                      output in blue once moved, failed tiles in red
  -h, --help          this text
  --version           the version

Exit status: 0 every tile moved, 1 some tiles failed, 2 nothing was moved
(wrong arguments, a missing tool, a refused survey); with status 2 nothing has
been written.

  cloudmove-tiles survey moved 100 -50 2.5 30 512330 5403230
  cloudmove-tiles --sshlogin 8/node1,8/node2,: /data/survey /data/moved 100 -50 2.5 30 512330 5403230
)",
          to);
}

Command read_command_line(int argc, char **argv, Options &o) {
    int k = 1;
    std::string shard;
    // Options must come first. The first argument that does not begin with "-", or a lone "-",
    // ends them, and every later argument is positional.
    for (; k < argc; ++k) {
        const char *option = argv[k];
        std::string *value = nullptr;
        if (strcmp(option, "-j") == 0 || strcmp(option, "--jobs") == 0) {
            value = &o.jobs;
        } else if (strcmp(option, "--sshlogin") == 0) {
            value = &o.sshlogin;
        } else if (strcmp(option, "--ssh") == 0) {
            value = &o.ssh;
        } else if (strcmp(option, "--cloudmove") == 0) {
            value = &o.cloudmove;
        } else if (strcmp(option, "--shard") == 0) {
            value = &shard;
        } else if (strcmp(option, "--joblog") == 0) {
            value = &o.joblog;
        } else if (strcmp(option, "--map") == 0) {
            value = &o.map;
        } else if (strcmp(option, "--transfer") == 0) {
            o.transfer = true;
            continue;
        } else if (strcmp(option, "--resume-failed") == 0) {
            o.resume = true;
            continue;
        } else if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            return Command::help;
        } else if (strcmp(option, "--version") == 0) {
            return Command::version;
        } else if (strcmp(option, "--") == 0) {
            ++k;
            break;
        } else if (option[0] == '-' && option[1] != '\0') {
            refuse("unknown option %s (see --help)", option);
            return Command::refused;
        } else {
            break;
        }
        // The next argument is taken as the value whatever it begins with: "--jobs --map" sets
        // jobs to "--map", which check_jobs then refuses. A missing or empty value is refused
        // here.
        if (k + 1 >= argc || argv[k + 1][0] == '\0') {
            refuse("%s needs a value (see --help)", option);
            return Command::refused;
        }
        *value = argv[++k];
    }
    // Exactly the two folders and the six numbers must remain; too few or too many shows the whole
    // usage rather than one line.
    if (argc - k != 8) {
        print_usage(stderr);
        return Command::refused;
    }
    // Values are checked only once the count of arguments is right, and only those given. An
    // option given twice keeps its last value.
    if (!o.jobs.empty() && !check_jobs(o.jobs)) return Command::refused;
    if (!o.sshlogin.empty() && !check_sshlogin(o.sshlogin)) return Command::refused;
    if (!shard.empty() && !check_shard(shard, o)) return Command::refused;
    if (!o.map.empty() && !check_map(o.map)) return Command::refused;
    // --transfer moves files between machines, so it means nothing without --sshlogin.
    if (o.transfer && o.sshlogin.empty()) {
        refuse("--transfer needs --sshlogin%s", "");
        return Command::refused;
    }
    o.input = argv[k];
    o.output = argv[k + 1];
    // Every number is checked before anything else is: a mistyped number
    // must never move a survey by something else.
    bool numbers = true;
    // All six numbers are tried even after one fails, so every bad number is reported in one run.
    // Each text is kept beside the value read from it.
    for (int n = 0; n < 6; ++n) {
        o.numbers[n] = argv[k + 2 + n];
        if (!korvana_programs::read_number(argv[k + 2 + n], o.values[n])) {
            numbers = refuse("%s is not a number: \"%s\"", numberNames[n], argv[k + 2 + n]);
        }
    }
    return numbers ? Command::run : Command::refused;
}

}  // namespace tiles
