// tasks.h - independent pieces of work shared out over plain threads that end with the call.
//
// The library's parallel loops (the PNG deflater's pieces, the pyramid's band transforms and
// filter rows, the subband loop, the DCT stage's strips, the clipping correction's sums) run here
// rather than in OpenMP teams (it sits in the lowest layer so that all of them can): a thread that waits here blocks
// and takes no processor time, where the idle threads of an OpenMP team keep spinning for a
// while after every region (libgomp's default wait policy, fixed when the process starts), beside
// the serial steps in between and beside the other tiles of a tiled run. Starting the threads
// of a call costs some tens of microseconds; the pieces run here take milliseconds or more.
#ifndef PYRCLEAN_IO_TASKS_H
#define PYRCLEAN_IO_TASKS_H

#include <functional>

namespace pyrclean {

// task(k) for k = 0 .. count-1, handed out one at a time in increasing order to at most
// `threads` threads, the calling thread one of them (fewer when the system refuses a thread).
// After the first exception no further task starts; it is rethrown on the calling thread once
// every thread has finished.
void run_tasks(int count, int threads, const std::function<void(int)>& task);

// The same, and inOrder(k) after task(k) on the thread that ran it, one call at a time in
// increasing k: the tasks overlap, the in-order steps form one sequence.
void run_tasks(int count, int threads, const std::function<void(int)>& task,
               const std::function<void(int)>& inOrder);

// The same as the first form, with the index of the thread that runs the task as the second
// argument: 0 for the calling thread, below min(threads, count) for the others, so a caller can
// give each thread working storage of its own.
void run_tasks_indexed(int count, int threads, const std::function<void(int, int)>& task);

}  // namespace pyrclean

#endif
