// SPDX-License-Identifier: MIT
#include "child_process.hpp"

#include <cerrno>
#include <cstring>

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

// The rest of the typed line goes with the number: nothing is left in the
// terminal for the shell to run as a command.
TEST(Terminal, RestOfTheTypedLineIsNotLeftBehind)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.keep_terminal = true;
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input("21 22\n");
	child.wait_for_exit();
	int unread = -1;
	ASSERT_NE(ioctl(child.terminal_side(), FIONREAD, &unread), -1) << std::strerror(errno);
	EXPECT_EQ(unread, 0) << "left in the terminal's input queue";

	const auto run = child.finish();
	EXPECT_EQ(run.out, "21 22\r\nValue 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A terminal left non-blocking by an earlier program: the program still
// waits for the typed line, and hands the terminal back non-blocking.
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

	child.write_input("21\n");
	child.wait_for_exit();
	const int flags = fcntl(child.terminal_side(), F_GETFL);
	ASSERT_NE(flags, -1) << std::strerror(errno);
	EXPECT_NE(flags & O_NONBLOCK, 0) << "O_NONBLOCK not put back";

	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\nValue 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

} // namespace
