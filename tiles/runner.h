// cloudmove-tiles: moves every tile of a survey with cloudmove, one tile per
// job of GNU parallel.
#ifndef CLOUDMOVE_TILES_RUNNER_H
#define CLOUDMOVE_TILES_RUNNER_H

namespace tiles {

// The whole command; returns its exit status: 0 every tile moved, 1 some
// failed, 2 nothing done and nothing written.
int run_command(int argc, char **argv);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_RUNNER_H
