// SPDX-License-Identifier: MIT
#include "child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double time_scale()
{
	static const double scale = [] {
		const char* const setting = std::getenv("DOUBLER_TEST_TIME_SCALE");
		if (setting == nullptr || *setting == '\0')
			return 1.0;
		char* end = nullptr;
		const double value = std::strtod(setting, &end);
		if (*end != '\0' || !(value > 0 && value <= 1000))
			throw std::runtime_error(std::string("DOUBLER_TEST_TIME_SCALE is not a number above 0 and up to 1000: ") +
						 setting);
		return value;
	}();
	return scale;
}

// Once per test process: a child that stops reading must not kill us with
// SIGPIPE, and descriptors 0 to 2 must be taken so that every descriptor we
// open for a child lands above them.
void prepare_parent()
{
	static const bool prepared = [] {
		std::signal(SIGPIPE, SIG_IGN);
		for (int fd = 0; fd <= 2; ++fd)
			if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1)
				throw_errno("open /dev/null");
		return true;
	}();
	static_cast<void>(prepared);
}

void open_pipe(int (&ends)[2])
{
	if (pipe2(ends, O_CLOEXEC) == -1)
		throw_errno("pipe2");
}

int milliseconds_until(Clock::time_point deadline)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
	return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Appends what one read brings; false once the stream has ended. A
// pseudo-terminal's master reports the end as EIO once the child is gone.
bool read_some(int fd, std::string& into, std::size_t most = 4096)
{
	char buffer[4096];
	const ssize_t got = read(fd, buffer, std::min(most, sizeof buffer));
	if (got > 0) {
		into.append(buffer, static_cast<std::size_t>(got));
		return true;
	}
	if (got == 0 || errno == EIO)
		return false;
	if (errno == EINTR || errno == EAGAIN)
		return true;
	throw_errno("read");
}

} // namespace

void throw_errno(const std::string& call)
{
	throw std::runtime_error(errno_text(call));
}

std::chrono::milliseconds time_limit(std::chrono::milliseconds nominal)
{
	return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
		static_cast<double>(nominal.count()) * time_scale()));
}

void pause(std::chrono::milliseconds nominal)
{
	std::this_thread::sleep_for(time_limit(nominal));
}

