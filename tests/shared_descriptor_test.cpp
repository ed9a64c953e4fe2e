// SPDX-License-Identifier: MIT
// How the program treats the descriptors it is given and shares with other
// processes: the rest of the input stays for the next reader, non-blocking
// descriptors are waited on without changing what the others see, and a
// long input costs no memory.

#include "case_name.hpp"
#include "child_process.hpp"
#include "descriptors.hpp"
#include "machine.hpp"
#include "program_texts.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

enum class Kind {
	file,
	pipe,
	packet_pipe, // pipe2 with O_DIRECT: each write a packet
	stream_socket,
	seqpacket_socket,
	datagram_socket,
	udp_with_queued_error,
	pty_master,
	fifo_with_64_bit_inode,
};

// The two ends of a channel of `kind` (not a file): the program reads from
// `reader`, the test writes to `writer`. Where this machine cannot make
// one, `unavailable` says why.
struct Channel {
	Descriptor reader;
	Descriptor writer;
	std::string unavailable;
};

// Bytes that `fd` holds for its reader.
std::size_t unread(int fd)
{
	int count = 0;
	if (ioctl(fd, FIONREAD, &count) == -1)
		throw_errno("ioctl FIONREAD");
	return static_cast<std::size_t>(count);
}

// Whether the program can wait on a description of its own. Where it
// cannot, it clears O_NONBLOCK on the shared one while it runs and puts it
// back as it exits.
enum class Description { own, shared };

// The mode of the descriptor's file: as made; 000, so that the program may
// not open it again, as with another user's; or 0666 with the file another
// user's, so that it may open it but not set O_NOATIME on a description of
// its own, which only the owner may. Those two run the program without the
// capabilities that would override them, as root would have them.
enum class Mode { as_made, closed_to_others, another_users };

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
		if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") == -1 ||
		    mkdir(lower.c_str(), 0700) == -1 || mkdir(upper_fs.c_str(), 0700) == -1 ||
		    mkdir(merged.c_str(), 0700) == -1 ||
		    mkfifo((lower + "/fifo").c_str(), 0600) == -1 ||
		    mount("tmpfs", upper_fs.c_str(), "tmpfs", 0, "mode=0700") == -1 ||
		    mkdir((upper_fs + "/upper").c_str(), 0700) == -1 ||
		    mkdir((upper_fs + "/work").c_str(), 0700) == -1)
			return errno_text("the overlay's layers on tmpfs");
		const std::string layers = "lowerdir=" + lower + ",upperdir=" + upper_fs +
					   "/upper,workdir=" + upper_fs + "/work,xino=on";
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
		channel.unavailable = "the overlay gave its FIFO the 32-bit inode number " +
				      std::to_string(fifo.st_ino);
	return channel;
}

