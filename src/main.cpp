// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

// Beyond the plain dialogue, the program needs POSIX, which <unistd.h>
// announces with _POSIX_VERSION (MinGW's does not), and in places Linux.
// Without POSIX it is the plain dialogue.
#if defined(_POSIX_VERSION)
#define DOUBLER_POSIX 1
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#else
#define DOUBLER_POSIX 0
#endif
#if defined(_POSIX_VERSION) && defined(__linux__)
#define DOUBLER_LINUX 1
#include <sys/ioctl.h>
#else
#define DOUBLER_LINUX 0
#endif

int main()
{
	// std::cin and std::cout stay synchronised with C stdio, as they are by
	// default: std::cin then reads through stdin, so the buffering chosen
	// for stdin below, ferror(stdin) and the offset left in a file at exit
	// are the C library's own.
	int status = 0;

#if DOUBLER_POSIX
	// A descriptor that an earlier program left non-blocking would fail the
	// read or write at once with EAGAIN, so the program waits instead,
	// according to what the descriptor is:
	// - a pipe, a FIFO or a terminal (Linux): it opens a blocking
	//   description of its own and puts it in place, so the description it
	//   was given, shared with its parent and others, stays exactly as it
	//   was however the run ends. The new one is used only if it is the
	//   very same object: opening a pty master or /dev/tty again gives
	//   another terminal behind the same device file. O_ASYNC is not copied
	//   to it, or SIGIO would come to this program.
	// - a socket, another character device, or where no such description
	//   can be had: it clears O_NONBLOCK on the shared description and puts
	//   it back before exit, but not when a signal ends the run.
	// - a file, a directory or a block device: nothing; O_NONBLOCK means
	//   nothing to them.
	int shared_flags_to_restore[3] = {-1, -1, -1};
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		const int flags = fcntl(fd, F_GETFL);
		struct stat object;
		if (flags == -1 || (flags & O_NONBLOCK) == 0 || fstat(fd, &object) == -1 ||
		    !(S_ISFIFO(object.st_mode) || S_ISSOCK(object.st_mode) || S_ISCHR(object.st_mode)))
			continue;
#if DOUBLER_LINUX
		if (S_ISFIFO(object.st_mode) || isatty(fd)) {
			char path[32];
			std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
			// Non-blocking, so that the open itself never waits.
			const int own = open(path, (flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
			struct stat reopened;
			unsigned int terminal = 0;
			unsigned int own_terminal = 0;
			const bool same_object =
				own != -1 && fstat(own, &reopened) == 0 && reopened.st_dev == object.st_dev &&
				reopened.st_ino == object.st_ino && reopened.st_rdev == object.st_rdev &&
				(S_ISFIFO(object.st_mode) ||
				 (ioctl(fd, TIOCGDEV, &terminal) == 0 && ioctl(own, TIOCGDEV, &own_terminal) == 0 &&
				  terminal == own_terminal));
			const bool in_place = same_object && fcntl(own, F_SETFL, flags & ~(O_NONBLOCK | O_ASYNC)) != -1 &&
					      dup2(own, fd) != -1;
			if (own != -1)
				close(own);
			if (in_place)
				continue;
		}
#endif
		if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
			shared_flags_to_restore[fd] = flags;
	}

	// Only the number is taken from standard input; the rest is left for
	// whoever reads next:
	// - a pipe, a FIFO, a stream socket, a terminal in raw mode or a pty
	//   master cannot be given back what was read, so it is read a byte at
	//   a time.
	// - a terminal in canonical mode is read a whole line at a time. It
	//   hands over one line a read, ended where the terminal says (a
	//   newline, its own end-of-line characters, Ctrl-D after text), so the
	//   rest of the line that held the number goes with it, and lines typed
	//   ahead stay. Byte-sized reads cannot see where such a line ends: one
	//   that stops just before a Ctrl-D takes the Ctrl-D with it. Linux
	//   hands over at most 4096 bytes a line.
	// - a file, a datagram or a sequenced-packet socket keeps the buffered
	//   read: at exit the C library sets a file's offset back to just after
	//   the number, and a message must be read whole.
	struct stat input;
	struct termios mode;
	int socket_type = 0;
	socklen_t socket_type_size = sizeof socket_type;
	if (fstat(STDIN_FILENO, &input) == 0) {
		if (S_ISFIFO(input.st_mode) ||
		    (S_ISSOCK(input.st_mode) &&
		     getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &socket_type, &socket_type_size) == 0 &&
		     socket_type == SOCK_STREAM)) {
			std::setvbuf(stdin, nullptr, _IONBF, 0);
		} else if (tcgetattr(STDIN_FILENO, &mode) == 0) {
			bool lines = (mode.c_lflag & ICANON) != 0;
#if DOUBLER_LINUX
			// A pty master hands over what its terminal wrote, not lines.
			unsigned int pty_number = 0;
			if (ioctl(STDIN_FILENO, TIOCGPTN, &pty_number) == 0)
				lines = false;
#endif
			// A line a read needs a buffer as long as the longest line.
			// It lives as long as stdin, to the end of the process, and
			// comes from the heap: in static storage it would sit among
			// the data that every start-up touches. Without it (raw mode,
			// a pty master, no memory), a byte at a time.
			const std::size_t line_size = 4096;
			char* const line = lines ? static_cast<char*>(std::malloc(line_size)) : nullptr;
			if (line != nullptr)
				std::setvbuf(stdin, line, _IOFBF, line_size);
			else
				std::setvbuf(stdin, nullptr, _IONBF, 0);
		}
	}
#endif

	// Input that ends before a number leaves a untouched; 0 matches what a
	// failed conversion stores.
	int a = 0;

	std::cout << "Enter a number: ";

	// The extraction starts by flushing the prompt through std::cin's tie to
	// std::cout. Running that first step on its own shows a failed prompt
	// before anything is read, so that the input stays whole for the next
	// reader.
	{
		const std::istream::sentry flush_prompt(std::cin, true);
	}
	if (!std::cout) {
		std::perror("doubler: write error");
		status = 1;
	} else {
		std::cin >> a;

		// A read error, or a stream gone bad (with libc++, memory that ran
		// out while it held the digits): the number was not read whole.
		if (std::ferror(stdin) != 0 || std::cin.bad()) {
			std::perror("doubler: read error");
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
				std::perror("doubler: write error");
				status = 1;
			}
		}
	}

#if DOUBLER_POSIX
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
		if (shared_flags_to_restore[fd] != -1)
			fcntl(fd, F_SETFL, shared_flags_to_restore[fd]);
#endif
	return status;
}
