/*
 * Puts wrappers for system calls and heap functions ahead of the real ones, notes each use in a
 * per-thread Recording, and forwards to the next definition found with dlsym. A constructor looks
 * up the real functions and the library's address range at program start; record() then arms the
 * calling thread's Recording, runs the given function, disarms it and turns the notes into text
 * and a count. System calls are filtered by return address, heap calls are not. Since dlsym may
 * itself allocate, a small static block serves requests that arrive while the real allocator is
 * still being looked up.
 */
#include "call_counts.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

// Under AddressSanitizer its runtime owns the heap functions, and a
// definition of them ahead of it would run before the runtime is ready; its
// allocator reports every block taken and given back instead.
#if defined(__SANITIZE_ADDRESS__)
#define DRAVCTL_SANITIZER_HEAP 1
// From the sanitizer runtime's allocator interface, whose header GCC does
// not install.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*taken)(const volatile void *,
                                                                       size_t),
                                                         void (*given_back)(const volatile void *));
#else
#define DRAVCTL_SANITIZER_HEAP 0
#endif

namespace {

// The system calls that are recorded: those of an exchange, then others that
// a request has no business making.
enum Call : unsigned char {
    // These values index kCallNames, so a new call must be added at the same position in both.
    kGetpid,
    kSocket,
    kFcntl,
    kBind,
    kSetsockopt,
    kSendto,
    kPoll,
    kRecvfrom,
    kClose,
    kConnect,
    kGetsockname,
    kSend,
    kRecv,
    kSendmsg,
    kRecvmsg,
    kRead,
    kWrite,
    kIoctl,
    // Not a call: it sizes the table of names.
    kCallCount
};

constexpr const char *kCallNames[kCallCount] = {
    "getpid",  "socket",      "fcntl", "bind", "setsockopt", "sendto",  "poll", "recvfrom", "close",
    "connect", "getsockname", "send",  "recv", "sendmsg",    "recvmsg", "read", "write",    "ioctl",
};

// What one thread records while it runs a call. Fixed storage: recording
// must not take heap itself.
struct Recording {
    // Off outside record(), which makes the wrappers plain forwarders for the rest of the program.
    bool armed = false;
    size_t call_count = 0;
    // Set when a call arrived after all 64 places were taken; record() then ends the text with
    // dots.
    bool overflow = false;
    Call calls[64] = {};
    size_t heap_calls = 0;
};

// One per thread, so other threads neither add to a recording nor need a lock.
thread_local Recording recording;

// The address range of libdravctl's loaded segments.
uintptr_t library_begin = 0;
// Stays 0 when the library was not found. No address is then below the end, so no system call is
// recorded, and record() says so in its text.
uintptr_t library_end = 0;

// Callback of dl_iterate_phdr: 0 goes on to the next loaded object, 1 ends the walk at the first
// match.
int find_library(dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libdravctl.so") == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        // p_vaddr is relative to the load address. An object loaded at 0x10000 with a segment at
        // 0x2000 of size 0x500 covers 0x12000 up to, but not including, 0x12500.
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        const uintptr_t end = begin + segment.p_memsz;
        // The range grows to the lowest begin and the highest end, so gaps between segments count
        // as inside it.
        if (library_begin == 0 || begin < library_begin) {
            library_begin = begin;
        }
        if (end > library_end) {
            library_end = end;
        }
    }
    return 1;
}

void note_call(Call call, const void *caller) {
    Recording &r = recording;
    const auto from = reinterpret_cast<uintptr_t>(caller);
    if (!r.armed || from < library_begin || from >= library_end) {
        return;
    }
    // Later calls are dropped rather than written past the array; the first 64 stay in order.
    if (r.call_count == sizeof r.calls / sizeof r.calls[0]) {
        r.overflow = true;
        return;
    }
    r.calls[r.call_count++] = call;
}

void note_heap() {
    Recording &r = recording;
    if (r.armed) {
        ++r.heap_calls;
    }
}

// ---- forwarding to the next definition ----------------------------------

