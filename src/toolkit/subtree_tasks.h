// The parallel step of the tree walks: the subfolders of one folder, each on a task.
#pragma once

// Qt's "emit" keyword would clash with the task runtime's headers.
#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#pragma pop_macro("emit")

#include "toolkit/tasks.h"

#include <QtGlobal>

#include <cstddef>
#include <exception>

namespace tw {

// body(i) for every i in 0 .. count-1, several at a time; returns when all have finished.
// The loop is isolated: while a thread waits in it, it runs only tasks of this walk, never an
// unrelated task of a caller's loop (whose thread state, such as the last error, it would
// share). An iteration that throws is logged and reported to failed(i); it never leaves here.
template <typename Body, typename Failed>
void ForEachSubtree(size_t count, const Body& body, const Failed& failed) {
    auto guarded = [&](size_t i) {
        try {
            body(i);
        } catch (const std::exception& e) {
            qWarning("a folder walk ended by an exception: %s", e.what());
            failed(i);
        } catch (...) {
            qWarning("a folder walk ended by an exception");
            failed(i);
        }
    };
    if (count == 0) return;
    if (count == 1) {
        guarded(0);
        return;
    }
    char started = 0, finished = 0;
    SanitizerRelease(&started);
    tbb::this_task_arena::isolate([&] {
        // One task per subfolder: subtrees differ widely in size, and a thread that is held up
        // keeps only the one it has.
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, count, 1),
            [&](const tbb::blocked_range<size_t>& range) {
                SanitizerAcquire(&started);
                for (size_t i = range.begin(); i != range.end(); ++i) guarded(i);
                SanitizerRelease(&finished);
            },
            tbb::simple_partitioner());
    });
    SanitizerAcquire(&finished);
}

}  // namespace tw
