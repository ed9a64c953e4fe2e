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

// Beyond the plain dialogue the program needs POSIX, which <unistd.h>
// announces with _POSIX_VERSION (MinGW's does not).
#if defined(_POSIX_VERSION)
#define DOUBLER_POSIX 1
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#if __has_include(<sys/ioctl.h>)
#include <sys/ioctl.h>
#endif
#else
#define DOUBLER_POSIX 0
#endif

int main()
{
	// 1. Standard input, output and error, if an earlier program left them
	//    non-blocking, are made to wait.
	// 2. Standard input's buffering is chosen so that only the number is
	//    taken from it.
	// 3. The dialogue: prompt, number, the rest of a terminal's line,
	//    result. A failure is reported where it happens and ends it.
	// 4. What step 1 changed on descriptions shared with other processes is
	//    put back.
	// std::cin reads through C's stdin, as the streams stay synchronised
	// with stdio: steps 2 and 3 rely on stdin's buffering and error flag, and
	// at exit the C library sets a file's offset back to just after the
	// number.
	int status = 0;

#if DOUBLER_POSIX
	// -1: the given description was not changed.
	int given_flags_to_restore[3] = {-1, -1, -1};
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		const int given_flags = fcntl(fd, F_GETFL);
		struct stat given_object;
		// O_NONBLOCK means nothing to a file, a directory or a block device.
		if (given_flags == -1 || (given_flags & O_NONBLOCK) == 0 || fstat(fd, &given_object) == -1 ||
		    !(S_ISFIFO(given_object.st_mode) || S_ISSOCK(given_object.st_mode) || S_ISCHR(given_object.st_mode)))
			continue;
		// A pipe or a FIFO with no reader left (poll reports POLLERR to its
		// writer then): a write fails with EPIPE whether it would block or
		// not, so there is nothing to wait for.
		struct pollfd no_reader = {fd, POLLOUT, 0};
		if (S_ISFIFO(given_object.st_mode) && poll(&no_reader, 1, 0) == 1 && (no_reader.revents & POLLERR) != 0)
			continue;
#if defined(__linux__)
		// A pipe, a FIFO or a terminal opened again through /proc gives a
		// blocking description of the program's own, and the given one,
		// shared with other processes, stays as it is however the run ends.
		// Of a terminal, only a description of its own device file (a
		// /dev/pts/N, a /dev/ttyS0) opens again as that terminal: /dev/tty
		// and /dev/console give whichever they stand for then, /dev/ptmx a
		// new one. Which terminal a description is, only TIOCGDEV tells.
		bool reopens_as_itself = S_ISFIFO(given_object.st_mode);
		if (isatty(fd)) {
#if defined(TIOCGDEV)
			unsigned int terminal_device = 0;
			reopens_as_itself = ioctl(fd, TIOCGDEV, &terminal_device) == 0 && given_object.st_rdev == terminal_device;
#endif
		}
		if (reopens_as_itself) {
			char path[32];
			std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
			// Non-blocking, so that the open itself never waits; no
			// controlling terminal taken by a session leader.
			const int own = open(path, (given_flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
			struct stat own_object;
			const bool same_object = own != -1 && fstat(own, &own_object) == 0 &&
						 own_object.st_dev == given_object.st_dev &&
						 own_object.st_ino == given_object.st_ino && own_object.st_rdev == given_object.st_rdev;
			// Without O_ASYNC, or SIGIO would come to this program.
			const bool in_place = same_object && fcntl(own, F_SETFL, given_flags & ~(O_NONBLOCK | O_ASYNC)) != -1 &&
					      dup2(own, fd) != -1;
			if (own != -1)
				close(own);
			if (in_place)
				continue;
		}
#endif
		// A socket, another character device, or no description of its own
		// to be had: the given one waits while the program runs. A signal
		// that ends the run leaves it so.
		if (fcntl(fd, F_SETFL, given_flags & ~O_NONBLOCK) != -1)
			given_flags_to_restore[fd] = given_flags;
	}

	struct stat input;
	const bool input_known = fstat(STDIN_FILENO, &input) == 0;
	const bool input_is_terminal = isatty(STDIN_FILENO) != 0;
	// A pty master hands over what its terminal wrote, not typed lines, and
	// once the terminal is closed, its reads end in EIO and POLLHUP.
	bool input_is_pty_master = false;
#if defined(TIOCGPTN)
	unsigned int pty_number = 0;
	input_is_pty_master = input_is_terminal && ioctl(STDIN_FILENO, TIOCGPTN, &pty_number) == 0;
#endif
	int socket_type = 0;
	socklen_t socket_type_size = sizeof socket_type;
	if (input_known && S_ISSOCK(input.st_mode) &&
	    getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &socket_type, &socket_type_size) == 0 &&
	    socket_type != SOCK_STREAM) {
		// A read shorter than a datagram or sequenced-packet message drops
		// the rest of it: messages of up to 64 KiB are read whole. The
		// buffer lasts as long as stdin, to the end of the process.
		const std::size_t message_size = 65536;
		char* const messages = static_cast<char*>(std::malloc(message_size));
		if (messages == nullptr) {
			std::perror("doubler: read error");
			status = 1;
		} else {
			std::setvbuf(stdin, messages, _IOFBF, message_size);
		}
	} else if (input_known && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode) || input_is_terminal)) {
		// What was read from a pipe, a FIFO, a stream socket or a terminal
		// cannot be given back, so it is read a byte at a time. A file keeps
		// the buffered read.
		std::setvbuf(stdin, nullptr, _IONBF, 0);
	}
