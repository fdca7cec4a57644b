// The tiled denoiser: the grid arithmetic as plain functions, and the run that moves strips and
// tiles between the calling thread and the workers around them.
#include "denoise/tiled.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace pyrclean {

namespace {

TileAxis make_axis(std::size_t length, std::size_t core, std::size_t margin) {
  TileAxis axis;
  axis.length = length;
  axis.core = core;
  axis.margin = margin;
  if (length <= core + 2 * margin) {
    axis.count = 1;
    axis.side = length;
  } else {
    axis.count = (length + core - 1) / core;
    axis.side = core + 2 * margin;
  }
  return axis;
}

std::ptrdiff_t signed_of(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

}  // namespace

TileGrid tile_grid(std::size_t width, std::size_t height) {
  return tile_grid(width, height, kTileCore, kTileMargin);
}

TileGrid tile_grid(std::size_t width, std::size_t height, std::size_t core, std::size_t margin) {
  if (width == 0 || height == 0) throw std::invalid_argument("tile_grid: the image is empty");
  if (core == 0 || 2 * margin > core)
    throw std::invalid_argument("tile_grid: the core must be at least twice the margin");
  TileGrid grid;
  grid.x = make_axis(width, core, margin);
  grid.y = make_axis(height, core, margin);
  return grid;
}

TileSpan tile_window(const TileAxis& axis, std::size_t k) {
  if (axis.count == 1) return {0, signed_of(axis.length)};
  const std::ptrdiff_t start = signed_of(k * axis.core) - signed_of(axis.margin);
  return {start, start + signed_of(axis.side)};
}

TileSpan tile_core(const TileAxis& axis, std::size_t k) {
  if (axis.count == 1) return {0, signed_of(axis.length)};
  return {signed_of(k * axis.core), signed_of(std::min(axis.length, (k + 1) * axis.core))};
}

TileSpan tile_reads(const TileAxis& axis, std::size_t k) {
  const TileSpan w = tile_window(axis, k);
  return {std::max<std::ptrdiff_t>(w.begin, 0), std::min(w.end, signed_of(axis.length))};
}

std::size_t tile_source(const TileAxis& axis, std::size_t k, std::size_t i) {
  const TileSpan reads = tile_reads(axis, k);
  const std::ptrdiff_t n = reads.end - reads.begin;
  std::ptrdiff_t d = tile_window(axis, k).begin + signed_of(i) - reads.begin;
  d %= 2 * n;
  if (d < 0) d += 2 * n;
  return static_cast<std::size_t>(reads.begin + (d < n ? d : 2 * n - 1 - d));
}

float tile_weight(const TileAxis& axis, std::size_t k, std::size_t x) {
  if (axis.count == 1) return 1.0f;
  const float ramp = static_cast<float>(2 * axis.margin);
  const std::size_t left = k * axis.core, right = (k + 1) * axis.core;
  if (k > 0 && x < left + axis.margin)
    return (static_cast<float>(x + axis.margin - left) + 0.5f) / ramp;
  if (k + 1 < axis.count && x + axis.margin >= right)
    return (static_cast<float>(right + axis.margin - x) - 0.5f) / ramp;
  return 1.0f;
}

namespace {

int thread_count(const TiledSettings& settings) {
  return settings.threads > 0 ? settings.threads : omp_get_max_threads();
}

std::size_t band_rows(const TileGrid& grid, std::size_t r) {
  const TileSpan rows = tile_reads(grid.y, r);
  return static_cast<std::size_t>(rows.end - rows.begin);
}

}  // namespace

std::size_t tiled_workers(const TileGrid& grid, const TiledSettings& settings) {
  return std::max<std::size_t>(1, std::min<std::size_t>(thread_count(settings), grid.tiles()));
}

std::size_t tiled_rows_in_flight(const TileGrid& grid, const TiledSettings& settings) {
  if (settings.rows_in_flight > 0) return std::max<std::size_t>(2, settings.rows_in_flight);
  // Enough rows that the workers find queued tiles while the oldest row finishes.
  const std::size_t workers = tiled_workers(grid, settings);
  return (workers + grid.x.count - 1) / grid.x.count + 2;
}

std::uint64_t tiled_buffer_bytes(const TileGrid& grid, std::size_t channels, std::size_t rows,
                                 std::size_t workers) {
  const std::uint64_t band = static_cast<std::uint64_t>(channels) * band_rows(grid, 0) *
                             grid.x.length * sizeof(float);
  const std::uint64_t tile = static_cast<std::uint64_t>(channels) * grid.x.side * grid.y.side *
                             sizeof(float);
  // At most: input and output of every row in flight (an input goes as soon as its last tile
  // is filled), the previous row's output kept for the blend and its input for the overlap, the
  // strip being read or written.
  return band * (2 * rows + 3) + tile * workers;
}

std::size_t tile_threads(std::size_t left, bool first, std::size_t workers, int threads,
                         std::size_t recent, std::size_t boosted) {
  const std::size_t all = static_cast<std::size_t>(std::max(threads, 1));
  const std::size_t share = std::max<std::size_t>(1, all / workers);
  if (first || left + 1 >= workers) return share;
  const std::size_t fair = (all - std::min(all, recent)) / (left + 1);
  return std::max(share, std::min(fair, all - std::min(all, boosted)));
}

std::size_t tiled_extra_threads(const TileGrid& grid, const TiledSettings& settings) {
  const std::size_t workers = tiled_workers(grid, settings);
  const std::size_t all = static_cast<std::size_t>(std::max(thread_count(settings), 1));
  // The tiles given more than their share hold at most all threads together, one at least
  // each; the tiles on their share of one thread add no extra.
  if (grid.tiles() > workers) return all - 1;
  return workers * (std::max<std::size_t>(1, all / workers) - 1);
}

namespace {

// One row of tiles: the image rows its windows read, its input strip and the output strip its
// finished tiles are blended into along x.
struct Band {
  std::size_t row = 0;
  TileSpan rows;
  std::shared_ptr<const std::vector<float>> input;
  std::vector<float> output;
  std::size_t unfilled = 0;   // tiles whose buffers are still to be filled from the input
  std::size_t remaining = 0;  // tiles not yet blended into the output
};

struct Job {
  Band* band;
  std::size_t column;
};

using Clock = std::chrono::steady_clock;

// A worker's running tile: when it started, its threads (0: none running), and whether that is
// more than the share of a tile.
struct Running {
  Clock::time_point start;
  std::size_t threads = 0;
  bool boosted = false;
};

class TiledRun {
 public:
  TiledRun(const TileGrid& grid, std::size_t channels, const TileDenoiser& denoise,
           const TiledSettings& settings)
      : grid_(grid), channels_(channels), denoise_(denoise), settings_(settings),
        workers_(tiled_workers(grid, settings)),
        threads_in_all_(thread_count(settings)),
        in_flight_(tiled_rows_in_flight(grid, settings)),
        share_(static_cast<int>(pyrclean::tile_threads(0, true, workers_, threads_in_all_, 0, 0))),
        running_(workers_) {}

