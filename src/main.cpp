// SPDX-License-Identifier: MIT
#include <cerrno>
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
#include <poll.h>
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
			// A FIFO with no reader left: a write fails with EPIPE
			// whether it would block or not, so nothing is changed.
			if (own == -1 && errno == ENXIO && S_ISFIFO(object.st_mode))
				continue;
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
	// - a pipe, a FIFO, a stream socket or a terminal cannot be given back
	//   what was read, so it is read a byte at a time. A terminal's line,
	//   even one typed ahead in raw mode and handed over whole once the
	//   shell is back in canonical mode, is then taken no further than its
	//   newline.
	// - a file keeps the buffered read: at exit the C library sets its
	//   offset back to just after the number.
	// - a datagram or sequenced-packet socket keeps the buffered read too,
	//   as a byte-sized read would drop the rest of the message, with a
	//   buffer for messages of up to 64 KiB. It lives as long as stdin, to
	//   the end of the process; without it (no memory), the C library's.
	struct stat input;
	int socket_type = 0;
	socklen_t socket_type_size = sizeof socket_type;
	const bool have_input = fstat(STDIN_FILENO, &input) == 0;
	const bool message_socket =
		have_input && S_ISSOCK(input.st_mode) &&
		getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &socket_type, &socket_type_size) == 0 &&
		socket_type != SOCK_STREAM;
	const bool input_is_terminal = isatty(STDIN_FILENO) != 0;
	if (message_socket) {
		const std::size_t message_size = 65536;
		char* const messages = static_cast<char*>(std::malloc(message_size));
		if (messages != nullptr)
			std::setvbuf(stdin, messages, _IOFBF, message_size);
	} else if (have_input && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode) || input_is_terminal)) {
		std::setvbuf(stdin, nullptr, _IONBF, 0);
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
#if DOUBLER_POSIX
			// A terminal in canonical mode hands over whole lines: take the
			// rest of the line that held the number, so that nothing typed
			// on it is left for the shell to run. It ends at a newline, at
			// the terminal's own end-of-line characters, or at Ctrl-D typed
			// after text, which is no character: the terminal then has
			// nothing more of the line, and the next read takes the Ctrl-D
			// (Linux takes it with the last character before it). Lines
			// typed ahead while a line editor held the terminal in raw mode
			// come as one, each ended by the Enter it saw: a newline, or a
			// carriage return that the terminal, now turning them into
			// newlines, would not have let through. As the rest of the line
			// is already there, each read waits for nothing: it is made only
			// when the terminal has input ready. A pty master hands over
			// what its terminal wrote, not lines.
			struct termios mode;
			bool lines = input_is_terminal && !std::cin.eof() && tcgetattr(STDIN_FILENO, &mode) == 0 &&
				     (mode.c_lflag & ICANON) != 0;
#if DOUBLER_LINUX
			unsigned int pty_number = 0;
			if (lines && ioctl(STDIN_FILENO, TIOCGPTN, &pty_number) == 0)
				lines = false;
#endif
			if (lines) {
				std::cin.clear();
				// The character that ended the number is already read.
				for (int c = std::cin.get(); c != '\n' && c != std::istream::traits_type::eof();
				     c = std::cin.get()) {
					const auto typed = static_cast<cc_t>(c);
					if (mode.c_cc[VEOL] != _POSIX_VDISABLE && typed == mode.c_cc[VEOL])
						break;
					if (typed == '\r' && (mode.c_iflag & ICRNL) != 0 && (mode.c_iflag & IGNCR) == 0)
						break;
#if DOUBLER_LINUX
					// VEOL2, not POSIX's, ends a line only with IEXTEN.
					if ((mode.c_lflag & IEXTEN) != 0 && mode.c_cc[VEOL2] != _POSIX_VDISABLE &&
					    typed == mode.c_cc[VEOL2])
						break;
#endif
					struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
					if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0)
						break;
				}
			}
#endif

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
