// SPDX-License-Identifier: ISC
// orvo-echo-cpp: orvo-echo written against the C++ interface, <orvo/orvo.hpp>, with the same command
// line, log lines and exit statuses. Every complete line a client sends comes back to it byte for
// byte, NUL bytes included. Connections are dropped after a time without input, their number is
// capped (a client beyond the cap is told the server is busy), and SIGTERM or SIGINT shuts the
// daemon down cleanly. A local socket left behind by a daemon that was killed is removed at start;
// a live one, or a file that is not a socket, never. The stream keeps its registration and its
// state notification in line by itself, and a connection may delete itself from any of its handlers.
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>

#include <orvo/orvo.hpp>
#include <orvo/ulog.h>

#include "echo_cmdline.hpp"
#include "echo_usage.h"

namespace
{

using namespace std::chrono_literals;
using std::chrono::microseconds, std::chrono::milliseconds;

constexpr const char *program = "orvo-echo-cpp";
constexpr int write_backlog = 64 * 1024; // echoes waiting beyond this stop reading that client
constexpr int line_max = 4096;           // the read chain's one buffer holds the longest line
// What a client beyond the cap is told, and for how long the daemon then waits for it to close.
constexpr std::string_view busy_line = "server busy, try again later\n";
constexpr milliseconds refusal_linger = 1s;
constexpr milliseconds accept_retry = 100ms; // how long a listener rests when no descriptor is left

orvo::loop loop;
milliseconds idle_time = 30s;
int max_conns = 64, nconns;
unsigned next_id = 1;
struct conn *conns;

// The loop's own clock: std::chrono::steady_clock would need the C++ runtime.
microseconds now()
{
	return microseconds(utick_now());
}

// One client: its stream, its idle timer and its place in the list of open connections.
struct conn : orvo::stream<conn> {
	// The idle timer is armed once, for the whole time-out, when the client connects; input only
	// notes its time. When the timer fires, a client that sent something meanwhile gets the rest
	// of its time-out, counted from its last input, and one that did not is closed. A busy client
	// so costs a re-arm per time-out instead of one per read.
	void idle_out()
	{
		if (const microseconds left = idle_time - (now() - last_input); left > 0us)
			idle.start(left);
		else
			close("idle time-out");
	}

	orvo::timer<orvo::method<&conn::idle_out>> idle{loop, this};
	microseconds last_input = now();
	conn *prev = nullptr, *next = conns;
	unsigned id = next_id++;
	bool draining = false; // the peer has finished; the last echoes are still on their way

	explicit conn(orvo::unique_fd fd)
	    : orvo::stream<conn>(loop, std::move(fd), {.read_buf_size = line_max})
	{
		if (next)
			next->prev = this;
		conns = this;
		nconns++;
		idle.start(idle_time);
	}
	void close(const char *why)
	{
		ulog(LOG_INFO, "conn %u: %s, closing (%d open)\n", id, why, --nconns);
		(prev ? prev->next : conns) = next;
		if (next)
			next->prev = prev;
		this->~conn(); // takes the descriptor out of the loop, then closes it
		free(this);
	}
	// Complete lines go back at once, as the bytes they are; a partial line waits in the read
	// chain for its end.
	void on_read(int)
	{
		last_input = now();
		for (std::string_view v = peek(); !v.empty(); v = peek()) {
			const size_t end = v.find('\n') + 1; // 0: no line end yet
			if (!end && buffered() >= line_max)  // the read chain is full: no room for its end
				return close("line too long");
			if (!end)
				break;
			if (!write(std::string_view(v.data(), end)))
				return; // a write error: the state notification closes the connection
			consume(end);
		}
		if (pending() > write_backlog)
			block_reading(true);
	}
	void on_write(int)
	{
		if (reading_blocked() && pending() < write_backlog / 2)
			block_reading(false);
	}
	// End of input, a write error or a hang-up.
	void on_state()
	{
		if (write_error())
			close("write error");
		else if (hangup() && !eof()) // a hang-up after the end of input is a plain close
			close("connection error");
		else if (eof() && pending() == 0)
			close("closed by peer");
		else if (eof() && !std::exchange(draining, true))
			ulog(LOG_INFO, "conn %u: end of input, %d bytes still to send\n", id, pending());
	}
};

// A client refused at the cap: it has its busy line, and the daemon reads what it sent until it
// closes. Closing at once with its input unread would reset the connection, and the reset may
// discard the busy line before the client reads it.
struct refusal {
	void drain(orvo::events)
	{
		char buf[512];
		ssize_t n;
		while ((n = recv(client->fd(), buf, sizeof buf, 0)) > 0) {
		}
		if (n == 0 || (errno != EAGAIN && errno != EINTR) || client->error())
			end(); // the client has closed, or the connection failed
	}
	void end()
	{
		client.reset();
		linger.stop();
	}

