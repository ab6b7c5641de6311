#include "files/DurableFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quillrank {

FileError::FileError(int error_number, const std::string& what, std::string path)
    : std::runtime_error(what + ": " + std::strerror(error_number)),
      error_number_(error_number),
      path_(std::move(path)) {}

namespace {

// A mapping the process's address space has no room for is out of memory
// (MemoryError in Python), not a fault of the file.
class OutOfAddressSpace : public std::bad_alloc {
public:
    explicit OutOfAddressSpace(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Must follow the failed call directly, as it reads errno, which a later call may overwrite.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw FileError(errno, what, path);
}

// Closes the descriptor when the scope ends, unless it was closed by hand.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // A close that fails can lose written data (NFS, quotas): it is an error.
    void close(const std::string& path) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            fail("cannot close", path);
        }
    }

private:
    int fd_;
};

// A save writes into a temporary file named after its target, the target's
// name followed by a random token of 16 hexadecimal digits and ".tmp", and
// holds an exclusive lock (flock) on it from its creation until it is renamed
// over the target. The kernel drops the lock when its holder dies, so a
// temporary file that can be locked is one a killed save left behind: a later
// save into the same target removes it.
constexpr std::size_t token_digits = 16;
constexpr char temporary_suffix[] = ".tmp";

std::size_t name_start(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string directory_of(const std::string& path) {
    const std::size_t start = name_start(path);
    if (start == 0) {
        return ".";
    }
    return start == 1 ? "/" : path.substr(0, start - 1);
}

std::string temporary_beside(const std::string& path) {
    std::random_device entropy;
    const std::uint64_t token = (std::uint64_t{entropy()} << 32) | entropy();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx%s", static_cast<unsigned long long>(token), temporary_suffix);
    return path + suffix;
}

bool is_temporary_of(const std::string& entry, const std::string& target_name) {
    const std::size_t suffix_size = sizeof temporary_suffix - 1;
    if (entry.size() != target_name.size() + 1 + token_digits + suffix_size ||
        entry.compare(0, target_name.size(), target_name) != 0 || entry[target_name.size()] != '.' ||
        entry.compare(entry.size() - suffix_size, suffix_size, temporary_suffix) != 0) {
        return false;
    }
    const auto token = entry.begin() + static_cast<std::ptrdiff_t>(target_name.size() + 1);
    return std::all_of(token, token + token_digits,
                       [](char digit) { return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'); });
}

// Whether `name` still names the open file `fd`: a removal between opening
// and locking it would leave the descriptor on a file no name reaches.
bool still_named(int fd, const std::string& name) {
    struct stat opened, named;
    return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 && S_ISREG(opened.st_mode) &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool lock_exclusively(int fd, int flags) {
    while (::flock(fd, LOCK_EX | flags) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// A file system without locks (flock fails on both sides) gets no cleaning:
// a leftover is removed only when the lock proves its writer gone.
void remove_if_abandoned(const std::string& candidate) {
    Descriptor file(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() >= 0 && lock_exclusively(file.get(), LOCK_NB) && still_named(file.get(), candidate)) {
        ::unlink(candidate.c_str());
    }
}

// Best effort: a leftover that cannot be listed or removed does not fail the
// save that came across it.
void remove_abandoned_temporaries(const std::string& path) {
    const std::string directory = directory_of(path);
    const std::string target_name = path.substr(name_start(path));
    std::vector<std::string> leftovers;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (is_temporary_of(entry->d_name, target_name)) {
                leftovers.push_back(directory + "/" + entry->d_name);
            }
        }
        ::closedir(listing);
    }
    for (const std::string& leftover : leftovers) {
        remove_if_abandoned(leftover);
    }
}

// Creates the locked temporary file of a save into `path` and names it in
// `temporary`. A later save may remove the file in the moment before it is
// locked, taking it for a leftover; another name is then tried.
int create_temporary_beside(const std::string& path, std::string& temporary) {
    for (;;) {
        temporary = temporary_beside(path);
        Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.get() < 0) {
            fail("cannot create a file beside", path);
        }
        if (!lock_exclusively(file.get(), 0) || still_named(file.get(), temporary)) {
            return file.release();
        }
    }
}

void write_all(int fd, ByteSpan head, ByteSpan body, const std::string& path) {
    const std::uint8_t* parts[] = {head.data, body.data};
    std::size_t left[] = {head.size, body.size};
    std::size_t part = 0;
    while (part < 2) {
        if (left[part] == 0) {
            ++part;
            continue;
        }
        iovec pieces[2];
        int piece_count = 0;
        for (std::size_t p = part; p < 2; ++p) {
            pieces[piece_count++] = {const_cast<std::uint8_t*>(parts[p]), left[p]};
        }
        const ssize_t written = ::writev(fd, pieces, piece_count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", path);
        }
        // writev may stop anywhere, so the count is used up across both parts: with a head of 64
        // bytes and a body of 1000, a return of 100 finishes the head and leaves 964 of the body.
        auto done = static_cast<std::size_t>(written);
        for (std::size_t p = part; p < 2 && done > 0; ++p) {
            const std::size_t used = std::min(done, left[p]);
            parts[p] += used;
            left[p] -= used;
            done -= used;
        }
    }
}

void sync_directory(const std::string& path) {
    Descriptor directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        fail("cannot open the directory of", path);
    }
    if (::fsync(directory.get()) != 0) {
        fail("cannot flush the directory of", path);
    }
    directory.close(path);
}

}  // namespace

void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& head,
                           const std::vector<std::uint8_t>& body) {
    write_file_atomically(path, ByteSpan{head.data(), head.size()}, ByteSpan{body.data(), body.size()});
}

