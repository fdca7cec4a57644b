/*
 * Runs each shell command in a scratch folder of its own, then checks its exit status, its output
 * text and the files it left. The input's bytes are read before and after the command and
 * compared. The checks are EXPECTs, so a failed case does not stop the later ones.
 */
#include "tests/app/hostile.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace hostile {
namespace {

// Hidden names in dir: what a case must never leave (temporary files, half-written outputs).
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name[0] == '.') found.push_back(name);
  }
  closedir(d);
  return found;
}

}  // namespace

void run_cases(const std::vector<Case>& cases) {
  using testing_support::read_file;
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    testing_support::write_png(dir.file("in.png"), testing_support::test_image(40, 36, 1), 40, 36, 1);
    const std::string before = read_file(dir.file("in.png"));
    const testing_support::RunResult r = testing_support::run(dir.path(), c.command);
    EXPECT_EQ(r.status, c.status) << c.item << "\n" << r.out << r.err;
    const std::string all = r.out + r.err;
    if (!c.message.empty()) {
      EXPECT_NE(all.find(c.message), std::string::npos) << c.item << "\n" << all;
    }
    // A shell loop that tries many failing allocations can exit 0 and still print "allocation 12:
    // ..." for a wrong message; this search makes that a failure.
    EXPECT_EQ(all.find("allocation "), std::string::npos) << c.item << all;
    // A command that redirects into in.png changes it itself, so it is exempt.
    if (c.command.find("> in.png") == std::string::npos) {
      EXPECT_EQ(read_file(dir.file("in.png")), before) << c.item;
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>()) << c.item;
    if (c.file && c.prefix) {
      // rfind from position 0 can match only at the start, so 0 means the prefix is there.
      EXPECT_EQ(read_file(dir.file(c.file)).rfind(c.prefix, 0), 0u) << c.item << ": " << c.file;
    } else if (c.file) {
      EXPECT_FALSE(testing_support::file_exists(dir.file(c.file))) << c.item << ": " << c.file;
    }
  }
}

}  // namespace hostile
