// SPDX-License-Identifier: MIT
// ixdump's writing and the reading of its lines that ixload shares. The
// record bytes in hex are the whole record; the named fields of the board's
// sets are there for people and are not read back.
#include "tools/set_dump.h"

#include <algorithm>

#include "files/bytes.h"
#include "files/file_header.h"
#include "pack/board.h"
#include "records/records.h"
#include "tools/set_stats.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

// The key types of the set's index file as its headers hold them (the
// compression bits are the file's, not the definition's); the definition's
// where the file cannot tell.
std::vector<uint16_t> fileKeyTypes(const FileSetDef& def, const std::string& base) {
    // Starting from the definition's key types means that each early return below still gives one
    // entry per index, in the definition's order.
    std::vector<uint16_t> types;
    for (int16_t i = 0; i < def.indexCount; ++i) types.push_back(def.indexList[i].keyType);
    std::vector<uint8_t> b;
    std::string why;
    // The size test asks for a whole header per index, since the loop below decodes at
    // fileHeaderSize * i without looking at the size again.
    if (def.indexCount == 0 || !loadShared(base + ".IDX", b, why) || b.size() < fileHeaderSize * types.size())
        return types;
    FileHeader host;
    decodeHeader(b.data(), host);
    // The first header's memberCount leaves out the index it belongs to: a set of 3 indexes must
    // show memberCount 2. With any other count the headers could not be paired with the
    // definition's indexes by position.
    if (host.fileKind != indexFile || host.memberCount + 1 != def.indexCount) return types;
    for (size_t i = 0; i < types.size(); ++i) {
        FileHeader h;
        decodeHeader(b.data() + fileHeaderSize * i, h);
        types[i] = h.keyType;
    }
    return types;
}

// Whether any header of the set's index file carries the mark of a change
// under way.
bool indexMarked(const FileSetDef& def, const std::string& base) {
    std::vector<uint8_t> b;
    std::string why;
    // An index file that cannot be loaded counts as unmarked, and the reason stays in the local
    // string, so the caller learns nothing of it.
    if (def.indexCount == 0 || !loadShared(base + ".IDX", b, why)) return false;
    // The bound (k + 1) * fileHeaderSize keeps the read of byte 16 inside a header the file holds
    // whole; a shorter file is judged by the headers it has.
    for (size_t k = 0; k < static_cast<size_t>(def.indexCount) && (k + 1) * fileHeaderSize <= b.size(); ++k)
        if (b[k * fileHeaderSize + 16] != 0) return true;
    return false;
}

// The header line of a dump. Its member names are the contract with the load: definitionFromHeader
// and readIndex look up the same names, while "set" and "active" are read by loadSet. keyTypes
// must hold an entry for each index of def, and the one newline comes at the end because the load
// reads a line at a time.
std::string definitionJson(const FileSetDef& def, const std::string& name, const FileHeader& h, uint64_t slots,
                           const std::vector<uint16_t>& keyTypes) {
    std::string out = "{\"ixdump\":" + std::to_string(dumpFormat) + ",\"set\":" + jsonString(name) +
                      ",\"recordLength\":" + std::to_string(def.dataRecordLength) + ",\"dataExtension\":" +
                      std::to_string(def.dataExtension) + ",\"indexExtension\":" + std::to_string(def.indexExtension) +
                      ",\"serialNumber\":" + std::to_string(h.serialNumber) + ",\"slots\":" + std::to_string(slots) +
                      ",\"active\":" + std::to_string(h.entryCount) + ",\"indexes\":[";
    for (int16_t i = 0; i < def.indexCount; ++i) {
        const IndexDef& x = def.indexList[i];
        // keyType comes from keyTypes and not from x, so that a set loaded from the dump gets the
        // compression bits of the file it came from.
        out += std::string(i ? "," : "") + "{\"name\":" + jsonString(x.indexName) + ",\"keyLength\":" +
               std::to_string(x.keyLength) + ",\"keyType\":" + std::to_string(keyTypes[static_cast<size_t>(i)]) +
               ",\"allowDuplicates\":" +
               std::to_string(x.allowDuplicates) + ",\"skipNullKeys\":" + std::to_string(x.skipNullKeys) +
               ",\"fillChar\":" + std::to_string(x.fillChar) + ",\"segments\":[";
        for (int16_t k = 0; k < x.segmentCount; ++k) {
            const SegmentDef& g = x.segmentList[k];
            out += std::string(k ? "," : "") + "{\"offset\":" + std::to_string(g.segmentOffset) + ",\"length\":" +
                   std::to_string(g.segmentLength) + ",\"mode\":" + std::to_string(g.segmentMode) + "}";
        }
        out += "]}";
    }
    return out + "]}\n";
}

