// pyrdenoise: denoises photographs that are already noisy, as they are, and writes the results in
// the format their names give, with the input's bit depth and metadata. One INPUT OUTPUT pair,
// many INPUTs into a folder (-o DIR), or only the noise estimates (--estimate-only). The noise
// deviation is given with --sigma or estimated from each image; alpha channels are copied
// through unchanged and only the colour channels are denoised. Methods that keep their quality
// on tiles run on the library's tile grid; map runs on the whole image.
// Messages and the estimate go to standard error, --json reports and --estimate-only figures to
// standard output. Exit status 0 after a complete run, 1 when a file could not be read or
// written or an image was refused (with -o: at the end, when any file failed), 2 for a bad
// command line.
#include <execinfo.h>
#include <omp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "denoise/memory.h"
#include "app/progress.h"
#include "app/pyrdenoise_options.h"
#include "denoise/denoise_image.h"
#include "denoise/noise_check.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "denoise/run.h"
#include "io/image_file.h"
#include "io/output_file.h"

using namespace pyrclean;

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// The exit status once everything meant for standard output has been given to it: a write that
// failed there (a full disk, a closed pipe) is a failure too.
int stdout_checked() {
  const std::string failure = stdout_failure();
  if (failure.empty()) return 0;
  std::fprintf(stderr, "pyrdenoise: cannot write to standard output: %s\n", failure.c_str());
  return kFailed;
}

// A refusal of one file with its message (the file names are already in it).
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string describe(const std::string& name) {
  return name == "-" ? std::string("standard input") : "'" + name + "'";
}

// A failure's message as a batch prints it: led by the input's name unless it starts with it
// already (the errors of the input file itself do).
std::string naming(const std::string& input, const std::string& message) {
  const std::string name = describe(input);
  return message.rfind(name + " ", 0) == 0 ? message : name + ": " + message;
}

// True while the progress display's line is open: it is ended before any later message (also
// by a signal handler).
std::atomic<bool> g_progress_open{false};

// Set once a failed allocation has been reported. OpenImageIO may then hold a lock counter of
// one of its concurrent maps that the allocation interrupted, on which its static teardown
// asserts (abort), so the process then ends without that teardown: its output files are
// complete or removed by then, and its streams flushed.
bool g_out_of_memory = false;

void end_progress_line() {
  if (g_progress_open.exchange(false)) std::fputc('\n', stderr);
}

std::uint64_t megabytes(std::uint64_t bytes) { return (bytes + 999999) / 1000000; }

// What a file's run may take and what it needs, planned from the header before anything large
// is allocated: the budget (the memory left, or --max-memory when that is less), the phases of
// the run (FileRun), its peak (a tiled run: the plan's total) and, streamed, whether the
// clipping correction's first pass keeps its strips for the tiles.
struct MemoryPlan {
  std::uint64_t budget = 0;
  bool limit = false;  // the budget is --max-memory's
  std::uint64_t needed = 0;
  bool keeping = false;
  FileRun run;
  TiledPlan tiled;
};

std::string too_large_for_memory(const std::string& name, const MemoryPlan& plan, const char* what) {
  const unsigned long long mb = 1000000;
  const std::string needs = std::string(what) + " needs about " + std::to_string(plan.needed / mb + 1) + " MB, ";
  if (plan.limit)
    return describe(name) + " is too large for the --max-memory limit: " + needs + "the limit is " +
           std::to_string(plan.budget / mb) + " MB";
  return describe(name) + " is too large for the memory left: " + needs +
         std::to_string(plan.budget / mb) + " MB are available";
}

// -v's lines: the tile grid and the memory figures of a tiled run and `how` the image is read,
// or the whole-image figure.
void print_plan(const MemoryPlan& plan, const PyrdenoiseOptions& options, const char* how) {
  const char* budget = plan.limit ? "MB under --max-memory" : "MB available";
  const unsigned long long total = megabytes(plan.needed), room = megabytes(plan.budget);
  if (!options.method().tiled) {
    std::fprintf(stderr, "pyrdenoise: the whole image at once: about %llu MB; %llu %s\n", total, room, budget);
    return;
  }
  const TileGrid grid = tile_grid(plan.run.nx, plan.run.ny);
  std::fprintf(stderr,
               "pyrdenoise: %zu x %zu tiles of %zu x %zu (core %zu, margin %zu), %zu at once, "
               "%zu rows of tiles in flight\n"
               "pyrdenoise: memory: %llu MB a tile, %llu MB of strips, %llu MB of image, "
               "about %llu MB in all; %llu %s\n"
               "pyrdenoise: %s\n",
               grid.x.count, grid.y.count, grid.x.side, grid.y.side, grid.x.core, grid.x.margin,
               plan.tiled.workers, plan.tiled.rows_in_flight,
               (unsigned long long)megabytes(plan.tiled.per_tile),
               (unsigned long long)megabytes(plan.tiled.strips),
               (unsigned long long)megabytes(plan.tiled.image), total, room, budget, how);
}

// The progress display's callback (none without a display).
std::function<void(std::size_t, std::size_t)> progress_of(ProgressDisplay* display) {
  if (!display) return nullptr;
  return [display](std::size_t done, std::size_t total) { display->update(done, total); };
}

enum class Outcome { denoised, estimated, skipped, failed };

