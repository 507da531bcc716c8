#include "ParallelDeflate.hpp"

#include "Bzip2Blocks.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

namespace linkhub::pack {

namespace {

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
    std::vector<Bzip2Block> blocks; // bzip2: joined by the writer, `data` stays empty
};

void ReadExactly(int fd, char* buf, std::size_t n, std::uint64_t offset, const std::string& path)
{
    while (n > 0) {
        const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw LeftOut("cannot read '" + path + "': " + std::strerror(errno));
        if (r == 0)
            throw LeftOut("'" + path + "' changed while it was read: it became shorter");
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

// Bit positions in a raw deflate stream: where its last block's header starts
// and where the stream ends. zlib's inflate stops at every block boundary when
// asked (Z_BLOCK), which is how the block structure is found without a deflate
// parser of our own; it also proves the stream decodes.
struct StreamShape {
    std::uint64_t lastHeader = 0;
    std::uint64_t end = 0;
};

StreamShape Shape(const unsigned char* data, std::size_t size)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        throw PackError("cannot start the stream check");
    std::vector<unsigned char> sink(1 << 16);
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(size);
    StreamShape shape;
    std::uint64_t boundary = 0; // the last block boundary seen
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        rc = inflate(&zs, Z_BLOCK);
        if (rc == Z_OK && (zs.data_type & 128) != 0) {
            const std::uint64_t at = zs.total_in * 8u - static_cast<unsigned>(zs.data_type & 7);
            if (at != boundary) {
                shape.lastHeader = boundary;
                boundary = at;
            }
        }
        if (rc == Z_BUF_ERROR && zs.avail_out == 0)
            rc = Z_OK; // only the sink was full
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || zs.avail_in != 0)
        throw PackError("the compressor produced a stream that does not decode");
    shape.end = boundary;
    return shape;
}

// Makes a complete deflate stream joinable: its last block loses the "final"
// bit, and an empty stored block (which a sync flush would write) brings it
// to a byte boundary, so the next piece's stream can follow directly.
void MakeJoinable(std::string& data)
{
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    const StreamShape shape = Shape(bytes, data.size());
    bytes[shape.lastHeader / 8] &= static_cast<unsigned char>(~(1u << (shape.lastHeader % 8)));
    // The stored block's 3 header bits are all zero: clear everything from the
    // stream's end on, keep the byte they end in, then LEN 0 and NLEN 0xFFFF.
    const std::size_t keep = static_cast<std::size_t>((shape.end + 3 + 7) / 8);
    data.resize(keep, '\0');
    bytes = reinterpret_cast<unsigned char*>(data.data());
    if (shape.end % 8 != 0)
        bytes[shape.end / 8] &= static_cast<unsigned char>((1u << (shape.end % 8)) - 1);
    for (std::size_t i = static_cast<std::size_t>((shape.end + 7) / 8); i < keep; ++i)
        bytes[i] = 0;
    data.append("\x00\x00\xff\xff", 4);
}

Result DeflateChunk(const Job& job, const Source& src, const std::string& path, const DeflateOptions& options)
{
    std::string in(job.length, '\0');
    ReadExactly(src.fd, in.data(), in.size(), job.offset, path);
    const int level = options.level;
    if (options.method == Method::Bzip2) {
        Result r;
        r.blocks = CompressBzip2Blocks(in.data(), in.size());
        r.crc = libdeflate_crc32(0, in.data(), in.size());
        return r;
    }

    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(level),
                                                                                    &libdeflate_free_compressor);
    if (!c)
        throw PackError("cannot start the compressor");
    Result r;
    r.data.resize(libdeflate_deflate_compress_bound(c.get(), in.size()));
    const std::size_t n = libdeflate_deflate_compress(c.get(), in.data(), in.size(), r.data.data(), r.data.size());
    if (n == 0)
        throw PackError("the compressor failed on '" + path + "'");
    r.data.resize(n);
    if (!job.last)
        MakeJoinable(r.data);
    r.data.shrink_to_fit();
    r.crc = libdeflate_crc32(0, in.data(), in.size());
    return r;
}

