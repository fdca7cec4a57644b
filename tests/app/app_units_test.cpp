// Noise generator, colour transform, quality report and the front end's shared helpers.
#include <cerrno>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "app/frontend.h"
#include "app/measures.h"
#include "app/noise.h"
#include "app/outputs.h"
#include "io/io_png.h"
#include "tests/support/program.h"

namespace {

// Both generators start from 5489, the default seed of std::mt19937, so their outputs must agree
// one by one. MT19937 refills its state every 624 outputs, so 10000 of them cover the refill
// sixteen times as well as the first block.
TEST(Mt19937, MatchesTheReferenceStreamForTheDefaultSeed) {
  mt_init_genrand(5489u);
  std::mt19937 reference;  // the standard library's generator is the same reference MT19937
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(genrand_int32(), reference()) << "output " << i;
  // Seeding again restarts the shared stream, so the two literals are its first two outputs, not
  // outputs 10001 and 10002.
  mt_init_genrand(5489u);
  EXPECT_EQ(genrand_int32(), 3499211612ul);
  EXPECT_EQ(genrand_int32(), 581869302ul);
}

TEST(Mt19937, Res53IsInTheUnitInterval) {
  mt_init_genrand(7u);
  for (int i = 0; i < 10000; ++i) {
    const double u = mt_genrand_res53();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(AddNoise, EdgeCasesAndStatistics) {
  float untouched[3] = {1, 2, 3};
  // A zero count, a negative count and a zero sigma must each leave the samples as they were.
  addnoise_seeded(untouched, 0, 25.0f, 1u);
  addnoise_seeded(untouched, -4, 25.0f, 1u);
  addnoise_seeded(untouched, 3, 0.0f, 1u);
  EXPECT_EQ(untouched[0], 1.0f);
  EXPECT_EQ(untouched[2], 3.0f);

  const int n = 200000;
  std::vector<float> a(n, 100.0f), b(n, 100.0f);
  addnoise_seeded(a.data(), n, 20.0f, 42u);
  addnoise_seeded(b.data(), n, 20.0f, 42u);
  EXPECT_EQ(a, b);  // a fixed seed repeats the noise bit for bit
  double sum = 0, sum2 = 0;
  for (float v : a) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v - 100.0;
    sum2 += (v - 100.0) * (v - 100.0);
  }
  const double mean = sum / n;
  // The mean of 200000 deviates of sigma 20 has a standard error of 20 / sqrt(200000), about
  // 0.045, so 0.2 allows more than four of them. The seed is fixed, so the outcome does not vary
  // between runs.
  EXPECT_NEAR(mean, 0.0, 0.2);
  EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 20.0, 0.2);
}

// Every sample takes the next two draws of the generator, whatever the length (within one block
// of draws, across block boundaries, a partial last block) and whatever the number of threads.
TEST(AddNoise, DeviateUsesTheNextTwoDrawsPerSample) {
  // The thread count set below outlives this test, so it is saved here and put back at the end.
  const int default_threads = omp_get_max_threads();
  for (int n : {2, 16384, 40000}) {
    std::vector<float> expected(static_cast<size_t>(n));
    mt_init_genrand(9u);
    for (float& e : expected) {
      const double u1 = mt_genrand_res53();
      const double u2 = mt_genrand_res53();
      // Box-Muller: u1 gives the radius, scaled by the sigma of 3, and u2 the angle. Only the
      // cosine half is used, hence two draws per sample.
      const double t = std::sqrt(-2.0 * std::log(u1)) * 3.0;
      // The deviate is rounded to float before 50 is added. The comparison below is exact, so
      // another order of rounding could fail it.
      e = static_cast<float>(t * std::cos(u2 * 6.283185307179586)) + 50.0f;
    }
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      std::vector<float> s(static_cast<size_t>(n), 50.0f);
      addnoise_seeded(s.data(), n, 3.0f, 9u);
      EXPECT_EQ(s, expected) << n << " samples on " << threads << " threads";
    }
  }
  omp_set_num_threads(default_threads);
}

// Runs PrintMeasurements in a fresh temporary folder; returns what it printed and the file.
struct Report {
  std::string printed, file;
};

