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

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "denoise/camera_noise.h"
#include "denoise/method.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "denoise/nonlocal_fusion.h"
#include "denoise/run.h"
#include "denoise/sigma_estimate.h"
#include "denoise/tiled.h"
#include "denoise/tiled_image.h"
#include "plane/tasks.h"

using namespace pyrclean;

namespace py = pybind11;

py::dict estimate_dict(const NoiseReport& report, std::size_t colours);  // module.cpp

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

// ---- the camera-noise estimate: records of each chunk, reduced once (camera_noise.h) ----

template <typename T>
py::array_t<T> array_of(const std::vector<T>& v) {
  return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

PixelRange part_of(const Core& core) { return PixelRange{core[0], core[2], core[1], core[3]}; }

py::dict scale_records_dict(const NoiseScaleRecords& r) {
  py::dict d;
  d["channels"] = r.channels;
  py::list index, energy, candidate, details;
  for (const NoiseScaleRecords::Scale& s : r.scales) {
    index.append(array_of(s.index));
    energy.append(array_of(s.energy));
    candidate.append(array_of(s.candidate));
    details.append(array_of(s.details));
  }
  d["index"] = index;
  d["energy"] = energy;
  d["candidate"] = candidate;
  d["details"] = details;
  return d;
}

NoiseScaleRecords scale_records_of(const py::dict& d) {
  NoiseScaleRecords r;
  r.channels = d["channels"].cast<std::size_t>();
  const py::list index = d["index"], energy = d["energy"], candidate = d["candidate"], details = d["details"];
  for (std::size_t s = 0; s < r.scales.size(); ++s) {
    r.scales[s].index = values<std::uint64_t>(index[s]);
    r.scales[s].energy = values<double>(energy[s]);
    r.scales[s].candidate = values<unsigned char>(candidate[s]);
    r.scales[s].details = values<double>(details[s]);
  }
  return r;
}

// A chunk's camera-noise records: its blocks in the plain domain and its level blocks.
py::dict camera_records_of_chunk(const py::array& block, std::size_t x, std::size_t y, std::size_t width,
                                 std::size_t height, const Core& core, double range) {
  const Chunk chunk = read_chunk(block, x, y, width, height, range);
  CameraRecords r;
  {
    py::gil_scoped_release release;
    r = camera_records(chunk.planes.data(), chunk.region, chunk.channels, part_of(core));
  }
  py::dict d;
  d["plain"] = scale_records_dict(r.plain);
  py::list index, blocks;
  for (std::size_t k = 0; k < r.levels.blocks.size(); ++k) {
    index.append(array_of(r.levels.index[k]));
    std::vector<double> flat;
    flat.reserve(3 * r.levels.blocks[k].size());
    for (const LevelBlock& b : r.levels.blocks[k]) flat.insert(flat.end(), {b.diagonal, b.activity, b.level});
    blocks.append(array_of(flat));
  }
  d["level_first"] = r.levels.first;
  d["level_last"] = r.levels.last;
  d["level_planes"] = r.levels.planes;
  d["level_index"] = index;
  d["level_blocks"] = blocks;
  return d;
}

CameraRecords camera_records_of(const py::dict& d) {
  CameraRecords r;
  r.plain = scale_records_of(d["plain"].cast<py::dict>());
  r.levels.first = d["level_first"].cast<int>();
  r.levels.last = d["level_last"].cast<int>();
  r.levels.planes = d["level_planes"].cast<std::size_t>();
  const py::list index = d["level_index"], blocks = d["level_blocks"];
  for (std::size_t k = 0; k < index.size(); ++k) {
    r.levels.index.push_back(values<std::uint64_t>(index[k]));
    const std::vector<double> flat = values<double>(blocks[k]);
    std::vector<LevelBlock>& out = r.levels.blocks.emplace_back(flat.size() / 3);
    for (std::size_t m = 0; m < out.size(); ++m) out[m] = LevelBlock{flat[3 * m], flat[3 * m + 1], flat[3 * m + 2]};
  }
  return r;
}

// A CameraNoise as a dict of plain values (0-255 scale; the same doubles back).
py::dict camera_dict(const CameraNoise& n) {
  py::dict d;
  py::list levels, channels;
  for (const NoiseLevel& l : n.levels.levels) levels.append(py::make_tuple(l.mean, l.sigma, l.blocks, l.kept));
  for (const ChannelNoiseLevel& c : n.channels) channels.append(py::make_tuple(c.by_scale, c.diagonal, c.rms));
  d["levels"] = levels;
  d["curve_x"] = n.levels.curve.x;
  d["curve_sigma"] = n.levels.curve.sigma;
  d["level_scale"] = n.level_scale;
  d["stabilised"] = n.stabilised;
  d["sigmas"] = n.sigmas;
  d["channels"] = channels;
  d["coloured"] = n.coloured;
  d["fallback"] = n.fallback ? py::object(py::make_tuple(n.fallback->kind == NoiseKind::gaussian ? "gaussian" : "poisson-gaussian",
                                                         n.fallback->sigma, n.fallback->a, n.fallback->b))
                             : py::object(py::none());
  d["fine_detail_removed"] = n.fine_detail_removed;
  d["chroma_subsampled"] = n.chroma_subsampled;
  return d;
}

CameraNoise camera_of_dict(const py::dict& d) {
  CameraNoise n;
  for (const py::handle h : d["levels"].cast<py::list>()) {
    const auto t = h.cast<std::tuple<double, double, std::size_t, bool>>();
    n.levels.levels.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)});
  }
  n.levels.curve.x = d["curve_x"].cast<std::vector<double>>();
  n.levels.curve.sigma = d["curve_sigma"].cast<std::vector<double>>();
  n.level_scale = d["level_scale"].cast<int>();
  n.stabilised = d["stabilised"].cast<bool>();
  n.sigmas = d["sigmas"].cast<std::array<double, 3>>();
  for (const py::handle h : d["channels"].cast<py::list>()) {
    const auto t = h.cast<std::tuple<std::vector<double>, std::vector<double>, double>>();
    n.channels.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t)});
  }
  n.coloured = d["coloured"].cast<std::array<bool, 3>>();
  if (!d["fallback"].is_none()) {
    const auto t = d["fallback"].cast<std::tuple<std::string, double, double, double>>();
    NoiseModel m;
    m.kind = std::get<0>(t) == "gaussian" ? NoiseKind::gaussian : NoiseKind::poisson_gaussian;
    m.sigma = std::get<1>(t);
    m.a = std::get<2>(t);
    m.b = std::get<3>(t);
    n.fallback = m;
  }
  n.fine_detail_removed = d["fine_detail_removed"].cast<bool>();
  n.chroma_subsampled = d["chroma_subsampled"].cast<bool>();
  return n;
}

