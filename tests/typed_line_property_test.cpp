// SPDX-License-Identifier: MIT
// The typed line at a canonical terminal, with the kernel as the oracle.
// Each trial draws terminal settings and typed bytes from a seed and types
// the bytes into a twin terminal in those settings, read there with plain
// reads: they give the kernel's lines, a read of 0 bytes being an end of
// file. `int a = 0; in >> a;` on those lines, up to the first end of file,
// gives the number, as std::cin on the same bytes does; the next reader must
// get the lines after the one in which the number ended. The program then
// runs at a terminal of its own, the same bytes typed ahead in the same
// settings, and must print that number and leave those lines.
//
// Typed ahead, not after the prompt: a read or poll of a terminal that finds
// no line waits for the kernel to take in what was written, so with every
// byte written before the program starts, what it finds cannot depend on
// when that happens; and the echo, all shown before the prompt, is the
// twin's.
//
// BUGS, as modelled here: a line that Ctrl-D ended shows its end to a reader
// a byte at a time only when no line follows it, so where the number ended
// on one, the program takes the next line too, and so on, up to a line that
// a character ends or an end of file. An end-of-line character that is a digit
// or a sign continues the number into the next line, and so does the stream
// on the lines: no exception is needed there.
//
// Never typed: lnext (Ctrl-V), whose quoting BUGS describes; the signal and
// flow control characters, which stop the program rather than end a line;
// werase and reprint. Raw mode, a second reader of the terminal and
// hang-ups are not drawn; nor is a line near the kernel's 4095-byte limit.
//
// DOUBLER_TEST_TRIALS (500 by default) sets the number of trials,
// DOUBLER_TEST_SEED (1 by default) the first trial's seed; trial n has seed
// + n, so that a failing trial runs alone with its own seed and 1 trial.

#include "child_process.hpp"
#include "descriptors.hpp"
#include "machine.hpp"
#include "program_texts.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A case's settings: stty's names, and _POSIX_VDISABLE for "undef".
struct Settings {
	bool echo;
	bool icrnl;
	bool igncr;
	bool inlcr;
	bool istrip;
	bool parmrk;
	bool ignpar;
	bool inpck;
	bool iuclc;
	bool iexten;
	cc_t eol;
	cc_t eol2;
	cc_t eof;
	cc_t erase;
	cc_t kill;
};

struct Case {
	Settings settings;
	std::string typed;
};

unsigned long setting_from_environment(const char* name, unsigned long fallback, unsigned long most)
{
	const char* const setting = std::getenv(name);
	if (setting == nullptr || *setting == '\0')
		return fallback;
	char* end = nullptr;
	errno = 0;
	const unsigned long value = std::strtoul(setting, &end, 10);
	if (*end != '\0' || errno != 0 || *setting == '-' || value > most)
		throw std::runtime_error(std::string(name) + " is not a whole number up to " +
					 std::to_string(most) + ": " + setting);
	return value;
}

void set_flag(tcflag_t& flags, tcflag_t flag, bool on)
{
	if (on)
		flags |= flag;
	else
		flags &= ~flag;
}

void put_settings(const Settings& s, termios& mode)
{
	set_flag(mode.c_lflag, ECHO, s.echo);
	set_flag(mode.c_iflag, ICRNL, s.icrnl);
	set_flag(mode.c_iflag, IGNCR, s.igncr);
	set_flag(mode.c_iflag, INLCR, s.inlcr);
	set_flag(mode.c_iflag, ISTRIP, s.istrip);
	set_flag(mode.c_iflag, PARMRK, s.parmrk);
	set_flag(mode.c_iflag, IGNPAR, s.ignpar);
	set_flag(mode.c_iflag, INPCK, s.inpck);
	set_flag(mode.c_iflag, IUCLC, s.iuclc);
	set_flag(mode.c_lflag, IEXTEN, s.iexten);
	mode.c_cc[VEOL] = s.eol;
	mode.c_cc[VEOL2] = s.eol2;
	mode.c_cc[VEOF] = s.eof;
	mode.c_cc[VERASE] = s.erase;
	mode.c_cc[VKILL] = s.kill;
}