// What happened to one input, for the report lines and the JSON.
struct FileReport {
  std::string input, output;
  Outcome outcome = Outcome::failed;
  std::string message;  // the reason of a failure or a skip
  double sigma = -1.0;  // the noise deviation found or given, -1: none
  bool estimated = false;
  std::size_t width = 0, height = 0, channels = 0;
  std::string format;
  double seconds = 0.0;
  std::vector<std::string> dropped;  // kinds of metadata the output could not keep
  NoiseModel model;
  // The camera-noise estimate when the run took it (the default), and each channel's noise RMS
  // in the file with their RMS over the channels (camera_file_sigmas).
  std::optional<CameraNoise> camera;
  std::array<double, 4> camera_sigmas{};
  std::vector<std::string> warnings;  // of the noise estimate and its residual check
  std::string output_format;
  // Why the camera-noise estimate was left for the plain one ("" when it was not), and what the
  // residual check of a default run found and did.
  std::string fallback;
  std::optional<CheckedRun> check;
};

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// Says which of the input's metadata the output's format could not keep.
void warn_dropped(const FileReport& r, const PyrdenoiseOptions& options) {
  if (options.quiet || options.json || r.dropped.empty()) return;
  const std::string shown = r.output == "-" ? "standard output" : "'" + r.output + "'";
  std::fprintf(stderr, "pyrdenoise: warning: %s: %s files do not keep the input's %s\n",
               shown.c_str(), r.output_format.c_str(), joined(r.dropped, ", ").c_str());
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing beyond U+10FFFF) that starts at text[i]; 0 when there is none, with *bad set to the
// bytes of the ill-formed part (the lead byte and the continuation bytes that fit it), which
// stand for one U+FFFD.
std::size_t utf8_sequence(const std::string& text, std::size_t i, std::size_t* bad) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t follow = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) follow = 1;
  else if (c == 0xE0) follow = 2, lo = 0xA0;
  else if (c == 0xED) follow = 2, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) follow = 2;
  else if (c == 0xF0) follow = 3, lo = 0x90;
  else if (c == 0xF4) follow = 3, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) follow = 3;
  std::size_t k = 1;
  for (; follow > 0 && k <= follow && i + k < text.size(); ++k, lo = 0x80, hi = 0xBF) {
    const unsigned char d = static_cast<unsigned char>(text[i + k]);
    if (d < lo || d > hi) break;
  }
  if (follow > 0 && k == follow + 1) return k;
  *bad = k;
  return 0;
}

bool is_utf8(const std::string& text) {
  std::size_t bad = 0;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n)
    if ((n = utf8_sequence(text, i, &bad)) == 0) return false;
  return true;
}

// A JSON string of text: quotes, backslashes and control characters escaped, and every
// ill-formed part of UTF-8 replaced by U+FFFD, so that the line is valid JSON whatever bytes a
// file name holds (json_name keeps the bytes).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  std::size_t bad = 0;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    n = utf8_sequence(text, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = bad;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(text, i, n);
    }
  }
  return out + "\"";
}

// The member "key":NAME of a file name, and when the name is not UTF-8, "key_bytes" with its
// bytes in hexadecimal, from which the name can be rebuilt exactly.
std::string json_name(const char* key, const std::string& name) {
  std::string member = ",\"" + std::string(key) + "\":" + json_string(name);
  if (is_utf8(name)) return member;
  member += ",\"" + std::string(key) + "_bytes\":\"";
  for (unsigned char c : name) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    member += hex;
  }
  return member + "\"";
}

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::denoised: return "denoised";
    case Outcome::estimated: return "estimated";
    case Outcome::skipped: return "skipped";
    case Outcome::failed: break;
  }
  return "failed";
}

// The JSON members of a camera-noise estimate: what was measured ("noise": stabilised or
// gaussian), each channel's noise RMS in the file (grey; or the opponent space's luminance and
// its two colour differences), the noise curve's knots [[x, sigma], ...] on the 0-255 scale,
// and whether the chroma was taken as subsampled.
std::string camera_json(const CameraNoise& noise, std::size_t colours, const std::array<double, 4>& sigmas) {
  char number[64];
  std::string text = std::string(",\"noise\":\"") + (noise.stabilised ? "stabilised" : "gaussian") + "\",\"sigmas\":[";
  for (std::size_t c = 0; c < colours; ++c) {
    std::snprintf(number, sizeof number, "%s%.4f", c ? "," : "", sigmas[c]);
    text += number;
  }
  text += "],\"curve\":[";
  for (std::size_t k = 0; k < noise.levels.curve.x.size(); ++k) {
    std::snprintf(number, sizeof number, "%s[%.2f,%.4f]", k ? "," : "", noise.levels.curve.x[k],
                  noise.levels.curve.sigma[k]);
    text += number;
  }
  text += "]";
  if (const std::optional<LinearLightNoise>& m = noise.levels.curve.linear) {
    const char* curve = m->transfer.kind == TransferCurve::Kind::srgb ? "srgb" : m->transfer.gamma == 1.0 ? "linear" : "gamma";
    std::snprintf(number, sizeof number, ",\"physical\":[%.6g,%.6g]", m->a, m->b);
    text += ",\"transfer\":\"" + std::string(curve) + "\"" + number;
    if (m->transfer.kind == TransferCurve::Kind::gamma && m->transfer.gamma != 1.0) {
      std::snprintf(number, sizeof number, ",\"gamma\":%.4g", m->transfer.gamma);
      text += number;
    }
  }
  return text + ",\"chroma_subsampled\":" + (noise.chroma_subsampled ? "true" : "false");
}

// The JSON members of the residual check: "check" (its verdict and each band's mean
// brightness, quiet and busy ratio of residual to predicted variance) and, when it fell back,
// the plain estimate's "fallback_sigma" (the fallback's reason is the "fallback" member).
std::string check_json(const CheckedRun& run) {
  const NoiseCheck& last = run.second ? *run.second : run.first;
  char number[96];
  std::string text = std::string(",\"check\":{\"verdict\":\"") + check_verdict_name(run.first.verdict) + "\"";
  if (run.second) text += std::string(",\"fallback_verdict\":\"") + check_verdict_name(run.second->verdict) + "\"";
  text += ",\"bands\":[";
  for (std::size_t k = 0; k < last.bands.size(); ++k) {
    const CheckBand& b = last.bands[k];
    std::snprintf(number, sizeof number, "%s[%.2f,%.3f,%.3f]", k ? "," : "", b.mean, b.quiet, b.busy);
    text += number;
  }
  std::snprintf(number, sizeof number, "],\"fine_kept\":%.3f}", last.fine_kept);
  text += number;
  if (run.fallback && !run.unchanged) {
    std::snprintf(number, sizeof number, ",\"fallback_sigma\":%.4f", run.fallback->sigma);
    text += number;
  }
  return text;
}

