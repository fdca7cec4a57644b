// tiled.h - the tiled denoiser: an image of any size cut into a fixed grid of overlapping tiles,
// each tile denoised on its own, the results cross-faded back together, the image read and
// written in strips of rows, so that memory depends on the width, the tile size and the thread
// count, never on the height.
//
// THE GRID (TileAxis, TileGrid, tile_grid)
//   Each axis of length L is cut on its own, with a core of C and a margin of M samples
//   (2M <= C). When L <= C + 2M the axis holds one tile, the whole length: window and core
//   [0, L). Otherwise it holds n = ceil(L / C) tiles; tile k has the core [kC, min(L, (k+1)C))
//   and the window [kC - M, (k+1)C + M), C + 2M samples, of which the part inside [0, L) is
//   read from the image and the rest filled by mirroring that part at the image border
//   (half-sample symmetric, the edge sample repeated, as the whole-image path pads; when the
//   part read is shorter than what is missing the reflection goes on with period twice its
//   length). Every tile of an axis so has the same length, and a tile is a pure function of
//   the image samples inside its window. The grid of an image is the product of its two axes,
//   tiles numbered row by row (index = row * columns + column).
//   tile_grid(width, height) is the grid pyrdenoise and the library use: kTileCore and
//   kTileMargin, the same for every image size.
//
// THE CROSS-FADE (tile_weight)
//   Along an axis, tile k weighs position x with 1 inside its core away from its neighbours and
//   with a linear ramp over the 2M samples centred on each core boundary it shares with a
//   neighbour: w = (x - (kC - M) + 0.5) / 2M rising on the left, ((k+1)C + M - x - 0.5) / 2M
//   falling on the right (float). The weights of the two tiles that share a boundary sum to 1
//   and no position lies in more than two windows of an axis. The result is blended along x
//   within each row of tiles, then along y between consecutive rows of tiles, separably: every
//   output sample is w1*a + w2*b or 1*a, a sum of at most two products, the same floats in
//   whichever order the tiles finish.
//
// THE RUN (denoise_tiled)
//   The calling thread reads rows of the input through `read` as the next row of tiles needs
//   them (increasing order, every row once), hands the tiles to worker threads, one tile per
//   worker at a time in grid order, and writes every output row through `write` as soon as the
//   tiles that cover it are done (increasing order, every row once). A tile is denoised by
//   `denoise` on the planes of its channels (the channels of a tile together). Workers:
//   min(threads, tiles); each tile gets the threads tile_threads gives it (threads / workers,
//   more for the last tiles, from the threads the tiles before them free), and a worker's
//   OpenMP default is set to that count. At most `rows_in_flight` rows of tiles are
//   held at once (read, being denoised or waiting to be written).
//   The output is a pure function of the input, the grid and the denoiser: it does not depend
//   on the thread count, the rows in flight or the order in which tiles finish.
//
// STRIPS
//   A strip of rows [y, y + rows) of an image of width W and nc channels holds nc planes of
//   rows * W floats, row-major, `plane` floats apart (plane >= rows * W): sample (x, y + i) of
//   channel c at c * plane + i * W + x. The run reads into and writes from its own row buffers
//   through these strides, without a strip of its own between them and the caller.
//
// PROGRESS
//   settings.progress, when set, is called on the calling thread with (tiles done, tiles): once
//   with (0, tiles) before the first tile starts, after every finished tile and at least every
//   half second while the run lasts, and once with (tiles, tiles) at the end.
//
// OWNERSHIP, FAILURE AND THREADS
//   Everything the run allocates is released before it returns. The first exception of the
//   denoiser (on any worker), of read or of write stops the run: no further tile starts, the
//   workers are joined and the exception is rethrown on the calling thread; rows already
//   written stay written. std::bad_alloc when no worker thread can be started.
//   tile_grid throws std::invalid_argument for an empty image, a core of 0 or 2 * margin > core.
#ifndef PYRCLEAN_DENOISE_TILED_H
#define PYRCLEAN_DENOISE_TILED_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "plane/plane.h"

