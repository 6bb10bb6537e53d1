// SPDX-License-Identifier: ISC
// orvo-echo-co: orvo-echo written as coroutines, <orvo/co.hpp>, with the same command line, log
// lines and exit statuses as orvo-echo and orvo-echo-cpp. Each client is one task that reads a line,
// writes it back and reads the next, as a blocking program would; its idle time-out, its end of
// input and its errors come back from the read as values. Each listener and each refused client is
// a task too. SIGTERM or SIGINT stops the loop, and destroying the tasks still suspended closes
// what they hold: a connection so cancelled logs "shutting down" from the destructor of its record.
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <orvo/co.hpp>
#include <orvo/signals.hpp>
#include <orvo/sockets.hpp>
#include <orvo/ulog.h>

#include "echo_cmdline.hpp"
#include "echo_usage.h"

namespace
{

namespace co = orvo::co;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char *program = "orvo-echo-co";
constexpr int write_backlog = 64 * 1024; // echoes waiting beyond this stop reading that client
constexpr int line_max = 4096;           // the read chain's one buffer holds the longest line
// What a client beyond the cap is told, and for how long the daemon then waits for it to close.
constexpr std::string_view busy_line = "server busy, try again later\n";
constexpr milliseconds refusal_linger = 1s;
constexpr milliseconds accept_retry = 100ms; // how long a listener rests when no descriptor is left
constexpr int max_refusals = 8; // refused clients waited for at once; beyond them, the close comes at once

// The loop first: the tasks, destroyed before it, withdraw what they wait for from it.
orvo::loop loop;
co::scope tasks;
milliseconds idle_time = 30s;
int max_conns = 64, nconns, nrefusals;
unsigned next_id = 1;

// A connection as the log knows it: counted open while it lives, its close logged when it goes,
// with the reason the task gave, or "shutting down" when the task was destroyed while it waited.
struct conn_record {
	unsigned id = next_id++;
	const char *why = "shutting down";

