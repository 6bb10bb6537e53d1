// SPDX-License-Identifier: ISC
// The command line of the C++ echo daemons (orvo-echo-cpp and orvo-echo-co), the C daemon's: where
// to listen, the idle time and the cap on clients. Errors exit with status 2 and say why.
#ifndef ORVO_EXAMPLES_ECHO_CMDLINE_HPP
#define ORVO_EXAMPLES_ECHO_CMDLINE_HPP

#include <getopt.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>

#include <orvo/core.hpp>

#include "cmdline.h"

struct echo_options {
	const char *host = "127.0.0.1", *path = nullptr; // TCP on host and port, and/or the local socket
	std::optional<uint16_t> port;
	std::chrono::milliseconds idle_time{30000};
	int max_conns = 64;
};

[[noreturn]] inline void print_usage(const char *usage, FILE *to, int status)
{
	fputs(usage, to);
	exit(status);
}

// usage is the daemon's ECHO_USAGE text, printed for -h and for a command line that is wrong.
inline echo_options parse_echo_command_line(const char *program, const char *usage, int argc, char **argv)
{
	static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {}};
	echo_options o;
	for (int opt; (opt = getopt_long(argc, argv, "l:p:u:i:m:h", long_options, nullptr)) != -1;) {
		const char option[] = {'-', char(opt), '\0'};
		const auto number = [&](long min, long max) {
			return number_arg(program, option, optarg, min, max);
		};
		switch (opt) {
		case 'l':
			o.host = optarg;
			break;
		case 'p':
			o.port = uint16_t(number(0, 65535));
			break;
		case 'u':
			o.path = path_arg(program, option, optarg);
			break;
		case 'i':
			o.idle_time = std::chrono::milliseconds(number(1, INT_MAX));
			break;
		case 'm':
			o.max_conns = int(number(1, INT_MAX));
			break;
		case 'h':
			print_usage(usage, stdout, 0);
		default:
			print_usage(usage, stderr, 2);
		}
	}
	if ((!o.port && !o.path) || optind != argc)
		print_usage(usage, stderr, 2);
	return o;
}

#endif
