// SPDX-License-Identifier: MIT
// Running the program under test as a real child process, talked to through
// pipes or through a pseudo-terminal.
#pragma once

#include "machine.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct Terminal;

// The program under test: the one this build made, or the one the build
// was pointed at (DOUBLER_TEST_PROGRAM, an installed doubler, say).
inline constexpr const char* doubler_path = DOUBLER_PATH;

// Whether it is the one this build made, which was linked and hardened as
// this build was configured (DOUBLER_STATIC_PIE, DOUBLER_NO_<NAME>).
inline constexpr bool program_built_here = DOUBLER_BUILT_HERE;

// A run of the program. Failures of the harness itself throw
// std::runtime_error, which GoogleTest reports as a failed test.
class ChildProcess {
public:
	enum class Output {
		pipe,     // a pipe read by the test
		dev_full, // /dev/full: every write fails with ENOSPC
		closed,   // file descriptor 1 closed
	};

	struct Options {
		std::vector<std::string> args; // after argv[0]
		// When set: the program is run by this command line, its path and
		// arguments after it (a tracer, say); the first word is a path.
		std::vector<std::string> run_under;
		// When set: the program's whole environment; unset, it inherits ours.
		std::optional<std::vector<std::string>> env;
		Output output = Output::pipe;
		bool input_closed = false; // file descriptor 0 closed (not with terminal)
		// When set: the caller's descriptors as standard input (also with
		// terminal), output and error.
		int input_fd = -1;
		int output_fd = -1;
		int error_fd = -1;
		bool sigpipe_ignored = false; // start with SIGPIPE ignored, as some parents do
		// In a session of its own, with no controlling terminal unless
		// `terminal` gives it one.
		bool own_session = false;
		// Standard input, output and error on a pseudo-terminal, which is
		// the program's controlling terminal, in a session of its own:
		// `terminal_pair` where the caller opened it (the harness takes it
		// over), else a new one.
		bool terminal = false;
		Terminal* terminal_pair = nullptr;
		// When set: called with the program's side of that terminal before
		// the program starts, to set its mode or flags.
		std::function<void(int)> terminal_setup;
		// Keep a descriptor of the terminal's own side open after the child
		// exits, for terminal_side(); finish() closes it.
		bool keep_terminal = false;
		// When set: the child's address space is limited to this many
		// bytes (RLIMIT_AS), from before exec.
		std::size_t address_space_limit = 0;
		// Run as root, the program still meets file permissions: it starts
		// without the capabilities that override them (CAP_DAC_OVERRIDE,
		// CAP_DAC_READ_SEARCH, CAP_FOWNER), as any other user does.
		bool honour_file_modes = false;
		// When set: run in the child just before the program starts, its
		// descriptors in place; a throw makes the child exit with 126.
		std::function<void()> before_exec;
	};

	struct Outcome {
		std::string out; // standard output (on a terminal: everything the terminal showed)
		std::string err; // standard error
		int status = 0;  // as waitpid reports it
	};

	// Throws std::logic_error for options a terminal would leave unused:
	// with `terminal`, any `output` but a pipe, output_fd, error_fd or
	// input_closed.
	explicit ChildProcess(const Options& options);
	~ChildProcess();
	ChildProcess(const ChildProcess&) = delete;
	ChildProcess& operator=(const ChildProcess&) = delete;

	// Standard output as it arrives: returns once `count` bytes came, the
	// output ended, or `timeout` passed.
	std::string read_output(std::size_t count, std::chrono::milliseconds timeout);

	// Writes all of `bytes`, or as much as the child takes before it stops
	// reading.
	void write_input(std::string_view bytes);

	// Drops the reading end of standard output, as a reader that went away.
	void close_output();

	// "running" while the child has not exited; then how it ended, as
	// describe_status says.
	std::string state();

	// Bytes written to standard input that the child has not read yet.
	std::size_t input_unread();

	enum class Call { read, write };

	// Whether the program, past exec (and not under run_under), sleeps now
	// in `call` on descriptor `fd` or a copy of it, as /proc/PID/syscall
	// shows: for waiting until it is blocked there. Under an emulator the
	// call's number there is the host's, so only the descriptor is
	// compared; where the kernel shows no calls, only that the program
	// sleeps.
	bool sleeps_in(Call call, int fd);

	pid_t pid() const { return pid_; }

	// Waits for the child to exit, without reading its output; throws once
	// `timeout` has passed.
	void wait_for_exit(std::chrono::milliseconds timeout = child_timeout);

	// With keep_terminal: the program's side of the terminal, for looking
	// at its flags and its input queue once the program has gone.
	int terminal_side() const { return terminal_side_; }

	// Writes `input`, ends standard input (on a terminal it stays open),
	// collects the rest of both outputs and waits for the child to exit.
	Outcome finish(std::string_view input = {});

private:
	void pump(std::string_view input, std::chrono::milliseconds timeout);
	bool reap(int flags);
	static void close_fd(int& fd);

	pid_t pid_ = -1;
	int input_ = -1;
	int output_ = -1;
	int error_ = -1;
	int terminal_side_ = -1;
	bool terminal_ = false;
	std::optional<int> status_;
	std::string out_;
	std::string err_;
};

// Runs the program with `input` on standard input and waits for it.
ChildProcess::Outcome run_doubler(std::string_view input,
				  const ChildProcess::Options& options = {});

// "exited with status N" or "killed by signal N", for comparing in tests.
std::string describe_status(int status);

// A run's standard output, standard error and status, for a failure message.
std::string describe_run(const ChildProcess::Outcome& run);

// The program run under strace with `arguments` (which calls to trace, say),
// its trace written to a file of its own: `command` is for
// ChildProcess::Options::run_under, empty where strace cannot trace the
// program here, and then `why_not` says why. The file goes with it.
class StraceLog {
public:
	explicit StraceLog(const std::vector<std::string>& arguments);
	~StraceLog();
	StraceLog(const StraceLog&) = delete;
	StraceLog& operator=(const StraceLog&) = delete;

	// What strace has written so far.
	std::string trace() const;

	std::vector<std::string> command;
	std::string why_not;

private:
	std::string path_;
	int fd_ = -1;
};
