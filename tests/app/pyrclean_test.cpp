// The pyrclean program as a user runs it: arguments, messages, exit codes and the files it writes.
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace {

using testing_support::file_exists;
using testing_support::quote;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Quoted because the path becomes part of a command string, in which some tests also use
// redirections.
const std::string kExe = quote(PYRCLEAN_EXE);
const char* const kUsage =
    "Error! Input parameters are not complete!\nUsage:\npyrclean InputImage sigma "
    "OutputDenoisedImage OutputNoisyImage OutputDifferenceImg ComputePSNR(0 or 1)\n";

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// folder holding just grey.png, and files left by one test cannot satisfy the checks of another.
class Pyrclean : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::write_png(dir.file("grey.png"), testing_support::test_image(40, 36, 1), 40, 36, 1);
  }
  // args is command text, not a list, so a value with blanks needs its own quotes. env holds
  // variable assignments and ends in a space; the default fixes the seed to make the noise
  // repeatable, and passing "" drops that assignment.
  RunResult pyrclean(const std::string& args, const std::string& env = "PYRCLEAN_SEED=1 ") {
    return testing_support::run(dir.path(), kExe + " " + args, env);
  }
  bool any_output_written() const {
    return file_exists(dir.file("den.png")) || file_exists(dir.file("noisy.png")) ||
           file_exists(dir.file("diff.png"));
  }
  ScratchDir dir;
};