  ~TiledRun() { stop_workers(); }

  void run(const StripReader& read, const StripWriter& write) {
    start_workers();
    const std::size_t rows = grid_.y.count, total = grid_.tiles();
    std::size_t next_admit = 0, next_out = 0, reported = 0;
    auto last_report = std::chrono::steady_clock::now();
    if (settings_.progress) settings_.progress(0, total);
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_out < rows) {
      while (!stop_ && next_admit < rows && next_admit < next_out + in_flight_) {
        lock.unlock();
        std::unique_ptr<Band> band = read_band(next_admit, read);
        lock.lock();
        queue_band(std::move(band));
        ++next_admit;
      }
      done_.wait_for(lock, std::chrono::milliseconds(500), [&] {
        return stop_ || band(next_out).remaining == 0 || finished_ != reported;
      });
      if (stop_) break;
      const std::size_t finished = finished_;
      while (next_out < next_admit && band(next_out).remaining == 0) {
        lock.unlock();
        write_rows(next_out, write);
        lock.lock();
        if (next_out > 0) bands_.pop_front();
        ++next_out;
      }
      const auto now = std::chrono::steady_clock::now();
      const bool due = finished != reported || now - last_report >= std::chrono::milliseconds(500);
      reported = finished;
      if (settings_.progress && due) {
        last_report = now;
        lock.unlock();
        settings_.progress(finished, total);
        lock.lock();
      }
    }
    lock.unlock();
    stop_workers();
    if (error_) std::rethrow_exception(error_);
    if (settings_.progress) settings_.progress(total, total);
  }

 private:
  Band& band(std::size_t r) { return *bands_[r - bands_.front()->row]; }

  void start_workers() {
    threads_.reserve(workers_);
    for (std::size_t w = 0; w < workers_; ++w) {
      try {
        threads_.emplace_back([this, w] { work(w); });
      } catch (const std::system_error&) {
        break;  // the workers started so far share the tiles
      }
    }
    if (threads_.empty()) throw std::bad_alloc();
  }

  void stop_workers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void fail(std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    stop_ = true;
    work_.notify_all();
    done_.notify_all();
  }

