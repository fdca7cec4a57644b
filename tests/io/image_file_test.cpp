// The OpenImageIO module: every format and bit depth read and written back within its
// precision with its metadata, strips of rows, interlaced PNG, and the failure of every kind of
// bad file or name.
#include "io/image_file.h"

#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/file_layout.h"
#include "io/jpeg_read.h"
#include "tests/io/image_fixture.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

using OIIO::TypeDesc;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr int kWidth = 40, kHeight = 36;

// The largest and the mean difference between a file's samples (fractions, interleaved) and
// planar 0-255 samples, as fractions.
struct Difference {
  double largest = 0.0, mean = 0.0;
};
Difference difference(const std::vector<float>& file, const std::vector<float>& planar,
                      std::size_t channels) {
  const std::size_t plane = planar.size() / channels;
  Difference d;
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < channels; ++c) {
      const double e = std::fabs(double(file[i * channels + c]) - planar[c * plane + i] / 255.0);
      d.largest = std::max(d.largest, e);
      d.mean += e / planar.size();
    }
  return d;
}

const OIIO::ParamValue* attribute(const OIIO::ImageSpec& spec, const std::string& name) {
  return spec.find_attribute(name);
}

struct RoundTrip {
  const char* ext;
  TypeDesc type;
  int channels;
  bool alpha;
  double precision;  // the largest error of a stored sample, as a fraction; 0: lossy
  std::vector<const char*> kept;  // metadata the format keeps
};

const std::vector<const char*> kPngKept = {"ICCProfile", "ImageDescription", "Artist", "Copyright",
                                           "Make", "XResolution", "DateTime", "Keywords"};
const std::vector<const char*> kJpegKept = {
    "ICCProfile", "ImageDescription", "Artist", "Copyright", "XResolution", "Orientation", "Make",
    "DateTime", "ExposureTime", "Exif:PhotographicSensitivity", "IPTC:City", "Keywords"};
const std::vector<const char*> kTiffKept = {"ICCProfile", "ImageDescription", "Artist", "Copyright",
                                            "XResolution", "Orientation", "Make", "DateTime",
                                            "ExposureTime"};
const std::vector<const char*> kExrKept = {"ImageDescription", "Artist", "Copyright", "XResolution",
                                           "Orientation", "Make", "DateTime", "ExposureTime",
                                           "IPTC:City", "Keywords"};

