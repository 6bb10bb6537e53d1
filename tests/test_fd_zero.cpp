// SPDX-License-Identifier: ISC
// Descriptor 0 is a descriptor like any other. Daemons often close standard input, and then the
// next socket, epoll instance or pipe they open is 0: each case closes it in a forked child and
// checks that what takes it works.
#include "usock_fixture.h"
#include <orvo/ustream.h>

using namespace orvo_test;

namespace
{

// Keeps descriptor 0 taken while it lives, so that a peer made meanwhile gets another one.
struct zero_holder {
	// open hands out the lowest free number, so this expectation holds only if the caller has
	// already closed 0.
	zero_holder() { EXPECT_EQ(open("/dev/null", O_RDONLY), 0); }
	~zero_holder() { close(0); }
};

constexpr int inet = USOCK_NUMERIC_HOST | USOCK_ONLY_IPV4;

// A peer server made while 0 is held, so that the socket under test is the one to get 0.
int server_beside_zero(int flags, const char *host, const char *service)
{
	// The return value is computed before hold is destroyed. The server therefore gets a number
	// above 0, and 0 is free again when the caller makes its own socket.
	zero_holder hold;
	return usock(USOCK_PASSIVE | flags, host, service);
}

void tcp_server(const std::string &)
{
	// Zero has two roles here: service "0" asks the system for any free port, while local_port(0)
	// below asks which port descriptor 0 was given.
	ASSERT_EQ(usock(USOCK_PASSIVE | inet, "127.0.0.1", "0"), 0) << strerror(errno);
	fd_closer client(usock(inet, "127.0.0.1", usock_port(local_port(0))));
	// Strictly above 0, since the server still occupies 0; a client numbered 0 would mean that the
	// server's descriptor had been closed.
	ASSERT_GT(client.fd, 0) << strerror(errno);
	fd_closer accepted(accept_bounded(0));
	ASSERT_GT(accepted.fd, 0) << strerror(errno);
	expect_byte_passes(client.fd, accepted.fd);
}

void tcp_client(const std::string &)
{
	// The server has to come first: were the client made first, there would be no port to connect
	// to.
	fd_closer server(server_beside_zero(inet, "127.0.0.1", "0"));
	ASSERT_GT(server.fd, 0) << strerror(errno);
	ASSERT_EQ(usock(inet, "127.0.0.1", usock_port(local_port(server.fd))), 0) << strerror(errno);
	fd_closer accepted(accept_bounded(server.fd));
	ASSERT_GT(accepted.fd, 0) << strerror(errno);
	expect_byte_passes(0, accepted.fd);
}

void udp_server(const std::string &)
{
	ASSERT_EQ(usock(USOCK_PASSIVE | USOCK_DATAGRAM | inet, "127.0.0.1", "0"), 0) << strerror(errno);
	fd_closer client(usock(USOCK_DATAGRAM | inet, "127.0.0.1", usock_port(local_port(0))));
	ASSERT_GT(client.fd, 0) << strerror(errno);
	// Datagram sockets have no accept step, so the byte goes straight from the client to the
	// server on 0.
	expect_byte_passes(client.fd, 0);
}

void udp_client(const std::string &)
{
	fd_closer server(server_beside_zero(USOCK_DATAGRAM | inet, "127.0.0.1", "0"));
	ASSERT_GT(server.fd, 0) << strerror(errno);
	ASSERT_EQ(usock(USOCK_DATAGRAM | inet, "127.0.0.1", usock_port(local_port(server.fd))), 0)
	    << strerror(errno);
	expect_byte_passes(0, server.fd);
}

void local_server(const std::string &dir)
{
	const std::string path = dir + "/server";
	ASSERT_EQ(usock(USOCK_LOCAL | USOCK_PASSIVE, path.c_str(), nullptr), 0) << strerror(errno);
	fd_closer client(usock(USOCK_LOCAL, path.c_str(), nullptr));
	ASSERT_GT(client.fd, 0) << strerror(errno);
	fd_closer accepted(accept_bounded(0));
	ASSERT_GT(accepted.fd, 0) << strerror(errno);
	expect_byte_passes(client.fd, accepted.fd);
}

void local_client(const std::string &dir)
{
	const std::string path = dir + "/client";
	fd_closer server(server_beside_zero(USOCK_LOCAL, path.c_str(), nullptr));
	ASSERT_GT(server.fd, 0) << strerror(errno);
	ASSERT_EQ(usock(USOCK_LOCAL, path.c_str(), nullptr), 0) << strerror(errno);
	fd_closer accepted(accept_bounded(server.fd));
	ASSERT_GT(accepted.fd, 0) << strerror(errno);
	expect_byte_passes(0, accepted.fd);
}

// A loop whose epoll instance is 0 watches descriptors, fires its timers and closes 0 when it is
// deleted.
uloop *zero_loop;

void loop_with_epoll_zero(const std::string &)
{
	uloop *loop = zero_loop = uloop_new();
	ASSERT_NE(loop, nullptr);
	ASSERT_EQ(loop->epoll_fd, 0);
	EXPECT_TRUE(fcntl(0, F_GETFD) & FD_CLOEXEC);

	int p[2];
	ASSERT_EQ(pipe(p), 0);
	fd_closer reader(p[0]), writer(p[1]);
	uloop_fd watched{};
	watched.fd = p[0];
	watched.cb = [](uloop_fd *, unsigned int events) {
		if (events & ULOOP_FD_READ)
			zero_loop->cancelled = true;
	};
	ASSERT_EQ(uloop_add_fd(loop, &watched, ULOOP_FD_READ), 0) << strerror(errno);
	// Written before the loop runs, so the pipe is already readable at its first wait.
	ASSERT_EQ(write(p[1], "x", 1), 1);
	{
		guard_timer guard(loop, 5000);
		uloop_run(loop);
		EXPECT_FALSE(guard.fired) << "the pipe was not reported through epoll instance 0";
	}
	// The callback never reads the byte, so the pipe stays readable. Left registered, it could
	// cancel the next run before the 5 ms timer fires.
	EXPECT_EQ(uloop_remove_fd(loop, &watched), 0);
	{
		guard_timer tick(loop, 5);
		uloop_run(loop);
		EXPECT_TRUE(tick.fired);
	}

	uloop_delete(&loop);
	EXPECT_EQ(loop, nullptr);
	EXPECT_EQ(fcntl(0, F_GETFD), -1) << "uloop_delete closes epoll instance 0";
	// Checked right after fcntl, before another call can change errno; EBADF shows that 0 is no
	// longer open.
	EXPECT_EQ(errno, EBADF);

	// The same check for a loop in the caller's storage. Deleting the first loop freed 0, so this
	// epoll instance gets it again, and -1 marks the destroyed loop because 0 is a valid
	// descriptor.
	uloop storage;
	EXPECT_EQ(uloop_init(&storage), 0);
	EXPECT_EQ(storage.epoll_fd, 0);
	uloop_destroy(&storage);
	EXPECT_EQ(storage.epoll_fd, -1);
	EXPECT_EQ(fcntl(0, F_GETFD), -1) << "uloop_destroy closes epoll instance 0";
}

// A stream over descriptor 0, watched by a loop: bytes from the peer reach on_read.
void stream_on_zero(const std::string &)
{
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	// The pair is made before the loop, so that the stream's end takes 0 and the epoll instance
	// gets another number.
	ASSERT_EQ(pair[0], 0);
	fd_closer peer(pair[1]);
	uloop loop;
	ASSERT_EQ(uloop_init(&loop), 0);

	ustream_fd sfd{};
	int received = 0;
	// The callback and its counter are set before ustream_fd_init, so the test also relies on that
	// call keeping both.
	sfd.stream.spare = &received;
	// Adds to the count because the four bytes may arrive in more than one call, for example 1 and
	// then 3.
	sfd.stream.on_read = [](ustream *s, int bytes) {
		*static_cast<int *>(s->spare) += bytes;
		ustream_consume(s, bytes);
	};
	ustream_fd_init(&sfd, 0);
	ASSERT_EQ(uloop_add_ustream(&loop, &sfd.stream, false), 0) << strerror(errno);
	EXPECT_TRUE(sfd.fd.registered);
	ASSERT_EQ(write(peer.fd, "zero", 4), 4);
	{
		guard_timer guard(&loop, 5000);
		// Steps the loop by hand so that the count itself ends the wait; if bytes are missing, the
		// guard ends it and the comparison below fails.
		while (received < 4 && !guard.fired)
			uloop_process_events(&loop);
	}
	EXPECT_EQ(received, 4);
	// The descriptor leaves the loop while loop and stream both still exist; the loop goes last.
	EXPECT_EQ(uloop_remove_fd(&loop, &sfd.fd), 0);
	ustream_free(&sfd.stream);
	uloop_destroy(&loop);
}

struct zero_case {
	const char *name;
	// Runs with 0 closed and must open the descriptor under test before any other, unless 0 is
	// held meanwhile. It returns void, as the ASSERT macros require.
	void (*body)(const std::string &dir);
};

// googletest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const zero_case &c, std::ostream *os)
{
	*os << c.name;
}

const zero_case zero_cases[] = {
    {"TcpServer", tcp_server},
    {"TcpClient", tcp_client},
    {"UdpServer", udp_server},
    {"UdpClient", udp_client},
    {"LocalServer", local_server},
    {"LocalClient", local_client},
    {"LoopWithEpollZero", loop_with_epoll_zero},
    {"StreamOnZero", stream_on_zero},
};

// UsockLocal already brings in the googletest fixture base, so only the parameter interface is
// added; TestWithParam would bring in a second one.
class FdZero : public UsockLocal, public ::testing::WithParamInterface<zero_case>
{
};

TEST_P(FdZero, WorksOnDescriptorZero)
{
	const zero_case &c = GetParam();
	// Closing 0 in the child leaves the test process's own standard input alone. Nothing may be
	// opened between the close and the body, or it would take 0 instead.
	EXPECT_CHILD_OK([&] {
		close(0);
		c.body(dir);
	});
}

INSTANTIATE_TEST_SUITE_P(Cases, FdZero, ::testing::ValuesIn(zero_cases), row_name{});

} // namespace
