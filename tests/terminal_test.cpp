#include "child_process.hpp"

#include <gtest/gtest.h>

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

} // namespace
