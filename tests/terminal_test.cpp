// SPDX-License-Identifier: MIT
// The program at a pseudo-terminal: what a person sees, where a typed line
// ends, raw mode, and a terminal left non-blocking.

#include "case_name.hpp"
#include "child_process.hpp"
#include "descriptors.hpp"
#include "machine.hpp"
#include "program_texts.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Everything the terminal holds for its next reader: what comes within a
// moment, then all that is there at once; in canonical mode a line a read.
// A read of 0 bytes (an end-of-file mark left behind) shows as "<EOF>".
std::string left_for_next_reader(int terminal)
{
	std::string got;
	char buffer[4096];
	pollfd ready{terminal, POLLIN, 0};
	for (auto timeout = time_limit(500ms);
	     poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
	     (ready.revents & POLLIN) != 0;
	     timeout = 0ms) {
		const ssize_t n = read(terminal, buffer, sizeof buffer);
		if (n < 0)
			break;
		if (n == 0) {
			got += "<EOF>";
			if (got.size() > 64)
				break;
			continue;
		}
		got.append(buffer, static_cast<std::size_t>(n));
	}
	return got;
}

struct TypedNumberCase {
	const char* name;
	std::string typed;
	std::string shown; // everything the terminal shows after the prompt
};

class TypedNumber : public testing::TestWithParam<TypedNumberCase> {};

