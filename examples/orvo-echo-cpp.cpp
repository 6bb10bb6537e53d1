// orvo-echo-cpp: orvo-echo written against the C++ interface, <orvo/orvo.hpp>. The same daemon:
// every complete line a client sends comes back to it, connections are dropped after a time without
// input, their number is capped, and SIGTERM or SIGINT shuts the daemon down cleanly. The stream
// keeps its registration and its state notification in line by itself, and a connection may
// delete itself from any of its handlers.
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <optional>

#include <orvo/orvo.hpp>
#include <orvo/ulog.h>

namespace
{

constexpr int write_backlog = 64 * 1024; // echoes waiting beyond this stop reading that client
constexpr int line_max = 4096;           // the read chain's one buffer holds the longest line

orvo::loop loop;
int idle_ms = 30000, max_conns = 64, nconns;
unsigned next_id = 1;
struct conn *conns;

// One client: its stream, its idle timer and its place in the list of open connections.
struct conn : orvo::stream<conn> {
	void idle_out() { close("idle time-out"); }

	orvo::timer<orvo::method<&conn::idle_out>> idle{loop, this};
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
		idle.start(std::chrono::milliseconds(idle_ms));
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
	// Complete lines go back at once; a partial line waits in the read chain for its end.
	void on_read(int)
	{
		idle.start(std::chrono::milliseconds(idle_ms));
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

// A listening socket, watched level-triggered: each readiness report accepts one client.
struct acceptor {
	const char *kind;
	void operator()(orvo::watch<acceptor> &w, orvo::events) const
	{
		sockaddr_storage sa;
		socklen_t len = sizeof sa;
		char host[64] = "on the", serv[16] = "local socket";
		orvo::unique_fd fd(accept4(w.fd(), (sockaddr *)&sa, &len, SOCK_CLOEXEC));
		if (!fd) {
			if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
				ulog(LOG_ERR, "accept on %s listener: %s\n", kind, strerror(errno));
			return;
		}
		if (sa.ss_family != AF_UNIX)
			getnameinfo((sockaddr *)&sa, len, host, sizeof host, serv, sizeof serv,
			            NI_NUMERICHOST | NI_NUMERICSERV);
		void *room = nconns < max_conns ? malloc(sizeof(conn)) : nullptr; // no C++ runtime needed
		conn *c = room ? new (room) conn(std::move(fd)) : nullptr;
		if (c) {
			ulog(LOG_INFO, "conn %u: client %s %s connected (%d open)\n", c->id, host, serv,
			     nconns);
			return;
		}
		ulog(LOG_WARNING, "refused client %s %s (%s): %d connections open\n", host, serv, kind,
		     nconns);
		(void)!send(fd.get(), "busy\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL); // the close tells it too
	}
};

bool listen_on(std::optional<orvo::watch<acceptor>> &l, orvo::sock flags, const char *host,
               const char *service, const char *kind)
{
	auto fd = orvo::open_socket(orvo::sock::passive | flags, host, service);
	if (fd)
		l.emplace(loop, std::move(fd.value()), acceptor{kind});
	if (const orvo::status s = fd ? l->start(orvo::events::read) : orvo::status::failure(fd.error());
	    !s) {
		ulog(LOG_ERR, "cannot listen on %s %s: %s\n", kind, host, strerror(s.error()));
		return false;
	}
	sockaddr_storage sa;
	socklen_t len = sizeof sa;
	char port[16] = "";
	if (!has(flags, orvo::sock::local) && getsockname(l->fd(), (sockaddr *)&sa, &len) == 0)
		getnameinfo((sockaddr *)&sa, len, nullptr, 0, port, sizeof port, NI_NUMERICSERV);
	// With port 0 the system picked a free port; scripts learn which one from this line.
	ulog(LOG_NOTICE, "listening on %s %s%s%s\n", kind, host, *port ? " port " : "", port);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const char *host = "127.0.0.1", *port = nullptr, *path = nullptr;
	for (int opt; (opt = getopt(argc, argv, "l:p:u:i:m:")) != -1;) {
		const char **text = opt == 'l' ? &host : opt == 'p' ? &port : opt == 'u' ? &path : nullptr;
		int *number = opt == 'i' ? &idle_ms : opt == 'm' ? &max_conns : nullptr;
		if (text)
			*text = optarg;
		else if (number)
			*number = atoi(optarg);
		else
			idle_ms = 0; // reported as a usage error below
	}
	if ((!port && !path) || optind != argc || idle_ms <= 0 || max_conns <= 0) {
		fprintf(stderr,
		        "usage: orvo-echo-cpp [-l HOST] [-p PORT|0] [-u PATH] [-i IDLE_MS] [-m MAX_CONNS]\n");
		return 2;
	}
	ulog_open(ULOG_TO_STDERR, LOG_DAEMON, "orvo-echo-cpp");
	ulog_threshold(LOG_INFO);

	// SIGTERM and SIGINT arrive through the loop: no handler of our own, no race with the wait.
	orvo::signal_watch stop{loop, {SIGTERM, SIGINT}, [](int) { loop.stop(); }};
	if (const orvo::status s = loop ? stop.init_status() : loop.init_status(); !s) {
		ulog(LOG_ERR, "cannot set up the loop: %s\n", strerror(s.error()));
		return 1;
	}
	std::optional<orvo::watch<acceptor>> tcp, local;
	int status = 0;
	if ((port && !listen_on(tcp, orvo::sock::stream, host, port, "tcp")) ||
	    (path && !listen_on(local, orvo::sock::local, path, nullptr, "local")))
		status = 1;
	else
		loop.run();

	ulog(LOG_NOTICE, "shutting down, %d connections open\n", nconns);
	while (conns)
		conns->close("shutting down");
	if (path && status == 0)
		unlink(path);
	ulog(LOG_NOTICE, "stopped\n");
	ulog_close();
	return status;
}
