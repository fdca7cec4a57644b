#include "io/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace pyrclean {

namespace {

// The names of this process's named temporary files, for the signal handlers. A slot is claimed
// by setting its state to kFilling, filled, and published as kReady; the handlers read ready
// slots only and call nothing but unlink and raise, both async-signal-safe.
constexpr int kSlots = 64;
constexpr int kFree = 0, kFilling = 1, kReady = 2;
struct TempSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
TempSlot g_slots[kSlots];

// A slot holding path, or -1 when none is free or the path is too long (the file is then only
// removed on the ordinary ways out).
int remember_temporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int k = 0; k < kSlots; ++k) {
    int expected = kFree;
    if (!g_slots[k].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[k].path, path.c_str(), path.size() + 1);
    g_slots[k].state.store(kReady);
    return k;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree);
}

extern "C" void remove_temporaries_and_reraise(int sig) {
  const int saved = errno;
  for (TempSlot& slot : g_slots)
    if (slot.state.load() == kReady) unlink(slot.path);
  errno = saved;
  // SA_RESETHAND restored the default action; the signal is delivered once the handler returns.
  raise(sig);
}

// Keeps errno across clean-up calls that may change it.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_;
};

bool write_all(int fd, const void* bytes, std::size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A hidden name in dir that did not exist a moment ago: ".pyr" and six characters.
std::string fresh_name(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long v = static_cast<unsigned long>(now.tv_nsec) ^
                    (static_cast<unsigned long>(getpid()) << 20) ^ (counter.fetch_add(1) * 7919ul);
  std::string name = dir + "/.pyr";
  for (int k = 0; k < 6; ++k) {
    name += kDigits[v % 62];
    v /= 62;
  }
  return name;
}

// Is name one fresh_name makes?
bool temporary_name(const char* name) {
  if (std::strncmp(name, ".pyr", 4) != 0 || std::strlen(name) != 10) return false;
  for (int k = 4; k < 10; ++k)
    if (!std::strchr(kDigits, name[k])) return false;
  return true;
}

// The start of the run. The kernel stamps files with a clock that is never ahead of this one.
timespec now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}
const timespec g_run_start = now();

// Removes the temporary files a killed run left in dir (a kill -9 between linking a replacement
// at its hidden name and renaming it, or any time during a run on a file system without
// O_TMPFILE): regular files of this user under a name fresh_name makes, last changed before this
// run began, that no process holds locked (every temporary file is locked by its writer from
// its creation, and the lock goes with the process, however it ends). Each folder is looked at
// once per process.
void remove_leftovers(const std::string& dir) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> done;
  struct stat folder_st;
  if (stat(dir.c_str(), &folder_st) != 0) return;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!done.insert({folder_st.st_dev, folder_st.st_ino}).second) return;
  }
  DIR* folder = opendir(dir.c_str());
  if (!folder) return;
  while (const dirent* entry = readdir(folder)) {
    if (!temporary_name(entry->d_name)) continue;
    const int fd = openat(dirfd(folder), entry->d_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    const bool stale =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_nlink == 1 &&
        (st.st_ctim.tv_sec < g_run_start.tv_sec ||
         (st.st_ctim.tv_sec == g_run_start.tv_sec && st.st_ctim.tv_nsec <= g_run_start.tv_nsec)) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) unlinkat(dirfd(folder), entry->d_name, 0);
    close(fd);
  }
  closedir(folder);
}

}  // namespace

void remove_temporaries_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

OutputFile::~OutputFile() {
  const KeepErrno keep;
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
  forget_temporary(temp_slot_);
}

bool OutputFile::open(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    if (std::fflush(stdout) != 0) return false;
    fd_ = STDOUT_FILENO;
    in_place_ = true;
    return true;
  }
  struct stat st;
  if (stat(name, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(name, O_WRONLY | O_TRUNC | O_CLOEXEC);
      in_place_ = true;
      return fd_ >= 0;
    }
    char* resolved = realpath(name, nullptr);
    if (!resolved) return false;
    const std::string path(resolved);
    std::free(resolved);
    if (access(path.c_str(), W_OK) != 0) return false;
    return open_temporary(path, &st);
  }
  if (errno != ENOENT) return false;
  return open_temporary(name, nullptr);
}

bool OutputFile::open_temporary(const std::string& target, const struct stat* replaced) {
  const std::size_t slash = target.rfind('/');
  if (slash + 1 == target.size()) {
    errno = EISDIR;
    return false;
  }
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  target_ = target;
  replacing_ = replaced != nullptr;
  {
    const KeepErrno keep;
    remove_leftovers(dir_);
  }
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    unnamed_ = true;
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    const mode_t mode = new_file_mode();
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_ = fresh_name(dir_);
      temp_slot_ = remember_temporary(temp_);
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        forget_temporary(temp_slot_);
        temp_slot_ = -1;
        if (errno != EEXIST) {
          temp_.clear();
          return false;
        }
      }
    }
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
    if (!replaced && fchmod(fd_, mode) != 0) return false;
  }
  // Held as long as the process lives: a later run removes the file only once it is gone.
  flock(fd_, LOCK_EX | LOCK_NB);
  if (replaced) {
    // Owner and group where this process may give them (a group it belongs to, or root), then
    // the permission bits, which a change of owner may have cleared.
    if (fchown(fd_, replaced->st_uid, replaced->st_gid) != 0) {
      const int ignored = fchown(fd_, static_cast<uid_t>(-1), replaced->st_gid);
      (void)ignored;
    }
    if (fchmod(fd_, replaced->st_mode & 0777) != 0) return false;
  }
  return true;
}

bool OutputFile::write(const void* bytes, std::size_t size) { return write_all(fd_, bytes, size); }

bool OutputFile::finish() {
  return in_place_ || fsync(fd_) == 0;
}

bool OutputFile::link_at(const std::string& name) const {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
         (errno != EEXIST && linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0);
}

// Gives the unnamed file a hidden name beside the destination, from which commit renames it.
bool OutputFile::link_unnamed() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = fresh_name(dir_);
    temp_slot_ = remember_temporary(temp_);
    if (link_at(temp_)) {
      unnamed_ = false;
      return true;
    }
    const KeepErrno keep;
    forget_temporary(temp_slot_);
    temp_slot_ = -1;
    temp_.clear();
    if (errno != EEXIST) return false;
  }
  return false;
}

bool OutputFile::stage() {
  if (in_place_ || !unnamed_ || !replacing_) return true;
  return link_unnamed();
}

// The file is closed by the destructor, not here: its data were synced by finish(), so a
// failing close loses nothing, and commits of several outputs follow one another directly.
bool OutputFile::commit() {
  if (in_place_) {
    if (fd_ == STDOUT_FILENO) return true;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  // A new name: the unnamed file is linked there directly, so no other name ever holds it.
  if (unnamed_ && !replacing_) {
    if (link_at(target_)) {
      unnamed_ = false;
      return true;
    }
    if (errno != EEXIST) return false;  // one that appeared since the open is replaced
  }
  if (unnamed_ && !link_unnamed()) return false;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return false;
  temp_.clear();
  forget_temporary(temp_slot_);
  temp_slot_ = -1;
  return true;
}

}  // namespace pyrclean
