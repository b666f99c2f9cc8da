/*
 * Writes and reads the survey manifest and the runs' result records, and from them picks the tiles
 * that a resume must move. Both texts are walked a line at a time by next_line. parse_manifest
 * takes the four heading fields by dropping each line's first word, then keeps every later line as
 * a tile. read_results folds records into a map in which a later line wins. resume_set combines
 * that map with the manifest's tile list and a completeness test that the caller supplies.
 */
#include "manifest.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tiles {

namespace {

constexpr std::string_view firstLine = "cloudmove-tiles survey manifest";

// The next line of `text` from `at` on, without its line end; false at the end.
bool next_line(std::string_view text, size_t &at, std::string_view &line) {
    // At the end, or just after a last line end: "a\nb\n" gives "a" and "b" and no third, empty
    // line, while an empty line in the middle comes back as an empty line.
    if (at >= text.size()) return false;
    const size_t end = text.find('\n', at);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    line = text.substr(at, stop - at);
    at = stop + 1;
    return true;
}

// The rest of `line` after its first word and the blanks after it.
std::string_view after_first_word(std::string_view line) {
    const size_t space = line.find(' ');
    // A line of one word, such as "version" alone, gives an empty value.
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

}  // namespace

std::string number_text(double value) {
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    char text[64];
    // Tries 15, then 16, then 17 significant digits and keeps the first text that reads back
    // exactly. 17 always does for a double, so the loop's last text stands. For 2.5 the first try,
    // "2.5", already reads back.
    for (int digits = 15; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        if (strtod(text, nullptr) == value) break;
    }
    return text;
}

std::string format_manifest(const Manifest &m) {
    std::string text;
    text.append(firstLine).append("\n");
    text.append("version ").append(m.version).append("\n");
    text.append("input ").append(m.input).append("\n");
    text.append("numbers ").append(m.numbers).append("\n");
    text.append("tiles ").append(std::to_string(m.tiles.size())).append("\n");
    for (const std::string &tile : m.tiles) text.append(tile).append("\n");
    return text;
}

ManifestText parse_manifest(std::string_view text, Manifest &m) {
    if (text.empty()) return ManifestText::empty;
    size_t at = 0;
    std::string_view line;
    next_line(text, at, line);
    // The first line must match exactly, so a file of any other text stops here as not_ours.
    if (line != firstLine) return ManifestText::not_ours;
    std::string_view fields[4];
    for (std::string_view &field : fields) {
        if (!next_line(text, at, line)) return ManifestText::truncated;
        // The fourth field, the tile count, is read like the others, but the tiles are taken from
        // every line after it, however many there are.
        field = after_first_word(line);
    }
    m.version = fields[0];
    m.input = fields[1];
    m.numbers = fields[2];
    m.tiles.clear();
    while (next_line(text, at, line)) m.tiles.emplace_back(line);
    return ManifestText::read;
}

void read_results(std::string_view text, std::map<std::string, std::string> &last) {
    size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line)) {
        const size_t tab = line.find('\t');
        // A line without a tab is passed over. The first tab splits outcome from tile, so
        // "moved\tnorth/a.las" sets last["north/a.las"] to "moved".
        if (tab == std::string_view::npos) continue;
        last[std::string(line.substr(tab + 1))] = line.substr(0, tab);
    }
}

std::string result_line(bool moved, std::string_view tile) {
    std::string line = moved ? "moved\t" : "failed\t";
    return line.append(tile).append("\n");
}

ResumeSet resume_set(const std::vector<std::string> &slice, const std::set<std::string> &listed,
                     const std::map<std::string, std::string> &last,
                     const std::function<bool(size_t)> &complete) {
    ResumeSet set;
    for (size_t i = 0; i < slice.size(); ++i) {
        const auto outcome = last.find(slice[i]);
        const bool moved = outcome != last.end() && outcome->second == "moved";
        const bool failed = outcome != last.end() && outcome->second == "failed";
        // A tile outside the manifest's list that was never recorded as moved is new: it runs and
        // is listed as added, even if its last run failed.
        if (listed.count(slice[i]) == 0 && !moved) {
            set.added.push_back(slice[i]);
            set.run.push_back(i);
        } else if (failed || !complete(i)) {
            set.run.push_back(i);
        }
    }
    return set;
}

}  // namespace tiles