// Fixture -> read_image_file -> write_image_file -> OpenImageIO's own reading: the samples within
// the format's precision at every step, the same format and sample type out, values outside
// 0..1 kept by floating-point formats, the metadata the format keeps, and the software tag.
TEST(ImageFile, EveryFormatAndDepthRoundTripsWithItsMetadata) {
  const double byte = 0.5 / 255, word = 0.5 / 65535;
  const RoundTrip cases[] = {
      {"png", TypeDesc::UINT8, 1, false, byte, kPngKept},
      {"png", TypeDesc::UINT8, 4, true, byte, kPngKept},
      {"png", TypeDesc::UINT16, 3, false, word, kPngKept},
      {"png", TypeDesc::UINT16, 2, true, word, kPngKept},
      {"jpg", TypeDesc::UINT8, 1, false, 0, kJpegKept},
      {"jpg", TypeDesc::UINT8, 3, false, 0, kJpegKept},
      {"tif", TypeDesc::UINT8, 3, false, byte, kTiffKept},
      {"tif", TypeDesc::UINT16, 4, true, word, kTiffKept},
      {"tif", TypeDesc::FLOAT, 3, false, 1e-7, kTiffKept},
      {"tif", TypeDesc::HALF, 1, false, 1e-3, kTiffKept},
      {"exr", TypeDesc::HALF, 3, false, 1e-3, kExrKept},
      {"exr", TypeDesc::FLOAT, 4, true, 1e-7, kExrKept},
      {"webp", TypeDesc::UINT8, 3, false, 0, {}},
      {"webp", TypeDesc::UINT8, 4, true, 0, {}},
  };
  ScratchDir dir;
  for (const RoundTrip& c : cases) {
    const std::string in = dir.file(std::string("in.") + c.ext), out = dir.file(std::string("out.") + c.ext);
    SCOPED_TRACE(std::string(c.ext) + " " + c.type.c_str() + " x" + std::to_string(c.channels));
    ASSERT_EQ(write_fixture(in, kWidth, kHeight, c.channels, c.type, true, c.alpha), "");
    const FixtureRead fixture = read_fixture(in);
    ASSERT_FALSE(fixture.samples.empty());

    const DecodedImage image = read_image_file(in);
    EXPECT_EQ(image.info.width, std::size_t(kWidth));
    EXPECT_EQ(image.info.height, std::size_t(kHeight));
    ASSERT_EQ(image.info.channels, std::size_t(c.channels));
    EXPECT_EQ(image.info.alpha_channel, c.alpha ? c.channels - 1 : -1);
    EXPECT_EQ(image.info.sample_type, fixture.spec.format);
    EXPECT_EQ(image.info.format, fixture.format);
    // the reader's samples are OpenImageIO's, on the 0-255 scale
    EXPECT_LT(difference(fixture.samples, image.samples, c.channels).largest, 1e-6);
    if (c.precision > 0) {  // and the fixture's, within the format's precision
      const std::size_t count = fixture.samples.size();
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_NEAR(fixture.samples[i], fixture_sample(i, count, c.type.basetype == TypeDesc::FLOAT ||
                                                                  c.type.basetype == TypeDesc::HALF),
                    c.precision * (1 + std::fabs(fixture.samples[i])))
            << "sample " << i;
    }

    WriteSettings settings;
    settings.software = "pyrdenoise test 1.0";
    write_image_file(out, image, settings);
    const FixtureRead back = read_fixture(out);
    ASSERT_FALSE(back.samples.empty());
    EXPECT_EQ(back.format, fixture.format);
    EXPECT_EQ(back.spec.format, fixture.spec.format);
    EXPECT_EQ(back.spec.nchannels, c.channels);
    if (c.precision > 0)
      EXPECT_LE(difference(back.samples, image.samples, c.channels).largest, c.precision * 2.75);
    else if (!c.alpha)  // lossy: close on average
      EXPECT_LT(difference(back.samples, image.samples, c.channels).mean, 0.02);
    else  // lossy colour (coarser where alpha is low), alpha kept exactly
      for (std::size_t i = 0; i < kWidth * kHeight; ++i)
        ASSERT_NEAR(back.samples[i * c.channels + c.channels - 1] * 255.0f,
                    image.samples[(c.channels - 1) * kWidth * kHeight + i], 0.01) << i;
    for (const char* name : c.kept) EXPECT_TRUE(attribute(back.spec, name)) << name;
    if (!c.kept.empty()) {
      EXPECT_EQ(back.spec.get_string_attribute("Software"), settings.software);
    }
    if (std::find(c.kept.begin(), c.kept.end(), std::string("ICCProfile")) != c.kept.end()) {
      const OIIO::ParamValue* icc = attribute(back.spec, "ICCProfile");
      ASSERT_TRUE(icc);
      const std::vector<unsigned char> expected = fixture_icc_profile(c.channels >= 3);
      ASSERT_EQ(icc->type().size(), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), static_cast<const unsigned char*>(icc->data())));
    }
  }
}

