/*
 * Builds the probe that tests each machine before any tile runs, and judges the answers.
 * probe_tile gives this machine's bytes of the probe tile, and printf_format turns them into a
 * printf argument. probe_command is a shell job that rebuilds the tile, moves it with the
 * machine's cloudmove and prints the result as a "probe" line of hexadecimal. judge_answer reads
 * that output back with for_each_line and read_hex and compares the bytes with this machine's own
 * moved probe.
 */
#include "probe.h"

#include <cstdio>

#include "probe_tile.h"

namespace tiles {

namespace {

// The mark that begins the line carrying the moved probe's bytes, as probe_command prints it.
constexpr std::string_view probeMark = "probe ";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hexadecimal digits in pairs, blanks between pairs aside.
bool read_hex(std::string_view text, std::vector<unsigned char> &bytes) {
    // Digits must come in adjacent pairs: "ab 0f" gives 171 and 15. "a b", an odd count of digits,
    // or any character that is not a hexadecimal digit fails the whole text.
    bytes.clear();
    for (size_t k = 0; k < text.size();) {
        if (text[k] == ' ' || text[k] == '\t') {
            ++k;
            continue;
        }
        if (k + 1 >= text.size()) return false;
        const int high = hex_digit(text[k]);
        const int low = hex_digit(text[k + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
        k += 2;
    }
    return true;
}

// Calls `each` with every line of `text` that is not empty, without its line
// end (and without the carriage return that ssh may put before it).
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without its line end is still handed on.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) each(line);
    }
}

}  // namespace

const std::vector<unsigned char> &probe_tile() {
    // Built on the first call from probeTileBytes; later calls return the same vector.
    static const std::vector<unsigned char> bytes(std::begin(probeTileBytes),
                                                  std::end(probeTileBytes));
    return bytes;
}

std::string printf_format(const std::vector<unsigned char> &bytes) {
    std::string format;
    format.reserve(bytes.size() * 4);
    // Three octal digits for every byte, so each byte takes four characters, as reserved: byte 10
    // becomes "\012" and 255 becomes "\377".
    for (const unsigned char b : bytes) {
        char escape[8];
        snprintf(escape, sizeof escape, "\\%03o", b);
        format += escape;
    }
    return format;
}

std::string probe_command(bool transfer) {
    // m becomes 1 on each lack found and is the job's exit status, so every lack is reported
    // before the job ends.
    std::string command = "m=0; ";
    if (transfer) {
        // With --transfer the tiles reach the machine by rsync, so only a working rsync is asked
        // for, not the folders.
        command += "rsync --version >/dev/null 2>&1 || { echo 'no working rsync'; m=1; }; ";
    } else {
        // Without --transfer the machine must see the first tile as a file, and what {2} names, at
        // the same paths as this machine.
        command +=
            "[ -f {1} ] || { printf 'cannot see %s\\n' {1}; m=1; }; "
            "[ -e {2} ] || { printf 'cannot see %s\\n' {2}; m=1; }; ";
    }
    // A folder of its own for the probe, made without mktemp, which POSIX
    // lacks.
    command +=
        "d=${TMPDIR:-/tmp}/cloudmove-tiles-probe.$$; mkdir -m 700 \"$d\" || exit 1; "
        "printf {10} >\"$d/p.las\"; "
        "if {3} --quiet \"$d/p.las\" \"$d/m.las\" {4} {5} {6} {7} {8} {9} </dev/null >\"$d/said\" "
        "2>&1; then printf 'probe '; od -An -v -tx1 \"$d/m.las\" | tr -d ' \\n'; echo; "
        "else printf 'no working cloudmove at %s; it said of a probe tile:\\n' {3}; "
        "sed 's/^/| /; s/^| $/|/' \"$d/said\"; m=1; fi; "
        "rm -rf \"$d\"; exit $m";
    // $$ makes the folder this job's own, and mkdir ends the job with status 1 if the folder is
    // there already. On success od's hexadecimal is printed behind "probe " with its blanks and
    // line ends removed. On failure what cloudmove said is printed, each line behind "| ". The
    // folder is removed either way, and the job ends with status m.
    return command;
}

MachineAnswer judge_answer(std::string_view out, std::string_view err, bool finished, int exitval,
                           const std::vector<unsigned char> &reference,
                           const std::string &cloudmove) {
    MachineAnswer answer;
    bool probed = false;
    // Every line that does not begin with "probe " is a lack to show. A probe line sets `probed`
    // to whether its bytes equal `reference`, and a later probe line overrides an earlier one.
    for_each_line(out, [&](std::string_view line) {
        if (line.substr(0, probeMark.size()) != probeMark) {
            answer.lines.emplace_back(line);
            return;
        }
        std::vector<unsigned char> moved;
        probed = read_hex(line.substr(probeMark.size()), moved) && moved == reference;
        if (!probed) {
            answer.lines.push_back("its cloudmove at " + cloudmove +
                                   " moves a probe tile otherwise than this machine's");
        }
    });
    // Ready takes a job log line, exit status 0 and a matching probe. A ready machine's standard
    // error is not shown.
    answer.ready = finished && exitval == 0 && probed;
    if (answer.ready) return answer;
    // What ssh or the machine's shell said of a job that did not say it all.
    for_each_line(err, [&](std::string_view line) { answer.lines.emplace_back(line); });
    // A machine that said nothing anywhere still gets one line: its exit status, or "it gave no
    // answer" when the job log has no line for it.
    if (answer.lines.empty()) {
        answer.lines.push_back(finished ? "it ended with status " + std::to_string(exitval)
                                        : "it gave no answer");
    }
    return answer;
}

}  // namespace tiles
