// The loop object: set-up and tear-down, descriptor and child registries, the dispatch pass over
// real descriptors, reaping of real children, uloop_run's signal dispositions (in forked
// children) and the promise that no pass allocates.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "../src/list.h"
#include "support.h"
#include "uloop.h"
#include "ustream.h"

using orvo::enclosing;
using orvo_test::guard_timer;

// ---- heap accounting ----
//
// Without sanitizers this program supplies malloc, calloc, realloc and free itself and counts
// calls while asked to; it can also refuse one request. The sanitizers own the allocator, so there the
// count comes from their allocation hook and refusing is not available.

namespace
{

// The volatile qualifier keeps the compiler from caching these values across calls to malloc and
// free, which it may treat as built-ins that touch no variable of the program. The two counters
// are never reset. A test takes the value before its window and compares the difference
// afterwards.
volatile bool heap_counting = false;
// One-shot: malloc below clears it as it refuses. Only malloc looks at it, so a request made
// through calloc or realloc is still served.
volatile bool heap_refuse_next = false;
volatile long heap_calls = 0;
volatile long heap_frees = 0;

} // namespace

#ifdef ORVO_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
namespace
{
void count_malloc_hook(const volatile void *, size_t)
{
	if (heap_counting)
		heap_calls = heap_calls + 1;
}
void count_free_hook(const volatile void *)
{
	if (heap_counting)
		heap_frees = heap_frees + 1;
}
// The constant exists for its initializer, which installs the hooks during static initialization,
// before main starts any test.
const int heap_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(count_malloc_hook, count_free_hook);
} // namespace
#else
extern "C" {
// glibc's own entry points. The replacements below must forward to these, because calling malloc
// or free by name from inside them would enter the replacement again.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
	// Counted before the refusal is looked at, so a refused request still adds to heap_calls.
	if (heap_counting)
		heap_calls = heap_calls + 1;
	if (heap_refuse_next) {
		// Cleared before returning, so exactly one request fails and the allocations that follow,
		// those of the test framework included, are served again.
		heap_refuse_next = false;
		return nullptr;
	}
	return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
	if (heap_counting)
		heap_calls = heap_calls + 1;
	return __libc_calloc(n, size);
}

void free(void *p)
{
	// free(nullptr) releases nothing and is left out, so heap_frees counts blocks and not calls.
	if (heap_counting && p)
		heap_frees = heap_frees + 1;
	__libc_free(p);
}

void *realloc(void *p, size_t n)
{
	// A realloc adds to heap_calls only. heap_frees does not see the old block, even when the data
	// moves to a new one.
	if (heap_counting)
		heap_calls = heap_calls + 1;
	return __libc_realloc(p, n);
}
}
#endif

namespace
{

// ---- fixtures ----

class LoopTest : public ::testing::Test
{
      protected:
	uloop loop;
	std::vector<int> fds;

	void SetUp() override { ASSERT_EQ(uloop_init(&loop), 0); }
	void TearDown() override
	{
		// The loop goes first, while the descriptors it watches are still open. Some tests have
		// already called uloop_destroy themselves, so this can be the second call on the same
		// loop. By now the locals of the test body are gone, so a test has to withdraw any timer
		// or child record of its own before it ends.
		uloop_destroy(&loop);
		for (int fd : fds)
			close(fd);
	}

	// A pipe whose ends are closed after the test; returns {read end, write end}.
	void make_pipe(int &r, int &w)
	{
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		fds.push_back(r = p[0]);
		fds.push_back(w = p[1]);
	}
	void make_socketpair(int &a, int &b)
	{
		int s[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
		fds.push_back(a = s[0]);
		fds.push_back(b = s[1]);
	}
	void close_now(int fd)
	{
		// The entry is blanked so that TearDown does not close the number a second time. The
		// kernel hands out the lowest free number: if a pipe got 5 and 6 and 6 is closed here, the
		// next pipe gets 6 again, and a stale entry would then name somebody else's descriptor.
		// TearDown's close(-1) just fails.
		for (int &f : fds)
			if (f == fd)
				f = -1;
		close(fd);
	}
};

// A watched descriptor that records how its callback was called.
struct watched {
	// Keep this the first member. The callback finds its watched through enclosing, which works at
	// any offset, but the batch test casts the pointer stored in poll_events straight to watched,
	// which holds only at offset 0. The address is what the loop keeps, so a watched must not move
	// while it is registered.
	uloop_fd fd{};
	uloop *loop = nullptr;
	int id = 0;
	std::vector<int> *order = nullptr;
	std::vector<unsigned int> events;
	bool registered_seen = false, error_seen = false, eof_seen = false;
	int depth = 0, max_depth = 0;
	bool drain = true;
	// A plain function pointer, so only lambdas without captures fit. What an action needs reaches
	// it through the record (loop, other, peer) or through a static.
	void (*action)(watched *w) = nullptr;
	watched *other = nullptr;
	int peer = -1;
	// Starts at a value the test does not expect: if the action never reached its nested pass, the
	// comparison with 0 fails instead of passing by accident.
	int nested_result = 99;
	unsigned int deferred_seen = 0;

