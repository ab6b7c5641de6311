#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillrank {

// A failed operating system call on a path; the binding raises it as the
// OSError subclass that its errno selects (FileNotFoundError, ...).
class FileError : public std::runtime_error {
public:
    FileError(int error_number, const std::string& what, std::string path);
    int error_number() const { return error_number_; }
    const std::string& path() const { return path_; }

private:
    int error_number_;
    std::string path_;
};

// Replaces the file at `path` with `head` followed by `body`, durably: the
// bytes go to a new file in the same directory, which is flushed to disk,
// renamed over the target and followed by a flush of the directory. A crash
// or a failure at any point leaves the old file or the new one, never a mix;
// on failure the new file is removed. A new file that a killed process left
// behind (named after the target, with a random token and ".tmp") is removed
// by the next save into the same target.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& head,
                           const std::vector<std::uint8_t>& body);
struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};
void write_file_atomically(const std::string& path, ByteSpan head, ByteSpan body);

// A regular file mapped read-only into memory, for as long as the object
// lives. Replacing the file by a rename (as write_file_atomically does)
// leaves the mapped bytes as they were; truncating it in place would not.
class MappedBytes {
public:
    explicit MappedBytes(const std::string& path);
    ~MappedBytes();
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    // Aligned to a page; null for an empty file.
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The whole content of a regular file.
std::vector<std::uint8_t> read_whole_file(const std::string& path);

}  // namespace quillrank
