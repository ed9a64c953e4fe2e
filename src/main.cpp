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
#include <signal.h>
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
	//    non-blocking, are made to wait. Where that changes a description
	//    shared with other processes, a SIGPIPE that the program's own write
	//    raises is held until step 4 is done.
	// 2. Standard input's buffering is chosen so that only the number is
	//    taken from it.
	// 3. The dialogue: prompt, number, the rest of a terminal's line,
	//    result. A failure ends it: a failed read is reported once the read
	//    is over, a failed write (the prompt or the result) after the
	//    result's place.
	// 4. What step 1 changed on shared descriptions is put back.
	// What each kind of descriptor gets is the manual's NOTES. std::cin reads
	// through C's stdin, as the streams stay synchronised with stdio: steps 2
	// and 3 rely on stdin's buffering and error flag, and at exit the C
	// library sets a file's offset back to just after the number.
	int status = 0;

#if DOUBLER_POSIX
	// 1. Non-blocking standard streams made to wait: on a description of
	// the program's own where it can have one, else on the shared one,
	// whose O_NONBLOCK step 4 puts back.
	bool nonblocking_to_put_back[3] = {false, false, false};
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		const int given_flags = fcntl(fd, F_GETFL);
		if ((given_flags & O_NONBLOCK) == 0)
			continue;
		struct stat given {};
		if (fstat(fd, &given) == -1)
			continue; // closed, and its flags were -1
		if (!S_ISFIFO(given.st_mode) && !S_ISSOCK(given.st_mode) && !S_ISCHR(given.st_mode))
			continue; // a file, a directory or a block device never blocks
		// A FIFO with no reader left: a write fails whether it would block
		// or not.
		struct pollfd readers_gone = {fd, POLLOUT, 0};
		if (S_ISFIFO(given.st_mode) && poll(&readers_gone, 1, 0) == 1 &&
		    (readers_gone.revents & POLLERR) != 0)
			continue;
#if defined(__linux__)
		// A FIFO opens again as itself through /proc; a terminal only
		// through its own device file, not /dev/tty or /dev/console.
		bool reopens_as_itself = S_ISFIFO(given.st_mode);
#if defined(TIOCGDEV)
		unsigned int terminal_device = 0;
		if (isatty(fd) && ioctl(fd, TIOCGDEV, &terminal_device) == 0)
			reopens_as_itself = given.st_rdev == terminal_device;
#endif
		if (reopens_as_itself) {
			char path[32];
			std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
			const int own =
				open(path, (given_flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK);
			if (own == -1 && errno == ENXIO && S_ISFIFO(given.st_mode))
				continue; // its reader left after the poll
			struct stat opened {};
			// The very same object, made to wait, without O_ASYNC (or
			// SIGIO would come to this program), in the shared one's place.
			const bool waits_on_its_own =
				own != -1 && fstat(own, &opened) == 0 &&
				opened.st_dev == given.st_dev && opened.st_ino == given.st_ino &&
				fcntl(own, F_SETFL, given_flags & ~(O_NONBLOCK | O_ASYNC)) != -1 &&
				dup2(own, fd) != -1;
			if (own != -1)
				close(own);
			if (waits_on_its_own)
				continue;
		}
#endif
		if (fcntl(fd, F_SETFL, given_flags & ~O_NONBLOCK) != -1)
			nonblocking_to_put_back[fd] = true;
	}
	// The SIGPIPE hold: blocked here, unblocked while the program waits for
	// its number (one sent from elsewhere then ends it at once), looked for
	// once the result is written, and unblocked at the very end. Not where
	// the caller ignores or blocks it, nor in the first process of a PID
	// namespace, which it never ends.
	sigset_t sigpipe;
	bool sigpipe_held = false;
	struct sigaction given_sigpipe {};
	const bool any_to_put_back = nonblocking_to_put_back[0] || nonblocking_to_put_back[1] ||
				     nonblocking_to_put_back[2];
	if (any_to_put_back && getpid() != 1 && sigaction(SIGPIPE, nullptr, &given_sigpipe) == 0 &&
	    given_sigpipe.sa_handler == SIG_DFL) {
		sigemptyset(&sigpipe);
		sigaddset(&sigpipe, SIGPIPE);
		sigset_t given_mask;
		if (sigprocmask(SIG_BLOCK, &sigpipe, &given_mask) == 0)
			sigpipe_held = sigismember(&given_mask, SIGPIPE) == 0;
	}

	// 2. Standard input's buffering.
	struct stat input {};
	if (fstat(STDIN_FILENO, &input) == -1)
		input.st_mode = 0; // of no kind: the buffered read, as from a file
	const bool input_is_terminal = isatty(STDIN_FILENO) != 0;
	// A pty master ends and hangs up in its own way (step 3, after the
	// read), and has no typed lines to take the rest of.
	bool input_is_pty_master = false;
