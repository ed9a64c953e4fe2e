// SPDX-License-Identifier: MIT
/*
 * Wall time of starting a program: runs it RUNS times with posix_spawn and
 * waits for each run, with INPUT on standard input and standard output on
 * /dev/null, and prints the mean nanoseconds per run. A shell loop would
 * add its own fork to every run and dilute the differences.
 *
 * usage: spawn RUNS INPUT file|pipe PROGRAM
 *   file  standard input is INPUT opened afresh for each run
 *   pipe  standard input is a new pipe holding INPUT's contents, its
 *         writing end closed
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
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
	if (argc != 5 || (strcmp(argv[3], "file") != 0 && strcmp(argv[3], "pipe") != 0)) {
		fputs("usage: spawn RUNS INPUT file|pipe PROGRAM\n", stderr);
		return 2;
	}
	const long runs = strtol(argv[1], NULL, 10);
	const char *input_path = argv[2];
	const int use_pipe = strcmp(argv[3], "pipe") == 0;
	char *program_argv[] = {argv[4], NULL};

	/* Small enough to fit a pipe without a reader. */
	char input[512];
	size_t input_size = 0;
	if (use_pipe) {
		FILE *f = fopen(input_path, "rb");
		if (f == NULL)
			fail(input_path);
		input_size = fread(input, 1, sizeof input, f);
		fclose(f);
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
		} else {
			posix_spawn_file_actions_addopen(&actions, 0, input_path, O_RDONLY, 0);
		}
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

		pid_t pid;
		const int error = posix_spawn(&pid, argv[4], &actions, NULL, program_argv, environ);
		if (error != 0) {
			fprintf(stderr, "spawn: %s: %s\n", argv[4], strerror(error));
			return 2;
		}
		posix_spawn_file_actions_destroy(&actions);
		if (use_pipe)
			close(ends[0]);
		int status;
		if (waitpid(pid, &status, 0) == -1)
			fail("waitpid");
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(stderr, "spawn: %s did not exit with status 0\n", argv[4]);
			return 2;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &end);

	const double elapsed = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
	printf("%.0f\n", elapsed / (double)runs);
	return 0;
}