#endif

	// Input that ends before a number leaves a untouched; 0 matches what a
	// failed conversion stores.
	int a = 0;

	if (status == 0) {
		std::cout << "Enter a number: ";
		// The extraction would start by flushing the prompt through
		// std::cin's tie to std::cout. That first step on its own shows a
		// failed prompt before anything is read, and the input stays whole
		// for the next reader.
		const std::istream::sentry flush_prompt(std::cin, true);
		if (!std::cout) {
			std::perror("doubler: write error");
			status = 1;
		}
	}

	if (status == 0) {
		std::cin >> a;
		bool read_failed = std::ferror(stdin) != 0;
#if DOUBLER_POSIX
		// A pty master's read fails (EIO) once its terminal is closed and
		// all it wrote is read: the end of the input. poll says the
		// terminal is closed (POLLHUP); errno may be the conversion's
		// (libc++ leaves strtoll's ERANGE).
		struct pollfd terminal_closed = {STDIN_FILENO, POLLIN, 0};
		if (read_failed && input_is_pty_master && poll(&terminal_closed, 1, 0) == 1 &&
		    (terminal_closed.revents & POLLHUP) != 0)
			read_failed = false;
#endif
		// A read error, or a stream gone bad (with libc++, memory that ran
		// out while it held the digits): the number was not read whole.
		if (read_failed || std::cin.bad()) {
			std::perror("doubler: read error");
			status = 1;
		}
	}

#if DOUBLER_POSIX
	// A terminal that hangs up throws away what was typed and not yet read,
	// and reads on it end at once: an end of input there may have cut the
	// number short. poll reports the hang-up (POLLHUP) on a character
	// device; on a pipe or a socket, and from a pty master, it is the
	// ordinary end of input.
	struct pollfd hang_up = {STDIN_FILENO, POLLIN, 0};
	if (status == 0 && std::cin.eof() && input_known && S_ISCHR(input.st_mode) && !input_is_pty_master &&
	    poll(&hang_up, 1, 0) == 1 && (hang_up.revents & POLLHUP) != 0) {
		errno = EIO;
		std::perror("doubler: read error");
		status = 1;
	}

	// A terminal in canonical mode hands over whole lines: the rest of the
	// line that held the number goes with it, so that nothing typed on it
	// is left for the shell to run.
	struct termios mode;
	if (status == 0 && input_is_terminal && !input_is_pty_master && !std::cin.eof() &&
	    tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON) != 0) {
		// Where the terminal turns every typed carriage return into a
		// newline, one that arrives was typed ahead while a line editor
		// held the terminal raw, and Enter ended its line there.
		bool carriage_return_ends_lines =
			(mode.c_iflag & ICRNL) != 0 && (mode.c_iflag & (IGNCR | INLCR)) == 0;
#if defined(EXTPROC)
		// The other side of the pty processes the input, not the terminal.
		if ((mode.c_lflag & EXTPROC) != 0)
			carriage_return_ends_lines = false;
#endif
		// The terminal's own end-of-line characters, where they are set;
		// VEOL2, not POSIX's, counts only with IEXTEN.
		const cc_t end_of_line = mode.c_cc[VEOL];
		cc_t second_end_of_line = _POSIX_VDISABLE;
#if defined(VEOL2)
		if ((mode.c_lflag & IEXTEN) != 0)
			second_end_of_line = mode.c_cc[VEOL2];
#endif
		std::cin.clear();
		// The character that ended the number is read already.
		for (int c = std::cin.get(); c != '\n' && c != std::istream::traits_type::eof(); c = std::cin.get()) {
			const auto typed = static_cast<cc_t>(c);
			if ((typed == end_of_line || typed == second_end_of_line) && typed != _POSIX_VDISABLE)
				break;
			if (typed == '\r' && carriage_return_ends_lines)
				break;
			// What is left of the line is there already: the next read is
			// made only when it waits for nothing. A line that Ctrl-D
			// ended shows its end this way alone.
			struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
			if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0)
				break;
		}
	}
#endif

	if (status == 0) {
		// 2 * a could overflow, which is undefined; the shift of the
		// unsigned pattern wraps instead, and GCC and Clang convert it back
		// modulo 2^32.
		const int doubled = static_cast<int>(static_cast<std::uint32_t>(a) << 1);
		std::cout << "Value " << a << " multiplied by 2 is " << doubled << std::endl;
		// A result that never reached standard output must not pass for
		// success.
		if (!std::cout) {
			std::perror("doubler: write error");
			status = 1;
		}
	}

#if DOUBLER_POSIX
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
		if (given_flags_to_restore[fd] != -1)
			fcntl(fd, F_SETFL, given_flags_to_restore[fd]);
#endif
	return status;
}