// The levels of the estimate from every chunk's records (camera_levels).
py::dict camera_levels_of_records(const std::vector<py::dict>& parts) {
  std::vector<CameraRecords> records;
  for (const py::dict& part : parts) records.push_back(camera_records_of(part));
  std::vector<const CameraRecords*> all;
  for (const CameraRecords& r : records) all.push_back(&r);
  CameraNoise levels;
  {
    py::gil_scoped_release release;
    levels = camera_levels(all);
  }
  return camera_dict(levels);
}

// A chunk's blocks in the domain the denoiser sees, for a stabilised estimate; None otherwise
// (its plain records are those).
py::object camera_domain_of_chunk(const py::array& block, std::size_t x, std::size_t y, std::size_t width,
                                  std::size_t height, const Core& core, double range, const py::dict& levels) {
  const CameraNoise l = camera_of_dict(levels);
  if (!l.stabilised) return py::none();
  const Chunk chunk = read_chunk(block, x, y, width, height, range);
  NoiseScaleRecords r;
  {
    py::gil_scoped_release release;
    r = camera_domain_records(chunk.planes.data(), chunk.region, chunk.channels, part_of(core), l);
  }
  return scale_records_dict(r);
}

// The chunk's samples whose index in the whole image's planes (plane, row, column) is a multiple
// of 7, and those indices: what the estimate's noise RMS is averaged over (camera_file_sigmas).
py::tuple camera_samples(const py::array& block, std::size_t x, std::size_t y, std::size_t width,
                         std::size_t height, const Core& core, double range) {
  const Chunk chunk = read_chunk(block, x, y, width, height, range);
  const SampleRegion& r = chunk.region;
  std::vector<std::uint64_t> index;
  std::vector<float> samples;
  for (std::size_t c = 0; c < chunk.channels; ++c)
    for (std::size_t row = core[1]; row < core[3]; ++row)
      for (std::size_t col = core[0]; col < core[2]; ++col) {
        const std::uint64_t g = (static_cast<std::uint64_t>(c) * height + row) * width + col;
        if (g % 7 != 0) continue;
        index.push_back(g);
        samples.push_back(chunk.planes[(c * r.height + row - r.y) * r.width + col - r.x]);
      }
  return py::make_tuple(array_of(index), array_of(samples));
}