// One report line; a denoised file's names the settings that shaped it (from their rows).
void print_json(const FileReport& r, const Settings& settings) {
  std::string line = "{" + json_name("input", r.input).substr(1);
  if (!r.output.empty()) line += json_name("output", r.output);
  line += ",\"status\":\"" + std::string(outcome_name(r.outcome)) + "\"";
  if (!r.message.empty()) line += ",\"message\":" + json_string(r.message);
  if (r.width > 0) {
    line += ",\"format\":" + json_string(r.format) + ",\"width\":" + std::to_string(r.width) +
            ",\"height\":" + std::to_string(r.height) + ",\"channels\":" + std::to_string(r.channels);
  }
  if (r.sigma >= 0.0) {
    char number[64];
    std::snprintf(number, sizeof number, "%.4f", r.sigma);
    line += ",\"sigma\":" + std::string(number) + ",\"sigma_source\":\"" +
            (r.estimated ? "estimated" : "given") + "\"";
    if (r.camera) line += camera_json(*r.camera, r.channels - (r.channels == 2 || r.channels == 4), r.camera_sigmas);
  } else if (r.model.kind == NoiseKind::poisson_gaussian) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\"a\":%.6g,\"b\":%.6g", r.model.a, r.model.b);
    line += ",\"noise\":\"poisson-gaussian\"" + std::string(numbers) + ",\"sigma_source\":\"" +
            (r.estimated ? "estimated" : "given") + "\"";
  }
  const auto list = [&](const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::string values;
    for (const std::string& item : items) values += (values.empty() ? "" : ",") + json_string(item);
    line += ",\"" + std::string(key) + "\":[" + values + "]";
  };
  if (!r.fallback.empty()) line += ",\"fallback\":" + json_string(r.fallback);
  if (r.check) line += check_json(*r.check);
  list("warnings", r.warnings);
  list("dropped", r.dropped);
  if (r.outcome == Outcome::denoised) {
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", r.seconds);
    line += ",\"seconds\":" + std::string(number) + ",\"settings\":" + pyrdenoise_settings_json(settings);
  }
  std::printf("%s}\n", line.c_str());
}

// An image's colour planes: all channels but a last alpha one, which must leave 1 or 3.
std::size_t colour_planes(const ImageInfo& info, const std::string& name) {
  const bool alpha = info.alpha_channel >= 0;
  const std::size_t colours = alpha ? info.channels - 1 : info.channels;
  if ((alpha && static_cast<std::size_t>(info.alpha_channel) != info.channels - 1) ||
      (colours != 1 && colours != 3)) {
    throw Refused(describe(name) + " has " + std::to_string(info.channels) + " channels (" +
                  joined(info.channel_names, ", ") +
                  "); pyrdenoise denoises grey or RGB images, with or without a last alpha channel");
  }
  return colours;
}

// Refuses, from its header, an image that cannot be denoised here (an empty one, more than
// INT_MAX samples); its colour plane count.
std::size_t check_image(const ImageInfo& info, const std::string& name) {
  const std::size_t colours = colour_planes(info, name);
  const std::size_t nx = info.width, ny = info.height, nc = info.channels;
  if (nx == 0 || ny == 0) throw Refused(describe(name) + " holds an empty image");
  if (nx > INT_MAX / ny || nx * ny > INT_MAX / nc)
    throw Refused(describe(name) + " is too large: more than 2147483647 samples");
  return colours;
}

// The quantisation step of a file's samples on the 0-255 scale (0 for floating point).
double sample_step(OIIO::TypeDesc type) {
  if (type == OIIO::TypeDesc::UINT8) return 1.0;
  if (type == OIIO::TypeDesc::UINT16) return 1.0 / 257.0;
  return type.basetype == OIIO::TypeDesc::FLOAT || type.basetype == OIIO::TypeDesc::HALF ? 0.0 : 1.0 / 257.0;
}

// Whether the run reads the strips the tiles need straight from the file and writes finished
// strips straight to the output, holding neither image whole: for a tiled method on a file that
// reads in strips, when nothing needs the whole image at once. The noise estimate does, so the
// deviation must be given, and so does the fused method's weight (best); the clipping
// correction reads the strips once more first.
bool streams(const ImageReader& reader, const PyrdenoiseOptions& options) {
  return !options.estimate_only && options.method().tiled && !options.method().nonlocal_fusion &&
         options.have_sigma && reader.reads_in_strips();
}

// The refusal of a file holding a sample that is not a finite number, or one beyond the
// magnitude the denoiser's arithmetic holds (kMaxSampleMagnitude on the 0-255 scale; only
// floating-point files reach it): SampleOutOfRange's value.
Refused sample_refusal(double value, const std::string& name) {
  if (!std::isfinite(value))
    return Refused(describe(name) + " holds samples that are not finite numbers (NaN or "
                                    "infinity); replace them before denoising");
  char bound[96];
  std::snprintf(bound, sizeof bound, "%g on the 0-255 scale, %.3g in a floating-point file",
                kMaxSampleMagnitude, kMaxSampleMagnitude / 255.0);
  return Refused(describe(name) + " holds samples too large for the denoiser's arithmetic "
                 "(magnitudes beyond " + bound + "); scale the image down before denoising");
}

// Refuses samples among the first `count` that sample_refusal refuses.
void check_samples(const float* samples, std::size_t count, const std::string& name) {
  try {
    check_planes(samples, count, 255.0);
  } catch (const SampleOutOfRange& e) {
    throw sample_refusal(e.value, name);
  }
}

