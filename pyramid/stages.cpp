// The Fourier-domain analysis and synthesis stages of the pyramid. Analysis takes one forward
// transform of the image, splits its spectrum by filter products and halvings, and takes one
// inverse transform per band; synthesis mirrors it. Halving and doubling apply no factor, so a
// band of scale s carries the gain 4^s that synthesis undoes.
//
// What is computed is fixed per band: its filter product and its transform, plus, in synthesis,
// the order in which the band terms are added. How it is scheduled: the band transforms of a
// stage are independent and run side by side, the largest first, as many at once as the working
// memory budget allows; the additions of synthesis run in their fixed order as the terms arrive.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "pyramid/fft.h"
#include "pyramid/internal.h"
#include "pyramid/steerable_pyramid.h"

namespace pyrclean {

namespace {

struct Size {
  size_t cols;
  size_t rows;
  size_t count() const { return cols * rows; }
};

Size entry_size(size_t** table, size_t entry) { return {table[entry][0], table[entry][1]}; }

size_t band_index(int s, int o, int Nor) { return 1 + static_cast<size_t>(s) * Nor + o; }

// The loops over samples here are element by element (no sums across samples), so the vector
// lanes omp simd asks for give the bits of the scalar code.

// Source index of output index k when a side of n samples is halved: the lowest quarter and the
// highest quarter of the frequencies (the highest being the negative ones) are kept.
size_t halved_source(size_t k, size_t n) { return k < n / 4 ? k : k + n / 2; }

// output = the frequencies -pi/2 <= f < pi/2 of input * filter (a from.rows x from.cols
// spectrum), which become the whole grid of a from.rows/2 x from.cols/2 spectrum. Each kept
// sample is the product the full-size multiplication would give it.
void halve_filtered(fftwf_complex* output, const fftwf_complex* input, const float* filter,
                    Size from) {
  const Size to{from.cols / 2, from.rows / 2};
  for (size_t k = 0; k < to.rows; ++k) {
    const size_t sourceRow = halved_source(k, from.rows) * from.cols;
#pragma omp simd
    for (size_t j = 0; j < to.cols; ++j) {
      const size_t source = sourceRow + halved_source(j, from.cols);
      output[k * to.cols + j][0] = input[source][0] * filter[source];
      output[k * to.cols + j][1] = input[source][1] * filter[source];
    }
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

// output = D * filter + term, D the to.rows/2 x to.cols/2 spectrum input zero-padded to
// to.rows x to.cols (the padding's products 0 * filter taken as they are), in one pass, rounded
// as the padding, the product and the addition one after the other would round it. Both sides of
// `to` are even (checked on entry to the synthesis), so every source index stays inside the input.
void double_filtered_add(fftwf_complex* output, const fftwf_complex* input, const float* filter,
                         const fftwf_complex* term, Size to) {
  const size_t inputCols = to.cols / 2, low = to.cols / 4, high = (3 * to.cols) / 4;
  for (size_t i = 0; i < to.rows; ++i) {
    size_t sourceRow = 0;
    const bool rowTaken = doubled_source(i, to.rows, sourceRow);
    const fftwf_complex* from = input + sourceRow * inputCols;
    const size_t row = i * to.cols;
    const auto put = [&](size_t j, float re, float im) {
      output[row + j][0] = re * filter[row + j] + term[row + j][0];
      output[row + j][1] = im * filter[row + j] + term[row + j][1];
    };
    const size_t zerosFrom = rowTaken ? low : 0, zerosTo = rowTaken ? high : to.cols;
#pragma omp simd
    for (size_t j = 0; j < zerosFrom; ++j) put(j, from[j][0], from[j][1]);
#pragma omp simd
    for (size_t j = zerosFrom; j < zerosTo; ++j) put(j, 0.0f, 0.0f);
#pragma omp simd
    for (size_t j = zerosTo; j < to.cols; ++j) put(j, from[j - to.cols / 2][0], from[j - to.cols / 2][1]);
  }
}

// sum = sum * filter + term(k), element by element in float, the product rounded before the sum;
// term(k, p) is part p (0 real, 1 imaginary) of the term's sample k.
template <class Term>
void filtered_add(fftwf_complex* sum, const float* filter, const Term& term, size_t n) {
#pragma omp simd
  for (size_t k = 0; k < n; ++k) {
    sum[k][0] = sum[k][0] * filter[k] + term(k, 0);
    sum[k][1] = sum[k][1] * filter[k] + term(k, 1);
  }
}

// sum += term, element by element in float.
void add_into(fftwf_complex* sum, const fftwf_complex* term, size_t n) {
#pragma omp simd
  for (size_t k = 0; k < n; ++k) {
    sum[k][0] = sum[k][0] + term[k][0];
    sum[k][1] = sum[k][1] + term[k][1];
  }
}

// Working memory of one band transform: the spectrum it fills and the FFT layer's temporary.
Plane shaped(Size size) { return Plane(size.rows, size.cols); }

}  // namespace

void analyse(PlaneList& pyramid, const Plane& image, const StageTables& t) {
  require_counts("buildFullSFpyr2", t.Nsc, t.Nor);
  const Size full{t.cols, t.rows};
  const int Nsc = t.Nsc, Nor = t.Nor;
  const size_t residual = band_index(Nsc, 0, Nor);
  // With the split, the first `oriented` outputs are the oriented high-pass bands and classic
  // band b (b >= 1) is output b + oriented - 1; without it the outputs are the classic bands.
  const size_t oriented = t.split ? static_cast<size_t>(Nor) : 0;
  const size_t first = t.split ? oriented : 1;  // the output of classic band 1
  const size_t outputs = first + residual;

  auto spectrum = std::make_unique<Spectrum>(full.count());
  do_fft(spectrum->get(), image);
  // The low-pass chain: lowpass[s] is the spectrum the bands of scale s are cut from, the
  // spectrum times L0 at scale 0, then halved after its L1 product from scale to scale.
  std::vector<std::unique_ptr<Spectrum>> lowpass(static_cast<size_t>(Nsc));
  lowpass[0] = std::make_unique<Spectrum>(full.count());
  pointwise_complexfloat_multiplication(lowpass[0]->get(), spectrum->get(), t.lowFilters[0],
                                        full.count());
  for (int s = 1; s < Nsc; ++s) {
    lowpass[s] = std::make_unique<Spectrum>(entry_size(t.lowSizes, s + 1).count());
    halve_filtered(lowpass[s]->get(), lowpass[s - 1]->get(), t.lowFilters[s],
                   entry_size(t.lowSizes, s));
  }

  // Tasks, largest first: the outputs in order, so the readers of the image spectrum (the
  // high-pass residual, or the oriented bands cut from its product with H0) come first; the last
  // of them to finish releases it. The bands are allocated here, on the calling thread, so that
  // they come from its heap arena and not from those of the short-lived threads.
  PlaneList bands(outputs);
  for (size_t k = 0; k < outputs; ++k)
    bands[k] = shaped(entry_size(t.bandSizes, k < first ? 0 : k - first + 1));
  std::atomic<size_t> spectrumReaders{std::max<size_t>(oriented, 1)};
  const int count = static_cast<int>(outputs);
  const int threads = side_by_side_threads(count, transform_bytes(full.count()), t.threads);
  run_tasks(count, threads, [&](int k) {
    const size_t out = static_cast<size_t>(k);
    if (out < first) {
      if (t.split)
        do_ifft_filtered(spectrum->get(), t.bandFilters[0], (*t.split)[out].data(), bands[out]);
      else
        do_ifft_filtered(spectrum->get(), t.bandFilters[0], bands[out]);
      if (--spectrumReaders == 0) spectrum.reset();
      return;
    }
    const size_t b = out - first + 1;
    if (b == residual) {
      do_ifft_filtered(lowpass[Nsc - 1]->get(), t.lowFilters[Nsc], bands[out]);
    } else {
      const size_t s = (b - 1) / static_cast<size_t>(Nor);
      do_ifft_filtered(lowpass[s]->get(), t.bandFilters[b], bands[out]);
    }
  });
  pyramid = std::move(bands);
}

void synthesise(Plane& image, PlaneList pyramid, const StageTables& t) {
  require_counts("reconFullSFpyr2", t.Nsc, t.Nor);
  require_even_splits("reconFullSFpyr2", t.rows, t.cols, t.Nsc);
  const Size full{t.cols, t.rows};
  const int Nsc = t.Nsc, Nor = t.Nor;
  const size_t residual = band_index(Nsc, 0, Nor);
  // The input of classic band b >= 1; with the split the high-pass residual is the oriented
  // inputs 0 .. Nor-1.
  const size_t oriented = t.split ? static_cast<size_t>(Nor) : 0;
  const size_t first = t.split ? oriented : 1;
  const auto input_of = [&](size_t b) { return b - 1 + first; };

  // Terms in the order of the sum: the low-pass residual, the bands of the coarsest scale to
  // the finest, orientations from Nor-1 down to 0 within a scale, the high-pass residual last.
  // With the split the high-pass residual's spectrum is the sum, in the order of o, of the
  // oriented bands' spectra times G_o (one term each), as the merge in space would transform it.
  const int classic = static_cast<int>(residual + 1);
  const int count = classic + static_cast<int>(oriented) - (t.split ? 1 : 0);
  const auto band_of = [&](int k) -> size_t {
    if (k == 0) return residual;
    if (k >= classic - 1) return 0;
    const int s = Nsc - 1 - (k - 1) / Nor;
    return band_index(s, Nor - 1 - (k - 1) % Nor, Nor);
  };
  std::vector<std::unique_ptr<Spectrum>> terms(static_cast<size_t>(count));
  std::unique_ptr<Spectrum> sum, highpass;
  run_tasks(
      count, side_by_side_threads(count, transform_bytes(full.count()), t.threads),
      [&](int k) {
        const size_t b = band_of(k);
        const Size size = entry_size(t.bandSizes, b);
        const size_t in = b != 0 ? input_of(b) : t.split ? static_cast<size_t>(k - (classic - 1)) : 0;
        const float* const filter = b != 0 || !t.split ? t.bandFilters[b] : (*t.split)[in].data();
        auto term = std::make_unique<Spectrum>(size.count());
        do_fft_filtered(term->get(), pyramid[in], filter);
        pyramid[in] = Plane();
        terms[static_cast<size_t>(k)] = std::move(term);
      },
      [&](int k) {
        const size_t b = band_of(k);
        std::unique_ptr<Spectrum> term = std::move(terms[static_cast<size_t>(k)]);
        if (k == 0) {
          sum = std::move(term);
          return;
        }
        const Size size = entry_size(t.bandSizes, b);
        const fftwf_complex* const add = term->get();
        if (b == 0) {
          if (t.split) {
            // The oriented terms add up to the high-pass residual's spectrum; its H0 product
            // then joins the sum as the term of the residual.
            if (!highpass) {
              highpass = std::move(term);
            } else {
              add_into(highpass->get(), term->get(), size.count());
            }
            if (k + 1 < count) return;
            const fftwf_complex* const residualSum = highpass->get();
            const float* const h0 = t.bandFilters[0];
            filtered_add(sum->get(), t.lowFilters[0],
                         [residualSum, h0](size_t n, int p) { return residualSum[n][p] * h0[n]; },
                         full.count());
            highpass.reset();
            return;
          }
          filtered_add(sum->get(), t.lowFilters[0],
                       [add](size_t n, int p) { return add[n][p]; }, full.count());
          return;
        }
        const size_t s = (b - 1) / static_cast<size_t>(Nor);
        const bool firstOfScale = (b - 1) % static_cast<size_t>(Nor) == static_cast<size_t>(Nor - 1);
        if (firstOfScale && s + 1 < static_cast<size_t>(Nsc)) {
          auto doubled = std::make_unique<Spectrum>(size.count());
          double_filtered_add(doubled->get(), sum->get(), t.lowFilters[s + 1], add, size);
          sum = std::move(doubled);
          return;
        }
        add_into(sum->get(), add, size.count());
      });
  do_ifft(sum->get(), image);
}

}  // namespace pyrclean
