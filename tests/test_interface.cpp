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

// The field lists are in the documented order, so each field must lie behind the one before it.
TEST(Interface, FieldsFollowOneAnotherInTheirDocumentedOrder)
{
	const orvo_layout_entry *prev = nullptr;
	for (const auto &e : cxx_layout) {
		const char *dot = strchr(e.name, '.');
		if (!dot)
			continue;
		if (prev && strncmp(prev->name, e.name, dot - e.name + 1) == 0)
			EXPECT_GE(e.a, prev->a + prev->b) << e.name << " overlaps or precedes " << prev->name;
		else
			EXPECT_EQ(e.a, 0u) << e.name << " is the first field";
		prev = &e;
	}
}

} // namespace
