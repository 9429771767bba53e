/*
 * Keeps up to two cancel tokens per thread, which a scope sets and its destructor puts back, so
 * code deep inside a read can poll them without a parameter.
 */
#include "engine/io/read_cancel.h"

namespace velmora::engine::io {
namespace {

thread_local const core::CancelToken* tReadCancel = nullptr;
thread_local const core::CancelToken* tReadCancelAlso = nullptr;

}  // namespace

ReadCancelScope::ReadCancelScope(const core::CancelToken& token, const core::CancelToken* also)
    : outer_(tReadCancel), outerAlso_(tReadCancelAlso) {
    tReadCancel = &token;
    // Null here hides an outer scope's second token until this scope ends.
    tReadCancelAlso = also;
}

ReadCancelScope::~ReadCancelScope() {
    tReadCancel = outer_;
    tReadCancelAlso = outerAlso_;
}

bool ReadCancelRequested() {
    return (tReadCancel != nullptr && tReadCancel->IsCancelled()) ||
           (tReadCancelAlso != nullptr && tReadCancelAlso->IsCancelled());
}

}  // namespace velmora::engine::io