// The library's sample type of a file's samples: 8-bit, floating point (half too), or 16-bit
// (the other integer types, read as 16-bit samples are).
SampleType library_type(OIIO::TypeDesc type) {
  if (type == OIIO::TypeDesc::UINT8) return SampleType::u8;
  if (type.basetype == OIIO::TypeDesc::FLOAT || type.basetype == OIIO::TypeDesc::HALF) return SampleType::f32;
  return SampleType::u16;
}

// What a JPEG says of its chroma; other files say nothing.
ChromaSampling chroma_sampling(const ImageInfo& info) {
  if (info.chroma_columns == 0) return ChromaSampling::unknown;
  return info.chroma_columns > 1 || info.chroma_rows > 1 ? ChromaSampling::subsampled : ChromaSampling::full;
}

// The tone curve the file says its samples carry (OpenImageIO's colour space: sRGB, linear or
// GammaG, as an sRGB or gAMA chunk, the format's default or other metadata give it), for the
// physical noise model; unknown for a JPEG, whose quantisation leaves noise the model does not
// describe, and for files that say nothing.
TransferCurve transfer_curve(const ImageInfo& info) {
  if (info.format == "jpeg") return TransferCurve();
  const auto space = info.metadata.find("oiio:ColorSpace");
  if (space == info.metadata.cend()) return TransferCurve();
  const std::string name = space->get_string();
  if (name == "sRGB") return srgb_transfer();
  if (name == "linear" || name == "Linear") return gamma_transfer(1.0);
  if (name.rfind("Gamma", 0) == 0) {
    const auto given = info.metadata.find("oiio:Gamma");
    const double gamma = given != info.metadata.cend() ? given->get_float() : std::atof(name.c_str() + 5);
    if (gamma >= 0.2 && gamma <= 5.0) return gamma_transfer(gamma);
  }
  return TransferCurve();
}

// The image's noise: given, or measured on the samples by the library's estimate (the camera
// noise by default; with the estimate's warnings); the samples are only read for the estimate.
RunNoise find_noise(const float* samples, const ImageInfo& info, std::size_t colours,
                    const PyrdenoiseOptions& options, FileReport* report) {
  RunNoise noise;
  report->estimated = !options.have_sigma && !options.have_ab;
  if (options.have_sigma) {
    noise.model = gaussian_noise(options.sigma);
  } else if (options.have_ab) {
    noise.model = poisson_gaussian_noise(options.a, options.b);
  } else {
    if (info.width < 2 || info.height < 2)
      throw Refused("cannot estimate the noise of an image smaller than 2 x 2 pixels; give --sigma");
    RunEstimate estimate = estimate_run_noise(samples, info.width, info.height, colours,
                                              sample_step(info.sample_type), options.noise,
                                              chroma_sampling(info), transfer_curve(info));
    noise = std::move(estimate.noise);
    for (NoiseWarning w : estimate.warnings) report->warnings.push_back(noise_warning_text(w));
    if (estimate.camera_fallback)
      report->fallback = "too few brightness levels measured (a dark or clipped picture): the plain estimate";
  }
  report->model = noise.model;
  report->sigma = noise.model.kind == NoiseKind::gaussian ? noise.model.sigma : -1.0;
  if (noise.camera) {
    report->camera = noise.camera;
    report->camera_sigmas =
        camera_file_sigmas(*noise.camera, colours, samples, colours * info.width * info.height);
    report->sigma = report->camera_sigmas[3];
  }
  return noise;
}

// The model with its deviation multiplied by K (its variance by K squared).
NoiseModel scaled(NoiseModel model, double k) {
  model.sigma *= k;
  model.a *= k * k;
  model.b *= k * k;
  return model;
}

std::string model_text(const NoiseModel& model) {
  char text[96];
  if (model.kind == NoiseKind::gaussian)
    std::snprintf(text, sizeof text, "sigma %.2f", model.sigma);
  else
    std::snprintf(text, sizeof text, "poisson-gaussian a %.4g b %.4g", model.a, model.b);
  return text;
}