  // The input strip of row r of tiles: the rows it shares with the row before copied from that
  // row's strip, the others read.
  std::unique_ptr<Band> read_band(std::size_t r, const StripReader& read) {
    auto band = std::make_unique<Band>();
    band->row = r;
    band->rows = tile_reads(grid_.y, r);
    const std::size_t width = grid_.x.length;
    const std::size_t n = band_rows(grid_, r);
    auto input = std::make_shared<std::vector<float>>(channels_ * n * width);
    const std::size_t begin = static_cast<std::size_t>(band->rows.begin);
    const std::size_t end = static_cast<std::size_t>(band->rows.end);
    const std::size_t kept = std::min(read_end_, end);
    for (std::size_t c = 0; c < channels_ && begin < kept; ++c) {
      const std::size_t previous_n = static_cast<std::size_t>(previous_rows_.end - previous_rows_.begin);
      const float* from = previous_input_->data() +
                          (c * previous_n + (begin - static_cast<std::size_t>(previous_rows_.begin))) * width;
      std::copy(from, from + (kept - begin) * width, input->data() + c * n * width);
    }
    if (end > kept) {
      // Read straight into the row's input, its channels n rows apart.
      read(kept, end - kept, input->data() + (kept - begin) * width, n * width);
      read_end_ = end;
    }
    band->output.assign(channels_ * n * width, 0.0f);
    band->unfilled = grid_.x.count;
    band->remaining = grid_.x.count;
    band->input = input;
    previous_input_ = input;
    previous_rows_ = band->rows;
    return band;
  }

  void queue_band(std::unique_ptr<Band> band) {
    for (std::size_t column = 0; column < grid_.x.count; ++column) jobs_.push_back({band.get(), column});
    queued_ += grid_.x.count;
    bands_.push_back(std::move(band));
    work_.notify_all();
  }

  // The threads of a tile that starts now with `left` tiles still to start after it
  // (tile_threads above, from the tiles running beside it); `first`: the worker's first tile.
  // Called under the lock.
  int tile_threads(std::size_t left, bool first, Clock::time_point now) const {
    std::size_t recent = 0, boosted = 0;
    const auto half_a_tile = tile_time_ / (2 * std::max<std::size_t>(1, timed_tiles_));
    for (const Running& r : running_) {
      if (r.threads == 0) continue;
      if (now - r.start < half_a_tile) recent += r.threads;
      if (r.boosted) boosted += r.threads;
    }
    return static_cast<int>(pyrclean::tile_threads(left, first, workers_, threads_in_all_, recent, boosted));
  }

  void work(std::size_t worker) {
    PlaneList tile;
    for (bool first = true;; first = false) {
      Job job{nullptr, 0};
      std::shared_ptr<const std::vector<float>> input;
      int threads = 1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = jobs_.front();
        jobs_.pop_front();
        input = job.band->input;
        const Clock::time_point now = Clock::now();
        threads = tile_threads(jobs_.size() + grid_.tiles() - queued_, first, now);
        running_[worker] = {now, static_cast<std::size_t>(threads), threads > share_};
      }
      omp_set_num_threads(threads);
      try {
        fill_tile(*job.band, *input, job.column, tile);
        input.reset();
        {
          // The last tile to read the row's input releases it (the calling thread may still
          // hold it for the next row's overlap).
          const std::lock_guard<std::mutex> lock(mutex_);
          if (--job.band->unfilled == 0) job.band->input.reset();
        }
        denoise_(tile, threads);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!running_[worker].boosted) {
          tile_time_ += Clock::now() - running_[worker].start;
          ++timed_tiles_;
        }
        running_[worker] = Running();
        blend_tile(*job.band, job.column, tile);
        --job.band->remaining;
        ++finished_;
        done_.notify_all();
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
  }

  // The tile's window, read from the row's input strip and mirrored where it leaves the image.
  void fill_tile(const Band& band, const std::vector<float>& input, std::size_t column,
                 PlaneList& tile) const {
    const std::size_t sx = grid_.x.side, sy = grid_.y.side, width = grid_.x.length;
    const std::size_t n = band_rows(grid_, band.row);
    tile.resize(channels_);
    for (Plane& plane : tile)
      if (plane.rows() != sy || plane.cols() != sx) plane = Plane(sy, sx);
    std::vector<std::size_t> xs(sx);
    for (std::size_t i = 0; i < sx; ++i) xs[i] = tile_source(grid_.x, column, i);
    for (std::size_t j = 0; j < sy; ++j) {
      const std::size_t y = tile_source(grid_.y, band.row, j) - static_cast<std::size_t>(band.rows.begin);
      for (std::size_t c = 0; c < channels_; ++c) {
        const float* from = input.data() + (c * n + y) * width;
        float* to = tile[c].row(j);
        for (std::size_t i = 0; i < sx; ++i) to[i] = from[xs[i]];
      }
    }
  }

