/*
 * Builds and parses the container of a compact model file. On the writing side, sections are
 * appended one at a time to a single growing buffer, each opened, filled and closed before the
 * next, and the header and table are computed last, once offsets, lengths and contents are
 * settled. On the reading side, construction checks the header, the table and the placement of the
 * sections, after which a shared cursor hands sections out strictly in table order. Checksums of
 * section contents are a separate call, and a final call confirms that nothing was left untaken.
 */
#include "files/CompactLayout.h"

#include "files/Checksum.h"

#include <algorithm>
#include <limits>

namespace quillrank {

namespace {

// Copied bytewise, so `at` needs no alignment; the header's static_assert guarantees that host
// order is already the file's order.
void put_u32(std::uint8_t* at, std::uint32_t value) {
    std::memcpy(at, &value, sizeof value);
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
    std::memcpy(at, &value, sizeof value);
}

std::uint32_t get_u32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint64_t get_u64(const std::uint8_t* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Rounds up to the next multiple of 8: 13 gives 20 / 8 * 8 = 16, while 16 stays 16 and 0 stays 0.
std::uint64_t padded(std::uint64_t length) {
    return (length + layout::alignment - 1) / layout::alignment * layout::alignment;
}

bool all_zero(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

using namespace layout;

// Takes the lowest byte first, the order in which layout::tag packs the characters. Bytes outside
// printable ASCII become '?', so a damaged tag cannot put control characters into an error
// message.
std::string layout::tag_name(std::uint32_t tag) {
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((tag >> shift) & 0xFFu);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return "'" + name + "'";
}

// Only grows, never shrinks. Just the first body_size_ bytes are carried over, and an open section
// lies beyond them, so calling this between opening and closing a section would lose its bytes and
// leave its pointer dangling.
void SectionWriter::reserve(std::size_t bytes) {
    if (bytes <= body_capacity_) {
        return;
    }
    // Without an initializer the array stays unwritten, so room that is reserved but unused is not
    // touched here.
    std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[bytes]);
    if (body_size_ > 0) {
        std::memcpy(larger.get(), body_.get(), body_size_);
    }
    body_ = std::move(larger);
    body_capacity_ = bytes;
}

std::uint8_t* SectionWriter::begin_section(std::uint32_t tag, std::uint32_t element_size, std::size_t max_length) {
    // The padding of the section follows it.
    const std::size_t needed = body_size_ + max_length + layout::alignment;
    // At least doubling keeps repeated appends from copying the body each time: with 96 of 128
    // bytes used, a 40-byte section needs 96 + 40 + 8 = 144, and the capacity becomes 256.
    if (needed > body_capacity_) {
        reserve(std::max(needed, 2 * body_capacity_));
    }
    // The length stays 0 and body_size_ does not move until end_section, so a second section
    // opened before then would start at the same offset.
    entries_.push_back({tag, element_size, body_size_, 0});
    return body_.get() + body_size_;
}

// Derives the length from the pointer, so `end` must point into the current body, within the room
// that was asked for. A section at offset 16 that ends at 21 has length 5; bytes 21 to 23 are
// zeroed and the next section starts at 24.
void SectionWriter::end_section(const std::uint8_t* end) {
    Entry& entry = entries_.back();
    entry.length = static_cast<std::uint64_t>(end - body_.get()) - entry.offset;
    const std::size_t padded_end = padded(entry.offset + entry.length);
    // The buffer starts out uninitialized, and the reader rejects padding that is not zero.
    std::memset(body_.get() + entry.offset + entry.length, 0, padded_end - entry.offset - entry.length);
    body_size_ = padded_end;
}

void SectionWriter::add_offsets(std::uint32_t tag, const std::vector<std::uint64_t>& offsets) {
    // Since offsets never decrease, checking the last one covers them all. An empty list has no
    // last element and is written as an empty section of 8-byte elements, which
    // SectionReader::offsets accepts as well.
    if (offsets.empty() || offsets.back() > std::numeric_limits<std::uint32_t>::max()) {
        add(tag, offsets);
        return;
    }
    std::uint8_t* out = begin_section(tag, 4, offsets.size() * 4);
    for (std::uint64_t offset : offsets) {
        put_u32(out, static_cast<std::uint32_t>(offset));
        out += 4;
    }
    end_section(out);
}

// Closes the section with its values still unset. They must be filled in through narrow_offsets
// before head() runs, because head() computes the checksum of these bytes. An index is returned
// rather than a pointer because later sections may move the body.
std::size_t SectionWriter::add_narrow_offsets_later(std::uint32_t tag, std::size_t count) {
    std::uint8_t* room = begin_section(tag, 4, count * 4);
    end_section(room + count * 4);
    return entries_.size() - 1;
}

std::vector<std::uint8_t> SectionWriter::head(std::uint32_t class_id) const {
    const std::size_t table_size = entries_.size() * layout::table_entry_size;
    // Body offsets become file offsets by adding this: three sections give 64 + 3 * 32 = 160, so
    // body offset 16 is written as 176. It is always a multiple of 8, which keeps the sections
    // aligned.
    const std::uint64_t body_start = layout::header_size + table_size;
    // Zero-filled, so the reserved bytes that are never written below hold the zeros the reader
    // demands.
    std::vector<std::uint8_t> head(body_start, 0);
    std::uint8_t* table = head.data() + layout::header_size;
    for (const Entry& entry : entries_) {
        put_u32(table, entry.tag);
        put_u32(table + entry_element_size_at, entry.element_size);
        put_u64(table + entry_offset_at, body_start + entry.offset);
        put_u64(table + entry_length_at, entry.length);
        put_u32(table + entry_checksum_at, crc32c(body_.get() + entry.offset, entry.length));
        table += layout::table_entry_size;
    }
    std::memcpy(head.data(), layout::magic, sizeof layout::magic);
    put_u32(head.data() + version_at, layout::format_version);
    put_u32(head.data() + byte_order_at, layout::byte_order_mark);
    put_u32(head.data() + class_at, class_id);
    put_u32(head.data() + section_count_at, static_cast<std::uint32_t>(entries_.size()));
    put_u64(head.data() + file_size_at, body_start + body_size_);
    put_u32(head.data() + table_checksum_at, crc32c(head.data() + layout::header_size, table_size));
    // Must come last: it covers the first 60 bytes, the table checksum among them.
    put_u32(head.data() + header_checksum_at, crc32c(head.data(), header_checksum_at));
    return head;
}

// The checks build on each other: each establishes the bounds that later reads rely on, so their
// order matters.
SectionReader::SectionReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    if (size < layout::header_size) {
        throw FormatError("the file holds " + std::to_string(size) + " bytes, fewer than the " +
                          std::to_string(layout::header_size) + "-byte header");
    }
    if (std::memcmp(data, layout::magic, sizeof layout::magic) != 0) {
        throw FormatError("not a quillrank model file (the magic bytes are wrong)");
    }
    // Tested before the header checksum, so that a file of another version is reported as such and
    // not as damaged.
    const std::uint32_t version = get_u32(data + version_at);
    if (version != layout::format_version) {
        throw FormatError("the file has format version " + std::to_string(version) + ", " +
                          (version > layout::format_version ? "newer" : "older") + " than version " +
                          std::to_string(layout::format_version) + ", the only one this quillrank reads");
    }
    if (crc32c(data, header_checksum_at) != get_u32(data + header_checksum_at)) {
        throw FormatError("the header's checksum does not match: the header is damaged");
    }
    if (get_u32(data + byte_order_at) != layout::byte_order_mark) {
        throw FormatError("the byte order mark is wrong (the file is not little-endian)");
    }
    // The reserved bytes are 36 to 59, between the two checksums.
    if (!all_zero(data + table_checksum_at + 4, header_checksum_at - table_checksum_at - 4)) {
        throw FormatError("reserved header bytes are not zero");
    }
    const std::uint64_t declared_size = get_u64(data + file_size_at);
    if (declared_size != size) {
        throw FormatError("the header declares " + std::to_string(declared_size) + " bytes but the file holds " +
                          std::to_string(size) + " (truncated or extended)");
    }
    class_id_ = get_u32(data + class_at);
    const std::uint64_t count = get_u32(data + section_count_at);
    // Bounds the count before the table is read or memory reserved for it: a 160-byte file has
    // room for (160 - 64) / 32 = 3 entries.
    if (count > (size - layout::header_size) / layout::table_entry_size) {
        throw FormatError("the header declares " + std::to_string(count) + " sections, more than the file can hold");
    }
    const std::uint8_t* table = data + layout::header_size;
    if (crc32c(table, count * layout::table_entry_size) != get_u32(data + table_checksum_at)) {
        throw FormatError("the section table's checksum does not match: the table is damaged");
    }
    entries_.reserve(count);
    // Each section must start exactly where the padding of the previous one ends, which rules out
    // gaps and overlaps and keeps every start a multiple of 8.
    std::uint64_t expected_offset = layout::header_size + count * layout::table_entry_size;
    for (std::uint64_t index = 0; index < count; ++index, table += layout::table_entry_size) {
        const Entry entry{get_u32(table), get_u32(table + entry_element_size_at), get_u64(table + entry_offset_at), get_u64(table + entry_length_at),
                          get_u32(table + entry_checksum_at)};
        const std::string what = "section " + std::to_string(index) + " (" + layout::tag_name(entry.tag) + ")";
        // Also keeps zero out of the remainder below and of the later divisions by element size.
        if (entry.element_size != 1 && entry.element_size != 4 && entry.element_size != 8) {
            throw FormatError(what + " has elements of " + std::to_string(entry.element_size) +
                              " bytes; only 1, 4 and 8 exist");
        }
        if (get_u32(table + entry_reserved_at) != 0) {
            throw FormatError(what + ": reserved bytes are not zero");
        }
        if (entry.offset != expected_offset) {
            throw FormatError(what + " starts at byte " + std::to_string(entry.offset) + ", not at " +
                              std::to_string(expected_offset) + " where the previous part ends");
        }
        // The offset equals expected_offset, already known not to exceed the size, so the
        // subtraction cannot wrap; adding a huge length to the offset could.
        if (entry.length > size - entry.offset) {
            throw FormatError(what + " claims " + std::to_string(entry.length) + " bytes from byte " +
                              std::to_string(entry.offset) + ", beyond the end of the " + std::to_string(size) +
                              "-byte file");
        }
        if (entry.length % entry.element_size != 0) {
            throw FormatError(what + " is " + std::to_string(entry.length) + " bytes long, not a whole number of " +
                              std::to_string(entry.element_size) + "-byte elements");
        }
        const std::uint64_t end = entry.offset + entry.length;
        expected_offset = padded(end);
        // The size test comes first, so that the zero test stays inside the data. A 13-byte
        // section at 160 ends at 173, and bytes 173 to 175 must be zero.
        if (expected_offset > size || !all_zero(data + end, expected_offset - end)) {
            throw FormatError(what + " is not followed by zero padding to a multiple of 8 bytes");
        }
        entries_.push_back(entry);
    }
    if (expected_offset != size) {
        throw FormatError("the file holds " + std::to_string(size - expected_offset) +
                          " bytes after its last section");
    }
}

// Reads the contents of every section, which construction does not do apart from the padding. It
// leaves the cursor alone, so it can run at any point.
void SectionReader::verify_checksums() const {
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const Entry& entry = entries_[index];
        if (crc32c(data_ + entry.offset, entry.length) != entry.checksum) {
            throw FormatError("section " + std::to_string(index) + " (" + layout::tag_name(entry.tag) +
                              ") does not match its checksum: the file is damaged");
        }
    }
}

const SectionReader::Entry& SectionReader::next(std::uint32_t tag, std::uint32_t element_size) {
    return next_of_sizes(tag, element_size, element_size);
}

// Equal sizes mean that just one width is accepted. On a mismatch it throws before the cursor
// moves; the returned reference stays valid with the reader, whose entries do not change after
// construction.
const SectionReader::Entry& SectionReader::next_of_sizes(std::uint32_t tag, std::uint32_t first_size,
                                                         std::uint32_t second_size) {
    if (taken_ == entries_.size()) {
        throw FormatError("the file ends before section " + layout::tag_name(tag));
    }
    const Entry& entry = entries_[taken_];
    if (entry.tag != tag || (entry.element_size != first_size && entry.element_size != second_size)) {
        const std::string sizes = first_size == second_size
                                      ? std::to_string(first_size)
                                      : std::to_string(first_size) + "- or " + std::to_string(second_size);
        throw FormatError("section " + std::to_string(taken_) + " is " + layout::tag_name(entry.tag) + " of " +
                          std::to_string(entry.element_size) + "-byte elements where " + layout::tag_name(tag) +
                          " of " + sizes + "-byte elements belongs");
    }
    ++taken_;
    return entry;
}

// The result points into the reader's data and copies nothing, so that data must outlive it.
Offsets SectionReader::offsets(std::uint32_t tag) {
    const Entry& entry = next_of_sizes(tag, 4, 8);
    return {data_ + entry.offset, static_cast<std::size_t>(entry.length / entry.element_size), entry.element_size};
}

std::vector<std::uint64_t> SectionReader::take_offsets(std::uint32_t tag) {
    const Offsets view = offsets(tag);
    std::vector<std::uint64_t> values(view.count);
    // 8-byte elements already have the layout of the result and are copied in one go; 4-byte ones
    // are widened one by one.
    if (view.width == 8) {
        if (view.count > 0) {
            std::memcpy(values.data(), view.bytes, view.count * 8);
        }
    } else {
        for (std::size_t i = 0; i < view.count; ++i) {
            values[i] = view[i];
        }
    }
    return values;
}

// The cursor never passes the number of entries, so the difference in the message cannot wrap.
void SectionReader::finish() const {
    if (taken_ != entries_.size()) {
        throw FormatError("the file holds " + std::to_string(entries_.size() - taken_) +
                          " sections more than its class reads");
    }
}

}  // namespace quillrank