// A UDP socket on loopback, connected to a port where nothing listened when
// it first sent there: with IP_RECVERR the ICMP error that came back stays
// queued, and poll reports POLLERR while it is there, but reads are not
// failed by it. The writer is then bound to that port and connected back.
Channel udp_with_queued_error()
{
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof address;
	Descriptor writer(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	// A free port, given up again until the error has come from it.
	if (writer.get() == -1 ||
	    bind(writer.get(), reinterpret_cast<sockaddr*>(&address), size) == -1 ||
	    getsockname(writer.get(), reinterpret_cast<sockaddr*>(&address), &size) == -1)
		throw_errno("a UDP port on loopback");
	writer.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	Descriptor reader(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	const int on = 1;
	if (reader.get() == -1 ||
	    setsockopt(reader.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == -1 ||
	    connect(reader.get(), reinterpret_cast<sockaddr*>(&address), size) == -1 ||
	    send(reader.get(), "x", 1, 0) != 1)
		throw_errno("a UDP socket sending to a closed port");
	pollfd error{reader.get(), 0, 0};
	if (poll(&error, 1, static_cast<int>(time_limit(5000ms).count())) != 1 ||
	    (error.revents & POLLERR) == 0)
		return {Descriptor(), Descriptor(),
			"no ICMP error came back to a UDP socket on loopback"};
	// The pending error alone would fail the next read; the queued one stays.
	int pending = 0;
	socklen_t pending_size = sizeof pending;
	getsockopt(reader.get(), SOL_SOCKET, SO_ERROR, &pending, &pending_size);
	sockaddr_in reader_address{};
	socklen_t reader_size = sizeof reader_address;
	if (writer.get() == -1 ||
	    bind(writer.get(), reinterpret_cast<sockaddr*>(&address), size) == -1 ||
	    getsockname(reader.get(), reinterpret_cast<sockaddr*>(&reader_address), &reader_size) ==
		    -1 ||
	    connect(writer.get(), reinterpret_cast<sockaddr*>(&reader_address), reader_size) == -1)
		throw_errno("the UDP socket's writer");
	if (poll(&error, 1, 0) != 1 || (error.revents & POLLERR) == 0)
		return {Descriptor(), Descriptor(), "the queued ICMP error left no POLLERR"};
	return {std::move(reader), std::move(writer), ""};
}

Channel make_channel(Kind kind)
{
	if (kind == Kind::pipe) {
		Pipe ends = make_pipe();
		return {std::move(ends.read_end), std::move(ends.write_end), ""};
	}
	if (kind == Kind::packet_pipe) {
		int ends[2];
		if (pipe2(ends, O_DIRECT | O_CLOEXEC) == -1)
			throw_errno("pipe2 O_DIRECT");
		return {Descriptor(ends[0]), Descriptor(ends[1]), ""};
	}
	if (kind == Kind::udp_with_queued_error)
		return udp_with_queued_error();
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

// The writer after the writes: closed, the end of the input (a datagram
// socket has none), or for a pty master its terminal gone; or left open.
enum class Writer { closed, left_open };

struct HandOffCase {
	const char* name;
	Kind kind;
	std::vector<std::string> writes;  // one message each on a message socket
	std::vector<const char*> numbers; // one run for each
	const char* rest;                 // what the next reader gets after them
	Writer writer = Writer::closed;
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
		for (const auto& chunk : c.writes)
			contents += chunk;
		channel.reader = temporary_file(contents);
	} else {
		channel = make_channel(c.kind);
		if (!channel.unavailable.empty())
			GTEST_SKIP() << channel.unavailable;
		for (const auto& chunk : c.writes)
			ASSERT_TRUE(write_all(channel.writer.get(), chunk))
				<< "the reader went away before all was written";
		if (c.writer == Writer::closed)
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
		EXPECT_EQ(run.out,
			  std::string(prompt) + result_line(number, std::to_string(doubled)));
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
	{"PtyMaster",
	 Kind::pty_master,
	 {"5\n6\n7 rest"},
	 {"5", "6", "7"},
	 "rest",
	 Writer::left_open},
	// Its terminal closed, the master reports a hang-up (POLLHUP) while it
	// still holds what was written: a number read whole before it is no
	// read error.
	{"PtyMasterOfAClosedTerminal", Kind::pty_master, {"21 rest"}, {"21"}, "rest"},
	// There, reads fail with EIO once all is read: the end of the input.
	{"PtyMasterOfAClosedTerminalAtTheNumber", Kind::pty_master, {"21"}, {"21"}, ""},
	{"PtyMasterOfAClosedTerminalThatWroteNothing", Kind::pty_master, {}, {"0"}, ""},
	// The end of a number too large for 32 bits, or for strtoll, which
	// libc++ reads it with and which leaves ERANGE in errno.
	{"PtyMasterOfAClosedTerminalAtALongNumber",
	 Kind::pty_master,
	 {"99999999999999999999"},
	 {"2147483647"},
	 ""},
	{"SeqpacketSocket", Kind::seqpacket_socket, {"21\n", "34\n"}, {"21"}, "34\n"},
	{"DatagramSocket",
	 Kind::datagram_socket,
	 {"21\n", "34\n"},
	 {"21"},
	 "34\n",
	 Writer::left_open},
	// A number ends only at a character that cannot go on it.
	{"NumberAcrossTwoMessages", Kind::seqpacket_socket, {"5", "7\n", "9\n"}, {"57"}, "9\n"},
	{"MessageLongerThanAPage",
	 Kind::datagram_socket,
	 {std::string(5000, ' ') + "7\n", "9\n"},
	 {"7"},
	 "9\n",
	 Writer::left_open},
	{"LargestMessage",
	 Kind::datagram_socket,
	 {std::string(65534, ' ') + "7\n", "9\n"},
	 {"7"},
	 "9\n",
	 Writer::left_open},
	// Cut after its first 64 KiB, as BUGS says: the number read from it
	// goes on into the next message.
	{"MessageLongerThanTheLargestIsCut",
	 Kind::datagram_socket,
	 {std::string(65535, ' ') + "78\n", "9\n"},
	 {"79"},
	 "",
	 Writer::left_open},
	// A 32-bit program that cannot fstat its input cannot tell it is a FIFO.
	{"FifoWithA64BitInode",
	 Kind::fifo_with_64_bit_inode,
	 {"5\n6\n7 rest"},
	 {"5", "6", "7"},
	 "rest"},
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
	EXPECT_TRUE(write_all(channel.writer.get(), "12345 rest\n"))
		<< "the reader went away before all was written";
	EXPECT_TRUE(write_all(channel.writer.get(), "next"))
		<< "the reader went away before all was written";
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
		GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limits "
				"this test sets";
	if (!program_runs_natively())
		GTEST_SKIP() << "the program runs inside an emulator here, whose own memory a "
				"limit would bind";
	const std::string result = std::string(prompt) + result_line("12345", "24690");
	std::string left;
	const auto right = [&result](const ChildProcess::Outcome& run) {
		return run.out == result && describe_status(run.status) == "exited with status 0";
	};
	const auto gets_through = [&](std::size_t limit) {
		return right(run_from_socket(Kind::stream_socket, limit, left));
	};
	std::size_t too_little = 0;
	std::size_t enough = std::size_t{256} << 20;
	const auto roomy = run_from_socket(Kind::stream_socket, enough, left);
	ASSERT_TRUE(right(roomy)) << "from a stream socket under " << (enough >> 20)
				  << " MiB, expected standard output "
				  << testing::PrintToString(result)
				  << " and exit status 0; the run gave " << describe_run(roomy);
	while (enough - too_little > 4096) {
		const std::size_t limit = (too_little + enough) / 2 / 4096 * 4096;
		(gets_through(limit) ? enough : too_little) = limit;
	}

	const std::string no_memory = read_error(ENOMEM);
	bool buffer_ever_missing = false;
	bool error_waited_for = false;
	// A few pages over, as the stack's start moves from run to run.
	for (std::size_t limit = enough + 8192; limit < enough + (std::size_t{256} << 10);
	     limit += 4096) {
		const auto run = run_from_socket(Kind::datagram_socket, limit, left);
		if (run.err.empty()) {
			EXPECT_EQ(run.out, result) << limit << " bytes";
			EXPECT_EQ(describe_status(run.status), "exited with status 0")
				<< limit << " bytes";
			EXPECT_EQ(left, "next") << limit << " bytes";
		} else {
			buffer_ever_missing = true;
			EXPECT_EQ(run.out, "") << limit << " bytes";
			EXPECT_EQ(run.err, no_memory) << limit << " bytes";
			EXPECT_EQ(describe_status(run.status), "exited with status 1")
				<< limit << " bytes";
			EXPECT_EQ(left, "12345 rest\nnext")
				<< limit << " bytes: messages were read";
		}
		if (buffer_ever_missing && !error_waited_for) {
			// The same limit with standard error a non-blocking pipe that
			// is full: the message waits for room, as every write does.
			error_waited_for = true;
			Pipe error = make_pipe();
			set_nonblocking(error.write_end.get());
			const std::string filler(fill_until_full(error.write_end.get()), '.');
			Channel channel = make_channel(Kind::datagram_socket);
			ASSERT_TRUE(write_all(channel.writer.get(), "12345 rest\n"));
			ChildProcess::Options options;
			options.input_fd = channel.reader.get();
			options.error_fd = error.write_end.get();
			options.address_space_limit = limit;
			options.env =
				std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.top_pad=0"};
			ChildProcess child(options);
			const bool waiting = wait_until([&child] {
				return child.sleeps_in(ChildProcess::Call::write, STDERR_FILENO);
			});
			EXPECT_TRUE(waiting)
				<< limit << " bytes: the message did not wait for room";
			error.write_end.reset();
			EXPECT_EQ(read_from(error.read_end.get()), filler + no_memory)
				<< limit << " bytes";
			const auto waited = child.finish();
			EXPECT_EQ(describe_status(waited.status), "exited with status 1")
				<< limit << " bytes";
		}
	}
	EXPECT_TRUE(buffer_ever_missing)
		<< "some limit from " << enough + 8192 << " bytes to 256 KiB more should leave no "
		<< "room for the buffer; every one gave the result";
}

struct NonBlockingInputCase {
	const char* name;
	Kind kind;
	Description description;
	Mode mode = Mode::as_made;
	// Flags set on the description before the run besides O_NONBLOCK,
	// which stay.
	int more_flags = 0;
};

// A run whose standard input was left non-blocking by an earlier program,
// its reading end shared with the test, once it has shown its prompt.
class NonBlockingInput : public testing::TestWithParam<NonBlockingInputCase> {
protected:
	void SetUp() override
	{
		if (!input.unavailable.empty())
			GTEST_SKIP() << input.unavailable;
		const NonBlockingInputCase& c = GetParam();
		const int reader = input.reader.get();
		const int flags = fcntl(reader, F_GETFL);
		if (flags == -1 || fcntl(reader, F_SETFL, flags | O_NONBLOCK | c.more_flags) == -1)
			throw_errno("fcntl F_SETFL");
		// With no owner, O_ASYNC sends no one SIGIO.
		if ((c.more_flags & O_ASYNC) != 0 && fcntl(reader, F_SETOWN, 0) == -1)
			throw_errno("fcntl F_SETOWN");
		ChildProcess::Options options;
		options.honour_file_modes = c.mode != Mode::as_made;
		if (c.mode == Mode::closed_to_others && fchmod(reader, 0) == -1)
			throw_errno("fchmod");
		if (c.mode == Mode::another_users) {
			const uid_t nobody = 65534;
			if (geteuid() != 0)
				GTEST_SKIP() << "only root can give the pipe to another user";
			if (fchmod(reader, 0666) == -1)
				throw_errno("fchmod");
			if (fchown(reader, nobody, nobody) == -1)
				GTEST_SKIP() << "the pipe cannot be given to user " << nobody
					     << " here: " << errno_text("fchown");
		}
		options.input_fd = reader;
		child.emplace(options);
		ASSERT_EQ(child->read_output(prompt.size(), child_timeout), prompt);
	}

	Channel input = make_channel(GetParam().kind);
	std::optional<ChildProcess> child;
};

// Without waiting, the read would report "no data yet" at once.
TEST_P(NonBlockingInput, IsWaitedOnAndHandedBackNonBlocking)
{
	const NonBlockingInputCase& c = GetParam();
	write_all(input.writer.get(), "2");
	// The "2" taken, and the next read waiting.
	const bool waiting = wait_until([this] {
		return unread(input.reader.get()) == 0 &&
		       child->sleeps_in(ChildProcess::Call::read, STDIN_FILENO);
	});
	EXPECT_TRUE(waiting) << "should be waiting for the rest of the number; the child is "
			     << child->state();
	EXPECT_EQ(is_nonblocking(input.reader.get()), c.description == Description::own)
		<< "O_NONBLOCK of the shared description while the program waits";
	write_all(input.writer.get(), "1\n");
	input.writer.reset();

	const auto run = child->finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(input.reader.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
	EXPECT_EQ(fcntl(input.reader.get(), F_GETFL) & c.more_flags, c.more_flags)
		<< "flags set before the run cleared after it";
}

// A signal can end the program at any moment, with no chance to put back
// what it changed: where it has a description of its own, the shared one
// is as it was; where it has not, the change stays.
TEST_P(NonBlockingInput, KilledWhileWaiting)
{
	ASSERT_EQ(child->state(), "running") << "should be waiting for the number";
	ASSERT_EQ(kill(child->pid(), SIGKILL), 0) << std::strerror(errno);
	child->wait_for_exit();
	const NonBlockingInputCase& c = GetParam();
	EXPECT_EQ(is_nonblocking(input.reader.get()), c.description == Description::own)
		<< "O_NONBLOCK of the shared description after a killed run";
	EXPECT_EQ(fcntl(input.reader.get(), F_GETFL) & c.more_flags, c.more_flags)
		<< "flags set before the run cleared by a killed run";
}

// What another holder of the description sets on it while the program waits
// (O_ASYNC here) is still set after the run: the program puts back only the
// O_NONBLOCK it cleared.
TEST_P(NonBlockingInput, FlagsSetMeanwhileStay)
{
	const int flags = fcntl(input.reader.get(), F_GETFL);
	ASSERT_NE(flags, -1) << std::strerror(errno);
	// With no owner, as a terminal would make the test its owner.
	ASSERT_NE(fcntl(input.reader.get(), F_SETFL, flags | O_ASYNC), -1) << std::strerror(errno);
	ASSERT_NE(fcntl(input.reader.get(), F_SETOWN, 0), -1) << std::strerror(errno);
	// A byte a write, as a packet pipe is read a byte at a time.
	for (const char* typed : {"2", "1", "\n"})
		ASSERT_TRUE(write_all(input.writer.get(), typed));
	input.writer.reset();
	const auto run = child->finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	const int after = fcntl(input.reader.get(), F_GETFL);
	EXPECT_NE(after & O_ASYNC, 0) << "O_ASYNC, set while the program waited, is gone";
	EXPECT_NE(after & O_NONBLOCK, 0) << "O_NONBLOCK not as it was after exit";
}

const NonBlockingInputCase non_blocking_input_cases[] = {
	{"Pipe", Kind::pipe, Description::own},
	// In packet mode too the pipe is opened again, the shared one untouched.
	{"PacketPipe", Kind::packet_pipe, Description::own},
	// O_DIRECT, which an open refuses on a pipe, is set on the pipe's own
	// description after the open.
	{"PipeWithODirect", Kind::pipe, Description::own, Mode::as_made, O_DIRECT},
	{"StreamSocket", Kind::stream_socket, Description::shared},
	// As an event-driven parent leaves it: only O_NONBLOCK is cleared.
	{"StreamSocketWithOAsync", Kind::stream_socket, Description::shared, Mode::as_made,
	 O_ASYNC},
	// POLLERR here is no sign of a reader gone, as it is for a FIFO.
	{"UdpSocketWithAQueuedError", Kind::udp_with_queued_error, Description::shared},
	{"PtyMaster", Kind::pty_master, Description::shared},
	// Opening it again fails for another reason than a FIFO's missing
	// reader: the program waits all the same.
	{"PipeClosedToOthers", Kind::pipe, Description::shared, Mode::closed_to_others},
	// Opened again, but O_NOATIME, which only the owner may set, cannot
	// be set on the new description: the program waits on the shared one.
	{"PipeOfAnotherUserWithONoatime", Kind::pipe, Description::shared, Mode::another_users,
	 O_NOATIME},
	{"FifoWithA64BitInode", Kind::fifo_with_64_bit_inode, Description::own},
};

INSTANTIATE_TEST_SUITE_P(Cases, NonBlockingInput, testing::ValuesIn(non_blocking_input_cases),
			 CaseName());

// The pipe's own description, opened again, only reads: the program must
// not become a writer of its own input, which would then never end.
TEST(NonBlockingPipeInput, EndsWhenItsWriterIsGone)
{
	Pipe input = make_pipe();
	set_nonblocking(input.read_end.get());
	ASSERT_TRUE(write_all(input.write_end.get(), "21"));
	input.write_end.reset();
	ChildProcess::Options options;
	options.input_fd = input.read_end.get();
	ChildProcess child(options);
	child.wait_for_exit(2000ms);
	const auto run = child.finish();
	EXPECT_EQ(run.out, std::string(prompt) + result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// /proc where it is not the system's (a chroot's own, say) may have a FIFO
// of its own at self/fd/0: the program must not wait on that one instead of
// the FIFO it was given, nor keep it open. The decoy is on the given FIFO's
// file system with another inode number, or on another file system with the
// same inode number. All of it is made in the program's own mount
// namespace, just before it starts, and the test reaches the two FIFOs
// through /proc/PID/root.
enum class Decoy { same_file_system, same_inode_number };

struct ProcOfItsOwnCase {
	const char* name;
	Decoy decoy;
};

class ProcOfItsOwn : public testing::TestWithParam<ProcOfItsOwnCase> {};

TEST_P(ProcOfItsOwn, AnotherFifoThereIsNotReadInstead)
{
	if (address_sanitizer || !program_runs_natively())
		GTEST_SKIP() << "AddressSanitizer and emulators read the system's /proc themselves";
	const std::string folder = temporary_folder();
	const std::string given = folder + "/given";
	const std::string decoy = folder + "/self/fd/0";
	const Decoy kind = GetParam().decoy;
	const auto set_up = [&] {
		enter_mount_namespace();
		if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") == -1 ||
		    mkfifo(given.c_str(), 0600) == -1 ||
		    mkdir((folder + "/self").c_str(), 0700) == -1 ||
		    mkdir((folder + "/self/fd").c_str(), 0700) == -1)
			throw_errno("the given FIFO on a tmpfs");
		struct stat given_fifo {};
		if (stat(given.c_str(), &given_fifo) == -1)
			throw_errno("stat " + given);
		if (kind == Decoy::same_inode_number) {
			// A new tmpfs numbers its inodes from the same start.
			if (mount("tmpfs", (folder + "/self/fd").c_str(), "tmpfs", 0,
				  "mode=0700") == -1)
				throw_errno("a second tmpfs");
			for (int n = 0;; ++n) {
				const std::string name =
					folder + "/self/fd/" +
					(n == 0 ? std::string("0") : "x" + std::to_string(n));
				struct stat made {};
				if (mkfifo(name.c_str(), 0600) == -1 ||
				    stat(name.c_str(), &made) == -1)
					throw_errno("mkfifo " + name);
				if (made.st_ino == given_fifo.st_ino) {
					if (n != 0 && rename(name.c_str(), decoy.c_str()) == -1)
						throw_errno("rename " + name);
					break;
				}
				if (n != 0)
					unlink(name.c_str());
				if (made.st_ino > given_fifo.st_ino || n > 100)
					throw std::runtime_error("no FIFO of the given one's inode "
								 "number on a second tmpfs");
			}
		} else if (mkfifo(decoy.c_str(), 0600) == -1) {
			throw_errno("mkfifo " + decoy);
		}
		// A writer held too, left to the program, so that the FIFO has not
		// ended before the test opens it.
		const int reader = open(given.c_str(), O_RDONLY | O_NONBLOCK);
		if (reader == -1 || dup2(reader, STDIN_FILENO) == -1 ||
		    open(given.c_str(), O_WRONLY) == -1)
			throw_errno("open " + given);
		close(reader);
		struct stat decoy_fifo {};
		struct stat seen {};
		if (stat(decoy.c_str(), &decoy_fifo) == -1 ||
		    mount(folder.c_str(), "/proc", nullptr, MS_BIND | MS_REC, nullptr) == -1 ||
		    stat("/proc/self/fd/0", &seen) == -1)
			throw_errno("mount --rbind " + folder + " /proc");
		if (seen.st_dev != decoy_fifo.st_dev || seen.st_ino != decoy_fifo.st_ino)
			throw std::runtime_error("/proc/self/fd/0 is not the decoy");
	};
	// A user cannot have a mount namespace, nor may root in a user
	// namespace always mount there: tried first in a child of the test's.
	const std::string why_not = failure_in_child(set_up);
	if (!why_not.empty()) {
		rmdir(folder.c_str());
		GTEST_SKIP() << "no other /proc can be bound for the program here: " << why_not;
	}
	ChildProcess::Options options;
	options.before_exec = set_up;
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	const std::string root = "/proc/" + std::to_string(child.pid()) + "/root";
	struct stat seen_given {};
	struct stat seen_decoy {};
	ASSERT_EQ(stat((root + given).c_str(), &seen_given), 0) << std::strerror(errno);
	ASSERT_EQ(stat((root + decoy).c_str(), &seen_decoy), 0) << std::strerror(errno);
	if (kind == Decoy::same_inode_number) {
		EXPECT_EQ(seen_decoy.st_ino, seen_given.st_ino);
		EXPECT_NE(seen_decoy.st_dev, seen_given.st_dev);
	} else {
		EXPECT_NE(seen_decoy.st_ino, seen_given.st_ino);
		EXPECT_EQ(seen_decoy.st_dev, seen_given.st_dev);
	}
	// A writer's open fails with ENXIO where no one holds the FIFO for reading.
	Descriptor decoy_writer(open((root + decoy).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	EXPECT_EQ(decoy_writer.get(), -1) << "the program holds the decoy open";
	Descriptor writer(open((root + given).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	ASSERT_NE(writer.get(), -1) << std::strerror(errno);
	ASSERT_TRUE(write_all(writer.get(), "21\n"));
	writer.reset();
	const auto run = child.finish();
	rmdir(folder.c_str());
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

const ProcOfItsOwnCase proc_of_its_own_cases[] = {
	{"DecoyOnTheSameFileSystem", Decoy::same_file_system},
	{"DecoyOfTheSameInodeNumber", Decoy::same_inode_number},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProcOfItsOwn, testing::ValuesIn(proc_of_its_own_cases), CaseName());

// The descriptors the program may have: as many as it likes; or two
// (RLIMIT_NOFILE), standard input closed, so that a description of its own
// opens as descriptor 0, which dup2 cannot then put in place of standard
// error's, above the limit.
enum class Limit { none, two_descriptors };

struct FullOutputCase {
	const char* name;
	int fd; // standard output or standard error
	Kind kind;
	Description description;
	Limit limit = Limit::none;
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
	const std::size_t filled = fill_until_full(far.get());

	ChildProcess::Options options;
	Descriptor input = temporary_file("21\n");
	if (c.fd == STDOUT_FILENO) {
		options.output_fd = far.get();
	} else {
		options.output = ChildProcess::Output::dev_full;
		options.error_fd = far.get();
	}
	if (c.limit == Limit::none) {
		options.input_fd = input.get();
	} else {
		if (address_sanitizer || !program_runs_natively())
			GTEST_SKIP()
				<< "the program runs with AddressSanitizer or inside an emulator "
				   "here, which needs descriptors of its own under the limit";
		options.input_closed = true;
		options.before_exec = [] {
			const rlimit two{2, 2};
			if (setrlimit(RLIMIT_NOFILE, &two) == -1)
				throw_errno("setrlimit RLIMIT_NOFILE");
		};
	}
	ChildProcess child(options);
	const bool waiting =
		wait_until([&] { return child.sleeps_in(ChildProcess::Call::write, c.fd); });
	EXPECT_TRUE(waiting) << "should be waiting for room; the child is " << child.state();
	EXPECT_EQ(is_nonblocking(far.get()), c.description == Description::own)
		<< "O_NONBLOCK of the shared description while the program waits";

	EXPECT_EQ(read_from(near.get(), filled).size(), filled);
	const auto run = child.finish();
	EXPECT_TRUE(is_nonblocking(far.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
	far.reset();
	if (c.fd == STDOUT_FILENO) {
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(describe_status(run.status), "exited with status 0");
		EXPECT_EQ(read_from(near.get()), std::string(prompt) + result_line("21", "42"));
	} else {
		EXPECT_EQ(describe_status(run.status), "exited with status 1");
		EXPECT_EQ(read_from(near.get()), write_error(ENOSPC));
	}
}

const FullOutputCase full_output_cases[] = {
	{"StandardOutputPipe", STDOUT_FILENO, Kind::pipe, Description::own},
	// Its write end carries O_DIRECT, which an open refuses on a pipe: it
	// is set on the pipe's own description after the open.
	{"StandardOutputPacketPipe", STDOUT_FILENO, Kind::packet_pipe, Description::own},
	{"StandardOutputStreamSocket", STDOUT_FILENO, Kind::stream_socket, Description::shared},
	{"StandardErrorPipe", STDERR_FILENO, Kind::pipe, Description::own},
	{"StandardErrorStreamSocket", STDERR_FILENO, Kind::stream_socket, Description::shared},
	// Opened again, but not put in place: the program waits on the shared one.
	{"StandardErrorPipeUnderALimitOfTwoDescriptors", STDERR_FILENO, Kind::pipe,
	 Description::shared, Limit::two_descriptors},
};

INSTANTIATE_TEST_SUITE_P(Cases, FullOutput, testing::ValuesIn(full_output_cases), CaseName());

// Room in a non-blocking standard output at the start is no promise of
// room later: another writer fills the pipe after the prompt, and the
// result waits for room and arrives whole.
TEST(NonBlockingOutput, FilledAfterThePromptIsWaitedOn)
{
	Pipe output = make_pipe();
	set_nonblocking(output.write_end.get());
	ChildProcess::Options options;
	options.output_fd = output.write_end.get();
	ChildProcess child(options);
	ASSERT_EQ(read_from(output.read_end.get(), prompt.size()), prompt);
	const std::size_t filled = fill_until_full(output.write_end.get());
	child.write_input("21\n");
	const bool waiting = wait_until(
		[&child] { return child.sleeps_in(ChildProcess::Call::write, STDOUT_FILENO); });
	EXPECT_TRUE(waiting) << "should be waiting for room for the result; the child is "
			     << child.state();
	EXPECT_EQ(read_from(output.read_end.get(), filled).size(), filled);
	const auto run = child.finish();
	output.write_end.reset();
	EXPECT_EQ(read_from(output.read_end.get()), result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// Standard output a non-blocking pipe in packet mode (O_DIRECT): the
// program's own description of it writes packets too, one a write, which
// its reader gets one a read.
TEST(NonBlockingOutput, PacketPipeGetsPackets)
{
	Channel output = make_channel(Kind::packet_pipe);
	set_nonblocking(output.writer.get());
	ChildProcess::Options options;
	options.output_fd = output.writer.get();
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	output.writer.reset();
	char packet[4096];
	std::vector<std::string> packets;
	for (ssize_t got; (got = read(output.reader.get(), packet, sizeof packet)) > 0;)
		packets.emplace_back(packet, static_cast<std::size_t>(got));
	EXPECT_EQ(packets,
		  (std::vector<std::string>{std::string(prompt), result_line("21", "42")}));
}

struct AppendingCase {
	const char* name;
	int fd;    // standard output, or standard error with the prompt failing
	int flags; // set on the file's description before the run, O_APPEND among them
};

class AppendingOutput : public testing::TestWithParam<AppendingCase> {};

// A description the program has no reason to change keeps its flags: a
// `>>` or `2>>` file, non-blocking or not, stays appending for whoever
// writes next.
TEST_P(AppendingOutput, StaysAppending)
{
	const AppendingCase& c = GetParam();
	Descriptor file = temporary_file("earlier\n");
	const int flags = fcntl(file.get(), F_GETFL) | c.flags;
	ASSERT_NE(fcntl(file.get(), F_SETFL, flags), -1) << std::strerror(errno);
	ChildProcess::Options options;
	std::string expected = "earlier\n";
	if (c.fd == STDOUT_FILENO) {
		options.output_fd = file.get();
		expected += std::string(prompt) + result_line("21", "42");
	} else {
		options.output = ChildProcess::Output::dev_full;
		options.error_fd = file.get();
		expected += write_error(ENOSPC);
	}
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(describe_status(run.status),
		  c.fd == STDOUT_FILENO ? "exited with status 0" : "exited with status 1");
	EXPECT_EQ(fcntl(file.get(), F_GETFL), flags)
		<< "the flags of the file's description changed";
	ASSERT_NE(lseek(file.get(), 0, SEEK_SET), -1) << std::strerror(errno);
	EXPECT_EQ(read_from(file.get()), expected);
}

const AppendingCase appending_cases[] = {
	{"StandardOutput", STDOUT_FILENO, O_APPEND},
	{"StandardOutputNonBlocking", STDOUT_FILENO, O_APPEND | O_NONBLOCK},
	{"StandardError", STDERR_FILENO, O_APPEND},
	{"StandardErrorNonBlocking", STDERR_FILENO, O_APPEND | O_NONBLOCK},
};

INSTANTIATE_TEST_SUITE_P(Cases, AppendingOutput, testing::ValuesIn(appending_cases), CaseName());

// Two runs share one non-blocking standard output. The first finishes
// while the second still waits for input; then the pipe fills up again.
// Whatever the first did to the shared description at its exit must not
// make the second's result fail with EAGAIN.
TEST(NonBlockingOutput, TwoRunsOnOneFullPipeBothWait)
{
	Pipe output = make_pipe();
	set_nonblocking(output.write_end.get());
	std::size_t filled = fill_until_full(output.write_end.get());

	ChildProcess::Options options;
	options.output_fd = output.write_end.get();
	ChildProcess first(options);
	ChildProcess second(options);
	first.write_input("21\n");
	const auto waiting_for_room = [](ChildProcess& run) {
		return wait_until(
			[&run] { return run.sleeps_in(ChildProcess::Call::write, STDOUT_FILENO); });
	};
	ASSERT_TRUE(waiting_for_room(first))
		<< "should be waiting for room in standard output; the child is " << first.state();
	ASSERT_TRUE(waiting_for_room(second))
		<< "should be waiting for room in standard output; the child is " << second.state();

	// Drained while both wait to write their prompts: the first then
	// writes its result and exits, the second waits for its input.
	std::string drained = read_from(
		output.read_end.get(), filled + 2 * prompt.size() + result_line("21", "42").size());
	first.wait_for_exit();
	const auto first_run = first.finish();
	EXPECT_EQ(first_run.err, "");
	EXPECT_EQ(describe_status(first_run.status), "exited with status 0");

	filled = fill_until_full(output.write_end.get());
	second.write_input("34\n");
	EXPECT_TRUE(waiting_for_room(second))
		<< "should be waiting for room in standard output; the child is " << second.state();
	drained += read_from(output.read_end.get(), filled);
	const auto second_run = second.finish();
	EXPECT_EQ(second_run.err, "");
	EXPECT_EQ(describe_status(second_run.status), "exited with status 0");
	output.write_end.reset();
	drained += read_from(output.read_end.get());

	// Filler, two prompts and two result lines, each written whole.
	drained.erase(std::remove(drained.begin(), drained.end(), '.'), drained.end());
	for (const std::string& piece : {std::string(prompt), std::string(prompt),
					 result_line("21", "42"), result_line("34", "68")}) {
		const auto at = drained.find(piece);
		ASSERT_NE(at, std::string::npos)
			<< "missing: " << testing::PrintToString(piece)
			<< "; the rest of the output: " << testing::PrintToString(drained);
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
	EXPECT_TRUE(is_nonblocking(terminal.master.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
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
	struct stat written {};
	wait_until([&] {
		return fstat(file.get(), &written) == -1 ||
		       written.st_size >= static_cast<off_t>(prompt.size());
	});
	ASSERT_EQ(written.st_size, static_cast<off_t>(prompt.size())) << "no prompt in the file";
	EXPECT_EQ(child.state(), "running") << "should be waiting for input";
	EXPECT_TRUE(is_nonblocking(file.get()))
		<< "O_NONBLOCK, set before the run, cleared while the program waits";

	ASSERT_EQ(kill(child.pid(), SIGKILL), 0) << std::strerror(errno);
	child.wait_for_exit();
	EXPECT_TRUE(is_nonblocking(file.get()))
		<< "O_NONBLOCK, set before the run, cleared after it was killed";
}

// When the reader leaves: before the start; or, as the program sees it,
// between its poll, which still finds it, and the open of a description of
// its own, which then fails with ENXIO: strace makes the poll report the
// reader that had gone before the start.
enum class Leaves { before_the_start, at_the_open };

struct FifoWithNoReaderCase {
	const char* name;
	Mode mode; // as_made or closed_to_others
	Leaves reader_leaves = Leaves::before_the_start;
};

class FifoWithNoReader : public testing::TestWithParam<FifoWithNoReaderCase> {};

// A named FIFO whose reader has gone, left non-blocking: a write fails
// with EPIPE whether it would block or not, so the program has nothing to
// wait for, and SIGPIPE ends it with the shared description as it was,
// however an open of its own would have failed; strace shows that it
// changes no flags of standard output.
TEST_P(FifoWithNoReader, IsLeftAlone)
{
	const FifoWithNoReaderCase& c = GetParam();
	std::vector<std::string> traced{"-e", "trace=/^p?poll$,fcntl"};
	const bool gone_at_the_open = c.reader_leaves == Leaves::at_the_open;
	if (gone_at_the_open)
		traced.insert(traced.end(), {"-e", "inject=/^p?poll$:retval=1"});
	const StraceLog log(traced);
	if (gone_at_the_open && log.command.empty())
		GTEST_SKIP() << log.why_not << ", to make the poll find a reader";
	const std::string folder = temporary_folder();
	const std::string fifo = folder + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
	Descriptor reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	Descriptor writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	ChildProcess::Options options;
	options.run_under = log.command;
	if (c.mode == Mode::closed_to_others) {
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
	EXPECT_EQ(run.err, "");
	EXPECT_TRUE(is_nonblocking(writer.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
	if (!log.command.empty()) {
		const std::string trace = log.trace();
		EXPECT_NE(trace.find("poll("), std::string::npos) << trace;
		EXPECT_EQ(trace.find("fcntl(1, F_SETFL"), std::string::npos)
			<< "the shared description was changed:\n"
			<< trace;
	}
}

const FifoWithNoReaderCase fifo_with_no_reader_cases[] = {
	{"OpenedAgainAsAnyOther", Mode::as_made},
	{"ClosedToOthers", Mode::closed_to_others},
	{"GoneAtTheOpen", Mode::as_made, Leaves::at_the_open},
};

INSTANTIATE_TEST_SUITE_P(Cases, FifoWithNoReader, testing::ValuesIn(fifo_with_no_reader_cases),
			 CaseName());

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
	const bool waiting = wait_until([&child] {
		return child.input_unread() == 0 &&
		       child.sleeps_in(ChildProcess::Call::read, STDIN_FILENO);
	});
	EXPECT_TRUE(waiting) << "should have taken every blank and wait for more; the child is "
			     << child.state();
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
	EXPECT_LT(many, few + 256)
		<< "memory grew with the input: " << few << " KiB after one blank, " << many
		<< " KiB after 1 MiB of them";
}

} // namespace