#if defined(TIOCGPTN)
	unsigned int pty_number = 0;
	if (input_is_terminal && ioctl(STDIN_FILENO, TIOCGPTN, &pty_number) == 0)
		input_is_pty_master = true;
#endif
	int socket_type = SOCK_STREAM;
	socklen_t socket_type_size = sizeof socket_type;
	getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &socket_type, &socket_type_size);
	// A shorter read drops the rest of a message. The buffer lasts as long
	// as stdin; without it, the messages cannot be read, and the dialogue
	// does not begin.
	if (socket_type != SOCK_STREAM) {
		const std::size_t message_size = 65536;
		char* const messages = static_cast<char*>(std::malloc(message_size));
		if (messages == nullptr) {
			std::perror("doubler: read error");
			status = 1;
			std::cin.setstate(std::ios::failbit);
		} else {
			std::setvbuf(stdin, messages, _IOFBF, message_size);
		}
	} else if (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode) || input_is_terminal) {
		// What was read from these cannot be given back.
		std::setvbuf(stdin, nullptr, _IONBF, 0);
	}
#endif

	// 3. The dialogue.
	// Input that ends before a number stores nothing in it: 0 then, as a
	// failed conversion stores.
	int a = 0;
	if (std::cin) {
		std::cout << "Enter a number: ";
		// The extraction's first step, the flush through std::cin's tie,
		// alone: a failed prompt shows before anything is read.
		const std::istream::sentry flush_prompt(std::cin, true);
		if (std::cout) {
#if DOUBLER_POSIX
			if (sigpipe_held)
				sigprocmask(SIG_UNBLOCK, &sigpipe, nullptr);
#endif
			std::cin >> a;
#if DOUBLER_POSIX
			if (sigpipe_held)
				sigprocmask(SIG_BLOCK, &sigpipe, nullptr);
#endif
		}
	}

	// How the read went. Where none was made, stdin shows neither an error
	// nor its end.
	bool read_failed = std::ferror(stdin) != 0;
#if DOUBLER_POSIX
	// A terminal's end of input may be a hang-up, which throws away what
	// was not yet read (the manual's NOTES give the signs).
	bool hung_up = false;
	struct pollfd terminal = {STDIN_FILENO, POLLIN, 0};
	if (std::cin.eof() && input_is_pty_master) {
		// A read of 0: the master itself hung up. EIO with POLLHUP: its
		// terminal was closed and all it wrote is read, the end. libc++'s
		// conversion of a number too long for it leaves ERANGE instead.
		hung_up = !read_failed;
		if (read_failed && (errno == EIO || errno == ERANGE) &&
		    poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0)
			read_failed = false;
	} else if (std::cin.eof() && S_ISCHR(input.st_mode) && poll(&terminal, 1, 0) == 1) {
		hung_up = (terminal.revents & POLLHUP) != 0;
	}
	if (hung_up) {
		errno = EIO;
		read_failed = true;
	}
