/*
 * Computes SHA-256 digests of files and keeps them in one process-wide least-recently-used cache
 * keyed by path, size and modification time. The path-only lookup opens the file, takes size and
 * time from the open descriptor, asks the cache and, on a miss, reads the bytes through that same
 * descriptor before storing the digest. The lookup that is handed size and time asks the cache
 * before it opens anything. The cache's mutex is not held while a file is read, so two threads
 * that miss on one key together both hash it, and the later store merely refreshes the entry.
 */
#include "app/media/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/base/errors.h"

namespace app::hashing {

namespace {

struct Key {
    std::string path;
    std::int64_t size;
    std::int64_t mtime_ns;
    bool operator==(const Key& o) const { return size == o.size && mtime_ns == o.mtime_ns && path == o.path; }
};

struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::size_t h = std::hash<std::string>()(k.path);
        // Mixing in shifted copies of h makes the order of the fields count; a plain XOR would
        // give the same hash with size and mtime_ns swapped.
        h ^= std::hash<std::int64_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>()(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// Least recently used first; the map points into the list.
class Cache {
public:
    bool get(const Key& key, std::string& digest) {
        std::lock_guard g(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        // splice relinks the node at the back without copying it, so the iterators held in index_
        // stay valid.
        order_.splice(order_.end(), order_, it->second);
        digest = it->second->second;
        return true;
    }

    void put(const Key& key, const std::string& digest) {
        std::lock_guard g(mutex_);
        // Another thread may have stored this key since the caller's failed get. A second list
        // node for it would have no map entry of its own.
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        order_.emplace_back(key, digest);
        index_.emplace(key, std::prev(order_.end()));
        while (order_.size() > CACHE_CAPACITY) {
            // The map entry goes first, because its key is read from the node that pop_front
            // destroys.
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::list<std::pair<Key, std::string>> order_;
    std::unordered_map<Key, std::list<std::pair<Key, std::string>>::iterator, KeyHash> index_;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Closes the descriptor on each way out of the scope, also when hashing throws.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

int open_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path, errno);
    return fd;
}

std::string hash_fd(int fd, const std::string& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 初始化失败");
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered bytes, so the digest has missed
            // nothing and the read is repeated.
            if (errno == EINTR) continue;
            throw_errno(path, errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return to_hex(digest, size);
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: byte 0x3a gives 3 from the shift and a from the mask.
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 15]);
    }
    return out;
}


namespace {

// The digest of the open file `fd` at the version `key`, from the cache when it holds it.
std::string cached_digest(const Key& key, int fd) {
    std::string digest;
    if (cache().get(key, digest)) return digest;
    // Hashed outside the cache's lock: other files are hashed in parallel.
    digest = hash_fd(fd, key.path);
    cache().put(key, digest);
    return digest;
}

}  // namespace

std::string _digest(const std::string& path, std::int64_t size, std::int64_t mtime_ns) {
    const Key key{path, size, mtime_ns};
    std::string digest;
    // A hit needs no descriptor, so it succeeds even when the file can no longer be opened.
    if (cache().get(key, digest)) return digest;
    const Closer file{open_file(path)};
    return cached_digest(key, file.fd);
}

std::string file_sha256(const std::filesystem::path& path) {
    const std::string text = path.string();
    // The version is that of the file opened: a file put in the path's place
    // between a look at the path and its opening (two files exchanged by
    // hand) never has its bytes kept under the other's version.
    const Closer file{open_file(text)};
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) throw_errno(text, errno);
    // Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2000000005.
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return cached_digest(Key{text, static_cast<std::int64_t>(st.st_size), mtime_ns}, file.fd);
}

}  // namespace app::hashing
