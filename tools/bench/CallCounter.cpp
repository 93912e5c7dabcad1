#include "CallCounter.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr int kMaxThreads = 512;

struct Slot
{
    std::atomic<long> tid{0};
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> locks{0};
    std::atomic<std::uint64_t> wakeups{0};
};

// Plain static storage: the counters must work before any constructor has run.
Slot slots[kMaxThreads];
std::atomic<int> slotCount{0};
Slot overflow;
thread_local Slot* own = nullptr;

Slot& mine()
{
    if (own)
        return *own;
    const int index = slotCount.fetch_add(1, std::memory_order_relaxed);
    own = index < kMaxThreads ? &slots[index] : &overflow;
    own->tid.store(long(syscall(SYS_gettid)), std::memory_order_relaxed);
    return *own;
}

void countAllocation() { mine().allocations.fetch_add(1, std::memory_order_relaxed); }
void countLock() { mine().locks.fetch_add(1, std::memory_order_relaxed); }
void countWakeup() { mine().wakeups.fetch_add(1, std::memory_order_relaxed); }

template <typename F>
F next(F&, const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Resolved on first use; dlsym may allocate, which the allocator hooks survive.
#define FORWARD(name, ...)                                    \
    static decltype(&name) real = nullptr;                    \
    if (!real)                                                \
        real = next(real, #name);                             \
    return real(__VA_ARGS__)

}  // namespace

extern "C" {

void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size)
{
    countAllocation();
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m)
{
    countLock();
    FORWARD(pthread_mutex_lock, m);
}

int pthread_mutex_trylock(pthread_mutex_t* m)
{
    countLock();
    FORWARD(pthread_mutex_trylock, m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    countLock();
    FORWARD(pthread_rwlock_rdlock, l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    countLock();
    FORWARD(pthread_rwlock_wrlock, l);
}

int pthread_spin_lock(pthread_spinlock_t* l)
{
    countLock();
    FORWARD(pthread_spin_lock, l);
}

int pthread_cond_signal(pthread_cond_t* c)
{
    countWakeup();
    FORWARD(pthread_cond_signal, c);
}

int pthread_cond_broadcast(pthread_cond_t* c)
{
    countWakeup();
    FORWARD(pthread_cond_broadcast, c);
}

// GLib's mutexes are futex-based on Linux and never reach pthread.
void g_mutex_lock(void* m)
{
    countLock();
    FORWARD(g_mutex_lock, m);
}

int g_mutex_trylock(void* m)
{
    countLock();
    FORWARD(g_mutex_trylock, m);
}

void g_rec_mutex_lock(void* m)
{
    countLock();
    FORWARD(g_rec_mutex_lock, m);
}

void g_rw_lock_writer_lock(void* m)
{
    countLock();
    FORWARD(g_rw_lock_writer_lock, m);
}

void g_rw_lock_reader_lock(void* m)
{
    countLock();
    FORWARD(g_rw_lock_reader_lock, m);
}

// An eventfd wake-up is an 8-byte write (GLib's main-context wake-up among them).
ssize_t write(int fd, const void* data, size_t size)
{
    if (size == 8)
        countWakeup();
    FORWARD(write, fd, data, size);
}

}  // extern "C"

namespace lumbrane::bench {
namespace {

ThreadCounts read(const Slot& slot)
{
    ThreadCounts counts;
    counts.tid = slot.tid.load(std::memory_order_relaxed);
    counts.allocations = slot.allocations.load(std::memory_order_relaxed);
    counts.locks = slot.locks.load(std::memory_order_relaxed);
    counts.wakeups = slot.wakeups.load(std::memory_order_relaxed);
    return counts;
}

}  // namespace

ThreadCounts ownCounts() { return read(mine()); }

std::vector<ThreadCounts> allThreadCounts()
{
    std::vector<ThreadCounts> all;
    const int count = std::min(slotCount.load(), kMaxThreads);
    all.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
    {
        ThreadCounts counts = read(slots[i]);
        std::ifstream comm("/proc/self/task/" + std::to_string(counts.tid) + "/comm");
        if (!std::getline(comm, counts.name))
            counts.name = "?";
        std::ifstream schedstat("/proc/self/task/" + std::to_string(counts.tid) + "/schedstat");
        double runNs = 0;
        if (schedstat >> runNs)
            counts.cpuSeconds = runNs * 1e-9;
        all.push_back(std::move(counts));
    }
    return all;
}

ThreadCounts countsNamed(const std::vector<ThreadCounts>& all, const std::string& prefix)
{
    ThreadCounts sum;
    sum.name = prefix;
    for (const auto& counts : all)
        if (counts.name.compare(0, prefix.size(), prefix) == 0)
        {
            sum.allocations += counts.allocations;
            sum.locks += counts.locks;
            sum.wakeups += counts.wakeups;
            sum.cpuSeconds += counts.cpuSeconds;
        }
    return sum;
}

ThreadCounts operator-(const ThreadCounts& b, const ThreadCounts& a)
{
    ThreadCounts d = b;
    d.allocations -= a.allocations;
    d.locks -= a.locks;
    d.wakeups -= a.wakeups;
    d.cpuSeconds -= a.cpuSeconds;
    return d;
}

}  // namespace lumbrane::bench