// A text field of the board: up to its NUL within the field.
std::string textField(const uint8_t* field, size_t length) {
    // Where the field has no NUL, find gives its end and the full length is taken: "ABC" and a NUL
    // in a 15-byte field gives 3 characters, 15 filled bytes give 15.
    const size_t n = static_cast<size_t>(std::find(field, field + length, 0) - field);
    return jsonString(std::string(reinterpret_cast<const char*>(field), n));
}

// The set is told by the address of its definition, so def must point into this same sets object;
// a copy with equal contents would get no named fields. The text begins with a comma because it is
// put straight after the "hex" member, and is empty for other sets.
std::string namedFields(const BoardSets& sets, const FileSetDef& def, const uint8_t* r) {
    if (&def == &sets.memberSet)
        return ",\"fields\":{\"userNumber\":" + std::to_string(get32le(r + memberUserNumberOffset)) +
               ",\"forumNumber\":" + std::to_string(get16le(r + memberForumNumberOffset)) + ",\"lastJoined\":" +
               std::to_string(static_cast<int32_t>(get32le(r + memberLastJoinedOffset))) + "}";
    // The reads reach byte 107 of the record, and r carries no length: dumpSet has matched the
    // file's record length to the definition's before it calls here. userLevel is printed as
    // signed, so the bytes FF FF show as -1.
    if (&def == &sets.usersSet)
        return ",\"fields\":{\"firstName\":" + textField(r + userFirstNameOffset, userNameLength) +
               ",\"lastName\":" + textField(r + userLastNameOffset, userNameLength) + ",\"userHandle\":" +
               textField(r + 32, 15) + ",\"userLevel\":" +
               std::to_string(static_cast<int16_t>(get16le(r + 102))) + ",\"sequenceNumber\":" +
               std::to_string(get32le(r + 104)) + "}";
    return "";
}

// Reads a whole number within low and high, both included. On failure it returns low, a value in
// range but not the dump's, so callers must look at why before they use the result. Only the first
// failure is written to why, which lets a caller read several fields and test once:
// "allowDuplicates":2 gives 0 and a text naming that field.
int64_t integer(const JsonValue* v, int64_t low, int64_t high, const char* name, std::string& why) {
    if (v == nullptr || v->kind != JsonValue::Kind::number || !v->integer || v->number < low || v->number > high) {
        if (why.empty()) why = std::string("\"") + name + "\" missing or out of range";
        return low;
    }
    return v->number;
}

// Adds one entry to each of the three lists of out, which must stay in step. The segmentList and
// indexName pointers are left unset, since the lists may still move as they grow;
// definitionFromHeader sets them. why must be empty on entry, as the result is read from it.
bool readIndex(const JsonValue& x, LoadedDefinition& out, std::string& why) {
    IndexDef d{};
    d.keyLength = static_cast<int16_t>(integer(x.get("keyLength"), 1, 64, "keyLength", why));
    d.keyType = static_cast<uint16_t>(integer(x.get("keyType"), 0, 255, "keyType", why));
    d.allowDuplicates = static_cast<uint16_t>(integer(x.get("allowDuplicates"), 0, 1, "allowDuplicates", why));
    d.skipNullKeys = static_cast<uint16_t>(integer(x.get("skipNullKeys"), 0, 1, "skipNullKeys", why));
    d.fillChar = static_cast<uint16_t>(integer(x.get("fillChar"), 0, 255, "fillChar", why));
    const JsonValue* name = x.get("name");
    const JsonValue* segments = x.get("segments");
    if (name == nullptr || name->kind != JsonValue::Kind::string || segments == nullptr ||
        segments->kind != JsonValue::Kind::array || segments->items.empty() || segments->items.size() > 5) {
        if (why.empty()) why = "an index without a name or with other than 1 to 5 segments";
        return false;
    }
    std::vector<SegmentDef> list;
    for (const JsonValue& g : segments->items)
        list.push_back({static_cast<int16_t>(integer(g.get("offset"), 0, 65535, "offset", why)),
                        static_cast<int16_t>(integer(g.get("length"), 1, 64, "length", why)),
                        static_cast<uint16_t>(integer(g.get("mode"), 0, 255, "mode", why))});
    d.segmentCount = static_cast<int16_t>(list.size());
    out.indexes.push_back(d);
    out.segments.push_back(list);
    out.indexNames.push_back(name->text);
    // A number refused above, in the index or in one of its segments, turns into a refusal only
    // here.
    return why.empty();
}

}  // namespace