#endif
	// With libc++, memory that ran out while it held the digits makes the
	// stream bad.
	if (read_failed || std::cin.bad()) {
		std::perror("doubler: read error");
		status = 1;
	}

#if DOUBLER_POSIX
	// The rest of a canonical terminal's line goes with the number, so that
	// nothing typed on it is left for the shell; after a failed read, what
	// the terminal holds came later.
	struct termios mode {};
	bool canonical = false;
	if (status == 0 && std::cout && input_is_terminal && !input_is_pty_master &&
	    tcgetattr(STDIN_FILENO, &mode) == 0)
		canonical = (mode.c_lflag & ICANON) != 0;
	if (canonical) {
		// A carriage return that arrives where the terminal turns each typed
		// one into a newline was typed ahead in raw mode, and ended a line.
		bool carriage_return_ends_lines =
			(mode.c_iflag & ICRNL) != 0 && (mode.c_iflag & (IGNCR | INLCR)) == 0;
		// PARMRK puts a typed 0377 on the line twice.
		bool doubles_0377 = (mode.c_iflag & PARMRK) != 0;
#if defined(EXTPROC)
		// The pty's other side processes the input, not the terminal.
		if ((mode.c_lflag & EXTPROC) != 0) {
			carriage_return_ends_lines = false;
			doubles_0377 = false;
		}
#endif
		const cc_t end_of_line = mode.c_cc[VEOL];
		cc_t second_end_of_line = _POSIX_VDISABLE;
#if defined(VEOL2)
		if ((mode.c_lflag & IEXTEN) != 0)
			second_end_of_line = mode.c_cc[VEOL2]; // not POSIX's: only with IEXTEN
#endif
		std::cin.clear();
		// The character that ended the number is read already.
		for (int c = std::cin.get(); c != '\n' && c != std::istream::traits_type::eof();
		     c = std::cin.get()) {
			const auto typed = static_cast<cc_t>(c);
			// Its copy is there already, unless Backspace erased it, and
			// the byte after it is then a byte of its own.
			struct pollfd copy = {STDIN_FILENO, POLLIN, 0};
			if (typed == 0377 && doubles_0377 && poll(&copy, 1, 0) == 1 &&
			    std::cin.peek() == 0377)
				std::cin.get();
			if ((typed == end_of_line || typed == second_end_of_line) &&
			    typed != _POSIX_VDISABLE)
				break;
			if (typed == '\r' && carriage_return_ends_lines)
				break;
			// Only what is there already: a line that Ctrl-D ended shows
			// its end this way alone.
			struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
			if (poll(&ready, 1, 0) != 1)
				break;
		}
	}
#endif

	if (status == 0 && std::cout) {
		// The shift of the unsigned pattern wraps where 2 * a would be
		// undefined; GCC and Clang convert it back modulo 2^32.
		const int doubled = static_cast<int>(static_cast<std::uint32_t>(a) << 1);
		std::cout << "Value " << a << " multiplied by 2 is " << doubled << std::endl;
	}

	// The prompt or the result line did not reach standard output.
	bool write_failed = !std::cout;
#if DOUBLER_POSIX
	// A SIGPIPE the write raised, held, ends the run after step 4, with no
	// message, as it would have at the write.
	sigset_t pending;
	if (write_failed && sigpipe_held && sigpending(&pending) == 0 &&
	    sigismember(&pending, SIGPIPE) == 1) {
		write_failed = false;
		status = 1;
	}
#endif
	if (write_failed) {
		std::perror("doubler: write error");
		status = 1;
	}

#if DOUBLER_POSIX
	// 4. Only O_NONBLOCK is the program's to put back: other flags may have
	// changed since.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
		const int flags = nonblocking_to_put_back[fd] ? fcntl(fd, F_GETFL) : -1;
		if (flags != -1)
			fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	}
	if (sigpipe_held)
		sigprocmask(SIG_UNBLOCK, &sigpipe, nullptr); // a SIGPIPE held ends the run here
#endif
	return status;
}
