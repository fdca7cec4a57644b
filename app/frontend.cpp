#include "app/frontend.h"

#include <sys/stat.h>

#include <cstring>

bool parse_seed(const char* text, std::uint32_t* seed) {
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

bool same_file(const char* a, const char* b) {
  if (std::strcmp(a, "-") == 0 || std::strcmp(b, "-") == 0) return false;
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
