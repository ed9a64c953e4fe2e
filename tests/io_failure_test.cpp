// SPDX-License-Identifier: MIT
// Standard input or output failing: the failure is reported on standard
// error with its cause, no result is made up, a prompt that cannot be shown
// stops the run before anything is read, and the exit status is 1.

#include "case_name.hpp"
#include "child_process.hpp"
#include "descriptors.hpp"
#include "machine.hpp"
#include "program_texts.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

enum class Source {
	file,      // a file holding "21\n34\n"
	closed,    // file descriptor 0 closed
	directory, // "/" opened for reading: every read fails with EISDIR
	// The test's /proc/self/mem at offset 0, where nothing is mapped: reads
	// fail with EIO.
	io_error,
	reset, // a TCP connection on loopback whose peer sent "21" and reset it: ECONNRESET
};

// The client end of a TCP connection on loopback whose other end sent
// `sent` and then reset the connection (SO_LINGER of 0 at close).
Descriptor reset_connection(std::string_view sent)
{
	const Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof address;
	if (listener.get() == -1 ||
	    bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) == -1 ||
	    listen(listener.get(), 1) == -1 ||
	    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) == -1)
		throw_errno("a loopback listener");
	Descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (client.get() == -1 ||
	    connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) == -1)
		throw_errno("connect");
	const Descriptor server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
	const linger reset{1, 0};
	if (server.get() == -1 || !write_all(server.get(), sent) ||
	    setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == -1)
		throw_errno("the loopback connection's other end");
	return client;
}

// What the run reports on standard error, with its cause.
enum class Reported { read_error, write_error };

struct FailureCase {
	const char* name;
	Source source;
	ChildProcess::Output sink;
	Reported reported;
	int error; // the cause, an errno value
};

class FailingStream : public testing::TestWithParam<FailureCase> {};

// A library preloaded into a dynamically linked program (LD_PRELOAD, as
// faketime and fakeroot do, or /etc/ld.so.preload) may open a file before
// main, and the lowest free descriptor it gets is the one a test closed.
// A program this build did not make may be dynamically linked.
std::string preload_in_the_way()
{
	if (DOUBLER_STATIC_PIE && program_built_here)
		return "";
	const char* const preload = std::getenv("LD_PRELOAD");
	if (preload != nullptr && *preload != '\0')
		return std::string("LD_PRELOAD=") + preload;
	std::ifstream global("/etc/ld.so.preload");
	std::string first;
	if (global >> first)
		return "/etc/ld.so.preload";
	return "";
}

