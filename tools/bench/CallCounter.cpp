#include "CallCounter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/prctl.h>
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

// Call sites, kept only when CALL_COUNTER_SITES names a thread-name prefix.
constexpr int kMaxSites = 65536;
constexpr int kMaxDepth = 24;

struct Site
{
    std::uint64_t hash = 0;
    char kind = 0;
    int depth = 0;
    void* frames[kMaxDepth] = {};
    std::uint64_t count = 0;
};

Site sites[kMaxSites];
std::atomic_flag sitesBusy = ATOMIC_FLAG_INIT;
thread_local bool recording = false;

const char* sitesPrefix()
{
    static const char* prefix = std::getenv("CALL_COUNTER_SITES");
    return prefix;
}

void recordSite(char kind)
{
    const char* prefix = sitesPrefix();
    if (!prefix || recording)
        return;
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::strncmp(name, prefix, std::strlen(prefix)) != 0)
        return;
    recording = true;
    void* frames[kMaxDepth + 3];
    const int depth = backtrace(frames, kMaxDepth + 3) - 3;
    std::uint64_t hash = std::uint64_t(kind);
    for (int i = 0; i < depth; ++i)
        hash = (hash ^ std::uint64_t(frames[i + 3])) * 1099511628211ull;
    while (sitesBusy.test_and_set(std::memory_order_acquire))
    {
    }
    for (int i = 0; i < kMaxSites; ++i)
    {
        Site& site = sites[(hash + std::uint64_t(i)) % kMaxSites];
        if (site.count == 0)
        {
            site.hash = hash;
            site.kind = kind;
            site.depth = depth;
            std::memcpy(site.frames, frames + 3, sizeof(void*) * size_t(std::max(depth, 0)));
        }
        if (site.hash == hash)
        {
            ++site.count;
            break;
        }
    }
    sitesBusy.clear(std::memory_order_release);
    recording = false;
}

void countAllocation()
{
    mine().allocations.fetch_add(1, std::memory_order_relaxed);
    recordSite('A');
}
void countLock()
{
    mine().locks.fetch_add(1, std::memory_order_relaxed);
    recordSite('L');
}
void countWakeup()
{
    mine().wakeups.fetch_add(1, std::memory_order_relaxed);
    recordSite('W');
}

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

void printSites(std::uint64_t atLeast)
{
    if (!sitesPrefix())
        return;
    recording = true;
    std::fflush(stderr);
    for (const Site& site : sites)
        if (site.count >= atLeast)
        {
            std::fprintf(stderr, "=== %d %c x%llu\n", int(getpid()), site.kind, static_cast<unsigned long long>(site.count));
            std::fflush(stderr);
            backtrace_symbols_fd(site.frames, site.depth, 2);
        }
    recording = false;
}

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