// The camera-noise estimate (a camera_dict) as pyrclean.estimate_noise returns it, in the
// image's units, with its noise RMS over `sampled`, the image's every 7th sample in order.
py::dict camera_estimate_of(const py::dict& camera, const py::array_t<float, py::array::c_style | py::array::forcecast>& sampled,
                            std::size_t colours, double range) {
  RunNoise run;
  run.camera = camera_of_dict(camera);
  NoiseReport report;
  report.noise = view_noise(run, range);
  report.rms = camera_file_sigmas(*run.camera, colours, sampled.data(), static_cast<std::size_t>(sampled.size()), 1)[3] /
               (255.0 / range);
  return estimate_dict(report, colours);
}

// The camera-noise estimate from its levels, every chunk's records (and domain records when
// stabilised) and the plain estimate's statistics (for its fallbacks), as a dict (camera_dict).
py::dict camera_of_records(const py::dict& levels, const std::vector<py::dict>& parts, const py::list& domain,
                           std::size_t channels, const std::vector<py::dict>& stats, std::size_t width,
                           std::size_t height) {
  const CameraNoise l = camera_of_dict(levels);
  std::vector<NoiseScaleRecords> records;
  for (std::size_t k = 0; k < parts.size(); ++k)
    records.push_back(l.stabilised ? scale_records_of(domain[k].cast<py::dict>())
                                   : scale_records_of(parts[k]["plain"].cast<py::dict>()));
  std::vector<const NoiseScaleRecords*> all;
  for (const NoiseScaleRecords& r : records) all.push_back(&r);
  const auto sigma = [&] {
    py::gil_scoped_acquire hold;
    const py::object s = sigma_of_records(stats, channels);
    if (s.is_none()) throw std::invalid_argument("too few quiet blocks to estimate the noise of this array in chunks; give sigma");
    return s.cast<double>();
  };
  const auto model = [&] {
    py::gil_scoped_acquire hold;
    const py::object m = model_of_records(stats, width, height, channels, "auto");
    if (m.is_none()) throw std::invalid_argument("too few quiet blocks to estimate the noise of this array in chunks; give sigma");
    const py::tuple t = m.cast<py::tuple>();
    return t[0].cast<std::string>() == "gaussian" ? gaussian_noise(t[1].cast<double>())
                                                  : poisson_gaussian_noise(t[1].cast<double>(), t[2].cast<double>());
  };
  CameraNoise n;
  {
    py::gil_scoped_release release;
    n = camera_noise_from(l, all, channels, ChromaSampling::unknown, sigma, model);
  }
  return camera_dict(n);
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
// (row, column0, column1, x, y, samples (channels, rows, columns)). Under camera noise
// (`camera` a camera_dict, else None) each channel has its factor and spectrum, and a
// stabilised estimate's transform takes the samples first (as denoise_camera_noise).
// A chunk's samples in the domain its tiles denoise (a stabilised estimate's transform, or the
// generalized Anscombe transform, taken), the deviation the tiles take there, and under camera
// noise each channel's factor and spectrum.
struct TileInput {
  Chunk chunk;
  float sigma = 0.0f;
  CameraChannels channels;
};

TileInput tile_input(const py::array& block, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
                     double range, const py::tuple& noise, const py::object& camera) {
  TileInput in;
  in.chunk = read_chunk(block, x, y, width, height, range);
  if (!camera.is_none()) {
    const CameraNoise c = camera_of_dict(camera.cast<py::dict>());
    in.channels = camera_channels(c, in.chunk.channels);
    if (c.stabilised) {
      const StabilisingTransform transform(c.levels.curve);
      for (float& v : in.chunk.planes) v = static_cast<float>(transform.forward(v));
    }
  }
  const ChunkNoise n = chunk_noise(noise);
  in.sigma = static_cast<float>(n.sigma);
  if (n.kind == "anscombe") {
    const double k = anscombe_scale(n);
    for (float& v : in.chunk.planes) v = static_cast<float>(k * anscombe_forward(v, n.a, n.b));
    in.sigma = static_cast<float>(k);
  }
  return in;
}

// The tiles of the grid whose cores lie in `core`.
TileBlock tiles_of(const TileGrid& grid, const Core& core) {
  const auto last = [](const TileAxis& axis, std::size_t end) {
    return std::min(axis.count, (end + axis.core - 1) / axis.core);
  };
  return TileBlock{core[1] / grid.y.core, last(grid.y, core[3]), core[0] / grid.x.core, last(grid.x, core[2])};
}

py::list denoise_tiles(const py::array& block, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
                       const Core& core, double range, const py::tuple& noise, const std::string& method,
                       double chroma, int threads, const py::object& camera) {
  const TileInput in = tile_input(block, x, y, width, height, range, noise, camera);
  const Chunk& chunk = in.chunk;
  TiledImageSettings settings = tile_settings(method, chroma, threads);
  if (!camera.is_none()) {
    settings.channel_factors = in.channels.factors;
    settings.spectra = in.channels.spectrum_pointers();
  }
  const TileGrid grid = tile_grid(width, height, settings.core, settings.margin);
  const TileBlock tiles = tiles_of(grid, core);
  std::vector<TileBand> bands;
  {
    py::gil_scoped_release release;
    bands = denoise_tile_block(chunk.planes.data(), chunk.region, chunk.channels, tiles, in.sigma, settings);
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

// The joined samples of region `out` (join(), called without the GIL) after the noise model's
// last step (("clip", sigma): the clipping correction's bias undone; ("anscombe", a, b): the
// inverse transform; ("camera", camera_dict): a stabilised estimate's inverse transform;
// ("none",)), written as `like`'s sample type.
template <class Join>
py::array finish_chunk(const SampleRegion& out, std::size_t channels, const py::array& like, double range,
                       const py::tuple& after, const Join& join) {
  const std::string kind = after[0].cast<std::string>();
  std::vector<float> planes;
  std::optional<StabilisingTransform> transform;
  if (kind == "camera") transform.emplace(camera_of_dict(after[1].cast<py::dict>()).levels.curve);
  {
    py::gil_scoped_release release;
    planes = join();
    if (kind == "clip") {
      const ClippedMeanInverse inverse(after[1].cast<double>(), 0.0, 255.0);
      undo_clip_bias(planes.data(), planes.size(), inverse, 0.0, 255.0);
    } else if (kind == "anscombe") {
      ChunkNoise n;
      n.a = after[1].cast<double>();
      n.b = after[2].cast<double>();
      const double k = anscombe_scale(n);
      for (float& v : planes) v = static_cast<float>(anscombe_inverse(v / k, n.a, n.b));
    } else if (transform) {
      for (float& v : planes) v = static_cast<float>(transform->inverse(v));
    }
  }
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(out.height), static_cast<py::ssize_t>(out.width)};
  if (like.ndim() == 3) shape.push_back(static_cast<py::ssize_t>(channels));
  py::array result(like.dtype(), shape);
  write_planes(planes.data(), view_of(result, range));
  return result;
}

// The chunk `core` of the denoised image from the bands of every chunk that reaches it, after
// the noise model's last step (("clip", sigma): the clipping correction's bias undone;
// ("anscombe", a, b): the inverse transform; ("camera", camera_dict): a stabilised estimate's
// inverse transform; ("none",)), written as `like`'s sample type.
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
  return finish_chunk(out, channels, like, range, after,
                      [&] { return join_tile_bands(all, out, channels, TiledImageSettings()); });
}

// ---- the fused method: the risk tiles' sums, the weight, each chunk's tiles blended, joined ----

// The fused run's estimators on a chunk: its samples in the tiles' domain (tile_input) under the
// noise fused_denoise takes there, `clip` None or the noise's deviation (a float's value) when the
// clipping correction applies (then the tiles' deviation is its effective one).
struct FusedChunk {
  TileInput in;
  DenoiseSettings settings;
  TileGrid grid;
  std::unique_ptr<FusionTiles> tiles;
};

std::unique_ptr<FusedChunk> fused_chunk(const py::array& block, std::size_t x, std::size_t y, std::size_t width,
                                        std::size_t height, double range, const py::tuple& noise,
                                        const py::object& clip, const std::string& method, double chroma,
                                        int threads, const py::object& camera) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto f = std::make_unique<FusedChunk>();
  f->in = tile_input(block, x, y, width, height, range, noise, camera);
  // Under camera noise that is not white, the luminance's level as white noise in every channel
  // (the run policy's choice).
  if (!camera.is_none() && !fusion_takes_channels(camera_of_dict(camera.cast<py::dict>())))
    f->in.channels = CameraChannels();
  const Method* found = find_method(method);
  if (!found || !found->nonlocal_fusion) throw std::invalid_argument("a fused method");
  f->settings.method = *found;
  f->settings.threads = threads;
  f->settings.chroma_factor = static_cast<float>(chroma);
  f->settings.clip_correction = !clip.is_none();
  if (!camera.is_none()) {
    f->settings.channel_factors = f->in.channels.factors;
    f->settings.spectra = f->in.channels.spectrum_pointers();
  }
  FusionNoise n;
  n.white = f->in.sigma;
  n.clipped = !clip.is_none();
  n.sigma = n.clipped ? static_cast<float>(clip.cast<double>()) : n.white;
  f->grid = tile_grid(width, height);
  f->tiles = std::make_unique<FusionTiles>(f->in.chunk.planes.data(), f->in.chunk.region, f->in.chunk.channels,
                                           f->grid, n, f->settings);
  return f;
}

