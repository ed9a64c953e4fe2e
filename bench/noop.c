// SPDX-License-Identifier: MIT
/*
 * The floor of the start-up benchmark: a static program with no C library
 * start-up that only exits, the cheapest process the machine can start.
 * Built with -static -nostartfiles.
 */
#include <unistd.h>

void _start(void)
{
	_exit(0);
}