std::string character_name(cc_t c)
{
	if (c == _POSIX_VDISABLE)
		return "undef";
	if (c > ' ' && c < 0177)
		return std::string("'") + static_cast<char>(c) + "'";
	return "0" + std::to_string(c >> 6) + std::to_string((c >> 3) & 7) + std::to_string(c & 7);
}

std::string describe(const Settings& s)
{
	std::string words;
	const auto flag = [&words](const char* name, bool on) {
		words += (on ? " " : " -") + std::string(name);
	};
	flag("echo", s.echo);
	flag("icrnl", s.icrnl);
	flag("igncr", s.igncr);
	flag("inlcr", s.inlcr);
	flag("istrip", s.istrip);
	flag("parmrk", s.parmrk);
	flag("ignpar", s.ignpar);
	flag("inpck", s.inpck);
	flag("iuclc", s.iuclc);
	flag("iexten", s.iexten);
	return "stty" + words + " eol " + character_name(s.eol) + " eol2 " +
	       character_name(s.eol2) + " eof " + character_name(s.eof) + " erase " +
	       character_name(s.erase) + " kill " + character_name(s.kill);
}

// Draws cases. The engine's output alone is used, not a distribution, so a
// seed gives the same case with either C++ library.
class CaseMaker {
public:
	CaseMaker(std::uint32_t seed, const termios& defaults) : engine_(seed), defaults_(defaults)
	{
	}

	Case make()
	{
		Settings s{};
		s.echo = chance(2);
		s.icrnl = !chance(4);
		s.igncr = chance(6);
		s.inlcr = chance(6);
		s.istrip = chance(6);
		s.parmrk = chance(2);
		s.ignpar = chance(2);
		s.inpck = chance(2);
		s.iuclc = chance(4);
		s.iexten = !chance(4);
		s.erase = defaults_.c_cc[VERASE];
		s.kill = defaults_.c_cc[VKILL];
		s.eol = line_end_character();
		s.eol2 = line_end_character();
		// An end of file that input processing (istrip, iuclc, icrnl,
		// inlcr) leaves as it is and erase and kill do not take first,
		// so that typing it ends a line that a number would go on after.
		s.eof = defaults_.c_cc[VEOF];
		if (chance(2)) {
			do
				s.eof = static_cast<cc_t>(1 + pick(0176));
			while (!reaches_the_terminal(s.eof) || (s.eof >= 'A' && s.eof <= 'Z') ||
			       s.eof == '\n' || s.eof == '\r' || s.eof == s.erase ||
			       s.eof == s.kill);
		}

		std::string typed;
		for (unsigned tokens = 2 + pick(16); tokens > 0; --tokens)
			typed += token(s);
		return {s, typed};
	}

private:
	unsigned pick(unsigned count) { return static_cast<unsigned>(engine_() % count); }
	bool chance(unsigned in) { return pick(in) == 0; }

	// Whether `c`, typed, is taken as itself or a line's character, not as
	// a signal, flow control, lnext, werase or reprint: also once istrip
	// has cleared its top bit.
	bool reaches_the_terminal(cc_t c) const
	{
		for (const cc_t reaching : {c, static_cast<cc_t>(c & 0177)})
			for (const int special : {VINTR, VQUIT, VSUSP, VSTART, VSTOP, VLNEXT,
						  VWERASE, VREPRINT, VDISCARD})
				if (reaching == defaults_.c_cc[special])
					return false;
		return true;
	}

	cc_t line_end_character()
	{
		static const char likely[] = ";# \t+-05aZ\r\n\377";
		switch (pick(3)) {
		case 0:
			return _POSIX_VDISABLE;
		case 1:
			return static_cast<cc_t>(likely[pick(sizeof likely - 1)]);
		default:
			for (;;) {
				const auto c = static_cast<cc_t>(1 + pick(255));
				if (reaches_the_terminal(c))
					return c;
			}
		}
	}