// What a person at a terminal sees: the prompt while the program waits, the
// number echoed as typed, and the answer on the next line. The terminal
// turns each line end into CR LF.
TEST_P(TypedNumber, SessionShowsPromptEchoAndAnswer)
{
	const TypedNumberCase& c = GetParam();
	ChildProcess::Options options;
	options.terminal = true;
	ChildProcess child(options);

	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	EXPECT_EQ(child.read_output(1, 200ms), "") << "output before anything was typed";
	EXPECT_EQ(child.state(), "running") << "should be waiting for input";

	child.write_input(c.typed);
	const auto run = child.finish();
	EXPECT_EQ(run.out, c.shown);
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

const TypedNumberCase typed_number_cases[] = {
	{"Positive", "21\n", "21\r\n" + result_line("21", "42", "\r\n")},
	{"NegativeWithBlanks", "  -1073741825\n",
	 "  -1073741825\r\n" + result_line("-1073741825", "2147483646", "\r\n")},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedNumber, testing::ValuesIn(typed_number_cases), CaseName());

// When the shell's next line is typed: with the line that holds the number,
// or once the run has ended.
enum class Next { typed_ahead, typed_after_the_run };

// The shell's next line, as typed and as the shell must read it.
struct ShellLine {
	const char* typed;
	const char* read;
};

const ShellLine echo_next = {"echo next\n", "echo next\n"};

struct TypedLineCase {
	const char* name;
	void (*mode)(termios&); // the terminal's line-end settings, echo off
	std::string typed;      // the line, with whatever ends it
	const char* number;
	const char* doubled;
	Next next = Next::typed_ahead;
	ShellLine shell_line = echo_next;
};

class TypedLine : public testing::TestWithParam<TypedLineCase> {};

// In canonical mode a line ends at a newline, at the terminal's VEOL and
// (with IEXTEN) VEOL2 characters, or at Ctrl-D typed after some text, which
// ends the line without being read as a character. The rest of the line
// that held the number goes with it, at once, however it ended and however
// long it is; the next line stays whole for the shell, and no end-of-file
// mark is left before it for the shell to take as the end of its input.
TEST_P(TypedLine, EndsWhereTheTerminalSaysAndLeavesTheNextLine)
{
	const TypedLineCase& c = GetParam();
	ChildProcess::Options options;
	options.terminal = true;
	options.keep_terminal = true;
	options.terminal_setup = [&c](int terminal) { change_mode(terminal, c.mode); };
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input(c.next == Next::typed_ahead ? c.typed + c.shell_line.typed : c.typed);
	child.wait_for_exit(1s);
	if (c.next == Next::typed_after_the_run)
		child.write_input(c.shell_line.typed);
	EXPECT_EQ(left_for_next_reader(child.terminal_side()), c.shell_line.read);

	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line(c.number, c.doubled, "\r\n"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

void echo_off(termios& mode)
{
	mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
}

void semicolon_ends_lines(termios& mode)
{
	echo_off(mode);
	mode.c_cc[VEOL] = ';';
}

void hash_ends_lines(termios& mode)
{
	echo_off(mode);
	mode.c_cc[VEOL2] = '#';
}

void hash_without_iexten(termios& mode)
{
	hash_ends_lines(mode);
	mode.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
}

void carriage_return_kept(termios& mode)
{
	echo_off(mode);
	mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
}

void carriage_return_kept_without_iexten(termios& mode)
{
	carriage_return_kept(mode);
	mode.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
}

// Without PARMRK a typed 0377 arrives once, as any other byte.
void typed_0377_kept(termios& mode)
{
	echo_off(mode);
	mode.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
}

void typed_0377_ends_lines(termios& mode)
{
	typed_0377_kept(mode);
	mode.c_cc[VEOL] = 0377;
}

// PARMRK marks a typed 0377 by sending it twice. Backspace (DEL, the erase
// character) erases one of the two, and leaves a lone 0377 on the line.
void parity_marks(termios& mode)
{
	typed_0377_kept(mode);
	mode.c_iflag |= PARMRK;
	mode.c_cc[VERASE] = 0177;
}

void parity_marks_and_semicolon_ends_lines(termios& mode)
{
	parity_marks(mode);
	mode.c_cc[VEOL] = ';';
}

// With VEOL 0377 the line ends at the second of the two.
void parity_marks_and_0377_ends_lines(termios& mode)
{
	parity_marks(mode);
	mode.c_cc[VEOL] = 0377;
}

// A typed newline (Ctrl-J) arrives as a carriage return, which ends no line.
void newline_to_carriage_return(termios& mode)
{
	echo_off(mode);
	mode.c_iflag |= INLCR;
}

// The other side of the pty processes the input: what is typed arrives as
// it is, CR LF and all.
void external_processing(termios& mode)
{
	echo_off(mode);
	mode.c_lflag |= EXTPROC;
}

// With EXTPROC the terminal passes a typed 0377 on once, PARMRK or not.
void external_processing_with_parity_marks(termios& mode)
{
	external_processing(mode);
	mode.c_iflag |= PARMRK;
	mode.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
}

void external_processing_with_parity_marks_and_0377_ends_lines(termios& mode)
{
	external_processing_with_parity_marks(mode);
	mode.c_cc[VEOL] = 0377;
}

// Enter sends a carriage return, which ICRNL turns into a newline.
const ShellLine echo_next_by_enter = {"echo next\r", "echo next\n"};
// Under EXTPROC what is typed arrives as it is.
const ShellLine echo_next_crlf = {"echo next\r\n", "echo next\r\n"};
const ShellLine thirty_four = {"34\n", "34\n"};
const ShellLine end_of_input = {"\x04", "<EOF>"};
// Where 0377 ends lines: a line of one 0377, then an empty one.
const ShellLine line_of_0377 = {"\377\n", "\377\n"};

// A line that Ctrl-D ends shows no end to a reader that reads a byte at a
// time, as the program must: the next line is typed only once the run has
// ended (typed ahead, it would be taken too).
const TypedLineCase typed_line_cases[] = {
	{"Newline", echo_off, "21 22\n", "21", "42"},
	{"Veol", semicolon_ends_lines, "5 tail;", "5", "10"},
	{"VeolRightAfterTheNumber", semicolon_ends_lines, "5;", "5", "10"},
	{"Veol2", hash_ends_lines, "7 more#", "7", "14"},
	// What ends no line for the terminal ends none for the program: VEOL2
	// without IEXTEN, a carriage return that the terminal lets through
	// (no ICRNL), and a NUL while VEOL is disabled (_POSIX_VDISABLE, NUL
	// on Linux).
	{"Veol2WithoutIexten", hash_without_iexten, "7 more#rest\n", "7", "14"},
	{"CarriageReturnWithoutIcrnl", carriage_return_kept, "21 a\rb\n", "21", "42"},
	{"CarriageReturnWithoutIcrnlOrIexten", carriage_return_kept_without_iexten, "21 a\rb\n",
	 "21", "42", Next::typed_ahead, thirty_four},
	{"Veol0377SentTwiceByParmrk", parity_marks_and_0377_ends_lines, "21 a\377", "21", "42"},
	// Only a 0377 is sent twice, and only with PARMRK: any other byte, or
	// a 0377 without PARMRK, is followed by a byte of its own.
	{"LettersWithParmrk", parity_marks, "21 ab\n", "21", "42", Next::typed_ahead, thirty_four},
	{"Typed0377WithoutParmrk", typed_0377_kept, "21 \377\n", "21", "42", Next::typed_ahead,
	 thirty_four},
	{"Veol0377WithoutParmrk", typed_0377_ends_lines, "21 a\377", "21", "42", Next::typed_ahead,
	 line_of_0377},
	// A 0377 whose pair Backspace erased is a byte of its own too: neither
	// the line's end after it nor a Ctrl-D on the next line is its pair,
	// and where Ctrl-D ended its line nothing after it is waited for.
	{"Lone0377LeftByBackspace", parity_marks, "21 \377\177\n", "21", "42"},
	{"Lone0377LeftByBackspaceBeforeVeol", parity_marks_and_semicolon_ends_lines, "21 \377\177;",
	 "21", "42"},
	{"Lone0377LeftByBackspaceRightAfterTheNumber", parity_marks, "21\377\177\n", "21", "42"},
	{"Lone0377LeftByBackspaceThenCtrlD", parity_marks, "21 \377\177\n", "21", "42",
	 Next::typed_ahead, end_of_input},
	{"Lone0377LeftByBackspaceEndedByCtrlD", parity_marks, "21 \377\177\x04", "21", "42",
	 Next::typed_after_the_run},
	// A carriage return ends a line only where the terminal turns every
	// typed one into a newline (ICRNL), and no newline into one (INLCR)
	// and does its own input processing (no EXTPROC).
	{"CtrlJWhileInlcr", newline_to_carriage_return, "21 a\nb\r", "21", "42", Next::typed_ahead,
	 echo_next_by_enter},
	{"CrLfWhileExtproc", external_processing, "21 x\r\n", "21", "42", Next::typed_ahead,
	 echo_next_crlf},
	{"Typed0377WhileExtprocWithParmrk", external_processing_with_parity_marks, "21 \377\n",
	 "21", "42"},
	{"Veol0377WhileExtprocWithParmrk",
	 external_processing_with_parity_marks_and_0377_ends_lines, "21 a\377", "21", "42",
	 Next::typed_ahead, line_of_0377},
	{"NulWhileVeolIsDisabled", echo_off, std::string("21 a\0b\n", 7), "21", "42"},
	{"CtrlDAfterLetters", echo_off, "12abc\x04", "12", "24", Next::typed_after_the_run},
	{"CtrlDAfterABlank", echo_off, "-3 \x04", "-3", "-6", Next::typed_after_the_run},
	// Ctrl-D right after the digits ends the line but not the number: the
	// digits could go on, so the program reads on, and a second Ctrl-D, on
	// a line of its own, ends the input.
	{"CtrlDTwiceRightAfterTheNumber", echo_off, "21\x04\x04", "21", "42"},
	// The second Ctrl-D is the end of the input, which ends the line too.
	{"CtrlDTwiceAfterText", echo_off, "21 x\x04\x04", "21", "42"},
	{"LongRest", echo_off, "21" + std::string(3000, ' ') + "tail\n", "21", "42"},
	{"LongLineWithNoNumber", echo_off, std::string(3000, 'x') + "\n", "0", "0"},
	// Linux keeps at most 4095 characters of a line and its newline.
	{"LongerThanTheTerminalKeeps", echo_off, "21 " + std::string(5000, 'x') + "\n", "21", "42"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedLine, testing::ValuesIn(typed_line_cases), CaseName());

// A prompt that cannot be shown asks for nothing: the run ends at once, and
// every line typed ahead, the first too, stays for the shell.
TEST(FailedPrompt, LeavesTheTypedLinesForTheShell)
{
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), echo_off);
	ASSERT_TRUE(write_all(terminal.master.get(), "21 a\nnext\n"));
	ChildProcess::Options options;
	options.input_fd = terminal.slave.get();
	options.output = ChildProcess::Output::dev_full;
	const auto run = run_doubler("", options);
	EXPECT_EQ(run.err, write_error(ENOSPC));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
	EXPECT_EQ(left_for_next_reader(terminal.slave.get()), "21 a\nnext\n");
}

struct TypedAheadCase {
	const char* name;
	std::string typed;
	std::string left; // for the shell
	// The input flags of the canonical mode the shell goes back to.
	tcflag_t input_flags = ICRNL;
};

class TypedAheadInRawMode : public testing::TestWithParam<TypedAheadCase> {};

// Lines typed while a shell's line editor held the terminal in raw mode
// (no ICANON, no ECHO, no ICRNL, as readline keeps it), are handed over as
// one line once the shell is back in canonical mode and runs the program:
// it must stop at the end of the line after the number, a newline or the
// carriage return that Enter sent, and leave the next line to the shell.
TEST_P(TypedAheadInRawMode, LinesAreTakenOneAtATime)
{
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), [](termios& mode) {
		mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
		mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
	});
	ASSERT_TRUE(write_all(terminal.master.get(), GetParam().typed));
	pollfd ready{terminal.slave.get(), POLLIN, 0};
	ASSERT_EQ(poll(&ready, 1, static_cast<int>(time_limit(child_timeout).count())), 1);
	const tcflag_t input_flags = GetParam().input_flags;
	change_mode(terminal.slave.get(), [input_flags](termios& mode) {
		mode.c_lflag |= ICANON;
		mode.c_iflag |= input_flags;
	});

	ChildProcess::Options options;
	options.input_fd = terminal.slave.get();
	const auto run = run_doubler("", options);
	EXPECT_EQ(run.out, std::string(prompt) + result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_EQ(left_for_next_reader(terminal.slave.get()), GetParam().left);
}

const char* const nothing_left = "";

const TypedAheadCase typed_ahead_cases[] = {
	{"Newlines", "21 x\necho next\n", "echo next\n"},
	{"CarriageReturns", "21 x\recho next\r", "echo next\r"},
	{"RightAfterTheNumber", "21\recho next\r", "echo next\r"},
	// A terminal that ignores typed carriage returns (IGNCR) ends no line
	// at one.
	{"CarriageReturnWhileIgncr", "21 x\r34\n", nothing_left, ICRNL | IGNCR},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedAheadInRawMode, testing::ValuesIn(typed_ahead_cases),
			 CaseName());

// In raw mode there are no lines, and Enter sends a carriage return: it
// ends the number, the program waits for no line end, and what was typed
// after it stays for the next reader. Nothing echoes, and line ends go out
// as they are.
TEST(RawMode, TakesOnlyTheNumber)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_setup = [](int terminal) {
		change_mode(terminal, [](termios& mode) { cfmakeraw(&mode); });
	};
	options.keep_terminal = true;
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input("5\rls\r");
	child.wait_for_exit(1s);
	EXPECT_EQ(left_for_next_reader(child.terminal_side()), "ls\r");

	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line("5", "10"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

const char* const nothing_typed = "";

// VTIME, in tenths of a second: how long a read with VMIN 0 waits for a
// byte before it returns nothing.
constexpr cc_t no_timer = 0;
constexpr cc_t half_a_second = 5;

struct ReadOfNothingCase {
	const char* name;
	cc_t timer;
	std::string typed; // before the program starts
	const char* number;
	const char* doubled;
};

class RawModeWithMinZero : public testing::TestWithParam<ReadOfNothingCase> {};

// In raw mode with VMIN 0 (`stty -icanon min 0 time 5`) a read returns
// nothing once nothing has come, at once or when the timer runs out. That is
// the end of the input: nothing typed is no number, and a pause that long
// ends the number there. The program does not wait longer, which would take
// changing the terminal's mode, shared with the shell: it leaves it as it
// was. What is typed comes before the run, so that no timer races it.
TEST_P(RawModeWithMinZero, AReadOfNothingEndsTheInput)
{
	const ReadOfNothingCase& c = GetParam();
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), [&c](termios& mode) {
		mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
		mode.c_cc[VMIN] = 0;
		mode.c_cc[VTIME] = c.timer;
	});
	ASSERT_TRUE(write_all(terminal.master.get(), c.typed));
	int unread = -1;
	wait_until([&] {
		return ioctl(terminal.slave.get(), FIONREAD, &unread) == -1 ||
		       unread == static_cast<int>(c.typed.size());
	});
	ASSERT_EQ(unread, static_cast<int>(c.typed.size())) << "not all typed reached the terminal";
	termios given{};
	ASSERT_EQ(tcgetattr(terminal.slave.get(), &given), 0) << std::strerror(errno);

	ChildProcess::Options options;
	options.input_fd = terminal.slave.get();
	const auto run = run_doubler("", options);
	EXPECT_EQ(run.out, std::string(prompt) + result_line(c.number, c.doubled));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	termios left{};
	ASSERT_EQ(tcgetattr(terminal.slave.get(), &left), 0) << std::strerror(errno);
	EXPECT_EQ(left.c_lflag, given.c_lflag);
	EXPECT_EQ(left.c_cc[VMIN], given.c_cc[VMIN]);
	EXPECT_EQ(left.c_cc[VTIME], given.c_cc[VTIME]);
}

