// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

// POSIX, where there is one: waiting on non-blocking descriptors and leaving
// a pipe's rest to the next reader. Without it, neither is done.
#if __has_include(<fcntl.h>) && __has_include(<sys/stat.h>) && __has_include(<unistd.h>)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

int main()
{
#if defined(F_GETFL) && defined(F_SETFL) && defined(O_NONBLOCK) && defined(STDIN_FILENO)
	// A descriptor that an earlier program left non-blocking would fail the
	// read or write at once with EAGAIN. Wait instead, and put the flags
	// back before exit for whoever shares the descriptor.
	const int input_flags = fcntl(STDIN_FILENO, F_GETFL);
	const int output_flags = fcntl(STDOUT_FILENO, F_GETFL);
	const bool input_was_nonblocking = input_flags != -1 && (input_flags & O_NONBLOCK) != 0;
	const bool output_was_nonblocking = output_flags != -1 && (output_flags & O_NONBLOCK) != 0;
	if (input_was_nonblocking)
		fcntl(STDIN_FILENO, F_SETFL, input_flags & ~O_NONBLOCK);
	if (output_was_nonblocking)
		fcntl(STDOUT_FILENO, F_SETFL, output_flags & ~O_NONBLOCK);
#endif

#if defined(S_ISFIFO) && defined(S_ISSOCK) && defined(STDIN_FILENO)
	// A pipe cannot be rewound at exit as a file is, so read it a byte at a
	// time: what follows the number stays for the next reader.
	struct stat input;
	if (fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode)))
		std::setvbuf(stdin, nullptr, _IONBF, 0);
#endif

	// Input that ends before a number leaves a untouched; 0 matches what a
	// failed conversion stores.
	int a = 0;

	std::cout << "Enter a number: ";

	// The extraction starts by flushing the prompt through cin's tie to
	// cout. Running that first step on its own keeps the errno of a failed
	// prompt apart from that of a failed read.
	{
		const std::istream::sentry flush_prompt(std::cin, true);
	}
	int write_errno = std::cout ? 0 : errno;

	std::cin >> a;
	const bool read_failed = std::ferror(stdin) != 0;
	const int read_errno = errno;

	int status = 0;
	if (read_failed) {
		// Not a number, and not the end of input: say so rather than
		// print a result made up from nothing.
		std::cerr << std::string("doubler: read error: ") + std::strerror(read_errno) + "\n";
		status = 1;
	} else {
		// 2 * a could overflow, which is undefined; the shift of the
		// unsigned pattern wraps instead, and GCC and Clang convert it
		// back modulo 2^32.
		const int doubled = static_cast<int>(static_cast<std::uint32_t>(a) << 1);

		std::cout << "Value " << a << " multiplied by 2 is " << doubled << std::endl;
		if (!std::cout && write_errno == 0)
			write_errno = errno;
	}

	// A result that never reached standard output must not pass for success.
	if (!std::cout) {
		std::cerr << std::string("doubler: write error: ") + std::strerror(write_errno) + "\n";
		status = 1;
	}

#if defined(F_GETFL) && defined(F_SETFL) && defined(O_NONBLOCK) && defined(STDIN_FILENO)
	if (input_was_nonblocking)
		fcntl(STDIN_FILENO, F_SETFL, input_flags);
	if (output_was_nonblocking)
		fcntl(STDOUT_FILENO, F_SETFL, output_flags);
#endif
	return status;
}
