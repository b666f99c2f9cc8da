// Running a program and collecting its standard output on Windows.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "run_command.h"

namespace testing_support {
namespace {

// The first call with a null buffer returns the length in UTF-16 units, and the second call fills
// the buffer; an empty string returns early, before either call.
std::wstring wide(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring text(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), n);
    return text;
}

// `arg` as one argument of a command line, quoted so that the C runtime and
// CommandLineToArgvW give it back as it is: backslashes are literal but
// before a quote, where each one is doubled and the quote escaped.
void append_argument(std::wstring &line, const std::wstring &arg) {
    if (!line.empty()) line += L' ';
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(ch == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        line += ch;
        backslashes = 0;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Text as the program wrote it: its C runtime's text mode writes "\r\n" for
// every "\n", and this is the exact inverse.
std::string as_written(const std::string &text) {
    return replaced(text, "\r\n", "\n");
}

// The handle is duplicated into this same process with bInheritHandle TRUE and the same access, so
// the child can inherit it; the caller owns the copy and must close it.
HANDLE inheritable(HANDLE h) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        throw std::runtime_error("DuplicateHandle failed");
    }
    return copy;
}

}  // namespace

// args[0] is quoted into the line too, because the child's C runtime takes its argv[0] from the
// command line.
std::wstring command_line(const std::vector<std::string> &args) {
    std::wstring line;
    for (const std::string &a : args) append_argument(line, wide(a));
    return line;
}

Outcome run_command(const std::vector<std::string> &args) {
    std::wstring line = command_line(args);
    // at(0) throws std::out_of_range for an empty argument list. The path is passed as
    // lpApplicationName, so no search path is used.
    const std::wstring program = wide(args.at(0));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // The read end stays in this process only; the child inherits just the write end.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    const HANDLE err = inheritable(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    fflush(stdout);
    // bInheritHandles TRUE hands over the pipe's write end, NUL and the copied standard error;
    // line.data() is passed because CreateProcessW may write into the buffer.
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    // The parent closes its copies, so that once the child exits no write end is left and ReadFile
    // stops.
    CloseHandle(outWrite);
    CloseHandle(nul);
    CloseHandle(err);
    if (!started) {
        CloseHandle(outRead);
        throw std::runtime_error("cannot start " + args[0]);
    }

    Outcome outcome;
    char chunk[4096];
    DWORD n = 0;
    // Ends when ReadFile fails, as it does once every write end is closed, or when it reads
    // nothing.
    while (ReadFile(outRead, chunk, sizeof chunk, &n, nullptr) && n > 0)
        outcome.out.append(chunk, n);
    CloseHandle(outRead);
    // The exit code is fetched only after all output has been read, so a child that fills the pipe
    // is not left blocked.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    outcome.status = static_cast<int>(code);
    outcome.out = as_written(outcome.out);
    return outcome;
}

std::string captured_stdout(const std::function<void()> &body) {
    // The counter separates calls within one process and the process id separates concurrent
    // processes: the second call in process 4242 ends its name in "-4242-1".
    static std::atomic<unsigned> captures{0};
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("korvana-stdout-" + std::to_string(GetCurrentProcessId()) +
                                        "-" + std::to_string(captures++));
    // w+b creates or truncates the file for reading and writing, with no text translation when it
    // is read back.
    FILE *sink = _wfopen(path.c_str(), L"w+b");
    if (sink == nullptr) throw std::runtime_error("cannot capture standard output");
    fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    _dup2(_fileno(sink), _fileno(stdout));
    // The bytes that the code printed, without the text mode's "\r".
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
    body();
    fflush(stdout);
    _setmode(_fileno(stdout), mode);
    _dup2(saved, _fileno(stdout));
    _close(saved);
    // fread starts from the beginning of what the body wrote.
    rewind(sink);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, sink)) > 0) out.append(chunk, n);
    fclose(sink);
    // The file is removed only after fclose has closed it.
    std::filesystem::remove(path);
    return out;
}

}  // namespace testing_support
