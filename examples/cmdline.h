/* SPDX-License-Identifier: ISC */
/* What the example programs share for their command lines: numbers taken strictly, with a range,
 * and paths that are not empty. A program copied out of examples/ takes this header with it. */
#ifndef ORVO_EXAMPLES_CMDLINE_H
#define ORVO_EXAMPLES_CMDLINE_H

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* The text as a whole decimal number from min to max. Anything else (no digits, a sign or blank
 * before them, characters after them, a value out of range) ends the program with status 2 and a
 * message naming the program, the option and the text: "orvo-echo: -p 99999: not a number from 0
 * to 65535". atoi would take "abc" as 0 and "5x" as 5, and give no sign of either. */
static inline long number_arg(const char *program, const char *option, const char *text, long min, long max)
{
	const char *digits = text[0] == '-' ? text + 1 : text;
	char *end = NULL;
	long value = 0;

	errno = 0;
	if (isdigit((unsigned char)digits[0]))
		value = strtol(text, &end, 10);
	if (!end || *end != '\0' || errno == ERANGE || value < min || value > max) {
		fprintf(stderr, "%s: %s %s: not a number from %ld to %ld\n", program, option, text, min, max);
		exit(2);
	}
	return value;
}

/* The text as a path: an empty one ends the program with status 2 and "orvo-echo: -u: an empty
 * path". Without this check the socket call would refuse it later with a bare EINVAL. */
static inline const char *path_arg(const char *program, const char *option, const char *text)
{
	if (text[0] == '\0') {
		fprintf(stderr, "%s: %s: an empty path\n", program, option);
		exit(2);
	}
	return text;
}

#endif
