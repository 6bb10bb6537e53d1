/* SPDX-License-Identifier: ISC */
// Marks the definition of an exported call: C linkage and default visibility. liborvo is built with
// hidden visibility, so what this marks (and liborvo.map lists) is all that its dynamic symbol table
// holds; the list component marks its four calls the same way.
#pragma once

#define ORVO_EXPORT extern "C" [[gnu::visibility("default")]]
