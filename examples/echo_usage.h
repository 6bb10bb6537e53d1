/* SPDX-License-Identifier: ISC */
/* The usage text of the echo daemon, orvo-echo in C and orvo-echo-cpp in C++: one command line. */
#ifndef ORVO_EXAMPLES_ECHO_USAGE_H
#define ORVO_EXAMPLES_ECHO_USAGE_H

#define ECHO_USAGE(program)                                                                                  \
	"usage: " program " [-l HOST] [-p PORT] [-u PATH] [-i IDLE_MS] [-m MAX_CONNS]\n"                     \
	"Echoes every line a client sends, on TCP and/or a local socket.\n"                                  \
	"  -l HOST       address to listen on for TCP (default 127.0.0.1)\n"                                 \
	"  -p PORT       TCP port, 0 to 65535 (0: any free port, logged at start)\n"                         \
	"  -u PATH       local socket to listen on\n"                                                        \
	"  -i IDLE_MS    drop a client after this many ms without input (default 30000)\n"                   \
	"  -m MAX_CONNS  most clients at once (default 64); others are told the server is busy\n"            \
	"  -h, --help    this text\n"                                                                        \
	"At least one of -p and -u. SIGTERM or SIGINT stops the daemon.\n"

#endif
