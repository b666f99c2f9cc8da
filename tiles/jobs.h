// The jobs that GNU parallel runs for a survey: their command texts, and
// what a job's record says of its tile. parallel writes a line per finished
// job to its job log (--joblog) and each job's standard output and error to
// files of their own (--results); a job ends by writing a line of its own on
// its standard error, so that a job that ran cloudmove is told apart from one
// that ssh or a transfer cut short (both can end with status 255).
#ifndef CLOUDMOVE_TILES_JOBS_H
#define CLOUDMOVE_TILES_JOBS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tiles {

// The columns of a job, as parallel's replacement strings: {1} the tile's
// number in the run, {2} what cloudmove reads, {3} what it writes, {4} the
// cloudmove to run, {5} to {10} the six numbers. Names reach a job only
// through these columns, which parallel quotes; the texts hold no name.
// With `transfer`, the job takes {1}.las, which parallel sent, and writes
// {1}.out.las, which parallel brings back.
std::string job_command(bool transfer);

// One line of parallel's job log.
struct JobRow {
    uint64_t seq = 0;  // the job's place in the input of its invocation, from 1
    std::string host;  // ":" for this machine
    int exitval = 0;
    int signal = 0;
};

// Reads the whole lines of job log text into `rows` (the heading and lines
// that are not a job's are passed over) and returns how many bytes they
// took: a last line without its end is left for the next read.
size_t read_job_log(std::string_view text, std::vector<JobRow> &rows);

// What a job's standard error says of how it ended.
struct JobEnd {
    enum class Kind {
        ran,      // cloudmove ran and ended with `status`
        no_tile,  // the tile was not there (a transfer that failed)
        unknown,  // neither: the job was cut short before it said
    };
    Kind kind = Kind::unknown;
    int status = 0;
    std::string said;  // the rest of the standard error (ssh's, rsync's...)
};
JobEnd read_job_end(std::string_view standardError);

// What becomes of a tile after a round.
struct Verdict {
    enum class Next {
        place,  // its output goes into place once found complete
        fail,   // it failed: `why`
        again,  // it runs again in the next round
    };
    Next next = Next::fail;
    std::string why;
};

// The number of rounds in which a tile may run: a connection that fails on
// the way costs a try, not the tile.
inline constexpr int kRounds = 3;

// Decides a tile from how its job ended in round `round` (1 to kRounds), on
// machine `host` ("" when the job log has no line for it), and whether its
// output came back (with --transfer; else it is true).
Verdict decide(const JobEnd &end, int round, const std::string &host, bool outputThere);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_JOBS_H
