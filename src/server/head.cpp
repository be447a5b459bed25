// The site icon (head.hpp), not the landing page's <head>.
#include "server/head.hpp"

#include <cstddef>

// Generated at build time from assets/favicon.ico.
namespace corvane::assets {
extern const unsigned char favicon[];
extern const std::size_t favicon_size;
}  // namespace corvane::assets

namespace corvane::server {

std::string_view Favicon() noexcept { return {reinterpret_cast<const char*>(assets::favicon), assets::favicon_size}; }

}  // namespace corvane::server