// Across formats: the output takes the format of its name and the nearest sample type it has;
// a float image written as PNG is 16-bit and clamped, a 16-bit one as JPEG 8-bit.
TEST(ImageFile, TheOutputsNameChoosesTheFormat) {
  ScratchDir dir;
  const struct {
    const char *in, *out;
    TypeDesc type;
    const char* format;
    TypeDesc written;
  } cases[] = {
      {"a.exr", "a.png", TypeDesc::FLOAT, "png", TypeDesc::UINT16},
      {"b.png", "b.jpg", TypeDesc::UINT16, "jpeg", TypeDesc::UINT8},
      {"c.jpg", "c.tif", TypeDesc::UINT8, "tiff", TypeDesc::UINT8},
      {"d.png", "d.exr", TypeDesc::UINT8, "openexr", TypeDesc::HALF},
      {"e.png", "e-no-extension", TypeDesc::UINT16, "png", TypeDesc::UINT16},
      {"f.tif", "f.TIFF", TypeDesc::FLOAT, "tiff", TypeDesc::FLOAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    ASSERT_EQ(write_fixture(dir.file(c.in), kWidth, kHeight, 3, c.type, true, false), "");
    const DecodedImage image = read_image_file(dir.file(c.in));
    write_image_file(dir.file(c.out), image, WriteSettings());
    const FixtureRead back = read_fixture(dir.file(c.out));
    ASSERT_FALSE(back.samples.empty());
    EXPECT_EQ(back.format, c.format);
    EXPECT_EQ(back.spec.format, c.written);
    EXPECT_TRUE(attribute(back.spec, "ImageDescription"));
    if (c.written == TypeDesc::UINT16 && c.type == TypeDesc::FLOAT) {  // clamped to 0..1
      for (float v : back.samples) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    }
  }
}

// Strips read from scanline and tiled files are the rows of the whole image; strips written in
// order give the file the whole image gives.
TEST(ImageFile, StripsOfRowsMatchTheWholeImage) {
  ScratchDir dir;
  for (int tile : {0, 16}) {
    SCOPED_TRACE(tile ? "tiled" : "scanlines");
    const std::string in = dir.file("strips.tif");
    ASSERT_EQ(write_fixture(in, kWidth, kHeight, 3, TypeDesc::UINT16, false, false, tile), "");
    ImageReader reader(in);
    const std::vector<float> whole = reader.read_all();
    const std::size_t plane = kWidth * kHeight;
    for (const std::size_t first : {0, 5, 17, 30}) {
      const std::size_t count = std::min<std::size_t>(13, kHeight - first);
      const std::vector<float> strip = reader.read_rows(first, count);
      ASSERT_EQ(strip.size(), count * kWidth * 3);
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < count * kWidth; ++i)
          ASSERT_EQ(strip[c * count * kWidth + i], whole[c * plane + first * kWidth + i]);
    }
    EXPECT_THROW(reader.read_rows(30, 7), std::out_of_range);

    ImageWriter writer(dir.file("strips.png"), reader.info(), WriteSettings());
    for (std::size_t first = 0; first < std::size_t(kHeight); first += 7) {
      const std::size_t count = std::min<std::size_t>(7, kHeight - first);
      std::vector<float> strip(count * kWidth * 3);
      for (std::size_t c = 0; c < 3; ++c)
        std::copy_n(&whole[c * plane + first * kWidth], count * kWidth, &strip[c * count * kWidth]);
      writer.write_rows(first, count, strip.data());
    }
    writer.commit();
    DecodedImage image;
    image.info = reader.info();
    image.samples = whole;
    write_image_file(dir.file("whole.png"), image, WriteSettings());
    EXPECT_EQ(read_file(dir.file("strips.png")), read_file(dir.file("whole.png")));
  }
}

// A PNG of many deflate pieces written in strips: the same bytes on one thread and on several,
// compressed (not left with the stored data the plugin writes), the samples exactly those given.
TEST(ImageFile, PngOutputsAreTheSameBytesOnAnyThreadCount) {
  ScratchDir dir;
  const int width = 300, height = 400;  // 960,000 bytes of 16-bit RGBA: four pieces
  ASSERT_EQ(write_fixture(dir.file("in.png"), width, height, 4, TypeDesc::UINT16, true, true), "");
  const DecodedImage image = read_image_file(dir.file("in.png"));
  const std::size_t plane = std::size_t(width) * height;
  const int threads = omp_get_max_threads();
  for (const int t : {1, 5}) {
    omp_set_num_threads(t);
    ImageWriter writer(dir.file("out" + std::to_string(t) + ".png"), image.info, WriteSettings());
    for (std::size_t first = 0; first < std::size_t(height); first += 37) {
      const std::size_t count = std::min<std::size_t>(37, height - first);
      std::vector<float> strip(count * width * 4);
      for (std::size_t c = 0; c < 4; ++c)
        std::copy_n(&image.samples[c * plane + first * width], count * width, &strip[c * count * width]);
      writer.write_rows(first, count, strip.data());
    }
    writer.commit();
  }
  omp_set_num_threads(threads);
  const std::string one = read_file(dir.file("out1.png"));
  EXPECT_EQ(read_file(dir.file("out5.png")), one);
  EXPECT_LT(one.size(), plane * 8 / 2);
  EXPECT_EQ(read_image_file(dir.file("out1.png")).samples, image.samples);
}

