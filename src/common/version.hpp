#pragma once
// The version of corvane. Its one source is the project's version in CMakeLists.txt, which the configure
// step writes into the generated version.cpp.

namespace corvane {

extern const char* const kVersion;

}  // namespace corvane
