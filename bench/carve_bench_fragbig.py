#!/usr/bin/python3
"""The carving benchmark's image of fragmented files spread as thinly as on a disk, into OUTDIR
(once; kept while the stamp fits):
  fragbig.img        1 GiB of seeded random bytes holding 15 files of each kind that fragmix.img
                     holds (made the same way, from other seeds), in 2, 3 and 4 pieces on 4 KiB
                     clusters with 1 to 20 foreign clusters between the pieces, and megabytes of
                     random bytes between the files
  fragbig.manifest, fragbig.formats, fragbig.photorec   as for fragmix
What repair costs beside the plain pass depends on how densely broken files lie: fragmix is a
test's density, this is a disk's."""
import os
import random
import sys
import tempfile

import carve_bench_fragmix as fragmix
from carve_family_common import CLUSTER, SECTOR, is_made, stamp_of, write_image_files
from carve_layout import CarveImage  # noqa: E402

FAMILY = "fragbig"
SIZE = 1 << 30
PER_FORMAT = 15


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = stamp_of(__file__, [fragmix.__file__])
    if is_made(out, FAMILY, stamp):
        return 0
    fragmix.PER_FORMAT = PER_FORMAT
    rng = random.Random(777)
    with tempfile.TemporaryDirectory() as work:
        files = fragmix.made_files(work, rng)
    room = SIZE - (2 << 20) - sum(len(d) + (fragmix.MAX_GAP * 3 + 1) * CLUSTER for _, _, d, _ in files)
    spacing = max(1, room // len(files) // CLUSTER)
    image = CarveImage(SIZE, sector=SECTOR, cluster=CLUSTER, background="random", seed=778)
    fragmix.place_fragmented(image, files, rng, lambda: rng.randint(spacing // 2, spacing))
    write_image_files(out, FAMILY, image, fragmix.FORMATS, fragmix.PHOTOREC, stamp, zero_tails=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