	int calls() const { return static_cast<int>(events.size()); }
};

void drain_fd(int fd)
{
	char buf[256];
	// Ends when read returns 0 or fails, so the descriptor must be non-blocking. On a blocking one
	// with its writer still open, the read after the last byte would wait. Registration without
	// ULOOP_FD_BLOCKING sets that mode.
	while (read(fd, buf, sizeof(buf)) > 0) {
	}
}

void watched_cb(uloop_fd *f, unsigned int ev)
{
	watched *w = enclosing(f, &watched::fd);
	// The event bits and the record's flags are copied before the action runs, since an action may
	// remove or modify the descriptor and so change them. A call without event bits is stored as 0
	// and still counts in calls().
	w->events.push_back(ev);
	w->registered_seen = f->registered;
	w->error_seen = f->error;
	w->eof_seen = f->eof;
	if (w->order)
		w->order->push_back(w->id);
	// The depth is raised inside the comparison, so a plain call gives a max_depth of 1 and a call
	// made from within another gives 2.
	w->max_depth = std::max(w->max_depth, ++w->depth);
	// Draining comes before the action. A byte the action then writes is the only unread one, so a
	// nested pass reports that byte and not the old one.
	if (w->drain && (ev & ULOOP_FD_READ))
		drain_fd(f->fd);
	if (w->action)
		w->action(w);
	// The record is used after the action has returned, so an action may take it out of the loop
	// but must not end its lifetime.
	w->depth--;
}

// Runs body in a forked child; the child reports its own failures, the status tells the parent.
// An alarm ends a child that hangs, which then counts as failed.
template <class Body> void expect_child_ok(Body body)
{
	const int status = orvo_test::run_in_child([&] {
		alarm(30);
		body();
	});
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

int fd_status_flags(int fd)
{
	return fcntl(fd, F_GETFL);
}

// ---- set-up and tear-down ----

TEST(LoopLifecycle, InitPreparesAnEmptyLoopWithACloseOnExecEpollDescriptor)
{
	uloop loop;
	// Filling the record with a non-zero pattern first shows that uloop_init sets each checked
	// field itself and does not lean on zeroed memory. An empty list is a head whose two links
	// point back to itself.
	memset(&loop, 0xab, sizeof(loop));
	ASSERT_EQ(uloop_init(&loop), 0);
	EXPECT_EQ(loop.dispatch_stack, nullptr);
	EXPECT_EQ(loop.timers.next, &loop.timers);
	EXPECT_EQ(loop.timers.prev, &loop.timers);
	EXPECT_EQ(loop.children.next, &loop.children);
	EXPECT_EQ(loop.children.prev, &loop.children);
	EXPECT_FALSE(loop.cancelled);
	EXPECT_FALSE(loop.reap_children);
	EXPECT_EQ(loop.ready_pos, 0);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_EQ(loop.run_depth, 0);
	ASSERT_GE(loop.epoll_fd, 0);
	EXPECT_TRUE(fcntl(loop.epoll_fd, F_GETFD) & FD_CLOEXEC);
	const unsigned char *ready = reinterpret_cast<const unsigned char *>(loop.ready);
	EXPECT_EQ(ready[0], 0xab); // the batch areas are left as they were
	uloop_destroy(&loop);
	EXPECT_EQ(loop.epoll_fd, -1);
}

TEST(LoopLifecycle, InitWithoutDescriptorsLeftFailsAndDestroyTreatsItAsDone)
{
	expect_child_ok([] {
		// With both limits at 0 no new descriptor can be opened, while those already open stay
		// usable. Lowering the hard limit cannot be undone by an unprivileged process, which is
		// why this runs in a child.
		rlimit none = {0, 0};
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
		uloop loop;
		EXPECT_EQ(uloop_init(&loop), -1);
		EXPECT_EQ(loop.epoll_fd, -1);
		uloop_destroy(&loop);
		uloop_fd d{};
		d.fd = 0;
		// The request fails because epoll_fd is -1. ULOOP_FD_BLOCKING matters here: descriptor 0
		// shares its open file description with the parent, so switching it to non-blocking would
		// reach beyond this child.
		EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ | ULOOP_FD_BLOCKING), -1);
		EXPECT_EQ(errno, EBADF);

		uloop *heap = uloop_new();
		ASSERT_NE(heap, nullptr); // the record comes back; epoll_fd tells the failure
		EXPECT_EQ(heap->epoll_fd, -1);
		uloop_delete(&heap);
		EXPECT_EQ(heap, nullptr);
	});
}

TEST(LoopLifecycle, DeleteClosesTheEpollDescriptorAndClearsTheReference)
{
	const int before = orvo_test::count_open_fds();
	uloop *loop = uloop_new();
	ASSERT_NE(loop, nullptr);
	EXPECT_GE(loop->epoll_fd, 0);
	EXPECT_EQ(loop->timers.next, &loop->timers);
	EXPECT_EQ(orvo_test::count_open_fds(), before + 1);
	// Left pending on purpose: uloop_delete has to withdraw it, which the pending check below
	// shows. No pass runs, so it needs no callback.
	uloop_timeout t{};
	uloop_add_timeout(loop, &t);
	const long frees = heap_frees;
	// The window encloses uloop_delete alone, because the checks around it may use the heap
	// themselves.
	heap_counting = true;
	uloop_delete(&loop);
	heap_counting = false;
	EXPECT_EQ(heap_frees - frees, 1) << "the record from uloop_new is released";
	EXPECT_EQ(loop, nullptr);
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(orvo_test::count_open_fds(), before);
}

// The framework runs suites whose names end in DeathTest ahead of the others. The pattern below is
// matched against the dying child's standard error, so the message has to contain "self".
TEST(LoopLifecycleDeathTest, DeleteOfANullReferenceAborts)
{
	EXPECT_DEATH(uloop_delete(nullptr), "self");
}

TEST(LoopLifecycle, DeleteOfANullLoopOnlyClearsTheReference)
{
	uloop *none = nullptr;
	uloop_delete(&none); // what a cleanup path does after uloop_new found no storage
	EXPECT_EQ(none, nullptr);
}

TEST_F(LoopTest, DestroyLeavesDescriptorsMarkedRegisteredAndAFreshLoopCannotModifyThem)
{
	int r, w;
	make_pipe(r, w);
	uloop_fd d{};
	d.fd = r;
	ASSERT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), 0);
	uloop_destroy(&loop);
	// Tear-down does not touch descriptor records. As registered stays true, the next uloop_add_fd
	// takes the modify path, and the fresh epoll set answers ENOENT. Calling uloop_remove_fd
	// before the tear-down avoids this.
	EXPECT_TRUE(d.registered);
	EXPECT_EQ(d.flags, ULOOP_FD_READ);

	ASSERT_EQ(uloop_init(&loop), 0);                       // a torn-down loop can be prepared again
	EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), -1); // a modify request on a new epoll set
	EXPECT_EQ(errno, ENOENT);
}

// ---- descriptor registry ----

TEST_F(LoopTest, FirstRegistrationMakesTheDescriptorNonBlockingUnlessAskedNotTo)
{
	int r1, w1, r2, w2;
	make_pipe(r1, w1);
	make_pipe(r2, w2);
	uloop_fd a{}, b{};
	a.fd = r1;
	b.fd = r2;

	ASSERT_EQ(uloop_add_fd(&loop, &a, ULOOP_FD_READ), 0);
	EXPECT_TRUE(fd_status_flags(r1) & O_NONBLOCK);
	ASSERT_EQ(uloop_add_fd(&loop, &b, ULOOP_FD_READ | ULOOP_FD_BLOCKING), 0);
	EXPECT_FALSE(fd_status_flags(r2) & O_NONBLOCK);

	// A registered record is never switched, whatever the flags.
	fcntl(r1, F_SETFL, fd_status_flags(r1) & ~O_NONBLOCK);
	// O_NONBLOCK was just cleared by hand so that this second call would have something to switch.
	// That it stays cleared shows that only the first registration touches the mode.
	ASSERT_EQ(uloop_add_fd(&loop, &a, ULOOP_FD_READ | ULOOP_FD_WRITE), 0);
	EXPECT_FALSE(fd_status_flags(r1) & O_NONBLOCK);
}

TEST_F(LoopTest, ModifyingARegisteredDescriptorKeepsItAndClearsEofAndError)
{
	int a, b;
	make_socketpair(a, b);
	watched w;
	w.fd.fd = a;
	w.fd.cb = watched_cb;
	ASSERT_EQ(uloop_add_fd(&loop, &w.fd, ULOOP_FD_READ), 0);
	w.fd.eof = true;
	w.fd.error = true;
	ASSERT_EQ(uloop_add_fd(&loop, &w.fd, ULOOP_FD_READ | ULOOP_FD_WRITE), 0);
	EXPECT_TRUE(w.fd.registered);
	EXPECT_FALSE(w.fd.eof);
	EXPECT_FALSE(w.fd.error);
	EXPECT_EQ(w.fd.flags, ULOOP_FD_READ | ULOOP_FD_WRITE);

	// A pass with nothing ready and no timer waits without limit. The guard bounds such a wait, so
	// a failing test ends with a failed check instead of hanging.
	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	// Nothing was written to the peer, so the socket is writable but not readable. A pass still
	// using the old read-only interest would find nothing ready and leave events empty.
	EXPECT_EQ(w.events, (std::vector<unsigned int>{ULOOP_FD_WRITE})); // the new interest is in force
}

TEST_F(LoopTest, AddingWithoutReadOrWriteInterestRemoves)
{
	int r, w;
	make_pipe(r, w);
	for (unsigned int flags :
	     {0u, unsigned(ULOOP_FD_EDGE), unsigned(ULOOP_FD_EDGE | ULOOP_FD_KEEP_ON_ERROR)}) {
		uloop_fd d{};
		d.fd = r;
		EXPECT_EQ(uloop_add_fd(&loop, &d, flags), 0) << flags; // not registered: removal yields 0
		ASSERT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
		EXPECT_EQ(uloop_add_fd(&loop, &d, flags), 0) << flags;
		EXPECT_FALSE(d.registered);
		EXPECT_EQ(d.flags, 0);
		// A descriptor still in the epoll set would make this fresh request fail with EEXIST, so
		// success proves that the removal reached the kernel and not just the record.
		EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), 0); // really gone from the epoll set
		uloop_remove_fd(&loop, &d);
	}
}

