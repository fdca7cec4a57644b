// The oriented split of the high-pass residual: the symmetrised angular filters, split and merge
// by products in the Fourier domain, and the conversions between the two pyramid layouts.
#include "pyramid/highpass_split.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "pyramid/fft.h"
#include "pyramid/internal.h"
#include "pyramid/steerable_pyramid.h"

namespace pyrclean {

namespace {

std::string shape_text(size_t rows, size_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// The plane is rows x cols.
void require_shape(const char* where, const std::string& what, const Plane& m, size_t rows,
                   size_t cols) {
  if (m.rows() != rows || m.cols() != cols)
    throw std::invalid_argument(std::string(where) + ": " + what + " must be " +
                                shape_text(rows, cols) + " like the filters");
}

// A filter set as highpass_split_filters makes it (a default-constructed one is refused).
void require_filters(const char* where, const HighpassSplitFilters& filters) {
  require_orientations(where, filters.Nor);
  bool fits = filters.rows >= 1 && filters.cols >= 1 &&
              filters.G && filters.G->size() == static_cast<size_t>(filters.Nor);
  for (size_t o = 0; fits && o < filters.G->size(); ++o)
    fits = (*filters.G)[o].size() == filters.rows * filters.cols;
  if (!fits) throw std::invalid_argument(std::string(where) + ": not a filter set of the split");
}

void require_filter_shape(const char* where, const std::string& what, const Plane& m,
                          const HighpassSplitFilters& filters) {
  require_shape(where, what, m, filters.rows, filters.cols);
}

// A valid filter set and a band count of the layout for some Nsc >= 1: J = Nsc*Nor + 2 in the
// classic layout, J = (Nsc + 1)*Nor + 1 in the oriented one.
void require_layout(const char* where, size_t J, const HighpassSplitFilters& filters,
                    bool orientedLayout) {
  require_filters(where, filters);
  const size_t n = static_cast<size_t>(filters.Nor);
  const size_t extra = orientedLayout ? n + 1 : 2;
  if (J < n + extra || (J - extra) % n != 0)
    throw std::invalid_argument(std::string(where) + ": " + std::to_string(J) +
                                " bands do not form the " +
                                (orientedLayout ? "oriented high-pass" : "classic") +
                                " layout of " + std::to_string(filters.Nor) + " orientations");
}

// The thread bound of a filter set's transforms.
int split_threads(const HighpassSplitFilters& filters) {
  return filters.threads > 0 ? filters.threads : pyramid_threads();
}

// highpass = sum over o of real(ifft(FFT(bands[o]) * G_o)), o in increasing order, in float.
// The bands are consumed: the filtered transforms run side by side, each writing its term over
// its band, and the sum takes each term in its turn as it arrives and releases it.
void merge_bands(const char* where, Plane* bands, const HighpassSplitFilters& filters,
                 Plane& highpass) {
  require_filters(where, filters);
  const size_t n = filters.G->size();
  for (size_t o = 0; o < n; ++o)
    require_filter_shape(where, "band " + std::to_string(o), bands[o], filters);
  const size_t R = filters.rows, C = filters.cols;
  Plane sum = Plane(R, C);
  const int count = static_cast<int>(n);
  run_tasks(
      count, side_by_side_threads(count, transform_bytes(R * C), split_threads(filters)),
      [&](int k) {
        const Spectrum spectrum(R * C);
        do_fft(spectrum.get(), bands[k]);
        do_ifft_filtered(spectrum.get(), (*filters.G)[static_cast<size_t>(k)].data(), bands[k]);
      },
      [&](int k) {
        const Plane& term = bands[k];
        for (size_t y = 0; y < R; ++y)
          for (size_t x = 0; x < C; ++x) sum(y, x) += term(y, x);
        bands[k] = Plane();
      });
  highpass = std::move(sum);
}

}  // namespace

HighpassSplitFilters highpass_split_filters(int Nor, int rows, int cols, int threads) {
  require_orientations("highpass_split_filters", Nor);
  if (rows < 1 || cols < 1)
    throw std::invalid_argument("highpass_split_filters: plane sides must be at least 1, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  HighpassSplitFilters filters;
  filters.Nor = Nor;
  filters.rows = static_cast<size_t>(rows);
  filters.cols = static_cast<size_t>(cols);
  filters.threads = threads;
  const size_t R = filters.rows, C = filters.cols, n = static_cast<size_t>(Nor);
  auto sampled = std::make_shared<std::vector<std::vector<float>>>(n, std::vector<float>(R * C));
  const std::vector<Angular> angular = angular_set(Nor);
  // Rows j and j' = (R - j) mod R of every G_o are made of the same two rows of the A_o: each
  // pair is sampled once, for all orientations.
  const int pairs = static_cast<int>(R / 2 + 1);
  run_tasks(pairs, threads > 0 ? threads : pyramid_threads(), [&](int k) {
    const size_t j = static_cast<size_t>(k), jm = (R - j) % R;
    std::vector<float> rowJ(n * C), rowJm(n * C);
    angular_rows(angular, C, R, j, rowJ.data());
    angular_rows(angular, C, R, jm, rowJm.data());
    // A row of G_o from the row of A_o at the same place and the mirrored one.
    const auto fill = [C](float* to, const float* from, const float* mirror) {
      for (size_t i = 0; i < C; ++i) {
        const double a = from[i];
        const double b = mirror[(C - i) % C];
        to[i] = static_cast<float>(std::sqrt((a * a + b * b) / 2.0));
      }
    };
    for (size_t o = 0; o < n; ++o) {
      float* const G = (*sampled)[o].data();
      fill(G + j * C, &rowJ[o * C], &rowJm[o * C]);
      fill(G + jm * C, &rowJm[o * C], &rowJ[o * C]);
    }
  });
  filters.G = std::move(sampled);
  return filters;
}

void split_highpass(const Plane& highpass, const HighpassSplitFilters& filters,
                    PlaneList& oriented) {
  require_filters("split_highpass", filters);
  require_filter_shape("split_highpass", "the high-pass plane", highpass, filters);
  const size_t n = filters.rows * filters.cols;
  const Spectrum spectrum(n);
  do_fft(spectrum.get(), highpass);
  PlaneList bands(filters.G->size());
  for (Plane& band : bands) band = Plane(filters.rows, filters.cols);
  const int count = static_cast<int>(bands.size());
  run_tasks(count, side_by_side_threads(count, transform_bytes(n), split_threads(filters)), [&](int k) {
    const size_t o = static_cast<size_t>(k);
    do_ifft_filtered(spectrum.get(), (*filters.G)[o].data(), bands[o]);
  });
  oriented = std::move(bands);
}

void merge_highpass(const PlaneList& oriented, const HighpassSplitFilters& filters,
                    Plane& highpass) {
  if (oriented.size() != filters.G->size())
    throw std::invalid_argument("merge_highpass: " + std::to_string(oriented.size()) +
                                " bands for " + std::to_string(filters.G->size()) +
                                " orientations");
  PlaneList bands = oriented;
  merge_bands("merge_highpass", bands.data(), filters, highpass);
}

void to_oriented_highpass_layout(PlaneList& pyramid, const HighpassSplitFilters& filters) {
  require_layout("to_oriented_highpass_layout", pyramid.size(), filters, false);
  PlaneList layout;
  split_highpass(pyramid[0], filters, layout);
  for (size_t b = 1; b < pyramid.size(); ++b) layout.push_back(std::move(pyramid[b]));
  pyramid = std::move(layout);
}

void to_classic_layout(PlaneList& pyramid, const HighpassSplitFilters& filters) {
  require_layout("to_classic_layout", pyramid.size(), filters, true);
  const size_t n = static_cast<size_t>(filters.Nor);
  PlaneList layout(1);
  merge_bands("to_classic_layout", pyramid.data(), filters, layout[0]);
  for (size_t b = n; b < pyramid.size(); ++b) layout.push_back(std::move(pyramid[b]));
  pyramid = std::move(layout);
}

namespace {

// The stage tables of setup with the split's filters, once the filters are checked to fit it.
StageTables oriented_tables(const char* where, const PyramidSetup& setup,
                            const HighpassSplitFilters& filters) {
  require_filters(where, filters);
  if (filters.Nor != setup.Nor || filters.rows != static_cast<size_t>(setup.rows) ||
      filters.cols != static_cast<size_t>(setup.cols))
    throw std::invalid_argument(std::string(where) + ": the split's filters (" +
                                std::to_string(filters.Nor) + " orientations, " +
                                shape_text(filters.rows, filters.cols) +
                                ") do not fit the pyramid's setup");
  StageTables t = stage_tables(setup);
  t.split = filters.G.get();
  return t;
}

}  // namespace

void build_oriented_pyramid(const Plane& plane, PlaneList& pyramid, const PyramidSetup& setup,
                            const HighpassSplitFilters& filters) {
  const char* const where = "build_oriented_pyramid";
  const StageTables t = oriented_tables(where, setup, filters);
  require_filter_shape(where, "the plane", plane, filters);
  analyse(pyramid, plane, t);
}

void recon_oriented_pyramid(Plane& plane, PlaneList pyramid, const PyramidSetup& setup,
                            const HighpassSplitFilters& filters) {
  const char* const where = "recon_oriented_pyramid";
  const StageTables t = oriented_tables(where, setup, filters);
  require_filter_shape(where, "the plane", plane, filters);
  require_layout(where, pyramid.size(), filters, true);
  const size_t n = static_cast<size_t>(filters.Nor);
  const size_t J = static_cast<size_t>(setup.Nsc + 1) * n + 1;
  if (pyramid.size() != J)
    throw std::invalid_argument(std::string(where) + ": the pyramid must hold " +
                                std::to_string(J) + " bands, it holds " +
                                std::to_string(pyramid.size()));
  for (size_t b = 0; b < J; ++b) {
    const size_t classic = b < n ? 0 : b - n + 1;
    require_shape(where, "band " + std::to_string(b), pyramid[b], setup.band_rows(classic),
                  setup.band_cols(classic));
  }
  synthesise(plane, std::move(pyramid), t);
}

OrientedParent oriented_layout_parent(int band, int Nsc, int Nor) {
  if (Nsc < 1 || Nor < 1 || band < 0 || band >= Nsc * Nor) return {-1, false};
  return {band + Nor, band >= Nor};
}

}  // namespace pyrclean