namespace pyrclean {

// The library's tile: cores of 336 samples with margins of 24, so every tile is 384 x 384, a
// multiple of 2^6 (5 scales, no padding of its own). The sizes trade quality near the seams
// against the samples the margins add; chosen by measurement, see docs/PERFORMANCE.md.
constexpr std::size_t kTileCore = 336;
constexpr std::size_t kTileMargin = 24;

// One axis of a tile grid: image length, core, margin, tile count and the length of every tile.
struct TileAxis {
  std::size_t length = 0;
  std::size_t core = 0;
  std::size_t margin = 0;
  std::size_t count = 0;
  std::size_t side = 0;
};

// A half-open range of image coordinates; it may reach outside the image.
struct TileSpan {
  std::ptrdiff_t begin = 0;
  std::ptrdiff_t end = 0;
};

struct TileGrid {
  TileAxis x, y;
  std::size_t tiles() const { return x.count * y.count; }
};

// The grid of a width x height image with the library's core and margin, or with the given ones.
// Throws std::invalid_argument for a zero side, core 0 or 2 * margin > core.
TileGrid tile_grid(std::size_t width, std::size_t height);
TileGrid tile_grid(std::size_t width, std::size_t height, std::size_t core, std::size_t margin);

// The window and the core of tile k of an axis (k < count).
TileSpan tile_window(const TileAxis& axis, std::size_t k);
TileSpan tile_core(const TileAxis& axis, std::size_t k);

// The image positions tile k of an axis reads: its window clipped to [0, length).
TileSpan tile_reads(const TileAxis& axis, std::size_t k);

// The image position that sample i (0 <= i < side) of tile k holds: inside the part read, its
// own position; outside, its mirror image in that part.
std::size_t tile_source(const TileAxis& axis, std::size_t k, std::size_t i);

// The cross-fade weight of tile k at image position x (inside its window and the image).
float tile_weight(const TileAxis& axis, std::size_t k, std::size_t x);

// Denoises the channel planes of one tile in place (each of the tile's side, which they keep),
// using `threads` threads.
using TileDenoiser = std::function<void(PlaneList& tile, int threads)>;

// Reads rows [y, y + rows) of the input into a strip / takes rows [y, y + rows) of the output
// from a strip (layout above, its planes `plane` floats apart).
using StripReader = std::function<void(std::size_t y, std::size_t rows, float* strip, std::size_t plane)>;
using StripWriter = std::function<void(std::size_t y, std::size_t rows, const float* strip, std::size_t plane)>;

struct TiledSettings {
  int threads = 0;              // 0: the OpenMP runtime's default
  std::size_t rows_in_flight = 0;  // rows of tiles held at once; 0: enough to keep every worker busy
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The rows of tiles denoise_tiled holds at once for these settings (at least 2).
std::size_t tiled_rows_in_flight(const TileGrid& grid, const TiledSettings& settings);

// The bytes denoise_tiled itself holds at once with `rows` rows of tiles in flight and `workers`
// workers, at most: the input and the blended output of every row of tiles in flight and of
// the one before, the strip being read or written and one tile buffer per worker; what the
// denoiser allocates is not counted.
std::uint64_t tiled_buffer_bytes(const TileGrid& grid, std::size_t channels, std::size_t rows,
                                 std::size_t workers);

// The workers denoise_tiled runs for these settings: min(threads, tiles), at least 1.
std::size_t tiled_workers(const TileGrid& grid, const TiledSettings& settings);

// The threads of a tile that starts with `left` tiles still to start after it, in a run of
// `threads` threads on `workers` workers; `first` when it is its worker's first tile. `recent`:
// the threads of the running tiles that started less than half a tile's time ago (they stay
// busy while this one runs; the others are about to finish); `boosted`: the threads of the
// running tiles that were given more than their share. A tile gets the share threads / workers
// (at least 1); one that is not its worker's first and starts with k = left + 1 < workers tiles
// left (itself included) gets (threads - recent) / k instead if that is more, at most
// threads - boosted: the last tiles share out the threads that the finishing tiles free, and the
// tiles given more than their share never hold more than all threads together.
std::size_t tile_threads(std::size_t left, bool first, std::size_t workers, int threads,
                         std::size_t recent, std::size_t boosted);

// The threads beyond one per worker that the tiles of a run with these settings hold at once,
// at most: the shares above 1, or, when some workers take more than one tile, threads - 1 (the
// tiles given more than their share hold at most all threads, one at least each).
std::size_t tiled_extra_threads(const TileGrid& grid, const TiledSettings& settings);

void denoise_tiled(const TileGrid& grid, std::size_t channels, const TileDenoiser& denoise,
                   const StripReader& read, const StripWriter& write,
                   const TiledSettings& settings = TiledSettings());

}  // namespace pyrclean

#endif
