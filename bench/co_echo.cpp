// SPDX-License-Identifier: ISC
// The cost of a coroutine against a callback: a line echo server written twice on liborvo's C++
// interface, once as an orvo::stream<D> with its on_read (as orvo-echo-cpp does it, finding each
// '\n' itself, or with the stream's next_line()) and once as a task on an orvo::co::stream (as
// orvo-echo-co does it). A client in the same thread sends a batch
// of lines over a socket pair, the loop runs until the server has echoed them, and the client reads
// them back. Under callgrind only the loop's passes are counted, the server's side alone:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=uloop_process_events
//     orvo_bench_co_echo callback|next-line|co [LINES] [BATCH]
// and the instructions per echoed line are the total over LINES. Without callgrind the program
// checks the echo and says how many lines went through.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <orvo/co.hpp>

namespace
{

constexpr char text[] = "a line of forty bytes, as a command is.\n";
constexpr size_t line_len = sizeof text - 1;

orvo::loop loop;
long echoed_lines; // lines the server has written back

bool by_next_line; // the callback server takes its lines from next_line()

// The callback server: complete lines go back as they are, a partial one waits for its end.
struct conn : orvo::stream<conn> {
	explicit conn(orvo::unique_fd fd) : orvo::stream<conn>(loop, std::move(fd)) {}
	void on_read(int)
	{
		if (by_next_line) {
			for (orvo::line l = next_line(); !l.text.empty(); l = next_line()) {
				if (!write(l.text))
					return;
				consume(l.text.size());
				echoed_lines++;
			}
			return;
		}
		for (std::string_view v = peek(); !v.empty(); v = peek()) {
			const size_t end = v.find('\n') + 1;
			if (!end)
				break;
			if (!write(std::string_view(v.data(), end)))
				return;
			consume(end);
			echoed_lines++;
		}
	}
	void on_state() {}
};

// The coroutine server: the same, one line per read.
orvo::co::task<> serve(orvo::co::stream &s)
{
	while (const orvo::co::input in = co_await s.line()) {
		if (!s.write(in.text))
			break;
		echoed_lines++;
	}
}

} // namespace

int main(int argc, char **argv)
{
	const bool co = argc > 1 && strcmp(argv[1], "co") == 0;
	by_next_line = argc > 1 && strcmp(argv[1], "next-line") == 0;
	if (argc < 2 || (!co && !by_next_line && strcmp(argv[1], "callback") != 0)) {
		fputs("usage: orvo_bench_co_echo callback|next-line|co [LINES] [BATCH]\n", stderr);
		return 2;
	}
	const long lines = argc > 2 ? atol(argv[2]) : 20000;
	const int batch = argc > 3 ? atoi(argv[3]) : 1;
	if (lines <= 0 || batch <= 0 || batch > 64 || lines % batch) {
		fputs("orvo_bench_co_echo: LINES a multiple of BATCH, BATCH from 1 to 64\n", stderr);
		return 2;
	}
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		return 1;
	char out[64 * line_len], back[64 * line_len];
	for (int i = 0; i < batch; i++)
		memcpy(out + size_t(i) * line_len, text, line_len);
	const size_t round = size_t(batch) * line_len;

	// Both servers live in static storage, so that neither costs an allocation the other lacks.
	alignas(conn) static unsigned char
	    room[sizeof(conn) > sizeof(orvo::co::stream) ? sizeof(conn) : sizeof(orvo::co::stream)];
	conn *callback_server = nullptr;
	orvo::co::stream *co_server = nullptr;
	orvo::co::scope tasks;
	if (co) {
		co_server = new (room) orvo::co::stream(loop, orvo::unique_fd(sv[0]));
		if (!tasks.spawn(serve(*co_server)))
			return 1;
	} else {
		callback_server = new (room) conn(orvo::unique_fd(sv[0]));
	}
	for (long sent = 0; sent < lines; sent += batch) {
		if (write(sv[1], out, round) != ssize_t(round))
			return 1;
		while (echoed_lines < sent + batch)
			(void)loop.run_once();
		for (size_t got = 0; got < round;) {
			const ssize_t n = read(sv[1], back + got, round - got);
			if (n <= 0)
				return 1;
			got += size_t(n);
		}
		if (memcmp(back, out, round) != 0) {
			fputs("orvo_bench_co_echo: the echo differs\n", stderr);
			return 1;
		}
	}
	tasks.cancel();
	if (co_server)
		co_server->~stream();
	else
		callback_server->~conn();
	close(sv[1]);
	printf("%s: %ld lines echoed, %d per batch\n", argv[1], echoed_lines, batch);
	return 0;
}
