// SPDX-License-Identifier: MIT
/*
 * doubler's dialogue in C with stdio, built the ordinary way: the yardstick
 * for doubler's start-up cost.
 */
#include <stdint.h>
#include <stdio.h>

int main(void)
{
	int a = 0;

	fputs("Enter a number: ", stdout);
	fflush(stdout);
	if (scanf("%d", &a) != 1)
		a = 0;
	printf("Value %d multiplied by 2 is %d\n", a, (int)((uint32_t)a << 1));
	if (fflush(stdout) != 0) {
		fputs("doubler: write error\n", stderr);
		return 1;
	}
	return 0;
}