	conn_record() { nconns++; }
	~conn_record() { ulog(LOG_INFO, "conn %u: %s, closing (%d open)\n", id, why, --nconns); }
	conn_record(const conn_record &) = delete;
	conn_record &operator=(const conn_record &) = delete;
};

// Why a read ended without a line, in the log's words; null for the end of input, which still
// has its echoes to finish.
const char *read_failure(const co::input &in, const co::stream &s)
{
	switch (in.end) {
	case co::read_end::too_long:
		return "line too long";
	case co::read_end::idle:
		return "idle time-out";
	case co::read_end::eof:
		return nullptr;
	default:
		return s.write_error() ? "write error" : "connection error";
	}
}

const char *write_failure(const co::stream &s)
{
	return s.write_error() ? "write error" : "connection error";
}

// One client: complete lines go back at once, as the bytes they are; a partial line waits in the
// read chain for its end. Echoes piling up beyond write_backlog stop the reading until half of
// them are out.
co::task<> serve(orvo::unique_fd fd, unsigned *id_out)
{
	conn_record rec;
	*id_out = rec.id;
	co::stream s(loop, std::move(fd), {.read_buf_size = line_max});
	s.set_idle_timeout(idle_time);
	co::input in;
	while ((in = co_await s.line(line_max))) {
		if (!s.write(in.text)) {
			rec.why = "write error";
			co_return;
		}
		if (s.pending() > write_backlog) {
			s.block_reading(true);
			if (!co_await s.written(write_backlog / 2)) {
				rec.why = write_failure(s);
				co_return;
			}
			s.block_reading(false);
		}
	}
	if ((rec.why = read_failure(in, s)))
		co_return;
	if (s.pending()) {
		ulog(LOG_INFO, "conn %u: end of input, %d bytes still to send\n", rec.id, s.pending());
		if (!co_await s.written()) {
			rec.why = write_failure(s);
			co_return;
		}
	}
	rec.why = "closed by peer";
}

// A client refused at the cap: it has its busy line, and the daemon reads what it sends until it
// closes or refusal_linger passes without input. Closing at once with its input unread would reset
// the connection, and the reset may discard the busy line before the client reads it.
co::task<> linger(orvo::unique_fd fd)
{
	nrefusals++;
	co::stream s(loop, std::move(fd));
	s.set_idle_timeout(refusal_linger);
	while (co_await s.some()) {
	}
	nrefusals--;
}

// Tells the client the server is busy, then closes: at once when max_refusals are lingering,
// else once the client has closed.
void refuse(orvo::unique_fd fd)
{
	if (send(fd.get(), busy_line.data(), busy_line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ||
	    nrefusals >= max_refusals || shutdown(fd.get(), SHUT_WR) < 0)
		return;
	(void)tasks.spawn(linger(std::move(fd)));
}

// accept's failures for want of a descriptor or of memory: each lasts until something is freed.
bool out_of_descriptors(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Takes the one client waiting on the listening socket, if any: a task of its own, or the busy
// line beyond the cap. The error of accept, or 0.
int accept_one(int listen_fd, const char *kind)
{
	sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char host[64] = "on the", serv[16] = "local socket";
	orvo::unique_fd fd(accept4(listen_fd, (sockaddr *)&sa, &len, SOCK_CLOEXEC));
	if (!fd)
		return errno;
	if (sa.ss_family != AF_UNIX)
		getnameinfo((sockaddr *)&sa, len, host, sizeof host, serv, sizeof serv,
		            NI_NUMERICHOST | NI_NUMERICSERV);
	unsigned id = 0;
	if (nconns < max_conns && tasks.spawn(serve(std::move(fd), &id))) {
		ulog(LOG_INFO, "conn %u: client %s %s connected (%d open)\n", id, host, serv, nconns);
		return 0;
	}
	ulog(LOG_WARNING, "refused client %s %s (%s): %d connections open\n", host, serv, kind, nconns);
	refuse(std::move(fd));
	return 0;
}

// A listening socket's task: each time it is readable, it accepts one client. With the descriptor
// table full, accept fails at once and the client stays in the backlog, so the socket stays
// readable: the task rests for accept_retry instead and tries again. The first failure of such an
// episode is logged, the retries that fail again are not.
co::task<> accept_clients(int listen_fd, const char *kind)
{
	bool starved = false; // an accept failed for want of a descriptor, none succeeded since
	for (;;) {
		if (const auto ready = co_await co::readable(loop, listen_fd); !ready) {
			ulog(LOG_ERR, "watching %s listener: %s\n", kind, strerror(ready.error()));
			co_return;
		}
		const int error = accept_one(listen_fd, kind);
		if (out_of_descriptors(error)) {
			if (!std::exchange(starved, true))
				ulog(LOG_WARNING, "accept on %s listener: %s; retrying every %d ms\n", kind,
				     strerror(error), int(accept_retry.count()));
			co_await co::sleep(loop, accept_retry);
			continue;
		}
		if (error && error != EAGAIN && error != EINTR && error != ECONNABORTED)
			ulog(LOG_ERR, "accept on %s listener: %s\n", kind, strerror(error));
		if (!error)
			starved = false;
	}
}

// A socket file nobody listens on any more, as a daemon killed before its clean stop leaves one,
// is in the way of bind. It is removed only when it is a socket and a connection to it is refused:
// a live server keeps its socket (its connection is accepted, or its backlog is full), and a file
// that is not a socket is never touched. Null when the file was removed; else what the error
// message adds about the file there ("" when nothing).
const char *remove_stale_socket(const char *path)
{
	struct stat st;
	if (lstat(path, &st) < 0)
		return "";
	if (!S_ISSOCK(st.st_mode))
		return " (the file there is not a socket)";
	if (auto peer = orvo::open_socket(orvo::sock::local | orvo::sock::nonblocking, path, nullptr);
	    peer || peer.error() != ECONNREFUSED)
		return " (a server is listening there)";
	if (unlink(path) < 0)
		return "";
	ulog(LOG_NOTICE, "removed stale socket %s\n", path);
	return nullptr;
}

// Listens on TCP at host and port, or, without a port, on the local socket at the path host, and
// spawns the listener's task; the socket is kept in sock.
bool listen_on(orvo::unique_fd &sock, const char *host, std::optional<uint16_t> port)
{
	const orvo::sock flags = orvo::sock::passive | (port ? orvo::sock::stream : orvo::sock::local);
	const char *kind = port ? "tcp" : "local";
	const auto open = [&] {
		return port ? orvo::open_socket(flags, host, *port) : orvo::open_socket(flags, host, nullptr);
	};
	auto fd = open();
	const char *kept = ""; // what the error adds about a file in the way of a local socket
	if (!port && fd.error() == EADDRINUSE) {
		if (const char *why = remove_stale_socket(host))
			kept = why;
		else
			fd = open();
	}
	const orvo::status s =
	    fd ? tasks.spawn(accept_clients(fd.value().get(), kind)) : orvo::status::failure(fd.error());
	if (!s) {
		if (port)
			ulog(LOG_ERR, "cannot listen on tcp %s port %u: %s\n", host, unsigned(*port),
			     strerror(s.error()));
		else
			ulog(LOG_ERR, "cannot listen on local socket %s: %s%s\n", host, strerror(s.error()),
			     kept);
		return false;
	}
	sock = std::move(fd.value());
	// With port 0 the system picked a free port; scripts learn which one from this line.
	sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char bound[16] = "?";
	if (port && getsockname(sock.get(), (sockaddr *)&sa, &len) == 0)
		getnameinfo((sockaddr *)&sa, len, nullptr, 0, bound, sizeof bound, NI_NUMERICSERV);
	ulog(LOG_NOTICE, "listening on %s %s%s%s\n", kind, host, port ? " port " : "", port ? bound : "");
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const echo_options at = parse_echo_command_line(program, ECHO_USAGE("orvo-echo-co"), argc, argv);
	idle_time = at.idle_time;
	max_conns = at.max_conns;
	ulog_open(ULOG_TO_STDERR, LOG_DAEMON, program);
	ulog_threshold(LOG_INFO);

	// SIGTERM and SIGINT arrive through the loop: no handler of our own, no race with the wait.
	orvo::signal_watch stop{loop, {SIGTERM, SIGINT}, [](int) { loop.stop(); }};
	if (const orvo::status s = loop ? stop.init_status() : loop.init_status(); !s) {
		ulog(LOG_ERR, "cannot set up the loop: %s\n", strerror(s.error()));
		return 1;
	}
	orvo::unique_fd tcp, local;
	if ((at.port && !listen_on(tcp, at.host, at.port)) ||
	    (at.path && !listen_on(local, at.path, std::nullopt))) {
		tasks.cancel();
		ulog_close(); // the error is logged; nothing ran, so nothing is reported as stopping
		return 1;
	}
	loop.run();

	ulog(LOG_NOTICE, "shutting down, %d connections open\n", nconns);
	tasks.cancel(); // every connection closes and logs it; the listeners stop watching
	tcp.reset();
	local.reset();
	if (at.path)
		unlink(at.path);
	ulog(LOG_NOTICE, "stopped\n");
	ulog_close();
	return 0;
}
