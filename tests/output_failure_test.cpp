/*
 * Runs the program with a standard output that fails, then checks standard error and how the run
 * ended. Sinks that fail from the start are the parameters of one test. The pipe tests start the
 * child, close the reading end and only then pass the number through finish, whose result they
 * compare.
 */
#include "case_name.hpp"
#include "child_process.hpp"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* write_error = "doubler: write error\n";

struct SinkCase {
	const char* name;
	ChildProcess::Output output;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SinkCase.
void PrintTo(const SinkCase& c, std::ostream* os)
{
	*os << c.name;
}

class FailingOutput : public testing::TestWithParam<SinkCase> {};

TEST_P(FailingOutput, IsReportedAndFailsTheRun)
{
	ChildProcess::Options options;
	options.output = GetParam().output;
	const auto run = run_doubler("21\n", options);
	EXPECT_EQ(run.err, write_error);
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

const SinkCase sink_cases[] = {
	{"DeviceFull", ChildProcess::Output::dev_full},
	{"Closed", ChildProcess::Output::closed},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailingOutput, testing::ValuesIn(sink_cases), CaseName());

// A reader that goes away ends the program the usual way, by SIGPIPE.
TEST(BrokenPipe, KillsWithSigpipe)
{
	ChildProcess child({});
	// The prompt may be written before or after this close, but the number follows it, so the
	// result line at the latest finds no reader.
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
	EXPECT_EQ(run.err, write_error);
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

// The prompt got through; only the result line is lost.
TEST(BrokenPipe, AfterThePromptIsReported)
{
	ChildProcess::Options options;
	options.sigpipe_ignored = true;
	ChildProcess child(options);
	// Waiting for the whole prompt before closing makes the result line the write that fails.
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.close_output();
	const auto run = child.finish("21\n");
	EXPECT_EQ(run.err, write_error);
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

} // namespace
