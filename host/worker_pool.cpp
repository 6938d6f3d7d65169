#include "cullkit_host/worker_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace cullkit_host {

namespace {

// An idle pool thread watches for the next run this long before it goes to sleep: a frame's jobs
// follow each other closely (a view, its draw-order sort, the next view), and a thread that is
// still spinning takes the next run's slot without a system call or a scheduler wake-up, which
// costs tens of microseconds, as much as a whole job over ten thousand instances.
constexpr auto kIdleSpin = std::chrono::microseconds(300);
// The calling thread waits this long for the slots pool threads are still running before it
// sleeps; ranges are small, so the last slot usually ends within a range's time of the first.
constexpr auto kFinishSpin = std::chrono::microseconds(100);
// Pause instructions between two looks at the clock while spinning.
constexpr int kPausesPerClockRead = 32;

// One run's slots. Lives on the calling thread's stack; pool threads reach it only through the
// open list (under the pool's lock) or through a slot they claimed, and the caller does not
// return before every claimed slot has finished.
struct Run {
    const std::function<void(int)>* work = nullptr;
    int workers = 0;               // slots 0 .. workers - 1
    int helpers = 0;               // pool threads that may run slots of this run at once
    std::atomic<int> nextSlot{1};  // index 0 belongs to the caller (RunOnWorkers)
    std::atomic<int> running{0};   // slots claimed by pool threads, not yet finished
};

template <class Done>
bool SpinUntil(Done done, std::chrono::microseconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int k = 0; k < kPausesPerClockRead; ++k) {
            if (done()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= end) return done();
    }
}

class Pool {
public:
    // Starts threads until there are at least `count`.
    void Grow(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (static_cast<int>(threads_.size()) < count) {
            // With the calling thread, the first threads fill the hardware threads; only they spin
            // when idle. Threads beyond that would spin on a core another worker needs.
            const bool spins = static_cast<unsigned>(threads_.size()) + 1 < HardwareThreads();
            threads_.emplace_back([this, spins] { Loop(spins); });
        }
    }

    int Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(threads_.size());
    }

    void Post(Run* run) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(run);
            posted_.fetch_add(1, std::memory_order_release);
            wake = sleeping_ > 0;
        }
        if (wake) wake_.notify_all();
    }

    // Takes the run off the open list (no pool thread claims a slot of it afterwards) and waits
    // until the slots pool threads claimed have finished.
    void Retire(Run* run) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t k = 0; k < open_.size(); ++k) {
                if (open_[k] == run) {
                    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
                    break;
                }
            }
        }
        const auto finished = [run] { return run->running.load(std::memory_order_acquire) == 0; };
        if (SpinUntil(finished, kFinishSpin)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, finished);
    }

private:
    // Under the lock: claims the first unclaimed slot of an open run.
    bool Claim(Run*& run, int& slot) {
        for (Run* r : open_) {
            // running only changes under the lock: a run at its helper limit stays there here.
            if (r->running.load(std::memory_order_relaxed) >= r->helpers) continue;
            const int s = r->nextSlot.fetch_add(1, std::memory_order_relaxed);
            if (s < r->workers) {
                r->running.fetch_add(1, std::memory_order_relaxed);
                run = r;
                slot = s;
                return true;
            }
        }
        return false;
    }

    static unsigned HardwareThreads() {
        static const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        return threads;
    }

    void Loop(bool spins) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Run* run = nullptr;
            int slot = 0;
            if (Claim(run, slot)) {
                lock.unlock();
                (*run->work)(slot);
                lock.lock();
                // Under the lock, so a caller that sleeps in Retire cannot miss the last one.
                if (run->running.fetch_sub(1, std::memory_order_acq_rel) == 1) finished_.notify_all();
                continue;
            }
            const uint64_t seen = posted_.load(std::memory_order_acquire);
            lock.unlock();
            if (spins) SpinUntil([&] { return posted_.load(std::memory_order_acquire) != seen; }, kIdleSpin);
            lock.lock();
            ++sleeping_;
            wake_.wait(lock, [&] { return posted_.load(std::memory_order_relaxed) != seen; });
            --sleeping_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;      // idle threads wait for a posted run
    std::condition_variable finished_;  // callers wait for their claimed slots
    std::vector<std::thread> threads_;
    std::vector<Run*> open_;            // runs whose slots may be unclaimed, oldest first
    std::atomic<uint64_t> posted_{0};   // runs posted so far: spinning threads watch it
    int sleeping_ = 0;
};

// Never destroyed, like the host state: its threads may be idle in the pool when main returns.
Pool& SharedPool() {
    static Pool& pool = *new Pool();
    return pool;
}

}  // namespace

namespace {

// Posts the run, calls the caller's share and retires the run: slots no pool thread has taken
// yet run here, so the caller never waits for a busy pool.
void RunWithPool(Run& run, const std::function<void()>& callersShare) {
    Pool& pool = SharedPool();
    pool.Grow(run.helpers);
    pool.Post(&run);
    // The run leaves the pool's list before this frame goes, even if `work` throws here.
    struct Retirement {
        Pool& pool;
        Run* run;
        ~Retirement() { pool.Retire(run); }
    } retirement{pool, &run};
    callersShare();
    for (int slot; (slot = run.nextSlot.fetch_add(1, std::memory_order_relaxed)) < run.workers;) (*run.work)(slot);
}

}  // namespace

void RunOnWorkers(int workers, const std::function<void(int worker)>& work) {
    if (workers <= 1) {
        work(0);
        return;
    }
    Run run;
    run.work = &work;
    run.workers = workers;
    run.helpers = workers - 1;
    RunWithPool(run, [&] { work(0); });
}

void RunTasksOnWorkers(std::span<const WorkerTask> tasks, int threads) {
    // Every task's worker calls as one list of slots, in task order.
    std::vector<int> firstSlot(tasks.size() + 1, 0);
    for (size_t t = 0; t < tasks.size(); ++t) firstSlot[t + 1] = firstSlot[t] + std::max(0, tasks[t].workers);
    const int slots = firstSlot.back();
    const std::function<void(int)> call = [&](int slot) {
        const size_t t =
            static_cast<size_t>(std::upper_bound(firstSlot.begin(), firstSlot.end(), slot) - firstSlot.begin()) - 1;
        (*tasks[t].work)(slot - firstSlot[t]);
    };
    if (threads <= 1 || slots <= 1) {
        for (int slot = 0; slot < slots; ++slot) call(slot);
        return;
    }
    Run run;
    run.work = &call;
    run.workers = slots;
    run.helpers = std::min(threads, slots) - 1;
    run.nextSlot.store(0, std::memory_order_relaxed);  // the caller claims its slots like the helpers
    RunWithPool(run, [] {});
}

int WorkerPoolThreads() { return SharedPool().Threads(); }

}  // namespace cullkit_host