TEST_F(LoopTest, FailedRequestsLeaveErrnoAndKeepTheNewFlags)
{
	int r, w;
	make_pipe(r, w);
	uloop_fd d{};
	d.fd = r;
	d.eof = true;
	close_now(r);
	EXPECT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ | ULOOP_FD_BLOCKING | 0x80), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(d.flags, ULOOP_FD_READ | ULOOP_FD_BLOCKING | 0x80); // stored before the request
	EXPECT_FALSE(d.registered);
	// eof and error are cleared only by a request that succeeds, as in the modify test above. This
	// one failed, so the value set by hand remains.
	EXPECT_TRUE(d.eof);

	// Removal after the descriptor was closed: the request fails, the record is unregistered.
	int r2, w2;
	make_pipe(r2, w2);
	uloop_fd e{};
	e.fd = r2;
	ASSERT_EQ(uloop_add_fd(&loop, &e, ULOOP_FD_READ), 0);
	close_now(r2);
	// The result reports the failed kernel request, but the record is cleared all the same. An
	// owner that closes first and removes afterwards gets -1 and still has an unregistered record.
	EXPECT_EQ(uloop_remove_fd(&loop, &e), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_FALSE(e.registered);
	EXPECT_EQ(e.flags, 0);
}

TEST_F(LoopTest, RemovingAnUnregisteredRecordStillClearsItsWaitingEntries)
{
	uloop_fd d{}, other{};
	loop.ready[3] = {&d, ULOOP_FD_READ};
	loop.ready[4] = {&other, ULOOP_FD_READ};
	loop.ready[5] = {&d, ULOOP_FD_WRITE};
	loop.ready[2] = {&d, ULOOP_FD_READ}; // already dispatched: left alone
	// ready_pos is the index of the next entry and ready_count the number still waiting. With 3
	// and 3 the waiting entries are 3, 4 and 5, and entry 2 lies behind the position. Removal
	// blanks the matching ones in place, so the positions of the others do not shift.
	loop.ready_pos = 3;
	loop.ready_count = 3;
	EXPECT_EQ(uloop_remove_fd(&loop, &d), 0);
	EXPECT_EQ(loop.ready[3].fd, nullptr);
	EXPECT_EQ(loop.ready[4].fd, &other);
	EXPECT_EQ(loop.ready[5].fd, nullptr);
	EXPECT_EQ(loop.ready[2].fd, &d);
	// d and other end with this test, before TearDown runs, so the hand-made batch that points to
	// them is emptied.
	loop.ready_count = 0;
}

// ---- descriptor streams: which interest uloop_add_ustream asks for ----

struct ustream_case {
	unsigned int read_blocked;
	bool eof, write, has_buffer;
	int data_len;
	bool write_error;
	unsigned int expected;
};

TEST_F(LoopTest, StreamRegistrationFollowsTheStreamState)
{
	constexpr unsigned int E = ULOOP_FD_EDGE, R = ULOOP_FD_READ, W = ULOOP_FD_WRITE;
	// Columns: read_blocked, eof, write argument, buffer present, data_len, write_error, expected
	// flags. R is asked for unless reading is blocked or eof is set. W is asked for when the
	// argument says so, or when there is a buffer with data and no write error. In the seventh row
	// the argument wins over the error. E comes only with R or W, and with neither the descriptor
	// is removed, which leaves flags at 0.
	const ustream_case cases[] = {
	    {0, false, false, false, 0, false, E | R},
	    {0, false, true, false, 0, false, E | R | W}, // asked for output with an empty chain
	    {0, false, false, true, 5, false, E | R | W}, // data waits
	    {0, false, false, true, 0, false, E | R},     // a buffer, but nothing in it
	    {0, false, false, false, 5, false, E | R},    // a count without a buffer
	    {0, false, false, true, 5, true, E | R},      // a write error stops the watch for output
	    {0, false, true, true, 5, true, E | R | W},
	    {USTREAM_READ_BLOCKED_FULL, false, false, true, 5, false, E | W},
	    {USTREAM_READ_BLOCKED_USER, false, false, false, 0, false, 0}, // nothing: removed
	    {0, true, false, false, 0, false, 0},
	    {0, true, true, false, 0, false, E | W},
	};
	int a, b;
	make_socketpair(a, b);
	ustream_buf buffer{};
	for (const auto &c : cases) {
		ustream_fd s{};
		s.fd.fd = a;
		s.stream.read_blocked = c.read_blocked;
		s.stream.eof = c.eof;
		s.stream.write_bufs.first = c.has_buffer ? &buffer : nullptr;
		s.stream.write_bufs.data_len = c.data_len;
		s.stream.write_error = c.write_error;
		ASSERT_EQ(uloop_add_fd(&loop, &s.fd, ULOOP_FD_READ), 0); // registered beforehand
		// The call gets only the inner stream and yet changes s.fd, so the stream has to be the
		// one embedded in a ustream_fd.
		EXPECT_EQ(uloop_add_ustream(&loop, &s.stream, c.write), 0);
		EXPECT_EQ(s.fd.flags, c.expected)
		    << "blocked " << c.read_blocked << " eof " << c.eof << " write " << c.write << " data "
		    << c.data_len << " error " << c.write_error;
		EXPECT_EQ(s.fd.registered, c.expected != 0);
		uloop_remove_fd(&loop, &s.fd);
	}
}

// ---- child registry ----

TEST_F(LoopTest, ChildrenAreKeptInPidOrderAndEqualPidsInRegistrationOrder)
{
	uloop_process p[4] = {};
	// Traced: 30 goes in alone, 10 goes before it, the first 20 lands between them, and the second
	// 20 goes behind the first. That gives records 1, 2, 3, 0. The repeated add of record 2
	// further down is refused and leaves the order alone.
	const pid_t pids[] = {30, 10, 20, 20};
	for (int i = 0; i < 4; i++) {
		p[i].pid = pids[i];
		ASSERT_EQ(uloop_add_process(&loop, &p[i]), 0);
	}
	EXPECT_EQ(uloop_add_process(&loop, &p[2]), -1);
	std::vector<uloop_process *> order;
	// The cast below takes a link for the whole record, which holds only while list is the first
	// member of uloop_process.
	for (list_link *l = loop.children.next; l != &loop.children; l = l->next)
		order.push_back(reinterpret_cast<uloop_process *>(l));
	EXPECT_EQ(order, (std::vector<uloop_process *>{&p[1], &p[2], &p[3], &p[0]}));

	EXPECT_EQ(uloop_remove_process(nullptr, &p[2]), 0); // the loop argument is not used
	EXPECT_EQ(uloop_remove_process(&loop, &p[2]), -1);
	EXPECT_EQ(p[2].list.next, nullptr);
	EXPECT_EQ(p[2].list.prev, nullptr);
	uloop_destroy(&loop); // withdraws the rest without calling them (cb is null)
	for (const auto &rec : p)
		EXPECT_FALSE(rec.pending);
}

// ---- the dispatch pass ----

