/*
 * Builds test images from arithmetic alone, so a test can work out what a file must hold: an ICC
 * profile assembled byte by byte, fixed metadata, and samples computed from their index. Small
 * helpers append numbers and tag bodies to byte vectors, and the profile builder lays these out
 * behind a header and tag table. Writing joins profile, metadata and samples through OpenImageIO
 * and reports failure as text; reading reports it as empty samples.
 */
#include "tests/io/image_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace pyrclean {

namespace {

// Most significant byte first, the order ICC files use: 0x02100000 goes out as 02 10 00 00.
void put32(std::vector<unsigned char>* b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<unsigned char>(v >> shift));
}

void put_text(std::vector<unsigned char>* b, const char* text) {
  b->insert(b->end(), text, text + std::strlen(text));
}

void pad4(std::vector<unsigned char>* b) {
  while (b->size() % 4) b->push_back(0);
}

// Signed 15.16 fixed point, as ICC stores XYZ values: 0.9642 * 65536 = 63189.8 rounds to 63190, or
// 0xF6D6.
std::uint32_t s15(double v) { return static_cast<std::uint32_t>(std::lround(v * 65536.0)); }

std::vector<unsigned char> xyz_tag(double x, double y, double z) {
  std::vector<unsigned char> t;
  put_text(&t, "XYZ ");
  put32(&t, 0);
  put32(&t, s15(x));
  put32(&t, s15(y));
  put32(&t, s15(z));
  return t;
}

std::vector<unsigned char> curve_tag() {  // gamma 2.2 as u8Fixed8
  std::vector<unsigned char> t;
  put_text(&t, "curv");
  put32(&t, 0);
  // A count of one makes the value that follows a gamma exponent rather than a table entry: 0x0233
  // / 256 = 2.199.
  put32(&t, 1);
  t.push_back(0x02);
  t.push_back(0x33);
  return t;
}

std::vector<unsigned char> desc_tag(const char* text) {
  std::vector<unsigned char> t;
  put_text(&t, "desc");
  put32(&t, 0);
  // The stored length includes the terminating zero, 22 for a text of 21 characters.
  put32(&t, static_cast<std::uint32_t>(std::strlen(text) + 1));
  put_text(&t, text);
  t.push_back(0);
  put32(&t, 0);  // Unicode language and count
  put32(&t, 0);
  t.resize(t.size() + 2 + 1 + 67, 0);  // ScriptCode
  return t;
}

std::vector<unsigned char> text_tag(const char* text) {
  std::vector<unsigned char> t;
  put_text(&t, "text");
  put32(&t, 0);
  put_text(&t, text);
  t.push_back(0);
  return t;
}

}  // namespace

