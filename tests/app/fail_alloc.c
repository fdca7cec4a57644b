// Preloaded into a program under test (LD_PRELOAD): the allocation number FAIL_ALLOC_AT (1 = the
// first after the program's libraries are loaded) fails as an exhausted heap fails, every other
// one goes to the C library. malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc
// all count; operator new reaches malloc.
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

static long fail_at = 0;
static atomic_long calls = 0;

__attribute__((constructor)) static void read_setting(void) {
  const char* text = getenv("FAIL_ALLOC_AT");
  fail_at = text ? atol(text) : 0;
}

static int refuse(void) {
  if (fail_at <= 0 || atomic_fetch_add(&calls, 1) + 1 != fail_at) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t n) { return refuse() ? NULL : __libc_malloc(n); }
void* calloc(size_t k, size_t n) { return refuse() ? NULL : __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { return refuse() ? NULL : __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { return refuse() ? NULL : __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return refuse() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
  if (refuse()) return ENOMEM;
  *p = __libc_memalign(a, n);
  return *p ? 0 : ENOMEM;
}
