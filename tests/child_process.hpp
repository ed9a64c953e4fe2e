// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// The program under test, as built next to the tests.
inline constexpr const char* doubler_path = DOUBLER_PATH;

// Generous, so that a slow or instrumented build still passes; a hang fails
// the test instead of blocking the run.
inline constexpr std::chrono::milliseconds child_timeout{10000};

// Every time limit and pause of the suite, `nominal` scaled by the
// environment variable DOUBLER_TEST_TIME_SCALE (a number above 0 and up to
// 1000, 1 when unset), for slow machines and emulators. The harness's functions below
// scale the durations they are given themselves.
std::chrono::milliseconds time_limit(std::chrono::milliseconds nominal);

// Sleeps for `nominal`, scaled: time for the child to do what it should not.
void pause(std::chrono::milliseconds nominal);

// AddressSanitizer reserves far more address space than any limit a test
// sets for the program.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

// Throws std::runtime_error saying that `call` failed, and why (errno): how
// the harness and the tests report a failure of their own.
[[noreturn]] void throw_errno(const std::string& call);

// An owned file descriptor, closed when it goes.
class Descriptor {
public:
	explicit Descriptor(int fd = -1) : fd_(fd) {}
	~Descriptor() { reset(); }
	Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
	Descriptor& operator=(Descriptor&& other) noexcept
	{
		reset(other.release());
		return *this;
	}
	int get() const { return fd_; }
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1);

private:
	int fd_;
};

// A close-on-exec pipe, so that a child is given only the end it is meant to have.
struct Pipe {
	Descriptor read_end;
	Descriptor write_end;
};
Pipe make_pipe();

// A pseudo-terminal: the master, and the slave (the terminal a program
// uses), both close-on-exec, neither made anyone's controlling terminal.
struct Terminal {
	Descriptor master;
	Descriptor slave;
};
Terminal open_terminal();

// Changes the mode of `terminal` with `change`, at once.
void change_mode(int terminal, const std::function<void(termios&)>& change);

// A run of the program as a real child process, talked to through pipes or
// through a pseudo-terminal. Failures of the harness itself throw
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
		std::optional<std::vector<std::string>> env; // whole environment; unset inherits ours
		Output output = Output::pipe;
		bool input_closed = false;    // file descriptor 0 closed (not with terminal)
		int input_fd = -1;            // when set: the caller's descriptor as standard input (also with terminal)
		int output_fd = -1;           // when set: the caller's descriptor as standard output
		int error_fd = -1;            // when set: the caller's descriptor as standard error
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

	// True while the child has not exited.
	bool running();

	// Bytes written to standard input that the child has not read yet.
	std::size_t input_unread();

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
	void pump(std::string_view input, std::chrono::steady_clock::time_point deadline);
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


// Writes all of `bytes` to `fd`, waiting while a non-blocking one is full;
// false if the reader went away first.
bool write_all(int fd, std::string_view bytes);

// "`call`: " and why it failed (errno), as a reason to give.
std::string errno_text(const std::string& call);

// Moves the calling process into a mount namespace of its own, whose mounts
// no other process sees (which needs root); throws, saying why, if it could
// not.
void enter_mount_namespace();

// Runs `open_them` in a forked child and hands back the descriptors it put
// in `fds` there, for what only another process can open: another session's
// /dev/tty, a file in a mount namespace of its own. `open_them` returns ""
// or why it could not open them; that reason comes back in `failure`.
struct FromChild {
	std::vector<Descriptor> fds;
	std::string failure;
};
FromChild descriptors_from_child(const std::function<std::string(std::vector<int>& fds)>& open_them);

// Sets O_NONBLOCK on `fd`'s open file description.
void set_nonblocking(int fd);

// Whether `fd`'s open file description has O_NONBLOCK set.
bool is_nonblocking(int fd);

// Reads from `fd` until `count` bytes came or the input ended.
std::string read_from(int fd, std::size_t count = static_cast<std::size_t>(-1));

// A name in TMPDIR (else /tmp) for mkstemp or mkdtemp to fill in.
std::string temporary_name_template();

// A new empty folder in TMPDIR (else /tmp), for the caller to remove.
std::string temporary_folder();

// An unlinked, close-on-exec temporary file holding `contents`, at offset 0.
Descriptor temporary_file(std::string_view contents);

// Runs the program with `input` on standard input and waits for it.
ChildProcess::Outcome run_doubler(std::string_view input, const ChildProcess::Options& options = {});

// What the program writes: the prompt, with no line end, then the result
// line. Over a pipe, the whole standard output is the two together.
inline constexpr std::string_view prompt = "Enter a number: ";

inline std::string result_line(std::string_view number, std::string_view doubled)
{
	return "Value " + std::string(number) + " multiplied by 2 is " + std::string(doubled) + "\n";
}

// The line on standard error that a failed read or write gives, with the
// system's text for `error`.
std::string read_error(int error);
std::string write_error(int error);

// Whether the program runs as itself, not inside an emulator that
// binfmt_misc starts for it (qemu-user), which takes a limit set on the
// process for its own and keeps the program's system calls from it.
bool program_runs_natively();

// The command line that runs the program under strace with `arguments`
// (strace's own, -f -qq and the like), for ChildProcess::Options::run_under,
// where strace can trace the program here; where it cannot, empty, and
// `why_not` says why.
std::vector<std::string> strace_command(const std::vector<std::string>& arguments, std::string& why_not);

// "exited with status N" or "killed by signal N", for comparing in tests.
std::string describe_status(int status);
