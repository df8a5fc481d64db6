#pragma once
// The admin panel's files, compiled into the program by the build.
#include <optional>
#include <span>
#include <string_view>

namespace pelorin::admin {

struct WebAsset {
  std::string_view path;  // relative, "/" separators, no leading "/"
  std::string_view bytes;
};

// Sorted by path in byte order.
using WebAssets = std::span<const WebAsset>;

// The panel of this build (generated from the front-end build's output).
WebAssets embedded_web_assets();

// Exact, case-sensitive lookup after turning every "\" into "/"; nothing else of the
// path is normalised, so "..", "./" or a leading "/" simply match nothing.
std::optional<std::string_view> find_web_asset(WebAssets assets, std::string_view path);

}  // namespace pelorin::admin
