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
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

enum class Kind { file, pipe, stream_socket, seqpacket_socket, datagram_socket, pty_master, fifo_with_64_bit_inode };

// The two ends of a channel of `kind` (not a file): the program reads from
// `reader`, the test writes to `writer`. Where this machine cannot make
// one, `unavailable` says why.
struct Channel {
	Descriptor reader;
	Descriptor writer;
	std::string unavailable;
};

// A FIFO whose inode number needs 64 bits: one in the lower layer of an
// overlay with xino=on, whose inode numbers then carry the layer in their
// high bits. A 32-bit program's fstat fails on it unless it asks for 64-bit
// inode numbers. Made in a mount namespace of its own (which needs root),
// on two tmpfs; its two ends outlive that namespace. The reader is blocking.
Channel fifo_with_64_bit_inode()
{
	const std::string folder = temporary_folder();
	FromChild opened = descriptors_from_child([&folder](std::vector<int>& fds) -> std::string {
		enter_mount_namespace();
		const std::string lower = folder + "/lower";
		const std::string upper_fs = folder + "/upper-fs";
		const std::string merged = folder + "/merged";
		if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") == -1 || mkdir(lower.c_str(), 0700) == -1 ||
		    mkdir(upper_fs.c_str(), 0700) == -1 || mkdir(merged.c_str(), 0700) == -1 ||
		    mkfifo((lower + "/fifo").c_str(), 0600) == -1 ||
		    mount("tmpfs", upper_fs.c_str(), "tmpfs", 0, "mode=0700") == -1 ||
		    mkdir((upper_fs + "/upper").c_str(), 0700) == -1 || mkdir((upper_fs + "/work").c_str(), 0700) == -1)
			return errno_text("the overlay's layers on tmpfs");
		const std::string layers = "lowerdir=" + lower + ",upperdir=" + upper_fs + "/upper,workdir=" + upper_fs +
					   "/work,xino=on";
		if (mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) == -1)
			return errno_text("mount -t overlay -o xino=on");
		const std::string fifo = merged + "/fifo";
		const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
		if (reader == -1 || writer == -1 || fcntl(reader, F_SETFL, 0) == -1)
			return errno_text("open the FIFO in the overlay");
		fds = {reader, writer};
		return "";
	});
	rmdir(folder.c_str());
	Channel channel;
	if (!opened.failure.empty()) {
		channel.unavailable = "no FIFO with a 64-bit inode number here: " + opened.failure;
		return channel;
	}
	channel.reader = std::move(opened.fds.at(0));
	channel.writer = std::move(opened.fds.at(1));
	struct stat fifo {};
	if (fstat(channel.reader.get(), &fifo) == -1)
		throw_errno("fstat");
	if (fifo.st_ino <= 0xffffffffU)
		channel.unavailable = "the overlay gave its FIFO the 32-bit inode number " + std::to_string(fifo.st_ino);
	return channel;
}

Channel make_channel(Kind kind)
{
	if (kind == Kind::pipe) {
		Pipe pipe = make_pipe();
		return {std::move(pipe.read_end), std::move(pipe.write_end), ""};
	}
	if (kind == Kind::pty_master) {
		// What is written to the terminal comes out of its master, with
		// each line end turned into CR LF.
		Terminal terminal = open_terminal();
		return {std::move(terminal.master), std::move(terminal.slave), ""};
	}
	if (kind == Kind::fifo_with_64_bit_inode)
		return fifo_with_64_bit_inode();
	const int type = kind == Kind::stream_socket      ? SOCK_STREAM
			 : kind == Kind::seqpacket_socket ? SOCK_SEQPACKET
							  : SOCK_DGRAM;
	int ends[2];
	if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == -1)
		throw_errno("socketpair");
	return {Descriptor(ends[0]), Descriptor(ends[1]), ""};
}