// PNGs are written row by row unless interlacing is asked for; interlaced ones hold the same
// samples and keep the profile and the text.
TEST(ImageFile, PngIsInterlacedOnlyWhenAsked) {
  ScratchDir dir;
  ASSERT_EQ(write_fixture(dir.file("in.png"), kWidth, kHeight, 3, TypeDesc::UINT16, true, false), "");
  const DecodedImage image = read_image_file(dir.file("in.png"));
  WriteSettings settings;
  settings.software = "tag";
  write_image_file(dir.file("plain.png"), image, settings);
  settings.interlace = true;
  write_image_file(dir.file("adam7.png"), image, settings);
  const std::string plain = read_file(dir.file("plain.png")), adam7 = read_file(dir.file("adam7.png"));
  ASSERT_GT(plain.size(), 29u);
  ASSERT_GT(adam7.size(), 29u);
  EXPECT_EQ(plain[28], 0);  // the interlace method of IHDR
  EXPECT_EQ(adam7[28], 1);
  const FixtureRead a = read_fixture(dir.file("plain.png")), b = read_fixture(dir.file("adam7.png"));
  EXPECT_EQ(a.samples, b.samples);
  for (const char* name : kPngKept) EXPECT_TRUE(attribute(b.spec, name)) << name;
  EXPECT_EQ(b.spec.get_string_attribute("Software"), "tag");
}

// The names in a folder, hidden ones included (but for the runner's own capture files).
std::string listing(const ScratchDir& dir) {
  return testing_support::run(dir.path(), "ls -A | grep -v '^\\.std'").out;
}

ImageFileFailure read_failure(const std::string& path, std::string* message) {
  try {
    read_image_file(path);
  } catch (const ImageFileError& e) {
    *message = e.what();
    return e.failure();
  }
  *message = "";
  return ImageFileFailure::write_failed;  // "no failure" as far as the table goes
}