	std::string token(const Settings& s)
	{
		const auto as_text = [](cc_t c) { return std::string(1, static_cast<char>(c)); };
		// A line end that is disabled is typed as a newline.
		const auto line_end = [&as_text](cc_t c) {
			return c == _POSIX_VDISABLE ? std::string("\n") : as_text(c);
		};
		std::string digits;
		for (unsigned count = 1 + pick(3); count > 0; --count)
			digits += static_cast<char>('0' + pick(10));
		const std::string letter(1, "axZ"[pick(3)]);
		const std::string erased_pair = "\377" + as_text(s.erase);
		const std::string line_end_after = line_end(chance(2) ? s.eol : _POSIX_VDISABLE);
		const struct {
			unsigned weight;
			std::string text;
		} tokens[] = {
			{8, digits},
			{2, " "},
			{1, "\t"},
			{1, "-"},
			{1, "+"},
			{2, letter},
			{4, "\n"},
			{2, "\r"},
			{2, line_end(s.eol)},
			{2, line_end(s.eol2)},
			{3, as_text(s.eof)},
			{2, "\377"},
			// A 0377 whose second copy under parmrk Backspace erases.
			{3, erased_pair},
			{2, erased_pair + line_end_after},
			{1, std::string(1, '\0')},
			{2, as_text(s.erase)},
			{2, as_text(s.kill)},
		};
		unsigned total = 0;
		for (const auto& token : tokens)
			total += token.weight;
		unsigned roll = pick(total);
		for (const auto& token : tokens) {
			if (roll < token.weight)
				return token.text;
			roll -= token.weight;
		}
		throw std::logic_error("no token drawn");
	}

	std::mt19937 engine_;
	termios defaults_;
};

// What plain reads of `fd` give, one after another, until one would wait: at
// a canonical terminal a line a read, an empty one for an end of file. A
// read that finds nothing first waits for the terminal to take in what was
// written to it.
std::vector<std::string> reads_until_none_is_ready(int fd)
{
	set_nonblocking(fd);
	std::vector<std::string> reads;
	for (;;) {
		char buffer[8192];
		const ssize_t got = read(fd, buffer, sizeof buffer);
		if (got == -1 && errno == EAGAIN)
			return reads;
		if (got == -1 && errno != EINTR)
			throw_errno("read");
		if (got >= 0)
			reads.emplace_back(buffer, static_cast<std::size_t>(got));
		if (reads.size() > 1000)
			throw std::runtime_error("more than 1000 reads were ready");
	}
}

std::string joined(const std::vector<std::string>& reads)
{
	std::string all;
	for (const auto& read : reads)
		all += read;
	return all;
}

// The twin terminal: its lines and its echo.
struct Typed {
	std::vector<std::string> lines;
	std::string echo;
};

Typed type_into_twin(const Case& c)
{
	Terminal twin = open_terminal();
	change_mode(twin.slave.get(), [&c](termios& mode) { put_settings(c.settings, mode); });
	if (!write_all(twin.master.get(), c.typed))
		throw std::runtime_error("the twin terminal took not all that was typed");
	Typed typed;
	typed.lines = reads_until_none_is_ready(twin.slave.get());
	typed.echo = joined(reads_until_none_is_ready(twin.master.get()));
	return typed;
}

struct Expected {
	bool waits = false; // the number could go on, with no end of file to end it
	int number = 0;
	std::vector<std::string> left;
};

// A line that no character ends: Ctrl-D ended it.
bool ended_by_end_of_file(const Settings& s, const std::string& line)
{
	if (line.empty())
		return false;
	const auto last = static_cast<cc_t>(line.back());
	return last != '\n' && !(last == s.eol && s.eol != _POSIX_VDISABLE) &&
	       !(last == s.eol2 && s.eol2 != _POSIX_VDISABLE && s.iexten);
}

Expected expected_from(const Settings& s, const std::vector<std::string>& lines)
{
	std::string read_by_the_stream;
	std::vector<std::size_t> line_ends;
	std::size_t end_of_file = lines.size();
	for (std::size_t i = 0; i < lines.size() && end_of_file == lines.size(); ++i) {
		if (lines[i].empty())
			end_of_file = i;
		read_by_the_stream += lines[i];
		line_ends.push_back(read_by_the_stream.size());
	}
	std::istringstream stream(read_by_the_stream);
	Expected expected;
	stream >> expected.number;
	std::size_t ended_in = end_of_file;
	if (stream.eof()) {
		expected.waits = end_of_file == lines.size();
	} else {
		stream.clear();
		const auto at = static_cast<std::size_t>(stream.tellg());
		ended_in = 0;
		while (line_ends[ended_in] <= at)
			++ended_in;
	}
	std::size_t taken = ended_in;
	while (taken + 1 < lines.size() && ended_by_end_of_file(s, lines[taken]) &&
	       !lines[++taken].empty()) {
	}
	if (!expected.waits)
		expected.left.assign(lines.begin() + static_cast<std::ptrdiff_t>(taken) + 1,
				     lines.end());
	return expected;
}

