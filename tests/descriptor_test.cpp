// SPDX-License-Identifier: MIT
// How the program treats the descriptors it is given and shares with other
// processes: the rest of the input stays for the next reader, non-blocking
// descriptors are waited on and handed back as found, and a long input
// costs no memory.

#include "case_name.hpp"
#include "child_process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

void set_nonblocking(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	ASSERT_NE(flags, -1) << std::strerror(errno);
	ASSERT_NE(fcntl(fd, F_SETFL, flags | O_NONBLOCK), -1) << std::strerror(errno);
}

bool is_nonblocking(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	return flags != -1 && (flags & O_NONBLOCK) != 0;
}

enum class Kind { file, pipe, socket };

struct HandOffCase {
	const char* name;
	Kind kind;
	const char* rest; // what the next reader gets after three runs
};

void PrintTo(const HandOffCase& c, std::ostream* os)
{
	*os << c.name;
}

class HandOff : public testing::TestWithParam<HandOffCase> {};

// Runs in turn on one descriptor each take one number, as in
// `seq 3 | { doubler; doubler; doubler; }`, and leave the rest to whoever
// reads next. A file is rewound to just after the number; from a pipe or a
// socket the character that ended the number is taken too.
TEST_P(HandOff, EachRunTakesOneNumberAndLeavesTheRest)
{
	const HandOffCase& c = GetParam();
	const std::string input = "5\n6\n7 rest";
	Descriptor reader;
	if (c.kind == Kind::file) {
		reader = temporary_file(input);
	} else if (c.kind == Kind::pipe) {
		Pipe channel = make_pipe();
		write_all(channel.write_end.get(), input);
		reader = std::move(channel.read_end);
	} else {
		int ends[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << std::strerror(errno);
		Descriptor writer(ends[1]);
		reader.reset(ends[0]);
		write_all(writer.get(), input);
	}

	ChildProcess::Options options;
	options.input_fd = reader.get();
	for (const char* number : {"5", "6", "7"}) {
		const auto run = run_doubler("", options);
		EXPECT_EQ(run.out, std::string(prompt) + result_line(number, std::to_string(2 * std::stoi(number))));
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(describe_status(run.status), "exited with status 0");
	}
	EXPECT_EQ(read_from(reader.get()), c.rest);
}

const HandOffCase hand_off_cases[] = {
	{"File", Kind::file, " rest"},
	{"Pipe", Kind::pipe, "rest"},
	{"Socket", Kind::socket, "rest"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandOff, testing::ValuesIn(hand_off_cases), CaseName());

// Left non-blocking by an earlier program, standard input would report
// "no data yet" at once; the program must wait for the whole number.
TEST(NonBlockingInput, IsWaitedOnAndHandedBackNonBlocking)
{
	Pipe input = make_pipe();
	set_nonblocking(input.read_end.get());
	ChildProcess::Options options;
	options.input_fd = input.read_end.get();
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	write_all(input.write_end.get(), "2");
	std::this_thread::sleep_for(300ms);
	EXPECT_TRUE(child.running()) << "did not wait for the rest of the number";
	write_all(input.write_end.get(), "1\n");
	input.write_end.reset();

	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(input.read_end.get())) << "O_NONBLOCK not put back";
}

// Likewise a non-blocking standard output that is full: the program waits
// for room instead of failing the write.
TEST(NonBlockingOutput, FullPipeIsWaitedOnAndHandedBackNonBlocking)
{
	Pipe output = make_pipe();
	set_nonblocking(output.write_end.get());
	const std::string block(4096, '.');
	std::size_t filled = 0;
	for (;;) {
		const ssize_t put = write(output.write_end.get(), block.data(), block.size());
		if (put <= 0) {
			ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
			break;
		}
		filled += static_cast<std::size_t>(put);
	}

	ChildProcess::Options options;
	options.output_fd = output.write_end.get();
	ChildProcess child(options);
	child.write_input("21\n");
	std::this_thread::sleep_for(300ms);
	EXPECT_TRUE(child.running()) << "did not wait for room in standard output";

	EXPECT_EQ(read_from(output.read_end.get(), filled).size(), filled);
	const auto run = child.finish();
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(output.write_end.get())) << "O_NONBLOCK not put back";
	output.write_end.reset();
	EXPECT_EQ(read_from(output.read_end.get()), std::string(prompt) + result_line("21", "42"));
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
	const auto deadline = std::chrono::steady_clock::now() + child_timeout;
	while (child.input_unread() != 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	std::this_thread::sleep_for(50ms);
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
