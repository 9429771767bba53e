#pragma once

#include <string>

namespace velmora::test {

// Where this build keeps its sources and helper programs. The paths live in one generated file of
// their own, so that every other test source compiles the same in a clone in another folder and
// the compiler cache serves it.
[[nodiscard]] std::string SourceDir();
// The FUSE server built with the tests; empty when libfuse3-dev was missing at build time.
[[nodiscard]] std::string BadFileServerPath();
// The build folder of the Windows program (a Linux path); empty outside the cross build.
[[nodiscard]] std::string ProgramBuildDir();

}  // namespace velmora::test
