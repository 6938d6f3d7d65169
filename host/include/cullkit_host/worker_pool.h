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

namespace cullkit_host {

// Calls work(worker) for worker = 0 .. workers - 1 (at least once for 0) and returns when every
// call has returned. `work` must not throw: worker calls that fail leave through the host's guard.
void RunOnWorkers(int workers, const std::function<void(int worker)>& work);

// Pool threads started so far (grows with the largest run; for tests and reports).
int WorkerPoolThreads();

}  // namespace cullkit_host