std::string doubled(int number)
{
	std::int64_t twice = 2 * static_cast<std::int64_t>(number);
	if (twice > INT32_MAX)
		twice -= std::int64_t{1} << 32;
	else if (twice < INT32_MIN)
		twice += std::int64_t{1} << 32;
	return std::to_string(twice);
}

termios default_mode()
{
	const Terminal terminal = open_terminal();
	termios mode;
	if (tcgetattr(terminal.slave.get(), &mode) == -1)
		throw_errno("tcgetattr");
	return mode;
}

TEST(TypedLineProperty, NumberAndLinesLeftAreWhatTheKernelsLinesGive)
{
	const auto trials = setting_from_environment("DOUBLER_TEST_TRIALS", 500, 100000000);
	const auto seed = static_cast<std::uint32_t>(
		setting_from_environment("DOUBLER_TEST_SEED", 1, 0xffffffff));
	const termios defaults = default_mode();
	for (unsigned long trial = 0; trial < trials; ++trial) {
		const auto trial_seed = static_cast<std::uint32_t>(seed + trial);
		Case c = CaseMaker(trial_seed, defaults).make();
		Typed twin;
		const auto the_case = [&] {
			return "seed " + std::to_string(seed) + ", trial " + std::to_string(trial) +
			       " (DOUBLER_TEST_SEED=" + std::to_string(trial_seed) +
			       " DOUBLER_TEST_TRIALS=1 runs it alone)\n" + describe(c.settings) +
			       "\ntyped " + testing::PrintToString(c.typed) +
			       "\nthe kernel's lines " + testing::PrintToString(twin.lines) + "\n";
		};
		try {
			twin = type_into_twin(c);
			Expected expected = expected_from(c.settings, twin.lines);
			// Ctrl-D until the number has an end: two at most, the
			// line's end and an end of file.
			for (int more = 0; expected.waits; ++more) {
				if (more == 2)
					throw std::runtime_error("two end-of-file characters "
								 "gave no end of file");
				c.typed += static_cast<char>(c.settings.eof);
				twin = type_into_twin(c);
				expected = expected_from(c.settings, twin.lines);
			}

			Terminal terminal = open_terminal();
			change_mode(terminal.slave.get(),
				    [&c](termios& mode) { put_settings(c.settings, mode); });
			if (!write_all(terminal.master.get(), c.typed))
				throw std::runtime_error(
					"the terminal took not all that was typed");
			// All the echo, before the prompt can follow it.
			const std::string echo = read_from(terminal.master.get(), twin.echo.size());
			if (echo != twin.echo)
				throw std::runtime_error(
					"the terminal echoed " + testing::PrintToString(echo) +
					", the twin " + testing::PrintToString(twin.echo));

			ChildProcess::Options options;
			options.terminal = true;
			options.terminal_pair = &terminal;
			options.keep_terminal = true;
			ChildProcess child(options);
			child.wait_for_exit();
			const auto left = reads_until_none_is_ready(child.terminal_side());
			const auto run = child.finish();

			const std::string number = std::to_string(expected.number);
			const std::string shown =
				std::string(prompt) +
				result_line(number, doubled(expected.number), "\r\n");
			if (run.out != shown ||
			    describe_status(run.status) != "exited with status 0" ||
			    left != expected.left) {
				ADD_FAILURE() << the_case() << "expected: the number " << number
					      << ", left " << testing::PrintToString(expected.left)
					      << "\ngot: " << describe_run(run) << ", left "
					      << testing::PrintToString(left);
				return;
			}
		} catch (const std::exception& error) {
			ADD_FAILURE() << the_case() << error.what();
			return;
		}
	}
}

} // namespace