TEST_F(LoopTest, TenReadyDescriptorsAreDispatchedOnePerPassInReportedOrder)
{
	constexpr int n = 11;
	int r[n], w[n];
	watched d[n];
	std::vector<int> order;
	for (int i = 0; i < n; i++) {
		make_pipe(r[i], w[i]);
		d[i].fd.fd = r[i];
		d[i].fd.cb = watched_cb;
		d[i].id = i;
		d[i].order = &order;
		ASSERT_EQ(uloop_add_fd(&loop, &d[i].fd, ULOOP_FD_READ), 0);
	}
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(write(w[i], "x", 1), 1);

	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	ASSERT_EQ(order.size(), 1u);
	// One wait reported ten descriptors and the pass dispatched one of them, so nine are left.
	EXPECT_EQ(loop.ready_count, 9);
	std::vector<int> reported;
	// The expected order is taken from the kernel's own report, as epoll promises none. It has to
	// be read now, because the next wait may overwrite poll_events. The cast relies on fd being
	// the first member of watched.
	for (int i = 0; i < 10; i++)
		reported.push_back(static_cast<watched *>(loop.poll_events[i].data.ptr)->id);

	ASSERT_EQ(write(w[10], "x", 1), 1); // ready now, but no new wait until the batch is used up
	for (int pass = 2; pass <= 10; pass++) {
		EXPECT_EQ(uloop_process_events(&loop), 0);
		EXPECT_EQ(static_cast<int>(order.size()), pass);
	}
	EXPECT_EQ(order, reported);
	EXPECT_EQ(loop.ready_count, 0);
	// The batch is used up after ten passes, so the eleventh waits anew and finds the last pipe,
	// whose byte has been there since the first pass.
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(order.back(), 10);
	EXPECT_FALSE(guard.fired);
}

TEST_F(LoopTest, ADescriptorRemovedByAnEarlierCallbackOfTheBatchIsNotCalled)
{
	int r1, w1, r2, w2;
	make_pipe(r1, w1);
	make_pipe(r2, w2);
	watched a, b;
	a.fd.fd = r1;
	b.fd.fd = r2;
	a.fd.cb = b.fd.cb = watched_cb;
	a.loop = b.loop = &loop;
	a.other = &b;
	b.other = &a;
	// Both records get the same action because the order of the report is not fixed: whichever is
	// called first removes the other, and the sum of calls is 1 either way.
	a.action =
	    b.action = [](watched *self) { EXPECT_EQ(uloop_remove_fd(self->loop, &self->other->fd), 0); };
	ASSERT_EQ(uloop_add_fd(&loop, &a.fd, ULOOP_FD_READ), 0);
	ASSERT_EQ(uloop_add_fd(&loop, &b.fd, ULOOP_FD_READ), 0);
	ASSERT_EQ(write(w1, "x", 1), 1);
	ASSERT_EQ(write(w2, "x", 1), 1);

	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	ASSERT_EQ(loop.ready_count, 1);
	EXPECT_EQ(a.calls() + b.calls(), 1);
	// The remaining entry was blanked by the removal but still counts in ready_count. The called
	// descriptor has been drained, so if this pass began a new wait it would last until the guard
	// fired, which the last check rules out.
	EXPECT_EQ(uloop_process_events(&loop), 0); // the removed entry is passed over
	EXPECT_EQ(a.calls() + b.calls(), 1);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_FALSE(guard.fired);
}

struct hangup_case {
	unsigned int flags;
	bool data_first;
	bool stays_registered;
	unsigned int events;
};

TEST_F(LoopTest, HangUpLatchesErrorAndRemovesUnlessKeptOnError)
{
	// Columns: flags, a byte written before the close, still registered afterwards, expected event
	// bits. epoll reports the hang-up of a pipe whether or not it was asked for. Without
	// ULOOP_FD_KEEP_ON_ERROR the removal happens before the callback, so the callback already sees
	// registered as false and flags end at 0.
	const hangup_case cases[] = {
	    {ULOOP_FD_READ, false, false, 0}, // called once, with no event bits
	    {ULOOP_FD_READ, true, false, ULOOP_FD_READ},
	    {ULOOP_FD_READ | ULOOP_FD_EDGE, false, false, 0},
	    {ULOOP_FD_READ | ULOOP_FD_KEEP_ON_ERROR, false, true, 0},
	    {ULOOP_FD_READ | ULOOP_FD_KEEP_ON_ERROR, true, true, ULOOP_FD_READ},
	};
	guard_timer guard(&loop, 5000);
	for (const auto &c : cases) {
		int r, w;
		make_pipe(r, w);
		watched d;
		d.fd.fd = r;
		d.fd.cb = watched_cb;
		d.drain = false;
		ASSERT_EQ(uloop_add_fd(&loop, &d.fd, c.flags), 0);
		if (c.data_first) {
			ASSERT_EQ(write(w, "x", 1), 1);
		}
		close_now(w);
		EXPECT_EQ(uloop_process_events(&loop), 0);
		EXPECT_EQ(d.events, (std::vector<unsigned int>{c.events})) << "flags " << c.flags;
		EXPECT_TRUE(d.error_seen);
		EXPECT_EQ(d.registered_seen, c.stays_registered) << "flags " << c.flags;
		EXPECT_EQ(d.fd.registered, c.stays_registered);
		EXPECT_EQ(d.fd.flags, c.stays_registered ? c.flags : 0u);
		EXPECT_FALSE(d.eof_seen);
		// Each d lives for one round only, so the records kept on error must leave the loop here,
		// before their storage is reused.
		uloop_remove_fd(&loop, &d.fd);
	}
	EXPECT_FALSE(guard.fired);
}

TEST_F(LoopTest, PeerShutdownOfItsSendingSideSetsEof)
{
	int a, b;
	make_socketpair(a, b);
	watched d;
	d.fd.fd = a;
	d.fd.cb = watched_cb;
	ASSERT_EQ(uloop_add_fd(&loop, &d.fd, ULOOP_FD_READ | ULOOP_FD_EDGE), 0);
	ASSERT_EQ(write(b, "x", 1), 1);
	// Only one direction is closed, so this is no full hang-up: eof is latched while error stays
	// clear and the descriptor stays registered. The byte sent before is still reported as
	// readable.
	ASSERT_EQ(shutdown(b, SHUT_WR), 0);
	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(d.events, (std::vector<unsigned int>{ULOOP_FD_READ}));
	EXPECT_TRUE(d.eof_seen);
	EXPECT_FALSE(d.error_seen);
	EXPECT_TRUE(d.fd.registered);
}

TEST_F(LoopTest, ARegisteredDescriptorWithoutCallbackIsPassedOver)
{
	int r, w;
	make_pipe(r, w);
	uloop_fd d{};
	d.fd = r;
	ASSERT_EQ(uloop_add_fd(&loop, &d, ULOOP_FD_READ), 0);
	ASSERT_EQ(write(w, "x", 1), 1);
	guard_timer guard(&loop, 5000);
	EXPECT_EQ(uloop_process_events(&loop), 0);
	EXPECT_EQ(loop.ready_count, 0);
	EXPECT_EQ(loop.dispatch_stack, nullptr);
}

// Re-entry: the callback makes its descriptor ready again and runs a nested pass.
enum class after_nested { nothing, remove, clear_cb, level_then_remove };

struct reentry_case {
	const char *what;
	unsigned int flags;
	after_nested then;
	int calls;
	int max_depth;
};

