// tasks.h - independent pieces of work shared out over the threads of one pool kept for the
// whole process.
//
// The library's parallel loops (the PNG deflater's pieces, the pyramid's band transforms and
// filter rows, the subband loop, the DCT stage's strips, the clipping correction's sums) run here
// rather than in OpenMP teams (it sits in the library's lowest layer, below the image I/O too, so that all of them can). The pool's
// threads are started when a call first asks for them, at most as many as the most one call has
// asked for, and kept: a call starts no thread of its own. A thread that waits, in the pool or
// for another's task, blocks and takes no processor time, where the idle threads of an OpenMP
// team keep spinning for a while after every region (libgomp's default wait policy), beside the
// serial steps in between and beside the other tiles of a tiled run. Calls may be made from
// several threads at once and from inside a task: a call never waits for a thread that is busy
// elsewhere, it does its tasks with the pool threads that are idle and itself.
#ifndef PYRCLEAN_PLANE_TASKS_H
#define PYRCLEAN_PLANE_TASKS_H

#include <functional>

namespace pyrclean {

// task(k) for k = 0 .. count-1, handed out one at a time in increasing order to at most
// `threads` threads, the calling thread one of them (fewer when the pool's threads are busy or
// the system refuses a thread).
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
