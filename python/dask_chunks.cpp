// dask_chunks.cpp - the pieces pyrclean.dask runs on the chunks of an array cut on the tile grid,
// so that a chunked run gives the in-memory call's samples: the first pass's statistics chunk by
// chunk (the clipping test, the noise estimate's block records, the clipping correction's block
// sums), the tiles of each chunk denoised from the samples they read, and each chunk's output
// joined from its own tiles and its neighbours' where they reach into it.
//
// Every function takes a chunk's samples with the overlap around it: `block`, a native array
// (rows, columns[, colours]) of the colour channels only, whose top left sample is (x, y) of an
// image of width x height, and `core`, the chunk itself (x0, y0, x1, y1) in image coordinates.
// Samples go to the library's 0-255 scale as the in-memory call takes them (read_planes).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "denoise/method.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "denoise/run.h"
#include "denoise/sigma_estimate.h"
#include "denoise/tiled.h"
#include "denoise/tiled_image.h"

using namespace pyrclean;

namespace py = pybind11;

namespace {

using Core = std::array<std::size_t, 4>;  // x0, y0, x1, y1

// A chunk's samples with the overlap around it, on the 0-255 scale, planar.
struct Chunk {
  SampleRegion region;
  std::size_t channels = 0;
  std::vector<float> planes;
};

SampleType sample_type_of(const py::array& a) {
  const char kind = a.dtype().kind();
  const auto size = a.dtype().itemsize();
  if (kind == 'u' && size == 1) return SampleType::u8;
  if (kind == 'u' && size == 2) return SampleType::u16;
  if (kind == 'f' && size == 4) return SampleType::f32;
  if (kind == 'f' && size == 8) return SampleType::f64;
  throw std::invalid_argument("a chunk of uint8, uint16, float32 or float64 samples");
}

ImageView view_of(const py::array& a, double range) {
  ImageView v;
  v.data = const_cast<void*>(a.data());
  v.type = sample_type_of(a);
  v.height = static_cast<std::size_t>(a.shape(0));
  v.width = static_cast<std::size_t>(a.shape(1));
  v.channels = a.ndim() == 3 ? static_cast<std::size_t>(a.shape(2)) : 1;
  v.row_stride = a.strides(0);
  v.pixel_stride = a.strides(1);
  v.channel_stride = a.ndim() == 3 ? a.strides(2) : 0;
  v.data_range = range;
  return v;
}

Chunk read_chunk(const py::array& block, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
                 double range) {
  const ImageView view = view_of(block, range);
  Chunk chunk;
  chunk.region = SampleRegion{width, height, x, y, view.width, view.height};
  chunk.channels = view.channels;
  chunk.planes = read_planes(view);
  return chunk;
}

// The first pass over a chunk: whether a colour sample lies at or beyond 0 or data_range, and
// beyond it, and with `records` 1 or 2 the noise estimate's records of the chunk's 2 x 2 blocks
// (2: with all_magnitudes).
py::dict chunk_statistics(const py::array& block, std::size_t x, std::size_t y, std::size_t width,
                          std::size_t height, const Core& core, double range, int records, bool levels) {
  const Chunk chunk = read_chunk(block, x, y, width, height, range);
  const SampleRegion& r = chunk.region;
  bool at_bound = false, beyond = false;
  for (std::size_t c = 0; c < chunk.channels; ++c)
    for (std::size_t row = core[1]; row < core[3]; ++row) {
      const float* from = chunk.planes.data() + (c * r.height + row - r.y) * r.width + (core[0] - r.x);
      const std::size_t n = core[2] - core[0];
      at_bound = at_bound || has_clipped_samples(from, n);
      for (std::size_t i = 0; i < n && !beyond; ++i) beyond = !(from[i] >= 0.0f && from[i] <= 255.0f);
    }
  py::dict out;
  out["at_bound"] = at_bound;
  out["beyond"] = beyond;
  if (records > 0 && core[2] / 2 > core[0] / 2 && core[3] / 2 > core[1] / 2) {
    const BlockRange blocks{core[0] / 2, core[2] / 2, core[1] / 2, core[3] / 2};
    const SigmaRecords s = sigma_records(chunk.planes.data(), r, chunk.channels, blocks, records > 1);
    out["blocks"] = s.blocks;
    out["energy"] = py::array_t<double>(static_cast<py::ssize_t>(s.energy.size()), s.energy.data());
    out["index"] = py::array_t<std::uint64_t>(static_cast<py::ssize_t>(s.index.size()), s.index.data());
    out["magnitudes"] = py::array_t<float>(static_cast<py::ssize_t>(s.magnitudes.size()), s.magnitudes.data());
    out["all_magnitudes"] =
        py::array_t<float>(static_cast<py::ssize_t>(s.all_magnitudes.size()), s.all_magnitudes.data());
    if (levels) {
      const LevelRecords l = level_records(chunk.planes.data(), r, chunk.channels, blocks);
      out["level_blocks"] = py::make_tuple(blocks.x0, blocks.x1, blocks.y0, blocks.y1);
      out["level_band"] = py::array_t<unsigned char>(static_cast<py::ssize_t>(l.band.size()), l.band.data());
      out["level_activity"] = py::array_t<double>(static_cast<py::ssize_t>(l.activity.size()), l.activity.data());
      out["level_level"] = py::array_t<double>(static_cast<py::ssize_t>(l.level.size()), l.level.data());
      out["level_square"] = py::array_t<double>(static_cast<py::ssize_t>(l.square.size()), l.square.data());
    }
  }
  return out;
}

// The elements of a 1-D array of T, copied in one go.
template <typename T>
std::vector<T> values(const py::handle& array) {
  const auto a = py::cast<py::array_t<T, py::array::c_style | py::array::forcecast>>(array);
  return std::vector<T>(a.data(), a.data() + a.size());
}

// The noise estimate (0-255 scale) from the records of every chunk, or None when fewer than 5
// blocks are quiet and the records lack all_magnitudes.
py::object sigma_of_records(const std::vector<py::dict>& parts, std::size_t channels) {
  std::vector<SigmaRecords> records;
  std::size_t eligible = 0;
  for (const py::dict& part : parts) {
    if (!part.contains("energy")) continue;
    SigmaRecords s;
    s.channels = channels;
    s.blocks = part["blocks"].cast<std::size_t>();
    s.energy = values<double>(part["energy"]);
    s.index = values<std::uint64_t>(part["index"]);
    s.magnitudes = values<float>(part["magnitudes"]);
    s.all_magnitudes = values<float>(part["all_magnitudes"]);
    eligible += s.energy.size();
    records.push_back(std::move(s));
  }
  if (records.empty()) throw std::invalid_argument("no chunk has a 2 x 2 block");
  std::vector<const SigmaRecords*> all;
  for (const SigmaRecords& s : records) all.push_back(&s);
  if (sigma_quiet_blocks(eligible) < 5)
    for (const SigmaRecords& s : records)
      if (s.all_magnitudes.size() != s.blocks * channels) return py::none();
  return py::float_(sigma_from_records(all));
}

// The model the in-memory estimate takes (estimated_model of the gaussian estimate and the
// Poisson-Gaussian fit, both from every chunk's records), on the 0-255 scale: ('gaussian', sigma)
// or ('poisson-gaussian', a, b); None when the sigma records lack all_magnitudes.
py::object model_of_records(const std::vector<py::dict>& parts, std::size_t width, std::size_t height,
                            std::size_t channels, const std::string& choice) {
  const py::object sigma = sigma_of_records(parts, channels);
  if (sigma.is_none()) return sigma;
  const NoiseChoice c = choice == "auto" ? NoiseChoice::automatic
                        : choice == "poisson-gaussian" ? NoiseChoice::poisson_gaussian
                                                       : NoiseChoice::gaussian;
  VarianceFit fit;
  if (c != NoiseChoice::gaussian) {
    std::vector<LevelRecords> records;
    for (const py::dict& part : parts) {
      if (!part.contains("level_band")) continue;
      LevelRecords l;
      l.planes = channels;
      const auto b = part["level_blocks"].cast<std::array<std::size_t, 4>>();
      l.blocks = BlockRange{b[0], b[1], b[2], b[3]};
      l.band = values<unsigned char>(part["level_band"]);
      l.activity = values<double>(part["level_activity"]);
      l.level = values<double>(part["level_level"]);
      l.square = values<double>(part["level_square"]);
      records.push_back(std::move(l));
    }
    std::vector<const LevelRecords*> all;
    for (const LevelRecords& l : records) all.push_back(&l);
    py::gil_scoped_release release;
    fit = fit_poisson_gaussian(all, width, height);
  }
  const NoiseModel model = estimated_model(sigma.cast<double>(), fit, c);
  if (model.kind == NoiseKind::gaussian) return py::make_tuple("gaussian", model.sigma);
  return py::make_tuple("poisson-gaussian", model.a, model.b);
}

// The clipping correction's block sums of the chunk's blocks of the kClipSumBlock grid,
// (planes, rows, columns), for noise of deviation sigma on the 0-255 scale.
py::array_t<double> clip_block_sums(const py::array& block, std::size_t x, std::size_t y, std::size_t width,
                                    std::size_t height, const Core& core, double range, double sigma) {
  const Chunk chunk = read_chunk(block, x, y, width, height, range);
  const std::size_t B = kClipSumBlock;
  const BlockRange blocks{core[0] / B, (core[2] + B - 1) / B, core[1] / B, (core[3] + B - 1) / B};
  const ClippedMeanInverse inverse(sigma, 0.0, 255.0);
  const std::vector<double> sums = clipped_block_sums(chunk.planes.data(), chunk.region, blocks, chunk.channels, inverse);
  py::array_t<double> out({static_cast<py::ssize_t>(chunk.channels), static_cast<py::ssize_t>(blocks.y1 - blocks.y0),
                           static_cast<py::ssize_t>(blocks.x1 - blocks.x0)});
  std::copy(sums.begin(), sums.end(), out.mutable_data());
  return out;
}

// The noise as the tiles see it: ("gaussian", sigma) denoises at float(sigma); ("anscombe", a,
// b) takes the samples through the generalized Anscombe transform first (denoise_under_model).
struct ChunkNoise {
  std::string kind;
  double sigma = 0.0, a = 0.0, b = 0.0;
};

ChunkNoise chunk_noise(const py::tuple& noise) {
  ChunkNoise n;
  n.kind = noise[0].cast<std::string>();
  if (n.kind == "gaussian") {
    n.sigma = noise[1].cast<double>();
  } else if (n.kind == "anscombe") {
    n.a = noise[1].cast<double>();
    n.b = noise[2].cast<double>();
  } else {
    throw std::invalid_argument("noise of the tiles: ('gaussian', sigma) or ('anscombe', a, b)");
  }
  return n;
}

double anscombe_scale(const ChunkNoise& n) { return 255.0 / anscombe_forward(255.0, n.a, n.b); }

TiledImageSettings tile_settings(const std::string& method, double chroma, int threads) {
  const Method* found = find_method(method);
  if (!found || !found->tiled) throw std::invalid_argument("a method that runs on the tile grid");
  TiledImageSettings s;
  s.method = *found;
  s.chroma_factor = static_cast<float>(chroma);
  s.threads = threads;
  return s;
}

// The bands of the chunk's own tiles (those whose cores lie in `core`): a list of
// (row, column0, column1, x, y, samples (channels, rows, columns)).
py::list denoise_tiles(const py::array& block, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
                       const Core& core, double range, const py::tuple& noise, const std::string& method,
                       double chroma, int threads) {
  Chunk chunk = read_chunk(block, x, y, width, height, range);
  const ChunkNoise n = chunk_noise(noise);
  float sigma = static_cast<float>(n.sigma);
  if (n.kind == "anscombe") {
    const double k = anscombe_scale(n);
    for (float& v : chunk.planes) v = static_cast<float>(k * anscombe_forward(v, n.a, n.b));
    sigma = static_cast<float>(k);
  }
  const TiledImageSettings settings = tile_settings(method, chroma, threads);
  const TileGrid grid = tile_grid(width, height, settings.core, settings.margin);
  const auto last = [](const TileAxis& axis, std::size_t end) {
    return std::min(axis.count, (end + axis.core - 1) / axis.core);
  };
  const TileBlock tiles{core[1] / grid.y.core, last(grid.y, core[3]), core[0] / grid.x.core, last(grid.x, core[2])};
  std::vector<TileBand> bands;
  {
    py::gil_scoped_release release;
    bands = denoise_tile_block(chunk.planes.data(), chunk.region, chunk.channels, tiles, sigma, settings);
  }
  py::list out;
  for (const TileBand& band : bands) {
    py::array_t<float> samples({static_cast<py::ssize_t>(chunk.channels), static_cast<py::ssize_t>(band.height),
                                static_cast<py::ssize_t>(band.width)});
    std::copy(band.samples.begin(), band.samples.end(), samples.mutable_data());
    out.append(py::make_tuple(band.row, band.column0, band.column1, band.x, band.y, samples));
  }
  return out;
}

// The chunk `core` of the denoised image from the bands of every chunk that reaches it, after
// the noise model's last step (("clip", sigma): the clipping correction's bias undone;
// ("anscombe", a, b): the inverse transform; ("none",)), written as `like`'s sample type.
py::array join_tiles(const py::list& pieces, std::size_t width, std::size_t height, std::size_t channels,
                     const Core& core, const py::array& like, double range, const py::tuple& after) {
  std::vector<TileBand> bands;
  for (const py::handle piece : pieces) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(piece);
    TileBand band;
    band.row = t[0].cast<std::size_t>();
    band.column0 = t[1].cast<std::size_t>();
    band.column1 = t[2].cast<std::size_t>();
    band.x = t[3].cast<std::size_t>();
    band.y = t[4].cast<std::size_t>();
    const auto samples = t[5].cast<py::array_t<float, py::array::c_style | py::array::forcecast>>();
    band.height = static_cast<std::size_t>(samples.shape(1));
    band.width = static_cast<std::size_t>(samples.shape(2));
    band.samples.assign(samples.data(), samples.data() + samples.size());
    bands.push_back(std::move(band));
  }
  std::vector<const TileBand*> all;
  for (const TileBand& b : bands) all.push_back(&b);
  const SampleRegion out{width, height, core[0], core[1], core[2] - core[0], core[3] - core[1]};
  const std::string kind = after[0].cast<std::string>();
  std::vector<float> planes;
  {
    py::gil_scoped_release release;
    planes = join_tile_bands(all, out, channels, TiledImageSettings());
    if (kind == "clip") {
      const ClippedMeanInverse inverse(after[1].cast<double>(), 0.0, 255.0);
      undo_clip_bias(planes.data(), planes.size(), inverse, 0.0, 255.0);
    } else if (kind == "anscombe") {
      ChunkNoise n;
      n.a = after[1].cast<double>();
      n.b = after[2].cast<double>();
      const double k = anscombe_scale(n);
      for (float& v : planes) v = static_cast<float>(anscombe_inverse(v / k, n.a, n.b));
    }
  }
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(out.height), static_cast<py::ssize_t>(out.width)};
  if (like.ndim() == 3) shape.push_back(static_cast<py::ssize_t>(channels));
  py::array result(like.dtype(), shape);
  write_planes(planes.data(), view_of(result, range));
  return result;
}

// The chunk's samples through the 0-255 scale and back, as a run that removes nothing gives them.
py::array round_trip(const py::array& block, double range) {
  const std::vector<float> planes = read_planes(view_of(block, range));
  py::array result(block.dtype(), std::vector<py::ssize_t>(block.shape(), block.shape() + block.ndim()));
  write_planes(planes.data(), view_of(result, range));
  return result;
}

}  // namespace

void add_dask_chunks(py::module_& m) {
  m.def("_chunk_statistics", &chunk_statistics);
  m.def("_sigma_of_records", &sigma_of_records);
  m.def("_model_of_records", &model_of_records);
  m.def("_clip_block_sums", &clip_block_sums);
  m.def("_denoise_tiles", &denoise_tiles);
  m.def("_join_tiles", &join_tiles);
  m.def("_round_trip", &round_trip);
  m.attr("clip_sum_block") = kClipSumBlock;
}
