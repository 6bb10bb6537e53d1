// SPDX-License-Identifier: ISC
// The records as C++ sees them must match the C11 view byte for byte: a C daemon and the library
// share every record, so a size, alignment or offset that differs between the two is a fault.
#include <stddef.h>
#include <string.h>

#include <gtest/gtest.h>

#include <orvo/runqueue.h>
#include <orvo/safe_list.h>
#include <orvo/ulog.h>
#include <orvo/uloop.h>
#include <orvo/usock.h>
#include <orvo/ustream.h>

#include "interface_layout.h"

namespace
{

#define ORVO_RECORD_ENTRY(r) {#r, sizeof(struct r), alignof(struct r)},
#define ORVO_FIELD_ENTRY(r, f) {#r "." #f, offsetof(struct r, f), sizeof(((struct r *)nullptr)->f)},

const orvo_layout_entry cxx_layout[] = {ORVO_RECORDS(ORVO_RECORD_ENTRY) ORVO_FIELDS(ORVO_FIELD_ENTRY)};
constexpr int cxx_layout_count = sizeof(cxx_layout) / sizeof(cxx_layout[0]);

TEST(Interface, RecordsLookTheSameFromC11AndCxx)
{
	ASSERT_EQ(orvo_c11_layout_count, cxx_layout_count);
	for (int i = 0; i < cxx_layout_count; i++) {
		const auto &c = orvo_c11_layout[i];
		const auto &cxx = cxx_layout[i];
		ASSERT_STREQ(c.name, cxx.name);
		EXPECT_EQ(c.a, cxx.a) << cxx.name << (strchr(cxx.name, '.') ? " offset" : " size");
		EXPECT_EQ(c.b, cxx.b) << cxx.name << (strchr(cxx.name, '.') ? " size" : " alignment");
	}
}

// The comparison above holds only for the fields the lists name. Every field of a record must be
// among them, in declaration order: between one listed field and the next, and after the last, there
// is room for padding alone (less than the next field's alignment, which is at most its size, or the
// record's), so a field added to a public record without a line of its own here fails.
TEST(Interface, FieldListsNameEveryFieldOfTheirRecords)
{
	for (const auto &record : cxx_layout) {
		if (strchr(record.name, '.'))
			continue;
		const size_t name_length = strlen(record.name);
		size_t end = 0;
		int fields = 0;
		for (const auto &e : cxx_layout) {
			if (strncmp(e.name, record.name, name_length) != 0 || e.name[name_length] != '.')
				continue;
			const size_t room = e.b < alignof(max_align_t) ? e.b : alignof(max_align_t);
			EXPECT_GE(e.a, end) << e.name << " is listed before a field declared ahead of it";
			if (e.a >= end) {
				EXPECT_LT(e.a - end, room)
				    << "an unlisted field of " << record.name << " lies before " << e.name;
			}
			end = e.a + e.b;
			fields++;
		}
		EXPECT_GT(fields, 0) << record.name << " has no field listed";
		EXPECT_LT(record.a - end, record.b)
		    << "an unlisted field of " << record.name << " follows its last";
	}
}

} // namespace
