// The Fourier-domain analysis and synthesis stages of the pyramid. Analysis takes one forward
// transform of the image, splits its spectrum by filter products and halvings, and takes one
// inverse transform per band; synthesis mirrors it. Halving and doubling apply no factor, so a
// band of scale s carries the gain 4^s that synthesis undoes.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "pyramid/fft.h"
#include "pyramid/internal.h"
#include "pyramid/steerable_pyramid.h"

namespace {

struct Size {
  size_t cols;
  size_t rows;
  size_t count() const { return cols * rows; }
};

Size entry_size(size_t** table, size_t entry) { return {table[entry][0], table[entry][1]}; }

size_t band_index(int s, int o, int Nor) { return 1 + static_cast<size_t>(s) * Nor + o; }

// Source index of output index k when a side of n samples is halved: the lowest quarter and the
// highest quarter of the frequencies (the highest being the negative ones) are kept.
size_t halved_source(size_t k, size_t n) { return k < n / 4 ? k : k + n / 2; }

// Keeps the frequencies -pi/2 <= f < pi/2 of a rows x cols spectrum, which become the whole grid
// of a rows/2 x cols/2 spectrum written to the start of the same array.
void halve(fftwf_complex* spectrum, Size from) {
  const Size to{from.cols / 2, from.rows / 2};
  const Spectrum kept(to.count());
  for (size_t k = 0; k < to.rows; ++k) {
    const fftwf_complex* sourceRow = spectrum + halved_source(k, from.rows) * from.cols;
    for (size_t j = 0; j < to.cols; ++j) {
      const fftwf_complex& source = sourceRow[halved_source(j, from.cols)];
      kept.get()[k * to.cols + j][0] = source[0];
      kept.get()[k * to.cols + j][1] = source[1];
    }
  }
  for (size_t k = 0; k < to.count(); ++k) {
    spectrum[k][0] = kept.get()[k][0];
    spectrum[k][1] = kept.get()[k][1];
  }
}

// Whether output index i of a side of n samples receives an input sample when a side of n/2 is
// doubled, and which one: the inverse of halved_source on the kept indices.
bool doubled_source(size_t i, size_t n, size_t& source) {
  if (i < n / 4) {
    source = i;
    return true;
  }
  if (i >= (3 * n) / 4) {
    source = i - n / 2;
    return true;
  }
  return false;
}

// Zero-pads a to.rows/2 x to.cols/2 spectrum to to.rows x to.cols. Both sides of `to` are even
// (checked on entry to the synthesis), so every source index stays inside the input.
void double_into(fftwf_complex* output, const fftwf_complex* input, Size to) {
  const size_t inputCols = to.cols / 2;
  for (size_t i = 0; i < to.rows; ++i) {
    size_t sourceRow = 0;
    const bool rowTaken = doubled_source(i, to.rows, sourceRow);
    for (size_t j = 0; j < to.cols; ++j) {
      size_t sourceCol = 0;
      fftwf_complex& out = output[i * to.cols + j];
      if (rowTaken && doubled_source(j, to.cols, sourceCol)) {
        out[0] = input[sourceRow * inputCols + sourceCol][0];
        out[1] = input[sourceRow * inputCols + sourceCol][1];
      } else {
        out[0] = 0.0f;
        out[1] = 0.0f;
      }
    }
  }
}

// Working memory the band transforms of one stage may hold at once: the number of transforms run
// side by side is limited so that their temporaries stay within it.
constexpr size_t kConcurrentBytes = size_t(768) << 20;

// Runs task(k) for k = 0 .. count-1, side by side on up to count threads when tasks of
// bytesPerTask working memory fit into kConcurrentBytes together; the first exception is
// rethrown after the join. The tasks are independent: which thread runs one changes nothing.
template <class Task>
void run_side_by_side(int count, size_t bytesPerTask, Task task) {
  const size_t fit = std::max<size_t>(1, kConcurrentBytes / std::max<size_t>(1, bytesPerTask));
  const int threads = static_cast<int>(std::min<size_t>({static_cast<size_t>(count), fit,
                                                          static_cast<size_t>(omp_get_max_threads())}));
  std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int k = 0; k < count; ++k) {
    try {
      task(k);
    } catch (...) {
#pragma omp critical(pyrclean_stage_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// A new malloc'd band holding the inverse transform of spectrum * filter at the given size.
float* filtered_band(const fftwf_complex* spectrum, const float* filter, Size size) {
  MallocFloats band(malloc_floats(size.count()));
  const Spectrum scratch(size.count());
  pointwise_complexfloat_multiplication(scratch.get(), spectrum, filter, size.count());
  do_ifft(scratch.get(), band.get(), size.cols, size.rows);
  return band.release();
}

// sum += term, element by element in float.
void add_into(fftwf_complex* sum, const fftwf_complex* term, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    sum[k][0] = sum[k][0] + term[k][0];
    sum[k][1] = sum[k][1] + term[k][1];
  }
}

// Working memory of one band transform: its spectrum and the FFT layer's temporary.
size_t transform_bytes(Size size) { return 2 * size.count() * sizeof(fftwf_complex); }

// sum += transform(band_o) * filter_o for o = Nor-1 down to 0, element by element in float in
// that order; the transforms run side by side in groups, each group added in order.
void add_scale_bands(fftwf_complex* sum, float** bands, float** bandFilters, int s, int Nor,
                     Size size) {
  const size_t fit = std::max<size_t>(1, kConcurrentBytes / transform_bytes(size));
  const int group = static_cast<int>(std::min<size_t>(static_cast<size_t>(Nor), fit));
  std::vector<std::unique_ptr<Spectrum>> spectra(group);
  for (int first = Nor - 1; first >= 0; first -= group) {
    const int count = std::min(group, first + 1);
    run_side_by_side(count, transform_bytes(size), [&](int g) {
      const size_t b = band_index(s, first - g, Nor);
      if (!spectra[g]) spectra[g] = std::make_unique<Spectrum>(size.count());
      do_fft(spectra[g]->get(), bands[b], size.cols, size.rows);
      pointwise_complexfloat_multiplication(spectra[g]->get(), spectra[g]->get(), bandFilters[b],
                                            size.count());
    });
    for (int g = 0; g < count; ++g) add_into(sum, spectra[g]->get(), size.count());
  }
}

}  // namespace

void analysisHb(float** bands, float* image, float** bandFilters, float** lowFilters,
                size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor,
                int Nsc) {
  require_counts("analysisHb", Nsc, Nor);
  const Size full{cols, rows};
  const size_t residual = band_index(Nsc, 0, Nor);
  MallocArrays out(residual + 1);
  const Spectrum lowpass(full.count());
  auto image_spectrum = std::make_unique<Spectrum>(full.count());
  do_fft(image_spectrum->get(), image, cols, rows);
  pointwise_complexfloat_multiplication(lowpass.get(), image_spectrum->get(), lowFilters[0],
                                        full.count());
  for (int s = 0; s < Nsc; ++s) {
    const Size scale = entry_size(lowSizes, s + 1);
    // The oriented bands of the scale, and at scale 0 also the high-pass residual (task Nor).
    const int tasks = s == 0 ? Nor + 1 : Nor;
    run_side_by_side(tasks, transform_bytes(scale), [&](int o) {
      if (o == Nor) {
        out[0] = filtered_band(image_spectrum->get(), bandFilters[0], full);
        return;
      }
      const size_t b = band_index(s, o, Nor);
      out[b] = filtered_band(lowpass.get(), bandFilters[b], entry_size(bandSizes, b));
    });
    image_spectrum.reset();
    pointwise_complexfloat_multiplication(lowpass.get(), lowpass.get(), lowFilters[s + 1],
                                          scale.count());
    if (s < Nsc - 1) halve(lowpass.get(), scale);
  }
  const Size coarsest = entry_size(bandSizes, residual);
  MallocFloats residualBand(malloc_floats(coarsest.count()));
  do_ifft(lowpass.get(), residualBand.get(), coarsest.cols, coarsest.rows);
  out[residual] = residualBand.release();
  out.hand_over(bands);
}

void synthesisHb(float* image, float** bands, float** bandFilters, float** lowFilters,
                 size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor,
                 int Nsc) {
  require_counts("synthesisHb", Nsc, Nor);
  require_even_splits("synthesisHb", rows, cols, Nsc);
  const Size full{cols, rows};
  const size_t residual = band_index(Nsc, 0, Nor);

  const Size coarsest = entry_size(bandSizes, residual);
  auto sum = std::make_unique<Spectrum>(coarsest.count());
  do_fft(sum->get(), bands[residual], coarsest.cols, coarsest.rows);
  pointwise_complexfloat_multiplication(sum->get(), sum->get(), bandFilters[residual],
                                        coarsest.count());
  add_scale_bands(sum->get(), bands, bandFilters, Nsc - 1, Nor, coarsest);
  for (int s = Nsc - 2; s >= 0; --s) {
    const Size scale = entry_size(lowSizes, s + 1);
    auto doubled = std::make_unique<Spectrum>(scale.count());
    double_into(doubled->get(), sum->get(), scale);
    sum = std::move(doubled);
    pointwise_complexfloat_multiplication(sum->get(), sum->get(), lowFilters[s + 1],
                                          scale.count());
    add_scale_bands(sum->get(), bands, bandFilters, s, Nor, scale);
  }
  pointwise_complexfloat_multiplication(sum->get(), sum->get(), lowFilters[0], full.count());
  {
    const Spectrum highpass(full.count());
    do_fft(highpass.get(), bands[0], cols, rows);
    pointwise_complexfloat_multiplication(highpass.get(), highpass.get(), bandFilters[0],
                                          full.count());
    add_into(sum->get(), highpass.get(), full.count());
  }
  do_ifft(sum->get(), image, cols, rows);
}
