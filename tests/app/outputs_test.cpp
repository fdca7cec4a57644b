// The experiment's image outputs: written here or on a thread of their own, committed last.
#include "app/outputs.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/io_png.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

// An output written here or on its own thread holds what the plain writer writes, but only once
// committed: until then an existing file keeps its content, and one given up leaves nothing.
TEST(Outputs, ImagesAppearOnlyWhenCommitted) {
  testing_support::ScratchDir dir;
  const std::vector<float> image = testing_support::test_image(13, 7, 3);
  const std::string plain = dir.file("plain.png"), here = dir.file("here.png"),
                    background = dir.file("background.png");
  ASSERT_EQ(io_png_write_f32(plain.c_str(), image.data(), 13, 7, 3), 0);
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
    ImageOutput given_up;
    ASSERT_TRUE(given_up.open(dir.file("given-up.png").c_str()));
    given_up.start(image, 13, 7, 3);
  }
  EXPECT_FALSE(testing_support::file_exists(dir.file("given-up.png")));
  ImageOutput refused;
  EXPECT_FALSE(refused.open(dir.file("missing/n.png").c_str()));
  EXPECT_EQ(refused.error(), ENOENT);
}

}  // namespace
