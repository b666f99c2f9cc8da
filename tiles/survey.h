// The tiles of a survey: which files are tiles, how the survey folder is
// searched for them, and which slice of the survey a tile falls in.
#ifndef CLOUDMOVE_TILES_SURVEY_H
#define CLOUDMOVE_TILES_SURVEY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace tiles {

// Whether `name` ends in a dot and `extension` (letters, given in lower case)
// in any case.
bool has_extension(std::string_view name, std::string_view extension);

// Whether a file of this name is a tile: its name ends in ".las" in any case.
bool is_tile_name(std::string_view name);

// FNV-1a (32 bits) of the bytes of a tile's path below the survey folder.
uint32_t shard_hash(std::string_view tile);

// Whether `tile` falls in the K-th of N slices (1 <= k <= n). A tile's slice
// depends on its own path only, so that the slices stay fixed and disjoint
// however the survey grows.
bool in_shard(std::string_view tile, uint32_t k, uint32_t n);

// What the search of a survey folder found.
struct Listing {
    // The tiles' paths below the folder, in the byte order of their names.
    std::vector<std::string> tiles;
    // One line each on what was left out: a link that leads nowhere or back
    // to a folder above it, a tile that is not a regular file, a folder that
    // holds outputs.
    std::vector<std::string> skipped;
    // Why the search could not be completed (an unreadable folder), or empty.
    std::string error;
};

// Searches `folder` (an absolute path) for tiles, following links to files
// and to folders; a link back to a folder above it is skipped (and named), so
// the search never loops. The folders in `excluded` (the output folder...)
// are left out and said once each.
Listing list_survey(const std::string &folder,
                    const std::vector<korvana_platform::FileIdentity> &excluded);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_SURVEY_H
