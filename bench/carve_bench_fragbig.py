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
from carve_layout import CarveImage, Cursor, fragmented  # noqa: E402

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
        made = {"jpg": fragmix.jpegs(work, rng), "png": fragmix.pngs(rng), "zip": fragmix.zips(rng),
                "gz": fragmix.gzips(rng), "pdf": fragmix.pdfs(work, rng),
                "mp3": fragmix.audio(work, rng, "mp3"), "ogg": fragmix.audio(work, rng, "ogg")}
    files = []
    for fmt, datas in made.items():
        for i, data in enumerate(datas):
            files.append(("%s%d" % (fmt, i), fmt, data, 2 + i % 3))
    rng.shuffle(files)
    room = SIZE - (2 << 20) - sum(len(d) + (fragmix.MAX_GAP * 3 + 1) * CLUSTER for _, _, d, _ in files)
    spacing = max(1, room // len(files) // CLUSTER)
    image = CarveImage(SIZE, sector=SECTOR, cluster=CLUSTER, background="random", seed=778)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, count in files:
        clusters = (len(data) + CLUSTER - 1) // CLUSTER
        count = min(count, clusters)
        cuts = sorted(rng.sample(range(1, clusters), count - 1))
        splits = [b - a for a, b in zip([0] + cuts[:-1], cuts)]
        gaps = [rng.randint(1, fragmix.MAX_GAP) for _ in range(count - 1)]
        image.place(fid, fmt, data, None, fragmented(cur, data, splits, gaps))
        cur.take(0, rng.randint(spacing // 2, spacing))
    write_image_files(out, FAMILY, image, fragmix.FORMATS, fragmix.PHOTOREC, stamp, zero_tails=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
