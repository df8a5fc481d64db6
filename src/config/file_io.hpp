#pragma once
// Whole-file reads and crash-safe whole-file replacement.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pelorin::config {

// "Permission denied (os error 13)"
std::string os_error_text(int err);

enum class ReadFailure { open, read, not_utf8 };
struct FileReadError {
    ReadFailure kind;
    std::string text;  // the operating system's description, or "stream did not contain valid UTF-8"
};

// Configuration files are small; anything larger is refused before it is read.
inline constexpr std::size_t kMaxTextFileSize = 16 * 1024 * 1024;

// Reads the whole file; the text must be valid UTF-8. Only a regular file of at most
// `max_size` bytes is read: a device, FIFO or socket would never end or never start.
std::expected<std::string, FileReadError> read_text_file(const std::filesystem::path& path,
                                                         std::size_t max_size = kMaxTextFileSize);
// Reads the whole file as bytes (a regular file only, of any size).
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path);

bool valid_utf8(std::string_view s);

// Writes `text` to a temporary file in the same folder, flushes it to disk and
// renames it over `path`, so a reader or a crash never meets a cut-short file.
// The file keeps its mode; a file that did not exist gets `new_mode`. A `path`
// that is a symbolic link is written through: its target is replaced, the link
// stays. Returns the operating system's error description on failure (the target
// untouched).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   mode_t new_mode = 0600);

struct AtomicWrite {
    mode_t new_mode = 0600;
    bool apply_umask = false;  // a new file gets new_mode less the process umask, as open() would give it
    bool sync = true;          // flush file and folder to disk; without it only readers and crashes of
                               // this process are guarded against, not a power cut
};
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                   const AtomicWrite& how);

// Writes `text` to a new temporary file beside `path` (created exclusively, with
// exactly `mode`, flushed to disk) for the caller to move into place. On failure
// nothing is left behind.
std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& path,
                                                                    std::string_view text, mode_t mode);

// The file a write to `path` lands in: `path` itself, or the end of its chain of
// symbolic links (which need not exist yet).
std::filesystem::path resolve_links(const std::filesystem::path& path);

// Removes the temporary files an atomic rewrite of `path` leaves when the process
// dies between writing and renaming (".<name>.<8 hex digits>.tmp" beside the file
// and beside its link target). Only regular files of exactly that form are touched.
// Returns how many were removed.
std::size_t remove_rewrite_leftovers(const std::filesystem::path& path);

// Creates `path` holding `text` with `mode`, only when it does not exist yet.
// Returns false (no error) when the file already existed.
std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view text,
                                                       mode_t mode = 0600);

}  // namespace pelorin::config
