#pragma once
// Temporary files created exclusively with mode 0600 and removed when their owner goes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::media {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

class TempFile {
public:
    // A new file ".tmp" + six random letters and digits + `suffix` in `dir`; never opens an
    // existing file or follows a link. The error is the system's text.
    static std::expected<TempFile, std::string> create(const std::filesystem::path& dir, std::string_view suffix = "");

    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Writes all bytes through the descriptor opened at creation.
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> data);
    void close();

private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void reset();

    std::filesystem::path path_;
    int fd_ = -1;
};

// Reads a whole regular file, refusing one larger than `max_bytes` (error "too large: N bytes").
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                      std::size_t max_bytes);

}  // namespace pelorin::media