template <typename Fn>
Fn next(const char *symbol) {
    // RTLD_NEXT searches the objects after the one this code is in, so the lookup must stay in the
    // same binary as the wrappers or it could find a wrapper again.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

// The next definition of each wrapped system call, looked up once.
#define REAL(symbol) decltype(&::symbol) real_##symbol = nullptr
// Null until looked up. Static zero initialisation means that a wrapper called before the
// constructor has run sees null, not garbage.
REAL(getpid);
REAL(socket);
REAL(fcntl);
REAL(bind);
REAL(setsockopt);
REAL(sendto);
REAL(poll);
REAL(recvfrom);
REAL(close);
REAL(connect);
REAL(getsockname);
REAL(send);
REAL(recv);
REAL(sendmsg);
REAL(recvmsg);
REAL(read);
REAL(write);
REAL(ioctl);
#undef REAL

template <typename Fn>
Fn resolved(Fn &slot, const char *symbol) {
    // Normally filled by the constructor; the check serves calls that come earlier, from other
    // start-up code.
    if (slot == nullptr) {
        slot = next<Fn>(symbol);
    }
    return slot;
}

// NEXT(bind) becomes resolved(real_bind, "bind"), which yields a function pointer to call.
#define NEXT(symbol) resolved(real_##symbol, #symbol)

#if !DRAVCTL_SANITIZER_HEAP
// dlsym itself may take heap (calloc) before the real allocator is known;
// that comes from a static block that is never given back.
alignas(max_align_t) unsigned char early_heap[8192];
size_t early_used = 0;

// Tells blocks of the static area from those of the real allocator, which must not be handed a
// block it did not issue.
bool is_early(const void *p) {
    return p >= early_heap && p < early_heap + sizeof early_heap;
}

void *early_alloc(size_t size) {
    const size_t step = alignof(max_align_t);
    // Rounds up to the strictest basic alignment so that the next block starts aligned too: with a
    // step of 16, 20 becomes 32.
    size = (size + step - 1) / step * step;
    // early_used never exceeds the size of the area, so the subtraction cannot wrap.
    if (size > sizeof early_heap - early_used) {
        return nullptr;
    }
    void *p = early_heap + early_used;
    early_used += size;
    return p;
}

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
using memalign_fn = void *(*)(size_t, size_t);
using posix_memalign_fn = int (*)(void **, size_t, size_t);

struct Allocator {
    malloc_fn malloc = nullptr;
    calloc_fn calloc = nullptr;
    realloc_fn realloc = nullptr;
    // Doubles as the sign that the whole set has been looked up.
    free_fn free = nullptr;
    memalign_fn aligned_alloc = nullptr;
    memalign_fn memalign = nullptr;
    posix_memalign_fn posix_memalign = nullptr;
    // Shares malloc's type because valloc also takes only a size.
    malloc_fn valloc = nullptr;
};

Allocator real;
bool resolving = false;

bool resolve_allocator() {
    if (real.free != nullptr) {
        return true;
    }
    // Reached when a lookup below allocates and so enters a wrapper again. Returning false sends
    // that request to the static block instead of into endless recursion.
    if (resolving) {
        return false;
    }
    resolving = true;
    // Gathered in a local and copied in one go, so that nested calls during the lookups do not
    // meet a half-filled set.
    Allocator found;
    found.malloc = next<malloc_fn>("malloc");
    found.calloc = next<calloc_fn>("calloc");
    found.realloc = next<realloc_fn>("realloc");
    found.aligned_alloc = next<memalign_fn>("aligned_alloc");
    found.memalign = next<memalign_fn>("memalign");
    found.posix_memalign = next<posix_memalign_fn>("posix_memalign");
    found.valloc = next<malloc_fn>("valloc");
    found.free = next<free_fn>("free");
    real = found;
    resolving = false;
    return real.free != nullptr;
}

void *aligned_block(size_t alignment, size_t size) {
    void *p = nullptr;
    // posix_memalign rejects alignments below the size of a pointer, so 4 is raised to 8 on a
    // 64-bit system. The call goes to the wrapper in this program, which counts it once.
    if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size) != 0) {
        return nullptr;
    }
    return p;
}

#endif

#if DRAVCTL_SANITIZER_HEAP
void heap_taken(const volatile void *, size_t) {
    note_heap();
}
void heap_given_back(const volatile void *) {
    note_heap();
}
#endif

// Everything is looked up before the first recording, so that no lookup
// takes heap inside one.
__attribute__((constructor)) void resolve_everything() {
#if DRAVCTL_SANITIZER_HEAP
    __sanitizer_install_malloc_and_free_hooks(heap_taken, heap_given_back);
#else
    // Comes before the other lookups, so that whatever memory those take is served by the real
    // allocator.
    resolve_allocator();
#endif
    (void)NEXT(getpid);
    (void)NEXT(socket);
    (void)NEXT(fcntl);
    (void)NEXT(bind);
    (void)NEXT(setsockopt);
    (void)NEXT(sendto);
    (void)NEXT(poll);
    (void)NEXT(recvfrom);
    (void)NEXT(close);
    (void)NEXT(connect);
    (void)NEXT(getsockname);
    (void)NEXT(send);
    (void)NEXT(recv);
    (void)NEXT(sendmsg);
    (void)NEXT(recvmsg);
    (void)NEXT(read);
    (void)NEXT(write);
    (void)NEXT(ioctl);
    // Sees only objects loaded by now; the library must therefore be linked in, not opened later
    // with dlopen.
    dl_iterate_phdr(find_library, nullptr);
}

}  // namespace

