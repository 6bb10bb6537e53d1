// SPDX-License-Identifier: ISC
// The HTTP benchmark's server on liborvo's C++ interface, <orvo/orvo.hpp>: a stream per connection
// with TCP_NODELAY, an answer written per request (the stream gathers what on_read writes into
// one write, in its default 4 KiB buffers), and an idle timer re-armed per request.
#include <stdlib.h>

#include <chrono>
#include <new>

#include <orvo/orvo.hpp>

#include "http.h"

namespace
{

using std::chrono::milliseconds;

orvo::loop loop;
milliseconds idle_time;

struct conn : orvo::stream<conn> {
	void idle_out() { close(); }
	orvo::timer<orvo::method<&conn::idle_out>> idle{loop, this};
	bool closing = false;

	explicit conn(orvo::unique_fd fd) : orvo::stream<conn>(loop, std::move(fd)) { idle.start(idle_time); }
	void close()
	{
		this->~conn();
		free(this);
	}
	void on_read(int)
	{
		idle.start(idle_time);
		for (std::string_view v = peek(); !v.empty() && !closing; v = peek()) {
			const int n = http_request(v.data(), int(v.size()), &closing);
			if (n < 0)
				closing = true; // too long to be taken
			if (n <= 0)
				break;
			const std::string_view answer =
			    closing ? std::string_view(http_ok_close, HTTP_OK_CLOSE_LEN)
			            : std::string_view(http_ok, HTTP_OK_LEN);
			if (!write(answer))
				return; // a write error: the state notification closes the connection
			consume(size_t(n));
		}
		if (closing && pending() == 0)
			close();
	}
	void on_write(int)
	{
		if ((closing || eof()) && pending() == 0)
			close();
	}
	void on_state()
	{
		if (write_error() || hangup() || (eof() && pending() == 0))
			close();
	}
};

struct acceptor {
	void operator()(orvo::watch<acceptor> &w, orvo::events) const
	{
		orvo::unique_fd fd(accept4(w.fd(), nullptr, nullptr, SOCK_CLOEXEC));
		if (!fd)
			return;
		http_nodelay(fd.get());
		if (void *room = malloc(sizeof(conn)))
			new (room) conn(std::move(fd));
	}
};

} // namespace

int main(int argc, char **argv)
{
	const http_options o = http_parse(argc, argv);
	idle_time = milliseconds(o.idle_ms);
	if (!loop)
		return 1;
	orvo::watch<acceptor> listener(loop, orvo::unique_fd(http_listen(&o)));
	if (!listener.start(orvo::events::read))
		return 1;
	loop.run();
	return 0;
}
