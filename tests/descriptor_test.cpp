// SPDX-License-Identifier: MIT
// How the program treats the descriptors it is given and shares with other
// processes: the rest of the input stays for the next reader, non-blocking
// descriptors are waited on without changing what the others see, and a
// long input costs no memory.

#include "case_name.hpp"
#include "child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

enum class Kind { file, pipe, stream_socket, seqpacket_socket, datagram_socket, pty_master };

// The two ends of a channel of `kind` (not a file): the program reads from
// `reader`, the test writes to `writer`.
struct Channel {
	Descriptor reader;
	Descriptor writer;
};

Channel make_channel(Kind kind)
{
	if (kind == Kind::pipe) {
		Pipe pipe = make_pipe();
		return {std::move(pipe.read_end), std::move(pipe.write_end)};
	}
	if (kind == Kind::pty_master) {
		// What is written to the terminal comes out of its master, with
		// each line end turned into CR LF.
		Terminal terminal = open_terminal();
		return {std::move(terminal.master), std::move(terminal.slave)};
	}
	const int type = kind == Kind::stream_socket      ? SOCK_STREAM
			 : kind == Kind::seqpacket_socket ? SOCK_SEQPACKET
							  : SOCK_DGRAM;
	int ends[2];
	if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == -1)
		throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
	return {Descriptor(ends[0]), Descriptor(ends[1])};
}

struct HandOffCase {
	const char* name;
	Kind kind;
	std::vector<std::string> writes; // one message each on a message socket
	std::vector<const char*> numbers; // one run for each
	const char* rest;                 // what the next reader gets after them
};

void PrintTo(const HandOffCase& c, std::ostream* os)
{
	*os << c.name;
}

// Everything `fd` holds now, without waiting: to its end, or until a
// datagram socket, which has no end, is empty.
std::string everything_left(int fd)
{
	std::string got;
	char buffer[4096];
	pollfd ready{fd, POLLIN, 0};
	while (poll(&ready, 1, 0) == 1) {
		const ssize_t n = read(fd, buffer, sizeof buffer);
		if (n <= 0)
			break;
		got.append(buffer, static_cast<std::size_t>(n));
	}
	return got;
}

class HandOff : public testing::TestWithParam<HandOffCase> {};

// Runs in turn on one descriptor each take one number, as in
// `seq 3 | { doubler; doubler; doubler; }`, and leave the rest to whoever
// reads next. A file is rewound to just after the number; from a byte
// stream the character that ended the number is taken too; a message
// socket's messages are taken whole, as many as the number needs.
TEST_P(HandOff, EachRunTakesOneNumberAndLeavesTheRest)
{
	const HandOffCase& c = GetParam();
	Channel channel;
	if (c.kind == Kind::file) {
		std::string contents;
		for (const auto& write : c.writes)
			contents += write;
		channel.reader = temporary_file(contents);
	} else {
		channel = make_channel(c.kind);
		for (const auto& write : c.writes)
			ASSERT_TRUE(write_all(channel.writer.get(), write));
		// The end of the input; a datagram socket has none, and a
		// terminal's master would lose what it holds.
		if (c.kind != Kind::datagram_socket && c.kind != Kind::pty_master)
			channel.writer.reset();
	}

	ChildProcess::Options options;
	options.input_fd = channel.reader.get();
	for (const char* number : c.numbers) {
		const auto run = run_doubler("", options);
		EXPECT_EQ(run.out, std::string(prompt) + result_line(number, std::to_string(2 * std::stoi(number))));
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(describe_status(run.status), "exited with status 0");
	}
	EXPECT_EQ(everything_left(channel.reader.get()), c.rest);
}