ChildProcess::ChildProcess(const Options& options) : terminal_(options.terminal)
{
	prepare_parent();

	std::vector<std::string> words = options.run_under;
	words.emplace_back(doubler_path);
	words.insert(words.end(), options.args.begin(), options.args.end());
	std::vector<char*> argv;
	for (auto& word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);

	std::vector<std::string> env_strings = options.env.value_or(std::vector<std::string>{});
	// A cross-built program started through binfmt_misc runs under
	// qemu-user, which takes its settings (QEMU_LD_PREFIX, where the
	// target's dynamic loader is, and the like) from the environment it
	// is given. They stay in a whole environment that a test gives, so that
	// the program still starts; they configure the emulator, not the
	// program, which reads no environment at all.
	if (options.env) {
		for (char** entry = environ; *entry != nullptr; ++entry)
			if (std::strncmp(*entry, "QEMU_", 5) == 0)
				env_strings.emplace_back(*entry);
	}
	std::vector<char*> envp;
	for (auto& entry : env_strings)
		envp.push_back(entry.data());
	envp.push_back(nullptr);
	char** const child_env = options.env ? envp.data() : environ;

	// What the child gets as descriptors 0, 1 and 2; -1 leaves it closed.
	// With a terminal, descriptor 1 is always that terminal.
	// Ours are closed here once the child has its copies; the caller's are not.
	int child_fds[3] = {-1, -1, -1};
	bool ours[3] = {true, true, true};
	if (options.terminal) {
		// Both sides open here from the start, so that the terminal ends
		// exactly when the child does (unless kept).
		Terminal pair = options.terminal_pair != nullptr ? std::move(*options.terminal_pair) : open_terminal();
		const int master = pair.master.release();
		const int slave = pair.slave.release();
		input_ = master;
		if (options.terminal_setup)
			options.terminal_setup(slave);
		output_ = fcntl(master, F_DUPFD_CLOEXEC, 3);
		if (output_ == -1)
			throw_errno("dup");
		child_fds[0] = child_fds[1] = child_fds[2] = slave;
		if (options.keep_terminal) {
			terminal_side_ = slave;
			ours[0] = ours[1] = ours[2] = false;
		}
		if (options.input_fd != -1) {
			child_fds[0] = options.input_fd;
			ours[0] = false;
		}
	} else {
		if (options.error_fd != -1) {
			child_fds[2] = options.error_fd;
			ours[2] = false;
		} else {
			int err[2];
			open_pipe(err);
			error_ = err[0];
			child_fds[2] = err[1];
		}

		if (options.input_fd != -1) {
			child_fds[0] = options.input_fd;
			ours[0] = false;
		} else if (!options.input_closed) {
			int in[2];
			open_pipe(in);
			input_ = in[1];
			child_fds[0] = in[0];
		}

		if (options.output_fd != -1) {
			child_fds[1] = options.output_fd;
			ours[1] = false;
		} else if (options.output == Output::pipe) {
			int out[2];
			open_pipe(out);
			output_ = out[0];
			child_fds[1] = out[1];
		} else if (options.output == Output::dev_full) {
			child_fds[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
			if (child_fds[1] == -1)
				throw_errno("open /dev/full");
		}
	}
	if (input_ != -1 && fcntl(input_, F_SETFL, O_NONBLOCK) == -1)
		throw_errno("fcntl");

	pid_ = fork();
	if (pid_ == -1)
		throw_errno("fork");
	if (pid_ == 0) {
		// Only async-signal-safe calls between fork and exec.
		std::signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if ((options.terminal || options.own_session) && setsid() == -1)
			_exit(126);
		if (options.terminal && ioctl(child_fds[1], TIOCSCTTY, 0) == -1)
			_exit(126);
		if (options.honour_file_modes && geteuid() == 0) {
			for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
				if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == -1)
					_exit(126);
		}
		if (options.address_space_limit != 0) {
			const rlimit limit{options.address_space_limit, options.address_space_limit};
			if (setrlimit(RLIMIT_AS, &limit) == -1)
				_exit(126);
		}
		// Every source descriptor is above 2, so dup2 makes a copy that
		// survives exec while the close-on-exec originals do not.
		for (int fd = 0; fd <= 2; ++fd) {
			if (child_fds[fd] == -1)
				close(fd);
			else if (dup2(child_fds[fd], fd) == -1)
				_exit(126);
		}
		if (options.before_exec) {
			try {
				options.before_exec();
			} catch (...) {
				_exit(126);
			}
		}
		execve(argv[0], argv.data(), child_env);
		_exit(127);
	}

	// Our copies of the child's ends; on a terminal all three are one descriptor.
	for (int i = 0; i < 3; ++i)
		if (ours[i] && child_fds[i] != -1 && std::find(child_fds, child_fds + i, child_fds[i]) == child_fds + i)
			close(child_fds[i]);
}

ChildProcess::~ChildProcess()
{
	if (pid_ > 0 && !status_) {
		kill(pid_, SIGKILL);
		int status;
		waitpid(pid_, &status, 0);
	}
	close_fd(input_);
	close_fd(output_);
	close_fd(error_);
	close_fd(terminal_side_);
}

void ChildProcess::close_fd(int& fd)
{
	if (fd != -1)
		close(fd);
	fd = -1;
}

std::string ChildProcess::read_output(std::size_t count, std::chrono::milliseconds timeout)
{
	const auto deadline = Clock::now() + time_limit(timeout);
	std::string got;
	for (;;) {
		const std::size_t take = std::min(count - got.size(), out_.size());
		got += out_.substr(0, take);
		out_.erase(0, take);
		if (got.size() == count || output_ == -1)
			return got;
		pollfd ready{output_, POLLIN, 0};
		const int n = poll(&ready, 1, milliseconds_until(deadline));
		if (n == 0)
			return got;
		if (n == -1 && errno != EINTR)
			throw_errno("poll");
		if (n > 0 && !read_some(output_, out_))
			close_fd(output_);
	}
}

