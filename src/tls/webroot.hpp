#pragma once
// The challenge folder below the webroot that certbot writes into and the challenge
// route reads from. /tmp is writable by everyone, so every folder of the chain
// (webroot, .well-known, acme-challenge) must be a real folder, not a symbolic link,
// owned by the service's user and writable by nobody else.
#include <expected>
#include <filesystem>
#include <string>

namespace pelorin::tls {

// Creates the challenge folder with its missing parents (mode 0755), checks the chain
// as above (a folder of ours that others may write to loses those bits; the route
// refuses such a folder instead), and proves
// it writable with the file "acme-test", removed again. The error is the text to report.
std::expected<void, std::string> ensure_webroot(const std::filesystem::path& webroot);

enum class ChallengeReadError {
  no_directory,  // nothing at the challenge folder's path
  unsafe,        // a folder of the chain fails the checks above
  unreadable,    // the file is missing, no regular file, unreadable or not UTF-8
};

struct ChallengeReadFailure {
  ChallengeReadError kind;
  std::string text;
};

// The file `name` of the challenge folder as UTF-8 text, opened without following
// links and only when it is a regular file. `name` must be a plain file name.
std::expected<std::string, ChallengeReadFailure> read_challenge_file(const std::filesystem::path& webroot,
                                                                     const std::string& name);

}  // namespace pelorin::tls
