// SPDX-License-Identifier: MIT
/*
 * Wall time of starting a program: runs it RUNS times with posix_spawn and
 * waits for each run, with INPUT on standard input and standard output on
 * /dev/null, and prints the mean nanoseconds and minor page faults per
 * run, on one line. A shell loop would
 * add its own fork to every run and dilute the differences. Standard error
 * is left as it is, so that a wrapper's report (valgrind, GNU time) shows.
 *
 * usage: spawn RUNS INPUT file|pipe|terminal PROGRAM [ARG...]
 *   file      standard input is INPUT opened afresh for each run
 *   pipe      standard input is a new pipe holding INPUT's contents, its
 *             writing end closed
 *   terminal  standard input is a pseudo-terminal in canonical mode, as at
 *             a shell's prompt; INPUT's contents are typed into it before
 *             each run, and what a run leaves unread is thrown away after
 */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static void fail(const char *what)
{
	perror(what);
	exit(2);
}

int main(int argc, char **argv)
{
	if (argc < 5 || (strcmp(argv[3], "file") != 0 && strcmp(argv[3], "pipe") != 0 &&
			 strcmp(argv[3], "terminal") != 0)) {
		fputs("usage: spawn RUNS INPUT file|pipe|terminal PROGRAM [ARG...]\n", stderr);
		return 2;
	}
	const long runs = strtol(argv[1], NULL, 10);
	const char *input_path = argv[2];
	const int use_pipe = strcmp(argv[3], "pipe") == 0;
	const int use_terminal = strcmp(argv[3], "terminal") == 0;
	char **program_argv = argv + 4;

	/* Small enough to fit a pipe without a reader, and a terminal line. */
	char input[512];
	size_t input_size = 0;
	if (use_pipe || use_terminal) {
		FILE *f = fopen(input_path, "rb");
		if (f == NULL)
			fail(input_path);
		input_size = fread(input, 1, sizeof input, f);
		fclose(f);
	}

	/* One terminal for all the runs, as one shell's. */
	int master = -1, terminal = -1;
	if (use_terminal) {
		master = posix_openpt(O_RDWR | O_NOCTTY);
		if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1)
			fail("posix_openpt");
		const char *name = ptsname(master);
		if (name == NULL || (terminal = open(name, O_RDWR | O_NOCTTY)) == -1)
			fail("open terminal");
		/* No echo to drain between runs. */
		struct termios mode;
		if (tcgetattr(terminal, &mode) == -1)
			fail("tcgetattr");
		mode.c_lflag &= (tcflag_t)~ECHO;
		if (tcsetattr(terminal, TCSANOW, &mode) == -1)
			fail("tcsetattr");
		fcntl(master, F_SETFD, FD_CLOEXEC);
		fcntl(terminal, F_SETFD, FD_CLOEXEC);
	}

	struct timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (long i = 0; i < runs; i++) {
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		int ends[2] = {-1, -1};
		if (use_pipe) {
			if (pipe(ends) == -1)
				fail("pipe");
			if (write(ends[1], input, input_size) != (ssize_t)input_size)
				fail("write");
			close(ends[1]);
			posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
			posix_spawn_file_actions_addclose(&actions, ends[0]);
		} else if (use_terminal) {
			if (write(master, input, input_size) != (ssize_t)input_size)
				fail("write");
			posix_spawn_file_actions_adddup2(&actions, terminal, 0);
		} else {
			posix_spawn_file_actions_addopen(&actions, 0, input_path, O_RDONLY, 0);
		}
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

		pid_t pid;
		const int error = posix_spawnp(&pid, program_argv[0], &actions, NULL, program_argv, environ);
		if (error != 0) {
			fprintf(stderr, "spawn: %s: %s\n", program_argv[0], strerror(error));
			return 2;
		}
		posix_spawn_file_actions_destroy(&actions);
		if (use_pipe)
			close(ends[0]);
		int status;
		if (waitpid(pid, &status, 0) == -1)
			fail("waitpid");
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(stderr, "spawn: %s did not exit with status 0\n", program_argv[0]);
			return 2;
		}
		if (use_terminal)
			tcflush(terminal, TCIFLUSH);
	}
	clock_gettime(CLOCK_MONOTONIC, &end);

	/* Every child has been waited for, so this is all of theirs. */
	struct rusage children;
	if (getrusage(RUSAGE_CHILDREN, &children) == -1)
		fail("getrusage");
	const double elapsed = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
	printf("%.0f %.1f\n", elapsed / (double)runs, (double)children.ru_minflt / (double)runs);
	return 0;
}
