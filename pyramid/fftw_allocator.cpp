// fftw_allocator.cpp - FFTW's internal allocation entry point replaced, for the programs and the
// Python module only (the pyrclean_fftw_allocator object library; see pyramid/fftw_memory.h).
#include "pyramid/fftw_memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include <fftw3.h>

// FFTW takes the memory for its plans and for the buffers some plans use while they execute
// through one internal entry point, fftwf_malloc_plain, released by fftwf_ifree and
// fftwf_ifree0, and asserts when it returns null. The program defines all three itself;
// libfftw3f calls them through its symbol table, so these definitions replace the library's.
// FFTW never sees a null pointer and no exception crosses its C frames: a refusal only marks the
// calling thread (mark_fftw_reserve_used), and FftwAllocationCheck throws from the FFT layer's
// own frame. The heap path takes no lock; the reserve path, taken only after the heap failed,
// takes g_mutex.

namespace {

// One block of reserved memory. base and size never change once the arena is published, so the
// release path can tell a reserve block from a heap block without a lock; used and live change
// under the lock only.
struct Arena {
  char* raw;  // as malloc gave it
  char* base;
  std::size_t size;
  std::size_t used;  // bytes handed out since the arena was last empty
  std::size_t live;  // blocks handed out and not yet released
};

constexpr std::size_t kAlignment = 64;
constexpr int kMaxArenas = 16;
constexpr std::size_t kFixedReserve = std::size_t(4) << 20;
constexpr std::size_t kReservePerLine = 128 * sizeof(fftwf_complex);

std::mutex g_mutex;
Arena g_arenas[kMaxArenas];
std::atomic<int> g_published{0};
std::atomic<std::size_t> g_capacity{0};

Arena* arena_of(const void* p) {
  const int count = g_published.load(std::memory_order_acquire);
  const char* c = static_cast<const char*>(p);
  for (int k = 0; k < count; ++k)
    if (c >= g_arenas[k].base && c < g_arenas[k].base + g_arenas[k].size) return &g_arenas[k];
  return nullptr;
}

// A block from the newest arena that has room; null when every arena is used up.
void* from_reserve(std::size_t n) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  const std::size_t rounded = (n + kAlignment - 1) / kAlignment * kAlignment;
  for (int k = g_published.load(std::memory_order_relaxed) - 1; k >= 0; --k) {
    Arena& arena = g_arenas[k];
    if (arena.size - arena.used < rounded) continue;
    void* p = arena.base + arena.used;
    arena.used += rounded;
    ++arena.live;
    return p;
  }
  return nullptr;
}

void release_to_reserve(Arena& arena) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (--arena.live == 0) arena.used = 0;
}

// The reserve for a size: kFixedReserve plus kReservePerLine per row and column, well above the
// peaks measured (docs/PERFORMANCE.md). At most kMaxArenas growths; past them the newest
// reserve stays.
void grow_reserve(std::size_t rows, std::size_t cols) {
  const std::size_t needed = kFixedReserve + (rows + cols) * kReservePerLine;
  if (needed <= g_capacity.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> lock(g_mutex);
  const int count = g_published.load(std::memory_order_relaxed);
  if (needed <= g_capacity.load(std::memory_order_relaxed) || count == kMaxArenas) return;
  // Reserved, not touched: the pages cost nothing until a failure uses them.
  char* raw = static_cast<char*>(std::malloc(needed + kAlignment));
  if (!raw) throw std::bad_alloc();
  const std::uintptr_t aligned =
      (reinterpret_cast<std::uintptr_t>(raw) + kAlignment - 1) / kAlignment * kAlignment;
  g_arenas[count] = Arena{raw, reinterpret_cast<char*>(aligned), needed, 0, 0};
  g_published.store(count + 1, std::memory_order_release);
  g_capacity.store(needed, std::memory_order_release);
}

// Installs grow_reserve before main, so that the FFT layer's fftw_reserve_for grows the reserve.
struct InstallReserve {
  InstallReserve() { pyrclean::install_fftw_reserve(&grow_reserve); }
} const g_install_reserve;

}  // namespace

// FFTW's internal allocation entry point and its release, replacing the library's own.
extern "C" {

void* fftwf_malloc_plain(std::size_t n) {
  void* p = fftwf_malloc(n == 0 ? 1 : n);
  if (p) return p;
  pyrclean::mark_fftw_reserve_used();
  p = from_reserve(n == 0 ? 1 : n);
  if (!p) std::abort();
  return p;
}

void fftwf_ifree(void* p) {
  if (Arena* arena = arena_of(p)) {
    release_to_reserve(*arena);
    return;
  }
  fftwf_free(p);
}

void fftwf_ifree0(void* p) {
  if (p) fftwf_ifree(p);
}

}  // extern "C"
