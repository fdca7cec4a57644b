// frontend.h - pieces shared by the command-line programs. Nothing here prints or keeps state.
#ifndef PYRCLEAN_APP_FRONTEND_H
#define PYRCLEAN_APP_FRONTEND_H

#include <cstdint>
#include <string>

#include "denoise/parameters.h"

// True when text is a whole decimal number in 0 .. 4294967295 (digits only, no sign, no blanks).
bool parse_seed(const char* text, std::uint32_t* seed);

// True when text is a number that strtod reads in full (no leading blanks), finite, above 0 and at
// most limit once narrowed to float; *result is then that float.
bool parse_positive(const char* text, float limit, float* result);

// True when text is a number that strtod reads in full (no leading blanks), finite, above 0 and at
// most the sigma row's bound (denoise/parameters.h) once narrowed to float.
bool parse_sigma(const char* text, float* sigma);

// The one-line reason a refused sigma text is refused, the sigma row's refusal: "sigma must be a
// finite number above 0 and at most 1000000, not 'abc'".
std::string sigma_refusal(const char* text);

// True when both are the same existing regular file (same device and inode, links followed); "-"
// stands for standard output as the first argument and for standard input as the second, so a
// standard stream redirected from or to the other file counts too.
bool same_file(const char* output, const char* input);

// Flushes standard output; "" when that and every earlier write to it went through, otherwise why
// not: the system's reason for the flush ("No space left on device"), or "an earlier write failed".
std::string stdout_failure();

#endif
