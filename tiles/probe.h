// The probe: a LAS tile of one point record that this machine's cloudmove
// must move into a complete output, and that every machine of --sshlogin must
// move to the very same bytes, before any tile runs. Its bytes travel to a
// machine as a printf format of octal escapes and come back as od's
// hexadecimal, both POSIX utilities, so that a machine needs nothing more
// than a POSIX shell.
#ifndef CLOUDMOVE_TILES_PROBE_H
#define CLOUDMOVE_TILES_PROBE_H

#include <string>
#include <string_view>
#include <vector>

namespace tiles {

// The probe tile's bytes (make_sample tiles-probe.las 1 0).
const std::vector<unsigned char> &probe_tile();

// A printf format that prints exactly `bytes`: each byte as "\ooo".
std::string printf_format(const std::vector<unsigned char> &bytes);

// The command that asks a machine what the tiles need. Its columns: {1} the
// first tile, {2} what the machine must see of the output folder, {3} the
// cloudmove, {4} to {9} the six numbers, {10} the probe as a printf format.
// With `transfer`, the machine needs rsync rather than the folders. It says
// each lack on a line of its own, and "probe HEX" with the moved probe's
// bytes; its exit status is 0 only if nothing lacks.
std::string probe_command(bool transfer);

// What a machine's answer says: the lines to show (each lack; what ssh said
// when the job never ran), and whether it has all that the tiles need. A
// machine's moved probe must equal `reference`, this machine's.
struct MachineAnswer {
    bool ready = false;
    std::vector<std::string> lines;
};
MachineAnswer judge_answer(std::string_view standardOutput, std::string_view standardError,
                           bool finished, int exitval, const std::vector<unsigned char> &reference,
                           const std::string &cloudmove);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_PROBE_H