TEST_F(LoopTest, ReentrantEventsAreDeferredForEdgeTriggeredDescriptorsOnly)
{
	// Traced for the edge case: byte 1 starts call one, which drains it, writes byte 2 and runs a
	// nested pass. That pass finds the descriptor already on dispatch_stack and only stores
	// ULOOP_FD_READ in deferred_events. When call one returns, call two follows at depth 1, giving
	// 2 calls and a max_depth of 1. With level triggering the nested pass calls back at once,
	// giving 2 calls and a max_depth of 2.
	const reentry_case cases[] = {
	    {"edge: handed over once the callback returns", ULOOP_FD_READ | ULOOP_FD_EDGE,
	     after_nested::nothing, 2, 1},
	    {"edge: removal ends the re-dispatch", ULOOP_FD_READ | ULOOP_FD_EDGE, after_nested::remove, 1, 1},
	    {"edge: a cleared callback ends it", ULOOP_FD_READ | ULOOP_FD_EDGE, after_nested::clear_cb, 1, 1},
	    // Events set aside while edge-triggered are dropped by a removal that comes after a switch
	    // to level-triggered: the owner may release the record once it is out of the loop.
	    {"edge, then level: removal still ends it", ULOOP_FD_READ | ULOOP_FD_EDGE,
	     after_nested::level_then_remove, 1, 1},
	    {"level: entered again, nested", ULOOP_FD_READ, after_nested::nothing, 2, 2},
	};
	guard_timer guard(&loop, 5000);
	for (const auto &c : cases) {
		// Static, because the action below may not capture anything. It is set again for each row.
		static after_nested then;
		then = c.then;
		int a, b;
		make_socketpair(a, b);
		watched d;
		d.fd.fd = a;
		d.fd.cb = watched_cb;
		d.loop = &loop;
		d.peer = b;
		d.action = [](watched *self) {
			// Only the first, outermost call acts. Without this check each later call would write
			// another byte and run yet another pass.
			if (self->calls() != 1 || self->depth != 1)
				return;
			EXPECT_EQ(self->loop->dispatch_stack->fd, &self->fd);
			ASSERT_EQ(write(self->peer, "2", 1), 1);
			self->nested_result = uloop_process_events(self->loop);
			// Read between the nested pass and the removals below, since a removal drops the
			// deferred events. For a level-triggered descriptor this is 0, as the nested pass has
			// already delivered them.
			self->deferred_seen = self->loop->dispatch_stack->deferred_events;
			if (then == after_nested::remove)
				uloop_remove_fd(self->loop, &self->fd);
			if (then == after_nested::clear_cb)
				self->fd.cb = nullptr;
			if (then == after_nested::level_then_remove) {
				ASSERT_EQ(uloop_add_fd(self->loop, &self->fd, ULOOP_FD_READ), 0);
				uloop_remove_fd(self->loop, &self->fd);
			}
		};
		ASSERT_EQ(uloop_add_fd(&loop, &d.fd, c.flags), 0);
		ASSERT_EQ(write(b, "1", 1), 1);
		EXPECT_EQ(uloop_process_events(&loop), 0) << c.what;
		EXPECT_EQ(d.nested_result, 0) << c.what;
		EXPECT_EQ(d.calls(), c.calls) << c.what;
		EXPECT_EQ(d.max_depth, c.max_depth) << c.what;
		EXPECT_EQ(d.deferred_seen, (c.flags & ULOOP_FD_EDGE) ? unsigned(ULOOP_FD_READ) : 0u)
		    << c.what;
		for (unsigned int ev : d.events)
			EXPECT_EQ(ev, unsigned(ULOOP_FD_READ)) << c.what;
		EXPECT_EQ(loop.dispatch_stack, nullptr);
		uloop_remove_fd(&loop, &d.fd);
	}
	EXPECT_FALSE(guard.fired);
}

TEST_F(LoopTest, WithoutTimersThePassWaitsUntilADescriptorIsReady)
{
	int r, w;
	make_pipe(r, w);
	watched d;
	d.fd.fd = r;
	d.fd.cb = watched_cb;
	ASSERT_EQ(uloop_add_fd(&loop, &d.fd, ULOOP_FD_READ), 0);
	// There is no guard timer here, as any timer would bound the wait under test; the child's
	// alarm is the only limit. The callback changes the child's copy of d, so the checks have to
	// sit inside the body.
	expect_child_ok([&] {
		fflush(nullptr);
		pid_t writer = fork();
		if (writer == 0) {
			usleep(50000);
			_exit(write(w, "x", 1) == 1 ? 0 : 1);
		}
		EXPECT_EQ(uloop_process_events(&loop), 0);
		EXPECT_EQ(d.calls(), 1); // a wait of 0 would have returned before the write
		waitpid(writer, nullptr, 0);
	});
}

// ---- reaping children ----

// A child that exits with code, after its parent has closed the write end of hold (if given).
pid_t spawn_child(int code, int hold_r = -1, int hold_w = -1)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		if (hold_r >= 0) {
			// The fork gave the child its own copy of the write end. While that stays open the
			// read below can never see end-of-file, even after the parent has closed its end.
			close(hold_w);
			char c;
			while (read(hold_r, &c, 1) < 0 && errno == EINTR) {
			}
		}
		_exit(code);
	}
	return pid;
}

// Waits until pid has exited, without reaping it.
void wait_exited(pid_t pid)
{
	siginfo_t info;
	// WNOWAIT leaves the child waitable, so a pass that reaps afterwards still finds it, and the
	// tests need no sleep to be sure that it has exited.
	ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
}

struct child {
	uloop_process p{};
	int id;
	std::vector<int> *order;
	// This and pending_seen start at values that differ from those expected after a call, so a
	// callback that never ran shows up in the checks.
	int status = -1;
	bool pending_seen = true;
};

void child_cb(uloop_process *p, int status)
{
	child *c = enclosing(p, &child::p);
	c->status = status;
	c->pending_seen = p->pending;
	c->order->push_back(c->id);
}

TEST_F(LoopTest, ReapedChildServesEveryRecordForItsPidInRegistrationOrder)
{
	int hr, hw;
	make_pipe(hr, hw);
	const pid_t exited = spawn_child(7);
	const pid_t running = spawn_child(9, hr, hw);
	ASSERT_GT(exited, 0);
	ASSERT_GT(running, 0);

	std::vector<int> order;
	child c[4];
	// The exited child has two records, 0 and 2, with the running child's in between. INT_MAX is
	// above any pid Linux assigns, so record 3 matches no child and must stay pending throughout.
	const pid_t pids[] = {exited, running, exited, INT_MAX};
	for (int i = 0; i < 4; i++) {
		c[i].id = i;
		c[i].order = &order;
		c[i].p.cb = child_cb;
		c[i].p.pid = pids[i];
		ASSERT_EQ(uloop_add_process(&loop, &c[i].p), 0);
	}
	wait_exited(exited);

	loop.cancelled = true; // the pass reaps, then returns without waiting
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_TRUE(order.empty()) << "reaped without being asked";

	loop.reap_children = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_FALSE(loop.reap_children);
	EXPECT_EQ(order, (std::vector<int>{0, 2}));
	for (int i : {0, 2}) {
		EXPECT_TRUE(WIFEXITED(c[i].status) && WEXITSTATUS(c[i].status) == 7);
		EXPECT_FALSE(c[i].pending_seen); // unregistered before the call
		EXPECT_EQ(c[i].p.list.next, nullptr);
	}
	EXPECT_TRUE(c[1].p.pending);
	EXPECT_TRUE(c[3].p.pending);

	close_now(hw); // lets the second child exit
	wait_exited(running);
	loop.reap_children = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
	EXPECT_TRUE(WIFEXITED(c[1].status) && WEXITSTATUS(c[1].status) == 9);
	EXPECT_TRUE(c[3].p.pending);
	// TearDown destroys the loop after c is gone, so this last record has to be withdrawn here.
	uloop_remove_process(&loop, &c[3].p);
}

