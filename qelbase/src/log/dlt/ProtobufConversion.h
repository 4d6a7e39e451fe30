#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/IMessageLogger.h>
#include "log/dlt/Record.h"

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::log::dlt {

// Bytes a fragment record needs besides its payload, with room to spare: headers (22), tag and
// message id (16), raw length (6) and the tender pair with every fragment field set (8 + 6 + 31)
// come to 89.
constexpr size_t kFragmentOverhead = 100;

// The protobuf form of a DLT back end: serializes `message`, compresses it when that pays and
// delivers it through `self`'s binary form, split into fragments of at most `maxFragmentPayload`
// bytes each (fragment fields in a copy of `tender`); 0 sends the payload unsplit. A message
// missing required fields becomes a text record through `self`'s text form at min(level, WARN).
//
// The stream logger passes the maximum log container size minus 100; a back end with a smaller
// limit per write (the daemon FIFO) passes its own.
void logProtobufAsBinary(IMessageLogger& self, boost::shared_ptr<Anchor> anchor,
                         EMessageLogInfo level, const google::protobuf::MessageLite& message,
                         const DltTender& tender, unsigned int maxFragmentPayload);

// The fragment size the stream path uses: the maximum log container size in force minus 100,
// or 0 (unsplit) when that size is 100 bytes or less.
unsigned int streamFragmentPayload();

// The fragment size for a back end that takes messages of at most `maxMessageSize` bytes: the
// stream path's size, but never more than such a message can carry.
size_t fragmentPayloadWithin(size_t maxMessageSize);

// An id shared by the fragments of one record: lookup2 over `key` with the low 32 bits of the
// monotonic clock in 10 us units as initial value.
uint32_t newFragmentId(const void* key, size_t length);

// Calls send(fragment, tender) for each piece of at most `chunk` bytes of `data`, in order, with
// fragment_count, fragment_index and fragment_id set in a copy of `tender`.
template <typename Send>
void forEachFragment(const std::string& data, size_t chunk, const DltTender& tender,
                     uint32_t fragmentId, Send&& send) {
    const size_t count = (data.size() + chunk - 1) / chunk;
    DltTender copy(tender);
    copy.set_fragment_count(static_cast<uint32_t>(count));
    copy.set_fragment_id(fragmentId);
    std::string fragment;
    for (size_t i = 0; i < count; ++i) {
        fragment.assign(data, i * chunk, chunk);
        copy.set_fragment_index(static_cast<uint32_t>(i));
        send(static_cast<const std::string&>(fragment), static_cast<const DltTender&>(copy));
    }
}

// A binary record for a back end whose messages (HTYP to the end) take at most `maxMessageSize`
// bytes: passed whole to emit(Record&) when it fits, otherwise split the way protobuf records
// are split, into fragments of fragmentPayloadWithin(maxMessageSize) bytes. A record that is a
// fragment already, or a fragment that still does not fit, goes to lose() instead.
template <typename Emit, typename Lose>
void composeBinaryWithin(size_t maxMessageSize, const std::string& contextId, EMessageLogInfo level,
                         uint32_t timestamp, uint32_t messageId, const std::string& data,
                         const DltTender& tender, Emit&& emit, Lose&& lose) {
    {
        dlt::Record record =
            dlt::Record::binary(contextId, level, timestamp, messageId, data, tender);
        if (record.messageSize() <= maxMessageSize) {
            emit(record);
            return;
        }
    }
    const size_t chunk = fragmentPayloadWithin(maxMessageSize);
    if (tender.has_fragment_count() || chunk == 0) {
        lose();
        return;
    }
    forEachFragment(data, chunk, tender, newFragmentId(&messageId, sizeof messageId),
                    [&](const std::string& fragment, const DltTender& fragmentTender) {
                        dlt::Record record = dlt::Record::binary(
                            contextId, level, timestamp, messageId, fragment, fragmentTender);
                        if (record.messageSize() <= maxMessageSize)
                            emit(record);
                        else
                            lose();
                    });
}

}  // namespace qel::base::log::dlt