const HandOffCase hand_off_cases[] = {
	{"File", Kind::file, {"5\n6\n7 rest"}, {"5", "6", "7"}, " rest"},
	{"Pipe", Kind::pipe, {"5\n6\n7 rest"}, {"5", "6", "7"}, "rest"},
	{"Socket", Kind::stream_socket, {"5\n6\n7 rest"}, {"5", "6", "7"}, "rest"},
	// A pty master is a terminal, but what comes out of it is what was
	// written to the terminal, not typed lines: a byte stream.
	{"PtyMaster", Kind::pty_master, {"5\n6\n7 rest"}, {"5", "6", "7"}, "rest"},
	{"SeqpacketSocket", Kind::seqpacket_socket, {"21\n", "34\n"}, {"21"}, "34\n"},
	{"DatagramSocket", Kind::datagram_socket, {"21\n", "34\n"}, {"21"}, "34\n"},
	// A number ends only at a character that cannot go on it.
	{"NumberAcrossTwoMessages", Kind::seqpacket_socket, {"5", "7\n", "9\n"}, {"57"}, "9\n"},
	{"MessageLongerThanAPage", Kind::datagram_socket, {std::string(5000, ' ') + "7\n", "9\n"}, {"7"}, "9\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandOff, testing::ValuesIn(hand_off_cases), CaseName());

struct NonBlockingInputCase {
	const char* name;
	Kind kind;
	// Whether the program can wait on a description of its own. Where it
	// cannot, it clears O_NONBLOCK on the shared one while it runs and
	// puts it back as it exits.
	bool own_description;
};

void PrintTo(const NonBlockingInputCase& c, std::ostream* os)
{
	*os << c.name;
}

// A run whose standard input was left non-blocking by an earlier program,
// its reading end shared with the test, once it has shown its prompt.
class NonBlockingInput : public testing::TestWithParam<NonBlockingInputCase> {
protected:
	void SetUp() override
	{
		set_nonblocking(input.reader.get());
		ChildProcess::Options options;
		options.input_fd = input.reader.get();
		child.emplace(options);
		ASSERT_EQ(child->read_output(prompt.size(), child_timeout), prompt);
	}

	Channel input = make_channel(GetParam().kind);
	std::optional<ChildProcess> child;
};

// Without waiting, the read would report "no data yet" at once.
TEST_P(NonBlockingInput, IsWaitedOnAndHandedBackNonBlocking)
{
	write_all(input.writer.get(), "2");
	pause(300ms);
	EXPECT_TRUE(child->running()) << "did not wait for the rest of the number";
	EXPECT_EQ(is_nonblocking(input.reader.get()), GetParam().own_description)
		<< "O_NONBLOCK of the shared description while the program waits";
	write_all(input.writer.get(), "1\n");
	input.writer.reset();

	const auto run = child->finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(input.reader.get())) << "O_NONBLOCK not as it was after exit";
}

// A signal can end the program at any moment, with no chance to put back
// what it changed: where it has a description of its own, the shared one
// is as it was; where it has not, the change stays.
TEST_P(NonBlockingInput, KilledWhileWaiting)
{
	ASSERT_TRUE(child->running());
	ASSERT_EQ(kill(child->pid(), SIGKILL), 0) << std::strerror(errno);
	child->wait_for_exit();
	EXPECT_EQ(is_nonblocking(input.reader.get()), GetParam().own_description)
		<< "O_NONBLOCK of the shared description after a killed run";
}

const NonBlockingInputCase non_blocking_input_cases[] = {
	{"Pipe", Kind::pipe, true},
	{"StreamSocket", Kind::stream_socket, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, NonBlockingInput, testing::ValuesIn(non_blocking_input_cases), CaseName());

// Fills `fd`, a non-blocking pipe, and returns how many bytes it took.
std::size_t fill(int fd)
{
	const std::string block(4096, '.');
	std::size_t filled = 0;
	for (;;) {
		const ssize_t put = write(fd, block.data(), block.size());
		if (put <= 0) {
			EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
			return filled;
		}
		filled += static_cast<std::size_t>(put);
	}
}

// Likewise a non-blocking standard output that is full: the program waits
// for room instead of failing the write.
TEST(NonBlockingOutput, FullPipeIsWaitedOnAndHandedBackNonBlocking)
{
	Pipe output = make_pipe();
	set_nonblocking(output.write_end.get());
	const std::size_t filled = fill(output.write_end.get());

	ChildProcess::Options options;
	options.output_fd = output.write_end.get();
	ChildProcess child(options);
	child.write_input("21\n");
	pause(300ms);
	EXPECT_TRUE(child.running()) << "did not wait for room in standard output";
	EXPECT_TRUE(is_nonblocking(output.write_end.get())) << "O_NONBLOCK cleared under the parent";

	EXPECT_EQ(read_from(output.read_end.get(), filled).size(), filled);
	const auto run = child.finish();
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(output.write_end.get())) << "O_NONBLOCK not as it was after exit";
	output.write_end.reset();
	EXPECT_EQ(read_from(output.read_end.get()), std::string(prompt) + result_line("21", "42"));
}

// Two runs share one non-blocking standard output. The first finishes
// while the second still waits for input; then the pipe fills up again.
// Whatever the first did to the shared description at its exit must not
// make the second's result fail with EAGAIN.
TEST(NonBlockingOutput, TwoRunsOnOneFullPipeBothWait)
{
	Pipe output = make_pipe();
	set_nonblocking(output.write_end.get());
	std::size_t filled = fill(output.write_end.get());

	ChildProcess::Options options;
	options.output_fd = output.write_end.get();
	ChildProcess first(options);
	ChildProcess second(options);
	first.write_input("21\n");
	pause(300ms);
	ASSERT_TRUE(first.running()) << "did not wait for room in standard output";
	ASSERT_TRUE(second.running()) << "did not wait for room in standard output";

	// Drained while both wait to write their prompts: the first then
	// writes its result and exits, the second waits for its input.
	std::string drained = read_from(output.read_end.get(), filled + 2 * prompt.size() + result_line("21", "42").size());
	first.wait_for_exit();
	const auto first_run = first.finish();
	EXPECT_EQ(first_run.err, "");
	EXPECT_EQ(describe_status(first_run.status), "exited with status 0");

	filled = fill(output.write_end.get());
	second.write_input("34\n");
	pause(300ms);
	EXPECT_TRUE(second.running()) << "did not wait for room in standard output";
	drained += read_from(output.read_end.get(), filled);
	const auto second_run = second.finish();
	EXPECT_EQ(second_run.err, "");
	EXPECT_EQ(describe_status(second_run.status), "exited with status 0");
	output.write_end.reset();
	drained += read_from(output.read_end.get());

	// Filler, two prompts and two result lines, each written whole.
	drained.erase(std::remove(drained.begin(), drained.end(), '.'), drained.end());
	for (const std::string& piece : {std::string(prompt), std::string(prompt), result_line("21", "42"), result_line("34", "68")}) {
		const auto at = drained.find(piece);
		ASSERT_NE(at, std::string::npos) << "missing: " << piece;
		drained.erase(at, piece.size());
	}
	EXPECT_EQ(drained, "") << "more than two prompts and two result lines";
}

// Standard output a pty master left non-blocking, as a terminal emulator
// might hand it on. Opening it again would make a new terminal, so the
// program must not wait on such a description of its own: the result
// reaches the terminal the master belongs to.
TEST(NonBlockingOutput, PtyMasterIsWaitedOnAndTheResultReachesItsTerminal)
{
	Terminal terminal = open_terminal();
	termios mode;
	ASSERT_EQ(tcgetattr(terminal.slave.get(), &mode), 0) << std::strerror(errno);
	cfmakeraw(&mode);
	ASSERT_EQ(tcsetattr(terminal.slave.get(), TCSANOW, &mode), 0) << std::strerror(errno);
	set_nonblocking(terminal.master.get());

	ChildProcess::Options options;
	options.output_fd = terminal.master.get();
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(terminal.master.get())) << "O_NONBLOCK not as it was after exit";
	const std::string expected = std::string(prompt) + result_line("21", "42");
	EXPECT_EQ(read_from(terminal.slave.get(), expected.size()), expected);
}

