// Preloaded into a program under test (LD_PRELOAD): the allocation number FAIL_ALLOC_AT (1 = the
// first once main has been entered; static initialisation before it cannot report anything)
// fails as an exhausted heap fails, every other one goes to the C library. malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc
// all count; operator new reaches malloc. Two more variables change what counts and fails:
//   FAIL_ALLOC_MIN=BYTES  only allocations of at least BYTES count (and fail): the large ones
//                         fail, the small ones a message needs still succeed;
//   FAIL_ALLOC_ALL=1      every counted allocation from the FAIL_ALLOC_AT-th on fails: the heap
//                         stays exhausted.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

static long fail_at = 0;
static size_t fail_min = 0;
static int fail_all = 0;
static atomic_long calls = 0;

typedef int (*main_function)(int, char**, char**);
static main_function program_main;

// Counting starts when main is entered: the C library's start-up is wrapped to arm it first.
static int armed_main(int argc, char** argv, char** envp) {
  const char* text = getenv("FAIL_ALLOC_AT");
  const char* min = getenv("FAIL_ALLOC_MIN");
  const char* all = getenv("FAIL_ALLOC_ALL");
  fail_min = min ? (size_t)atol(min) : 0;
  fail_all = all && atoi(all) == 1;
  fail_at = text ? atol(text) : 0;
  return program_main(argc, argv, envp);
}

typedef int (*start_function)(main_function, int, char**, void (*)(void), void (*)(void),
                              void (*)(void), void*);
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  program_main = main;
  const start_function start = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
  return start(armed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

// Whether an allocation of `bytes` fails.
static int refuse(size_t bytes) {
  if (fail_at <= 0 || bytes < fail_min) return 0;
  const long call = atomic_fetch_add(&calls, 1) + 1;
  if (call != fail_at && !(fail_all && call > fail_at)) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t n) { return refuse(n) ? NULL : __libc_malloc(n); }
void* calloc(size_t k, size_t n) { return refuse(k * n) ? NULL : __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { return refuse(n) ? NULL : __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { return refuse(n) ? NULL : __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return refuse(n) ? NULL : __libc_memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
  if (refuse(n)) return ENOMEM;
  *p = __libc_memalign(a, n);
  return *p ? 0 : ENOMEM;
}