// The risk tiles of a width x height image's grid in the order their sums are added: (tile, x0,
// y0), the top left sample of its core.
py::list fused_risk_tiles(std::size_t width, std::size_t height) {
  const TileGrid grid = tile_grid(width, height);
  py::list out;
  for (const std::size_t t : fusion_risk_tiles(grid))
    out.append(py::make_tuple(t, tile_core(grid.x, t % grid.x.count).begin, tile_core(grid.y, t / grid.x.count).begin));
  return out;
}

// Risk tile `tile`'s sums (its classes' dd, then dx, then spread; flat) from the chunk that holds its core, on `threads` threads,
// and its two estimates (tile, pyramid, block matching; flat), which fused_tiles blends.
py::tuple fused_risk(const py::array& block, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
                     double range, const py::tuple& noise, const py::object& clip, const std::string& method,
                     double chroma, int threads, const py::object& camera, std::size_t tile) {
  const auto f = fused_chunk(block, x, y, width, height, range, noise, clip, method, chroma, threads, camera);
  FusionRiskSums sums;
  std::vector<float> pyramid, nonlocal;
  {
    py::gil_scoped_release release;
    sums = f->tiles->risk(tile, f->settings.threads, &pyramid, &nonlocal);
  }
  std::vector<double> flat;
  for (const auto* part : {&sums.dd, &sums.dx, &sums.spread}) flat.insert(flat.end(), part->begin(), part->end());
  return py::make_tuple(flat, py::make_tuple(tile, array_of(pyramid), array_of(nonlocal)));
}