void ChildProcess::write_input(std::string_view bytes)
{
	if (input_ != -1 && !write_all(input_, bytes))
		close_fd(input_); // the child has stopped reading
}

void ChildProcess::close_output()
{
	close_fd(output_);
}

bool ChildProcess::running()
{
	return !status_ && !reap(WNOHANG);
}

bool ChildProcess::reap(int flags)
{
	int status;
	const pid_t got = waitpid(pid_, &status, flags);
	if (got == -1 && errno != EINTR)
		throw_errno("waitpid");
	if (got == pid_)
		status_ = status;
	return got == pid_;
}

std::size_t ChildProcess::input_unread()
{
	int unread = 0;
	if (input_ != -1 && ioctl(input_, FIONREAD, &unread) == -1)
		throw_errno("ioctl FIONREAD");
	return static_cast<std::size_t>(unread);
}

void ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
	const auto deadline = Clock::now() + time_limit(timeout);
	while (!status_ && !reap(WNOHANG)) {
		if (Clock::now() >= deadline)
			throw std::runtime_error("timed out waiting for the child to exit");
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

void ChildProcess::pump(std::string_view input, Clock::time_point deadline)
{
	while (output_ != -1 || error_ != -1) {
		if (input.empty() && !terminal_)
			close_fd(input_);

		pollfd fds[3];
		nfds_t count = 0;
		if (input_ != -1 && !input.empty())
			fds[count++] = {input_, POLLOUT, 0};
		if (output_ != -1)
			fds[count++] = {output_, POLLIN, 0};
		if (error_ != -1)
			fds[count++] = {error_, POLLIN, 0};

		const int n = poll(fds, count, milliseconds_until(deadline));
		if (n == 0)
			throw std::runtime_error("timed out waiting for the child's output to end");
		if (n == -1) {
			if (errno == EINTR)
				continue;
			throw_errno("poll");
		}
		for (nfds_t i = 0; i < count; ++i) {
			if (fds[i].revents == 0)
				continue;
			if (fds[i].fd == input_) {
				const ssize_t put = write(input_, input.data(), input.size());
				if (put > 0) {
					input.remove_prefix(static_cast<std::size_t>(put));
				} else if (errno == EPIPE) {
					input = {}; // the child has stopped reading
					close_fd(input_);
				} else if (errno != EAGAIN && errno != EINTR) {
					throw_errno("write");
				}
			} else if (fds[i].fd == output_) {
				if (!read_some(output_, out_))
					close_fd(output_);
			} else if (!read_some(error_, err_)) {
				close_fd(error_);
			}
		}
	}
	if (!terminal_)
		close_fd(input_);
}

ChildProcess::Outcome ChildProcess::finish(std::string_view input)
{
	if (!input.empty() && input_ == -1)
		throw std::logic_error("input for a child whose standard input is not ours to write");
	// The terminal's output ends only once its last other side is closed.
	close_fd(terminal_side_);
	pump(input, Clock::now() + time_limit(child_timeout));
	wait_for_exit();
	return {std::exchange(out_, {}), std::exchange(err_, {}), *status_};
}

ChildProcess::Outcome run_doubler(std::string_view input, const ChildProcess::Options& options)
{
	ChildProcess child(options);
	return child.finish(input);
}

void Descriptor::reset(int fd)
{
	if (fd_ != -1)
		close(fd_);
	fd_ = fd;
}

Terminal open_terminal()
{
	Terminal pair;
	pair.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (pair.master.get() == -1)
		throw_errno("posix_openpt");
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

std::string errno_text(const std::string& call)
{
	return call + ": " + std::strerror(errno);
}

void enter_mount_namespace()
{
	if (unshare(CLONE_NEWNS) == -1)
		throw_errno("unshare CLONE_NEWNS");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		throw_errno("mount --make-rprivate /");
}

void change_mode(int terminal, const std::function<void(termios&)>& change)
{
	termios mode;
	if (tcgetattr(terminal, &mode) == -1)
		throw_errno("tcgetattr");
	change(mode);
	if (tcsetattr(terminal, TCSANOW, &mode) == -1)
		throw_errno("tcsetattr");
}

FromChild descriptors_from_child(const std::function<std::string(std::vector<int>& fds)>& open_them)
{
	int ends[2];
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
			header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
			std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
		}
		_exit(sendmsg(theirs.get(), &message, 0) == -1 ? 1 : 0);
	}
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
		throw std::runtime_error("nothing came back from the child (" + describe_status(status) + ")");
	FromChild from_child;
	for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
		if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
			continue;
		const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (std::size_t i = 0; i < count; ++i) {
			int fd = -1;
			std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
			from_child.fds.emplace_back(fd);
		}
	}
	if (text[0] != '\0')
		from_child.failure.assign(text, static_cast<std::size_t>(got));
	return from_child;
}