TEST_F(Pyrclean, TooFewArgumentsPrintUsage) {
  // The second case has five arguments, one short of the six that the usage text names.
  for (const char* args : {"", "grey.png 10 den.png noisy.png diff.png"}) {
    const RunResult r = pyrclean(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_FALSE(any_output_written());
  }
}

TEST_F(Pyrclean, ReportedFailures) {
  // Two channels make a readable PNG with an unsupported channel count, so the run gets past
  // reading and fails on the channel check.
  testing_support::write_png(dir.file("ga.png"), testing_support::test_image(20, 20, 2), 20, 20, 2);
  // The link's target is relative and resolves inside the scratch folder, so link.png and grey.png
  // are one file. Together with the ./grey.png case this shows that the overwrite check must
  // recognise the same file under different names, which comparing the argument strings would
  // miss.
  ASSERT_EQ(symlink("grey.png", dir.file("link.png").c_str()), 0);
  const std::string before = read_file(dir.file("grey.png"));
  // The seed cases sit just outside the accepted range on both sides: -1 is below 0, and
  // 4294967296 is 2^32, one more than the largest 32-bit value. The folder cases name a directory
  // that does not exist, so opening the output fails with the system's own error text.
  const struct {
    const char* args;
    const char* env;
    const char* message;
  } cases[] = {
      {"missing.png 10 den.png noisy.png diff.png 0", "",
       "Error! Unable to read input image: No such file or directory\n"},
      {"ga.png 10 den.png noisy.png diff.png 0", "", "Error! Input image should have 1 or 3 channels\n"},
      {"grey.png 10 grey.png noisy.png diff.png 0", "",
       "Error! Output image would overwrite the input image\n"},
      {"grey.png 10 den.png link.png diff.png 0", "",
       "Error! Output image would overwrite the input image\n"},
      {"link.png 10 den.png noisy.png ./grey.png 0", "",
       "Error! Output image would overwrite the input image\n"},
      {"grey.png 10 den.png noisy.png diff.png 0", "PYRCLEAN_SEED=-1 ",
       "Error! PYRCLEAN_SEED must be a whole number from 0 to 4294967295\n"},
      {"grey.png 10 den.png noisy.png diff.png 0", "PYRCLEAN_SEED=4294967296 ",
       "Error! PYRCLEAN_SEED must be a whole number from 0 to 4294967295\n"},
      {"grey.png 10 den.png noisy.png diff.png 0", "PYRCLEAN_SEED=x ",
       "Error! PYRCLEAN_SEED must be a whole number from 0 to 4294967295\n"},
      {"grey.png 10 den.png noisy.png diff.png 0", "PYRCLEAN_ESTIMATOR=mean ",
       "Error! PYRCLEAN_ESTIMATOR must be best, fast, posterior or map\n"},
      {"grey.png 10 den.png noisy.png missing-folder/diff.png 0", "",
       "Error! Unable to write output difference image: No such file or directory\n"},
      {"grey.png 10 den.png missing-folder/noisy.png diff.png 0", "",
       "Error! Unable to write noisy image: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = pyrclean(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.args;
    // the message is a line of its own, also after the progress numbers
    const std::string message = c.message;
    // This has to stop the test: with shorter output the unsigned subtraction below would wrap
    // around, and substr would throw.
    ASSERT_GE(r.out.size(), message.size()) << c.args;
    EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message) << c.args;
    // Either the message is the whole output, or the character just before it ends the previous
    // line. Progress numbers running straight into "Error!" would fail here.
    EXPECT_TRUE(r.out.size() == message.size() || r.out[r.out.size() - message.size() - 1] == '\n')
        << r.out;
    // Whatever the failure, the input must keep its bytes, above all in the cases that name it as
    // an output.
    EXPECT_EQ(read_file(dir.file("grey.png")), before) << c.args;
    // Clears what a case may have left, so that the next one starts from the same folder. Removing
    // a file that is not there merely returns an error, which is ignored.
    std::remove(dir.file("den.png").c_str());
    std::remove(dir.file("noisy.png").c_str());
    std::remove(dir.file("diff.png").c_str());
  }
}

TEST_F(Pyrclean, WritesThreeImagesAndTheReport) {
  const RunResult r = pyrclean("grey.png 25 den.png noisy.png diff.png 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // progress numbers, then a line end, PSNR= and RMSE=
  const std::size_t at = r.out.find("\nPSNR=");
  // The position is the starting point of the next search, so a missing PSNR line ends the test
  // here.
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRMSE=", at), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  const std::string report = read_file(dir.file("measures.txt"));
  // rfind with position 0 can match at the start alone, which makes this a "starts with" test.
  EXPECT_EQ(report.rfind("BLS-GSM Measurements:\nPSNR= ", 0), 0u) << report;
  for (const char* name : {"den.png", "noisy.png", "diff.png"}) {
    const testing_support::Image img = testing_support::read_png(dir.file(name));
    EXPECT_EQ(img.nx, 40u) << name;
    EXPECT_EQ(img.ny, 36u) << name;
    EXPECT_EQ(img.nc, 1u) << name;
  }
  // the same seed gives the same noise, a different one other noise
  const std::string noisy = read_file(dir.file("noisy.png"));
  // Input and sigma are the same as in the first run, so equal file bytes mean equal noise. The
  // report switch is 0 here, which also shows that it has no influence on the noise.
  ASSERT_EQ(pyrclean("grey.png 25 den2.png noisy2.png diff2.png 0").status, 0);
  EXPECT_EQ(read_file(dir.file("noisy2.png")), noisy);
  ASSERT_EQ(pyrclean("grey.png 25 den3.png noisy3.png diff3.png 0", "PYRCLEAN_SEED=2 ").status, 0);
  EXPECT_NE(read_file(dir.file("noisy3.png")), noisy);
}

TEST_F(Pyrclean, ReportSwitchMustParseToExactlyOne) {
  // The value is compared as a number, not as text: 1.0 and 1e0 count as 1, while 1.5 must not be
  // cut down to 1. The inner quotes in ' 1' carry the leading blank through to the program as part
  // of the argument.
  const struct {
    const char* value;
    bool report;
  } cases[] = {{"1", true},  {"1.0", true},  {"1e0", true},  {"' 1'", true}, {"0", false},
               {"2", false}, {"1.5", false}, {"word", false}};
  for (const auto& c : cases) {
    // A report left by an earlier case would make file_exists true for a case that should write
    // none.
    std::remove(dir.file("measures.txt").c_str());
    const RunResult r = pyrclean(std::string("grey.png 10 den.png noisy.png diff.png ") + c.value);
    ASSERT_EQ(r.status, 0) << c.value;
    EXPECT_EQ(r.out.find("PSNR=") != std::string::npos, c.report) << c.value;
    EXPECT_EQ(file_exists(dir.file("measures.txt")), c.report) << c.value;
  }
}

TEST_F(Pyrclean, ColourImagesStayColour) {
  testing_support::write_png(dir.file("rgb.png"), testing_support::test_image(33, 20, 3), 33, 20, 3);
  const RunResult r = pyrclean("rgb.png 15 den.png noisy.png diff.png 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const testing_support::Image den = testing_support::read_png(dir.file("den.png"));
  EXPECT_EQ(den.nc, 3u);
  EXPECT_EQ(den.nx, 33u);
}

TEST_F(Pyrclean, StandardStreams) {
  // "-" as input reads standard input; "-" as an output writes the PNG to standard output and
  // moves every message to standard error.
  const RunResult r = pyrclean("- 10 - noisy.png diff.png 1 < grey.png > den.png 2> msgs.txt");
  // den.png is whatever went to standard output. A message mixed into that stream would damage the
  // PNG, so reading it back also checks that the two streams were kept apart.
  EXPECT_EQ(r.status, 0);
  const testing_support::Image den = testing_support::read_png(dir.file("den.png"));
  EXPECT_EQ(den.nx, 40u);
  EXPECT_NE(read_file(dir.file("msgs.txt")).find("PSNR="), std::string::npos);
}

TEST_F(Pyrclean, TinyImagesAreDenoised) {
  // Both sizes are very small, down to a single pixel, where no pixel has a neighbour; the program
  // must still succeed and keep the width.
  for (const auto& size : {std::pair<int, int>{7, 5}, std::pair<int, int>{1, 1}}) {
    testing_support::write_png(dir.file("tiny.png"), testing_support::test_image(size.first, size.second, 1),
                               size.first, size.second, 1);
    const RunResult r = pyrclean("tiny.png 10 den.png noisy.png diff.png 1");
    EXPECT_EQ(r.status, 0) << size.first << "x" << size.second << r.out << r.err;
    EXPECT_EQ(testing_support::read_png(dir.file("den.png")).nx, static_cast<std::size_t>(size.first));
  }
}

}  // namespace

namespace {

// The runs differ in OMP_NUM_THREADS and the name of the denoised file. The comparison is of whole
// files, so even a rounding difference that changes one stored pixel fails, whether it came from
// adding the noise or from denoising.
TEST_F(Pyrclean, OutputDoesNotDependOnTheThreadCount) {
  testing_support::write_png(dir.file("rgb.png"), testing_support::test_image(70, 45, 3), 70, 45, 3);
  for (const char* estimator : {"map", "posterior"}) {
    // No trailing space here: the thread setting appended below brings the blanks on both sides.
    const std::string env = std::string("PYRCLEAN_SEED=3 PYRCLEAN_ESTIMATOR=") + estimator;
    ASSERT_EQ(pyrclean("rgb.png 20 one.png noisy.png diff.png 0", env + " OMP_NUM_THREADS=1 ").status, 0);
    ASSERT_EQ(pyrclean("rgb.png 20 six.png noisy.png diff.png 0", env + " OMP_NUM_THREADS=6 ").status, 0);
    EXPECT_EQ(read_file(dir.file("one.png")), read_file(dir.file("six.png"))) << estimator;
  }
}

}  // namespace