namespace callcounts {

// Must not be nested on one thread: the inner run would reset the counters and leave the outer one
// disarmed.
Record record(const std::function<int()> &call) {
    Recording &r = recording;
    // The old entries in calls need no clearing, since only the first call_count are read.
    r.call_count = 0;
    r.overflow = false;
    r.heap_calls = 0;
    // Armed last and disarmed straight after the call, because building the strings below takes
    // heap that would otherwise be counted.
    r.armed = true;
    const int result = call();
    r.armed = false;

    Record out;
    out.result = result;
    out.heap_calls = r.heap_calls;
    if (library_end == 0) {
        out.calls = "(libdravctl is not loaded)";
    }
    for (size_t i = 0; i < r.call_count; ++i) {
        // Puts a space between names but none in front of the first.
        if (!out.calls.empty()) {
            out.calls += ' ';
        }
        out.calls += kCallNames[r.calls[i]];
    }
    if (r.overflow) {
        out.calls += " ...";
    }
    return out;
}

}  // namespace callcounts

// ---- system calls -------------------------------------------------------

#define CALLER __builtin_return_address(0)

extern "C" {

pid_t getpid(void) {
    // CALLER is a macro because the return address has to be taken in the wrapper itself; inside a
    // helper it would point back into this wrapper. Noting comes before forwarding, so failed
    // calls are recorded too, and nothing runs afterwards that could change errno.
    note_call(kGetpid, CALLER);
    return NEXT(getpid)();
}

int socket(int domain, int type, int protocol) {
    note_call(kSocket, CALLER);
    return NEXT(socket)(domain, type, protocol);
}

// fcntl takes one optional argument, an int or a pointer; passing on a
// pointer-sized value serves both.
int fcntl(int fd, int command, ...) {
    note_call(kFcntl, CALLER);
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return NEXT(fcntl)(fd, command, argument);
}

#if defined(__USE_LARGEFILE64) && !defined(__USE_FILE_OFFSET64)
// Code built for large files may call this name instead. It is recorded as fcntl and forwarded to
// fcntl, so the recorded text is the same either way.
int fcntl64(int fd, int command, ...) {
    note_call(kFcntl, CALLER);
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return NEXT(fcntl)(fd, command, argument);
}
#endif

int bind(int fd, const sockaddr *address, socklen_t length) {
    note_call(kBind, CALLER);
    return NEXT(bind)(fd, address, length);
}

int setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    note_call(kSetsockopt, CALLER);
    return NEXT(setsockopt)(fd, level, option, value, length);
}

ssize_t sendto(int fd, const void *buffer, size_t length, int flags, const sockaddr *to,
               socklen_t to_length) {
    note_call(kSendto, CALLER);
    return NEXT(sendto)(fd, buffer, length, flags, to, to_length);
}

int poll(pollfd *fds, nfds_t count, int timeout_ms) {
    note_call(kPoll, CALLER);
    return NEXT(poll)(fds, count, timeout_ms);
}

// Recorded once per call, even when it returns an error or no data.
ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *from,
                 socklen_t *from_length) {
    note_call(kRecvfrom, CALLER);
    return NEXT(recvfrom)(fd, buffer, length, flags, from, from_length);
}

int close(int fd) {
    note_call(kClose, CALLER);
    return NEXT(close)(fd);
}

int connect(int fd, const sockaddr *address, socklen_t length) {
    note_call(kConnect, CALLER);
    return NEXT(connect)(fd, address, length);
}

int getsockname(int fd, sockaddr *address, socklen_t *length) {
    note_call(kGetsockname, CALLER);
    return NEXT(getsockname)(fd, address, length);
}

ssize_t send(int fd, const void *buffer, size_t length, int flags) {
    note_call(kSend, CALLER);
    return NEXT(send)(fd, buffer, length, flags);
}

ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    note_call(kRecv, CALLER);
    return NEXT(recv)(fd, buffer, length, flags);
}

ssize_t sendmsg(int fd, const msghdr *message, int flags) {
    note_call(kSendmsg, CALLER);
    return NEXT(sendmsg)(fd, message, flags);
}

ssize_t recvmsg(int fd, msghdr *message, int flags) {
    note_call(kRecvmsg, CALLER);
    return NEXT(recvmsg)(fd, message, flags);
}

ssize_t read(int fd, void *buffer, size_t length) {
    note_call(kRead, CALLER);
    return NEXT(read)(fd, buffer, length);
}

ssize_t write(int fd, const void *buffer, size_t length) {
    note_call(kWrite, CALLER);
    return NEXT(write)(fd, buffer, length);
}

