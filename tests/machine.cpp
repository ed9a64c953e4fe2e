// SPDX-License-Identifier: MIT
#include "machine.hpp"

#include "child_process.hpp"
#include "descriptors.hpp"
#include "program_texts.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The setting is read and checked on the first call and then kept, so a later change to the
// environment has no effect. If the check throws, the static stays uninitialised and the next call
// tries again.
double time_scale()
{
	static const double scale = [] {
		const char* const setting = std::getenv("DOUBLER_TEST_TIME_SCALE");
		if (setting == nullptr || *setting == '\0')
			return 1.0;
		char* end = nullptr;
		const double value = std::strtod(setting, &end);
		// Text with no number, such as "abc", leaves end at its start, and "2x" leaves it at the
		// x, so both are refused. The negated range also refuses NaN, which fails every
		// comparison.
		if (*end != '\0' || !(value > 0 && value <= 1000))
			throw std::runtime_error(std::string("DOUBLER_TEST_TIME_SCALE is not a "
							     "number above 0 and up to 1000: ") +
						 setting);
		return value;
	}();
	return scale;
}

} // namespace

std::chrono::milliseconds time_limit(std::chrono::milliseconds nominal)
{
	// The cast drops the fraction: 25 ms at a scale of 1.5 is 37.5 and gives 37 ms.
	return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
		static_cast<double>(nominal.count()) * time_scale()));
}

std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds nominal)
{
	return std::chrono::steady_clock::now() + time_limit(nominal);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
	const auto deadline = deadline_in(timeout);
	for (;;) {
		// Asked before the clock is looked at, so done runs at least once even with a timeout of
		// 0, and once more after the last sleep.
		if (done())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		deadline - std::chrono::steady_clock::now());
	// A negative count must not reach poll, which would take it as no time limit at all.
	return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void sleep_scaled(std::chrono::milliseconds nominal)
{
	std::this_thread::sleep_for(time_limit(nominal));
}

bool program_runs_natively()
{
	static const bool natively = [] {
		// /proc/PID/exe names the program the kernel runs: the emulator,
		// where there is one. The prompt shows that the exec is done.
		ChildProcess child({});
		const std::string shown = child.read_output(prompt.size(), child_timeout);
		if (shown != prompt)
			throw std::runtime_error("the program showed " +
						 testing::PrintToString(shown) +
						 " where its prompt should be");
		char running[4096];
		const ssize_t length =
			readlink(("/proc/" + std::to_string(child.pid()) + "/exe").c_str(), running,
				 sizeof running - 1);
		if (length == -1)
			throw_errno("readlink /proc/PID/exe");
		// The kernel's link holds a resolved path, so doubler_path has its symbolic links resolved
		// too before the two are compared. realpath allocates the result, hence the free below.
		char* const built = realpath(doubler_path, nullptr);
		if (built == nullptr)
			throw_errno(std::string("realpath ") + doubler_path);
		// readlink writes no terminating NUL, so the string is built from the returned length.
		const bool same = std::string(running, static_cast<std::size_t>(length)) == built;
		std::free(built);
		return same;
	}();
	return natively;
}

std::vector<std::string> strace_command(const std::vector<std::string>& arguments,
					std::string& why_not)
{
	const std::string strace = "/usr/bin/strace";
	const char* const preload = std::getenv("LD_PRELOAD");
	if (access(strace.c_str(), X_OK) != 0 ||
	    std::system((strace + " -qq -o /dev/null true").c_str()) != 0)
		why_not = "no strace that traces here";
	else if (!program_runs_natively())
		why_not = "the program runs inside an emulator here, which strace would trace "
			  "instead";
	else if (address_sanitizer)
		why_not = "LeakSanitizer does not work under strace";
	else if (preload != nullptr && *preload != '\0')
		why_not = std::string("LD_PRELOAD=") + preload + " would run in strace too";
	// Failure is told by the text alone, so the caller must pass why_not empty: anything already
	// in it makes this return no command.
	if (!why_not.empty())
		return {};
	std::vector<std::string> command{strace};
	command.insert(command.end(), arguments.begin(), arguments.end());
	return command;
}