TEST_F(LoopTest, UnregisteredChildrenAreReapedAndDiscarded)
{
	const pid_t a = spawn_child(3);
	const pid_t b = spawn_child(4);
	wait_exited(a);
	wait_exited(b);
	std::vector<int> order;
	child other;
	other.id = 0;
	other.order = &order;
	other.p.cb = child_cb;
	other.p.pid = INT_MAX;
	uloop_add_process(&loop, &other.p);

	loop.reap_children = true;
	loop.cancelled = true;
	EXPECT_EQ(uloop_process_events(&loop), -1);
	EXPECT_TRUE(order.empty());
	EXPECT_TRUE(other.p.pending);
	EXPECT_EQ(waitpid(a, nullptr, WNOHANG), -1); // already reaped by the pass
	EXPECT_EQ(errno, ECHILD);
	EXPECT_EQ(waitpid(b, nullptr, WNOHANG), -1);
	uloop_remove_process(&loop, &other.p);
}

// ---- uloop_run and the signal dispositions (each case in a forked child) ----

void own_handler(int) {}
// Two handlers with different addresses let the checks tell whether the right one was kept or put
// back.
void other_handler(int) {}

struct sigaction query(int sig)
{
	struct sigaction sa;
	sigaction(sig, nullptr, &sa);
	return sa;
}

void set_action(int sig, void (*handler)(int), int flags = 0, int masked = 0)
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sa.sa_flags = flags;
	sigemptyset(&sa.sa_mask);
	// 0 is not a signal number, so it can stand for an empty mask.
	if (masked)
		sigaddset(&sa.sa_mask, masked);
	sigaction(sig, &sa, nullptr);
}

// Runs loop until a 0 ms timer has called probe once.
struct run_once_timer {
	uloop_timeout t{};
	uloop *loop;
	void (*probe)(uloop_timeout *);
};

void run_once(uloop *loop, void (*probe)(uloop_timeout *))
{
	run_once_timer once;
	once.loop = loop;
	once.probe = probe;
	once.t.cb = [](uloop_timeout *self) {
		run_once_timer *o = enclosing(self, &run_once_timer::t);
		o->probe(self);
		// Set after the probe, because a probe may run passes of its own on this loop, and a pass
		// on a cancelled loop returns -1 without waiting.
		o->loop->cancelled = true;
	};
	uloop_timeout_set(&once.t, 0);
	uloop_add_timeout(loop, &once.t);
	uloop_run(loop);
}

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE};
// The probe receives only the timer, so it leaves its findings here, indexed like watched_signals.
// Writing and reading both happen inside the same forked child.
struct sigaction during[4];

void capture_dispositions(uloop_timeout *)
{
	for (int i = 0; i < 4; i++)
		during[i] = query(watched_signals[i]);
}

struct disposition_case {
	const char *what;
	void (*initial[4])(int); // SIGINT, SIGTERM, SIGCHLD, SIGPIPE
};

TEST(UloopRun, InstallsHandlersOnlyWhereTheDispositionIsTheDefault)
{
	const disposition_case cases[] = {
	    {"all default", {SIG_DFL, SIG_DFL, SIG_DFL, SIG_DFL}},
	    {"all the program's own", {own_handler, other_handler, own_handler, own_handler}},
	    {"mixed", {SIG_IGN, SIG_DFL, other_handler, SIG_IGN}},
	    {"mixed the other way", {own_handler, SIG_IGN, SIG_DFL, SIG_DFL}},
	};
	for (const auto &c : cases) {
		expect_child_ok([&] {
			// SA_RESTART and the SIGUSR1 in the mask serve as marks. During the run they show what
			// was taken over from the old action, and afterwards SA_RESTART shows that the whole
			// action came back and not just its handler.
			for (int i = 0; i < 4; i++)
				set_action(watched_signals[i], c.initial[i], SA_RESTART, SIGUSR1);
			uloop loop;
			uloop_init(&loop);
			run_once(&loop, capture_dispositions);

			// Covers the first three signals only. SIGPIPE follows another rule, a default turned
			// into SIG_IGN for good, and is checked after the loop.
			for (int i = 0; i < 3; i++) {
				const int sig = watched_signals[i];
				if (c.initial[i] == SIG_DFL) {
					EXPECT_NE(during[i].sa_handler, SIG_DFL)
					    << c.what << " signal " << sig;
					EXPECT_NE(during[i].sa_handler, SIG_IGN)
					    << c.what << " signal " << sig;
					EXPECT_FALSE(during[i].sa_flags & SA_RESTART)
					    << "interrupted calls must not restart";
					EXPECT_TRUE(sigismember(&during[i].sa_mask, SIGUSR1))
					    << "the mask is kept";
				} else {
					EXPECT_EQ(during[i].sa_handler, c.initial[i])
					    << c.what << " signal " << sig;
				}
				const struct sigaction after = query(sig);
				EXPECT_EQ(after.sa_handler, c.initial[i]) << c.what << " signal " << sig;
				EXPECT_TRUE(after.sa_flags & SA_RESTART)
				    << "the whole saved action is put back";
			}
			void (*pipe_expected)(int) = c.initial[3] == SIG_DFL ? SIG_IGN : c.initial[3];
			EXPECT_EQ(during[3].sa_handler, pipe_expected) << c.what;
			EXPECT_EQ(query(SIGPIPE).sa_handler, pipe_expected)
			    << c.what << ": SIGPIPE is never restored";
			uloop_destroy(&loop);
		});
	}
}

TEST(UloopRun, DefaultTerminatingSignalsOnlyInterruptWhileRunning)
{
	expect_child_ok([] {
		for (int sig : watched_signals)
			set_action(sig, SIG_DFL);
		uloop loop;
		uloop_init(&loop);
		run_once(&loop, [](uloop_timeout *) {
			EXPECT_EQ(query(SIGINT).sa_handler,
			          query(SIGTERM).sa_handler); // one handler for both
			EXPECT_NE(query(SIGINT).sa_handler, query(SIGCHLD).sa_handler);
			// raise returns only after the handler has run, so reaching the next statement already
			// shows that the signal did not end the process.
			raise(SIGINT); // would end the process with the default action
			raise(SIGTERM);
			int p[2];
			ASSERT_EQ(pipe(p), 0);
			close(p[0]);
			// The pipe has no reader left. With SIGPIPE ignored the write reports EPIPE, where the
			// default action would have killed the process.
			EXPECT_EQ(write(p[1], "x", 1), -1);
			EXPECT_EQ(errno, EPIPE);
			close(p[1]);
		});
		EXPECT_TRUE(loop.cancelled); // stays set after the return
		EXPECT_EQ(query(SIGINT).sa_handler, SIG_DFL);
		uloop_destroy(&loop);
	});
}

TEST(UloopRun, ASignalDuringTheWaitEndsThePassWithZero)
{
	expect_child_ok([] {
		// uloop_run installs its handler only over a default disposition. That handler is what
		// makes the wait end early, since a SIGCHLD left at its default is discarded and
		// interrupts nothing.
		set_action(SIGCHLD, SIG_DFL);
		static uloop loop;
		uloop_init(&loop);
		run_once(&loop, [](uloop_timeout *) {
			guard_timer guard(&loop, 10000); // only bounds the nested wait
			fflush(nullptr);
			const pid_t pid = fork();
			if (pid == 0) {
				usleep(200000); // exit while the parent waits
				_exit(0);
			}
			const int64_t start = utick_now();
			EXPECT_EQ(uloop_process_events(&loop), 0); // SIGCHLD interrupts the wait
			// The child exits after 0.2 s and the guard fires after 10 s. The limit of 9000000
			// microseconds lies between them, so a slow machine passes but a wait ended by the
			// guard does not.
			EXPECT_LT(utick_now() - start, 9000000) << "the wait ran into the guard instead";
			EXPECT_FALSE(guard.fired);
			EXPECT_TRUE(guard.t.pending);
			waitpid(pid, nullptr, 0);
		});
		uloop_destroy(&loop);
	});
}