int ioctl(int fd, unsigned long request, ...) {
    note_call(kIoctl, CALLER);
    va_list args;
    va_start(args, request);
    // As with fcntl, the optional argument is passed on at pointer size, whatever the request
    // makes of it.
    void *argument = va_arg(args, void *);
    va_end(args);
    return NEXT(ioctl)(fd, request, argument);
}

}  // extern "C"

#if !DRAVCTL_SANITIZER_HEAP
extern "C" {

// ---- the heap -----------------------------------------------------------

void *malloc(size_t size) {
    if (!resolve_allocator()) {
        return early_alloc(size);
    }
    // Noted only after the allocator is known, so blocks from the static area do not count.
    note_heap();
    return real.malloc(size);
}

void *calloc(size_t count, size_t size) {
    if (!resolve_allocator()) {
        // Static storage is zero already.
        return size != 0 && count > SIZE_MAX / size ? nullptr : early_alloc(count * size);
    }
    note_heap();
    return real.calloc(count, size);
}

void *realloc(void *block, size_t size) {
    // The real realloc does not know this block, so the contents move to a new one; the old room
    // is simply abandoned.
    if (is_early(block)) {
        // Early blocks are tiny and never grown; a copy of the room behind
        // the block is enough.
        void *moved = malloc(size);
        if (moved != nullptr) {
            // The block's own size is not stored, so the copy is bounded by the end of the area: a
            // block at offset 32 has 8160 bytes of room. Bytes past the block's own end may be
            // copied as well, which does no harm.
            const size_t room = static_cast<size_t>(early_heap + sizeof early_heap -
                                                    static_cast<unsigned char *>(block));
            memcpy(moved, block, size < room ? size : room);
        }
        return moved;
    }
    if (!resolve_allocator()) {
        // During the lookup a null block acts like malloc; another block cannot be resized yet,
        // and null leaves it valid for the caller.
        return block == nullptr ? early_alloc(size) : nullptr;
    }
    note_heap();
    return real.realloc(block, size);
}

void free(void *block) {
    // Leaves before counting, so freeing or deleting null adds nothing to heap_calls.
    if (block == nullptr || is_early(block)) {
        return;
    }
    note_heap();
    if (resolve_allocator()) {
        real.free(block);
    }
}

int posix_memalign(void **block, size_t alignment, size_t size) {
    if (!resolve_allocator()) {
        // posix_memalign reports failure through its return value, not through errno.
        return ENOMEM;
    }
    note_heap();
    return real.posix_memalign(block, alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    if (!resolve_allocator()) {
        // The static area guarantees only basic alignment, so aligned requests are refused until
        // the real allocator is known.
        return nullptr;
    }
    note_heap();
    return real.aligned_alloc(alignment, size);
}

void *memalign(size_t alignment, size_t size) {
    if (!resolve_allocator()) {
        return nullptr;
    }
    note_heap();
    return real.memalign(alignment, size);
}

void *valloc(size_t size) {
    if (!resolve_allocator()) {
        return nullptr;
    }
    note_heap();
    return real.valloc(size);
}

}  // extern "C"

// Every operator new and delete goes to the wrappers above, so that it counts
// once, whichever runtime would have served it.
namespace {

void *new_block(size_t size) {
    // malloc(0) may return null, which the check below would take for exhausted memory.
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        abort();  // the test programs are built without caring for bad_alloc
    }
    return p;
}

void *new_aligned_block(size_t size, std::align_val_t alignment) {
    // Size 0 becomes 1 for the same reason as in new_block.
    void *p = aligned_block(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) {
        abort();
    }
    return p;
}

}  // namespace

void *operator new(size_t size) {
    return new_block(size);
}
void *operator new[](size_t size) {
    return new_block(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    // The nothrow forms hand a null result to the caller instead of aborting.
    return malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return malloc(size ? size : 1);
}
void *operator new(size_t size, std::align_val_t alignment) {
    return new_aligned_block(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment) {
    return new_aligned_block(size, alignment);
}
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return aligned_block(static_cast<size_t>(alignment), size ? size : 1);
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return aligned_block(static_cast<size_t>(alignment), size ? size : 1);
}

void operator delete(void *p) noexcept {
    free(p);
}
void operator delete[](void *p) noexcept {
    free(p);
}
// The size is not needed, since the allocator finds it from the block.
void operator delete(void *p, size_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t) noexcept {
    free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    free(p);
}
// Aligned blocks come from posix_memalign, whose memory is given back with plain free, so the
// alignment can be ignored.
void operator delete(void *p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    free(p);
}

#endif  // !DRAVCTL_SANITIZER_HEAP
