// internal.h - what the pyramid's sources share (internal to pyramid/): owners of malloc'd filter
// memory, argument checks, the thread bounds of the band transforms, the angular filter that the
// filter set and the high-pass split sample, and the stages of the builds and reconstructions.
//
// The pyramid schedules its independent pieces of work (filter rows, band transforms) with
// run_tasks of plane/tasks.h, on plain threads that end with the call: the stages alternate
// threaded parts with serial ones (a full-size transform, the sums in order), and threads that
// block in a join take no processor time.
#ifndef PYRCLEAN_PYRAMID_INTERNAL_H
#define PYRCLEAN_PYRAMID_INTERNAL_H

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "plane/plane.h"
#include "plane/tasks.h"
#include "pyramid/transform_buffer.h"

namespace pyrclean {

struct PyramidSetup;

// n floats from malloc. Throws: std::bad_alloc instead of returning null.
float* malloc_floats(size_t n);

// One malloc'd float array, freed with free.
struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using MallocFloats = std::unique_ptr<float[], FreeDeleter>;

// Checks that throw std::invalid_argument with a message naming `where`: Nor >= 1; Nsc >= 1
// and Nor >= 1; rows, cols >= 1 and divisible by 2^Nsc.
void require_orientations(const char* where, int Nor);
void require_counts(const char* where, int Nsc, int Nor);
void require_even_splits(const char* where, size_t rows, size_t cols, int Nsc);

// A fixed number of malloc'd float arrays (a filter set), all freed on destruction unless handed
// over to the caller's slots first, so nothing leaks when a fill fails half-way.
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

// The threads the pyramid may use when a call names none: omp_get_max_threads(), so
// OMP_NUM_THREADS and omp_set_num_threads bound these threads too.
int pyramid_threads();

// Threads for count independent transforms of which the largest holds bytesPerTask of working
// memory: at most `threads` (at least 1), at most count, and no more than fit in the budget the
// transforms of one step may hold at once.
int side_by_side_threads(int count, size_t bytesPerTask, int threads);

// Working memory of one band transform of `samples` complex samples while it runs, at most: the
// spectrum it fills and the FFT layer's temporaries (a filtered inverse holds only the latter).
size_t transform_bytes(size_t samples);

// The size tables and filter set of one pyramid as the stages read them, and the threads the
// stages may use.
struct StageTables {
  float** bandFilters;
  float** lowFilters;
  size_t** bandSizes;
  size_t** lowSizes;
  size_t cols, rows;
  int Nor, Nsc;
  int threads;  // at most this many threads run transforms side by side
  // The high-pass split's filters G_o (highpass_split.h), or null: with them the stages build
  // and take the oriented high-pass layout instead of the classic one.
  const std::vector<std::vector<float>>* split;
};

// The tables of a setup, without the split. Defined with PyramidSetup.
StageTables stage_tables(const PyramidSetup& setup);

// The angular filter of one orientation out of Nor at the frequency (fx, fy), |f| = d: with
// u = cos(phi - theta), phi the direction of f (0 at the zero frequency), formed without any
// angle as (fx*cos(theta) + fy*sin(theta)) / d in double and rounded to float, it is
// alpha * u^(Nor-1) on the half-plane u >= 0 and h times that on u < 0 (on the dividing line
// u = 0 the filter is 0, or alpha with one orientation). theta = orientation*pi/Nor.
struct Angular {
  Angular(int orientation, int Nor_);

  float operator()(float fx, float fy, double d) const {
    const double cosine = d > 0.0 ? (fx * cosTheta + fy * sinTheta) / d : cosTheta;
    const float u = static_cast<float>(cosine);
    float g = 1.0f;
    for (int k = 1; k < Nor; ++k) g *= u;
    const float nearSide = u >= 0.0f ? 1.0f : 0.0f;
    const float farSide = u < 0.0f ? 1.0f : 0.0f;
    return alpha * g * nearSide + h * alpha * g * farSide;
  }

  int Nor;
  float alpha;
  double cosTheta, sinTheta;
  float h;
};

// The Nor orientations 0 .. Nor-1 of Angular.
std::vector<Angular> angular_set(int Nor);

// Row j of every filter of an angular set on a rows x cols grid: out[o*cols + i] = element (j, i)
// of steerable_filters(cols, rows, o, Nor), the distance of each frequency taken once for all o.
void angular_rows(const std::vector<Angular>& angular, size_t cols, size_t rows, size_t j,
                  float* out);

// Fills the slots of the filter set of steerable_pyramid.h (J band filters, Nsc + 1 low
// filters) sampled on at most `threads` threads; stores nothing when it throws.
// Throws: std::invalid_argument as require_counts and require_even_splits; std::bad_alloc.
void filter_set(float** bandFilters, float** lowFilters, size_t** bandSizes, size_t** lowSizes,
                size_t cols, size_t rows, int Nor, int Nsc, int threads);

// Replaces pyramid by the J bands of image (rows x cols), in the oriented high-pass layout when
// t.split is set: the oriented bands are then cut from the image spectrum's product with H0 and
// the high-pass residual is never formed. Throws as buildFullSFpyr2.
void analyse(PlaneList& pyramid, const Plane& image, const StageTables& t);

// Writes the reconstruction into image (already rows x cols) from pyramid (every band its size;
// consumed band by band), in the oriented high-pass layout when t.split is set: the spectra of
// the oriented bands times their G_o are then summed into the high-pass residual's spectrum.
// Throws as reconFullSFpyr2.
void synthesise(Plane& image, PlaneList pyramid, const StageTables& t);

}  // namespace pyrclean

#endif
