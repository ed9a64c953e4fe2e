// SPDX-License-Identifier: MIT
#include "case_name.hpp"
#include "child_process.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

namespace {

using namespace std::chrono_literals;

// What a person at a terminal sees: the prompt while the program waits, the
// number echoed as typed, and the answer on the next line. The terminal
// turns each line end into CR LF.
TEST(Terminal, SessionShowsPromptEchoAndAnswer)
{
	ChildProcess::Options options;
	options.terminal = true;
	ChildProcess child(options);

	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	EXPECT_EQ(child.read_output(1, 200ms), "") << "output before anything was typed";
	EXPECT_TRUE(child.running()) << "exited without waiting for input";

	child.write_input("21\n");
	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\nValue 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

TEST(Terminal, NegativeNumberWithBlanksTyped)
{
	ChildProcess::Options options;
	options.terminal = true;
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input("  -1073741825\n");
	const auto run = child.finish();
	EXPECT_EQ(run.out, "  -1073741825\r\nValue -1073741825 multiplied by 2 is 2147483646\r\n");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

struct TypedLineCase {
	const char* name;
	std::string line; // typed, then Enter
	const char* number;
	const char* doubled;
};

void PrintTo(const TypedLineCase& c, std::ostream* os)
{
	*os << c.name;
}

class TypedLine : public testing::TestWithParam<TypedLineCase> {};

// The rest of the typed line goes with the number, however many reads of
// the terminal it takes: nothing is left in the terminal's input queue for
// the shell to run as a command.
TEST_P(TypedLine, RestOfTheLineIsNotLeftBehind)
{
	const TypedLineCase& c = GetParam();
	ChildProcess::Options options;
	options.terminal = true;
	options.keep_terminal = true;
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input(c.line + "\n");
	child.wait_for_exit();
	int unread = -1;
	ASSERT_NE(ioctl(child.terminal_side(), FIONREAD, &unread), -1) << std::strerror(errno);
	EXPECT_EQ(unread, 0) << "left in the terminal's input queue";

	const auto run = child.finish();
	EXPECT_EQ(run.out, c.line + "\r\n" + "Value " + c.number + " multiplied by 2 is " + c.doubled + "\r\n");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A pseudo-terminal hands over at most 1024 bytes a read; these lines take
// three.
const TypedLineCase typed_line_cases[] = {
	{"ShortRest", "21 22", "21", "42"},
	{"LongRest", "21" + std::string(3000, ' ') + "tail", "21", "42"},
	{"LongLineWithNoNumber", std::string(3000, 'x'), "0", "0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedLine, testing::ValuesIn(typed_line_cases), CaseName());

// In raw mode there are no lines, and Enter sends a carriage return: it
// ends the number, and the program must not wait for a line end that never
// comes. Nothing echoes, and line ends go out as they are.
TEST(Terminal, RawModeNeedsNoLineEnd)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_raw = true;
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input("21\r");
	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A terminal left non-blocking by an earlier program: the program still
// waits for the typed line, and the terminal's description, which the
// shell shares, stays non-blocking all along.
TEST(Terminal, NonBlockingTerminalIsWaitedOn)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_nonblocking = true;
	options.keep_terminal = true;
	ChildProcess child(options);

	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	EXPECT_EQ(child.read_output(1, 300ms), "") << "output before anything was typed";
	EXPECT_TRUE(child.running()) << "exited without waiting for input";
	EXPECT_TRUE(is_nonblocking(child.terminal_side())) << "O_NONBLOCK cleared under the shell";

	child.write_input("21\n");
	child.wait_for_exit();
	EXPECT_TRUE(is_nonblocking(child.terminal_side())) << "O_NONBLOCK not as it was after exit";

	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\nValue 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

} // namespace
