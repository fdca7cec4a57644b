// plane.h - the image plane of the whole engine and the operations on it.
//
// A Plane is a rows x cols grid of floats held contiguously, row after row. Every image plane,
// subband, noise plane and spectrum plane of the engine is one; a PlaneList holds the channels of
// an image (index = channel) or the bands of a pyramid (layout in pyramid/steerable_pyramid.h).
#ifndef PYRCLEAN_PLANE_PLANE_H
#define PYRCLEAN_PLANE_PLANE_H

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace pyrclean {

class Plane {
 public:
  Plane() = default;
  // rows x cols samples, all `value`.
  Plane(std::size_t rows, std::size_t cols, float value = 0.0f)
      : rows_(rows), cols_(cols), samples_(rows * cols, value) {}
  // The rows given, each of the first row's length. Pre: every row has that length.
  Plane(std::initializer_list<std::initializer_list<float>> rows);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }

  // Row r: cols() contiguous samples. Pre: r < rows().
  float* row(std::size_t r) { return samples_.data() + r * cols_; }
  const float* row(std::size_t r) const { return samples_.data() + r * cols_; }
  float& operator()(std::size_t r, std::size_t c) { return samples_[r * cols_ + c]; }
  float operator()(std::size_t r, std::size_t c) const { return samples_[r * cols_ + c]; }
  // All samples, row-major.
  float* data() { return samples_.data(); }
  const float* data() const { return samples_.data(); }

  // Same shape and the same floats (so a NaN is never equal).
  friend bool operator==(const Plane& a, const Plane& b) {
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.samples_ == b.samples_;
  }
  friend bool operator!=(const Plane& a, const Plane& b) { return !(a == b); }

 private:
  std::size_t rows_ = 0, cols_ = 0;
  std::vector<float> samples_;
};

using PlaneList = std::vector<Plane>;

// Mean of the squared samples: one float accumulator from 0, row by row, left to right, divided
// by float(rows*cols) (a 32-bit product). The order is part of the result.
// Pre: a non-empty plane.
float meansqr(const Plane& m);

// Where bound_extension adds its samples.
enum class Extension {
  all_sides,     // rowsToAdd above and below, colsToAdd left and right; the input at their offset
  bottom_right,  // rowsToAdd below and colsToAdd right only; the input stays at the top left
};

// Grows the plane by half-sample-symmetric mirroring (the edge sample repeats: [1 2 3 4] extended
// by two on the right is [1 2 3 4 4 3]). Beyond the plane the reflection keeps going: the
// mirrored plane repeats with period 2R rows and 2C columns, so any plane can be extended.
// Pre: a non-empty plane, counts >= 0.
void bound_extension(Plane& plane, int rowsToAdd, int colsToAdd, Extension where);

// Re-frames a centred plane to newRows x newCols: sample (R/2, C/2) lands on (newRows/2,
// newCols/2), everything outside the copied block is 0; a smaller target crops by the same rule.
// Pre: a non-empty plane, new sides >= 1.
void resizedelta(Plane& plane, int newRows, int newCols);

// Doubles both sides by replication: new(i, j) = old(i/2, j/2).
void expand(Plane& plane);

}  // namespace pyrclean

#endif
