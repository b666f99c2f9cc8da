// The survey manifest, which fixes a survey's movement at its first run, the
// runs' records of each tile, and the tiles that a resume moves.
//
// The manifest, OUTPUT_DIR/.cloudmove-tiles/manifest, is text, one item a
// line:
//   cloudmove-tiles survey manifest
//   version 1.2.0
//   input /the/input/folder
//   numbers 100 -50 2.5 30 512330 5403230
//   tiles 2
//   north/a.las
//   north/b.las
// A run's record, runs/RUN.results, has a line "moved<TAB>TILE" or
// "failed<TAB>TILE" for each tile as it is decided.
#ifndef CLOUDMOVE_TILES_MANIFEST_H
#define CLOUDMOVE_TILES_MANIFEST_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tiles {

// A number as the manifest gives it: the shortest of its %.15g, %.16g and
// %.17g texts that reads back as the same double; "0" or "-0" for a zero.
// Two runs move tiles alike exactly when their six texts are equal.
std::string number_text(double value);

struct Manifest {
    std::string version;
    std::string input;
    std::string numbers;  // the six number texts apart by blanks
    std::vector<std::string> tiles;
};

std::string format_manifest(const Manifest &manifest);

enum class ManifestText {
    read,       // a manifest
    empty,      // an empty file
    not_ours,   // not a survey manifest (its first line differs)
    truncated,  // cut short before its numbers
};

// Reads the text of a manifest. A manifest written by an earlier version
// reads alike. Its tiles are read as far as they go.
ManifestText parse_manifest(std::string_view text, Manifest &manifest);

// The outcome of each tile in a run's record, added to `last` in the order
// of the records (a later one overrides an earlier one).
void read_results(std::string_view text, std::map<std::string, std::string> &last);

// The line of a run's record for a tile.
std::string result_line(bool moved, std::string_view tile);

struct ResumeSet {
    std::vector<size_t> run;         // indices into the slice, in its order
    std::vector<std::string> added;  // the tiles added since the first run
};

// The tiles of `slice` that a resume moves: those added since the first run
// (not in `listed`) and never moved since; those whose output is not
// complete (`complete(i)` false); and those whose last run failed.
ResumeSet resume_set(const std::vector<std::string> &slice, const std::set<std::string> &listed,
                     const std::map<std::string, std::string> &last,
                     const std::function<bool(size_t)> &complete);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_MANIFEST_H
