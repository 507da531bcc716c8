#pragma once
// Windows only, and only for the archiver's sources, written against the
// POSIX file calls: the build includes this header before anything else in
// them (-include), so they compile unchanged. Paths are UTF-8 and cross into Windows as UTF-16; files
// open in binary mode, shared for delete (so a scratch file can be unlinked
// while open, as on Linux); stat carries the volume serial and file index as
// st_dev and st_ino, so "the same file" means the same on both; renaming
// replaces the target in one step. What Windows lacks (unnamed files,
// directory fsync, most signals) reports "not supported" and the callers take
// the ways they already have for file systems without them.
#ifdef _WIN32

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

// Everything that might be included later comes first, so that none of the
// renames below reaches the C and C++ libraries' own declarations.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#if __has_include(<zip.h>)
#include <zip.h>
#endif
#if __has_include(<zlib.h>)
#include <zlib.h>
#endif

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x10000000
#endif
#ifndef O_TMPFILE
#define O_TMPFILE 0x20000000
#endif
// Windows has no FIFOs or devices a file name could block on.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
// Opens a reparse point (symbolic link, junction) itself, and fails with
// ELOOP on one, as O_NOFOLLOW does on a symbolic link.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x40000000
#endif
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 130
#endif
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_SYMLINK_FOLLOW
#define AT_SYMLINK_FOLLOW 0x400
#endif
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif

#pragma GCC diagnostic push
// A function and a struct of one name, as stat and sigaction are in POSIX.
#pragma GCC diagnostic ignored "-Wshadow"

struct linkhub_timespec {
    long long tv_sec;
    long tv_nsec;
};
struct linkhub_stat {
    unsigned long long st_dev; // volume serial number
    unsigned long long st_ino; // file index on the volume
    unsigned st_mode;
    unsigned st_nlink;
    long long st_size;
    time_t st_mtime;
    linkhub_timespec st_mtim;
};
int linkhub_stat(const char* path, struct linkhub_stat* st);
int linkhub_fstat(int fd, struct linkhub_stat* st);
// A reparse point (symbolic link, junction, ...) itself, reported as S_IFLNK.
int linkhub_lstat(const char* path, struct linkhub_stat* st);
int linkhub_open(const char* path, int flags, ...);
int linkhub_unlink(const char* path);
int linkhub_rename(const char* from, const char* to);
int linkhub_signal_ok(int sig);

ssize_t pread(int fd, void* buf, size_t n, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);
int fsync(int fd);
int linkat(int, const char*, int, const char*, int);

struct linkhub_dirent {
    char d_name[1024];
};
struct linkhub_DIR;
linkhub_DIR* linkhub_opendir(const char* path);
linkhub_dirent* linkhub_readdir(linkhub_DIR* dir);
int linkhub_closedir(linkhub_DIR* dir);

using linkhub_sighandler = void (*)(int);
struct linkhub_sigaction {
    linkhub_sighandler sa_handler;
    unsigned long sa_mask;
    int sa_flags;
};
int linkhub_sigaction(int sig, const struct linkhub_sigaction* act, struct linkhub_sigaction* old);
linkhub_sighandler linkhub_signal(int sig, linkhub_sighandler handler);
inline int sigemptyset(unsigned long* set)
{
    *set = 0;
    return 0;
}
inline int sigaddset(unsigned long* set, int sig)
{
    *set |= 1ul << sig;
    return 0;
}
// Signals reach a Windows program only as console events on a thread of
// their own: there is nothing to hold back.
inline int linkhub_sigmask(int, const unsigned long*, unsigned long* old)
{
    if (old != nullptr)
        *old = 0;
    return 0;
}

// The C runtime's read and write take an unsigned int count; these take the
// size_t the callers have, in pieces of at most 1 GiB (short counts, as POSIX allows).
inline int read(int fd, void* buf, size_t n)
{
    return ::_read(fd, buf, n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n));
}
inline int write(int fd, const void* buf, size_t n)
{
    return ::_write(fd, buf, n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n));
}

// Removes the variable from this process's environment (and so from what
// the programs it starts inherit).
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }

#pragma GCC diagnostic pop

#ifndef LINKHUB_POSIX_ON_WINDOWS_NO_RENAMES
#undef stat
#undef fstat
#undef pthread_sigmask
#define stat linkhub_stat
#define fstat linkhub_fstat
#define lstat linkhub_lstat
#define open linkhub_open
#define unlink linkhub_unlink
#define rename(from, to) linkhub_rename(from, to)
#define DIR linkhub_DIR
#define dirent linkhub_dirent
#define opendir linkhub_opendir
#define readdir linkhub_readdir
#define closedir linkhub_closedir
#define sigaction linkhub_sigaction
#define signal linkhub_signal
#define sigset_t unsigned long
#define pthread_sigmask linkhub_sigmask
#endif

#endif // _WIN32