	std::optional<orvo::watch<orvo::method<&refusal::drain>>> client;
	orvo::timer<orvo::method<&refusal::end>> linger{loop, this};
};

refusal refusals[8]; // refused clients waited for at once; beyond them, the close comes at once

// Tells the client the server is busy, then closes: at once when every refusal is in use, else
// once the client has closed or refusal_linger has passed.
void refuse(orvo::unique_fd fd)
{
	refusal *r =
	    std::find_if(std::begin(refusals), std::end(refusals), [](auto &f) { return !f.client; });
	if (send(fd.get(), busy_line.data(), busy_line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ||
	    r == std::end(refusals) || shutdown(fd.get(), SHUT_WR) < 0)
		return;
	r->client.emplace(loop, std::move(fd), orvo::method<&refusal::drain>(r));
	if (r->client->start(orvo::events::read))
		r->linger.start(refusal_linger);
	else
		r->end();
}

// accept's failures for want of a descriptor or of memory: each lasts until something is freed.
bool out_of_resources(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A listening socket, watched level-triggered: each readiness report accepts one client. With the
// descriptor table full, accept fails at once and the client stays in the backlog, so the socket
// stays readable: watched on, it would wake the loop again and again without end. The listener
// rests instead, out of the loop, and its retry timer watches it again.
struct listener {
	void accept_one(orvo::events);
	// The first failure of an episode is logged, the retries that fail again are not.
	void rest(int error)
	{
		if (!std::exchange(starved, true))
			ulog(LOG_WARNING, "accept on %s listener: %s; retrying every %d ms\n", kind,
			     strerror(error), int(accept_retry.count()));
		(void)socket->stop();
		retry.start(accept_retry);
	}
	void resume()
	{
		if (const orvo::status s = socket->start(orvo::events::read); !s)
			rest(s.error());
	}

	const char *kind = "";
	std::optional<orvo::watch<orvo::method<&listener::accept_one>>> socket;
	orvo::timer<orvo::method<&listener::resume>> retry{loop, this};
	bool starved = false; // an accept failed for want of a descriptor, none succeeded since
};

void listener::accept_one(orvo::events)
{
	sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char host[64] = "on the", serv[16] = "local socket";
	orvo::unique_fd fd(accept4(socket->fd(), (sockaddr *)&sa, &len, SOCK_CLOEXEC));
	if (!fd) {
		if (out_of_resources(errno))
			rest(errno);
		else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
			ulog(LOG_ERR, "accept on %s listener: %s\n", kind, strerror(errno));
		return;
	}
	starved = false;
	if (sa.ss_family != AF_UNIX)
		getnameinfo((sockaddr *)&sa, len, host, sizeof host, serv, sizeof serv,
		            NI_NUMERICHOST | NI_NUMERICSERV);
	void *room = nconns < max_conns ? malloc(sizeof(conn)) : nullptr; // no C++ runtime needed
	if (room) {
		const conn *c = new (room) conn(std::move(fd));
		ulog(LOG_INFO, "conn %u: client %s %s connected (%d open)\n", c->id, host, serv, nconns);
		return;
	}
	ulog(LOG_WARNING, "refused client %s %s (%s): %d connections open\n", host, serv, kind, nconns);
	refuse(std::move(fd));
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

// Listens on TCP at host and port, or, without a port, on the local socket at the path host.
bool listen_on(listener &l, const char *host, std::optional<uint16_t> port)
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
	l.kind = kind;
	if (fd)
		l.socket.emplace(loop, std::move(fd.value()), &l);
	if (const orvo::status s =
	        fd ? l.socket->start(orvo::events::read) : orvo::status::failure(fd.error());
	    !s) {
		if (port)
			ulog(LOG_ERR, "cannot listen on tcp %s port %u: %s\n", host, unsigned(*port),
			     strerror(s.error()));
		else
			ulog(LOG_ERR, "cannot listen on local socket %s: %s%s\n", host, strerror(s.error()),
			     kept);
		l.socket.reset();
		return false;
	}
	// With port 0 the system picked a free port; scripts learn which one from this line.
	sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char bound[16] = "?";
	if (port && getsockname(l.socket->fd(), (sockaddr *)&sa, &len) == 0)
		getnameinfo((sockaddr *)&sa, len, nullptr, 0, bound, sizeof bound, NI_NUMERICSERV);
	ulog(LOG_NOTICE, "listening on %s %s%s%s\n", kind, host, port ? " port " : "", port ? bound : "");
	return true;
}

// Closes every connection and refused client; the listeners close with their owners.
void close_clients()
{
	while (conns)
		conns->close("shutting down");
	for (refusal &r : refusals)
		r.end();
}

} // namespace

int main(int argc, char **argv)
{
	const echo_options at = parse_echo_command_line(program, ECHO_USAGE("orvo-echo-cpp"), argc, argv);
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
	listener tcp, local;
	if ((at.port && !listen_on(tcp, at.host, at.port)) ||
	    (at.path && !listen_on(local, at.path, std::nullopt))) {
		ulog_close(); // the error is logged; nothing ran, so nothing is reported as stopping
		return 1;
	}
	loop.run();

	ulog(LOG_NOTICE, "shutting down, %d connections open\n", nconns);
	close_clients();
	tcp.socket.reset();
	local.socket.reset();
	if (at.path)
		unlink(at.path);
	ulog(LOG_NOTICE, "stopped\n");
	ulog_close();
	return 0;
}
