// SPDX-License-Identifier: MIT
// Standard input or output failing: each failure is reported once on
// standard error with its cause, a read failure before a write failure, no
// result is made up, and the exit status is 1.

#include "case_name.hpp"
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

std::string read_error(int error)
{
	return std::string("doubler: read error: ") + std::strerror(error) + "\n";
}

std::string write_error(int error)
{
	return std::string("doubler: write error: ") + std::strerror(error) + "\n";
}

enum class Source {
	number,    // a pipe bringing "21\n"
	closed,    // file descriptor 0 closed
	directory, // "/" opened for reading: every read fails with EISDIR
};

struct FailureCase {
	const char* name;
	Source source;
	ChildProcess::Output sink;
	int read_errno;  // 0: the read succeeds
	int write_errno; // 0: the writes succeed
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
	*os << c.name;
}

class FailingStream : public testing::TestWithParam<FailureCase> {};

TEST_P(FailingStream, IsReportedWithItsCauseAndFailsTheRun)
{
	const FailureCase& c = GetParam();
	ChildProcess::Options options;
	options.output = c.sink;
	Descriptor directory;
	if (c.source == Source::closed)
		options.input_closed = true;
	if (c.source == Source::directory) {
		directory.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		ASSERT_NE(directory.get(), -1) << std::strerror(errno);
		options.input_fd = directory.get();
	}
	const auto run = run_doubler(c.source == Source::number ? "21\n" : "", options);

	std::string expected_err;
	if (c.read_errno != 0)
		expected_err += read_error(c.read_errno);
	if (c.write_errno != 0)
		expected_err += write_error(c.write_errno);
	EXPECT_EQ(run.err, expected_err);
	if (c.sink == ChildProcess::Output::pipe) {
		EXPECT_EQ(run.out, prompt) << "a failed read must not print a result";
	}
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

const FailureCase failure_cases[] = {
	{"ReadFromDirectory", Source::directory, ChildProcess::Output::pipe, EISDIR, 0},
	{"ReadFromClosedInput", Source::closed, ChildProcess::Output::pipe, EBADF, 0},
	{"WriteToFullDevice", Source::number, ChildProcess::Output::dev_full, 0, ENOSPC},
	{"WriteToClosedOutput", Source::number, ChildProcess::Output::closed, 0, EBADF},
	{"BothFailReadReportedFirst", Source::directory, ChildProcess::Output::dev_full, EISDIR, ENOSPC},
	{"BothClosed", Source::closed, ChildProcess::Output::closed, EBADF, EBADF},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailingStream, testing::ValuesIn(failure_cases), CaseName());

// A reader that goes away ends the program the usual way, by SIGPIPE.
TEST(BrokenPipe, KillsWithSigpipe)
{
	ChildProcess child({});
	child.close_output();
	const auto run = child.finish("21\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "killed by signal " + std::to_string(SIGPIPE));
}

// Started with SIGPIPE ignored, the program sees EPIPE and must report it.
TEST(BrokenPipe, IsReportedWhenSigpipeIsIgnored)
{
	ChildProcess::Options options;
	options.sigpipe_ignored = true;
	ChildProcess child(options);
	child.close_output();
	const auto run = child.finish("21\n");
	EXPECT_EQ(run.err, write_error(EPIPE));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

// The prompt got through; only the result line is lost.
TEST(BrokenPipe, AfterThePromptIsReported)
{
	ChildProcess::Options options;
	options.sigpipe_ignored = true;
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.close_output();
	const auto run = child.finish("21\n");
	EXPECT_EQ(run.err, write_error(EPIPE));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

} // namespace