const ReadOfNothingCase read_of_nothing_cases[] = {
	{"NothingTyped", no_timer, nothing_typed, "0", "0"},
	{"NothingTypedWithATimer", half_a_second, nothing_typed, "0", "0"},
	{"DigitThenNothing", no_timer, "2", "2", "4"},
	{"DigitThenNothingWithATimer", half_a_second, "2", "2", "4"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RawModeWithMinZero, testing::ValuesIn(read_of_nothing_cases),
			 CaseName());

// A terminal left non-blocking by an earlier program: the program still
// waits for the typed line, and the terminal's description, which the
// shell shares, stays non-blocking all along. Where the system cannot say
// which terminal a descriptor is (TIOCGDEV; qemu-user 7.2 lacks it), the
// program cannot check that a description of its own would be this
// terminal, so it clears O_NONBLOCK on the shared one while it runs.
TEST(NonBlockingTerminal, IsWaitedOn)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_setup = set_nonblocking;
	options.keep_terminal = true;
	ChildProcess child(options);
	unsigned int terminal_number = 0;
	const bool own_description = ioctl(child.terminal_side(), TIOCGDEV, &terminal_number) == 0;

	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	EXPECT_EQ(child.read_output(1, 300ms), "") << "output before anything was typed";
	EXPECT_EQ(child.state(), "running") << "should be waiting for input";
	EXPECT_EQ(is_nonblocking(child.terminal_side()), own_description)
		<< "O_NONBLOCK of the shell's description while the program waits";

	child.write_input("21\n");
	child.wait_for_exit();
	EXPECT_TRUE(is_nonblocking(child.terminal_side()))
		<< "O_NONBLOCK, set before the run, cleared after it";

	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\n" + result_line("21", "42", "\r\n"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A non-blocking terminal whose own device file will not open again (ENXIO,
// as for a serial port whose device has gone; strace fails the open) is
// waited on through the shared description, cleared while the program
// runs: ENXIO means no reader only for a FIFO.
TEST(NonBlockingTerminal, ThatWillNotOpenAgainIsWaitedOn)
{
	std::string why_not;
	ChildProcess::Options options;
	options.run_under =
		strace_command({"-f", "-qq", "-o", "/dev/null", "-e", "trace=open,openat", "-e",
				"inject=open,openat:error=ENXIO", "-P", "/proc/self/fd/0"},
			       why_not);
	if (options.run_under.empty())
		GTEST_SKIP() << why_not << ", to fail the program's open";
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), echo_off);
	set_nonblocking(terminal.slave.get());
	options.input_fd = terminal.slave.get();
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	sleep_scaled(100ms);
	EXPECT_EQ(child.state(), "running") << "should be waiting for input";
	EXPECT_FALSE(is_nonblocking(terminal.slave.get()))
		<< "O_NONBLOCK of the shared description while the program waits";
	ASSERT_TRUE(write_all(terminal.master.get(), "21\n"));
	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	// strace says what it made of the path; the program says nothing.
	EXPECT_EQ(run.err.find("doubler:"), std::string::npos) << run.err;
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(terminal.slave.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
}