Report measure(const std::vector<float>& ref, const std::vector<float>& est) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char folder[] = "/tmp/pyrclean-measures-XXXXXX";
  EXPECT_NE(mkdtemp(folder), nullptr);
  char previous[4096];
  EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
  // The report goes to measures.txt in the working directory, which belongs to the whole process;
  // it is therefore restored before returning.
  EXPECT_EQ(chdir(folder), 0);
  FILE* out = std::tmpfile();
  PrintMeasurements(ref.data(), est.data(), static_cast<int>(ref.size()), out);
  // a second report replaces the first one
  PrintMeasurements(ref.data(), est.data(), static_cast<int>(ref.size()), std::tmpfile());
  Report r;
  std::rewind(out);
  // ch is an int so that EOF stays distinct from every byte value.
  for (int ch; (ch = std::fgetc(out)) != EOF;) r.printed += static_cast<char>(ch);
  std::fclose(out);
  std::ifstream file("measures.txt");
  std::stringstream text;
  text << file.rdbuf();
  r.file = text.str();
  // The name is relative, so the file is removed before leaving the folder, and rmdir only deletes
  // an empty one.
  std::remove("measures.txt");
  EXPECT_EQ(chdir(previous), 0);
  rmdir(folder);
  return r;
}

TEST(PrintMeasurements, ReportsOnStreamAndFile) {
  // An error of 25.5 everywhere gives 20 * log10(255 / 25.5) = 20 dB, an error of 1 gives 20 *
  // log10(255) = 48.1308 dB, and identical inputs give inf. The file has a title line and a space
  // after each equals sign, the stream neither.
  struct Case {
    std::vector<float> ref, est;
    const char* printed;
    const char* file;
  } cases[] = {
      {{10, 20, 30, 40}, {35.5f, 45.5f, 55.5f, 65.5f}, "\nPSNR=20\nRMSE=25.5\n",
       "BLS-GSM Measurements:\nPSNR= 20\nRMSE= 25.5\n"},
      {{1, 2, 3}, {1, 2, 3}, "\nPSNR=inf\nRMSE=0\n", "BLS-GSM Measurements:\nPSNR= inf\nRMSE= 0\n"},
      {{5, 6, 7}, {6, 7, 8}, "\nPSNR=48.1308\nRMSE=1\n",
       "BLS-GSM Measurements:\nPSNR= 48.1308\nRMSE= 1\n"},
  };
  for (const Case& c : cases) {
    const Report r = measure(c.ref, c.est);
    EXPECT_EQ(r.printed, c.printed);
    EXPECT_EQ(r.file, c.file);
  }
}

// An output written here or on its own thread holds what the plain writer writes, but only once
// committed: until then an existing file keeps its content, and one given up leaves nothing.
TEST(Outputs, ImagesAppearOnlyWhenCommitted) {
  testing_support::ScratchDir dir;
  const std::vector<float> image = testing_support::test_image(13, 7, 3);
  const std::string plain = dir.file("plain.png"), here = dir.file("here.png"),
                    background = dir.file("background.png");
  ASSERT_EQ(io_png_write_f32(plain.c_str(), image.data(), 13, 7, 3), 0);
  // The old content shows whether anything reaches the destination before the commit.
  testing_support::write_file(here, "old");
  {
    ImageOutput a, b;
    ASSERT_TRUE(a.open(here.c_str()) && b.open(background.c_str()));
    ASSERT_TRUE(a.write(image.data(), 13, 7, 3));
    b.start(image, 13, 7, 3);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(testing_support::read_file(here), "old");
    EXPECT_FALSE(testing_support::file_exists(background));
    ASSERT_TRUE(a.commit() && b.commit());
  }
  EXPECT_EQ(testing_support::read_file(here), testing_support::read_file(plain));
  EXPECT_EQ(testing_support::read_file(background), testing_support::read_file(plain));
  {
    // Leaving the scope without wait or commit destroys the output while its write may still be
    // running.
    ImageOutput given_up;
    ASSERT_TRUE(given_up.open(dir.file("given-up.png").c_str()));
    given_up.start(image, 13, 7, 3);
  }
  EXPECT_FALSE(testing_support::file_exists(dir.file("given-up.png")));
  ImageOutput refused;
  EXPECT_FALSE(refused.open(dir.file("missing/n.png").c_str()));
  EXPECT_EQ(refused.error(), ENOENT);
}

// Only plain digits up to 4294967295 (2^32 - 1) pass; signs, spaces and decimals do not.
// 0004294967295 is refused although its value would fit.
TEST(Frontend, SeedParsing) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t seed;
  } cases[] = {{"0", true, 0},           {"1", true, 1},       {"4294967295", true, 4294967295u},
               {"0004294967295", false, 0}, {"4294967296", false, 0}, {"", false, 0},
               {"-1", false, 0},         {"+1", false, 0},     {" 1", false, 0},
               {"1 ", false, 0},         {"1.0", false, 0},    {"abc", false, 0},
               {"99999999999", false, 0}};
  for (const auto& c : cases) {
    // 12345 matches no expected seed, so a parser that reports success without storing a value is
    // caught.
    std::uint32_t seed = 12345;
    EXPECT_EQ(parse_seed(c.text, &seed), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(seed, c.seed);
    }
  }
}

}  // namespace