std::string number_text(double v, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// What a camera estimate measured beyond its RMS, for the report lines: each channel's figure
// (colour: the luminance, then both colour differences), whether the image is stabilised and
// its chroma subsampled; "" for none (grey white noise).
std::string camera_details(const FileReport& r) {
  if (!r.camera) return "";
  char text[128] = "";
  if (r.channels >= 3)
    std::snprintf(text, sizeof text, "luminance %.2f, colour %.2f %.2f", r.camera_sigmas[0],
                  r.camera_sigmas[1], r.camera_sigmas[2]);
  std::string details = text;
  if (r.camera->stabilised)
    details += std::string(details.empty() ? "" : ", ") +
               (r.camera->levels.curve.linear ? "stabilised in linear light" : "stabilised");
  if (r.camera->chroma_subsampled) details += std::string(details.empty() ? "" : ", ") + "chroma subsampled";
  return details;
}

// The noise as the report lines say it: the model, a camera estimate as its RMS over the
// channels with its details.
std::string noise_text(const FileReport& r) {
  if (!r.camera) return model_text(r.model);
  const std::string details = camera_details(r);
  return "sigma " + number_text(r.sigma, "%.2f") + (details.empty() ? "" : " (" + details + ")");
}

// The output's software tag: the program and the settings of this run.
std::string software_tag(const PyrdenoiseOptions& options) {
  return std::string("pyrdenoise ") + PYRDENOISE_VERSION + " (method " + options.method().name +
         ", " + (options.have_sigma ? "sigma " + number_text(options.sigma, "%g")
                 : options.have_ab ? "poisson-gaussian " + number_text(options.a, "%g") + "," + number_text(options.b, "%g")
                                   : std::string("noise estimated")) +
         ", strength " + number_text(options.settings.strength, "%g") + ", chroma " +
         number_text(options.settings.chroma, "%g") + ")";
}

// Rows a strip of the held image's write.
constexpr std::size_t kPassRows = 128;

// Denoises the file's colour planes in strips read from the reader and written to the writer
// (the library's streamed run, denoise/run.h): alpha is carried through; with `correct` the
// clipping correction's first pass keeps its strips for the tiles when the plan says so, and
// otherwise the tiles read the file again.
void denoise_streamed(ImageReader& reader, ImageWriter& writer, std::size_t colours, double sigma,
                      bool correct, const PyrdenoiseOptions& options, const std::string& name,
                      const MemoryPlan& plan, ProgressDisplay* display) {
  const ImageInfo& info = reader.info();
  StripFormat format;
  format.width = info.width;
  format.height = info.height;
  format.channels = colours;
  format.extra_channels = info.channels - colours;
  format.type = library_type(info.sample_type);
  format.data_range = 255.0;
  StripPlan strips;
  strips.threads = plan.tiled.threads;
  strips.keep = plan.keeping;
  strips.bytes = format.type == SampleType::u8;
  try {
    denoise_strips(
        format, [&reader](std::size_t y, std::size_t rows) { return reader.read_rows(y, rows); },
        [&writer](std::size_t y, std::size_t rows, const float* strip) { writer.write_rows(y, rows, strip); },
        static_cast<float>(sigma), correct, options.method(), options.settings.chroma, strips, progress_of(display));
  } catch (const SampleOutOfRange& e) {
    throw sample_refusal(e.value, name);
  }
}

std::size_t input_sample_bytes(const ImageInfo& info) {
  if (info.sample_type == OIIO::TypeDesc::UINT8) return 1;
  return info.sample_type == OIIO::TypeDesc::UINT16 ? 2 : 4;
}

std::size_t output_sample_bytes(const std::string& format, std::size_t input_bytes) {
  if (format == "jpeg" || format == "webp") return 1;
  if (format == "png") return std::min<std::size_t>(input_bytes, 2);
  if (format == "openexr") return input_bytes == 4 ? 4 : 2;  // half or float
  return input_bytes;
}

// Whether the run is the default estimate's, checked after it (denoise_checked).
bool run_checked(const PyrdenoiseOptions& options) {
  return !options.estimate_only && !options.have_sigma && !options.have_ab &&
         options.noise == NoiseChoice::automatic &&
         residual_checked(options.settings.strength, options.settings.chroma);
}

// Plans the memory of a file's run from its header (see MemoryPlan) and refuses a run whose
// peak does not fit in the budget, before the output is opened or anything large allocated;
// -v prints the plan.
MemoryPlan plan_memory(const ImageReader& reader, const std::string& output, std::size_t colours,
                       bool streamed, const PyrdenoiseOptions& options, const std::string& name) {
  const ImageInfo& info = reader.info();
  MemoryPlan plan;
  const std::uint64_t available = available_memory();
  plan.limit = options.settings.memory_budget > 0 && options.settings.memory_budget < available;
  plan.budget = plan.limit ? options.settings.memory_budget : available;
  // The default estimate's residual check holds its blocks (and, for standard input, a copy of
  // the input's colour planes) beside the run.
  const bool checked = run_checked(options);
  const std::uint64_t base =
      base_memory() + (checked ? residual_check_bytes(info.width, info.height, colours, name == "-") : 0);
  FileRun& run = plan.run;
  run.nx = info.width;
  run.ny = info.height;
  run.nc = info.channels;
  run.colours = colours;
  run.input_bytes = input_sample_bytes(info);
  run.decoder_bytes = decoder_sample_bytes(info.format, run.input_bytes, reader.reads_in_strips());
  run.held = !streamed;
  run.estimated = !options.have_sigma && !options.have_ab;
  const char* how = streamed ? "strips read from the file and written out as they are done"
                             : "the image decoded whole first";
  if (options.estimate_only) {
    plan.needed = base + around_denoising(run);
    if (plan.needed > plan.budget) throw Refused(too_large_for_memory(name, plan, "measuring its noise"));
    return plan;
  }
  const std::string format = written_format(output, info);
  run.output_bytes = encoded_sample_bytes(format, output_sample_bytes(format, run.input_bytes));
  if (options.method().tiled) {
    const TileGrid grid = tile_grid(run.nx, run.ny);
    const std::size_t carried = streamed ? run.nc - colours : 0;
    const auto tiled = [&] {
      return plan_tiled_run(grid, colours, options.method(), options.settings.threads, tiled_image_bytes(run),
                            plan.budget, carried, base, around_denoising(run));
    };
    // A streamed run with the clipping correction keeps its first pass's strips for the tiles
    // when that leaves as many tiles at once.
    run.first_pass = streamed && options.settings.clip_correction;
    if (run.first_pass) {
      const std::size_t without = tiled().workers;
      run.kept = kept_strip_bytes(run.nx, run.ny, run.nc, run.input_bytes == 1);
      plan.keeping = tiled().workers == without;
      if (plan.keeping)
        how = "strips read from the file once, kept from the first pass for the tiles, and "
              "written out as they are done";
      else
        run.kept = 0;
    }
    plan.tiled = tiled();
    plan.needed = plan.tiled.total;
  } else {
    plan.needed = base + std::max(around_denoising(run),
                                  whole_image_bytes(run.nx, run.ny, run.nc, options.method()));
  }
  if (options.verbose) print_plan(plan, options, how);
  const bool fits = options.method().tiled ? plan.tiled.workers > 0 : plan.needed <= plan.budget;
  if (!fits) throw Refused(too_large_for_memory(name, plan, "denoising it"));
  return plan;
}

// Writes the held image in strips, so that the writer's buffers hold a strip, not the image.
void write_held(ImageWriter& writer, const float* samples, std::size_t nx, std::size_t ny,
                std::size_t nc) {
  std::vector<float> strip;
  for (std::size_t y = 0; y < ny; y += kPassRows) {
    const std::size_t rows = std::min(kPassRows, ny - y);
    strip.resize(nc * rows * nx);
    for (std::size_t c = 0; c < nc; ++c)
      std::copy_n(samples + (c * ny + y) * nx, rows * nx, strip.data() + c * rows * nx);
    writer.write_rows(y, rows, strip.data());
  }
}

// Reads, denoises and writes one file; failures a file can cause are thrown. The output is
// opened (its temporary file created) once the input's header is known and the run's memory
// planned, before any samples are read.
void denoise_file(const std::string& input, const std::string& output,
                  const PyrdenoiseOptions& options, bool say_estimate, FileReport* report) {
  const auto start = std::chrono::steady_clock::now();
  if (!output.empty() && same_file(output.c_str(), input.c_str()))
    throw Refused("the output '" + output + "' is the input file");
  ImageReader reader(input);
  const ImageInfo& info = reader.info();
  const bool streamed = streams(reader, options);
  const std::size_t colours = check_image(info, input);
  const MemoryPlan plan = plan_memory(reader, output, colours, streamed, options, input);
  report->width = info.width;
  report->height = info.height;
  report->channels = info.channels;
  report->format = info.format;
  std::unique_ptr<ImageWriter> writer;
  if (!options.estimate_only) {
    WriteSettings write;
    write.quality = options.quality;
    write.interlace = options.interlace;
    write.software = software_tag(options);
    writer.reset(new ImageWriter(output, info, write));
  }

  std::vector<float> samples;
  if (!streamed) {
    samples = reader.read_all();
    check_samples(samples.data(), colours * info.width * info.height, input);
  }
  const RunNoise noise = find_noise(samples.data(), info, colours, options, report);
  if (options.estimate_only) {
    report->outcome = Outcome::estimated;
    return;
  }
  if (say_estimate && report->estimated && !options.quiet) {
    std::fprintf(stderr, "pyrdenoise: estimated noise %s\n", noise_text(*report).c_str());
    for (const std::string& w : report->warnings) std::fprintf(stderr, "pyrdenoise: warning: %s\n", w.c_str());
  }

  std::unique_ptr<ProgressDisplay> display;
  if (!options.quiet && (options.progress || isatty(STDERR_FILENO)))
    display = std::make_unique<ProgressDisplay>(stderr, options.progress);
  g_progress_open = display && !options.progress;
  const NoiseModel strong = scaled(noise.model, options.settings.strength);
  if (streamed) {
    denoise_streamed(reader, *writer, colours, strong.sigma, options.settings.clip_correction, options, input,
                     plan, display.get());
    end_progress_line();
  } else {
    // The clipping correction as the library decides it from the samples (denoise.h): integer
    // files where a sample lies at 0 or 255, floating-point ones only when no sample lies beyond.
    const std::size_t count = colours * info.width * info.height;
    const bool clip = corrects_clipping(samples.data(), count, library_type(info.sample_type),
                                        options.settings.clip_correction);
    RunPlan run;
    run.tiled = options.method().tiled;
    run.threads = options.method().tiled ? plan.tiled.threads : options.settings.threads;
    if (run_checked(options)) {
      // The default estimate's run with its residual check; a second run takes the input again.
      std::vector<float> kept;
      if (input == "-") kept.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count));
      const auto restore = [&](float* planes) {
        if (input == "-") {
          std::copy(kept.begin(), kept.end(), planes);
          return;
        }
        ImageReader again(input);
        const std::vector<float> read = again.read_all();
        if (again.info().width != info.width || again.info().height != info.height ||
            again.info().channels != info.channels)
          throw Refused(describe(input) + " changed while it was denoised");
        std::copy_n(read.begin(), count, planes);
      };
      CheckedRun checked = denoise_checked(samples.data(), info.width, info.height, colours, noise,
                                           options.settings.strength, clip, options.method(), run,
                                           options.settings.chroma, progress_of(display.get()), restore,
                                           sample_step(info.sample_type));
      end_progress_line();
      for (NoiseWarning w : checked.warnings) {
        report->warnings.push_back(noise_warning_text(w));
        if (say_estimate && !options.quiet && !options.json)
          std::fprintf(stderr, "pyrdenoise: warning: %s\n", noise_warning_text(w));
      }
      const std::string fallback = check_fallback_text(checked);
      if (!fallback.empty()) report->fallback += (report->fallback.empty() ? "" : "; ") + fallback;
      if (!checked.skipped) report->check = std::move(checked);
    } else if (noise.camera)
      denoise_planes(samples.data(), info.width, info.height, colours, noise, options.settings.strength,
                     clip, options.method(), run, options.settings.chroma, progress_of(display.get()));
    else
      denoise_planes(samples.data(), info.width, info.height, colours, strong, clip, options.method(),
                     run, options.settings.chroma, progress_of(display.get()));
    end_progress_line();
    write_held(*writer, samples.data(), info.width, info.height, info.channels);
  }
  writer->commit();
  report->dropped = writer->dropped_metadata();
  report->output_format = writer->info().format;
  report->outcome = Outcome::denoised;
  report->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs one file and turns every failure it can cause into its report.
