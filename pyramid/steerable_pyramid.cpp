// Building and reconstructing the pyramid: conversion between the Matrix containers and the flat
// arrays of the stages, and ownership of the size tables, filter set and band arrays of a call.
#include "pyramid/steerable_pyramid.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pyramid/internal.h"

namespace {

size_t band_count(int Nsc, int Nor) { return static_cast<size_t>(Nsc) * Nor + 2; }

// The band and low-pass size tables of one pyramid: pointer arrays into one block of
// (cols, rows) pairs each. Not movable, since the pointers point into the blocks.
struct SizeTables {
  SizeTables(size_t cols, size_t rows, int Nor, int Nsc)
      : bandPairs(2 * band_count(Nsc, Nor)),
        lowPairs(2 * (static_cast<size_t>(Nsc) + 1)),
        band(band_count(Nsc, Nor)),
        low(static_cast<size_t>(Nsc) + 1) {
    for (size_t b = 0; b < band.size(); ++b) band[b] = &bandPairs[2 * b];
    for (size_t s = 0; s < low.size(); ++s) low[s] = &lowPairs[2 * s];
    size_filters(band.data(), low.data(), cols, rows, Nor, Nsc);
  }
  SizeTables(const SizeTables&) = delete;
  SizeTables& operator=(const SizeTables&) = delete;

  size_t cols_of(size_t b) const { return band[b][0]; }
  size_t rows_of(size_t b) const { return band[b][1]; }

  std::vector<size_t> bandPairs;
  std::vector<size_t> lowPairs;
  std::vector<size_t*> band;
  std::vector<size_t*> low;
};

// Nsc, Nor >= 1 and sides >= 1 that split evenly at every scale; checked before anything is sized
// from them.
void require_parameters(const char* where, int Nsc, int Nor, int rows, int cols) {
  require_counts(where, Nsc, Nor);
  if (rows < 1 || cols < 1)
    throw std::invalid_argument(std::string(where) + ": plane sides must be at least 1, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  require_even_splits(where, static_cast<size_t>(rows), static_cast<size_t>(cols), Nsc);
}

// The size tables and the filter set of one build or reconstruction (checked parameters).
struct Setup {
  Setup(int Nsc, int Nor, size_t rows, size_t cols)
      : tables(cols, rows, Nor, Nsc),
        bandFilters(band_count(Nsc, Nor)),
        lowFilters(static_cast<size_t>(Nsc) + 1) {
    filters(bandFilters.data(), lowFilters.data(), tables.band.data(), tables.low.data(), cols,
            rows, Nor, Nsc);
  }

  SizeTables tables;
  MallocArrays bandFilters;
  MallocArrays lowFilters;
};

// Every row of m has exactly cols elements and there are exactly rows of them.
bool has_shape(const Matrix& m, size_t rows, size_t cols) {
  if (m.size() != rows) return false;
  for (const std::vector<float>& row : m)
    if (row.size() != cols) return false;
  return true;
}

void require_shape(const char* where, const std::string& what, const Matrix& m, size_t rows,
                   size_t cols) {
  if (!has_shape(m, rows, cols))
    throw std::invalid_argument(std::string(where) + ": " + what + " must be " +
                                std::to_string(rows) + " x " + std::to_string(cols));
}

}  // namespace

void buildFullSFpyr2(Matrix plane, MatrixList& pyramid, int Nsc, int Nor, int rows, int cols) {
  const char* const where = "buildFullSFpyr2";
  require_parameters(where, Nsc, Nor, rows, cols);
  const size_t r = static_cast<size_t>(rows);
  const size_t c = static_cast<size_t>(cols);
  require_shape(where, "the plane", plane, r, c);

  const std::unique_ptr<float[]> flat(new float[r * c]);
  Mat2Array(plane, flat.get());
  Setup setup(Nsc, Nor, r, c);
  const size_t J = band_count(Nsc, Nor);
  MallocArrays bands(J);
  analysisHb(bands.data(), flat.get(), setup.bandFilters.data(), setup.lowFilters.data(),
             setup.tables.band.data(), setup.tables.low.data(), c, r, Nor, Nsc);

  pyramid.resize(J);
  for (size_t b = 0; b < J; ++b) {
    const size_t bandCols = setup.tables.cols_of(b);
    Matrix& band = pyramid[b];
    band.resize(setup.tables.rows_of(b));
    for (size_t y = 0; y < band.size(); ++y) {
      band[y].resize(bandCols);
      for (size_t x = 0; x < bandCols; ++x) band[y][x] = bands[b][y * bandCols + x];
    }
  }
}

void reconFullSFpyr2(Matrix& plane, MatrixList pyramid, int Nsc, int Nor, int rows, int cols) {
  const char* const where = "reconFullSFpyr2";
  require_parameters(where, Nsc, Nor, rows, cols);
  const size_t r = static_cast<size_t>(rows);
  const size_t c = static_cast<size_t>(cols);
  require_shape(where, "the plane", plane, r, c);
  const size_t J = band_count(Nsc, Nor);
  if (pyramid.size() != J)
    throw std::invalid_argument(std::string(where) + ": the pyramid must hold " +
                                std::to_string(J) + " bands, it holds " +
                                std::to_string(pyramid.size()));

  const std::unique_ptr<float[]> flat(new float[r * c]);
  Setup setup(Nsc, Nor, r, c);
  MallocArrays bands(J);
  for (size_t b = 0; b < J; ++b) {
    const size_t bandRows = setup.tables.rows_of(b);
    const size_t bandCols = setup.tables.cols_of(b);
    require_shape(where, "band " + std::to_string(b), pyramid[b], bandRows, bandCols);
    bands[b] = malloc_floats(bandRows * bandCols);
    for (size_t y = 0; y < bandRows; ++y)
      for (size_t x = 0; x < bandCols; ++x) bands[b][y * bandCols + x] = pyramid[b][y][x];
  }
  synthesisHb(flat.get(), bands.data(), setup.bandFilters.data(), setup.lowFilters.data(),
              setup.tables.band.data(), setup.tables.low.data(), c, r, Nor, Nsc);
  Array2Mat(flat.get(), plane);
}