struct HandOffCase {
	const char* name;
	Kind kind;
	std::vector<std::string> writes; // one message each on a message socket
	std::vector<const char*> numbers; // one run for each
	const char* rest;                 // what the next reader gets after them
	// Whether the writer is closed after the writes: the end of the input
	// (a datagram socket has none), or for a pty master its terminal gone.
	bool writer_closed = true;
};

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
		if (!channel.unavailable.empty())
			GTEST_SKIP() << channel.unavailable;
		for (const auto& write : c.writes)
			ASSERT_TRUE(write_all(channel.writer.get(), write));
		if (c.writer_closed)
			channel.writer.reset();
	}

	ChildProcess::Options options;
	options.input_fd = channel.reader.get();
	for (const char* number : c.numbers) {
		const auto run = run_doubler("", options);
		// Twice the number, wrapped into 32 bits.
		long long doubled = (2 * std::stoll(number)) & 0xffffffffLL;
		if (doubled > 0x7fffffffLL)
			doubled -= 0x100000000LL;
		EXPECT_EQ(run.out, std::string(prompt) + result_line(number, std::to_string(doubled)));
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
	{"PtyMaster", Kind::pty_master, {"5\n6\n7 rest"}, {"5", "6", "7"}, "rest", false},
	// Its terminal closed, the master reports a hang-up (POLLHUP) while it
	// still holds what was written: a number read whole before it is no
	// read error.
	{"PtyMasterOfAClosedTerminal", Kind::pty_master, {"21 rest"}, {"21"}, "rest"},
	// There, reads fail with EIO once all is read: the end of the input.
	{"PtyMasterOfAClosedTerminalAtTheNumber", Kind::pty_master, {"21"}, {"21"}, ""},
	{"PtyMasterOfAClosedTerminalThatWroteNothing", Kind::pty_master, {}, {"0"}, ""},
	// The end of a number too large for 32 bits, or for strtoll, which
	// libc++ reads it with and which leaves ERANGE in errno.
	{"PtyMasterOfAClosedTerminalAtALongNumber", Kind::pty_master, {"99999999999999999999"}, {"2147483647"}, ""},
	{"SeqpacketSocket", Kind::seqpacket_socket, {"21\n", "34\n"}, {"21"}, "34\n"},
	{"DatagramSocket", Kind::datagram_socket, {"21\n", "34\n"}, {"21"}, "34\n", false},
	// A number ends only at a character that cannot go on it.
	{"NumberAcrossTwoMessages", Kind::seqpacket_socket, {"5", "7\n", "9\n"}, {"57"}, "9\n"},
	{"MessageLongerThanAPage", Kind::datagram_socket, {std::string(5000, ' ') + "7\n", "9\n"}, {"7"}, "9\n", false},
	{"LargestMessage", Kind::datagram_socket, {std::string(65534, ' ') + "7\n", "9\n"}, {"7"}, "9\n", false},
	// A 32-bit program that cannot fstat its input cannot tell it is a FIFO.
	{"FifoWithA64BitInode", Kind::fifo_with_64_bit_inode, {"5\n6\n7 rest"}, {"5", "6", "7"}, "rest"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandOff, testing::ValuesIn(hand_off_cases), CaseName());

// Runs the program with its input from a socket of `kind` holding the
// messages "12345 rest\n" and "next", its address space limited to `limit`
// bytes, and glibc's malloc taking from the system no more than each request
// needs, so that no slack at the top of the heap serves a later one; what
// the program left of the messages is `left`.
ChildProcess::Outcome run_from_socket(Kind kind, std::size_t limit, std::string& left)
{
	Channel channel = make_channel(kind);
	EXPECT_TRUE(write_all(channel.writer.get(), "12345 rest\n"));
	EXPECT_TRUE(write_all(channel.writer.get(), "next"));
	ChildProcess::Options options;
	options.input_fd = channel.reader.get();
	options.address_space_limit = limit;
	options.env = std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.top_pad=0"};
	auto run = run_doubler("", options);
	left = everything_left(channel.reader.get());
	return run;
}

// A datagram or sequenced-packet socket is read through a buffer that holds
// a whole message. Where that buffer cannot be had, the messages cannot be
// read right: that is a read error, before anything is read. From the least
// address space that a run from a stream socket, which needs no such
// buffer, gets through with, each limit up to 256 KiB more either leaves no
// room for the buffer or gives the right result; some must leave none.
TEST(MessageSocket, NoBufferForItsMessagesIsAReadError)
{
#if !defined(__GLIBC__)
	GTEST_SKIP() << "the limits are found with glibc's malloc tunables";
#endif
	if (address_sanitizer)
		GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limits this test sets";
	if (!program_runs_natively())
		GTEST_SKIP() << "the program runs inside an emulator here, whose own memory a limit would bind";
	std::string left;
	const auto gets_through = [&left](std::size_t limit) {
		const auto run = run_from_socket(Kind::stream_socket, limit, left);
		return run.out == std::string(prompt) + result_line("12345", "24690") &&
		       describe_status(run.status) == "exited with status 0";
	};
	std::size_t too_little = 0;
	std::size_t enough = std::size_t{256} << 20;
	ASSERT_TRUE(gets_through(enough)) << "a run from a stream socket fails under " << (enough >> 20) << " MiB";
	while (enough - too_little > 4096) {
		const std::size_t limit = (too_little + enough) / 2 / 4096 * 4096;
		(gets_through(limit) ? enough : too_little) = limit;
	}

	const std::string no_memory = std::string("doubler: read error: ") + std::strerror(ENOMEM) + "\n";
	bool buffer_ever_missing = false;
	// A few pages over, as the stack's start moves from run to run.
	for (std::size_t limit = enough + 8192; limit < enough + (std::size_t{256} << 10); limit += 4096) {
		const auto run = run_from_socket(Kind::datagram_socket, limit, left);
		if (run.err.empty()) {
			EXPECT_EQ(run.out, std::string(prompt) + result_line("12345", "24690")) << limit << " bytes";
			EXPECT_EQ(describe_status(run.status), "exited with status 0") << limit << " bytes";
			EXPECT_EQ(left, "next") << limit << " bytes";
		} else {
			buffer_ever_missing = true;
			EXPECT_EQ(run.out, "") << limit << " bytes";
			EXPECT_EQ(run.err, no_memory) << limit << " bytes";
			EXPECT_EQ(describe_status(run.status), "exited with status 1") << limit << " bytes";
			EXPECT_EQ(left, "12345 rest\nnext") << limit << " bytes: messages were read";
		}
	}
	EXPECT_TRUE(buffer_ever_missing) << "no limit from " << enough << " bytes on left the buffer out";
}

struct NonBlockingInputCase {
	const char* name;
	Kind kind;
	// Whether the program can wait on a description of its own. Where it
	// cannot, it clears O_NONBLOCK on the shared one while it runs and
	// puts it back as it exits.
	bool own_description;
	// Mode 000: the program may not open it again, as with another user's
	// pipe.
	bool closed_to_others = false;
};

// A run whose standard input was left non-blocking by an earlier program,
// its reading end shared with the test, once it has shown its prompt.
class NonBlockingInput : public testing::TestWithParam<NonBlockingInputCase> {
protected:
	void SetUp() override
	{
		if (!input.unavailable.empty())
			GTEST_SKIP() << input.unavailable;
		set_nonblocking(input.reader.get());
		ChildProcess::Options options;
		if (GetParam().closed_to_others) {
			if (fchmod(input.reader.get(), 0) == -1)
				throw_errno("fchmod");
			options.honour_file_modes = true;
		}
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
	// Opening it again fails for another reason than a FIFO's missing
	// reader: the program waits all the same.
	{"PipeClosedToOthers", Kind::pipe, false, true},
	{"FifoWithA64BitInode", Kind::fifo_with_64_bit_inode, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NonBlockingInput, testing::ValuesIn(non_blocking_input_cases), CaseName());

// /proc where it is not the system's (a chroot's own, say) may have a FIFO
// of its own at self/fd/0: the program must not wait on that one instead of
// the pipe it was given. The test needs a mount namespace for the program,
// where such a /proc is bound over the system's.
TEST(ProcOfItsOwn, AnotherFifoThereIsNotReadInstead)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "binding another /proc over the system's, for the program alone, needs root";
	if (address_sanitizer || !program_runs_natively())
		GTEST_SKIP() << "AddressSanitizer and emulators read the system's /proc themselves";
	// Root in a chroot whose / is no mount point (sbuild's) has no mount
	// namespace of its own to make private: a child tries first.
	const FromChild tried = descriptors_from_child([](std::vector<int>& fds) {
		enter_mount_namespace();
		fds = {open("/", O_PATH | O_CLOEXEC)};
		return std::string();
	});
	if (!tried.failure.empty())
		GTEST_SKIP() << "no mount namespace of its own for the program here: " << tried.failure;
	const std::string proc = temporary_folder();
	const std::string decoy = proc + "/self/fd/0";
	ASSERT_EQ(mkdir((proc + "/self").c_str(), 0755), 0) << std::strerror(errno);
	ASSERT_EQ(mkdir((proc + "/self/fd").c_str(), 0755), 0) << std::strerror(errno);
	ASSERT_EQ(mkfifo(decoy.c_str(), 0600), 0) << std::strerror(errno);

	Pipe input = make_pipe();
	set_nonblocking(input.read_end.get());
	ChildProcess::Options options;
	options.input_fd = input.read_end.get();
	options.before_exec = [&proc] {
		enter_mount_namespace();
		if (mount(proc.c_str(), "/proc", nullptr, MS_BIND, nullptr) == -1)
			throw_errno("mount --bind " + proc + " /proc");
	};
	ChildProcess child(options);
	ASSERT_TRUE(write_all(input.write_end.get(), "21\n"));
	input.write_end.reset();
	const auto run = child.finish();
	unlink(decoy.c_str());
	rmdir((proc + "/self/fd").c_str());
	rmdir((proc + "/self").c_str());
	rmdir(proc.c_str());
	EXPECT_EQ(run.out, std::string(prompt) + result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(input.read_end.get())) << "O_NONBLOCK not as it was after exit";
}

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

struct FullOutputCase {
	const char* name;
	int fd; // standard output or standard error
	Kind kind;
	bool own_description; // as for NonBlockingInput
};

class FullOutput : public testing::TestWithParam<FullOutputCase> {};

// Likewise a non-blocking standard output or standard error that is full:
// the program waits for room instead of failing the write, and what it
// writes arrives whole. Standard error gets the write error of standard
// output on /dev/full.
TEST_P(FullOutput, IsWaitedOnAndHandedBackNonBlocking)
{
	const FullOutputCase& c = GetParam();
	Channel channel = make_channel(c.kind);
	// The program writes to the far end; the test reads the near one.
	Descriptor& near = channel.reader;
	Descriptor& far = channel.writer;
	set_nonblocking(far.get());
	const std::size_t filled = fill(far.get());

	ChildProcess::Options options;
	Descriptor input = temporary_file("21\n");
	options.input_fd = input.get();
	if (c.fd == STDOUT_FILENO) {
		options.output_fd = far.get();
	} else {
		options.output = ChildProcess::Output::dev_full;
		options.error_fd = far.get();
	}
	ChildProcess child(options);
	pause(300ms);
	EXPECT_TRUE(child.running()) << "did not wait for room";
	EXPECT_EQ(is_nonblocking(far.get()), c.own_description)
		<< "O_NONBLOCK of the shared description while the program waits";

	EXPECT_EQ(read_from(near.get(), filled).size(), filled);
	const auto run = child.finish();
	EXPECT_TRUE(is_nonblocking(far.get())) << "O_NONBLOCK not as it was after exit";
	far.reset();
	if (c.fd == STDOUT_FILENO) {
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(describe_status(run.status), "exited with status 0");
		EXPECT_EQ(read_from(near.get()), std::string(prompt) + result_line("21", "42"));
	} else {
		EXPECT_EQ(describe_status(run.status), "exited with status 1");
		EXPECT_EQ(read_from(near.get()), "doubler: write error: No space left on device\n");
	}
}

const FullOutputCase full_output_cases[] = {
	{"StandardOutputPipe", STDOUT_FILENO, Kind::pipe, true},
	{"StandardOutputStreamSocket", STDOUT_FILENO, Kind::stream_socket, false},
	{"StandardErrorPipe", STDERR_FILENO, Kind::pipe, true},
	{"StandardErrorStreamSocket", STDERR_FILENO, Kind::stream_socket, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FullOutput, testing::ValuesIn(full_output_cases), CaseName());

// A description the program has no reason to change keeps its flags: a
// `>>` standard output, say, stays appending for whoever writes next.
TEST(GivenDescription, AppendingOutputStaysAppending)
{
	Descriptor file = temporary_file("earlier\n");
	const int flags = fcntl(file.get(), F_GETFL);
	ASSERT_NE(flags, -1) << std::strerror(errno);
	ASSERT_NE(fcntl(file.get(), F_SETFL, flags | O_APPEND), -1) << std::strerror(errno);
	ChildProcess::Options options;
	options.output_fd = file.get();
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_EQ(fcntl(file.get(), F_GETFL), flags | O_APPEND) << "the flags of standard output changed";
	ASSERT_NE(lseek(file.get(), 0, SEEK_SET), -1) << std::strerror(errno);
	EXPECT_EQ(read_from(file.get()), "earlier\n" + std::string(prompt) + result_line("21", "42"));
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
	change_mode(terminal.slave.get(), [](termios& mode) { cfmakeraw(&mode); });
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

struct ReaderGoneCase {
	const char* name;
	// Mode 000: the program may not open it again, as with another user's
	// FIFO.
	bool closed_to_others;
};

class FifoWithNoReader : public testing::TestWithParam<ReaderGoneCase> {};

// A named FIFO whose reader has gone, left non-blocking: a write fails
// with EPIPE whether it would block or not, so the program has nothing to
// wait for, and SIGPIPE ends it with the shared description as it was,
// however an open of its own would have failed.
TEST_P(FifoWithNoReader, IsLeftAlone)
{
	const std::string folder = temporary_folder();
	const std::string fifo = folder + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
	Descriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	Descriptor writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	ChildProcess::Options options;
	if (GetParam().closed_to_others) {
		ASSERT_EQ(chmod(fifo.c_str(), 0), 0) << std::strerror(errno);
		options.honour_file_modes = true;
	}
	unlink(fifo.c_str());
	rmdir(folder.c_str());
	ASSERT_NE(writer.get(), -1) << std::strerror(errno);
	reader.reset();

	options.output_fd = writer.get();
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(describe_status(run.status), "killed by signal " + std::to_string(SIGPIPE));
	EXPECT_TRUE(is_nonblocking(writer.get())) << "O_NONBLOCK left cleared";
}

const ReaderGoneCase reader_gone_cases[] = {
	{"OpenedAgainAsAnyOther", false},
	{"ClosedToOthers", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FifoWithNoReader, testing::ValuesIn(reader_gone_cases), CaseName());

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