// O_NONBLOCK means nothing to a file, so a file's description, shared with
// the parent, is never changed, not even for a while.
TEST(NonBlockingOutput, FileIsLeftAlone)
{
	Descriptor file = temporary_file("");
	set_nonblocking(file.get());
	ChildProcess::Options options;
	options.output_fd = file.get();
	ChildProcess child(options);

	// The prompt in the file: the program is past its set-up and waits for
	// its input.
	const auto deadline = std::chrono::steady_clock::now() + time_limit(child_timeout);
	struct stat written {};
	while (fstat(file.get(), &written) == 0 && written.st_size < static_cast<off_t>(prompt.size()) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(written.st_size, static_cast<off_t>(prompt.size())) << "no prompt in the file";
	EXPECT_TRUE(child.running());
	EXPECT_TRUE(is_nonblocking(file.get())) << "O_NONBLOCK cleared while the program waits";

	ASSERT_EQ(kill(child.pid(), SIGKILL), 0) << std::strerror(errno);
	child.wait_for_exit();
	EXPECT_TRUE(is_nonblocking(file.get())) << "O_NONBLOCK not as it was after a killed run";
}

// A named FIFO whose reader has gone, left non-blocking: a write fails
// with EPIPE whether it would block or not, so the program has nothing to
// wait for, and SIGPIPE ends it with the shared description as it was.
TEST(NonBlockingOutput, FifoWithNoReaderIsLeftAlone)
{
	std::string folder = temporary_name_template();
	ASSERT_NE(mkdtemp(folder.data()), nullptr) << std::strerror(errno);
	const std::string fifo = folder + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
	Descriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	Descriptor writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	unlink(fifo.c_str());
	rmdir(folder.c_str());
	ASSERT_NE(writer.get(), -1) << std::strerror(errno);
	reader.reset();

	ChildProcess::Options options;
	options.output_fd = writer.get();
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(describe_status(run.status), "killed by signal " + std::to_string(SIGPIPE));
	EXPECT_TRUE(is_nonblocking(writer.get())) << "O_NONBLOCK left cleared";
}

// Standard error, like standard output, may be left non-blocking and be
// full: the diagnostic waits for room and arrives whole.
TEST(NonBlockingOutput, FullStandardErrorIsWaitedOn)
{
	Pipe error = make_pipe();
	set_nonblocking(error.write_end.get());
	const std::size_t filled = fill(error.write_end.get());
	Descriptor input = temporary_file("21\n");

	ChildProcess::Options options;
	options.input_fd = input.get();
	options.output = ChildProcess::Output::dev_full;
	options.error_fd = error.write_end.get();
	ChildProcess child(options);
	pause(500ms);
	EXPECT_TRUE(child.running()) << "did not wait for room in standard error";

	EXPECT_EQ(read_from(error.read_end.get(), filled).size(), filled);
	const auto run = child.finish();
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
	error.write_end.reset();
	EXPECT_EQ(read_from(error.read_end.get()), "doubler: write error: No space left on device\n");
}

// The resident memory of a running child, from /proc; 0 where there is
// none. smaps_rollup walks the page tables, so it is exact, where VmHWM in
// /proc/PID/status comes from per-CPU counters that can be off by hundreds
// of KiB. The program frees nothing before it waits, so while it waits this
// is also its peak.
long resident_kib(pid_t pid)
{
	std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
	std::string line;
	while (std::getline(rollup, line))
		if (line.rfind("Rss:", 0) == 0)
			return std::stol(line.substr(4));
	return 0;
}

// Starts the program, gives it `blanks` blanks and no number, and returns
// its memory once it has taken them all and waits for more.
long memory_kib_after_blanks(std::size_t blanks)
{
	ChildProcess child({});
	child.write_input(std::string(blanks, ' '));
	const auto deadline = std::chrono::steady_clock::now() + time_limit(child_timeout);
	while (child.input_unread() != 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	pause(50ms);
	const long memory = resident_kib(child.pid());
	const auto run = child.finish("21\n");
	EXPECT_EQ(run.out, std::string(prompt) + result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	return memory;
}

// A pipe is read a byte at a time; a megabyte of blanks before the number
// must be skipped without being held.
TEST(PipeInput, LongRunOfBlanksTakesNoMemory)
{
	const long few = memory_kib_after_blanks(1);
	const long many = memory_kib_after_blanks(1 << 20);
	if (few == 0)
		GTEST_SKIP() << "no /proc/PID/smaps_rollup here";
	EXPECT_LT(many, few + 256) << "memory grew with the input: " << few << " KiB after one blank, "
				   << many << " KiB after 1 MiB of them";
}

} // namespace
