// SPDX-License-Identifier: MIT
// What the machine the tests run on offers them: how slow it may be (the
// time scale), whether the program runs natively or inside an emulator,
// strace, and AddressSanitizer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Generous, so that a slow or instrumented build still passes; a hang fails
// the test instead of blocking the run.
inline constexpr std::chrono::milliseconds child_timeout{10000};

// Every time limit and pause of the suite, `nominal` scaled by the
// environment variable DOUBLER_TEST_TIME_SCALE (a number above 0 and up to
// 1000, 1 when unset), for slow machines and emulators. The harness's
// functions scale the durations they are given themselves.
std::chrono::milliseconds time_limit(std::chrono::milliseconds nominal);

// `nominal` from now, scaled.
std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds nominal);

// Asks `done` every millisecond until it says yes or `timeout`, scaled, has
// passed; returns what it said last.
bool wait_until(const std::function<bool()>& done,
		std::chrono::milliseconds timeout = child_timeout);

// The milliseconds left until `deadline`, 0 once it has passed: a timeout
// for poll.
int milliseconds_until(std::chrono::steady_clock::time_point deadline);

// Sleeps for `nominal`, scaled: time for the child to do what it should not.
void sleep_scaled(std::chrono::milliseconds nominal);

// AddressSanitizer reserves far more address space than any limit a test
// sets for the program.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

// Whether the program runs as itself, not inside an emulator that
// binfmt_misc starts for it (qemu-user), which takes a limit set on the
// process for its own and keeps the program's system calls from it.
bool program_runs_natively();

// The command line that runs the program under strace with `arguments`
// (strace's own, -f -qq and the like), for ChildProcess::Options::run_under,
// where strace can trace the program here; where it cannot, empty, and
// `why_not` says why.
std::vector<std::string> strace_command(const std::vector<std::string>& arguments,
					std::string& why_not);
