// The quality report: PSNR and RMSE on the stream and in measures.txt.
#include "app/measures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

// Runs PrintMeasurements in a fresh temporary folder; returns what it printed and the file.
struct Report {
  std::string printed, file;
};

// PrintMeasurements writes to the relative name measures.txt, so the process enters the new folder
// first and returns to the previous one before the folder is deleted. ref and est must have equal
// lengths, since just ref.size() is passed on.
Report measure(const std::vector<float>& ref, const std::vector<float>& est) {
  char folder[] = "/tmp/pyrclean-measures-XXXXXX";
  EXPECT_NE(mkdtemp(folder), nullptr);
  char previous[4096];
  EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(chdir(folder), 0);
  FILE* out = std::tmpfile();
  PrintMeasurements(ref.data(), est.data(), static_cast<int>(ref.size()), out);
  // a second report replaces the first one
  PrintMeasurements(ref.data(), est.data(), static_cast<int>(ref.size()), std::tmpfile());
  Report r;
  std::rewind(out);
  // ch is an int so that EOF stays distinct from a byte of value 255.
  for (int ch; (ch = std::fgetc(out)) != EOF;) r.printed += static_cast<char>(ch);
  std::fclose(out);
  std::ifstream file("measures.txt");
  std::stringstream text;
  text << file.rdbuf();
  r.file = text.str();
  // rmdir refuses a folder that still has entries, so the report goes first.
  std::remove("measures.txt");
  EXPECT_EQ(chdir(previous), 0);
  rmdir(folder);
  return r;
}

TEST(PrintMeasurements, ReportsOnStreamAndFile) {
  // The expected figures follow from a peak of 255: a constant difference of 25.5 gives
  // 20*log10(255/25.5) = 20, a difference of 1 gives 20*log10(255) = 48.1308, and identical data
  // has RMSE 0 and therefore an infinite PSNR.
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

}  // namespace
