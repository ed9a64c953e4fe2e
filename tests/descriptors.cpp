// SPDX-License-Identifier: MIT
#include "descriptors.hpp"

#include "child_process.hpp"
#include "machine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Wraps the system calls the tests rely on, turning a failed call into a std::runtime_error that
// carries the errno text, while expected outcomes such as a departed reader or the end of a stream
// come back as return values. New descriptors go straight into a Descriptor, so a later throw
// still closes them. Calls that may wait take one deadline from child_timeout at entry and poll
// for what is left of it. The two fork helpers run a callback in a child and carry its outcome
// back, one as text through a pipe, the other as a single socket message with descriptors
// attached.
void throw_errno(const std::string& call)
{
	throw std::runtime_error(errno_text(call));
}

// Reads errno as it stands, so call this before anything else that could change it.
std::string errno_text(const std::string& call)
{
	return call + ": " + std::strerror(errno);
}

// -1 means nothing is owned. Move assignment releases the source first, so moving a Descriptor
// onto itself finds fd_ at -1 here and keeps the descriptor open.
void Descriptor::reset(int fd)
{
	if (fd_ != -1)
		close(fd_);
	fd_ = fd;
}

Pipe make_pipe()
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) == -1)
		throw_errno("pipe2");
	return {Descriptor(ends[0]), Descriptor(ends[1])};
}

Terminal open_terminal()
{
	Terminal pair;
	pair.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (pair.master.get() == -1)
		throw_errno("posix_openpt");
	// The slave cannot be opened until the master is unlocked, so this has to come before the open
	// below.
	if (grantpt(pair.master.get()) == -1 || unlockpt(pair.master.get()) == -1)
		throw_errno("grantpt");
	const char* const name = ptsname(pair.master.get());
	if (name == nullptr)
		throw_errno("ptsname");
	pair.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (pair.slave.get() == -1)
		throw_errno("open terminal");
	return pair;
}

void change_mode(int terminal, const std::function<void(termios&)>& change)
{
	termios mode;
	if (tcgetattr(terminal, &mode) == -1)
		throw_errno("tcgetattr");
	// The callback starts from the current mode, so settings it leaves alone are written back
	// unchanged.
	change(mode);
	if (tcsetattr(terminal, TCSANOW, &mode) == -1)
		throw_errno("tcsetattr");
}

// The deadline covers the whole call, not each write. EPIPE is seen only where SIGPIPE is ignored
// or blocked; otherwise the signal ends the process first.
bool write_all(int fd, std::string_view bytes)
{
	const auto deadline = deadline_in(child_timeout);
	while (!bytes.empty()) {
		const ssize_t put = write(fd, bytes.data(), bytes.size());
		if (put > 0) {
			bytes.remove_prefix(static_cast<std::size_t>(put));
			continue;
		}
		if (errno == EPIPE)
			return false;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			throw_errno("write");
		// Reached only when a non-blocking descriptor is full. An interrupted poll returns -1,
		// which just leads to another write attempt.
		pollfd ready{fd, POLLOUT, 0};
		if (poll(&ready, 1, milliseconds_until(deadline)) == 0)
			throw std::runtime_error(
				"timed out writing: " + std::to_string(bytes.size()) +
				" bytes were not taken");
	}
	return true;
}

bool read_some(int fd, std::string& into, std::size_t most)
{
	char buffer[4096];
	const ssize_t got = read(fd, buffer, std::min(most, sizeof buffer));
	if (got > 0) {
		into.append(buffer, static_cast<std::size_t>(got));
		return true;
	}
	if (got == 0 || errno == EIO)
		return false;
	// Nothing was read, but the stream has not ended, so the caller should try again.
	if (errno == EINTR || errno == EAGAIN)
		return true;
	throw_errno("read");
}

std::size_t fill_until_full(int fd)
{
	// On Linux a pipe takes a block of 4096 bytes whole or not at all, so a pipe of 65536 bytes is
	// full after 16 blocks.
	const std::string block(4096, '.');
	std::size_t filled = 0;
	for (;;) {
		const ssize_t put = write(fd, block.data(), block.size());
		if (put <= 0) {
			EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
			return filled;
		}
		filled += static_cast<std::size_t>(put);
	}
}

// With the default count this reads until the input ends. A result shorter than count means the
// end came first; running out of time throws instead.
std::string read_from(int fd, std::size_t count)
{
	const auto deadline = deadline_in(child_timeout);
	std::string got;
	while (got.size() < count) {
		pollfd ready{fd, POLLIN, 0};
		const int n = poll(&ready, 1, milliseconds_until(deadline));
		if (n == 0)
			throw std::runtime_error(
				"timed out reading: " + std::to_string(got.size()) +
				" bytes came, " + testing::PrintToString(got));
		if (n == -1 && errno != EINTR)
			throw_errno("poll");
		// Asking only for the missing bytes leaves later ones unread: for a count of 5000, the
		// first read takes at most 4096 and, if it gets them, the next at most 904.
		if (n > 0 && !read_some(fd, got, count - got.size()))
			break;
	}
	return got;
}

void set_nonblocking(int fd)
{
	// F_SETFL replaces the status flags, so the present ones are fetched and kept.
	const int flags = fcntl(fd, F_GETFL);
	if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
		throw_errno("fcntl O_NONBLOCK");
}

bool is_nonblocking(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags == -1)
		throw_errno("fcntl F_GETFL");
	return (flags & O_NONBLOCK) != 0;
}

