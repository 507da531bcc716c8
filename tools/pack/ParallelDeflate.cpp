#include "ParallelDeflate.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace linkhub::pack {

namespace {

constexpr std::size_t kWindow = 32768;

struct Source {
    int fd = -1;
    struct stat st {};
};

struct Job {
    std::size_t file = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool last = false;
};

struct Result {
    std::string data;
    std::uint32_t crc = 0;
};

void ReadExactly(int fd, char* buf, std::size_t n, std::uint64_t offset, const std::string& path)
{
    while (n > 0) {
        const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw PackError("cannot read '" + path + "': " + std::strerror(errno));
        if (r == 0)
            throw PackError("'" + path + "' became shorter while it was read");
        buf += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
}

void WriteAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            throw PackError(std::string("cannot write the compressed data: ") + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

Result DeflateChunk(const Job& job, const Source& src, const std::string& path, int level)
{
    const std::size_t dict = static_cast<std::size_t>(std::min<std::uint64_t>(job.offset, kWindow));
    std::string in(dict + job.length, '\0');
    ReadExactly(src.fd, in.data(), in.size(), job.offset - dict, path);

    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw PackError("cannot start the compressor");
    if (dict > 0)
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(dict));

    Result r;
    // deflateBound covers Z_FINISH; a sync flush adds at most an empty stored block.
    r.data.resize(deflateBound(&zs, static_cast<uLong>(job.length)) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(in.data() + dict);
    zs.avail_in = static_cast<uInt>(job.length);
    zs.next_out = reinterpret_cast<Bytef*>(r.data.data());
    zs.avail_out = static_cast<uInt>(r.data.size());
    const int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = job.last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0;
    r.data.resize(r.data.size() - zs.avail_out);
    deflateEnd(&zs);
    if (!ok)
        throw PackError("the compressor failed on '" + path + "'");
    r.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(in.data() + dict), job.length));
    return r;
}

} // namespace

std::vector<CompressedEntry> CompressFiles(const std::vector<InputFile>& inputs, int scratchFd,
                                           const DeflateOptions& options)
{
    std::vector<Source> sources(inputs.size());
    struct Closer {
        std::vector<Source>& s;
        ~Closer()
        {
            for (auto& x : s)
                if (x.fd >= 0)
                    ::close(x.fd);
        }
    } closer{sources};

    std::vector<Job> jobs;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Source& s = sources[i];
        s.fd = ::open(inputs[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0)
            throw PackError("cannot open '" + inputs[i].path + "': " + std::strerror(errno));
        if (::fstat(s.fd, &s.st) != 0)
            throw PackError("cannot read '" + inputs[i].path + "': " + std::strerror(errno));
        const auto size = static_cast<std::uint64_t>(s.st.st_size);
        std::uint64_t off = 0;
        do {
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(options.chunkSize, size - off));
            jobs.push_back({i, off, len, off + len == size});
            off += len;
        } while (off < size);
    }

    unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
    // Chunks finished ahead of the writer wait in memory; bound how many.
    const std::size_t ahead = 2 * static_cast<std::size_t>(threads) + 2;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<Result>> done(jobs.size());
    std::size_t nextJob = 0;
    std::size_t nextWrite = 0;
    std::string failure;
    bool stop = false;

    auto worker = [&] {
        for (;;) {
            std::size_t j;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stop || nextJob >= jobs.size() || nextJob < nextWrite + ahead; });
                if (stop || nextJob >= jobs.size())
                    return;
                j = nextJob++;
            }
            try {
                Result r = DeflateChunk(jobs[j], sources[jobs[j].file], inputs[jobs[j].file].path, options.level);
                std::lock_guard lock(m);
                done[j] = std::move(r);
            } catch (const std::exception& e) {
                std::lock_guard lock(m);
                if (failure.empty())
                    failure = e.what();
                stop = true;
            }
            cv.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    struct Joiner {
        std::vector<std::thread>& pool;
        std::mutex& m;
        std::condition_variable& cv;
        bool& stop;
        ~Joiner()
        {
            {
                std::lock_guard lock(m);
                stop = true;
            }
            cv.notify_all();
            for (auto& t : pool)
                t.join();
        }
    } joiner{pool, m, cv, stop};

    std::vector<CompressedEntry> entries(inputs.size());
    std::uint64_t written = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        Result r;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stop || done[j].has_value(); });
            if (!done[j]) {
                throw PackError(failure.empty() ? "compression stopped" : failure);
            }
            r = std::move(*done[j]);
            done[j].reset();
            nextWrite = j + 1;
        }
        cv.notify_all();

        const Job& job = jobs[j];
        CompressedEntry& e = entries[job.file];
        if (job.offset == 0) {
            e.name = inputs[job.file].name;
            e.offset = written;
            e.size = static_cast<std::uint64_t>(sources[job.file].st.st_size);
            e.mtime = sources[job.file].st.st_mtime;
            e.mode = sources[job.file].st.st_mode & 07777;
            e.crc = r.crc;
        } else {
            e.crc = static_cast<std::uint32_t>(crc32_combine(e.crc, r.crc, static_cast<z_off_t>(job.length)));
        }
        WriteAll(scratchFd, r.data.data(), r.data.size());
        e.compSize += r.data.size();
        written += r.data.size();

        if (job.last) {
            // An archive must hold the file as it was: one that changed while
            // it was read is refused rather than stored torn.
            struct stat now {};
            const Source& s = sources[job.file];
            if (::fstat(s.fd, &now) != 0 || now.st_size != s.st.st_size || now.st_mtim.tv_sec != s.st.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != s.st.st_mtim.tv_nsec)
                throw PackError("'" + inputs[job.file].path + "' changed while it was read");
        }
    }
    return entries;
}

} // namespace linkhub::pack