  // Adds the tile, weighed along x, to the row's output strip (at most two tiles meet at a
  // sample, so the sum does not depend on which comes first).
  void blend_tile(Band& band, std::size_t column, const PlaneList& tile) const {
    const std::size_t width = grid_.x.length;
    const std::size_t n = band_rows(grid_, band.row);
    const TileSpan reads = tile_reads(grid_.x, column);
    const std::ptrdiff_t x0 = tile_window(grid_.x, column).begin;
    const std::ptrdiff_t y0 = tile_window(grid_.y, band.row).begin;
    std::vector<float> weights(static_cast<std::size_t>(reads.end - reads.begin));
    for (std::ptrdiff_t x = reads.begin; x < reads.end; ++x)
      weights[x - reads.begin] = tile_weight(grid_.x, column, static_cast<std::size_t>(x));
    for (std::size_t c = 0; c < channels_; ++c)
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = static_cast<std::size_t>(band.rows.begin + signed_of(i) - y0);
        const float* from = tile[c].row(j) - x0;
        float* to = band.output.data() + (c * n + i) * width;
        for (std::ptrdiff_t x = reads.begin; x < reads.end; ++x)
          to[x] += weights[x - reads.begin] * from[x];
      }
  }

  // Writes the rows that row r of tiles completes: those the next row does not reach, blended
  // along y with row r - 1 where that one covers them too (into a strip), the others straight
  // from the row's output.
  void write_rows(std::size_t r, const StripWriter& write) {
    const std::size_t width = grid_.x.length;
    const std::size_t end = r + 1 < grid_.y.count
                                ? static_cast<std::size_t>(tile_window(grid_.y, r + 1).begin)
                                : grid_.y.length;
    const std::size_t begin = written_;
    const Band& current = band(r);
    const Band* previous = r > 0 ? &band(r - 1) : nullptr;
    const std::size_t n = band_rows(grid_, r);
    const std::size_t first = static_cast<std::size_t>(current.rows.begin);
    const std::size_t shared_end =
        previous ? std::min(end, static_cast<std::size_t>(std::max(previous->rows.end, signed_of(begin)))) : begin;
    if (shared_end > begin) {
      const std::size_t count = shared_end - begin;
      const std::size_t pn = band_rows(grid_, r - 1);
      std::vector<float> strip(channels_ * count * width);
      for (std::size_t y = begin; y < shared_end; ++y) {
        const float wa = tile_weight(grid_.y, r - 1, y), wb = tile_weight(grid_.y, r, y);
        for (std::size_t c = 0; c < channels_; ++c) {
          const float* b = current.output.data() + (c * n + (y - first)) * width;
          const float* a = previous->output.data() +
                           (c * pn + (y - static_cast<std::size_t>(previous->rows.begin))) * width;
          float* to = strip.data() + (c * count + (y - begin)) * width;
          for (std::size_t x = 0; x < width; ++x) to[x] = wa * a[x] + wb * b[x];
        }
      }
      write(begin, count, strip.data(), count * width);
    }
    if (end > shared_end)
      write(shared_end, end - shared_end, current.output.data() + (shared_end - first) * width, n * width);
    written_ = end;
  }

  const TileGrid grid_;
  const std::size_t channels_;
  const TileDenoiser& denoise_;
  const TiledSettings& settings_;
  const std::size_t workers_;
  const int threads_in_all_;
  const std::size_t in_flight_;
  const int share_;  // the threads of a tile on its share

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::vector<std::thread> threads_;
  std::deque<std::unique_ptr<Band>> bands_;
  std::deque<Job> jobs_;
  std::size_t queued_ = 0, finished_ = 0;
  // The tile each worker runs (threads 0: none), and the time the tiles on their share took.
  std::vector<Running> running_;
  Clock::duration tile_time_{};
  std::size_t timed_tiles_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;

  // Touched by the calling thread only.
  std::size_t read_end_ = 0, written_ = 0;
  std::shared_ptr<const std::vector<float>> previous_input_;
  TileSpan previous_rows_;
};

}  // namespace

void denoise_tiled(const TileGrid& grid, std::size_t channels, const TileDenoiser& denoise,
                   const StripReader& read, const StripWriter& write, const TiledSettings& settings) {
  TiledRun run(grid, channels, denoise, settings);
  run.run(read, write);
}

}  // namespace pyrclean