TEST(UloopRun, NestedRunsOfOneLoopUnwindTogetherAndKeepTheHandlersUntilTheOutermostReturn)
{
	expect_child_ok([] {
		set_action(SIGINT, SIG_DFL);
		static uloop loop;
		static int depth_seen_inner, depth_after_inner;
		static void (*handler_after_inner)(int);
		uloop_init(&loop);
		loop.cancelled = true; // reset on entry
		run_once(&loop, [](uloop_timeout *) {
			EXPECT_EQ(loop.run_depth, 1);
			uloop_timeout inner{};
			inner.cb = [](uloop_timeout *) {
				depth_seen_inner = loop.run_depth;
				// One assignment ends both runs: the inner uloop_run returns, and the outer one
				// sees the same flag once its callback is done. run_depth goes 1, 2, 1, 0.
				loop.cancelled = true;
			};
			uloop_add_timeout(&loop, &inner);
			uloop_run(&loop);
			depth_after_inner = loop.run_depth;
			handler_after_inner = query(SIGINT).sa_handler;
		});
		EXPECT_EQ(depth_seen_inner, 2);
		EXPECT_EQ(depth_after_inner, 1);
		EXPECT_NE(handler_after_inner, SIG_DFL) << "an inner return must not restore";
		EXPECT_EQ(loop.run_depth, 0);
		EXPECT_EQ(query(SIGINT).sa_handler, SIG_DFL);
		uloop_destroy(&loop);
	});
}

TEST(UloopRun, ALoopRunFromAnotherLoopsCallbackRestoresAtItsOwnOutermostReturn)
{
	expect_child_ok([] {
		set_action(SIGINT, SIG_DFL);
		set_action(SIGCHLD, SIG_DFL);
		static uloop a, b;
		static void (*in_a)(int), (*in_b)(int), (*after_b)(int);
		uloop_init(&a);
		uloop_init(&b);
		run_once(&a, [](uloop_timeout *) {
			in_a = query(SIGINT).sa_handler;
			// run_depth belongs to each loop, so b's own depth falls back to 0 when this returns,
			// and that alone triggers the restoring, whatever depth a is at.
			run_once(&b, [](uloop_timeout *) { in_b = query(SIGINT).sa_handler; });
			after_b = query(SIGINT).sa_handler;
		});
		EXPECT_NE(in_a, SIG_DFL);
		EXPECT_EQ(in_b, in_a);       // b found them installed and left them
		EXPECT_EQ(after_b, SIG_DFL); // restored while a still runs: the slots are process-wide
		EXPECT_EQ(query(SIGINT).sa_handler, SIG_DFL);
		EXPECT_EQ(query(SIGCHLD).sa_handler, SIG_DFL);
		uloop_destroy(&a);
		uloop_destroy(&b);
	});
}

// ---- heap use ----

// Every pass fires one timer (armed by the previous pass's descriptor callback), dispatches one
// always-ready descriptor and, now and then, reaps.
struct busy_loop {
	uloop *loop;
	uloop_timeout tick{};
	uloop_fd fd{};
	int ticks = 0, reads = 0;
};

TEST(Heap, NoPassAllocates)
{
	busy_loop s;
	const long before = heap_calls;
	heap_counting = true;
	s.loop = uloop_new();
	heap_counting = false;
	ASSERT_NE(s.loop, nullptr);
	EXPECT_EQ(heap_calls - before, 1) << "uloop_new takes one block (and the count works)";

	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1); // never read: ready in every wait
	s.fd.fd = p[0];
	s.fd.cb = [](uloop_fd *f, unsigned int) {
		busy_loop *b = enclosing(f, &busy_loop::fd);
		b->reads++;
		// A time-out of 0 is due by the next pass, which fires it before it dispatches the
		// descriptor again.
		uloop_timeout_set(&b->tick, 0);
		uloop_add_timeout(b->loop, &b->tick);
	};
	uloop_add_fd(s.loop, &s.fd, ULOOP_FD_READ);
	s.tick.cb = [](uloop_timeout *t) { enclosing(t, &busy_loop::tick)->ticks++; };
	uloop_process child{};
	// No child has this pid, so the record stays registered through all the passes that reap.
	child.pid = INT_MAX;
	child.cb = [](uloop_process *, int) {};
	uloop_add_process(s.loop, &child);

	const long start = heap_calls, start_frees = heap_frees;
	// Everything is registered before the window opens, and no check runs inside it, because the
	// test framework uses the heap itself.
	heap_counting = true;
	for (int i = 0; i < 5000; i++) {
		// True for 0, 7, 14 and so on up to 4998, so 715 of the 5000 passes reap.
		s.loop->reap_children = (i % 7) == 0;
		uloop_process_events(s.loop);
	}
	heap_counting = false;
	EXPECT_EQ(heap_calls - start, 0);
	EXPECT_EQ(heap_frees - start_frees, 0);
	// The first pass has no timer armed yet. It reads once and arms the tick, the second pass
	// fires it, and so on, so the timer runs one behind the 5000 reads.
	EXPECT_EQ(s.ticks, 4999);
	EXPECT_EQ(s.reads, 5000);
	uloop_delete(&s.loop);
	close(p[0]);
	close(p[1]);
}

TEST(Heap, NewReturnsNullWithoutHeapStorage)
{
#ifdef ORVO_SANITIZED
	GTEST_SKIP() << "the sanitizers own the allocator here, so a request cannot be refused";
#else
	const int fds_before = orvo_test::count_open_fds();
	heap_refuse_next = true;
	uloop *loop = uloop_new();
	// Reset even though malloc clears it. Had uloop_new made no request, the next allocation of
	// the test framework would be the one refused.
	heap_refuse_next = false;
	EXPECT_EQ(loop, nullptr);
	EXPECT_EQ(orvo_test::count_open_fds(), fds_before); // no epoll descriptor left behind
#endif
}

} // namespace

// ---- insertion order against a plain forward scan ----
//
// Timers and children are placed by a search from both ends of their lists. Random sequences of
// set, add, cancel and fire (timers) and of add and remove (children) must leave exactly the
// order that a forward scan from the head gives, after every step.

namespace
{

int64_t diff_ms_reference(const timeval &a, const timeval &b)
{
	// Seconds and microseconds are converted apart, and the division cuts towards zero. For 5 s
	// against 4.9995 s this gives 1000 - 999 = 1, although the real gap is half a millisecond. The
	// model must round just as the loop does, because the place of a timer depends on it.
	return (int64_t(a.tv_sec) - b.tv_sec) * 1000 + (int64_t(a.tv_usec) - b.tv_usec) / 1000;
}

struct order_fixture {
	static constexpr int count = 48;

	uloop loop;
	uloop_timeout timers[count];
	std::vector<int> model; // indices of the pending timers, in the order a forward scan gives
	unsigned int rng;
	int fired = 0;
	bool fire_ok = true;
	// A timer callback gets only the timer, so the fixture is found through this pointer. Only one
	// fixture may therefore be in use at a time.
	static order_fixture *current;

