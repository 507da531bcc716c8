/* Preloaded into a program under test (LD_PRELOAD) to make one call of the
 * kind named fail, as a failing disk or file system would:
 *
 *   LINKHUB_IO_FAULT=CALL:N:ERRNO   CALL is write, fsync or rename; the N-th
 *                                   such call (from 1) fails with ERRNO
 *   LINKHUB_IO_FAULT_REPORT=FILE    created when the fault was injected
 *
 * write counts write, pwrite and writev to regular files only (not the
 * program's own output on pipes or terminals); fsync counts fsync and
 * fdatasync; rename counts rename, renameat and renameat2. Without
 * LINKHUB_IO_FAULT every call goes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum kind { K_NONE, K_WRITE, K_FSYNC, K_RENAME };

static enum kind g_kind = K_NONE;
static long g_target = 0;
static int g_errno = 0;
static long g_count = 0;
static int g_parsed = 0;

static void parse(void)
{
    if (g_parsed)
        return;
    g_parsed = 1;
    const char* spec = getenv("LINKHUB_IO_FAULT");
    if (!spec)
        return;
    char call[16] = {0};
    long n = 0;
    int e = 0;
    if (sscanf(spec, "%15[a-z]:%ld:%d", call, &n, &e) != 3 || n < 1 || e < 1)
        return;
    if (strcmp(call, "write") == 0)
        g_kind = K_WRITE;
    else if (strcmp(call, "fsync") == 0)
        g_kind = K_FSYNC;
    else if (strcmp(call, "rename") == 0)
        g_kind = K_RENAME;
    g_target = n;
    g_errno = e;
}

/* Whether this call of `k` is the one to fail. */
static int fault(enum kind k)
{
    parse();
    if (k != g_kind || __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST) != g_target)
        return 0;
    const char* report = getenv("LINKHUB_IO_FAULT_REPORT");
    if (report) {
        /* Straight to the kernel: this open and close count as nothing. */
        const long fd = syscall(SYS_openat, AT_FDCWD, report, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            syscall(SYS_close, fd);
    }
    errno = g_errno;
    return 1;
}

static int regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n)
{
    if (regular(fd) && fault(K_WRITE))
        return -1;
    return NEXT(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    if (regular(fd) && fault(K_WRITE))
        return -1;
    return NEXT(pwrite)(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset)
{
    if (regular(fd) && fault(K_WRITE))
        return -1;
    return NEXT(pwrite64)(fd, buf, n, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    if (regular(fd) && fault(K_WRITE))
        return -1;
    return NEXT(writev)(fd, iov, count);
}

int fsync(int fd)
{
    if (fault(K_FSYNC))
        return -1;
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    if (fault(K_FSYNC))
        return -1;
    return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to)
{
    if (fault(K_RENAME))
        return -1;
    return NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    if (fault(K_RENAME))
        return -1;
    return NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    if (fault(K_RENAME))
        return -1;
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
