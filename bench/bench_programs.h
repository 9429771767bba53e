#pragma once
// The tools the benchmarks run beside the project's own code (the peers they are measured against,
// the makers of their volumes) start with argument vectors, through the tests' own runner: a path
// is one argument whatever it holds, and no shell stands between.
#include "support/run_program.h"

namespace velmora::bench {

using test::Argv;
using test::HaveProgram;
using test::RunCapturing;
using test::RunOptions;
using test::RunQuietly;

}  // namespace velmora::bench