std::string temporary_name_template()
{
	const char* const dir = std::getenv("TMPDIR");
	// An empty TMPDIR counts as unset; used as it is, it would put the name directly under the
	// root folder.
	return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/doubler-test-XXXXXX";
}

std::string temporary_folder()
{
	std::string folder = temporary_name_template();
	if (mkdtemp(folder.data()) == nullptr)
		throw_errno("mkdtemp " + folder);
	return folder;
}

Descriptor temporary_file(std::string_view contents)
{
	std::string name = temporary_name_template();
	Descriptor file(mkstemp(name.data()));
	if (file.get() == -1)
		throw_errno("mkstemp " + name);
	// The file lives on without a name until its last descriptor is closed, so nobody has to
	// remove it.
	unlink(name.c_str());
	if (fcntl(file.get(), F_SETFD, FD_CLOEXEC) == -1)
		throw_errno("fcntl");
	write_all(file.get(), contents);
	// Writing left the offset at the end, where a reader would find nothing.
	if (lseek(file.get(), 0, SEEK_SET) == -1)
		throw_errno("lseek");
	return file;
}

void enter_mount_namespace()
{
	if (unshare(CLONE_NEWNS) == -1)
		throw_errno("unshare CLONE_NEWNS");
	// A new namespace starts with copies of the mounts, and shared ones would still pass mounts on
	// to the old namespace until made private.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		throw_errno(errno == EINVAL ? "mount --make-rprivate / (/ is no mount point here)"
					    : "mount --make-rprivate /");
}

std::string failure_in_child(const std::function<void()>& attempt)
{
	Pipe report = make_pipe();
	const pid_t pid = fork();
	if (pid == -1)
		throw_errno("fork");
	if (pid == 0) {
		report.read_end.reset();
		std::string failure;
		try {
			attempt();
		} catch (const std::exception& error) {
			failure = error.what();
		} catch (...) {
			failure = "an exception that is no std::exception";
		}
		// _exit skips the exit handlers and stdio buffers copied from the test process, which
		// would otherwise run or be flushed twice.
		_exit(write_all(report.write_end.get(), failure) ? 0 : 1);
	}
	// While this copy of the write end is open, the read below cannot see the end of the input.
	report.write_end.reset();
	// Read before waiting: a child with more text than the pipe holds could not exit until someone
	// took it.
	std::string failure = read_from(report.read_end.get());
	int status = 0;
	if (waitpid(pid, &status, 0) == -1)
		throw_errno("waitpid");
	// No text and a bad status means that the child died before it could report.
	if (failure.empty() && describe_status(status) != "exited with status 0")
		failure = "the child " + describe_status(status);
	return failure;
}

FromChild descriptors_from_child(const std::function<std::string(std::vector<int>& fds)>& open_them)
{
	int ends[2];
	// SOCK_SEQPACKET keeps message boundaries, so one recvmsg takes the whole report.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == -1)
		throw_errno("socketpair");
	const Descriptor ours(ends[0]);
	Descriptor theirs(ends[1]);
	constexpr std::size_t most = 4;
	const pid_t pid = fork();
	if (pid == -1)
		throw_errno("fork");
	if (pid == 0) {
		// One message: the descriptors, with "" as its text, or no
		// descriptors and why not.
		std::vector<int> fds;
		std::string failure;
		try {
			failure = open_them(fds);
		} catch (const std::exception& error) {
			failure = error.what();
		}
		if (failure.empty() && fds.empty())
			failure = "no descriptor was opened";
		if (failure.empty() && fds.size() > most)
			failure = "more descriptors than the harness hands back";
		// A single NUL stands for success, since an empty message would look the same as a closed
		// socket.
		if (failure.empty())
			failure.push_back('\0');
		iovec text{failure.data(), failure.size()};
		alignas(cmsghdr) char control[CMSG_SPACE(most * sizeof(int))] = {};
		msghdr message{};
		message.msg_iov = &text;
		message.msg_iovlen = 1;
		if (failure[0] == '\0') {
			message.msg_control = control;
			message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
			cmsghdr* const header = CMSG_FIRSTHDR(&message);
			header->cmsg_level = SOL_SOCKET;
			header->cmsg_type = SCM_RIGHTS;
			// cmsg_len leaves out the trailing padding that CMSG_SPACE counts, so the receiver can
			// work out the exact number of descriptors.
			header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
			std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
		}
		_exit(sendmsg(theirs.get(), &message, 0) == -1 ? 1 : 0);
	}
	// With this copy closed, a child that dies without sending makes recvmsg return 0 instead of
	// blocking.
	theirs.reset();
	char text[512];
	iovec data{text, sizeof text};
	alignas(cmsghdr) char control[CMSG_SPACE(most * sizeof(int))] = {};
	msghdr message{};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	const ssize_t got = recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
	int status = 0;
	waitpid(pid, &status, 0);
	if (got <= 0)
		throw std::runtime_error("nothing came back from the child (" +
					 describe_status(status) + ")");
	FromChild from_child;
	for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
	     header = CMSG_NXTHDR(&message, header)) {
		if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
			continue;
		// For three descriptors of 4 bytes, the difference is 12, which gives a count of 3.
		const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (std::size_t i = 0; i < count; ++i) {
			int fd = -1;
			std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
			from_child.fds.emplace_back(fd);
		}
	}
	// A reason longer than the 512 bytes of text arrives cut to that length.
	if (text[0] != '\0')
		from_child.failure.assign(text, static_cast<std::size_t>(got));
	return from_child;
}
