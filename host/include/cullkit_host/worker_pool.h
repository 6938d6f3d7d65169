// The reference host's worker threads: started once, kept for the life of the process and woken
// for each run, as an engine's job system keeps its workers.
//
// A run asks for worker indices 0 .. workers - 1. Index 0 runs on the calling thread; the others
// are slots that idle pool threads claim. The calling thread, once its own index returns, runs any
// slot of its run that no pool thread has claimed yet, so a run never waits for a thread that is
// busy elsewhere: runs from several threads at once, and a run started from inside another run's
// worker, always finish. Every index runs exactly once per run, each call on one thread.
//
// The pool grows to the largest worker count asked for (minus the calling thread) and never
// shrinks. Its threads are never joined: like the host state, the pool lives until the process
// ends, and its idle threads sleep on a condition variable.
#pragma once

#include <functional>
#include <span>

namespace cullkit_host {

// Calls work(worker) for worker = 0 .. workers - 1 (at least once for 0) and returns when every
// call has returned. `work` must not throw: worker calls that fail leave through the host's guard.
void RunOnWorkers(int workers, const std::function<void(int worker)>& work);

// One job of a batch: work(worker) for worker = 0 .. workers - 1.
struct WorkerTask {
    int workers = 1;
    const std::function<void(int worker)>* work = nullptr;
};

// Runs the worker calls of every task, the tasks side by side, as an engine schedules a frame's
// independent jobs: the calling thread and at most `threads` - 1 pool threads take the calls one
// at a time in task order (all of the first task's, then the next task's), so a task whose calls
// are taken by two threads runs on both while the next waits for a free thread. Put the longest
// tasks first. Returns when every call has returned; each call runs exactly once, on any of those
// threads. With `threads` of 1 the calls run on the calling thread, in order. `work` must not throw.
void RunTasksOnWorkers(std::span<const WorkerTask> tasks, int threads);

// Pool threads started so far (grows with the largest run; for tests and reports).
int WorkerPoolThreads();

}  // namespace cullkit_host
