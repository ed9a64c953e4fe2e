// SPDX-License-Identifier: MIT
#include "child_process.hpp"

#include "descriptors.hpp"
#include "machine.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

} // namespace

ChildProcess::ChildProcess(const Options& options) : terminal_(options.terminal)
{
	// On a terminal all three are the terminal, unless input_fd says
	// otherwise: these would be ignored.
	if (options.terminal && (options.output_fd != -1 || options.error_fd != -1 ||
				 options.output != Output::pipe || options.input_closed))
		throw std::logic_error("output_fd, error_fd, output or input_closed for a child "
				       "whose standard streams are a terminal");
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
		Terminal pair = options.terminal_pair != nullptr ? std::move(*options.terminal_pair)
								 : open_terminal();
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
			Pipe err = make_pipe();
			error_ = err.read_end.release();
			child_fds[2] = err.write_end.release();
		}

		if (options.input_fd != -1) {
			child_fds[0] = options.input_fd;
			ours[0] = false;
		} else if (!options.input_closed) {
			Pipe in = make_pipe();
			input_ = in.write_end.release();
			child_fds[0] = in.read_end.release();
		}

		if (options.output_fd != -1) {
			child_fds[1] = options.output_fd;
			ours[1] = false;
		} else if (options.output == Output::pipe) {
			Pipe out = make_pipe();
			output_ = out.read_end.release();
			child_fds[1] = out.write_end.release();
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
		// Between fork and exec the harness makes only async-signal-safe
		// calls; before_exec, the caller's, may make any (allocate, throw),
		// as the test process has only the one thread, whose locks no
		// other thread can have held at the fork.
		std::signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if ((options.terminal || options.own_session) && setsid() == -1)
			_exit(126);
		if (options.terminal && ioctl(child_fds[1], TIOCSCTTY, 0) == -1)
			_exit(126);
		if (options.honour_file_modes && geteuid() == 0) {
			for (const int capability :
			     {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
				if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == -1)
					_exit(126);
		}
		if (options.address_space_limit != 0) {
			const rlimit limit{options.address_space_limit,
					   options.address_space_limit};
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
		if (ours[i] && child_fds[i] != -1 &&
		    std::find(child_fds, child_fds + i, child_fds[i]) == child_fds + i)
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
	const auto deadline = deadline_in(timeout);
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

std::string ChildProcess::state()
{
	return status_ || reap(WNOHANG) ? describe_status(*status_) : "running";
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

bool ChildProcess::sleeps_in(Call call, int fd)
{
	if (status_ || reap(WNOHANG))
		return false;
	const std::string proc = "/proc/" + std::to_string(pid_) + "/";
	// Past exec the kernel names the process after the program's file (its
	// first 15 characters); the copy of the test forked for it has the
	// test's name.
	const std::string program = doubler_path;
	std::string name;
	if (!std::getline(std::ifstream(proc + "comm"), name) ||
	    name != program.substr(program.rfind('/') + 1, 15))
		return false;
	// "NUMBER ARGUMENT..." while it sleeps in a call; "running", or "-1"
	// and where it is, when it does not.
	std::ifstream calls(proc + "syscall");
	std::string number;
	std::string first_argument;
	if (!(calls >> number)) {
		std::string status;
		std::getline(std::ifstream(proc + "stat"), status);
		const auto name_end = status.rfind(") ");
		return name_end != std::string::npos && status.compare(name_end, 3, ") S") == 0;
	}
	if (number == "running" || number == "-1" || !(calls >> first_argument))
		return false;
	if (program_runs_natively() &&
	    std::stol(number) != (call == Call::read ? SYS_read : SYS_write))
		return false;
	// glibc's perror writes through a copy of standard error.
	const std::string used = std::to_string(std::stol(first_argument, nullptr, 16));
	struct stat given {};
	struct stat file {};
	return used == std::to_string(fd) ||
	       (stat((proc + "fd/" + std::to_string(fd)).c_str(), &given) == 0 &&
		stat((proc + "fd/" + used).c_str(), &file) == 0 && file.st_dev == given.st_dev &&
		file.st_ino == given.st_ino);
}

void ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
	if (!wait_until([this] { return status_ || reap(WNOHANG); }, timeout))
		throw std::runtime_error("the child was still running after " +
					 std::to_string(time_limit(timeout).count()) + " ms");
}

void ChildProcess::pump(std::string_view input, std::chrono::milliseconds timeout)
{
	const Clock::time_point deadline = deadline_in(timeout);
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
			throw std::runtime_error(
				"the child's output had not ended after " +
				std::to_string(time_limit(timeout).count()) +
				" ms; standard output so far: " + testing::PrintToString(out_) +
				", standard error so far: " + testing::PrintToString(err_));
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
		throw std::logic_error(
			"input for a child whose standard input is not ours to write");
	// The terminal's output ends only once its last other side is closed.
	close_fd(terminal_side_);
	pump(input, child_timeout);
	wait_for_exit();
	return {std::exchange(out_, {}), std::exchange(err_, {}), *status_};
}

ChildProcess::Outcome run_doubler(std::string_view input, const ChildProcess::Options& options)
{
	ChildProcess child(options);
	return child.finish(input);
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exited with status " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	return "wait status " + std::to_string(status);
}

std::string describe_run(const ChildProcess::Outcome& run)
{
	return "standard output " + testing::PrintToString(run.out) + ", standard error " +
	       testing::PrintToString(run.err) + ", " + describe_status(run.status);
}

StraceLog::StraceLog(const std::vector<std::string>& arguments) : path_(temporary_name_template())
{
	fd_ = mkstemp(path_.data());
	if (fd_ == -1)
		throw_errno("mkstemp " + path_);
	std::vector<std::string> logged{"-f", "-qq", "-o", path_};
	logged.insert(logged.end(), arguments.begin(), arguments.end());
	command = strace_command(logged, why_not);
}

StraceLog::~StraceLog()
{
	unlink(path_.c_str());
	close(fd_);
}

std::string StraceLog::trace() const
{
	return read_from(fd_);
}
