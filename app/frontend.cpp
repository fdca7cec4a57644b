/*
 * Turns command-line text into checked numbers, and tells whether two names lead to one file and
 * whether standard output took all that was written. The parsers store a value only on success, so
 * a refused text leaves the caller's variable as it was. The sigma bound and its refusal come from
 * the same parameter row.
 */
#include "app/frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>


bool parse_seed(const char* text, std::uint32_t* seed) {
  // Ten characters at most keep the value below 10^10, so the 64-bit sum cannot wrap; eleven
  // digits are refused even with leading zeros.
  if (!text || *text == '\0' || std::strlen(text) > 10) return false;
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (value > 0xffffffffULL) return false;
  *seed = static_cast<std::uint32_t>(value);
  return true;
}

bool parse_positive(const char* text, float limit, float* result) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0') return false;
  const float narrowed = static_cast<float>(value);
  // Tested after narrowing: 1e-50 is above 0 as a double but becomes 0 as a float.
  if (!std::isfinite(narrowed) || !(narrowed > 0.0f) || narrowed > limit) return false;
  *result = narrowed;
  return true;
}

bool parse_sigma(const char* text, float* sigma) {
  return parse_positive(text, static_cast<float>(pyrclean::parameter("sigma").max), sigma);
}

std::string sigma_refusal(const char* text) {
  return pyrclean::refusal(pyrclean::parameter("sigma"), "sigma", std::string("'") + text + "'");
}

namespace {

// The file a name stands for; "-" is the given standard stream.
bool stat_named(const char* name, int stream, struct stat* st) {
  return std::strcmp(name, "-") == 0 ? fstat(stream, st) == 0 : stat(name, st) == 0;
}

}  // namespace

bool same_file(const char* output, const char* input) {
  struct stat so, si;
  if (!stat_named(output, STDOUT_FILENO, &so) || !stat_named(input, STDIN_FILENO, &si)) return false;
  return S_ISREG(so.st_mode) && S_ISREG(si.st_mode) && so.st_dev == si.st_dev &&
         so.st_ino == si.st_ino;
}

std::string stdout_failure() {
  if (std::fflush(stdout) != 0) return std::strerror(errno);
  // The stream's error flag outlasts the failed write, while errno may have changed since.
  return std::ferror(stdout) ? "an earlier write failed" : "";
}