FileReport run_file(const std::string& input, const std::string& output,
                    const PyrdenoiseOptions& options, bool say_estimate) {
  FileReport report;
  report.input = input;
  report.output = output;
  try {
    denoise_file(input, output, options, say_estimate, &report);
  } catch (const ImageFileError& e) {
    report.message = e.what();
  } catch (const Refused& e) {
    report.message = e.what();
  } catch (const std::bad_alloc&) {
    report.message = "not enough memory";
    g_out_of_memory = true;
  }
  end_progress_line();
  if (!report.message.empty()) report.outcome = Outcome::failed;
  return report;
}

// The name of input's result in the output folder: its own file name with the suffix put before
// the extension ("dir/a.jpg" with "-nr" -> "DIR/a-nr.jpg").
std::string batch_output(const std::string& dir, const std::string& input, const std::string& suffix) {
  const std::size_t slash = input.rfind('/');
  const std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string ext = stem.size() == base.size() ? "" : base.substr(stem.size());
  return (dir.back() == '/' ? dir : dir + "/") + stem + suffix + ext;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void print_summary(std::size_t files, std::size_t done, std::size_t skipped, std::size_t failed,
                   const PyrdenoiseOptions& options) {
  if (options.json) {
    std::printf("{\"summary\":{\"files\":%zu,\"%s\":%zu,\"skipped\":%zu,\"failed\":%zu}}\n", files,
                options.estimate_only ? "estimated" : "denoised", done, skipped, failed);
  } else if (!options.quiet && (options.output_dir || files > 1)) {
    std::fprintf(stderr, "pyrdenoise: %zu file%s: %zu %s, %zu skipped, %zu failed\n", files,
                 files == 1 ? "" : "s", done, options.estimate_only ? "estimated" : "denoised",
                 skipped, failed);
  }
}

// Says, after a file's line of a batch, what its noise estimate warned of.
void warn_estimate(const FileReport& r, const PyrdenoiseOptions& options) {
  if (options.quiet || options.json) return;
  std::fflush(stdout);  // after the estimate's own line when both go to one terminal
  for (const std::string& w : r.warnings)
    std::fprintf(stderr, "pyrdenoise: %s: warning: %s\n", describe(r.input).c_str(), w.c_str());
}

// What a batch stopped by SIGINT, SIGTERM or SIGHUP says before it ends (the handlers before
// then remove the temporary files and end the process by the signal): how far it came and what
// is not done. The text is made before each file, as a signal handler may only write it: into
// the buffer the handler does not read, which then becomes the one it reads. The handler writes
// head, the signal's name and tail to fd.
struct StopNote {
  std::string head, tail;
  int fd = STDERR_FILENO;
};
StopNote g_stop_notes[2];
std::atomic<int> g_stop_note{-1};  // the note the handler writes; -1: none
struct sigaction g_before_stop[NSIG];

// write(2) of all the bytes, as far as they go; safe in a signal handler.
void write_all(int fd, const char* bytes, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = write(fd, bytes + at, size - at);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
}

// Writes the note, if a batch runs, with what stopped it.
void write_stop_note_named(const char* name) {
  const int k = g_stop_note.load();
  if (k < 0) return;
  const StopNote& note = g_stop_notes[k];
  if (note.fd == STDERR_FILENO && g_progress_open.exchange(false)) write_all(STDERR_FILENO, "\n", 1);
  write_all(note.fd, note.head.data(), note.head.size());
  write_all(note.fd, name, std::strlen(name));
  write_all(note.fd, note.tail.data(), note.tail.size());
}

extern "C" void write_stop_note(int sig) {
  const int saved = errno;
  write_stop_note_named(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
  errno = saved;
  // SA_RESETHAND restored the default action: a handler before this one, or the return, ends
  // the process by the signal.
  const struct sigaction& before = g_before_stop[sig];
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) before.sa_handler(sig);
  else raise(sig);
}

// Puts write_stop_note before the handlers of SIGINT, SIGTERM and SIGHUP (those not ignored).
void note_stops() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, nullptr, &g_before_stop[sig]) != 0 || g_before_stop[sig].sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = write_stop_note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

