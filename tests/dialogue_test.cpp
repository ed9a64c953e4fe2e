// SPDX-License-Identifier: MIT
#include "case_name.hpp"
#include "child_process.hpp"
#include "program_texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Runs the program as a child and compares its complete standard output, standard error and exit
// status with what a table row or test spells out. One table varies the input, the other varies
// arguments or environment around a fixed input, and a separate test checks that the prompt comes
// out before any input is given. Expected output is put together from the shared prompt and
// result_line().
struct InputCase {
	const char* name;
	// A std::string, so that a row can hold a NUL byte or a very long run of characters.
	std::string input;
	// Text rather than an integer, so the expected digits are written out and not computed. It is
	// the value after clamping: 99999999999 is shown as 2147483647.
	const char* number;  // as the result line must show it
	const char* doubled; // 32-bit wrapped
};

class StandardInput : public testing::TestWithParam<InputCase> {};

TEST_P(StandardInput, PrintsPromptThenOneResultLine)
{
	const InputCase& c = GetParam();
	const auto run = run_doubler(c.input);
	// Comparing the whole output also catches a repeated prompt or a second result line, as rows
	// with further lines of input could provoke.
	EXPECT_EQ(run.out, std::string(prompt) + result_line(c.number, c.doubled));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// Wrapped results differ from the true double by 4294967296: 2147483647 doubled is 4294967294,
// shown as -2, and -1073741825 doubled is -2147483650, shown as 2147483646.
const InputCase input_cases[] = {
	// Ordinary numbers.
	{"Plain", "21\n", "21", "42"},
	{"Zero", "0", "0", "0"},
	{"MinusOne", "-1\n", "-1", "-2"},
	{"BlanksThenNegative", "  \t-5", "-5", "-10"},
	{"PlusSign", "+7\n", "7", "14"},
	{"EmptyLinesFirst", "\n\n42\n", "42", "84"},
	{"AllKindsOfWhiteSpaceFirst", "\v\f\r\n 8", "8", "16"},
	{"LongRunOfBlanksFirst", std::string(100000, ' ') + "9", "9", "18"},
	{"LeadingZerosAreDecimal", "007", "7", "14"},
	{"LeadingZeroIsNotOctal", "010", "10", "20"},
	// Reading stops at the first character that cannot go on a number.
	{"LettersAfter", "12abc\n", "12", "24"},
	{"DecimalPoint", "3.9\n", "3", "6"},
	{"HexPrefix", "0x10\n", "0", "0"},
	{"DigitGroupingComma", "1,000\n", "1", "2"},
	{"WindowsLineEnd", "21\r\n", "21", "42"},
	{"FurtherLines", "5\n6\n7\n", "5", "10"},
	{"MuchMoreInputAfter", "5\n" + std::string(1 << 20, 'x'), "5", "10"},
	// The doubling wraps at 32 bits.
	{"LargestWhoseDoubleFits", "1073741823", "1073741823", "2147483646"},
	{"SmallestThatWraps", "1073741824", "1073741824", "-2147483648"},
	{"IntMax", "2147483647", "2147483647", "-2"},
	{"NegativeEdge", "-1073741824", "-1073741824", "-2147483648"},
	{"NegativeThatWraps", "-1073741825", "-1073741825", "2147483646"},
	{"IntMin", "-2147483648", "-2147483648", "0"},
	// Out of range: the nearest limit is read, then doubled as usual.
	{"JustAboveIntMax", "2147483648\n", "2147483647", "-2"},
	{"JustBelowIntMin", "-2147483649\n", "-2147483648", "0"},
	{"ElevenDigits", "99999999999\n", "2147483647", "-2"},
	{"MinusElevenDigits", "-99999999999\n", "-2147483648", "0"},
	{"FarTooLarge", "99999999999999999999", "2147483647", "-2"},
	// No number at all reads as 0.
	{"Empty", "", "0", "0"},
	{"OnlyWhiteSpace", "   \n\t \n", "0", "0"},
	{"Letters", "abc\n", "0", "0"},
	{"LoneMinus", "-\n", "0", "0"},
	{"LonePlus", "+", "0", "0"},
	{"SignThenBlank", "- 5\n", "0", "0"},
	{"NulByte", std::string{'\0', '5'}, "0", "0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StandardInput, testing::ValuesIn(input_cases), CaseName());

// The prompt has no line end, so it reaches a pipe only if it is flushed
// before the program waits for input.
TEST(Prompt, ReachesPipeBeforeProgramWaitsForInput)
{
	ChildProcess child({});
	// Reads exactly as many bytes as the prompt has, so anything extra is left for the next check
	// to find.
	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	EXPECT_EQ(child.read_output(1, 200ms), "") << "output before any input was given";
	// Silence alone could also come from a program that had already ended.
	EXPECT_EQ(child.state(), "running") << "should be waiting for input";

	const auto run = child.finish("21\n");
	// The prompt was taken above, so only the result line remains.
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

struct InvocationCase {
	const char* name;
	std::vector<std::string> args;
	std::vector<std::string> env;
};

class Invocation : public testing::TestWithParam<InvocationCase> {};

// Arguments and environment must leave the dialogue as it is. The input is the smallest positive
// number whose double wraps, so the arithmetic is checked as well, and its ten digits would reveal
// any grouping by locale.
TEST_P(Invocation, ChangesNothing)
{
	ChildProcess::Options options;
	options.args = GetParam().args;
	options.env = GetParam().env;
	const auto run = run_doubler("1073741824\n", options);
	EXPECT_EQ(run.out, std::string(prompt) + result_line("1073741824", "-2147483648"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A row sets arguments or environment variables, not both, so a failure points to one of them.
const InvocationCase invocation_cases[] = {
	{"EmptyEnvironment", {}, {}},
	{"HelpOption", {"--help"}, {}},
	{"VersionOption", {"--version"}, {}},
	{"NumberAsArgument", {"7"}, {}},
	{"SeveralArguments", {"-n", "", "a b", "-"}, {}},
	{"LocaleVariables", {}, {"LC_ALL=C.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"}},
	{"MissingLocale", {}, {"LC_ALL=xx_YY.UTF-8"}},
	{"PosixlyCorrect", {}, {"POSIXLY_CORRECT=1"}},
};

// The prefix can be the same as above, because GoogleTest joins it with the suite's name.
INSTANTIATE_TEST_SUITE_P(Cases, Invocation, testing::ValuesIn(invocation_cases), CaseName());

} // namespace