Pipe make_pipe()
{
	int ends[2];
	open_pipe(ends);
	return {Descriptor(ends[0]), Descriptor(ends[1])};
}

bool write_all(int fd, std::string_view bytes)
{
	const auto deadline = Clock::now() + time_limit(child_timeout);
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
		pollfd ready{fd, POLLOUT, 0};
		if (poll(&ready, 1, milliseconds_until(deadline)) == 0)
			throw std::runtime_error("timed out writing");
	}
	return true;
}

void set_nonblocking(int fd)
{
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

std::string read_from(int fd, std::size_t count)
{
	const auto deadline = Clock::now() + time_limit(child_timeout);
	std::string got;
	while (got.size() < count) {
		pollfd ready{fd, POLLIN, 0};
		const int n = poll(&ready, 1, milliseconds_until(deadline));
		if (n == 0)
			throw std::runtime_error("timed out reading");
		if (n == -1 && errno != EINTR)
			throw_errno("poll");
		if (n > 0 && !read_some(fd, got, count - got.size()))
			break;
	}
	return got;
}

std::string temporary_name_template()
{
	const char* const dir = std::getenv("TMPDIR");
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
	unlink(name.c_str());
	if (fcntl(file.get(), F_SETFD, FD_CLOEXEC) == -1)
		throw_errno("fcntl");
	write_all(file.get(), contents);
	if (lseek(file.get(), 0, SEEK_SET) == -1)
		throw_errno("lseek");
	return file;
}

bool program_runs_natively()
{
	static const bool natively = [] {
		// /proc/PID/exe names the program the kernel runs: the emulator,
		// where there is one. The prompt shows that the exec is done.
		ChildProcess child({});
		if (child.read_output(prompt.size(), child_timeout) != prompt)
			throw std::runtime_error("the program shows no prompt");
		char running[4096];
		const ssize_t length = readlink(("/proc/" + std::to_string(child.pid()) + "/exe").c_str(), running,
						sizeof running - 1);
		if (length == -1)
			throw_errno("readlink /proc/PID/exe");
		char* const built = realpath(doubler_path, nullptr);
		if (built == nullptr)
			throw_errno(std::string("realpath ") + doubler_path);
		const bool same = std::string(running, static_cast<std::size_t>(length)) == built;
		std::free(built);
		return same;
	}();
	return natively;
}

std::vector<std::string> strace_command(const std::vector<std::string>& arguments, std::string& why_not)
{
	const std::string strace = "/usr/bin/strace";
	const char* const preload = std::getenv("LD_PRELOAD");
	if (access(strace.c_str(), X_OK) != 0 || std::system((strace + " -qq -o /dev/null true").c_str()) != 0)
		why_not = "no strace that traces here";
	else if (!program_runs_natively())
		why_not = "the program runs inside an emulator here, which strace would trace instead";
	else if (address_sanitizer)
		why_not = "LeakSanitizer does not work under strace";
	else if (preload != nullptr && *preload != '\0')
		why_not = std::string("LD_PRELOAD=") + preload + " would run in strace too";
	if (!why_not.empty())
		return {};
	std::vector<std::string> command{strace};
	command.insert(command.end(), arguments.begin(), arguments.end());
	return command;
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exited with status " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	return "wait status " + std::to_string(status);
}

std::string read_error(int error)
{
	return std::string("doubler: read error: ") + std::strerror(error) + "\n";
}

std::string write_error(int error)
{
	return std::string("doubler: write error: ") + std::strerror(error) + "\n";
}