	explicit order_fixture(unsigned int seed) : timers{}, rng(seed)
	{
		uloop_init(&loop);
		current = this;
		for (auto &t : timers)
			t.cb = on_fire;
	}
	~order_fixture() { uloop_destroy(&loop); }

	// The same seed gives the same sequence of draws. The low eight bits are dropped because in a
	// generator of this kind they repeat after few steps, which would show in the small remainders
	// taken from it.
	unsigned int next() { return rng = rng * 1103515245u + 12345u, rng >> 8; }
	int index_of(uloop_timeout *t) { return int(t - timers); }

	void model_add(int i)
	{
		auto at = model.begin();
		// Passes over entries that expire earlier, at the same time or less than 1 ms later, and
		// stops at the first one at least 1 ms later. With 10 ms and 20 ms in the list, 15 ms goes
		// between them, but 19.5 ms goes behind 20 ms because the difference cuts to 0. The list
		// is therefore not strictly sorted, and the scan itself defines the right order.
		while (at != model.end() && diff_ms_reference(timers[*at].expires, timers[i].expires) < 1)
			++at;
		model.insert(at, i);
	}

	void model_remove(int i)
	{
		for (auto at = model.begin(); at != model.end(); ++at)
			if (*at == i) {
				model.erase(at);
				return;
			}
	}

	void add(int i)
	{
		// A timer that is already pending is refused and keeps its place, so the model changes
		// only on success.
		if (uloop_add_timeout(&loop, &timers[i]) == 0)
			model_add(i);
	}

	// Due timers fire from the head; some arm themselves again from their callback.
	static void on_fire(uloop_timeout *t)
	{
		order_fixture *f = current;
		const int i = f->index_of(t);
		// The firing timer must be the model's head. It leaves the model before it may be added
		// again below, as it has already left the loop's list. A mismatch is only noted here, and
		// the test reports it after the step.
		if (f->model.empty() || f->model.front() != i)
			f->fire_ok = false;
		else
			f->model.erase(f->model.begin());
		f->fired++;
		// About one firing in three arms itself again, up to 3 ms in the past or the future. A
		// time in the past can be due within the same pass, so the limit of 2000 firings bounds
		// the repetition.
		if (f->next() % 3 == 0 && f->fired < 2000) {
			uloop_timeout_set(t, int(f->next() % 7) - 3);
			f->add(i);
		}
	}

	// Expiries close to a base time: equal ones, sub-millisecond apart, and negative microseconds
	// as a negative time-out leaves them.
	void set(int i, const timeval &base)
	{
		// Call this only for a timer that is not pending: changing expires while it is linked
		// would leave it in the wrong place. The cases draw a time-out of -4000 to 4000 ms, a copy
		// of a pending timer's expiry, a time within about 3 s of base with microseconds that may
		// be negative, and one at most 1.5 ms from base.
		uloop_timeout &t = timers[i];
		switch (next() % 4) {
		case 0:
			uloop_timeout_set(&t, int(next() % 8001) - 4000);
			break;
		case 1:
			if (!model.empty()) {
				t.expires = timers[model[next() % model.size()]].expires;
				break;
			}
			[[fallthrough]];
		case 2:
			t.expires.tv_sec = base.tv_sec + int(next() % 5) - 2;
			t.expires.tv_usec = int(next() % 2000000) - 999999;
			break;
		default:
			t.expires = base;
			t.expires.tv_usec += int(next() % 3000) - 1500;
			break;
		}
	}

	bool same_order()
	{
		size_t k = 0;
		// Both directions are checked: the loop body catches a wrong or surplus entry, and the
		// final size comparison catches a missing one.
		for (list_link *l = loop.timers.next; l != &loop.timers; l = l->next, k++)
			if (k >= model.size() || index_of(enclosing(l, &uloop_timeout::list)) != model[k])
				return false;
		return k == model.size();
	}
};

order_fixture *order_fixture::current;

} // namespace

TEST(InsertionOrder, TimersMatchAForwardScanAfterEveryStep)
{
	int eventfd_pipe[2];
	ASSERT_EQ(pipe(eventfd_pipe), 0);
	// The byte is never read and the record below has no callback, so each pass finds the
	// descriptor ready and passes over it, even when no timer is due.
	ASSERT_EQ(write(eventfd_pipe[1], "x", 1), 1); // always readable: a pass never blocks

	for (unsigned int seed = 1; seed <= 60; seed++) {
		order_fixture f(seed);
		uloop_fd ready{};
		ready.fd = eventfd_pipe[0];
		ASSERT_EQ(uloop_add_fd(&f.loop, &ready, ULOOP_FD_READ), 0);
		timeval base;
		clock_monotonic(&base);

		for (int step = 0; step < 1500; step++) {
			const int i = int(f.next() % order_fixture::count);
			// Of eight outcomes two set an expiry, three add, two cancel and one runs a pass, so
			// the list tends to fill while entries also leave it from any position.
			switch (f.next() % 8) {
			case 0:
			case 1:
				if (!f.timers[i].pending)
					f.set(i, base);
				break;
			case 2:
			case 3:
			case 4:
				f.add(i);
				break;
			case 5:
			case 6:
				// Cancelling succeeds only for a pending timer, which is exactly when the model
				// holds its index.
				if (uloop_timeout_cancel(&f.timers[i]) == 0)
					f.model_remove(i);
				break;
			default:
				uloop_process_events(&f.loop);
				break;
			}
			ASSERT_TRUE(f.fire_ok)
			    << "a timer fired out of list order; seed " << seed << " step " << step;
			ASSERT_TRUE(f.same_order()) << "seed " << seed << " step " << step;
		}
		// ready is declared after f and so ends before f's destructor tears the loop down. It has
		// to leave the loop first.
		uloop_remove_fd(&f.loop, &ready);
	}
	close(eventfd_pipe[0]);
	close(eventfd_pipe[1]);
}

TEST(InsertionOrder, ChildrenMatchAForwardScanAfterEveryStep)
{
	for (unsigned int seed = 1; seed <= 60; seed++) {
		uloop loop;
		uloop_init(&loop);
		uloop_process procs[40]{};
		std::vector<int> model;
		unsigned int rng = seed;
		auto next = [&] { return rng = rng * 1103515245u + 12345u, rng >> 8; };

		for (int step = 0; step < 1500; step++) {
			const int i = int(next() % 40);
			uloop_process &p = procs[i];
			if (next() % 2) {
				// The pid is the sort key, so it changes only while the record is out of the list.
				// Forty records share the pids 1 to 12.
				if (!p.pending)
					p.pid = pid_t(next() % 12) + 1; // few pids, so many records share one
				if (uloop_add_process(&loop, &p) == 0) {
					auto at = model.begin();
					// The comparison includes equality, so a new record goes behind all those with
					// the same pid, which keeps registration order among them.
					while (at != model.end() && procs[*at].pid <= p.pid)
						++at;
					model.insert(at, i);
				}
			} else if (uloop_remove_process(&loop, &p) == 0) {
				for (auto at = model.begin(); at != model.end(); ++at)
					if (*at == i) {
						model.erase(at);
						break;
					}
			}

			size_t k = 0;
			bool same = true;
			for (list_link *l = loop.children.next; l != &loop.children; l = l->next, k++)
				same = same && k < model.size() &&
				       enclosing(l, &uloop_process::list) == &procs[model[k]];
			ASSERT_TRUE(same && k == model.size()) << "seed " << seed << " step " << step;
		}
		// procs was declared after loop and still exists here, so the records left in the registry
		// can be withdrawn.
		uloop_destroy(&loop);
	}
}
