// progress.h - pyrdenoise's progress display: percent done, elapsed and remaining time.
#ifndef PYRCLEAN_APP_PROGRESS_H
#define PYRCLEAN_APP_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

// "37%, 0:12 elapsed, about 0:20 left": the percent of done / total rounded down, the elapsed
// seconds and the remaining time extrapolated from the rate so far (elapsed * (total - done) /
// done), as m:ss, or h:mm:ss from an hour on. The remaining time is left out while nothing is
// done, and the text ends at "elapsed" once everything is.
std::string progress_text(std::size_t done, std::size_t total, double elapsed);

// update(done, total) shows progress_text on `out`, timed from the construction. plain false: one
// line rewritten in place ("\r", padded with blanks over a longer line before) on every update
// (the caller ends that line); plain true: a line of its own each time the percent changes, for
// logs. Every write is flushed. Updates come from one thread at a time.
class ProgressDisplay {
 public:
  ProgressDisplay(FILE* out, bool plain);
  void update(std::size_t done, std::size_t total);

 private:
  FILE* out_;
  bool plain_;
  std::chrono::steady_clock::time_point start_;
  long percent_ = -1;
  std::size_t shown_ = 0;
};

#endif
