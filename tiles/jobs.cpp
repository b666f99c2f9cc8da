#include "jobs.h"

#include <cstdlib>

namespace tiles {

namespace {

constexpr std::string_view statusMark = "cloudmove-tiles-job: status ";
constexpr std::string_view noTileMark = "cloudmove-tiles-job: no tile";

// Reads a whole text of decimal digits into `value`; false for anything else.
template <typename Number>
bool read_count(std::string_view text, Number &value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text.size() > 18) return false;
    Number v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = static_cast<Number>(v * 10 + (c - '0'));
    }
    value = v;
    return true;
}

}  // namespace

std::string job_command(bool transfer) {
    // A command that begins with a replacement string is taken by parallel
    // as a command line of its own and left unquoted: every command here
    // begins with a word of its own. cloudmove's whole output goes to the
    // job's standard output; the job's last line on its standard error says
    // how cloudmove ended.
    const std::string cloudmove = "s=0; {4} --quiet ";
    const std::string end =
        " </dev/null 2>&1 || s=$?; printf '\\ncloudmove-tiles-job: status %s\\n' \"$s\" >&2; "
        "exit $s";
    if (!transfer) return cloudmove + "{2} {3} {5} {6} {7} {8} {9} {10}" + end;
    // On this machine (":") parallel runs the job in its own folder, the
    // run's work folder, whose path the environment gives; elsewhere in the
    // folder that it sent the tile to. parallel runs a job even when sending
    // its tile failed.
    return "if [ \"$PARALLEL_SSHLOGIN\" = : ]; then cd \"$CLOUDMOVE_TILES_WORK\" || exit 255; fi; "
           "if [ ! -f {1}.las ]; then printf '\\ncloudmove-tiles-job: no tile\\n' >&2; exit 1; "
           "fi; " +
           cloudmove + "{1}.las {1}.out.las {5} {6} {7} {8} {9} {10}" + end;
}

size_t read_job_log(std::string_view text, std::vector<JobRow> &rows) {
    size_t at = 0;
    for (;;) {
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return at;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Seq, Host, Starttime, JobRuntime, Send, Receive, Exitval, Signal,
        // Command: the command, last, may hold anything but a line end.
        std::string_view field[8];
        bool whole = true;
        for (std::string_view &f : field) {
            const size_t tab = line.find('\t');
            if (tab == std::string_view::npos) {
                whole = false;
                break;
            }
            f = line.substr(0, tab);
            line.remove_prefix(tab + 1);
        }
        JobRow row;
        if (!whole || !read_count(field[0], row.seq) || !read_count(field[6], row.exitval) ||
            !read_count(field[7], row.signal)) {
            continue;  // the heading
        }
        row.host = field[1];
        rows.push_back(row);
    }
}

JobEnd read_job_end(std::string_view text) {
    JobEnd end;
    // The mark is the last line; what comes before it is another program's.
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const size_t start = text.rfind('\n') + 1;  // 0 without a line end
    const std::string_view last = text.substr(start);
    if (last.substr(0, statusMark.size()) == statusMark &&
        read_count(last.substr(statusMark.size()), end.status) && end.status <= 255) {
        end.kind = JobEnd::Kind::ran;
        text = text.substr(0, start);
    } else if (last == noTileMark) {
        end.kind = JobEnd::Kind::no_tile;
        text = text.substr(0, start);
    }
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    end.said = text;
    return end;
}

Verdict decide(const JobEnd &end, int round, const std::string &host, bool outputThere) {
    const bool triesLeft = round < kRounds;
    Verdict v;
    switch (end.kind) {
    case JobEnd::Kind::ran:
        if (end.status != 0) {
            v.why = "cloudmove ended with status " + std::to_string(end.status);
        } else if (outputThere) {
            v.next = Verdict::Next::place;
        } else if (triesLeft) {
            v.next = Verdict::Next::again;  // the output did not come back
        } else {
            v.why = "cloudmove ended well, but its output did not come back in " +
                    std::to_string(kRounds) + " tries";
        }
        return v;
    case JobEnd::Kind::no_tile:
        if (triesLeft) {
            v.next = Verdict::Next::again;
        } else {
            v.why = "it did not reach " + host + " in " + std::to_string(kRounds) + " tries";
        }
        return v;
    case JobEnd::Kind::unknown:
        break;
    }
    if (triesLeft) {
        v.next = Verdict::Next::again;
    } else {
        v.why = "its job gave no result in " + std::to_string(kRounds) + " tries";
    }
    return v;
}

}  // namespace tiles
