// SPDX-License-Identifier: ISC
// <orvo/orvo.hpp>: the C++ interface of liborvo.
//
// Header-only C++20 over the C interface: every call below is one of liborvo.so.0's own, and
// nothing here throws, needs RTTI or touches the heap. Handlers live inside the objects that call
// them (a lambda, a function object, or orvo::method<&T::f> for a member function), so they cost
// no allocation and no indirection beyond the C callback itself.
//
// Each wrapper owns one thing and undoes it when destroyed:
//   loop          the loop record (not movable: everything registered points into it)
//   timer         a timer's place in its loop's timer list (moves take that place over)
//   watch         a descriptor and its registration (moves re-register; destruction removes, then
//                 closes)
//   child         a child record's place in its loop's child list (moves take that place over)
//   stream<D>     a descriptor stream with its descriptor, buffers, registration and state
//                 notification, kept in line with the stream's state by the wrapper itself
//   task_queue    a run queue (not movable: its tasks and walks point into it)
//   process_task<D> a task whose work is a child process (not movable: the queue's list
//                 component cannot put an element back at the same place)
//   task<D>       a task whose work is the program's own (not movable, for the same reason)
//   signal_watch  signals blocked in the thread and read from a signalfd through the loop
// A loop must outlive everything bound to it; destroying it earlier aborts with a message.
//
// Any object may be destroyed or moved from inside its own handler. The wrappers arrange that no
// library code reads the record after a handler returns: the handler call is the last thing a
// trampoline does, or (streams, task completion) the handler runs only once the library call that
// reported the event has returned. A handler that destroys its own object destroys its captures
// and members with it: after that it must touch neither (copy what it still needs first).
//
// This header includes one header per concern; a program may include only those it uses:
//   <orvo/core.hpp>        flag sets, status and result, unique_fd, method, the handler calls
//   <orvo/loop.hpp>        loop, timer, watch, child
//   <orvo/stream.hpp>      stream<D> and its limits
//   <orvo/task_queue.hpp>  task_queue, process_task<D>
//   <orvo/signals.hpp>     signal_watch
//   <orvo/sockets.hpp>     open_socket, wait_connected
#ifndef ORVO_ORVO_HPP
#define ORVO_ORVO_HPP

#include "core.hpp"
#include "loop.hpp"
#include "signals.hpp"
#include "sockets.hpp"
#include "stream.hpp"
#include "task_queue.hpp"

#endif
