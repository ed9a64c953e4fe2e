#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// The program under test, as built next to the tests.
inline constexpr const char* doubler_path = DOUBLER_PATH;

// Generous, so that a slow or instrumented build still passes; a hang fails
// the test instead of blocking the run.
inline constexpr std::chrono::milliseconds child_timeout{10000};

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
		std::optional<std::vector<std::string>> env; // whole environment; unset inherits ours
		Output output = Output::pipe;
		bool input_closed = false;    // file descriptor 0 closed (not with terminal)
		bool sigpipe_ignored = false; // start with SIGPIPE ignored, as some parents do
		bool terminal = false;        // standard input, output and error on one pseudo-terminal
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

	// Writes all of `bytes`, or as much as the child takes before it exits.
	void write_input(std::string_view bytes);

	// Drops the reading end of standard output, as a reader that went away.
	void close_output();

	// True while the child has not exited.
	bool running();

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
	bool terminal_ = false;
	std::optional<int> status_;
	std::string out_;
	std::string err_;
};

// Runs the program with `input` on standard input and waits for it.
ChildProcess::Outcome run_doubler(std::string_view input, const ChildProcess::Options& options = {});

// What the program writes: the prompt, with no line end, then the result
// line. Over a pipe, the whole standard output is the two together.
inline constexpr std::string_view prompt = "Enter a number: ";

inline std::string result_line(std::string_view number, std::string_view doubled)
{
	return "Value " + std::string(number) + " multiplied by 2 is " + std::string(doubled) + "\n";
}

// "exited with status N" or "killed by signal N", for comparing in tests.
std::string describe_status(int status);