std::vector<unsigned char> fixture_icc_profile(bool rgb) {
  std::vector<std::pair<const char*, std::vector<unsigned char>>> tags = {
      {"desc", desc_tag("pyrclean test profile")},
      {"cprt", text_tag("no copyright")},
      {"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
  };
  if (rgb) {
    tags.push_back({"rXYZ", xyz_tag(0.4361, 0.2225, 0.0139)});
    tags.push_back({"gXYZ", xyz_tag(0.3851, 0.7169, 0.0971)});
    tags.push_back({"bXYZ", xyz_tag(0.1431, 0.0606, 0.7141)});
    tags.push_back({"rTRC", curve_tag()});
    tags.push_back({"gTRC", curve_tag()});
    tags.push_back({"bTRC", curve_tag()});
  } else {
    tags.push_back({"kTRC", curve_tag()});
  }
  std::vector<unsigned char> data;  // the tag data, each 4-aligned, after the table
  std::vector<std::uint32_t> offsets;
  // 240 for the nine RGB tags, 180 for the four grey ones. It is a multiple of 4 for any tag
  // count, so padding `data` on its own also aligns the offsets in the file.
  const std::uint32_t table_end = 128 + 4 + 12 * static_cast<std::uint32_t>(tags.size());
  for (auto& tag : tags) {
    // Taken before the tag is appended, so it points at the tag's first byte: for RGB, desc at 240
    // fills 112 bytes and cprt starts at 352.
    offsets.push_back(table_end + static_cast<std::uint32_t>(data.size()));
    data.insert(data.end(), tag.second.begin(), tag.second.end());
    pad4(&data);
  }
  std::vector<unsigned char> p;
  put32(&p, table_end + static_cast<std::uint32_t>(data.size()));
  put32(&p, 0);
  put32(&p, 0x02100000);
  put_text(&p, "mntr");
  put_text(&p, rgb ? "RGB " : "GRAY");
  put_text(&p, "XYZ ");
  // Six 16-bit fields bring the header to 36 bytes, where the acsp signature has to stand.
  for (int v : {2026, 1, 2, 3, 4, 5}) {
    p.push_back(static_cast<unsigned char>(v >> 8));
    p.push_back(static_cast<unsigned char>(v));
  }
  put_text(&p, "acsp");
  p.resize(64, 0);
  put32(&p, 0);  // rendering intent: perceptual
  put32(&p, s15(0.9642));
  put32(&p, s15(1.0));
  put32(&p, s15(0.8249));
  p.resize(128, 0);
  put32(&p, static_cast<std::uint32_t>(tags.size()));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    put_text(&p, tags[i].first);
    put32(&p, offsets[i]);
    // The size without padding: 14 for a curve, though it occupies 16 bytes.
    put32(&p, static_cast<std::uint32_t>(tags[i].second.size()));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

void add_fixture_metadata(OIIO::ImageSpec* spec) {
  // One or two channels get the grey profile, so grey with alpha still counts as grey.
  const std::vector<unsigned char> icc = fixture_icc_profile(spec->nchannels >= 3);
  spec->attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(icc.size())),
                  icc.data());
  spec->attribute("ImageDescription", "a fixture");
  spec->attribute("Artist", "pyrclean tests");
  spec->attribute("Copyright", "none");
  spec->attribute("XResolution", 300.0f);
  spec->attribute("YResolution", 300.0f);
  spec->attribute("ResolutionUnit", "in");
  spec->attribute("Orientation", 6);
  spec->attribute("Make", "TestCam");
  spec->attribute("Model", "T1");
  spec->attribute("ExposureTime", 0.01f);
  spec->attribute("Exif:PhotographicSensitivity", 800);
  spec->attribute("IPTC:City", "Paris");
  spec->attribute("Keywords", "cat; dog");
  spec->attribute("DateTime", "2026:01:02 03:04:05");
}

float fixture_sample(std::size_t i, std::size_t count, bool beyond) {
  // A lone sample gets the divisor 1, as 0 / 0 would give NaN.
  const float ramp = static_cast<float>(i) / static_cast<float>(count > 1 ? count - 1 : 1);
  // 7919 leaves 62 modulo 97, so neighbours differ clearly. The sum below peaks under 0.7 + 0.3 *
  // 96 / 97 = 0.997.
  const float pattern = static_cast<float>((i * 7919) % 97) / 97.0f;
  const float v = 0.7f * ramp + 0.3f * pattern;
  // Samples 0, 106 and 212 become -0.25, samples 53 and 159 become 1.75.
  if (beyond && i % 53 == 0) return i % 106 == 0 ? -0.25f : 1.75f;
  return v;
}

std::string write_fixture(const std::string& path, int width, int height, int channels,
                          OIIO::TypeDesc type, bool metadata, bool alpha, int tile) {
  OIIO::attribute("debug", 0);  // no notes about attributes a format cannot hold
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  if (!out) return OIIO::geterror();
  OIIO::ImageSpec spec(width, height, channels, type);
  if (alpha) {  // the samples as stored, not premultiplied
    spec.alpha_channel = channels - 1;
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  if (tile > 0) {
    spec.tile_width = tile;
    spec.tile_height = tile;
  }
  if (metadata) add_fixture_metadata(&spec);
  // Only floating-point files get samples outside 0 .. 1, since integer types could not hold them.
  const bool floating = type == OIIO::TypeDesc::FLOAT || type == OIIO::TypeDesc::HALF;
  const std::size_t count = static_cast<std::size_t>(width) * height * channels;
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = fixture_sample(i, count, floating);
  if (!out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, samples.data()) ||
      !out->close())
    return out->geterror();
  return "";
}

FixtureRead read_fixture(const std::string& path) {
  FixtureRead r;
  OIIO::ImageSpec config;
  // Asks the reader not to premultiply colour by alpha, so the samples compare directly with those
  // written.
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    // Fetching the global error text also clears it, so it does not linger into a later call.
    OIIO::geterror();
    return r;
  }
  r.spec = in->spec();
  r.format = in->format_name();
  r.samples.resize(static_cast<std::size_t>(r.spec.width) * r.spec.height * r.spec.nchannels);
  // On failure spec and format stay filled in; only the empty samples tell the caller.
  if (!in->read_image(0, 0, 0, r.spec.nchannels, OIIO::TypeDesc::FLOAT, r.samples.data()))
    r.samples.clear();
  return r;
}

}  // namespace pyrclean