// A session leader with no controlling terminal, as a daemon or `setsid
// doubler` is, given a terminal left non-blocking: the description the
// program opens of its own must not make that terminal its controlling
// terminal, which would send its whole session SIGHUP when it hangs up.
TEST(NonBlockingTerminal, IsNotTakenAsControllingTerminal)
{
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), echo_off);
	set_nonblocking(terminal.slave.get());
	ChildProcess::Options options;
	options.own_session = true;
	options.input_fd = terminal.slave.get();
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	sleep_scaled(100ms);
	// Asked through the master, the terminal tells the session it is the
	// controlling terminal of, if any.
	pid_t session = 0;
	EXPECT_EQ(ioctl(terminal.master.get(), TIOCGSID, &session), -1)
		<< "the terminal became the controlling terminal of session " << session;
	ASSERT_TRUE(write_all(terminal.master.get(), "21\n"));
	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(terminal.slave.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
}

// While it lives, `signal` sent to the test process is caught and dropped
// instead of killing it; a child started meanwhile gets the default back
// when it runs a program.
class CaughtSignal {
public:
	explicit CaughtSignal(int number) : signal_(number)
	{
		struct sigaction catching = {};
		catching.sa_handler = [](int) {};
		sigemptyset(&catching.sa_mask);
		if (sigaction(signal_, &catching, &previous_) == -1)
			throw_errno("sigaction");
	}
	~CaughtSignal() { sigaction(signal_, &previous_, nullptr); }
	CaughtSignal(const CaughtSignal&) = delete;
	CaughtSignal& operator=(const CaughtSignal&) = delete;

private:
	int signal_;
	struct sigaction previous_ = {};
};

