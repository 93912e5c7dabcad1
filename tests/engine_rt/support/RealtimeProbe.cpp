// Replaces the allocator and the blocking calls for the whole test binary. Each replacement
// counts the call when the calling thread is marked, then hands it to glibc: the allocator
// through its __libc_* entry points (dlsym itself allocates, so it cannot be used there), the
// rest through dlsym(RTLD_NEXT), resolved once at start-up.

#include "engine_rt/support/RealtimeProbe.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace lumbrane::test::rt {
namespace {

// Initial-exec and constant-initialised: reading it never allocates or calls a TLS helper,
// even inside malloc on a thread that is just starting.
thread_local bool marked __attribute__((tls_model("initial-exec"))) = false;

std::atomic<std::uint64_t> tally[static_cast<int>(Call::kinds)];

struct Caller
{
    std::atomic<int> call{-1};
    std::atomic<void*> address{nullptr};
};
constexpr int callersKept = 16;
Caller callers[callersKept];
std::atomic<int> callersUsed{0};

inline void note(Call call, void* caller)
{
    if (!marked)
        return;
    tally[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
    const int slot = callersUsed.fetch_add(1, std::memory_order_relaxed);
    if (slot < callersKept)
    {
        callers[slot].address.store(caller, std::memory_order_relaxed);
        callers[slot].call.store(static_cast<int>(call), std::memory_order_release);
    }
}

[[noreturn]] void fail(const char* what, const char* name)
{
    // Nothing here may come back into the probe: plain stdio, then abort.
    std::fprintf(stderr, "realtime probe: %s %s\n", what, name);
    std::abort();
}

// Set while a real function is being looked up: a probe function reached from inside dlsym
// before its own pointer is known would otherwise look itself up again without end.
thread_local bool resolving __attribute__((tls_model("initial-exec"))) = false;

void* resolve(const char* name)
{
    if (resolving)
        fail("recursion while resolving", name);
    resolving = true;
    void* found = dlsym(RTLD_NEXT, name);
    resolving = false;
    if (found == nullptr)
        fail("cannot find the real", name);
    return found;
}

template <typename Function>
struct Real
{
    const char* name;
    std::atomic<void*> pointer{nullptr};

    Function* get()
    {
        void* p = pointer.load(std::memory_order_acquire);
        if (p == nullptr)
        {
            // Two threads may both look it up; they find the same address.
            p = resolve(name);
            pointer.store(p, std::memory_order_release);
        }
        return reinterpret_cast<Function*>(p);
    }
};

// The declarations' nonnull attributes do not carry over to a pointer type; nothing is lost.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define LUMBRANE_REAL(fn) Real<decltype(::fn)> real_##fn{#fn}
LUMBRANE_REAL(pthread_mutex_lock);
LUMBRANE_REAL(pthread_mutex_trylock);
LUMBRANE_REAL(pthread_mutex_timedlock);
LUMBRANE_REAL(pthread_mutex_clocklock);
LUMBRANE_REAL(pthread_mutex_unlock);
LUMBRANE_REAL(pthread_spin_lock);
LUMBRANE_REAL(pthread_spin_trylock);
LUMBRANE_REAL(pthread_rwlock_rdlock);
LUMBRANE_REAL(pthread_rwlock_wrlock);
LUMBRANE_REAL(pthread_rwlock_tryrdlock);
LUMBRANE_REAL(pthread_rwlock_trywrlock);
LUMBRANE_REAL(pthread_rwlock_timedrdlock);
LUMBRANE_REAL(pthread_rwlock_timedwrlock);
LUMBRANE_REAL(pthread_rwlock_clockrdlock);
LUMBRANE_REAL(pthread_rwlock_clockwrlock);
LUMBRANE_REAL(pthread_rwlock_unlock);
LUMBRANE_REAL(pthread_cond_wait);
LUMBRANE_REAL(pthread_cond_timedwait);
LUMBRANE_REAL(pthread_cond_clockwait);
LUMBRANE_REAL(pthread_cond_signal);
LUMBRANE_REAL(pthread_cond_broadcast);
LUMBRANE_REAL(pthread_join);
LUMBRANE_REAL(sem_wait);
LUMBRANE_REAL(sem_timedwait);
LUMBRANE_REAL(sem_post);
LUMBRANE_REAL(nanosleep);
LUMBRANE_REAL(clock_nanosleep);
LUMBRANE_REAL(usleep);
LUMBRANE_REAL(sleep);
LUMBRANE_REAL(sched_yield);
LUMBRANE_REAL(syscall);
LUMBRANE_REAL(read);
LUMBRANE_REAL(write);
LUMBRANE_REAL(poll);
#undef LUMBRANE_REAL
#pragma GCC diagnostic pop

// Looked up before main, so a marked thread never runs dlsym.
__attribute__((constructor(101))) void resolveAll()
{
    real_pthread_mutex_lock.get();
    real_pthread_mutex_trylock.get();
    real_pthread_mutex_timedlock.get();
    real_pthread_mutex_clocklock.get();
    real_pthread_mutex_unlock.get();
    real_pthread_spin_lock.get();
    real_pthread_spin_trylock.get();
    real_pthread_rwlock_rdlock.get();
    real_pthread_rwlock_wrlock.get();
    real_pthread_rwlock_tryrdlock.get();
    real_pthread_rwlock_trywrlock.get();
    real_pthread_rwlock_timedrdlock.get();
    real_pthread_rwlock_timedwrlock.get();
    real_pthread_rwlock_clockrdlock.get();
    real_pthread_rwlock_clockwrlock.get();
    real_pthread_rwlock_unlock.get();
    real_pthread_cond_wait.get();
    real_pthread_cond_timedwait.get();
    real_pthread_cond_clockwait.get();
    real_pthread_cond_signal.get();
    real_pthread_cond_broadcast.get();
    real_pthread_join.get();
    real_sem_wait.get();
    real_sem_timedwait.get();
    real_sem_post.get();
    real_nanosleep.get();
    real_clock_nanosleep.get();
    real_usleep.get();
    real_sleep.get();
    real_sched_yield.get();
    real_syscall.get();
    real_read.get();
    real_write.get();
    real_poll.get();
}

void* alignedAllocate(std::size_t alignment, std::size_t size)
{
    return __libc_memalign(alignment < sizeof(void*) ? sizeof(void*) : alignment, size);
}

template <typename Allocate>
void* newOrThrow(Allocate allocate)
{
    for (;;)
    {
        if (void* p = allocate())
            return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

}  // namespace

const char* callName(Call call)
{
    switch (call)
    {
    case Call::allocate: return "allocate";
    case Call::deallocate: return "deallocate";
    case Call::mutex: return "mutex";
    case Call::rwlock: return "rwlock";
    case Call::condition: return "condition";
    case Call::sleep: return "sleep";
    case Call::syscall: return "syscall";
    case Call::io: return "io";
    case Call::kinds: break;
    }
    return "?";
}

std::uint64_t Counts::total() const
{
    std::uint64_t sum = 0;
    for (auto n : byCall)
        sum += n;
    return sum;
}

std::string Counts::describe() const
{
    std::string text;
    for (int i = 0; i < static_cast<int>(Call::kinds); ++i)
    {
        if (byCall[static_cast<std::size_t>(i)] == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += callName(static_cast<Call>(i));
        text += " " + std::to_string(byCall[static_cast<std::size_t>(i)]);
    }
    return text.empty() ? "none" : text;
}

Counts counts()
{
    Counts c;
    for (int i = 0; i < static_cast<int>(Call::kinds); ++i)
        c.byCall[static_cast<std::size_t>(i)] = tally[i].load(std::memory_order_relaxed);
    return c;
}

void resetCounts()
{
    for (auto& n : tally)
        n.store(0, std::memory_order_relaxed);
    for (auto& c : callers)
    {
        c.call.store(-1, std::memory_order_relaxed);
        c.address.store(nullptr, std::memory_order_relaxed);
    }
    callersUsed.store(0, std::memory_order_release);
}

std::string firstCallers()
{
    std::ostringstream out;
    const int used = std::min(callersUsed.load(std::memory_order_acquire), callersKept);
    for (int i = 0; i < used; ++i)
    {
        const int call = callers[i].call.load(std::memory_order_acquire);
        void* address = callers[i].address.load(std::memory_order_relaxed);
        out << "  " << (call >= 0 ? callName(static_cast<Call>(call)) : "?") << " called from ";
        Dl_info info{};
        if (address != nullptr && dladdr(address, &info) != 0 && info.dli_sname != nullptr)
        {
            int status = 0;
            char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            out << (status == 0 && readable != nullptr ? readable : info.dli_sname);
            std::free(readable);
            out << " +" << (static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr));
        }
        else
        {
            out << address;
        }
        out << "\n";
    }
    return out.str();
}

AudioThreadMark::AudioThreadMark() : previous(marked)
{
    marked = true;
}

AudioThreadMark::~AudioThreadMark()
{
    marked = previous;
}

bool isMarked()
{
    return marked;
}

}  // namespace lumbrane::test::rt

using lumbrane::test::rt::Call;
using lumbrane::test::rt::note;
#define LUMBRANE_CALLER __builtin_return_address(0)

// ---- the allocator ----

extern "C" void* malloc(size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_realloc(pointer, size);
}

extern "C" void free(void* pointer)
{
    if (pointer != nullptr)
        note(Call::deallocate, LUMBRANE_CALLER);
    __libc_free(pointer);
}

extern "C" void* memalign(size_t alignment, size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

extern "C" void* valloc(size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_memalign(static_cast<size_t>(getpagesize()), size);
}

// ---- operator new and delete, every form ----

void* operator new(std::size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return lumbrane::test::rt::newOrThrow([size] { return __libc_malloc(size == 0 ? 1 : size); });
}

void* operator new[](std::size_t size)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return lumbrane::test::rt::newOrThrow([size] { return __libc_malloc(size == 0 ? 1 : size); });
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    note(Call::allocate, LUMBRANE_CALLER);
    return __libc_malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return lumbrane::test::rt::newOrThrow(
        [=] { return lumbrane::test::rt::alignedAllocate(static_cast<std::size_t>(alignment), size == 0 ? 1 : size); });
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    note(Call::allocate, LUMBRANE_CALLER);
    return lumbrane::test::rt::newOrThrow(
        [=] { return lumbrane::test::rt::alignedAllocate(static_cast<std::size_t>(alignment), size == 0 ? 1 : size); });
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    note(Call::allocate, LUMBRANE_CALLER);
    return lumbrane::test::rt::alignedAllocate(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    note(Call::allocate, LUMBRANE_CALLER);
    return lumbrane::test::rt::alignedAllocate(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

#define LUMBRANE_DELETE_BODY          \
    if (pointer != nullptr)           \
        note(Call::deallocate, LUMBRANE_CALLER); \
    __libc_free(pointer)

void operator delete(void* pointer) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete[](void* pointer) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete(void* pointer, std::size_t) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete[](void* pointer, std::size_t) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete(void* pointer, std::align_val_t) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete[](void* pointer, std::align_val_t) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { LUMBRANE_DELETE_BODY; }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { LUMBRANE_DELETE_BODY; }
#undef LUMBRANE_DELETE_BODY

// ---- locks, waits, sleeps and system calls ----

#define LUMBRANE_FORWARD(kind, fn, params, args) \
    extern "C" int fn params                     \
    {                                            \
        note(Call::kind, LUMBRANE_CALLER);       \
        return lumbrane::test::rt::real_##fn.get() args; \
    }

LUMBRANE_FORWARD(mutex, pthread_mutex_lock, (pthread_mutex_t* m), (m))
LUMBRANE_FORWARD(mutex, pthread_mutex_trylock, (pthread_mutex_t* m), (m))
LUMBRANE_FORWARD(mutex, pthread_mutex_timedlock, (pthread_mutex_t* m, const struct timespec* t), (m, t))
LUMBRANE_FORWARD(mutex, pthread_mutex_clocklock, (pthread_mutex_t* m, clockid_t c, const struct timespec* t), (m, c, t))
LUMBRANE_FORWARD(mutex, pthread_mutex_unlock, (pthread_mutex_t* m), (m))
LUMBRANE_FORWARD(mutex, pthread_spin_lock, (pthread_spinlock_t* s), (s))
LUMBRANE_FORWARD(mutex, pthread_spin_trylock, (pthread_spinlock_t* s), (s))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_rdlock, (pthread_rwlock_t* l), (l))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_wrlock, (pthread_rwlock_t* l), (l))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_tryrdlock, (pthread_rwlock_t* l), (l))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_trywrlock, (pthread_rwlock_t* l), (l))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_timedrdlock, (pthread_rwlock_t* l, const struct timespec* t), (l, t))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_timedwrlock, (pthread_rwlock_t* l, const struct timespec* t), (l, t))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_clockrdlock, (pthread_rwlock_t* l, clockid_t c, const struct timespec* t), (l, c, t))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_clockwrlock, (pthread_rwlock_t* l, clockid_t c, const struct timespec* t), (l, c, t))
LUMBRANE_FORWARD(rwlock, pthread_rwlock_unlock, (pthread_rwlock_t* l), (l))
LUMBRANE_FORWARD(condition, pthread_cond_wait, (pthread_cond_t* c, pthread_mutex_t* m), (c, m))
LUMBRANE_FORWARD(condition, pthread_cond_timedwait, (pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
LUMBRANE_FORWARD(condition, pthread_cond_clockwait,
                 (pthread_cond_t* c, pthread_mutex_t* m, clockid_t k, const struct timespec* t), (c, m, k, t))
LUMBRANE_FORWARD(condition, pthread_cond_signal, (pthread_cond_t* c), (c))
LUMBRANE_FORWARD(condition, pthread_cond_broadcast, (pthread_cond_t* c), (c))
LUMBRANE_FORWARD(condition, pthread_join, (pthread_t t, void** r), (t, r))
LUMBRANE_FORWARD(condition, sem_wait, (sem_t* s), (s))
LUMBRANE_FORWARD(condition, sem_timedwait, (sem_t* s, const struct timespec* t), (s, t))
LUMBRANE_FORWARD(condition, sem_post, (sem_t* s), (s))
LUMBRANE_FORWARD(sleep, nanosleep, (const struct timespec* t, struct timespec* r), (t, r))
LUMBRANE_FORWARD(sleep, clock_nanosleep, (clockid_t c, int f, const struct timespec* t, struct timespec* r), (c, f, t, r))
LUMBRANE_FORWARD(sleep, usleep, (useconds_t u), (u))
LUMBRANE_FORWARD(sleep, sched_yield, (), ())
LUMBRANE_FORWARD(io, poll, (struct pollfd* f, nfds_t n, int t), (f, n, t))
#undef LUMBRANE_FORWARD

extern "C" unsigned int sleep(unsigned int seconds)
{
    note(Call::sleep, LUMBRANE_CALLER);
    return lumbrane::test::rt::real_sleep.get()(seconds);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    note(Call::io, LUMBRANE_CALLER);
    return lumbrane::test::rt::real_read.get()(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    note(Call::io, LUMBRANE_CALLER);
    return lumbrane::test::rt::real_write.get()(fd, buffer, size);
}

// libstdc++ reaches futex through here (atomic waits, contended statics).
extern "C" long syscall(long number, ...)
{
    note(Call::syscall, LUMBRANE_CALLER);
    va_list list;
    va_start(list, number);
    long a[6];
    for (auto& v : a)
        v = va_arg(list, long);
    va_end(list);
    return lumbrane::test::rt::real_syscall.get()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
