// The project's commands as the tests see them, on every platform: where
// they are, what they print, and the library's routines run as a command.

#include <regex>

#include "Korvana_LiDAR.h"
#include "run_command.h"

namespace testing_support {

const std::string &banner() {
    static const std::string text = captured_stdout([] { credits(); });
    return text;
}

const std::string &cloudmove_usage() {
    static const std::string text = banner() +
                                    "\nUsage:\tcloudmove INPUT.las OUTPUT.las\n"
                                    "\tX_translation Y_translation Z_translation\n"
                                    "\tRotation_angle X_rotation_center Y_rotation_center\n";
    return text;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string cloudmove_path() {
    return CLOUDMOVE_PATH;
}

std::string lasrefresh_path() {
    return LASREFRESH_PATH;
}

Outcome run_routine(const std::string &routine, const std::string &argument) {
    return run_command({CALL_ROUTINE_PATH, routine, argument});
}

std::string without_elapsed_time(const std::string &out) {
    static const std::regex elapsed(R"(\nCompleted in [0-9]+\.[0-9]{3} seconds\n$)");
    return std::regex_replace(out, elapsed, completed);
}

}  // namespace testing_support