// The weights (the image's, then the classes') from the risk tiles' sums in the order of
// fused_risk_tiles.
std::vector<double> fused_weight(const std::vector<std::vector<double>>& parts) {
  std::vector<FusionRiskSums> sums;
  for (const std::vector<double>& flat : parts) {
    FusionRiskSums s;
    if (flat.size() != 3 * kFusionClasses) throw std::invalid_argument("a risk tile's sums of another run");
    std::copy(flat.begin(), flat.begin() + kFusionClasses, s.dd.begin());
    std::copy(flat.begin() + kFusionClasses, flat.begin() + 2 * kFusionClasses, s.dx.begin());
    std::copy(flat.begin() + 2 * kFusionClasses, flat.end(), s.spread.begin());
    sums.push_back(s);
  }
  const FusionWeights w = fusion_weight(sums);
  std::vector<double> out{w.weight};
  out.insert(out.end(), w.classes.begin(), w.classes.end());
  return out;
}

// The chunk's own tiles (those whose cores lie in `core`) blended under the weights fused_weight
// gave (w): a list of
// (tile, x, y, samples (channels, rows, columns)) over the samples each tile reads; a tile a
// thread, on `threads` threads. `held`: the estimates fused_risk gave of the chunk's risk tiles.
py::list fused_tiles(const py::array& block, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
                     const Core& core, double range, const py::tuple& noise, const py::object& clip,
                     const std::string& method, double chroma, int threads, const py::object& camera,
                     const std::vector<double>& w,
                     const std::vector<std::tuple<std::size_t, py::array, py::array>>& held) {
  if (w.size() != kFusionClasses + 1) throw std::invalid_argument("the weights of another run");
  FusionWeights weights;
  weights.weight = w[0];
  std::copy(w.begin() + 1, w.end(), weights.classes.begin());
  const auto f = fused_chunk(block, x, y, width, height, range, noise, clip, method, chroma, threads, camera);
  const TileBlock b = tiles_of(f->grid, core);
  std::vector<std::size_t> own;
  for (std::size_t row = b.row0; row < b.row1; ++row)
    for (std::size_t column = b.column0; column < b.column1; ++column) own.push_back(row * f->grid.x.count + column);
  std::vector<FusionPiece> pieces(own.size());
  std::vector<std::pair<std::vector<float>, std::vector<float>>> estimates(own.size());
  for (const auto& [tile, pyramid, nonlocal] : held) {
    const auto at = std::find(own.begin(), own.end(), tile);
    if (at == own.end()) throw std::invalid_argument("the estimates of a tile of another chunk");
    estimates[static_cast<std::size_t>(at - own.begin())] = {values<float>(pyramid), values<float>(nonlocal)};
  }
  {
    py::gil_scoped_release release;
    // One tile: its estimates on every thread (as fused_denoise's one-tile run), else a tile a thread.
    const bool whole = f->grid.tiles() == 1;
    const int n = f->settings.threads;
    run_tasks(static_cast<int>(own.size()), whole ? 1 : n, [&](int k) {
      const std::size_t i = static_cast<std::size_t>(k);
      auto& [pyramid, nonlocal] = estimates[i];
      if (pyramid.empty()) {
        pieces[i] = f->tiles->blend(own[i], weights, whole ? n : 1);
        return;
      }
      f->tiles->blend(own[i], pyramid, nonlocal, weights);
      pieces[i] = f->tiles->piece(own[i], std::move(pyramid));
      nonlocal = std::vector<float>();
    });
  }
  py::list out;
  for (const FusionPiece& p : pieces) {
    py::array_t<float> samples({static_cast<py::ssize_t>(f->in.chunk.channels), static_cast<py::ssize_t>(p.height),
                                static_cast<py::ssize_t>(p.width)});
    std::copy(p.samples.begin(), p.samples.end(), samples.mutable_data());
    out.append(py::make_tuple(p.tile, p.x, p.y, samples));
  }
  return out;
}

