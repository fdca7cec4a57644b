/*
 * Builds a progress message from the work done and the time since construction, then prints it.
 * Plain mode skips an update whose percent equals percent_. Otherwise shown_ tells how much of the
 * old line must be blanked.
 */
#include "app/progress.h"

#include <cmath>


namespace {

std::string clock_text(double seconds) {
  const long s = static_cast<long>(seconds);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// A zero total counts as complete, which avoids the division; 2 of 3 gives 66.
long percent_of(std::size_t done, std::size_t total) {
  return total == 0 ? 100 : static_cast<long>(100.0 * static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, double elapsed) {
  std::string text = std::to_string(percent_of(done, total)) + "%, " + clock_text(elapsed) + " elapsed";
  // done > 0 guards the division: 30 of 120 after 10 s gives 10 * 90 / 30, so 0:30 left.
  if (done > 0 && done < total)
    text += ", about " + clock_text(elapsed * static_cast<double>(total - done) / static_cast<double>(done)) + " left";
  return text;
}

ProgressDisplay::ProgressDisplay(FILE* out, bool plain)
    : out_(out), plain_(plain), start_(std::chrono::steady_clock::now()) {}

void ProgressDisplay::update(std::size_t done, std::size_t total) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string text = "pyrdenoise: " + progress_text(done, total, elapsed);
  if (plain_) {
    const long percent = percent_of(done, total);
    if (percent == percent_) return;
    percent_ = percent;
    std::fprintf(out_, "%s\n", text.c_str());
  } else {
    // Sizes are unsigned, so they are compared before subtracting.
    const std::size_t pad = shown_ > text.size() ? shown_ - text.size() : 0;
    std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    shown_ = text.size();
  }
  std::fflush(out_);
}
