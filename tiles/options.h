// cloudmove-tiles' command line.
#ifndef CLOUDMOVE_TILES_OPTIONS_H
#define CLOUDMOVE_TILES_OPTIONS_H

#include <cstdint>
#include <string>

namespace tiles {

struct Options {
    std::string jobs;  // as given, checked
    std::string sshlogin;
    std::string ssh;
    std::string cloudmove;
    std::string joblog;
    std::string map;      // --map: the SVG file, its name checked
    uint32_t shardK = 0;  // 0: no --shard
    uint32_t shardN = 0;
    bool transfer = false;
    bool resume = false;
    std::string input;
    std::string output;
    std::string numbers[6];  // as given
    double values[6] = {};   // as read
};

enum class Command {
    run,
    help,     // print the usage on standard output, exit 0
    version,  // print the version, exit 0
    refused,  // what is wrong has been printed on standard error: exit 2
};

// Reads the command line: options first, then the folders and the six
// numbers; "--" ends the options. Says on standard error what is wrong.
Command read_command_line(int argc, char **argv, Options &options);

// The usage text.
void print_usage(FILE *to);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_OPTIONS_H
