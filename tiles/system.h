// What cloudmove-tiles asks of a POSIX system beyond the platform layer:
// paths, whole files, folders, locks, the processes it starts and the
// signals that end it.
#ifndef CLOUDMOVE_TILES_SYSTEM_H
#define CLOUDMOVE_TILES_SYSTEM_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tiles {

// `path` made absolute as the user sees it, from the shell's working folder
// (links and ".." kept), without "." or empty steps and without a last "/".
std::string absolute(const std::string &path);

// The folder part of an absolute path ("/" for "/x").
std::string folder_of(const std::string &path);

// The program `name` on PATH (or `name` itself when it holds a "/"), or "".
std::string find_program(const std::string &name);

// The folder that this program's file lies in, links resolved, or "".
std::string own_folder(const char *argv0);

// The whole file, or false with errno's value in `error`.
bool read_file(const std::string &path, std::string &text, int &error);

// The file from byte `offset` on (empty if it is shorter), or false with
// errno's value in `error`.
bool read_file_from(const std::string &path, size_t offset, std::string &text, int &error);

// Makes the folder and those above it that are missing; 0 or the error.
int make_folders(const std::string &path);

// Removes a file or a folder with everything in it, never following a link.
void remove_tree(const std::string &path);

// A file written a line at a time, each line in one write.
class LineFile {
public:
    LineFile() = default;
    LineFile(const LineFile &) = delete;
    LineFile &operator=(const LineFile &) = delete;
    ~LineFile();
    int open_for_appending(const std::string &path);  // 0 or the error
    int write(const std::string &text);               // 0 or the error
private:
    int fd_ = -1;
};

// An exclusive lock on a file, held until the object goes (or the process
// ends, however it ends); fcntl's, which NFS carries between machines.
class Lock {
public:
    Lock() = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock();
    // Takes the lock on `path`, creating the file; waits for it if `wait`.
    // 0, EAGAIN when another process holds it (without `wait`), or the error.
    int take(const std::string &path, bool wait);

private:
    int fd_ = -1;
};

// A program started with an argument vector (no shell), in folder `cwd`,
// with standard input from /dev/null and its output into the files
// `standardOutput` and `standardError` (created anew). Returns its process
// id, or -1 with the error in `error`.
pid_t start_program(const std::vector<std::string> &argv, const std::string &cwd,
                    const std::string &standardOutput, const std::string &standardError,
                    int &error);

// Waits for a program started above, or with `block` false checks whether it
// ended. True once it ended, with its wait status in `status`.
bool program_ended(pid_t pid, bool block, int &status);

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE are noted rather than
// ending the process (one that it was started ignoring stays ignored), so
// that a run can stop its jobs and clear its work folder first.
void note_ending_signals();

// The ending signal noted, or 0.
int ending_signal();

// Ends the process as `signal` ends it.
[[noreturn]] void end_by_signal(int signal);

// Sleeps for `milliseconds` unless a signal comes first.
void pause_for(int milliseconds);

}  // namespace tiles

#endif  // CLOUDMOVE_TILES_SYSTEM_H