TEST_P(FailingStream, IsReportedWithItsCauseAndFailsTheRun)
{
	const FailureCase& c = GetParam();
	if (c.source == Source::closed || c.sink == ChildProcess::Output::closed) {
		const std::string preload = preload_in_the_way();
		if (!preload.empty())
			GTEST_SKIP() << "a closed descriptor cannot be tested with " << preload
				     << ": the preloaded library may open a file on it before main";
	}
	ChildProcess::Options options;
	options.output = c.sink;
	Descriptor input;
	if (c.source == Source::closed)
		options.input_closed = true;
	else if (c.source == Source::directory)
		input.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	else if (c.source == Source::io_error)
		input.reset(open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
	else if (c.source == Source::reset)
		input = reset_connection("21");
	else
		input = temporary_file("21\n34\n");
	if (c.source != Source::closed) {
		ASSERT_NE(input.get(), -1) << std::strerror(errno);
		options.input_fd = input.get();
	}
	const auto run = run_doubler("", options);

	EXPECT_EQ(run.err,
		  c.reported == Reported::read_error ? read_error(c.error) : write_error(c.error));
	if (c.sink == ChildProcess::Output::pipe) {
		EXPECT_EQ(run.out, prompt) << "a failed read must not print a result";
	}
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
	// A prompt that cannot be shown asks for nothing: the input is left
	// whole for the next reader.
	if (c.source == Source::file) {
		EXPECT_EQ(lseek(input.get(), 0, SEEK_CUR), 0)
			<< "input was read after the prompt failed";
	}
}

const FailureCase failure_cases[] = {
	{"ReadFromDirectory", Source::directory, ChildProcess::Output::pipe, Reported::read_error,
	 EISDIR},
	// EIO, as from a failing disk, is no end of the input.
	{"InputOutputError", Source::io_error, ChildProcess::Output::pipe, Reported::read_error,
	 EIO},
	// A reset is no end of the input, though poll reports POLLHUP with it.
	{"ConnectionReset", Source::reset, ChildProcess::Output::pipe, Reported::read_error,
	 ECONNRESET},
	{"ReadFromClosedInput", Source::closed, ChildProcess::Output::pipe, Reported::read_error,
	 EBADF},
	{"PromptToFullDevice", Source::file, ChildProcess::Output::dev_full, Reported::write_error,
	 ENOSPC},
	{"PromptToClosedOutput", Source::file, ChildProcess::Output::closed, Reported::write_error,
	 EBADF},
	{"FailedPromptStopsBeforeAFailingRead", Source::directory, ChildProcess::Output::dev_full,
	 Reported::write_error, ENOSPC},
	{"BothClosed", Source::closed, ChildProcess::Output::closed, Reported::write_error, EBADF},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailingStream, testing::ValuesIn(failure_cases), CaseName());

// 16 MiB of zeros before the number, under a 16 MiB address-space limit.
// libstdc++ reads the zeros without keeping them and gives the result
// line. libc++ keeps every digit while it reads the number, so its
// allocation fails: that must be a read error, never a result for a number
// that was not read. (qemu-user ignores a guest's RLIMIT_AS, which would
// starve the emulator itself; the cross builds use libstdc++.)
TEST(ReadFailure, LongRunOfZerosUnderAMemoryLimit)
{
	if (address_sanitizer)
		GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit "
				"this test sets";
	Descriptor input = temporary_file(std::string(std::size_t{16} << 20, '0') + "21\n");
	ChildProcess::Options options;
	options.input_fd = input.get();
	options.address_space_limit = std::size_t{16} << 20;
	const auto run = run_doubler("", options);

#ifdef _LIBCPP_VERSION
	EXPECT_EQ(run.out, prompt) << "a failed read must not print a result";
	EXPECT_EQ(run.err, read_error(ENOMEM));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
#else
	EXPECT_EQ(run.out, std::string(prompt) + result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
#endif
}

// A stream socket left non-blocking, its reading end for standard input
// and shared with the test: the program clears O_NONBLOCK on it while it
// runs, and must put it back.
struct SharedSocket {
	Descriptor input;
	Descriptor writer;
};

SharedSocket shared_socket()
{
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1)
		throw_errno("socketpair");
	set_nonblocking(ends[0]);
	return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// When the reader goes: before the prompt, or after it, before the result line.
enum class Moment { before_the_prompt, after_the_prompt };

// SIGPIPE as the program's parent leaves it.
enum class Sigpipe { default_action, ignored, blocked };

// Standard input: a file before the prompt, to show what was read, else a
// pipe; or a non-blocking stream socket shared with the test, whose
// O_NONBLOCK the program clears while it runs.
enum class Input { file_or_pipe, shared_socket };

// How the run ends: killed by SIGPIPE, saying nothing, or with exit status
// 1 and the broken pipe reported.
enum class Ends { by_sigpipe, with_broken_pipe };

// Whose reader is gone: standard output's pipe's; a sequenced-packet
// socket's peer, where a write fails with EPIPE but raises no SIGPIPE; the
// peer of a non-blocking stream socket shared with the test, whose
// O_NONBLOCK the program clears while it runs; or the peer of such a
// socket on standard error, standard output /dev/full to give it an error
// to write.
enum class Gone { pipe, seqpacket_peer, shared_socket_peer, error_shared_socket_peer };

// Run as any process, or as the first process of a PID namespace of its
// own, which a signal it does not handle never ends (a container's command).
enum class Pid { any, first_of_its_namespace };

struct ReaderGoneCase {
	const char* name;
	Moment moment;
	Sigpipe sigpipe;
	Input input;
	Ends ends;
	Gone output = Gone::pipe;
	Pid pid = Pid::any;
};

// The command line that runs a program as the first process of a PID
// namespace of its own; empty, and `why_not` says why, where none can be had.
std::vector<std::string> pid_namespace_command(std::string& why_not)
{
	const char* const command = "/usr/bin/unshare";
	if (access(command, X_OK) == -1) {
		why_not = errno_text(command);
		return {};
	}
	why_not = failure_in_child([] {
		if (unshare(CLONE_NEWPID) == -1)
			throw_errno("unshare CLONE_NEWPID");
	});
	if (!why_not.empty())
		return {};
	return {command, "--pid", "--fork"};
}

class ReaderGone : public testing::TestWithParam<ReaderGoneCase> {};

const std::string sigpipe_status = "killed by signal " + std::to_string(SIGPIPE);
const std::string broken_pipe = write_error(EPIPE);

// Standard output a pipe whose reader has gone, before the prompt or after
// it, or a socket whose peer has, or standard error such a socket: the
// program is ended by SIGPIPE as any command is, or, with SIGPIPE ignored or
// blocked, reports the broken pipe. A prompt that cannot be shown stops the
// run before anything is read. A shared description it changed is put back
// first, however it ends.
TEST_P(ReaderGone, EndsTheRun)
{
	const ReaderGoneCase& c = GetParam();
	ChildProcess::Options options;
	options.sigpipe_ignored = c.sigpipe == Sigpipe::ignored;
	if (c.sigpipe == Sigpipe::blocked)
		options.before_exec = [] {
			sigset_t sigpipe;
			sigemptyset(&sigpipe);
			sigaddset(&sigpipe, SIGPIPE);
			if (sigprocmask(SIG_BLOCK, &sigpipe, nullptr) == -1)
				throw_errno("sigprocmask");
		};
	// Before the prompt: the reader is gone before the program starts, and
	// its input is a file or the shared socket, to show what was read. After
	// it: the number comes only once the reader has gone.
	Descriptor input = temporary_file("21\n34\n");
	SharedSocket socket = shared_socket();
	const bool before_the_prompt = c.moment == Moment::before_the_prompt;
	const bool shared_input = c.input == Input::shared_socket;
	if (shared_input)
		options.input_fd = socket.input.get();
	if (c.pid == Pid::first_of_its_namespace) {
		if (!program_runs_natively())
			GTEST_SKIP()
				<< "the program runs inside an emulator here, which would be the "
				   "namespace's first process instead";
		std::string why_not;
		options.run_under = pid_namespace_command(why_not);
		if (options.run_under.empty())
			GTEST_SKIP() << "no PID namespace of its own here: " << why_not;
	}
	Pipe output = make_pipe();
	Descriptor socket_output;
	if (before_the_prompt) {
		if (!shared_input)
			options.input_fd = input.get();
		output.read_end.reset();
		options.output_fd = output.write_end.get();
	}
	const bool shared_output =
		c.output == Gone::shared_socket_peer || c.output == Gone::error_shared_socket_peer;
	if (c.output != Gone::pipe) {
		int pair[2];
		ASSERT_EQ(socketpair(AF_UNIX,
				     (shared_output ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC,
				     0, pair),
			  0)
			<< std::strerror(errno);
		socket_output.reset(pair[0]);
		close(pair[1]);
		if (shared_output)
			set_nonblocking(socket_output.get());
		options.output_fd = socket_output.get();
	}
	if (c.output == Gone::error_shared_socket_peer) {
		options.output_fd = -1;
		options.output = ChildProcess::Output::dev_full;
		options.error_fd = socket_output.get();
	}
	ChildProcess child(options);
	if (!before_the_prompt) {
		ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
		child.close_output();
	}
	if (shared_input) {
		ASSERT_TRUE(write_all(socket.writer.get(), "21\n34\n"));
		child.wait_for_exit();
	}
	const auto run = child.finish(before_the_prompt || shared_input ? "" : "21\n");

	EXPECT_EQ(run.err, c.ends == Ends::by_sigpipe ? "" : broken_pipe);
	EXPECT_EQ(describe_status(run.status),
		  c.ends == Ends::by_sigpipe ? sigpipe_status : "exited with status 1");
	if (before_the_prompt && !shared_input) {
		EXPECT_EQ(lseek(input.get(), 0, SEEK_CUR), 0)
			<< "input was read after the prompt failed";
	}
	if (shared_input) {
		EXPECT_TRUE(is_nonblocking(socket.input.get()))
			<< "O_NONBLOCK, set before the run, cleared after it";
	}
	if (shared_output) {
		EXPECT_TRUE(is_nonblocking(socket_output.get()))
			<< "O_NONBLOCK of the output socket, set before the run, cleared after it";
	}
	if (before_the_prompt && shared_input) {
		socket.writer.reset();
		EXPECT_EQ(read_from(socket.input.get()), "21\n34\n")
			<< "input was read after the prompt failed";
	}
}

const ReaderGoneCase reader_gone_cases[] = {
	{"BeforeThePrompt", Moment::before_the_prompt, Sigpipe::default_action, Input::file_or_pipe,
	 Ends::by_sigpipe},
	{"BeforeThePromptWithSigpipeIgnored", Moment::before_the_prompt, Sigpipe::ignored,
	 Input::file_or_pipe, Ends::with_broken_pipe},
	{"AfterThePrompt", Moment::after_the_prompt, Sigpipe::default_action, Input::file_or_pipe,
	 Ends::by_sigpipe},
	{"AfterThePromptWithSigpipeIgnored", Moment::after_the_prompt, Sigpipe::ignored,
	 Input::file_or_pipe, Ends::with_broken_pipe},
	{"AfterThePromptWithSigpipeBlocked", Moment::after_the_prompt, Sigpipe::blocked,
	 Input::file_or_pipe, Ends::with_broken_pipe},
	{"BeforeThePromptFromASharedSocket", Moment::before_the_prompt, Sigpipe::default_action,
	 Input::shared_socket, Ends::by_sigpipe},
	{"BeforeThePromptFromASharedSocketWithSigpipeIgnored", Moment::before_the_prompt,
	 Sigpipe::ignored, Input::shared_socket, Ends::with_broken_pipe},
	{"AfterThePromptFromASharedSocket", Moment::after_the_prompt, Sigpipe::default_action,
	 Input::shared_socket, Ends::by_sigpipe},
	{"AfterThePromptFromASharedSocketWithSigpipeIgnored", Moment::after_the_prompt,
	 Sigpipe::ignored, Input::shared_socket, Ends::with_broken_pipe},
	{"AfterThePromptFromASharedSocketWithSigpipeBlocked", Moment::after_the_prompt,
	 Sigpipe::blocked, Input::shared_socket, Ends::with_broken_pipe},
	{"AsTheFirstOfAPidNamespaceFromASharedSocket", Moment::before_the_prompt,
	 Sigpipe::default_action, Input::shared_socket, Ends::with_broken_pipe, Gone::pipe,
	 Pid::first_of_its_namespace},
	{"SeqpacketPeerClosed", Moment::before_the_prompt, Sigpipe::default_action,
	 Input::file_or_pipe, Ends::with_broken_pipe, Gone::seqpacket_peer},
	{"SeqpacketPeerClosedFromASharedSocket", Moment::before_the_prompt, Sigpipe::default_action,
	 Input::shared_socket, Ends::with_broken_pipe, Gone::seqpacket_peer},
	// The program changed the output's description: SIGPIPE is held until
	// it is put back.
	{"SharedSocketPeerClosed", Moment::before_the_prompt, Sigpipe::default_action,
	 Input::file_or_pipe, Ends::by_sigpipe, Gone::shared_socket_peer},
	{"SharedSocketPeerClosedOnStandardError", Moment::before_the_prompt,
	 Sigpipe::default_action, Input::file_or_pipe, Ends::by_sigpipe,
	 Gone::error_shared_socket_peer},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReaderGone, testing::ValuesIn(reader_gone_cases), CaseName());

enum class Waiting { for_the_number, for_room_to_write };

struct SigpipeFromElsewhereCase {
	const char* name;
	Waiting waiting;
	Input input; // as for ReaderGone
};

class SigpipeFromElsewhere : public testing::TestWithParam<SigpipeFromElsewhereCase> {};

// A SIGPIPE sent from elsewhere (kill -PIPE, timeout -s PIPE) ends the run
// at once, as it ends any command, whether the program waits for its
// number or for room to write; only one its own write raises is held.
TEST_P(SigpipeFromElsewhere, EndsTheRunAtOnce)
{
	const SigpipeFromElsewhereCase& c = GetParam();
	ChildProcess::Options options;
	SharedSocket socket = shared_socket();
	if (c.input == Input::shared_socket)
		options.input_fd = socket.input.get();
	Pipe output = make_pipe();
	if (c.waiting == Waiting::for_room_to_write) {
		set_nonblocking(output.write_end.get());
		fill_until_full(output.write_end.get());
		// Full, and blocking for the program.
		const int flags = fcntl(output.write_end.get(), F_GETFL);
		ASSERT_NE(fcntl(output.write_end.get(), F_SETFL, flags & ~O_NONBLOCK), -1)
			<< std::strerror(errno);
		options.output_fd = output.write_end.get();
	}
	ChildProcess child(options);
	if (c.waiting == Waiting::for_the_number) {
		ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	}
	// Blocked in its read or write, so past exec too, where SIGPIPE, which
	// the test ignores, is the default again.
	const bool blocked = wait_until([&] {
		return c.waiting == Waiting::for_the_number
			       ? child.sleeps_in(ChildProcess::Call::read, STDIN_FILENO)
			       : child.sleeps_in(ChildProcess::Call::write, STDOUT_FILENO);
	});
	ASSERT_TRUE(blocked) << "should be waiting; the child is " << child.state();
	ASSERT_EQ(kill(child.pid(), SIGPIPE), 0) << std::strerror(errno);
	EXPECT_NO_THROW(child.wait_for_exit(1000ms)) << "still waiting after SIGPIPE";
	const auto run = child.finish();
	EXPECT_EQ(describe_status(run.status), sigpipe_status);
	EXPECT_EQ(run.err, "");
}

const SigpipeFromElsewhereCase sigpipe_from_elsewhere_cases[] = {
	{"WhileWaitingForTheNumber", Waiting::for_the_number, Input::file_or_pipe},
	{"WhileWaitingForTheNumberFromASharedSocket", Waiting::for_the_number,
	 Input::shared_socket},
	{"WhileWaitingForRoomToWrite", Waiting::for_room_to_write, Input::file_or_pipe},
};

INSTANTIATE_TEST_SUITE_P(Cases, SigpipeFromElsewhere,
			 testing::ValuesIn(sigpipe_from_elsewhere_cases), CaseName());

} // namespace
