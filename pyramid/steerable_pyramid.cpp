// Building and reconstructing the pyramid: the checks of the Plane entry points and ownership of
// the size tables and filter set of a plane size.
#include "pyramid/steerable_pyramid.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pyramid/internal.h"

namespace pyrclean {

namespace {

// Checks planes and bands against a setup's sizes, then passes them to analyse or synthesise with
// a StageTables of borrowed pointers. The constructor that takes dimensions computes the size
// tables and filters once; a shared pointer to const keeps them, so builds and reconstructions
// only read them. The borrowed pointers hold only while some setup sharing those tables is alive,
// which the caller's setup reference provides for the length of a call.
size_t band_count(int Nsc, int Nor) { return static_cast<size_t>(Nsc) * Nor + 2; }

// Frees the filters of a set.
void free_all(std::vector<float*>& arrays) {
  for (float*& a : arrays) {
    std::free(a);
    a = nullptr;
  }
}

// Nsc, Nor >= 1 and sides >= 1 that split evenly at every scale; checked before anything is sized
// from them.
void require_parameters(const char* where, int Nsc, int Nor, int rows, int cols) {
  require_counts(where, Nsc, Nor);
  // Tested while still int: cast to size_t, a side of -8 would become a huge positive one.
  if (rows < 1 || cols < 1)
    throw std::invalid_argument(std::string(where) + ": plane sides must be at least 1, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  require_even_splits(where, static_cast<size_t>(rows), static_cast<size_t>(cols), Nsc);
}

void require_shape(const char* where, const std::string& what, const Plane& m, size_t rows,
                   size_t cols) {
  if (m.rows() != rows || m.cols() != cols)
    throw std::invalid_argument(std::string(where) + ": " + what + " must be " +
                                std::to_string(rows) + " x " + std::to_string(cols));
}

}  // namespace

StageTables stage_tables(const PyramidSetup& setup) {
  // Filled by position, cols before rows; both are size_t, so a swap would still compile. The
  // final null means no split, so the stages work on the classic Nsc*Nor + 2 bands.
  return {setup.band_filters(),
          setup.low_filters(),
          setup.band_sizes(),
          setup.low_sizes(),
          static_cast<size_t>(setup.cols),
          static_cast<size_t>(setup.rows),
          setup.Nor,
          setup.Nsc,
          setup.threads,
          nullptr};
}

// The size tables and the filter set of one setup, freed with the last setup that shares them.
struct PyramidSetup::Tables {
  Tables(int Nsc, int Nor, int rows, int cols, int threads) {
    const size_t J = band_count(Nsc, Nor);
    const size_t c = static_cast<size_t>(cols), r = static_cast<size_t>(rows);
    // The flat pair arrays get their final size before pointers into them are taken; a later
    // resize could leave those dangling. With Nsc = 2 and Nor = 4, J is 10, so bandPairs holds 20
    // values and lowPairs 6.
    bandPairs.resize(2 * J);
    lowPairs.resize(2 * (static_cast<size_t>(Nsc) + 1));
    bandSizes.resize(J);
    lowSizes.resize(static_cast<size_t>(Nsc) + 1);
    for (size_t b = 0; b < J; ++b) bandSizes[b] = &bandPairs[2 * b];
    for (size_t s = 0; s < lowSizes.size(); ++s) lowSizes[s] = &lowPairs[2 * s];
    size_filters(bandSizes.data(), lowSizes.data(), c, r, Nor, Nsc);
    // Null entries let the cleanup below run on a partly filled set, since free ignores null.
    bandFilters.assign(J, nullptr);
    lowFilters.assign(lowSizes.size(), nullptr);
    try {
      filter_set(bandFilters.data(), lowFilters.data(), bandSizes.data(), lowSizes.data(), c, r,
                 Nor, Nsc, threads);
    } catch (...) {
      // A constructor that throws never reaches its own destructor, so the filters made so far are
      // freed here.
      free_all(bandFilters);
      free_all(lowFilters);
      throw;
    }
  }
  ~Tables() {
    free_all(bandFilters);
    free_all(lowFilters);
  }
  // A copy would free the same filters twice, and its size pointers would still point into the
  // source's pairs.
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  std::vector<size_t> bandPairs, lowPairs;
  std::vector<size_t*> bandSizes, lowSizes;
  std::vector<float*> bandFilters, lowFilters;
};

PyramidSetup::PyramidSetup(int Nsc_, int Nor_, int rows_, int cols_, int threads_)
    : Nsc(Nsc_), Nor(Nor_), rows(rows_), cols(cols_),
      threads(threads_ > 0 ? threads_ : pyramid_threads()) {
  // Must come before Tables, which casts the counts to size_t and sizes its arrays from them.
  require_parameters("PyramidSetup", Nsc, Nor, rows, cols);
  tables_ = std::make_shared<const Tables>(Nsc, Nor, rows, cols, threads);
}

// Needs no new checks: the dimensions are those other was already validated with.
PyramidSetup::PyramidSetup(const PyramidSetup& other, int threads_)
    : Nsc(other.Nsc), Nor(other.Nor), rows(other.rows), cols(other.cols),
      threads(threads_ > 0 ? threads_ : pyramid_threads()), tables_(other.tables_) {}

size_t PyramidSetup::band_cols(size_t b) const { return tables_->bandSizes[b][0]; }
size_t PyramidSetup::band_rows(size_t b) const { return tables_->bandSizes[b][1]; }
// The cast drops only the constness of the pointer array; writing through it would alter the
// tables of every setup sharing them.
size_t** PyramidSetup::band_sizes() const { return const_cast<size_t**>(tables_->bandSizes.data()); }
size_t** PyramidSetup::low_sizes() const { return const_cast<size_t**>(tables_->lowSizes.data()); }
float** PyramidSetup::band_filters() const { return const_cast<float**>(tables_->bandFilters.data()); }
float** PyramidSetup::low_filters() const { return const_cast<float**>(tables_->lowFilters.data()); }

void buildFullSFpyr2(const Plane& plane, PlaneList& pyramid, const PyramidSetup& setup) {
  require_shape("buildFullSFpyr2", "the plane", plane, static_cast<size_t>(setup.rows),
                static_cast<size_t>(setup.cols));
  analyse(pyramid, plane, stage_tables(setup));
}

void reconFullSFpyr2(Plane& plane, PlaneList pyramid, const PyramidSetup& setup) {
  const char* const where = "reconFullSFpyr2";
  require_shape(where, "the plane", plane, static_cast<size_t>(setup.rows),
                static_cast<size_t>(setup.cols));
  const size_t J = band_count(setup.Nsc, setup.Nor);
  // Comes before the loop, which indexes pyramid up to J - 1.
  if (pyramid.size() != J)
    throw std::invalid_argument(std::string(where) + ": the pyramid must hold " +
                                std::to_string(J) + " bands, it holds " +
                                std::to_string(pyramid.size()));
  for (size_t b = 0; b < J; ++b)
    require_shape(where, "band " + std::to_string(b), pyramid[b], setup.band_rows(b),
                  setup.band_cols(b));
  // Moved, not copied, so that synthesise can release each band's memory once it is transformed.
  synthesise(plane, std::move(pyramid), stage_tables(setup));
}

}  // namespace pyrclean