// A shell, say, that has the terminal send it SIGIO (O_ASYNC, owned by the
// shell) and left it non-blocking. The program waits on a description of
// its own; were O_ASYNC copied to it, the kernel would send SIGIO to the
// program's process group at the first key typed, and kill it.
TEST(NonBlockingTerminal, ThatSignalsItsOwnerIsWaitedOn)
{
	const CaughtSignal sigio(SIGIO);
	ChildProcess::Options options;
	options.terminal = true;
	options.keep_terminal = true;
	options.terminal_setup = [](int terminal) {
		set_nonblocking(terminal);
		const int flags = fcntl(terminal, F_GETFL);
		if (flags == -1 || fcntl(terminal, F_SETOWN, getpid()) == -1 ||
		    fcntl(terminal, F_SETFL, flags | O_ASYNC) == -1)
			throw_errno("fcntl O_ASYNC");
	};
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input("21\n");
	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\n" + result_line("21", "42", "\r\n"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A non-blocking description of /dev/tty opened by a process whose
// controlling terminal is `terminal` (its slave side), handed back: it
// stays a description of that terminal, whoever holds it.
Descriptor dev_tty_of(int terminal)
{
	FromChild opened = descriptors_from_child([terminal](std::vector<int>& fds) -> std::string {
		if (setsid() == -1 || ioctl(terminal, TIOCSCTTY, 0) == -1)
			return errno_text("no session with the terminal");
		const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (tty == -1)
			return errno_text("open /dev/tty");
		fds.push_back(tty);
		return "";
	});
	if (!opened.failure.empty())
		throw std::runtime_error(opened.failure);
	return std::move(opened.fds.at(0));
}

// Which pty a terminal is: the number in its name, /dev/pts/N.
unsigned int pty_number(const Terminal& terminal)
{
	unsigned int number = 0;
	if (ioctl(terminal.master.get(), TIOCGPTN, &number) == -1)
		throw_errno("ioctl TIOCGPTN");
	return number;
}

// Two terminals of the same number, each the first of a devpts instance
// of its own, made in a mount namespace of its own (which needs root):
// the master of the one, /dev/tty as a session of the one opened it, and
// the other's master and slave.
FromChild two_terminals_of_one_number()
{
	const std::string folders[2] = {temporary_folder(), temporary_folder()};
	FromChild opened = descriptors_from_child([&folders](std::vector<int>& fds) -> std::string {
		enter_mount_namespace();
		int masters[2];
		int slaves[2];
		for (int i = 0; i < 2; ++i) {
			if (mount("devpts", folders[i].c_str(), "devpts", 0,
				  "newinstance,ptmxmode=0666,mode=0620") == -1)
				return errno_text("mount -t devpts -o newinstance");
			masters[i] =
				open((folders[i] + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
			unsigned int number = 1;
			if (masters[i] == -1 || unlockpt(masters[i]) == -1 ||
			    ioctl(masters[i], TIOCGPTN, &number) == -1 || number != 0)
				return errno_text("the first terminal of a devpts instance");
			slaves[i] = ioctl(masters[i], TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
			if (slaves[i] == -1)
				return errno_text("ioctl TIOCGPTPEER");
		}
		if (setsid() == -1 || ioctl(slaves[0], TIOCSCTTY, 0) == -1)
			return errno_text("no session with the terminal");
		const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (tty == -1)
			return errno_text("open /dev/tty");
		fds = {masters[0], tty, masters[1], slaves[1]};
		return "";
	});
	for (const std::string& folder : folders)
		rmdir(folder.c_str());
	return opened;
}

enum class OwnTerminal { numbered_higher, numbered_lower, same_number_elsewhere, none };

struct DevTtyCase {
	const char* name;
	OwnTerminal own_terminal; // the program's controlling terminal, beside the given one
};

class DevTty : public testing::TestWithParam<DevTtyCase> {};

// Standard input /dev/tty as another terminal's session opened it, left
// non-blocking, given to a program whose controlling terminal is another
// one, or that has none: opening /dev/tty again would give that other
// terminal, or fail. The program must wait on, and read, the terminal it
// was given, whichever of the two terminals' numbers is the higher.
TEST_P(DevTty, TheGivenTerminalIsTheOneRead)
{
	const DevTtyCase& c = GetParam();
	Descriptor given_master;
	Descriptor tty;
	Terminal own;
	if (c.own_terminal == OwnTerminal::same_number_elsewhere) {
		FromChild opened = two_terminals_of_one_number();
		if (!opened.failure.empty())
			GTEST_SKIP() << "no two terminals of one number here: " << opened.failure;
		given_master = std::move(opened.fds.at(0));
		tty = std::move(opened.fds.at(1));
		own.master = std::move(opened.fds.at(2));
		own.slave = std::move(opened.fds.at(3));
	} else {
		Terminal first = open_terminal();
		Terminal second = open_terminal();
		const bool first_lower = pty_number(first) < pty_number(second);
		const bool own_lower = c.own_terminal == OwnTerminal::numbered_lower;
		Terminal& given = first_lower != own_lower ? first : second;
		own = std::move(first_lower != own_lower ? second : first);
		tty = dev_tty_of(given.slave.get());
		given_master = std::move(given.master);
	}
	change_mode(tty.get(), echo_off);

	ChildProcess::Options options;
	if (c.own_terminal == OwnTerminal::none) {
		options.own_session = true;
	} else {
		options.terminal = true;
		options.terminal_pair = &own;
	}
	options.input_fd = tty.get();
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	sleep_scaled(100ms);
	EXPECT_EQ(child.state(), "running") << "should be waiting for input";
	// No description of its own can be had of that terminal: the shared
	// one waits while the program runs.
	EXPECT_FALSE(is_nonblocking(tty.get()))
		<< "O_NONBLOCK still set on the shared description while the program waits on it";
	ASSERT_TRUE(write_all(given_master.get(), "21\n"));
	const auto run = child.finish();
	const char* const line_end = c.own_terminal == OwnTerminal::none ? "\n" : "\r\n";
	EXPECT_EQ(run.out, result_line("21", "42", line_end));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(tty.get()))
		<< "O_NONBLOCK, set before the run, cleared after it";
}

const DevTtyCase dev_tty_cases[] = {
	{"OwnTerminalNumberedHigher", OwnTerminal::numbered_higher},
	{"OwnTerminalNumberedLower", OwnTerminal::numbered_lower},
	// Of the same number, and so of the same device number, in another
	// devpts instance (another container's, say).
	{"OwnTerminalOfTheSameNumberElsewhere", OwnTerminal::same_number_elsewhere},
	{"NoControllingTerminal", OwnTerminal::none},
};

INSTANTIATE_TEST_SUITE_P(Cases, DevTty, testing::ValuesIn(dev_tty_cases), CaseName());

enum class Given { pty_slave, pty_master, dev_tty };

enum class Opened { again_through_proc_self_fd, not_again };

struct OpenedAgainCase {
	const char* name;
	Given given; // left non-blocking, as standard input and output
	Opened opened;
};

class OpenedAgain : public testing::TestWithParam<OpenedAgainCase> {};

// A non-blocking terminal is opened again only through its own device file:
// a pty master or /dev/tty is not opened again at all, as opening it would
// make a new terminal, or take another. strace shows the opens.
TEST_P(OpenedAgain, OnlyThroughTheTerminalsOwnDeviceFile)
{
	const OpenedAgainCase& c = GetParam();
	const StraceLog log({"-e", "trace=open,openat"});
	if (log.command.empty())
		GTEST_SKIP() << log.why_not << ", to see what the program opens";
	ChildProcess::Options options;
	options.run_under = log.command;
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), echo_off);
	Descriptor given;
	if (c.given == Given::pty_slave)
		given.reset(fcntl(terminal.slave.get(), F_DUPFD_CLOEXEC, 3));
	else if (c.given == Given::pty_master)
		given.reset(fcntl(terminal.master.get(), F_DUPFD_CLOEXEC, 3));
	else
		given = dev_tty_of(terminal.slave.get());
	ASSERT_NE(given.get(), -1) << std::strerror(errno);
	set_nonblocking(given.get());
	options.input_fd = given.get();
	options.output_fd = given.get();
	ChildProcess child(options);
	// Typed at the terminal, or written to it for its master to read.
	ASSERT_TRUE(write_all(c.given == Given::pty_master ? terminal.slave.get()
							   : terminal.master.get(),
			      "21\n"));
	child.wait_for_exit();
	const auto run = child.finish();
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	const std::string trace = log.trace();
	EXPECT_EQ(trace.find("/proc/self/fd/") != std::string::npos,
		  c.opened == Opened::again_through_proc_self_fd)
		<< trace;
}

const OpenedAgainCase opened_again_cases[] = {
	{"PtySlave", Given::pty_slave, Opened::again_through_proc_self_fd},
	{"PtyMaster", Given::pty_master, Opened::not_again},
	{"DevTty", Given::dev_tty, Opened::not_again},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenedAgain, testing::ValuesIn(opened_again_cases), CaseName());

// A process that `parent` started and that is still there, from
// /proc/PID/stat's fourth field; -1 if there is none.
pid_t child_of(pid_t parent)
{
	for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
		std::ifstream stat(entry.path() / "stat");
		std::string line;
		if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
			continue;
		std::istringstream after_name(line.substr(line.rfind(')') + 1));
		char state = 0;
		pid_t ppid = 0;
		if (after_name >> state >> ppid && ppid == parent)
			return static_cast<pid_t>(std::stol(entry.path().filename().string()));
	}
	return -1;
}

