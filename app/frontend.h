// frontend.h - pieces shared by the command-line programs.
//
//   parse_seed(text, &seed)    true when text is a whole decimal number in 0 .. 4294967295 (digits
//                              only, no sign, no blanks).
//   same_file(a, b)            true when both names exist and are the same file (same device and
//                              inode, links followed); "-" is never the same file as anything.
//
// Nothing here prints or keeps state.
#ifndef PYRCLEAN_APP_FRONTEND_H
#define PYRCLEAN_APP_FRONTEND_H

#include <cstdint>

bool parse_seed(const char* text, std::uint32_t* seed);
bool same_file(const char* a, const char* b);

#endif
