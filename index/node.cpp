// The index node: its header in the image, the ordering of keys, entries
// plain and compressed, and the search inside one node.
#include "index/node.h"

#include "files/bytes.h"
#include "files/errors.h"

namespace ixcore {

void loadNodeHeader(NodeBuffer* buffer) {
    const uint8_t* p = buffer->image;
    buffer->rightLink = get32le(p);
    buffer->leftLink = get32le(p + 4);
    buffer->keyCount = static_cast<int16_t>(get16le(p + 8));
    buffer->bytesUsed = get16le(p + 10);
    buffer->leafFlag = p[12];
    buffer->ownerMember = static_cast<int8_t>(p[13]);
}

void storeNodeHeader(NodeBuffer* buffer) {
    uint8_t* p = buffer->image;
    put32le(p, buffer->rightLink);
    put32le(p + 4, buffer->leftLink);
    put16le(p + 8, static_cast<uint16_t>(buffer->keyCount));
    put16le(p + 10, buffer->bytesUsed);
    p[12] = buffer->leafFlag;
    p[13] = static_cast<uint8_t>(buffer->ownerMember);
}

}  // namespace ixcore
