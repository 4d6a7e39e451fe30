/*
 * Shrinks a log payload in place with zlib when that pays, and leaves it untouched otherwise.
 * compress() tests the process-wide switch and the size threshold before it spends time in
 * deflateAll(), and replaces the payload only after the result has passed the gain test. The
 * switch is atomic, so it may be flipped while other threads compress.
 */
#include <zlib.h>

#include <atomic>
#include <vector>

#include <qel/base/log/IMessageLogger.h>

namespace qel::base::log {

namespace {

std::atomic<bool> g_CompressionEnabled{true};

constexpr size_t OUTPUT_CHUNK = 10240;

// Deflates `data` into `out` as one zlib stream at the default level; false on a zlib error.
bool deflateAll(const std::string& data, std::vector<unsigned char>& out) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    unsigned char chunk[OUTPUT_CHUNK];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    bool ok = true;
    while (stream.avail_in > 0) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        if (deflate(&stream, Z_NO_FLUSH) != Z_OK) {
            ok = false;
            break;
        }
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    }
    int result = Z_OK;
    // Z_FINISH drains what zlib still buffers. Z_OK means here that the chunk filled up before the
    // end, so the call is repeated until Z_STREAM_END.
    while (ok && result != Z_STREAM_END) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        result = deflate(&stream, Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END)
            ok = false;
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    }
    deflateEnd(&stream);
    return ok;
}

}  // namespace

bool IMessageLogger::compress(std::string& data, unsigned int threshold) {
    if (!g_CompressionEnabled.load(std::memory_order_relaxed))
        return false;
    if (data.size() < threshold)
        return false;
    std::vector<unsigned char> compressed;
    if (!deflateAll(data, compressed))
        return false;
    const size_t c = compressed.size();
    const size_t n = data.size();
    // Needs a gain of 100 bytes or of a fifth: 1000 to 900 passes, so does 200 to 160, but 200 to
    // 170 does not. Testing c < n first keeps n - c from wrapping.
    const bool pays =
        c < n && (n - c > 99 || static_cast<double>(c) / static_cast<double>(n) <= 0.8);
    if (!pays)
        return false;
    data.assign(compressed.begin(), compressed.end());
    return true;
}

int IMessageLogger::compressionMethod() {
    return DltTender::ZLIB;
}

bool IMessageLogger::enableCompression(bool enable) {
    return g_CompressionEnabled.exchange(enable, std::memory_order_relaxed);
}

}  // namespace qel::base::log
