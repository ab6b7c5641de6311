#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillrank {

// A compact model file that cannot be read: damaged, truncated, hostile, or
// of another format version. The message names what is wrong.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& what) : std::runtime_error("quillrank model file: " + what) {}
};

// The byte layout of compact model files (docs/file-format.md): a 64-byte
// header, a table of sections, then the sections, each an array of
// little-endian elements of 1, 4 or 8 bytes, starting at a multiple of 8.
namespace layout {

constexpr char magic[8] = {'Q', 'R', 'N', 'K', 'M', 'O', 'D', 'L'};
// The one version read and written: no version before it was released.
constexpr std::uint32_t format_version = 3;
constexpr std::uint32_t byte_order_mark = 0x01020304u;
constexpr std::size_t header_size = 64;
constexpr std::size_t table_entry_size = 32;
constexpr std::size_t alignment = 8;

// Header fields, by byte offset.
constexpr std::size_t version_at = 8;
constexpr std::size_t byte_order_at = 12;
constexpr std::size_t class_at = 16;
constexpr std::size_t section_count_at = 20;
constexpr std::size_t file_size_at = 24;
constexpr std::size_t table_checksum_at = 32;
constexpr std::size_t header_checksum_at = 60;
// Fields of a section table entry, by byte offset within it.
constexpr std::size_t entry_element_size_at = 4;
constexpr std::size_t entry_offset_at = 8;
constexpr std::size_t entry_length_at = 16;
constexpr std::size_t entry_checksum_at = 24;
constexpr std::size_t entry_reserved_at = 28;

// A section's name: four ASCII characters, the first stored first.
constexpr std::uint32_t tag(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) | std::uint32_t(std::uint8_t(name[1])) << 8 |
           std::uint32_t(std::uint8_t(name[2])) << 16 | std::uint32_t(std::uint8_t(name[3])) << 24;
}
std::string tag_name(std::uint32_t tag);

}  // namespace layout

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "compact model files are little-endian; a big-endian host needs byte swapping here");

template <class T>
constexpr bool is_element = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                            std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double>;

// Collects the sections of one file in order, then lays out header and
// section table in front of them.
class SectionWriter {
public:
    template <class T>
    void add(std::uint32_t tag, const T* values, std::size_t count) {
        static_assert(is_element<T>);
        std::uint8_t* out = begin_section(tag, sizeof(T), count * sizeof(T));
        if (count > 0) {
            std::memcpy(out, values, count * sizeof(T));
        }
        end_section(out + count * sizeof(T));
    }
    template <class T>
    void add(std::uint32_t tag, const std::vector<T>& values) {
        add(tag, values.data(), values.size());
    }
    // Offsets that never decrease, in 4-byte elements when the last fits.
    void add_offsets(std::uint32_t tag, const std::vector<std::uint64_t>& offsets);
    // A section of `count` 4-byte offsets whose values are known only once
    // the sections after it are written; returns the number by which
    // narrow_offsets finds them.
    std::size_t add_narrow_offsets_later(std::uint32_t tag, std::size_t count);
    // The room of such a section, valid until the next section begins (the
    // body may then move).
    std::uint8_t* narrow_offsets(std::size_t section) { return body_.get() + entries_[section].offset; }
    // A section of bytes written in place: the returned pointer has room for
    // `max_length` bytes, of which end_bytes(end) keeps those before `end`.
    // Variable-length numbers are thus written once, straight into the file.
    std::uint8_t* begin_bytes(std::uint32_t tag, std::size_t max_length) { return begin_section(tag, 1, max_length); }
    void end_bytes(const std::uint8_t* end) { end_section(end); }
    // Room for sections of `bytes` bytes in all, so that the body is not
    // copied as it grows; memory reserved and never written costs no pages.
    void reserve(std::size_t bytes);

    // Header and section table for a file of class `class_id`; the file is
    // head() followed by the body, which ends padded like every section.
    std::vector<std::uint8_t> head(std::uint32_t class_id) const;
    const std::uint8_t* body() const { return body_.get(); }
    std::size_t body_size() const { return body_size_; }

private:
    struct Entry {
        std::uint32_t tag;
        std::uint32_t element_size;
        std::uint64_t offset;  // within the body
        std::uint64_t length;
    };
    // Opens a section with room for `max_length` bytes, returned.
    std::uint8_t* begin_section(std::uint32_t tag, std::uint32_t element_size, std::size_t max_length);
    // Closes the open section at `end` and pads it.
    void end_section(const std::uint8_t* end);

    std::vector<Entry> entries_;
    // Not a vector: a vector would write every byte of its room before the
    // sections do.
    std::unique_ptr<std::uint8_t[]> body_;
    std::size_t body_size_ = 0;
    std::size_t body_capacity_ = 0;
};

// A section of offsets read in place, in the 4- or 8-byte elements its
// writer chose.
struct Offsets {
    const std::uint8_t* bytes = nullptr;
    std::size_t count = 0;
    std::uint32_t width = 8;

    std::size_t size() const { return count; }
    std::uint64_t operator[](std::size_t index) const {
        if (width == 4) {
            std::uint32_t value;
            std::memcpy(&value, bytes + 4 * index, sizeof value);
            return value;
        }
        std::uint64_t value;
        std::memcpy(&value, bytes + 8 * index, sizeof value);
        return value;
    }
};

// A file's header and section table, checked against the file's size before
// anything else is read: every offset, length and count that the reader
// uses afterwards lies inside the bytes given. Sections are then taken in
// the order of the table, each by its expected tag and element size.
class SectionReader {
public:
    // Checks the header and the table (their checksums included); keeps a
    // view of `data`, which must outlive the reader.
    SectionReader(const std::uint8_t* data, std::size_t size);

    std::uint32_t class_id() const { return class_id_; }
    std::size_t size() const { return size_; }
    // Verifies the checksum of every section.
    void verify_checksums() const;

    // The next section, which must carry `tag` and elements of type T.
    template <class T>
    std::vector<T> take(std::uint32_t tag) {
        static_assert(is_element<T>);
        const Entry& entry = next(tag, sizeof(T));
        std::vector<T> values(entry.length / sizeof(T));
        if (!values.empty()) {
            std::memcpy(values.data(), data_ + entry.offset, entry.length);
        }
        return values;
    }
    // The next section read in place: the data given to the reader must be
    // aligned to 8 bytes (a mapped file is).
    template <class T>
    std::pair<const T*, std::size_t> view(std::uint32_t tag) {
        static_assert(is_element<T>);
        const Entry& entry = next(tag, sizeof(T));
        return {reinterpret_cast<const T*>(data_ + entry.offset), entry.length / sizeof(T)};
    }
    // The next section, of offsets in elements of 4 or 8 bytes.
    Offsets offsets(std::uint32_t tag);
    std::vector<std::uint64_t> take_offsets(std::uint32_t tag);
    // Whether a section is left and the next carries `tag`.
    bool next_is(std::uint32_t tag) const { return taken_ < entries_.size() && entries_[taken_].tag == tag; }
    // Fails unless every section was taken.
    void finish() const;

private:
    struct Entry {
        std::uint32_t tag;
        std::uint32_t element_size;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint32_t checksum;
    };
    const Entry& next(std::uint32_t tag, std::uint32_t element_size);
    const Entry& next_of_sizes(std::uint32_t tag, std::uint32_t first_size, std::uint32_t second_size);

    const std::uint8_t* data_;
    std::size_t size_;
    std::uint32_t class_id_ = 0;
    std::vector<Entry> entries_;
    std::size_t taken_ = 0;
};

}  // namespace quillrank
