#pragma once
// The site icon served at "/favicon.ico", a 32x32, 32-bit ICO compiled into the program: not the landing
// page's <head> (that is landpage.hpp), whatever the file name says.

#include <string_view>

namespace corvane::server {

// The Content-Type the icon is served with.
inline constexpr std::string_view kFaviconContentType = "image/x-icon";

// The icon's bytes; they live as long as the program and never change.
std::string_view Favicon() noexcept;

}  // namespace corvane::server
