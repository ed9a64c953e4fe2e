// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

// POSIX, where there is one: waiting on non-blocking descriptors, leaving the
// rest of a pipe or a terminal line alone or taking it, as each asks. Without
// it, none of that is done.
#if __has_include(<fcntl.h>) && __has_include(<sys/stat.h>) && __has_include(<unistd.h>)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if __has_include(<sys/socket.h>)
#include <sys/socket.h>
#endif
#if __has_include(<termios.h>)
#include <termios.h>
#endif

int main()
{
#if defined(F_GETFL) && defined(F_SETFL) && defined(O_NONBLOCK) && defined(STDIN_FILENO)
	// A descriptor that an earlier program left non-blocking would fail the
	// read or write at once with EAGAIN, so the program waits instead:
	// - a terminal, a pipe or a FIFO (Linux): it opens a blocking
	//   description of its own of the same object and puts it in place. The
	//   description it was given, shared with the parent and others, stays
	//   exactly as it was, however the run ends.
	// - anything else, or where that open fails (a socket, a FIFO with no
	//   reader left, no /proc): it clears O_NONBLOCK on the shared
	//   description and puts it back before exit, but not when a signal
	//   ends the run.
	// Files are never reopened: their offset belongs to the shared
	// description, and O_NONBLOCK means nothing to them anyway.
	int shared_flags_to_restore[2] = {-1, -1};
	for (int fd = STDIN_FILENO; fd <= STDOUT_FILENO; ++fd) {
		const int flags = fcntl(fd, F_GETFL);
		if (flags == -1 || (flags & O_NONBLOCK) == 0)
			continue;
#if defined(__linux__) && defined(O_NOCTTY) && defined(O_CLOEXEC)
		struct stat object;
		if (fstat(fd, &object) == 0 && (S_ISFIFO(object.st_mode) || isatty(fd))) {
			char path[32];
			std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
			// Opened non-blocking so that the open itself never waits.
			const int own = open(path, (flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
			if (own != -1) {
				const bool in_place = fcntl(own, F_SETFL, flags & ~O_NONBLOCK) != -1 && dup2(own, fd) != -1;
				close(own);
				if (in_place)
					continue;
			}
		}
#endif
		if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
			shared_flags_to_restore[fd] = flags;
	}
#endif

#if defined(S_ISFIFO) && defined(S_ISSOCK) && defined(S_ISCHR) && defined(STDIN_FILENO)
	// A byte stream cannot be rewound at exit as a file is, so read it a
	// byte at a time: what follows the number stays for the next reader.
	// A message socket keeps the buffered read, one whole message at a
	// time, as a byte-sized read would take a byte and drop the rest of
	// the message.
	struct stat input;
	const bool have_input = fstat(STDIN_FILENO, &input) == 0;
	bool byte_stream = have_input && S_ISFIFO(input.st_mode);
#if defined(SO_TYPE) && defined(SOCK_STREAM)
	if (have_input && S_ISSOCK(input.st_mode)) {
		int type = 0;
		socklen_t type_size = sizeof type;
		byte_stream = getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_STREAM;
	}
#endif
	if (byte_stream)
		std::setvbuf(stdin, nullptr, _IONBF, 0);
	const bool input_may_be_terminal = have_input && S_ISCHR(input.st_mode);
#endif

	// Input that ends before a number leaves a untouched; 0 matches what a
	// failed conversion stores.
	int a = 0;
	int status = 0;

	std::cout << "Enter a number: ";

	// The extraction starts by flushing the prompt through cin's tie to
	// cout. Running that first step on its own shows a failed prompt before
	// anything is read, so that the input stays whole for the next reader.
	{
		const std::istream::sentry flush_prompt(std::cin, true);
	}
	if (!std::cout) {
		std::cerr << std::string("doubler: write error: ") + std::strerror(errno) + "\n";
		status = 1;
	} else {
		std::cin >> a;

#if defined(ICANON) && defined(S_ISFIFO) && defined(S_ISSOCK) && defined(S_ISCHR) && defined(STDIN_FILENO)
		// A terminal in canonical mode hands over a line per read, and a
		// long one in several reads. Take the rest of the line, so that
		// nothing typed after the number is left for the shell to run.
		// In raw mode there are no lines to wait for.
		struct termios terminal;
		if (input_may_be_terminal && !std::cin.eof() && !std::cin.bad() &&
		    tcgetattr(STDIN_FILENO, &terminal) == 0 && (terminal.c_lflag & ICANON) != 0) {
			std::cin.clear();
			std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
		}
#endif

		// A read error, or a stream gone bad (with libc++, an allocation
		// that failed while it held the digits): nothing was read that a
		// result could be made from.
		const bool read_failed = std::ferror(stdin) != 0 || std::cin.bad();
		const int read_errno = errno;

		if (read_failed) {
			std::cerr << std::string("doubler: read error: ") + std::strerror(read_errno) + "\n";
			status = 1;
		} else {
			// 2 * a could overflow, which is undefined; the shift of the
			// unsigned pattern wraps instead, and GCC and Clang convert
			// it back modulo 2^32.
			const int doubled = static_cast<int>(static_cast<std::uint32_t>(a) << 1);

			std::cout << "Value " << a << " multiplied by 2 is " << doubled << std::endl;

			// A result that never reached standard output must not
			// pass for success.
			if (!std::cout) {
				std::cerr << std::string("doubler: write error: ") + std::strerror(errno) + "\n";
				status = 1;
			}
		}
	}

#if defined(F_GETFL) && defined(F_SETFL) && defined(O_NONBLOCK) && defined(STDIN_FILENO)
	for (int fd = STDIN_FILENO; fd <= STDOUT_FILENO; ++fd)
		if (shared_flags_to_restore[fd] != -1)
			fcntl(fd, F_SETFL, shared_flags_to_restore[fd]);
#endif
	return status;
}
