// internal.h - working memory owners and argument checks shared by the pyramid's sources
// (internal to pyramid/).
//
// The pyramid's interfaces pass malloc'd float arrays and FFTW-aligned spectra as raw pointers.
// These owners hold such memory while it is being filled, so that nothing leaks when an
// allocation or a plan fails half-way through a call:
//   malloc_floats(n)  n floats from malloc; throws std::bad_alloc instead of returning null.
//   MallocFloats      one malloc'd float array, freed with free.
//   MallocArrays      a fixed number of malloc'd float arrays (a filter set, a set of bands), all
//                     freed on destruction unless handed over to the caller's slots first.
//   Spectrum          n complex samples, 64-byte aligned (as fftwf_malloc aligns, so FFTW plans
//                     take them): from the heap below 2 MiB, above that a mapping of its own in
//                     huge pages where the system gives them, returned to the system when
//                     released; throws std::bad_alloc when the allocation fails.
// Single owner each, not copyable. Plain memory, no shared state: usable from any thread.
//
// The stages of the pyramid on Planes (stages.cpp), the work behind the builds and
// reconstructions of steerable_pyramid.h:
//   StageTables                the size tables and filter set of one pyramid, as the building
//                              blocks take them (read only), and the threads the stages may use.
//   analyse(pyramid, image, t) replaces pyramid by the J bands of image (rows x cols).
//   synthesise(image, pyramid, t)
//                              writes the reconstruction into image (already rows x cols) from
//                              pyramid (every band its size; consumed band by band).
//   Both run their band transforms side by side (run_tasks, the largest bands first, no more at
//   once than a fixed working-memory budget allows) and give the same floats whatever the thread
//   count. Failures as in steerable_pyramid.h.
//
// Scheduling of independent pieces of work (filter rows, band transforms) on plain threads. The
// idle threads of an OpenMP parallel region keep spinning for a while after it ends, and the
// pyramid's stages alternate threaded parts with serial ones (a full-size transform, the sums in
// order); threads that block in a join or a condition variable take no processor time.
//   pyramid_threads()   threads the pyramid may use: the OpenMP runtime's omp_get_max_threads(),
//                       so OMP_NUM_THREADS and omp_set_num_threads limit these threads too.
//   run_tasks(count, threads, task)
//                       task(k) for k = 0 .. count-1, handed out one at a time in increasing
//                       order to at most `threads` threads, the calling thread being one of them
//                       (fewer when the system refuses a thread). After the first exception no
//                       further task starts; it is rethrown on the calling thread once every
//                       thread has finished.
//   run_tasks(count, threads, task, inOrder)
//                       the same, and inOrder(k) after task(k), on the thread that ran task(k),
//                       one call at a time in increasing k: the tasks overlap, the in-order steps
//                       form one sequence.
//   side_by_side_threads(count, bytesPerTask, threads)
//                       threads for count independent transforms of which the largest holds
//                       bytesPerTask of working memory while it runs: at most `threads` (at
//                       least 1), at most count, and no more than fit in the working-memory
//                       budget of 768 MiB that the transforms of one step may hold at once.
//
// Band transforms shared by the stages and the high-pass split:
//   transform_bytes(samples)      working memory of one filtered transform of `samples` complex
//                                 samples while it runs: the spectrum it fills and the FFT layer's
//                                 temporary.
//   filtered_band(band, spectrum, filter)
//                                 band (already of its size, n = rows x cols samples) = real parts
//                                 of the inverse transform of the n-sample product
//                                 spectrum * filter (pointwise_complexfloat_multiplication, do_ifft).
//
// filter_set(..., threads) is filters() of steerable_pyramid.h sampled on at most `threads`
// threads (filters() itself takes pyramid_threads()).
//
// Checks, each throwing std::invalid_argument with a message that names the calling function:
//   require_orientations(where, Nor)         Nor >= 1.
//   require_counts(where, Nsc, Nor)          Nsc >= 1 and Nor >= 1.
//   require_even_splits(where, rows, cols, Nsc)
//                                            rows, cols >= 1 and divisible by 2^Nsc.
#ifndef PYRCLEAN_PYRAMID_INTERNAL_H
#define PYRCLEAN_PYRAMID_INTERNAL_H

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "plane/plane.h"

float* malloc_floats(size_t n);

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using MallocFloats = std::unique_ptr<float[], FreeDeleter>;

void require_orientations(const char* where, int Nor);
void require_counts(const char* where, int Nsc, int Nor);
void require_even_splits(const char* where, size_t rows, size_t cols, int Nsc);

class MallocArrays {
 public:
  explicit MallocArrays(size_t count) : slots_(count, nullptr) {}
  ~MallocArrays();
  MallocArrays(const MallocArrays&) = delete;
  MallocArrays& operator=(const MallocArrays&) = delete;

  float** data() { return slots_.data(); }
  float*& operator[](size_t i) { return slots_[i]; }
  // Moves every array into destination[0 .. count-1]; the caller frees them from then on.
  void hand_over(float** destination);

 private:
  std::vector<float*> slots_;
};

class Spectrum {
 public:
  explicit Spectrum(size_t n);
  ~Spectrum();
  Spectrum(const Spectrum&) = delete;
  Spectrum& operator=(const Spectrum&) = delete;

  fftwf_complex* get() const { return samples_; }

 private:
  fftwf_complex* samples_ = nullptr;
  size_t mapped_ = 0;  // bytes of its own mapping, 0 for heap memory
};

int pyramid_threads();
void run_tasks(int count, int threads, const std::function<void(int)>& task);
void run_tasks(int count, int threads, const std::function<void(int)>& task,
               const std::function<void(int)>& inOrder);
int side_by_side_threads(int count, size_t bytesPerTask, int threads);

size_t transform_bytes(size_t samples);
void filtered_band(Plane& band, const fftwf_complex* spectrum, const float* filter);

struct StageTables {
  float** bandFilters;
  float** lowFilters;
  size_t** bandSizes;
  size_t** lowSizes;
  size_t cols, rows;
  int Nor, Nsc;
  int threads;  // at most this many threads run transforms side by side
};

void filter_set(float** bandFilters, float** lowFilters, size_t** bandSizes, size_t** lowSizes,
                size_t cols, size_t rows, int Nor, int Nsc, int threads);
void analyse(PlaneList& pyramid, const Plane& image, const StageTables& t);
void synthesise(Plane& image, PlaneList pyramid, const StageTables& t);

#endif
