#pragma once
// The check shared by the sparse virtual disks: a file that a FAT volume of the guest names is the
// disk's own, however the disk's bytes reach the parser.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/carve/format_module.h"

namespace velmora::test {

// Each of `disks` (qemu-img's disks of a FAT volume holding a JPEG, with NAME.inner giving the
// JPEG's offset and length) is fed whole in chunks of random sizes: the JPEG is the disk's own, a
// file a sector off or a byte longer or shorter only may be. In `plain`, whose guest holds no FAT
// volume, a file at `plainAt` only may be.
void ExpectTheGuestsFilesAreTheDisksOwn(const engine::carve::IFormatModule& module,
                                        std::initializer_list<const wchar_t*> disks, const wchar_t* plain,
                                        std::uint64_t plainAt);

}  // namespace velmora::test
