// The process of a command of this project: its command line, its standard
// streams and its interruptions. This is process state, which the library
// does not hold: a program sets it up once, at the start of main().
// command_process_posix.cpp implements it for POSIX systems,
// command_process_windows.cpp for Windows.
#ifndef KORVANA_PROGRAMS_COMMAND_PROCESS_H
#define KORVANA_PROGRAMS_COMMAND_PROCESS_H

#include "platform.h"

namespace korvana_programs {

// The command line `argc` and `argv` of main() as UTF-8, the form in which
// the library takes file names. On Windows it is converted from the system's
// UTF-16 command line, so that every name arrives whatever the code page, and
// a console shows the UTF-8 text that the process prints while it runs;
// elsewhere `argv` is returned as it is. Never fails: on Windows `argv` is the
// fallback.
char **utf8_command_line(int argc, char **argv);

// Makes sure that the descriptors of standard input, output and error are
// open (to the null device if they are closed), so that no file opened later
// takes their place. False if that cannot be done.
bool guard_standard_streams();

// From now on a standard output or error whose reader has gone (a pipe into
// `head -1`) makes what is printed fail, not the command: the report is
// lost, never the work (POSIX: SIGPIPE is ignored, also by the programs that
// the process starts).
void ignore_closed_pipes();

// Whether standard error is a terminal that takes the ANSI line-editing
// sequences ("\r\033[K"); on Windows a console, switched to take them.
bool standard_error_is_terminal();

// The record through which the handler of catch_interruptions() learns of the
// output that the command is replacing: given to its Replacement.
korvana_platform::PendingReplacement &pending_replacement();

// From now on an interruption that asks the process to end (SIGINT, SIGTERM,
// SIGHUP...; on Windows Ctrl-C, Ctrl-Break and the console's closing) first
// removes the new version that pending_replacement() names, then ends the
// process as it would have; once the new version is in place, the run is
// complete, and an interruption changes nothing: the command reports and
// exits with 0. A signal that the process was started with ignored stays
// ignored. A write beyond the file size limit fails with EFBIG instead of
// ending the process.
void catch_interruptions();

}  // namespace korvana_programs

#endif  // KORVANA_PROGRAMS_COMMAND_PROCESS_H
