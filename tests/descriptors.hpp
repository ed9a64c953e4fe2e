// SPDX-License-Identifier: MIT
// Descriptors, pseudo-terminals and mount namespaces, as the tests set them
// up around the program: owned descriptors, pipes, terminals and their
// modes, temporary files, and what only another process can open. Failures
// of the harness itself throw std::runtime_error, which GoogleTest reports
// as a failed test.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

// Throws std::runtime_error saying that `call` failed, and why (errno): how
// the harness and the tests report a failure of their own.
[[noreturn]] void throw_errno(const std::string& call);

// "`call`: " and why it failed (errno), as a reason to give.
std::string errno_text(const std::string& call);

// An owned file descriptor, closed when it goes.
class Descriptor {
public:
	explicit Descriptor(int fd = -1) : fd_(fd) {}
	~Descriptor() { reset(); }
	Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
	Descriptor& operator=(Descriptor&& other) noexcept
	{
		reset(other.release());
		return *this;
	}
	int get() const { return fd_; }
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1);

private:
	int fd_;
};

// A close-on-exec pipe, so that a child is given only the end it is meant to have.
struct Pipe {
	Descriptor read_end;
	Descriptor write_end;
};
Pipe make_pipe();

// A pseudo-terminal: the master, and the slave (the terminal a program
// uses), both close-on-exec, neither made anyone's controlling terminal.
struct Terminal {
	Descriptor master;
	Descriptor slave;
};
Terminal open_terminal();

// Changes the mode of `terminal` with `change`, at once.
void change_mode(int terminal, const std::function<void(termios&)>& change);

// Writes all of `bytes` to `fd`, waiting while a non-blocking one is full;
// false if the reader went away first.
bool write_all(int fd, std::string_view bytes);

// Appends what one read of `fd` brings, at most `most` bytes; false once the
// stream has ended. A pseudo-terminal's master reports the end as EIO once
// the other side is gone.
bool read_some(int fd, std::string& into, std::size_t most = 4096);

// Fills `fd`, a non-blocking pipe, with dots, and returns how many it took.
std::size_t fill_until_full(int fd);

// Reads from `fd` until `count` bytes came or the input ended.
std::string read_from(int fd, std::size_t count = static_cast<std::size_t>(-1));

// Sets O_NONBLOCK on `fd`'s open file description.
void set_nonblocking(int fd);

// Whether `fd`'s open file description has O_NONBLOCK set.
bool is_nonblocking(int fd);

// A name in TMPDIR (else /tmp) for mkstemp or mkdtemp to fill in.
std::string temporary_name_template();

// A new empty folder in TMPDIR (else /tmp), for the caller to remove.
std::string temporary_folder();

// An unlinked, close-on-exec temporary file holding `contents`, at offset 0.
Descriptor temporary_file(std::string_view contents);

// Moves the calling process into a mount namespace of its own, whose mounts
// no other process sees; throws, saying why, if it could not. That needs
// root, and a root that is a mount point: root in a user namespace, as in a
// chroot of a user's own, may have neither.
void enter_mount_namespace();

// Runs `attempt` in a forked child, which then exits: whether the test
// process may do it (mount what a test needs, say), with nothing changed
// here. Returns "" or why not, what `attempt` threw.
std::string failure_in_child(const std::function<void()>& attempt);

// Runs `open_them` in a forked child and hands back the descriptors it put
// in `fds` there, for what only another process can open: another session's
// /dev/tty, a file in a mount namespace of its own. `open_them` returns ""
// or why it could not open them; that reason comes back in `failure`.
struct FromChild {
	std::vector<Descriptor> fds;
	std::string failure;
};
FromChild
descriptors_from_child(const std::function<std::string(std::vector<int>& fds)>& open_them);