// The note of a batch stopped while it runs INPUT `index` (from 0), after `done`, `skipped` and
// `failed` files.
void prepare_stop_note(const PyrdenoiseOptions& options, std::size_t index, std::size_t done,
                       std::size_t skipped, std::size_t failed) {
  const std::size_t files = options.inputs.size();
  const std::string input = options.inputs[index];
  const char* finished = options.estimate_only ? "estimated" : "denoised";
  StopNote& note = g_stop_notes[g_stop_note.load() == 0 ? 1 : 0];
  if (options.json) {
    note.fd = STDOUT_FILENO;
    note.head = "{\"summary\":{\"files\":" + std::to_string(files) + ",\"" + finished + "\":" +
                std::to_string(done) + ",\"skipped\":" + std::to_string(skipped) + ",\"failed\":" +
                std::to_string(failed) + ",\"stopped_by\":\"";
    note.tail = "\"" + json_name("stopped_at", input) + ",\"not_done\":" + std::to_string(files - index) + "}}\n";
  } else {
    note.fd = STDERR_FILENO;
    note.head = "pyrdenoise: stopped by ";
    note.tail = " at file " + std::to_string(index + 1) + " of " + std::to_string(files) + ", " +
                describe(input) + (options.estimate_only ? "" : " (its output is not written)") +
                "; before it: " + std::to_string(done) + " " + finished + ", " + std::to_string(skipped) +
                " skipped, " + std::to_string(failed) + " failed; not done: " + describe(input) +
                (index + 1 < files ? " and the " + std::to_string(files - index - 1) + " after it" : "") +
                (options.output_dir && !options.overwrite
                     ? " (the same command resumes the batch: outputs that exist are skipped)"
                     : "") +
                "\n";
  }
  g_stop_note.store(&note == &g_stop_notes[0] ? 0 : 1);
}

std::terminate_handler g_runtime_terminate = nullptr;

// The end of an exception that no handler can catch: std::bad_alloc thrown through a function
// that may not throw (OpenImageIO's metadata setters are noexcept, and allocate) is a failed
// allocation like any other: one message, and the note of a stopped batch, exit status 1.
// Anything else ends as the runtime ends it.
[[noreturn]] void end_uncaught() {
  bool memory = false;
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      memory = true;
    } catch (...) {
    }
  }
  if (!memory) {
    g_runtime_terminate();
    std::abort();
  }
  static const char message[] = "pyrdenoise: not enough memory\n";
  if (g_progress_open.exchange(false)) write_all(STDERR_FILENO, "\n", 1);
  write_all(STDERR_FILENO, message, sizeof message - 1);
  write_stop_note_named("lack of memory");
  _exit(kFailed);
}

