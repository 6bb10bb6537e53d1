// SPDX-License-Identifier: ISC
// What the logging set-up chooses: channels, facility and identity, and the threshold that applies
// before any set-up. Each case runs in a forked child with a private /dev (see ulog_fixture.h).
#include "ulog_fixture.h"

using namespace orvo_test;

namespace
{

// ---------------------------------------------------------------------------------------------
// The choices of the set-up: channels, facility and identity, from what the program chose, from
// "PREINIT" and from whether standard output is a terminal.

// What the set-up may read: the status file for the name (syslog also reads the time zone).
enum class reads { none, some, unchecked };

struct setup_case {
	const char *name;
	const char *preinit; // PREINIT's value, or null for unset
	bool terminal;       // standard output is a pseudo-terminal
	bool open;           // ulog_open(channels, facility, ident) before the message
	int channels;
	int facility;
	const char *ident;
	// What should arrive: the kernel-log record and the standard-error text (null for none), and
	// the syslog datagram's facility (-1 for no datagram) with its "ident: text" part.
	const char *kmsg;
	const char *err;
	int syslog_facility;
	const char *syslog_rest;
	reads expect_reads;
};

// A process name with spaces, a double one and a trailing one: only tab and newline end it.
#define PROCESS_NAME "orvo  log d "
#define NAMED(text) PROCESS_NAME ": " text
#define MESSAGE "disk sda at 93% (3 of 7, 0.25, x)\n"

const setup_case setup_cases[] = {
    {"Preinit1PicksKernelLogWithName", "1", false, false, -1, -1, nullptr, "<4>" NAMED(MESSAGE), no_channel,
     -1, nullptr, reads::some},
    {"Preinit1WinsOverTerminal", "1", true, false, -1, -1, nullptr, "<4>" NAMED(MESSAGE), no_channel, -1,
     nullptr, reads::some},
    {"TerminalPicksStderrWithoutName", nullptr, true, false, -1, -1, nullptr, no_channel, MESSAGE, -1,
     nullptr, reads::none},
    {"Preinit0WithTerminalPicksStderr", "0", true, false, -1, -1, nullptr, no_channel, MESSAGE, -1, nullptr,
     reads::none},
    {"OtherwiseSyslogAsDaemon", nullptr, false, false, -1, -1, nullptr, no_channel, no_channel, LOG_DAEMON,
     NAMED(MESSAGE), reads::unchecked},
    {"Preinit11IsNotSet", "11", false, false, -1, -1, nullptr, no_channel, no_channel, LOG_DAEMON,
     NAMED(MESSAGE), reads::unchecked},
    {"PreinitEmptyIsNotSet", "", false, false, -1, -1, nullptr, no_channel, no_channel, LOG_DAEMON,
     NAMED(MESSAGE), reads::unchecked},
    {"ChosenSyslogWithTerminalIsUser", nullptr, true, true, ULOG_TO_SYSLOG, -1, "given", no_channel,
     no_channel, LOG_USER, "given: " MESSAGE, reads::unchecked},
    {"ChosenSyslogWithPreinit1IsDaemon", "1", true, true, ULOG_TO_SYSLOG, -1, "given", no_channel, no_channel,
     LOG_DAEMON, "given: " MESSAGE, reads::unchecked},
    {"ChosenFacilityUsed", "1", false, true, ULOG_TO_SYSLOG, LOG_LOCAL5, "given", no_channel, no_channel,
     LOG_LOCAL5, "given: " MESSAGE, reads::unchecked},
    {"StderrWithKernelLogLooksNameUp", nullptr, true, true, ULOG_TO_STDERR | ULOG_TO_KMSG, -1, nullptr,
     "<4>" NAMED(MESSAGE), NAMED(MESSAGE), -1, nullptr, reads::some},
    {"StderrAloneNoLookUp", nullptr, false, true, ULOG_TO_STDERR, -1, nullptr, no_channel, MESSAGE, -1,
     nullptr, reads::none},
    {"StderrWithGivenIdent", nullptr, false, true, ULOG_TO_STDERR, -1, "given", no_channel, "given: " MESSAGE,
     -1, nullptr, reads::none},
    {"MaskZeroEmitsNothing", "1", true, true, 0, -1, nullptr, no_channel, no_channel, -1, nullptr,
     reads::some},
    {"AllChannelsSameText", nullptr, false, true, ULOG_TO_KMSG | ULOG_TO_STDERR | ULOG_TO_SYSLOG, LOG_LOCAL3,
     "all", "<4>all: " MESSAGE, "all: " MESSAGE, LOG_LOCAL3, "all: " MESSAGE, reads::unchecked},
    {"AllChannelsLookedUpName", nullptr, false, true, ULOG_TO_KMSG | ULOG_TO_STDERR | ULOG_TO_SYSLOG, -1,
     nullptr, "<4>" NAMED(MESSAGE), NAMED(MESSAGE), LOG_DAEMON, NAMED(MESSAGE), reads::unchecked},
};

#undef NAMED
#undef MESSAGE

void PrintTo(const setup_case &c, std::ostream *os)
{
	*os << c.name;
}

class UlogSetup : public Ulog, public ::testing::WithParamInterface<setup_case>
{
};

TEST_P(UlogSetup, ChoosesChannelsFacilityAndIdentity)
{
	const setup_case &c = GetParam();
	in_child([&] {
		terminal_stdout terminal;
		if (c.terminal) {
			ASSERT_TRUE(terminal.ok()) << "openpty failed";
		} else {
			terminal.restore();
		}
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name(PROCESS_NAME);
		if (c.preinit)
			setenv("PREINIT", c.preinit, 1);
		else
			unsetenv("PREINIT");
		if (c.open)
			ulog_open(c.channels, c.facility, c.ident);

		// Several arguments of several kinds: each channel must format them from the first.
		io_counts io = io_of([] {
			ulog(LOG_WARNING, "disk %s at %d%% (%u of %ld, %.2f, %c)\n", "sda", 93, 3u, 7L, 0.25,
			     'x');
		});
		terminal.restore();

		EXPECT_EQ(sinks.take_kmsg(), c.kmsg ? c.kmsg : "");
		EXPECT_EQ(sinks.take_stderr(), c.err ? c.err : "");
		std::vector<std::string> got = sinks.take_syslog();
		if (c.syslog_facility < 0) {
			EXPECT_TRUE(got.empty()) << got.size() << " datagrams, first: " << got[0];
		} else {
			ASSERT_EQ(got.size(), 1u);
			syslog_record r = parse_syslog(got[0]);
			EXPECT_EQ(r.pri, c.syslog_facility | LOG_WARNING) << got[0];
			EXPECT_EQ(r.rest, c.syslog_rest) << got[0];
		}
		if (c.expect_reads == reads::none) {
			EXPECT_EQ(io.reads, 0) << "the set-up read a file (the process name looked up?)";
		}
		if (c.expect_reads == reads::some) {
			EXPECT_GT(io.reads, 0) << "the process name was not looked up";
		}
	});
}

INSTANTIATE_TEST_SUITE_P(Cases, UlogSetup, ::testing::ValuesIn(setup_cases), row_name{});

// ---------------------------------------------------------------------------------------------
// The threshold, tested before any set-up.

struct threshold_case {
	const char *name;
	bool set; // call ulog_threshold(threshold); otherwise the initial one applies
	int threshold;
	int priority;
	const char *kmsg; // the record, or "" when the message is dropped
};

void PrintTo(const threshold_case &c, std::ostream *os)
{
	*os << c.name;
}

const threshold_case threshold_cases[] = {
    {"EqualIsEmitted", true, LOG_NOTICE, LOG_NOTICE, "<5>early: text\n"},
    {"OneAboveIsDropped", true, LOG_NOTICE, LOG_INFO, ""},
    {"InitialEmitsDebug", false, 0, LOG_DEBUG, "<7>early: text\n"},
    {"InitialDropsAboveDebug", false, 0, LOG_DEBUG + 1, ""},
    {"MinusOneDropsEmerg", true, -1, LOG_EMERG, ""},
    {"MinusOneDropsDebug", true, -1, LOG_DEBUG, ""},
    {"MinusOneComparesSigned", true, -1, -1, "<4294967295>early: text\n"},
};

class UlogThreshold : public Ulog, public ::testing::WithParamInterface<threshold_case>
{
};

// The set-up looks the name up, so the name a later message carries shows when the set-up ran.
TEST_P(UlogThreshold, DropsAboveThresholdWithoutSetUp)
{
	const threshold_case &c = GetParam();
	in_child([&] {
		log_sinks sinks;
		ASSERT_EQ(sinks.problem(), "");
		set_process_name("early");
		ulog_open(ULOG_TO_KMSG | ULOG_TO_STDERR, -1, nullptr);
		if (c.set)
			ulog_threshold(c.threshold);

		io_counts io = io_of([&] { ulog(c.priority, "text\n"); });
		bool emitted = *c.kmsg != '\0';
		EXPECT_EQ(sinks.take_kmsg(), c.kmsg);
		EXPECT_EQ(sinks.take_stderr(), emitted ? "early: text\n" : "");
		if (!emitted) {
			EXPECT_EQ(io.reads, 0) << "a dropped message read a file";
			EXPECT_EQ(io.writes, 0) << "a dropped message wrote";
		}

		set_process_name("late");
		ulog_threshold(LOG_DEBUG);
		ulog(LOG_DEBUG, "probe\n");
		EXPECT_EQ(sinks.take_kmsg(), emitted ? "<7>early: probe\n" : "<7>late: probe\n");
	});
}

INSTANTIATE_TEST_SUITE_P(Cases, UlogThreshold, ::testing::ValuesIn(threshold_cases), row_name{});

} // namespace