// The chunk `core` of the fused run's image from the blended tiles of every chunk that reaches
// it ((tile, x, y, samples), cut to it or not), cross-faded in tile order, after the noise
// model's last step (finish_chunk).
py::array join_fused(const py::list& parts, std::size_t width, std::size_t height, std::size_t channels,
                     const Core& core, const py::array& like, double range, const py::tuple& after) {
  std::vector<FusionPiece> pieces;
  for (const py::handle part : parts) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(part);
    FusionPiece p;
    p.tile = t[0].cast<std::size_t>();
    p.x = t[1].cast<std::size_t>();
    p.y = t[2].cast<std::size_t>();
    const auto samples = t[3].cast<py::array_t<float, py::array::c_style | py::array::forcecast>>();
    if (samples.ndim() != 3 || static_cast<std::size_t>(samples.shape(0)) != channels)
      throw std::invalid_argument("a tile's samples (channels, rows, columns)");
    p.height = static_cast<std::size_t>(samples.shape(1));
    p.width = static_cast<std::size_t>(samples.shape(2));
    p.samples.assign(samples.data(), samples.data() + samples.size());
    pieces.push_back(std::move(p));
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const FusionPiece& a, const FusionPiece& b) { return a.tile < b.tile; });
  const SampleRegion out{width, height, core[0], core[1], core[2] - core[0], core[3] - core[1]};
  const TileGrid grid = tile_grid(width, height);
  return finish_chunk(out, channels, like, range, after, [&] {
    std::vector<float> planes(channels * out.width * out.height, 0.0f);
    for (const FusionPiece& p : pieces) add_fusion_piece(grid, p, channels, planes.data(), out);
    return planes;
  });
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
  m.def("_camera_records", &camera_records_of_chunk);
  m.def("_camera_levels", &camera_levels_of_records);
  m.def("_camera_domain_records", &camera_domain_of_chunk);
  m.def("_camera_of_records", &camera_of_records);
  m.def("_camera_samples", &camera_samples);
  m.def("_camera_estimate", &camera_estimate_of);
  m.def("_denoise_tiles", &denoise_tiles, py::arg("block"), py::arg("x"), py::arg("y"), py::arg("width"),
        py::arg("height"), py::arg("core"), py::arg("range"), py::arg("noise"), py::arg("method"), py::arg("chroma"),
        py::arg("threads"), py::arg("camera") = py::none());
  m.def("_join_tiles", &join_tiles);
  m.def("_fused_risk_tiles", &fused_risk_tiles);
  m.def("_fused_risk", &fused_risk);
  m.def("_fused_weight", &fused_weight);
  m.def("_fused_tiles", &fused_tiles);
  m.def("_join_fused", &join_fused);
  m.def("_round_trip", &round_trip);
  m.attr("clip_sum_block") = kClipSumBlock;
}