// What /proc/PID/stat says `pid` is doing: 'R' running, 'S' asleep in a
// call that waits, 'T' stopped by a signal, 't' stopped by its tracer; 0
// once it has gone.
char process_state(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	if (!std::getline(stat, line) || line.rfind(") ") == std::string::npos)
		return 0;
	return line[line.rfind(") ") + 2];
}

// The system call `pid` is in, by number, as /proc/PID/syscall gives it
// while it sleeps or is stopped there; -1 where it is in none.
long call_in_progress(pid_t pid)
{
	std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
	long number = -1;
	return syscall >> number ? number : -1;
}

// /dev/console stands for the system's console, a terminal whose own device
// number (here below /dev/console's) TIOCGDEV gives; opened again it would
// give whichever terminal it stands for then, so it is not. Nothing can be
// typed there: the run is ended once its prompt shows that it is past the
// opens.
TEST(DevConsole, IsNotOpenedAgain)
{
	Descriptor console(open("/dev/console", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
	if (console.get() == -1)
		GTEST_SKIP() << errno_text("open /dev/console");
	struct stat node {};
	unsigned int device = 0;
	if (fstat(console.get(), &node) == -1 || ioctl(console.get(), TIOCGDEV, &device) == -1)
		GTEST_SKIP() << errno_text("/dev/console's terminal (TIOCGDEV)");
	if (!(device < node.st_rdev))
		GTEST_SKIP() << "/dev/console stands for a terminal whose device number is not "
				"below its own";
	const StraceLog log({"-e", "trace=open,openat"});
	if (log.command.empty())
		GTEST_SKIP() << log.why_not << ", to see what the program opens";
	ChildProcess::Options options;
	options.run_under = log.command;
	options.input_fd = console.get();
	ChildProcess child(options);
	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	// The program, strace's child; strace ends with it.
	const pid_t program = child_of(child.pid());
	ASSERT_NE(program, -1) << "no process of strace's";
	ASSERT_EQ(kill(program, SIGKILL), 0) << std::strerror(errno);
	child.wait_for_exit();
	const std::string trace = log.trace();
	EXPECT_EQ(trace.find("/proc/self/fd/"), std::string::npos) << trace;
}

struct HangUpCase {
	const char* name;
	std::string typed;  // before the hang-up, once the program waits
	const char* number; // the result when the run reads it whole
	int runs;           // the hang-up lands at another moment in each
};

const char* const no_number = nullptr;

class HangUpWhileReading : public testing::TestWithParam<HangUpCase> {};

// The terminal hangs up (its master closed) while the program reads it:
// what was typed and not yet read is thrown away, and every read after it
// ends at once, which must not pass for the end of the input. Each run
// either reads the whole number and gives its result, or reports the read
// error, never a number cut short, or no number at all, with exit status 0.
TEST_P(HangUpWhileReading, IsAReadErrorUnlessTheNumberWasReadWhole)
{
	const HangUpCase& c = GetParam();
	for (int run_number = 0; run_number < c.runs; ++run_number) {
		Terminal terminal = open_terminal();
		change_mode(terminal.slave.get(), echo_off);
		ChildProcess::Options options;
		options.input_fd = terminal.slave.get();
		ChildProcess child(options);
		terminal.slave.reset();
		ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
		ASSERT_TRUE(write_all(terminal.master.get(), c.typed));
		terminal.master.reset();

		const auto run = child.finish();
		if (c.number != no_number && run.err.empty()) {
			EXPECT_EQ(run.out,
				  result_line(c.number, std::to_string(2 * std::stoll(c.number))))
				<< "run " << run_number;
			EXPECT_EQ(describe_status(run.status), "exited with status 0")
				<< "run " << run_number;
		} else {
			EXPECT_EQ(run.out, "")
				<< "run " << run_number << ": a result after the hang-up";
			EXPECT_EQ(run.err, read_error(EIO)) << "run " << run_number;
			EXPECT_EQ(describe_status(run.status), "exited with status 1")
				<< "run " << run_number;
		}
	}
}

const HangUpCase hang_up_cases[] = {
	{"WhileWaiting", nothing_typed, no_number, 1},
	// A long line read a byte at a time: the hang-up lands inside the run
	// of zeros, inside the digits or after them.
	{"InsideALongNumber", std::string(3000, '0') + "12345678\n", "12345678", 100},
	{"AfterTheNumber", "21 and more\n", "21", 20},
};

INSTANTIATE_TEST_SUITE_P(Cases, HangUpWhileReading, testing::ValuesIn(hang_up_cases), CaseName());

// Whether `call` is poll's: ppoll, which poll() is where there is no poll.
bool is_poll(long call)
{
#if defined(SYS_poll)
	if (call == SYS_poll)
		return true;
#endif
	return call == SYS_ppoll;
}

// A hang-up once the number was read whole, up to the character that
// ended it, cuts nothing short: the result stands. The program is held in
// poll, which it calls first after the number (strace delays it), and the
// terminal hangs up meanwhile.
TEST(HangUpAfterTheNumber, IsNoReadError)
{
	const auto delay =
		std::chrono::duration_cast<std::chrono::microseconds>(time_limit(1000ms));
	std::string why_not;
	ChildProcess::Options options;
	options.run_under =
		strace_command({"-f", "-qq", "-o", "/dev/null", "-e", "trace=poll,ppoll", "-e",
				"inject=poll,ppoll:delay_enter=" + std::to_string(delay.count())},
			       why_not);
	if (options.run_under.empty())
		GTEST_SKIP() << why_not << ", to hold the program in its poll";
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), echo_off);
	options.input_fd = terminal.slave.get();
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	// The program, strace's child.
	const pid_t program = child_of(child.pid());
	ASSERT_NE(program, -1) << "no process of strace's";
	ASSERT_TRUE(write_all(terminal.master.get(), "21 rest\n"));
	// Once "21 " is read, what is left of the line is "rest\n".
	int unread = 0;
	wait_until([&] {
		return ioctl(terminal.slave.get(), FIONREAD, &unread) == -1 || unread == 5;
	});
	ASSERT_EQ(unread, 5) << "the program did not read the number";
	ASSERT_TRUE(wait_until([program] { return is_poll(call_in_progress(program)); }))
		<< "the program did not come to its poll";
	terminal.master.reset();
	const auto run = child.finish();
	EXPECT_EQ(run.out, result_line("21", "42"));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

enum class Blocking { yes, no };

// How the terminal hung up: its master closed, or TIOCVHANGUP with its
// pty still there.
enum class HungUpBy { closing_its_master, tiocvhangup };

struct HungUpCase {
	const char* name;
	Blocking blocking;
	HungUpBy hung_up_by;
};

class HangUpBeforeTheStart : public testing::TestWithParam<HungUpCase> {};

// A terminal that hung up before the program started reads as nothing at
// all: that too is a read error, blocking or not. TIOCGDEV fails on it, so
// it is not taken for its own device file: opened again, a terminal whose
// pty is still there would read afresh what is typed next.
TEST_P(HangUpBeforeTheStart, IsAReadError)
{
	const HungUpCase& c = GetParam();
	Terminal terminal = open_terminal();
	if (c.hung_up_by == HungUpBy::closing_its_master) {
		terminal.master.reset();
	} else if (ioctl(terminal.slave.get(), TIOCVHANGUP) == -1) {
		GTEST_SKIP() << errno_text("ioctl TIOCVHANGUP");
	}
	if (c.blocking == Blocking::no)
		set_nonblocking(terminal.slave.get());
	ChildProcess::Options options;
	options.input_fd = terminal.slave.get();
	ChildProcess child(options);
	if (c.hung_up_by == HungUpBy::tiocvhangup) {
		ASSERT_TRUE(write_all(terminal.master.get(), "21\n"));
	}
	const auto run = child.finish();
	EXPECT_EQ(run.out, prompt);
	EXPECT_EQ(run.err, read_error(EIO));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
	EXPECT_EQ(is_nonblocking(terminal.slave.get()), c.blocking == Blocking::no)
		<< "O_NONBLOCK not as it was after exit";
}

const HungUpCase hung_up_cases[] = {
	{"Blocking", Blocking::yes, HungUpBy::closing_its_master},
	{"NonBlocking", Blocking::no, HungUpBy::closing_its_master},
	{"NonBlockingWithItsPtyStillThere", Blocking::no, HungUpBy::tiocvhangup},
};

INSTANTIATE_TEST_SUITE_P(Cases, HangUpBeforeTheStart, testing::ValuesIn(hung_up_cases), CaseName());

// A pty master that hangs up itself (TIOCVHANGUP, as a terminal emulator may
// at its end) throws away what its terminal wrote and reads 0 bytes from
// then on: not the end of the input, as with a terminal that was closed,
// but a read error.
TEST(PtyMasterHangUp, IsAReadError)
{
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), [](termios& mode) { cfmakeraw(&mode); });
	Descriptor master(fcntl(terminal.master.get(), F_DUPFD_CLOEXEC, 3));
	ASSERT_NE(master.get(), -1) << std::strerror(errno);
	ChildProcess::Options options;
	options.input_fd = master.get();
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	ASSERT_TRUE(write_all(terminal.slave.get(), "1234"));
	int unread = -1;
	wait_until([&] {
		return ioctl(terminal.master.get(), FIONREAD, &unread) == -1 || unread == 0;
	});
	ASSERT_EQ(unread, 0) << "the program did not read 1234";
	if (ioctl(terminal.master.get(), TIOCVHANGUP) == -1) {
		const std::string why = errno_text("ioctl TIOCVHANGUP");
		terminal.slave.reset();
		child.finish();
		GTEST_SKIP() << why;
	}
	const auto run = child.finish();
	EXPECT_EQ(run.out, "") << "a result after the hang-up";
	EXPECT_EQ(run.err, read_error(EIO));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