// The set is read into memory and judged before the first byte goes to out, so a refused set
// leaves out untouched; only a failed write can leave part of a dump there.
bool dumpSet(const std::string& setPath, FILE* out, std::string& why) {
    const BoardSets sets;
    const FileSetDef* def = boardSetDefinition(sets, setBase(setPath));
    if (def == nullptr) {
        why = "no definition is known for " + setPath + " (the files hold no key segments): only USERS, MEMBER "
              "and DUMMYLOK can be dumped";
        return false;
    }
    std::vector<uint8_t> b;
    const std::string file = setBase(setPath) + ".DAT";
    if (!loadShared(file, b, why)) return false;
    FileHeader h;
    // A file shorter than a header is not decoded; the next test asks the size first and so
    // refuses it before looking at h.
    if (b.size() >= fileHeaderSize) decodeHeader(b.data(), h);
    if (b.size() < fileHeaderSize || h.formatMarker != formatMarkerValue || h.fileKind != fixedData ||
        h.recordLength != def->dataRecordLength) {
        why = file + " is not a fixed-length data file of " + std::to_string(def->dataRecordLength) + "-byte records";
        return false;
    }
    const uint64_t length = h.recordLength;
    const uint64_t first = firstSlotOf(h.recordLength);
    // logicalEnd is the offset of the last byte in use, so one more is the end of the slots. The
    // cast comes first so that the sum is worked in 64 bits.
    const uint64_t claimed = static_cast<uint64_t>(h.logicalEnd) + 1;
    // The dump holds every record a reader of the set can reach, or it is
    // not written: the end must be a slot's in the file, and the records up
    // to it as many as the header counts.
    const std::string mend = "; ixcheck tells what is wrong, ixrepair mends it";
    // claimed < first is tested first because the unsigned subtraction would wrap. If first were
    // 200 and length 100, a claimed of 500 would give 3 slots and 450 would be refused for its
    // remainder of 50. The last test keeps the slot reads below inside b; bytes after claimed are
    // allowed and not dumped.
    if (claimed < first || (claimed - first) % length != 0 || claimed > b.size()) {
        why = file + ": logicalEnd " + std::to_string(h.logicalEnd) +
              (claimed > b.size() ? " lies beyond the end of the file (" + std::to_string(b.size()) + " bytes)"
                                  : " does not end a slot of " + std::to_string(length) + " bytes after the first at " +
                                        std::to_string(first)) +
              ", so the dump would not hold every record" + mend;
        return false;
    }
    // A mark is a run that stopped, or one still changing the set: its
    // header may not cover what the files hold.
    if (h.updateFlag != 0 || indexMarked(*def, setBase(setPath))) {
        why = (h.updateFlag != 0 ? file : setBase(setPath) + ".IDX") +
              " is marked as being changed (updateFlag not 0): a run stopped or still at work, so the dump "
              "might not hold every record" + mend;
        return false;
    }
    const uint64_t end = claimed;
    const uint64_t slots = (end - first) / length;
    uint64_t active = 0;
    // A slot is deleted when its first byte is deletedMark, and each comparison adds 0 or 1. With
    // 5 slots of which 2 are deleted, active is 3, and entryCount must be 3 as well.
    for (uint64_t slot = 0; slot < slots; ++slot) active += b[first + slot * length] != deletedMark;
    if (active != h.entryCount) {
        why = file + ": entryCount is " + std::to_string(h.entryCount) + ", but " + std::to_string(active) +
              " slot(s) up to logicalEnd are active, so the dump would not hold every record" + mend;
        return false;
    }
    const std::vector<uint16_t> keyTypes = fileKeyTypes(*def, setBase(setPath));
    std::fputs(definitionJson(*def, upper(baseName(setBase(setPath))), h, slots, keyTypes).c_str(), out);
    // Deleted slots get no line but keep their number: if slot 1 of 3 is deleted, the lines say 0
    // and 2. The load puts records back at those numbers and makes the missing ones deleted slots
    // again.
    for (uint64_t slot = 0; slot < slots; ++slot) {
        const uint8_t* r = b.data() + first + slot * length;
        if (r[0] == deletedMark) continue;
        const std::string line = "{\"slot\":" + std::to_string(slot) + ",\"hex\":\"" + hexBytes(r, length) + "\"" +
                                 namedFields(sets, *def, r) + "}\n";
        std::fputs(line.c_str(), out);
    }
    // The results of fputs are not looked at one by one: ferror still tells of an earlier failed
    // write, and fflush brings out one that was waiting in the buffer.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        why = "the dump could not be written";
        return false;
    }
    return true;
}