// Compresses one file, its chunks on every core, and appends its stream to
// `scratchFd` (which stands at `written`). The file is open only meanwhile.
CompressedEntry CompressOne(const InputFile& input, int scratchFd, const DeflateOptions& options, std::uint64_t written)
{
    Source source;
    source.fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0)
        throw LeftOut("cannot open '" + input.path + "': " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{source.fd};
    if (::fstat(source.fd, &source.st) != 0)
        throw LeftOut("cannot read '" + input.path + "': " + std::strerror(errno));

    std::vector<Job> jobs;
    const auto size = static_cast<std::uint64_t>(source.st.st_size);
    std::uint64_t off = 0;
    const std::size_t piece = options.method == Method::Bzip2 ? options.bzip2Piece : options.chunkSize;
    do {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - off));
        jobs.push_back({0, off, len, off + len == size});
        off += len;
    } while (off < size);

    unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
    // Chunks finished ahead of the writer wait in memory; bound how many.
    const std::size_t ahead = 2 * static_cast<std::size_t>(threads) + 2;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<Result>> done(jobs.size());
    std::size_t nextJob = 0;
    std::size_t nextWrite = 0;
    std::exception_ptr failure;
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
                Result r = DeflateChunk(jobs[j], source, input.path, options);
                std::lock_guard lock(m);
                done[j] = std::move(r);
            } catch (...) {
                std::lock_guard lock(m);
                if (!failure)
                    failure = std::current_exception();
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

    CompressedEntry e;
    e.name = input.name;
    e.offset = written;
    e.size = size;
    e.mtime = source.st.st_mtime;
    e.mode = source.st.st_mode & 07777;
    e.method = options.method;
    Bzip2Joiner bzip2Stream;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        Result r;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stop || done[j].has_value(); });
            if (!done[j]) {
                if (failure)
                    std::rethrow_exception(failure);
                throw PackError("compression stopped");
            }
            r = std::move(*done[j]);
            done[j].reset();
            nextWrite = j + 1;
        }
        cv.notify_all();

        const Job& job = jobs[j];
        e.crc = job.offset == 0
                    ? r.crc
                    : static_cast<std::uint32_t>(crc32_combine(e.crc, r.crc, static_cast<z_off_t>(job.length)));
        if (options.method == Method::Bzip2) {
            for (const Bzip2Block& block : r.blocks)
                bzip2Stream.Append(block);
            if (job.last)
                bzip2Stream.Finish();
            r.data = bzip2Stream.Take();
        }
        WriteAll(scratchFd, r.data.data(), r.data.size());
        e.compSize += r.data.size();
    }
    // An archive must hold the file as it was: one that changed while it was
    // read is left out rather than stored torn, and goes into the next one.
    struct stat now {};
    if (::fstat(source.fd, &now) != 0 || now.st_size != source.st.st_size ||
        now.st_mtim.tv_sec != source.st.st_mtim.tv_sec || now.st_mtim.tv_nsec != source.st.st_mtim.tv_nsec)
        throw LeftOut("'" + input.path + "' changed while it was read");
    return e;
}

} // namespace

std::vector<CompressedEntry> CompressFiles(const std::vector<InputFile>& inputs, int scratchFd,
                                           const DeflateOptions& options, std::vector<std::string>* leftOut)
{
    std::vector<CompressedEntry> entries;
    std::uint64_t written = 0;
    for (const InputFile& input : inputs) {
        try {
            entries.push_back(CompressOne(input, scratchFd, options, written));
            written += entries.back().compSize;
        } catch (const LeftOut& e) {
            if (leftOut == nullptr)
                throw;
            leftOut->push_back(e.what());
            // What was written of it goes: the next file's stream follows the last packed one.
            if (::ftruncate(scratchFd, static_cast<off_t>(written)) != 0 ||
                ::lseek(scratchFd, static_cast<off_t>(written), SEEK_SET) < 0)
                throw PackError(std::string("cannot write the compressed data: ") + std::strerror(errno));
        }
    }
    return entries;
}

} // namespace linkhub::pack
