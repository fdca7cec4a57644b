// The hostile-run tables: each case is a shell command run in a fresh folder holding in.png (a
// 40 x 36 grey PNG), with the exit status and a message it must end with, and a file to look at
// afterwards. Every case must also leave in.png untouched and no hidden file behind.
#ifndef PYRCLEAN_TESTS_APP_HOSTILE_H
#define PYRCLEAN_TESTS_APP_HOSTILE_H

#include <string>
#include <vector>

namespace hostile {

constexpr int kKilled = -1;  // ended by a signal

struct Case {
  const char* item;
  std::string command;
  int status;
  std::string message;  // must appear in standard output + error; empty: anything
  const char* file;     // a file to look at afterwards (nullptr: none)
  const char* prefix;   // what it must start with; nullptr: it must not exist
};

// Runs every case and reports each failed expectation with the case's item.
void run_cases(const std::vector<Case>& cases);

}  // namespace hostile

#endif
