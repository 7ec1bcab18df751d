// Starting programs: looking a name up on PATH, launching it, and waiting for its end
// without holding a thread.
//
// Every launched program gets: the name as given (unresolved) as argv[0], then the
// arguments; a copy of this process's environment in which a name set more than once is
// passed once, with its last value, and withheld names are left out; this process's working
// directory, process group, identities and resource limits, the open-file limit as it was at start
// (see raiseOpenFileLimit()); /dev/null as standard input, output and error and no other
// descriptor; every signal at its default action, except SIGHUP and SIGINT when this process was
// started with them ignored; the signal mask this process was started with.
//
// Children are collected by their own pid only, never with waitpid(-1), which would take
// the status that another waiter is after. All functions are safe to call from many
// threads at once.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/sys.hpp"

namespace process {

// Records which of SIGHUP and SIGINT are ignored and the signal mask, for the programs
// launched later. Call first thing in main, before any thread exists; until it is
// called, launches use an empty mask and reset every signal.
void recordStartupSignalState();

// Leaves the variable `name` out of the environment of every program launched later,
// while this process keeps it (the service manager's socket, which is for this process
// alone). Call first thing in main, before any thread exists.
void withholdVariable(std::string name);

// Tells the service manager that started this process how it stands, in its
// notification protocol ("READY=1", "STOPPING=1"), through libsystemd's sd_notify. Does
// nothing when $NOTIFY_SOCKET is unset; a message that can't be sent is dropped, as
// nothing could be done about it. Blocks no longer than one datagram send.
void notifyServiceManager(const char* state);

// Raises this process's soft limit on open files to its hard limit (a server started
// with the usual soft limit of 1024 would refuse clients long before the hard limit),
// and records the limit it had, which launched programs get back. Call first thing in
// main, before any thread exists. Where the limit can't be raised, nothing changes.
void raiseOpenFileLimit();

// The file to execute for `name`. A name holding "/" is returned as it is. Otherwise
// each entry of PATH (an empty one standing for ".") is joined with the name and cleaned
// as text, and the first candidate that exists, is no directory and may be executed
// ends the search. Failures:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
//   exec: no command                              (an empty name)
sys::Result<std::string> resolve(const std::string& name);

// The absolute path of the file that a launch of `name` would execute, found as
// resolve() finds it; for a name holding "/" only when that file exists, is no directory
// and may be executed, as a candidate on PATH must. A relative result is joined to the
// working directory and cleaned as text. Nothing when a launch would fail to find it.
// Blocking (stat calls).
std::optional<std::string> locate(const std::string& name);

// Resolves `name` and launches it with `args` after argv[0]; returns once the program
// runs or has failed to (the calling thread waits that long, as for a vfork), with its
// pid. The caller must collect the child (start() and
// run() do). Failures: those of resolve(), "open /dev/null: DESCRIPTION",
// "fork/exec PATH: DESCRIPTION" (the child of a failed exec is already collected).
sys::Result<pid_t> launch(const std::string& name, const std::vector<std::string>& args);

// The coroutines below watch the child through a pidfd on the calling coroutine's
// executor, whose io_context must be run by one thread (as each server loop is), or,
// where no pidfd can be had, look at it on a timer of that executor.

// Launches and returns at once; the child is collected in the background when it ends.
// At most 16 such children are watched through a pidfd at once, whatever their number;
// the others are looked at on a timer, at least once a second, so that starts are
// bounded by the process limit and not by descriptors, and none stays a zombie longer.
boost::asio::awaitable<sys::Error> start(sys::HandOver<std::string> name,
                                         sys::HandOver<std::vector<std::string>> args);

// Launches and waits for the end; success only for a normal exit with status 0.
// Failures: those of launch(), the text of exitText(), "wait: DESCRIPTION".
boost::asio::awaitable<sys::Error> run(sys::HandOver<std::string> name,
                                       sys::HandOver<std::vector<std::string>> args);

// The pids of the programs start() launched that have not been collected yet, in
// ascending order. A pid is listed from the moment start() has launched it until its
// end is collected, and the collection drops it under the same lock, so a pid listed
// is never one that the system has meanwhile handed to another process.
std::vector<pid_t> uncollectedStarts();

// How a child ended, from waitid's si_code and si_status: "" for exit status 0,
// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string exitText(int code, int status);

}  // namespace process