void write_file_atomically(const std::string& path, ByteSpan head, ByteSpan body) {
    // First, so that a leftover's space is free for the new file.
    remove_abandoned_temporaries(path);
    std::string temporary;
    // Holds the lock until the rename is done: the file is written and closed
    // through a copy of the descriptor, whose close releases no lock.
    Descriptor locked(create_temporary_beside(path, temporary));
    try {
        Descriptor file(::fcntl(locked.get(), F_DUPFD_CLOEXEC, 0));
        if (file.get() < 0) {
            fail("cannot create a file beside", path);
        }
        write_all(file.get(), head, body, path);
        if (::fsync(file.get()) != 0) {
            fail("cannot flush", path);
        }
        file.close(path);
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            fail("cannot replace", path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    sync_directory(path);
}

namespace {

// An open regular file and its size.
std::size_t open_regular(Descriptor& file, const std::string& path) {
    if (file.get() < 0) {
        fail("cannot open", path);
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        fail("cannot inspect", path);
    }
    if (!S_ISREG(status.st_mode)) {
        // fstat succeeded and so reported no error; errno is set by hand for fail to read.
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        fail("not a regular file", path);
    }
    return static_cast<std::size_t>(status.st_size);
}

}  // namespace

MappedBytes::MappedBytes(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::size_t size = open_regular(file, path);
    if (size == 0) {
        return;  // nothing to map; the reader refuses an empty file
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED && errno == ENOMEM) {
        throw OutOfAddressSpace("no address space left to map " + path);
    }
    if (mapped == MAP_FAILED) {
        fail("cannot map", path);
    }
    data_ = static_cast<const std::uint8_t*>(mapped);
    size_ = size;
}

MappedBytes::~MappedBytes() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::uint8_t> bytes(open_regular(file, path));
    std::size_t done = 0;
    // read may return fewer bytes than asked, so it is repeated up to the size seen at opening;
    // bytes added to the file later are left out.
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", path);
        }
        if (got == 0) {
            break;  // the file shrank while being read: the reader sees a short file
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace quillrank
