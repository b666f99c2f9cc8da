// The process of a command on Windows.

#include <windows.h>
// After windows.h, which it builds on:
#include <shellapi.h>

#include <cstdlib>

#include "command_process.h"

namespace korvana_programs {
namespace {

using korvana_platform::PendingReplacement;

PendingReplacement pending;

// The console's code page before the process set it to UTF-8.
UINT consoleCodePage = 0;

void restore_console() {
    if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
}

// Runs on a thread of its own. Ends the process as the system's own handler
// does on Windows (wine's ends it with status 0): every handle closes, and an
// uncommitted new version, which the system deletes with its last handle,
// goes with it. A commit under way is waited for; once the new version is in
// place, the run is complete and goes on.
BOOL WINAPI on_interruption(DWORD) {
    int state = pending.state;
    for (;;) {
        if (state == PendingReplacement::committed) return TRUE;
        if (state == PendingReplacement::committing) {
            Sleep(1);
            state = pending.state;
        } else if (pending.state.compare_exchange_weak(state, PendingReplacement::ending)) {
            break;
        }
    }
    restore_console();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

char **utf8_command_line(int argc, char **argv) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return argv;
    // One block, kept for the life of the process: the pointers, then the texts.
    size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(char *);
    for (int i = 0; i < count; ++i) {
        bytes += static_cast<size_t>(
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr));
    }
    char **utf8 = count == argc ? static_cast<char **>(malloc(bytes)) : nullptr;
    if (utf8 == nullptr) {
        LocalFree(wide);
        return argv;
    }
    char *text = reinterpret_cast<char *>(utf8 + count + 1);
    char *end = reinterpret_cast<char *>(utf8) + bytes;
    for (int i = 0; i < count; ++i) {
        utf8[i] = text;
        text += WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text, static_cast<int>(end - text),
                                    nullptr, nullptr);
    }
    utf8[count] = nullptr;
    LocalFree(wide);

    // What the process prints is UTF-8; a console is told so while it runs.
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        consoleCodePage = codePage;
        atexit(restore_console);
    }
    return utf8;
}

bool guard_standard_streams() {
    // Files are opened as handles, never as C runtime descriptors, so none
    // can take the place of a closed standard stream.
    return true;
}

void ignore_closed_pipes() {
    // Writing to a pipe whose reader has gone fails (ERROR_NO_DATA); nothing
    // ends the process.
}

bool standard_error_is_terminal() {
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

PendingReplacement &pending_replacement() {
    return pending;
}

void catch_interruptions() {
    // A process started with Ctrl-C ignored is not told of it.
    SetConsoleCtrlHandler(on_interruption, TRUE);
}

}  // namespace korvana_programs
