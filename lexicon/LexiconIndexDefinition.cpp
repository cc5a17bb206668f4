/*
 * Turns one definition, a header with flag, key and payload length followed by word entries, into
 * bytes and back. Reading starts with decodeHeader, which loads the bytes into the TulmFile and
 * sets the limit at which the entry loops stop; the other readers then share that file's cursor.
 * In writing, encodeHeader leaves the length at zero, entries follow, and encodePayloadLength
 * fills it in. For an addition, scan notes where each raw entry lies and encodeAddition copies
 * those bytes around the change instead of encoding them again.
 */
#include "lexicon/LexiconIndexDefinition.h"

#include <algorithm>
#include <limits>

namespace quorvel::tulmex {

namespace {

// Skips the rest of a word entry, after its word.
void skipEntryAfterWord(TulmFile& file) {
    file.readInt4();
    const uint32_t count = file.readUIntCompact();
    // Entries store no byte length and steps vary in size, so the next word is reached only by
    // reading past each compound.
    for (uint32_t i = 0; i < count; ++i) {
        file.readInt4();
        file.skipSIntCompact();
    }
}

// Walks the compounds of a word entry, rebuilding each identifier from its
// step, until the one with `prefix`.
uint32_t findCompound(TulmFile& file, uint32_t simpleIdent, uint32_t prefix) {
    const uint32_t count = file.readUIntCompact();
    uint32_t ident = simpleIdent;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t identA = file.readInt4();
        // Steps count from the compound before, so those of compounds that do not match must be
        // added too.
        ident += static_cast<uint32_t>(file.readSIntCompact());
        if (identA == prefix) return ident;
    }
    return 0;
}

void encodeCompound(TulmFile& file, const LexiconIndexDefinition::CompoundEntry& compound, uint32_t previous) {
    file.writeInt4(compound.identifiant_a);
    // The unsigned difference wraps and is stored signed: from 10 to 7 it is -3, which readers add
    // back modulo 2^32.
    file.writeSIntCompact(static_cast<int32_t>(compound.identifiant - previous));
}

uint32_t cappedCapacity(uint64_t bytes) {
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

LexiconIndexDefinition::Fault LexiconIndexDefinition::decodeHeader(TulmFile& file, TulmFile::Bytes definition,
                                                                   uint32_t key) {
    file.decode(definition);
    if (file.readInt1() != FLAG_DEFINITION) return Fault::Flag;
    if (file.readInt3() != key) return Fault::Key;
    file.setReadLimit(file.readInt3());
    return Fault::None;
}

// Returns 0 when the word, or its compound with that prefix, is absent. Prefix 0 asks for the
// simple word.
uint32_t LexiconIndexDefinition::findIdentifiant(TulmFile& file, const std::string& word, uint32_t prefix) {
    while (!file.endOfReadBuffer()) {
        if (!file.readStringMatches(word)) {
            skipEntryAfterWord(file);
            continue;
        }
        const uint32_t simpleIdent = file.readInt4();
        return prefix == 0 ? simpleIdent : findCompound(file, simpleIdent, prefix);
    }
    return 0;
}

LexiconIndexDefinition::WordEntry LexiconIndexDefinition::decodeEntry(TulmFile& file) {
    WordEntry entry;
    entry.word = file.readString();
    entry.identifiant = file.readInt4();
    const uint32_t count = file.readUIntCompact();
    uint32_t ident = entry.identifiant;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t identA = file.readInt4();
        ident += static_cast<uint32_t>(file.readSIntCompact());
        entry.compounds.push_back({identA, ident});
    }
    return entry;
}

void LexiconIndexDefinition::encodeHeader(TulmFile& file, uint32_t key) {
    file.writeInt1(FLAG_DEFINITION);
    file.writeInt3(key);
    file.writeInt3(0);
}

void LexiconIndexDefinition::encodeEntry(TulmFile& file, const WordEntry& entry) {
    file.writeString(entry.word);
    file.writeInt4(entry.identifiant);
    file.writeUIntCompact(static_cast<uint32_t>(entry.compounds.size()));
    uint32_t previous = entry.identifiant;
    for (const CompoundEntry& compound : entry.compounds) {
        encodeCompound(file, compound, previous);
        previous = compound.identifiant;
    }
}

void LexiconIndexDefinition::encodePayloadLength(TulmFile& file) {
    file.overwriteInt3(file.getWriteBufferLength() - HEADER_SIZE, PAYLOAD_LENGTH_OFFSET);
}

// Returns false at the first word too long or number not in shortest form; found is then
// incomplete and must not reach encodeAddition. Entries are appended, so found has to arrive with
// none.
bool LexiconIndexDefinition::scan(TulmFile& file, const std::string& word, Scan& found) {
    found.match = SIZE_MAX;
    while (!file.endOfReadBuffer()) {
        const uint32_t start = file.readBufferOffset();
        // The read comes first in the condition because it must advance the cursor for each entry;
        // the second test keeps the first of duplicate words.
        const bool same = file.readStringMatches(word) && found.match == SIZE_MAX;
        if (file.readBufferOffset() - start > 255) return false;  // a word of 255 bytes cannot be written
        const uint32_t identifiant = file.readInt4();
        const uint32_t countOffset = file.readBufferOffset();
        uint32_t count = 0;
        if (!file.readUIntCompactShortest(count)) return false;
        const uint32_t compoundsOffset = file.readBufferOffset();
        uint32_t last = identifiant;
        for (uint32_t i = 0; i < count; ++i) {
            file.readInt4();
            int32_t step = 0;
            if (!file.readSIntCompactShortest(step)) return false;
            last += static_cast<uint32_t>(step);
        }
        if (same) {
            found.match = found.entries.size();
            found.matched = {identifiant, count, countOffset, compoundsOffset, last};
        }
        found.entries.push_back({start, file.readBufferOffset() - start});
    }
    if (found.match == SIZE_MAX) found.match = found.entries.size();
    return true;
}

// Writes entries in reverse: from A, B, C a new word D gives D, C, B, A, while a compound added to
// B gives C, B, A with B extended. Offsets in found index into definition, so it must be the bytes
// scan read. The payload length stays zero until the caller runs encodePayloadLength.
void LexiconIndexDefinition::encodeAddition(TulmFile& file, TulmFile::Bytes definition, uint32_t key,
                                            const Scan& found, const WordEntry& entry) {
    const bool known = found.match < found.entries.size();
    uint64_t capacity = HEADER_SIZE + MAX_WORD_ENTRY + MAX_COMPOUND_ENTRY * entry.compounds.size();
    for (const RawEntry& raw : found.entries) capacity += raw.length;
    file.createWriteBuffer(cappedCapacity(capacity));
    encodeHeader(file, key);
    if (!known) encodeEntry(file, entry);
    const RawMatch& matched = found.matched;
    for (size_t k = found.entries.size(); k-- > 0;) {
        const RawEntry& raw = found.entries[k];
        if (k != found.match) {
            file.writeBytes(definition.subspan(raw.offset, raw.length));
            continue;
        }
        file.writeBytes(definition.subspan(raw.offset, matched.countOffset - raw.offset));
        file.writeUIntCompact(matched.count + 1);
        file.writeBytes(definition.subspan(matched.compoundsOffset, raw.offset + raw.length - matched.compoundsOffset));
        // Only the last compound is taken as new; its step counts from the last stored identifier,
        // or from the word's own if it had no compounds.
        encodeCompound(file, entry.compounds.back(), matched.lastIdentifier);
    }
}

}  // namespace quorvel::tulmex
