#include <zlib.h>

#include <atomic>
#include <string>

#include <qel/base/log/IMessageLogger.h>

namespace qel::base::log {

namespace {

std::atomic<bool> g_CompressionEnabled{true};

constexpr size_t kOutputChunk = 10240;
// A thread keeps its output buffer between records unless one record made it this large.
constexpr size_t kKeptOutputCapacity = 64 * 1024;

// One deflate stream per thread, set up on the thread's first compression and reset after each
// use instead of released. Setting up a compressor allocates about a quarter of a megabyte;
// released after every record, that memory went back to the system and was faulted in again by
// the next record, which made a 100-byte record cost tens of microseconds.
class ThreadCompressor {
public:
    ThreadCompressor() = default;
    ~ThreadCompressor() {
        if (m_Ready)
            deflateEnd(&m_Stream);
    }
    ThreadCompressor(const ThreadCompressor&) = delete;
    ThreadCompressor& operator=(const ThreadCompressor&) = delete;

    // Deflates `data` into output() as one zlib stream at the default level; false on a zlib
    // error. A reset stream produces the same bytes as a fresh one.
    bool deflateAll(const std::string& data) {
        m_Output.clear();
        if (!m_Ready) {
            m_Stream = z_stream{};
            if (deflateInit(&m_Stream, Z_DEFAULT_COMPRESSION) != Z_OK)
                return false;
            m_Ready = true;
        }
        const bool ok = run(data);
        if (deflateReset(&m_Stream) != Z_OK) {
            deflateEnd(&m_Stream);
            m_Ready = false;
        }
        return ok;
    }

    const std::string& output() const { return m_Output; }

    // Gives back a buffer that one large record grew.
    void trimOutput() {
        if (m_Output.capacity() > kKeptOutputCapacity)
            std::string().swap(m_Output);
    }

private:
    bool run(const std::string& data) {
        unsigned char chunk[kOutputChunk];
        m_Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        m_Stream.avail_in = static_cast<uInt>(data.size());
        while (m_Stream.avail_in > 0) {
            m_Stream.next_out = chunk;
            m_Stream.avail_out = sizeof chunk;
            if (deflate(&m_Stream, Z_NO_FLUSH) != Z_OK)
                return false;
            append(chunk);
        }
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            m_Stream.next_out = chunk;
            m_Stream.avail_out = sizeof chunk;
            result = deflate(&m_Stream, Z_FINISH);
            if (result != Z_OK && result != Z_STREAM_END)
                return false;
            append(chunk);
        }
        return true;
    }

    void append(const unsigned char* chunk) {
        m_Output.append(reinterpret_cast<const char*>(chunk), kOutputChunk - m_Stream.avail_out);
    }

    z_stream m_Stream{};
    bool m_Ready = false;
    std::string m_Output;
};

thread_local ThreadCompressor t_Compressor;

}  // namespace

bool IMessageLogger::compress(std::string& data, unsigned int threshold) {
    if (!g_CompressionEnabled.load(std::memory_order_relaxed))
        return false;
    if (data.size() < threshold)
        return false;
    ThreadCompressor& compressor = t_Compressor;
    if (!compressor.deflateAll(data))
        return false;
    const size_t c = compressor.output().size();
    const size_t n = data.size();
    const bool pays =
        c < n && (n - c > 99 || static_cast<double>(c) / static_cast<double>(n) <= 0.8);
    // Shorter than the payload, so the payload's own buffer takes it without allocating.
    if (pays)
        data.assign(compressor.output());
    compressor.trimOutput();
    return pays;
}

int IMessageLogger::compressionMethod() {
    return DltTender::ZLIB;
}

bool IMessageLogger::enableCompression(bool enable) {
    return g_CompressionEnabled.exchange(enable, std::memory_order_relaxed);
}

}  // namespace qel::base::log