struct ReadErrorAtAPtyMasterCase {
	const char* name;
	const char* injected; // the error, as strace names it
	int error;
};

class ReadErrorAtAPtyMaster : public testing::TestWithParam<ReadErrorAtAPtyMasterCase> {};

// A pty master whose terminal has closed reads what the terminal wrote, then
// fails with EIO, and polls POLLHUP: the end of the input. Any other error a
// read of it meets is a read error, POLLHUP or not, and the number it cut
// short gives no result. strace fails the fifth read of the master (-P keeps
// a dynamic loader's reads out of the count), once "1234" is read. -P is
// given the path that /dev/ptmx leads to: where it is a link, as to
// pts/ptmx in sbuild's chroots, strace would say so on standard error.
TEST_P(ReadErrorAtAPtyMaster, IsAReadErrorThoughItsTerminalHasClosed)
{
	const ReadErrorAtAPtyMasterCase& c = GetParam();
	std::string why_not;
	ChildProcess::Options options;
	options.run_under =
		strace_command({"-f", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
				std::string("inject=read:error=") + c.injected + ":when=5", "-P",
				std::filesystem::canonical("/dev/ptmx").string()},
			       why_not);
	if (options.run_under.empty())
		GTEST_SKIP() << why_not << ", to fail the program's read";
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), [](termios& mode) { cfmakeraw(&mode); });
	ASSERT_TRUE(write_all(terminal.slave.get(), "12345678"));
	terminal.slave.reset();
	options.input_fd = terminal.master.get();
	const auto run = run_doubler("", options);
	EXPECT_EQ(run.out, prompt) << "a result for a number cut short";
	EXPECT_EQ(run.err, read_error(c.error));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

const ReadErrorAtAPtyMasterCase read_error_at_a_pty_master_cases[] = {
	{"WouldBlock", "EAGAIN", EAGAIN},
	{"Interrupted", "EINTR", EINTR},
	{"OutOfMemory", "ENOMEM", ENOMEM},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadErrorAtAPtyMaster,
			 testing::ValuesIn(read_error_at_a_pty_master_cases), CaseName());

// Sets O_NONBLOCK on `fd`'s description, as another of its holders may,
// while `program` is stopped: a read it was blocked in starts again once it
// goes on, as does any such call a stop cuts short, and so its next read of
// `fd` finds the flag set, whatever it was doing. A program that has ended
// already is left to show how.
void set_nonblocking_between_reads(pid_t program, int fd)
{
	if (kill(program, SIGSTOP) == -1)
		throw_errno("kill SIGSTOP");
	if (!wait_until([program] {
		    const char state = process_state(program);
		    return state == 'T' || state == 'Z' || state == 0;
	    }))
		throw std::runtime_error("the program did not stop");
	set_nonblocking(fd);
	if (kill(program, SIGCONT) == -1)
		throw_errno("kill SIGCONT");
}