// Every kind of bad input gives its own failure and a message that names the file.
TEST(ImageFile, BadInputsAreToldApart) {
  ScratchDir dir;
  for (const char* ext : {"png", "jpg", "tif", "exr"}) {
    const std::string good = dir.file(std::string("good.") + ext);
    ASSERT_EQ(write_fixture(good, 64, 64, 3, TypeDesc::UINT8, true, false), "");
    const std::string bytes = read_file(good);
    write_file(dir.file(std::string("cut.") + ext), bytes.substr(0, bytes.size() * 2 / 3));
    write_file(dir.file(std::string("head.") + ext), bytes.substr(0, 12));
  }
  mkdir(dir.file("folder.png").c_str(), 0777);
  write_file(dir.file("empty.png"), "");
  write_file(dir.file("text.png"), "just some text, not a picture\n");
  const struct {
    const char* name;
    ImageFileFailure failure;
    const char* message;  // the start of the message
  } cases[] = {
      {"missing.png", ImageFileFailure::missing, "does not exist; check the name and the folder"},
      {"folder.png", ImageFileFailure::folder, "is a folder, not an image file"},
      {"empty.png", ImageFileFailure::damaged, "is empty; copy it again or re-export it"},
      {"text.png", ImageFileFailure::unknown_format, "is not in an image format pyrdenoise reads"},
      {"cut.png", ImageFileFailure::damaged,
       "is truncated or damaged: its PNG chunks end early or fail their checksums"},
      {"cut.jpg", ImageFileFailure::damaged, "is truncated: its JPEG data end before"},
      {"cut.tif", ImageFileFailure::damaged, "is a tiff file whose header cannot be decoded"},
      {"cut.exr", ImageFileFailure::damaged, "is truncated or damaged"},
      {"head.png", ImageFileFailure::damaged, "is truncated or damaged: its PNG chunks"},
      {"head.jpg", ImageFileFailure::damaged, "is a jpeg file whose header cannot be decoded"},
      {"head.tif", ImageFileFailure::damaged, "is a tiff file whose header cannot be decoded"},
      {"head.exr", ImageFileFailure::damaged, "is a openexr file whose header cannot be decoded"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(int(read_failure(dir.file(c.name), &message)), int(c.failure)) << c.name << ": " << message;
    const std::string expected = "'" + dir.file(c.name) + "' " + c.message;
    EXPECT_EQ(message.compare(0, expected.size(), expected), 0) << message;
  }
}

// Outputs that cannot be written fail when the writer is made, before any row, and leave
// nothing behind.
TEST(ImageFile, BadOutputsFailBeforeAnyRow) {
  ScratchDir dir;
  ASSERT_EQ(write_fixture(dir.file("grey.png"), 8, 8, 1, TypeDesc::UINT8, false, false), "");
  ASSERT_EQ(write_fixture(dir.file("rgba.png"), 8, 8, 4, TypeDesc::UINT8, false, true), "");
  mkdir(dir.file("folder.png").c_str(), 0777);
  const ImageInfo grey = ImageReader(dir.file("grey.png")).info();
  const ImageInfo rgba = ImageReader(dir.file("rgba.png")).info();
  const struct {
    const ImageInfo* like;
    const char* name;
    ImageFileFailure failure;
    const char* message;  // after "cannot write '<path>'" or "'<path>'"
  } cases[] = {
      {&grey, "out.xyz", ImageFileFailure::unknown_format,
       ": no image format is known by the ending '.xyz'; use .png, .jpg, .tif, .exr or .webp"},
      {&grey, "out.cr2", ImageFileFailure::unknown_format,
       ": '.cr2' files can be read but not written; write .png, .jpg, .tif, .exr or .webp instead"},
      {&grey, "none/out.png", ImageFileFailure::missing,
       ": the folder '" /* folder */ "" },
      {&grey, "folder.png", ImageFileFailure::folder, ": it is a folder"},
      {&rgba, "out.jpg", ImageFileFailure::unknown_format,
       ": jpeg files have no alpha channel and the image has one; use .png, .tif, .exr or .webp"},
      {&grey, "out.webp", ImageFileFailure::unknown_format,
       ": webp files hold RGB or RGBA images, this one has 1 channel; use .png, .tif or .exr"},
      {&rgba, "out.heic", ImageFileFailure::unknown_format,
       ": HEIF and AVIF files are read but not written (the library's HEIF writer is unsafe); use "
       ".jpg, .webp, .png or .tif"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    try {
      ImageWriter writer(path, *c.like, WriteSettings());
      ADD_FAILURE() << c.name << " was opened";
    } catch (const ImageFileError& e) {
      EXPECT_EQ(int(e.failure()), int(c.failure)) << c.name;
      const std::string message = e.what();
      const bool named = message.rfind("cannot write '" + path + "'" + c.message, 0) == 0 ||
                         message.rfind("'" + path + "'" + c.message, 0) == 0;
      EXPECT_TRUE(named) << message;
    }
  }
  // nothing but the fixtures and the folder is left in the scratch folder
  EXPECT_EQ(listing(dir), "folder.png\ngrey.png\nrgba.png\n");
}

// A writer dropped before its commit leaves the destination as it was and no temporary file.
TEST(ImageFile, AnUncommittedWriterChangesNothing) {
  ScratchDir dir;
  ASSERT_EQ(write_fixture(dir.file("in.png"), 8, 8, 3, TypeDesc::UINT8, false, false), "");
  write_file(dir.file("out.png"), "old");
  const DecodedImage image = read_image_file(dir.file("in.png"));
  {
    ImageWriter writer(dir.file("out.png"), image.info, WriteSettings());
    writer.write_rows(0, 2, image.samples.data());
  }
  EXPECT_EQ(read_file(dir.file("out.png")), "old");
  EXPECT_EQ(listing(dir), "in.png\nout.png\n");
}

// A PNG output holds the samples OpenImageIO's own PNG writer makes of the same samples and
// description, whatever the input (its colours divided by an associated alpha included), with
// the same chunks around the image data.
TEST(ImageFile, PngOutputsHoldWhatThePluginWouldWrite) {
  ScratchDir dir;
  const struct {
    const char* name;
    TypeDesc type;
    int channels;
  } cases[] = {{"rgba.webp", TypeDesc::UINT8, 4}, {"rgba.exr", TypeDesc::HALF, 4},
               {"ga.tif", TypeDesc::UINT16, 2}, {"rgba.png", TypeDesc::UINT8, 4},
               {"grey.jpg", TypeDesc::UINT8, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(write_fixture(dir.file(c.name), 37, 23, c.channels, c.type, true, c.channels % 2 == 0), "");
    const DecodedImage image = read_image_file(dir.file(c.name));
    ImageWriter writer(dir.file("ours.png"), image.info, WriteSettings());
    writer.write_rows(0, image.info.height, image.samples.data());
    writer.commit();

    // The plugin, given the quantised samples in the writer's type and the writer's description.
    const ImageInfo& info = writer.info();
    OIIO::ImageSpec spec(37, 23, c.channels, info.sample_type);
    spec.alpha_channel = info.alpha_channel;
    spec.extra_attribs = info.metadata;
    const std::size_t plane = 37 * 23;
    std::vector<std::uint16_t> words(image.samples.size());
    std::vector<unsigned char> bytes(image.samples.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      const float v = image.samples[i % c.channels * plane + i / c.channels];
      words[i] = static_cast<std::uint16_t>(std::min(65535.0, std::max(0.0, std::floor(v * 257.0 + 0.5))));
      bytes[i] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
    }
    std::unique_ptr<OIIO::ImageOutput> plugin = OIIO::ImageOutput::create("png");
    ASSERT_TRUE(plugin && plugin->open(dir.file("theirs.png"), spec));
    ASSERT_TRUE(plugin->write_image(info.sample_type, info.sample_type == TypeDesc::UINT8
                                                          ? static_cast<const void*>(bytes.data())
                                                          : words.data()));
    ASSERT_TRUE(plugin->close());
    const FixtureRead ours = read_fixture(dir.file("ours.png")), theirs = read_fixture(dir.file("theirs.png"));
    ASSERT_FALSE(ours.samples.empty());
    EXPECT_EQ(ours.samples, theirs.samples);
    EXPECT_EQ(ours.spec.format, theirs.spec.format);
    EXPECT_EQ(ours.spec.extra_attribs.size(), theirs.spec.extra_attribs.size());
  }
}

// An input is read once: what its checks saw is what is decoded. A PNG or JPEG cut to nothing
// after its reader opened, and a TIFF or OpenEXR whose name then names another file, still
// give the samples of the file the reader opened.
TEST(ImageFile, AnInputIsDecodedFromTheFileItsChecksRead) {
  ScratchDir dir;
  for (const char* name : {"a.png", "a.jpg", "a.tif", "a.exr"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(write_fixture(dir.file(name), 40, 30, 3, TypeDesc::UINT8, true, false), "");
    const std::vector<float> whole = read_image_file(dir.file(name)).samples;
    ImageReader reader(dir.file(name));
    if (std::string(name).find(".png") != std::string::npos || std::string(name).find(".jpg") != std::string::npos) {
      write_file(dir.file(name), "");
    } else {
      ASSERT_EQ(write_fixture(dir.file("other.tif"), 40, 30, 3, TypeDesc::UINT8, false, false), "");
      ASSERT_EQ(std::rename(dir.file("other.tif").c_str(), dir.file(name).c_str()), 0);
    }
    EXPECT_EQ(reader.read_all(), whole);
  }
}

// A JPEG written through OpenImageIO (fixture samples, 70 x 50: partial blocks at the right and
// bottom), progressive or not; "" or the plugin's error.
std::string write_jpeg(const std::string& path, int channels, bool progressive) {
  OIIO::ImageSpec spec(70, 50, channels, TypeDesc::UINT8);
  spec.attribute("jpeg:progressive", progressive ? 1 : 0);
  std::vector<unsigned char> samples(70 * 50 * channels);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<unsigned char>(std::lround(255 * fixture_sample(i, samples.size(), false)));
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  if (!out || !out->open(path, spec) || !out->write_image(TypeDesc::UINT8, samples.data()) ||
      !out->close())
    return out ? out->geterror() : OIIO::geterror();
  return "";
}

// pyrdenoise decodes JPEG samples through libjpeg itself (to refuse damaged data): grey and
// colour, baseline and progressive, they are the plugin's to the bit, whole and in strips; the
// layout counts every 8 x 8 block of every component and says the chroma's sampling.
TEST(ImageFile, JpegSamplesAreThePluginsAndItsBlocksAreCounted) {
  ScratchDir dir;
  for (int channels : {1, 3})
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(std::to_string(channels) + (progressive ? " progressive" : " baseline"));
      const std::string path = dir.file("f.jpg");
      ASSERT_EQ(write_jpeg(path, channels, progressive), "");
      const std::string bytes = read_file(path);
      EXPECT_EQ(bytes.find(progressive ? "\xff\xc2" : "\xff\xc0") != std::string::npos, true);
      const FixtureRead plugin = read_fixture(path);
      const DecodedImage image = read_image_file(path);
      ASSERT_EQ(image.samples.size(), plugin.samples.size());
      const std::size_t plane = 70 * 50;
      std::size_t differ = 0;
      for (std::size_t i = 0; i < plane; ++i)
        for (int c = 0; c < channels; ++c)
          differ += std::lround(plugin.samples[i * channels + c] * 255) != image.samples[c * plane + i];
      EXPECT_EQ(differ, 0u);
      ImageReader reader(path);
      const std::vector<float> strip = reader.read_rows(17, 9);
      for (int c = 0; c < channels; ++c)
        EXPECT_TRUE(std::equal(strip.begin() + c * 9 * 70, strip.begin() + (c + 1) * 9 * 70,
                               image.samples.begin() + c * plane + 17 * 70));
      // grey: 9 x 7 blocks; colour, 4:2:0: those of Y and 5 x 4 of Cb and of Cr
      const JpegLayout layout = jpeg_layout(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      EXPECT_TRUE(layout.complete && layout.huffman && layout.holds_its_blocks());
      EXPECT_EQ(layout.width, 70u);
      EXPECT_EQ(layout.height, 50u);
      EXPECT_EQ(layout.blocks, channels == 1 ? 63u : 63u + 2 * 20u);
      EXPECT_EQ(layout.chroma_columns, channels == 1 ? 1u : 2u);
      EXPECT_EQ(layout.chroma_rows, channels == 1 ? 1u : 2u);
      EXPECT_GT(layout.data_bytes, 63u / 8);
      EXPECT_LT(layout.data_bytes, bytes.size());
    }
}

// The TIFF directory walk reads strips and tiles, one plane or separate planes, classic and
// BigTIFF: every piece inside the file passes; with the file taken as ending just before the
// last piece's last byte, that piece is named.
TEST(ImageFile, TiffPiecesMustLieInTheFile) {
  ScratchDir dir;
  const struct {
    const char* name;
    const char* compression;
    int tile;
    const char* planar;
    bool big;
    const char* expected;  // the piece the cut file is refused for, the last: "its tile N of N runs"
  } cases[] = {
      {"strips", "none", 0, "contig", false, "its strip "},
      {"zip strips", "zip", 0, "contig", false, "its strip "},
      {"tiles", "zip", 16, "contig", false, "its tile "},
      {"separate planes", "none", 0, "separate", false, "its strip "},
      {"bigtiff tiles", "zip", 16, "contig", true, "its tile "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("f.tif");
    OIIO::ImageSpec spec(40, 36, 3, TypeDesc::UINT8);
    spec.attribute("compression", c.compression);
    spec.attribute("tiff:planarconfig", c.planar);
    spec.attribute("tiff:bigtiff", c.big ? 1 : 0);
    if (c.tile > 0) spec.tile_width = spec.tile_height = c.tile;
    std::vector<unsigned char> samples(40 * 36 * 3, 77);
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(TypeDesc::UINT8, samples.data()) && out->close());
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.compare(0, 4, c.big ? "II+\0" : "II*\0", 4), 0);
    const ReadAt read = [&](unsigned char* into, std::size_t count, std::uint64_t offset) -> std::size_t {
      if (offset >= bytes.size()) return 0;
      const std::size_t got = std::min<std::size_t>(count, bytes.size() - offset);
      std::copy(bytes.begin() + offset, bytes.begin() + offset + got, into);
      return got;
    };
    EXPECT_EQ(tiff_layout_problem(read, bytes.size()), "");
    // the end of the last piece: the largest offset + count an extents-only walk accepts
    std::uint64_t end = bytes.size();
    while (end > 0 && tiff_layout_problem(read, end - 1).empty()) --end;
    const std::string problem = tiff_layout_problem(read, end - 1);
    std::size_t piece = 0, pieces = 1;
    EXPECT_EQ(problem.rfind(c.expected, 0), 0u) << problem;
    EXPECT_EQ(std::sscanf(problem.c_str() + std::strlen(c.expected), "%zu of %zu runs", &piece, &pieces), 2) << problem;
    EXPECT_EQ(piece, pieces) << problem;
    EXPECT_EQ(read_image_file(path).samples, std::vector<float>(40 * 36 * 3, 77.0f));
  }
}

}  // namespace
