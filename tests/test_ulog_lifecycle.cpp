// SPDX-License-Identifier: ISC
// What ulog_close and ulog_open keep and redo. Each case runs in a forked child with a private
// /dev (see ulog_fixture.h).
#include "ulog_fixture.h"

using namespace orvo_test;

namespace
{

TEST_F(Ulog, CloseKeepsChoicesAndOpenWithNullIdentLooksNameUpAgain)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name("first");
		setenv("PREINIT", "1", 1);
		ulog(LOG_INFO, "a\n");
		EXPECT_EQ(sinks.take_kmsg(), "<6>first: a\n");

		// Closing and setting up again keeps the mask and the identity chosen before.
		ulog_close();
		unsetenv("PREINIT");
		set_process_name("second");
		ulog(LOG_INFO, "b\n");
		EXPECT_EQ(sinks.take_kmsg(), "<6>first: b\n");
		EXPECT_TRUE(sinks.take_syslog().empty());

		// A null identity asks for the name again; the rest is chosen afresh too.
		ulog_open(-1, -1, nullptr);
		ulog(LOG_INFO, "c\n");
		EXPECT_EQ(sinks.take_kmsg(), "");
		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(parse_syslog(got[0]).pri, LOG_DAEMON | LOG_INFO) << got[0];
		EXPECT_EQ(parse_syslog(got[0]).rest, "second: c\n") << got[0];
	});
}

TEST_F(Ulog, CloseKeepsChosenFacility)
{
	in_child([] {
		terminal_stdout terminal;
		ASSERT_TRUE(terminal.ok());
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		ulog_open(ULOG_TO_SYSLOG, -1, "kept");
		ulog(LOG_ERR, "on a terminal\n");
		terminal.restore();
		ulog_close();
		ulog(LOG_ERR, "no longer\n");

		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 2u);
		for (const std::string &d : got)
			EXPECT_EQ(parse_syslog(d).pri, LOG_USER | LOG_ERR) << d;
		EXPECT_EQ(parse_syslog(got[1]).rest, "kept: no longer\n");
	});
}

// openlog at set-up, closelog on close: the connection to /dev/log goes away with ulog_close, and
// the next set-up hands the current identity and facility to openlog.
TEST_F(Ulog, SyslogOpenedAtSetUpAndClosedOnClose)
{
	in_child([] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		int fds = orvo_test::count_open_fds();
		ulog_open(ULOG_TO_SYSLOG, LOG_LOCAL0, "one");
		ulog(LOG_NOTICE, "1\n");
		EXPECT_EQ(orvo_test::count_open_fds(), fds + 1);
		ulog_close();
		EXPECT_EQ(orvo_test::count_open_fds(), fds);
		ulog_close(); // not set up: nothing to do
		ulog(LOG_NOTICE, "2\n");
		ulog_open(ULOG_TO_SYSLOG, LOG_LOCAL1, "two");
		EXPECT_EQ(orvo_test::count_open_fds(), fds);
		ulog(LOG_NOTICE, "3\n");

		std::vector<std::string> got = sinks.take_syslog();
		ASSERT_EQ(got.size(), 3u);
		const std::pair<int, const char *> want[] = {
		    {LOG_LOCAL0, "one: 1\n"}, {LOG_LOCAL0, "one: 2\n"}, {LOG_LOCAL1, "two: 3\n"}};
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(parse_syslog(got[i]).pri, want[i].first | LOG_NOTICE) << got[i];
			EXPECT_EQ(parse_syslog(got[i]).rest, want[i].second) << got[i];
		}
	});
}

} // namespace
