// SPDX-License-Identifier: MIT
// The program at a pseudo-terminal: what a person sees, where a typed line
// ends, raw mode, and a terminal left non-blocking.

#include "case_name.hpp"
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
	for (auto wait = time_limit(500ms); poll(&ready, 1, static_cast<int>(wait.count())) == 1 &&
					     (ready.revents & POLLIN) != 0;
	     wait = 0ms) {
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

// Sets the terminal's mode, or fails the test.
void change_mode(int terminal, void (*change)(termios&))
{
	termios mode;
	if (tcgetattr(terminal, &mode) == -1)
		throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
	change(mode);
	if (tcsetattr(terminal, TCSANOW, &mode) == -1)
		throw std::runtime_error(std::string("tcsetattr: ") + std::strerror(errno));
}

struct TypedNumberCase {
	const char* name;
	std::string typed;
	std::string shown; // everything the terminal shows after the prompt
};

void PrintTo(const TypedNumberCase& c, std::ostream* os)
{
	*os << c.name;
}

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
	EXPECT_TRUE(child.running()) << "exited without waiting for input";

	child.write_input(c.typed);
	const auto run = child.finish();
	EXPECT_EQ(run.out, c.shown);
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

const TypedNumberCase typed_number_cases[] = {
	{"Positive", "21\n", "21\r\nValue 21 multiplied by 2 is 42\r\n"},
	{"NegativeWithBlanks", "  -1073741825\n", "  -1073741825\r\nValue -1073741825 multiplied by 2 is 2147483646\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedNumber, testing::ValuesIn(typed_number_cases), CaseName());

struct TypedLineCase {
	const char* name;
	void (*mode)(termios&); // the terminal's line-end settings, echo off
	std::string typed;      // the line, with whatever ends it
	const char* number;
	const char* doubled;
	bool next_line_typed_ahead; // else typed once the run has ended
};

void PrintTo(const TypedLineCase& c, std::ostream* os)
{
	*os << c.name;
}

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
	const std::string next_line = "echo next\n";
	child.write_input(c.next_line_typed_ahead ? c.typed + next_line : c.typed);
	child.wait_for_exit(1s);
	if (!c.next_line_typed_ahead)
		child.write_input(next_line);
	EXPECT_EQ(left_for_next_reader(child.terminal_side()), next_line);

	const auto run = child.finish();
	EXPECT_EQ(run.out, std::string("Value ") + c.number + " multiplied by 2 is " + c.doubled + "\r\n");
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

// A line that Ctrl-D ends shows no end to a reader that reads a byte at a
// time, as the program must: the next line is typed only once the run has
// ended (typed ahead, it would be taken too).
const TypedLineCase typed_line_cases[] = {
	{"Newline", echo_off, "21 22\n", "21", "42", true},
	{"Veol", semicolon_ends_lines, "5 tail;", "5", "10", true},
	{"VeolRightAfterTheNumber", semicolon_ends_lines, "5;", "5", "10", true},
	{"Veol2", hash_ends_lines, "7 more#", "7", "14", true},
	// What ends no line for the terminal ends none for the program: VEOL2
	// without IEXTEN, a carriage return that the terminal lets through
	// (no ICRNL), and a NUL while VEOL is disabled (_POSIX_VDISABLE, NUL
	// on Linux).
	{"Veol2WithoutIexten", hash_without_iexten, "7 more#rest\n", "7", "14", true},
	{"CarriageReturnWithoutIcrnl", carriage_return_kept, "21 a\rb\n", "21", "42", true},
	{"NulWhileVeolIsDisabled", echo_off, std::string("21 a\0b\n", 7), "21", "42", true},
	{"CtrlDAfterLetters", echo_off, "12abc\x04", "12", "24", false},
	{"CtrlDAfterABlank", echo_off, "-3 \x04", "-3", "-6", false},
	// Ctrl-D right after the digits ends the line but not the number: the
	// digits could go on, so the program reads on, and a second Ctrl-D, on
	// a line of its own, ends the input.
	{"CtrlDTwiceRightAfterTheNumber", echo_off, "21\x04\x04", "21", "42", true},
	{"LongRest", echo_off, "21" + std::string(3000, ' ') + "tail\n", "21", "42", true},
	{"LongLineWithNoNumber", echo_off, std::string(3000, 'x') + "\n", "0", "0", true},
	// Linux keeps at most 4095 characters of a line and its newline.
	{"LongerThanTheTerminalKeeps", echo_off, "21 " + std::string(5000, 'x') + "\n", "21", "42", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedLine, testing::ValuesIn(typed_line_cases), CaseName());

struct TypedAheadCase {
	const char* name;
	std::string typed;
	std::string left; // for the shell
};

void PrintTo(const TypedAheadCase& c, std::ostream* os)
{
	*os << c.name;
}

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
	change_mode(terminal.slave.get(), [](termios& mode) {
		mode.c_lflag |= ICANON;
		mode.c_iflag |= ICRNL;
	});

	ChildProcess::Options options;
	options.input_fd = terminal.slave.get();
	const auto run = run_doubler("", options);
	EXPECT_EQ(run.out, std::string(prompt) + result_line("21", "42"));
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_EQ(left_for_next_reader(terminal.slave.get()), GetParam().left);
}

const TypedAheadCase typed_ahead_cases[] = {
	{"Newlines", "21 x\necho next\n", "echo next\n"},
	{"CarriageReturns", "21 x\recho next\r", "echo next\r"},
	{"RightAfterTheNumber", "21\recho next\r", "echo next\r"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TypedAheadInRawMode, testing::ValuesIn(typed_ahead_cases), CaseName());

// In raw mode there are no lines, and Enter sends a carriage return: it
// ends the number, the program waits for no line end, and what was typed
// after it stays for the next reader. Nothing echoes, and line ends go out
// as they are.
TEST(Terminal, RawModeTakesOnlyTheNumber)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_raw = true;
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

// A terminal left non-blocking by an earlier program: the program still
// waits for the typed line, and the terminal's description, which the
// shell shares, stays non-blocking all along. Where the system cannot say
// which terminal a descriptor is (TIOCGDEV; qemu-user 7.2 lacks it), the
// program cannot check that a description of its own would be this
// terminal, so it clears O_NONBLOCK on the shared one while it runs.
TEST(Terminal, NonBlockingTerminalIsWaitedOn)
{
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_nonblocking = true;
	options.keep_terminal = true;
	ChildProcess child(options);
	unsigned int terminal_number = 0;
	const bool own_description = ioctl(child.terminal_side(), TIOCGDEV, &terminal_number) == 0;

	EXPECT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	EXPECT_EQ(child.read_output(1, 300ms), "") << "output before anything was typed";
	EXPECT_TRUE(child.running()) << "exited without waiting for input";
	EXPECT_EQ(is_nonblocking(child.terminal_side()), own_description)
		<< "O_NONBLOCK of the shell's description while the program waits";

	child.write_input("21\n");
	child.wait_for_exit();
	EXPECT_TRUE(is_nonblocking(child.terminal_side())) << "O_NONBLOCK not as it was after exit";

	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\nValue 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// While it lives, `signal` sent to the test process is caught and dropped
// instead of killing it; a child started meanwhile gets the default back
// when it runs a program.
class CaughtSignal {
public:
	explicit CaughtSignal(int signal) : signal_(signal)
	{
		struct sigaction catching = {};
		catching.sa_handler = [](int) {};
		sigemptyset(&catching.sa_mask);
		if (sigaction(signal_, &catching, &previous_) == -1)
			throw std::runtime_error(std::string("sigaction: ") + std::strerror(errno));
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
TEST(Terminal, NonBlockingTerminalThatSignalsItsOwnerIsWaitedOn)
{
	const CaughtSignal sigio(SIGIO);
	ChildProcess::Options options;
	options.terminal = true;
	options.terminal_nonblocking = true;
	options.keep_terminal = true;
	options.terminal_setup = [](int terminal) {
		const int flags = fcntl(terminal, F_GETFL);
		if (flags == -1 || fcntl(terminal, F_SETOWN, getpid()) == -1 ||
		    fcntl(terminal, F_SETFL, flags | O_ASYNC) == -1)
			throw std::runtime_error(std::string("fcntl O_ASYNC: ") + std::strerror(errno));
	};
	ChildProcess child(options);

	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	child.write_input("21\n");
	const auto run = child.finish();
	EXPECT_EQ(run.out, "21\r\nValue 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
}

// A non-blocking description of /dev/tty opened by a process whose
// controlling terminal is `terminal` (its slave side), handed back over a
// socket: it stays a description of that terminal, whoever holds it.
Descriptor dev_tty_of(int terminal)
{
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1)
		throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
	const Descriptor ours(ends[0]);
	Descriptor theirs(ends[1]);
	const pid_t pid = fork();
	if (pid == -1)
		throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
	if (pid == 0) {
		// Only async-signal-safe calls until _exit.
		if (setsid() == -1 || ioctl(terminal, TIOCSCTTY, 0) == -1)
			_exit(1);
		int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
		char byte = 0;
		iovec data{&byte, 1};
		alignas(cmsghdr) char control[CMSG_SPACE(sizeof tty)] = {};
		msghdr message{};
		message.msg_iov = &data;
		message.msg_iovlen = 1;
		message.msg_control = control;
		message.msg_controllen = sizeof control;
		cmsghdr* const header = CMSG_FIRSTHDR(&message);
		header->cmsg_level = SOL_SOCKET;
		header->cmsg_type = SCM_RIGHTS;
		header->cmsg_len = CMSG_LEN(sizeof tty);
		std::memcpy(CMSG_DATA(header), &tty, sizeof tty);
		_exit(tty == -1 || sendmsg(theirs.get(), &message, 0) != 1 ? 1 : 0);
	}
	theirs.reset();
	char byte = 0;
	iovec data{&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr message{};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	const ssize_t got = recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
	int status = 0;
	waitpid(pid, &status, 0);
	const cmsghdr* const header = CMSG_FIRSTHDR(&message);
	if (got != 1 || header == nullptr || header->cmsg_type != SCM_RIGHTS)
		throw std::runtime_error("no /dev/tty came back (" + describe_status(status) + ")");
	int tty = -1;
	std::memcpy(&tty, CMSG_DATA(header), sizeof tty);
	return Descriptor(tty);
}

// Standard input /dev/tty as another terminal's session opened it, left
// non-blocking, given to a program whose own controlling terminal is
// another: opening /dev/tty again would give that other terminal. The
// program must read the terminal it was given.
TEST(Terminal, DevTtyOfAnotherTerminalIsTheOneRead)
{
	Terminal given = open_terminal();
	change_mode(given.slave.get(), echo_off);
	const Descriptor tty = dev_tty_of(given.slave.get());

	ChildProcess::Options options;
	options.terminal = true; // the program's own controlling terminal
	options.input_fd = tty.get();
	ChildProcess child(options);
	ASSERT_EQ(child.read_output(prompt.size(), child_timeout), prompt);
	ASSERT_TRUE(write_all(given.master.get(), "21\n"));
	const auto run = child.finish();
	EXPECT_EQ(run.out, "Value 21 multiplied by 2 is 42\r\n");
	EXPECT_EQ(describe_status(run.status), "exited with status 0");
	EXPECT_TRUE(is_nonblocking(tty.get())) << "O_NONBLOCK not as it was after exit";
}

} // namespace