// out must come in with empty lists, because the indexes are appended. This checks form and ranges
// only; whether segments fit the record and agree with the board's set is judged by
// checkDefinition in the load.
bool definitionFromHeader(const JsonValue& header, LoadedDefinition& out, std::string& why) {
    why.clear();
    if (integer(header.get("ixdump"), dumpFormat, dumpFormat, "ixdump", why) != dumpFormat) return false;
    out.def.dataRecordLength = static_cast<uint16_t>(integer(header.get("recordLength"), 1, 65535, "recordLength", why));
    out.def.dataExtension = static_cast<uint16_t>(integer(header.get("dataExtension"), 0, 65535, "dataExtension", why));
    out.def.indexExtension = static_cast<uint16_t>(integer(header.get("indexExtension"), 0, 65535, "indexExtension", why));
    out.serialNumber = static_cast<uint32_t>(integer(header.get("serialNumber"), 0, 0xFFFFFFFFll, "serialNumber", why));
    out.slots = static_cast<uint64_t>(integer(header.get("slots"), 0, 0xFFFFFFFFll, "slots", why));
    const JsonValue* indexes = header.get("indexes");
    // An empty list passes here, since a set such as DUMMYLOK may have no index; checkDefinition
    // decides which sets may.
    if (indexes == nullptr || indexes->kind != JsonValue::Kind::array || indexes->items.size() > 10) {
        if (why.empty()) why = "\"indexes\" missing or more than 10";
        return false;
    }
    for (const JsonValue& x : indexes->items)
        if (!readIndex(x, out, why)) return false;
    // A bad number in the header fields above did not stop the reading. With indexes present
    // readIndex has already refused on it; without any, this test does.
    if (!why.empty()) return false;
    // The lists are complete: only now may the definitions point into them.
    for (size_t i = 0; i < out.indexes.size(); ++i) {
        // The pointers lead into the lists of out itself, so out must outlive each use of its def,
        // and a copy of out would still point into the first one's lists.
        out.indexes[i].segmentList = out.segments[i].data();
        out.indexes[i].indexName = out.indexNames[i].c_str();
    }
    // setName is not set here: build fills it in before createFileSet, and afterwards reads the
    // data file's number from assignedFileNo.
    out.def.dataFileNo = -1;
    out.def.dataMode = modePermanent;
    out.def.indexMode = modePermanent;
    out.def.indexCount = static_cast<int16_t>(out.indexes.size());
    out.def.indexList = out.indexes.empty() ? nullptr : out.indexes.data();
    out.def.firstFieldName = "";
    out.def.lastFieldName = "";
    out.def.assignedFileNo = -1;
    return true;
}

// Judges one line by itself. That slots rise from line to line and stay below the header line's
// count is checked by readRecords.
bool recordFromLine(const JsonValue& line, uint16_t recordLength, uint64_t& slot, std::vector<uint8_t>& bytes,
                    std::string& why) {
    why.clear();
    slot = static_cast<uint64_t>(integer(line.get("slot"), 0, 0xFFFFFFFFll, "slot", why));
    const JsonValue* hex = line.get("hex");
    if (!why.empty()) return false;
    // The exact length matters beyond this line: readRecords joins the records end to end, and
    // storeRecords finds record i at i * length.
    if (hex == nullptr || hex->kind != JsonValue::Kind::string || !parseHexBytes(hex->text, bytes) ||
        bytes.size() != recordLength) {
        why = "\"hex\" is not " + std::to_string(recordLength) + " bytes in hex";
        return false;
    }
    // Stored as it is, such a record would read as a deleted slot. dumpSet skips these slots, so
    // none of its lines has one.
    if (bytes[0] == deletedMark) {
        why = "a record whose first byte is 0xFF, the mark of a deleted slot";
        return false;
    }
    return true;
}

}  // namespace ixcore
