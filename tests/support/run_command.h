// Runs a program, or a piece of code in a child process, and collects what it
// printed on standard output and how it ended.
#ifndef TESTS_SUPPORT_RUN_COMMAND_H
#define TESTS_SUPPORT_RUN_COMMAND_H

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Whether this build runs under the address or thread sanitizer, whose
// runtimes export their own symbols and never let an allocation return null.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool underSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool underSanitizer = true;
#else
inline constexpr bool underSanitizer = false;
#endif
#else
inline constexpr bool underSanitizer = false;
#endif

struct Outcome {
    // The exit status: 0-255 on POSIX, 128 + signal number if killed; on
    // Windows the whole 32-bit exit code.
    int status = -1;
    // Everything written to standard output; on Windows with each "\r\n"
    // that the C runtime's text mode wrote for "\n" turned back into "\n".
    std::string out;
};

// The status that exit(-1) shows to the parent: 255 on POSIX (its low eight
// bits), -1 (0xFFFFFFFF) on Windows.
#ifdef _WIN32
inline constexpr int exitMinusOne = -1;
#else
inline constexpr int exitMinusOne = 255;
#endif

// Runs `args[0]` with the arguments that follow, standard input from the null
// device, standard error inherited. The arguments are UTF-8.
Outcome run_command(const std::vector<std::string> &args);

// Runs the library's `routine` (update_header, check_numeric_argument or
// check_DEM) on `argument` in a process of its own.
Outcome run_routine(const std::string &routine, const std::string &argument);

// Runs `body` in this process and returns what it printed on standard output.
std::string captured_stdout(const std::function<void()> &body);

#ifdef _WIN32
// Windows only: `args` (UTF-8) as one command line, each quoted so that the
// program's C runtime gives it back as it was.
std::wstring command_line(const std::vector<std::string> &args);
#else
// POSIX only: Windows has no fork, no pseudo-terminals and no signals.

// run_command(), calling `setUp` in the child just before it runs the program.
Outcome run_command(const std::vector<std::string> &args, const std::function<void()> &setUp);

// Runs `args` with standard error on a pseudo-terminal; what the command
// showed there goes to `terminal`.
Outcome run_with_terminal(const std::vector<std::string> &args, std::string &terminal);

// A command started in the background, to be signalled or awaited.
struct Started {
    int pid = -1;
    int out = -1;  // read end of its standard output
};
Started start_command(const std::vector<std::string> &args);
Outcome finish_command(const Started &started);

// Runs `body` in a forked child whose standard output is collected; the child
// ends with status 0 when `body` returns, so a routine that ends the process
// itself shows its own status.
Outcome run_in_child(const std::function<void()> &body);

// In a child of run_in_child(): lets the heap grow by no more than 64 KiB, so
// that no allocation of half a megabyte can succeed. False where this cannot
// be arranged (the test should then be skipped).
bool limit_heap();
#endif

// The library's banner, and the banner followed by cloudmove's usage lines,
// as the commands print them.
const std::string &banner();
const std::string &cloudmove_usage();

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to);

// Paths of the built commands.
std::string cloudmove_path();
std::string lasrefresh_path();

// The command's output with the elapsed-time figure of its last line replaced
// by "T", so that whole outputs can be compared.
std::string without_elapsed_time(const std::string &out);

// cloudmove's last line as without_elapsed_time() leaves it, and its report
// lines for a translation of 1 along X and along Z.
inline const std::string completed = "\nCompleted in T seconds\n";
inline const std::string moveX = "Translation along the X axis (East/West)  by 1.000000\n";
inline const std::string moveZ = "Translation along the Z axis (Up/Down)    by 1.000000\n";

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RUN_COMMAND_H
