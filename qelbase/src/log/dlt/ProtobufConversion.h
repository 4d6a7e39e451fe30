#pragma once

#include <boost/shared_ptr.hpp>

#include <qel/base/log/IMessageLogger.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::log {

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

}  // namespace qel::base::log