// A pty master given non-blocking and shared: the program clears O_NONBLOCK
// while it waits, and another holder sets it again (another doubler that
// exits, say). The read that then finds nothing fails with EAGAIN while the
// terminal is still there: a read error, not the end of the input, and the
// run ends at once, waiting neither for the rest of the number nor for the
// terminal to close.
TEST(PtyMasterMadeNonBlockingAgain, IsAReadError)
{
	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), [](termios& mode) { cfmakeraw(&mode); });
	set_nonblocking(terminal.master.get());
	ChildProcess::Options options;
	options.input_fd = terminal.master.get();
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	ASSERT_TRUE(write_all(terminal.slave.get(), "12"));
	int unread = -1;
	wait_until([&] {
		return ioctl(terminal.master.get(), FIONREAD, &unread) == -1 || unread == 0;
	});
	ASSERT_EQ(unread, 0) << "the program did not read 12";
	set_nonblocking_between_reads(child.pid(), terminal.master.get());
	const bool ended = wait_until([&] { return child.state() != "running"; });
	ASSERT_TRUE(write_all(terminal.slave.get(), "34\n"));
	const auto run = child.finish();
	EXPECT_TRUE(ended) << "the run waited after the read error, with nothing more typed";
	EXPECT_EQ(run.out, "") << "a result for a number cut short";
	EXPECT_EQ(run.err, read_error(EAGAIN));
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
}

// What happens while the error is written: a line is typed, or the other
// holder makes the description wait again.
enum class WhileTheErrorIsWritten { a_line_is_typed, the_terminal_is_made_to_wait };

struct ReadErrorAtATerminalCase {
	const char* name;
	WhileTheErrorIsWritten meanwhile;
};

class ReadErrorAtATerminal : public testing::TestWithParam<ReadErrorAtATerminalCase> {};

// A canonical terminal's read that fails (EAGAIN: another holder of the
// shared /dev/tty description set O_NONBLOCK again) leaves nothing of the
// line to take: what the terminal holds after the error, typed later, is
// the shell's, and the program neither waits for it nor takes it. Standard
// error is a full pipe, so the message waits until the test has typed.
TEST_P(ReadErrorAtATerminal, TakesNothingTypedAfterIt)
{
	const ReadErrorAtATerminalCase& c = GetParam();
	Terminal given = open_terminal();
	Descriptor tty = dev_tty_of(given.slave.get());
	change_mode(tty.get(), echo_off);
	Pipe error = make_pipe();
	set_nonblocking(error.write_end.get());
	const std::size_t filled = fill_until_full(error.write_end.get());
	ASSERT_NE(fcntl(error.write_end.get(), F_SETFL, 0), -1) << std::strerror(errno);
	ChildProcess::Options options;
	options.own_session = true;
	options.input_fd = tty.get();
	options.error_fd = error.write_end.get();
	ChildProcess child(options);
	error.write_end.reset();
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	// White space, and the next read finds nothing.
	ASSERT_TRUE(write_all(given.master.get(), "\n"));
	int unread = -1;
	wait_until([&] { return ioctl(tty.get(), FIONREAD, &unread) == -1 || unread == 0; });
	ASSERT_EQ(unread, 0) << "the program did not read the empty line";
	set_nonblocking_between_reads(child.pid(), tty.get());
	// Its read fails at once, and then it sleeps only in writing the error.
	ASSERT_TRUE(wait_until([&] {
		return child.sleeps_in(ChildProcess::Call::write, STDERR_FILENO);
	})) << "the program did not come to wait";
	if (c.meanwhile == WhileTheErrorIsWritten::the_terminal_is_made_to_wait) {
		ASSERT_NE(fcntl(tty.get(), F_SETFL, O_RDWR), -1) << std::strerror(errno);
	} else {
		ASSERT_TRUE(write_all(given.master.get(), "echo typed later\n"));
	}
	const std::string err =
		read_from(error.read_end.get(), filled + read_error(EAGAIN).size()).substr(filled);
	if (c.meanwhile == WhileTheErrorIsWritten::the_terminal_is_made_to_wait) {
		EXPECT_TRUE(wait_until([&] { return child.state() != "running"; }))
			<< "waits for input after the read error";
		ASSERT_TRUE(write_all(given.master.get(), "echo typed later\n"));
	}
	const auto run = child.finish();
	EXPECT_EQ(err, read_error(EAGAIN));
	EXPECT_EQ(run.out, "") << "a result after the read error";
	EXPECT_EQ(describe_status(run.status), "exited with status 1");
	EXPECT_EQ(left_for_next_reader(given.slave.get()), "echo typed later\n");
}

const ReadErrorAtATerminalCase read_error_at_a_terminal_cases[] = {
	{"LineTypedWhileTheErrorIsWritten", WhileTheErrorIsWritten::a_line_is_typed},
	{"TerminalMadeToWaitAgain", WhileTheErrorIsWritten::the_terminal_is_made_to_wait},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadErrorAtATerminal,
			 testing::ValuesIn(read_error_at_a_terminal_cases), CaseName());

// The end of the input from a character device that has not hung up is the
// end of the input, with no number in it: /dev/null, and Ctrl-D on an
// empty line of a terminal that is still there.
TEST(EndOfInput, FromACharacterDeviceIsNoNumber)
{
	Descriptor null(open("/dev/null", O_RDONLY | O_CLOEXEC));
	ASSERT_NE(null.get(), -1) << std::strerror(errno);
	ChildProcess::Options from_null;
	from_null.input_fd = null.get();
	const auto null_run = run_doubler("", from_null);
	EXPECT_EQ(null_run.out, std::string(prompt) + result_line("0", "0"));
	EXPECT_EQ(null_run.err, "");
	EXPECT_EQ(describe_status(null_run.status), "exited with status 0");

	Terminal terminal = open_terminal();
	change_mode(terminal.slave.get(), echo_off);
	ChildProcess::Options from_terminal;
	from_terminal.input_fd = terminal.slave.get();
	ChildProcess child(from_terminal);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	ASSERT_TRUE(write_all(terminal.master.get(), "\x04"));
	const auto terminal_run = child.finish();
	EXPECT_EQ(terminal_run.out, result_line("0", "0"));
	EXPECT_EQ(terminal_run.err, "");
	EXPECT_EQ(describe_status(terminal_run.status), "exited with status 0");
}

} // namespace