// glibc loads libgcc_s the first time a thread ends by pthread_exit (OpenMP's pool threads do
// when the thread that owns their team ends, as a tile worker does), and aborts the process
// when that load fails for want of memory. backtrace() shares that load: done first, it takes
// the abort out of the run.
void load_thread_unwinder() {
  void* frame = nullptr;
  backtrace(&frame, 1);
}

// Every INPUT in turn: into the output folder, or only estimated. A bad file is reported and
// the run goes on; the status says whether any failed. Before each file denoised of several,
// "pyrdenoise: 3 of 20: 'c.jpg'"; a signal that stops the batch prints how far it came.
int run_many(const PyrdenoiseOptions& options) {
  if (options.output_dir) {
    const std::string dir = options.output_dir;
    struct stat st;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "pyrdenoise: cannot create the output folder '%s': %s\n", dir.c_str(),
                   std::strerror(errno));
      return kFailed;
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "pyrdenoise: the output folder '%s' is not a folder\n", dir.c_str());
      return kFailed;
    }
  }
  std::set<std::string> written;
  std::size_t done = 0, skipped = 0, failed = 0;
  const std::size_t files = options.inputs.size();
  note_stops();
  for (std::size_t index = 0; index < files; ++index) {
    const std::string input = options.inputs[index];
    prepare_stop_note(options, index, done, skipped, failed);
    FileReport report;
    report.input = input;
    if (options.estimate_only) {
      report = run_file(input, "", options, false);
    } else {
      report.output = batch_output(options.output_dir, input, options.suffix);
      if (input == "-") {
        report.message = "standard input has no name to write under in the output folder";
      } else if (!written.insert(report.output).second) {
        report.message = "another INPUT of this run is also written to '" + report.output + "'";
      } else if (!options.overwrite && exists(report.output)) {
        report.outcome = Outcome::skipped;
        report.message = "'" + report.output + "' exists (--overwrite replaces it)";
      } else {
        if (files > 1 && !options.quiet && !options.json)
          std::fprintf(stderr, "pyrdenoise: %zu of %zu: %s\n", index + 1, files, describe(input).c_str());
        report = run_file(input, report.output, options, false);
      }
    }
    switch (report.outcome) {
      case Outcome::failed:
        ++failed;
        std::fprintf(stderr, "pyrdenoise: %s\n", naming(input, report.message).c_str());
        break;
      case Outcome::skipped:
        ++skipped;
        if (!options.quiet && !options.json)
          std::fprintf(stderr, "pyrdenoise: %s: skipped, %s\n", describe(input).c_str(),
                       report.message.c_str());
        break;
      case Outcome::estimated:
        ++done;
        if (!options.json) {
          if (report.sigma >= 0.0)
            std::printf("%s: %.2f%s\n", input.c_str(), report.sigma,
                        camera_details(report).empty() ? "" : (" (" + camera_details(report) + ")").c_str());
          else
            std::printf("%s: %s\n", input.c_str(), model_text(report.model).c_str());
        }
        warn_estimate(report, options);
        break;
      case Outcome::denoised:
        ++done;
        if (!options.quiet && !options.json)
          std::fprintf(stderr, "pyrdenoise: %s -> '%s' (%s%s, %.1f s)\n",
                       describe(input).c_str(), report.output.c_str(),
                       noise_text(report).c_str(), report.estimated ? " estimated" : "",
                       report.seconds);
        warn_estimate(report, options);
        warn_dropped(report, options);
        break;
    }
    if (options.json) print_json(report, options.settings);
    std::fflush(stdout);
    // A failed allocation inside OpenImageIO can leave one of its locks taken (its string
    // table's: the next file would wait for it for ever), so the batch ends here, as stopped.
    if (g_out_of_memory) {
      write_stop_note_named("lack of memory");
      return kFailed;
    }
  }
  g_stop_note.store(-1);
  print_summary(files, done, skipped, failed, options);
  const int status = stdout_checked();
  return failed > 0 ? kFailed : status;
}

int run(int argc, char** argv) {
  PyrdenoiseOptions options;
  std::string error;
  switch (parse_pyrdenoise_options(argc, argv, &options, &error)) {
    case PARSE_HELP:
      std::fputs(pyrdenoise_help().c_str(), stdout);
      return stdout_checked();
    case PARSE_VERSION:
      std::printf("pyrdenoise %s\n", PYRDENOISE_VERSION);
      return stdout_checked();
    case PARSE_ERROR:
      std::fprintf(stderr, "pyrdenoise: %s\n%s\n", error.c_str(), pyrdenoise_usage());
      return kBadUsage;
    case PARSE_RUN:
      break;
  }
  fit_heap_to_address_limit();
  // -j bounds every thread of the run: the denoising takes it from the settings, the output
  // encoding from the OpenMP default, and the memory check counts them.
  if (options.settings.threads > 0) omp_set_num_threads(options.settings.threads);
  if (options.output_dir || options.estimate_only) return run_many(options);

  const FileReport report = run_file(options.inputs[0], options.output, options, true);
  if (options.json) {
    print_json(report, options.settings);
    print_summary(1, report.outcome == Outcome::denoised, 0, report.outcome == Outcome::failed,
                  options);
  }
  if (report.outcome == Outcome::failed) {
    std::fprintf(stderr, "pyrdenoise: %s\n", report.message.c_str());
    return kFailed;
  }
  warn_dropped(report, options);
  return stdout_checked();
}

}  // namespace

int main(int argc, char** argv) {
  remove_temporaries_on_signals();
  load_thread_unwinder();
  g_runtime_terminate = std::set_terminate(end_uncaught);
  int status = kFailed;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "pyrdenoise: not enough memory\n");
    g_out_of_memory = true;
  }
  if (!g_out_of_memory) return status;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
