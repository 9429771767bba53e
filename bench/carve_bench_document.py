#!/usr/bin/python3
"""The carving benchmark's document family, into OUTDIR (once; kept while the stamp fits):
  document.img        1 GiB of seeded random bytes holding every document, CAD, font and text
                      fixture (compound files, CHM, PDF, RTF, DXF, fonts, texts) 60 times or more,
                      each on a 4 KiB cluster after 1 to 40 free clusters
  document.manifest   where each copy lies (tests/fixtures/gen/carve_layout.py)
  document.formats    the carving request's format names
  document.photorec   photorec's /cmd options for the same families
The fixtures come from the project's own generators (tests/fixtures/gen/doc_*.py), run into
OUTDIR/fixtures. A written sector ends in zeros after a file's last byte, as on a real volume, so
the signature-less texts end where their file does."""
import os
import random
import subprocess
import sys

from carve_family_common import gen, is_made, stamp_of, write_family

sys.path.insert(0, gen)
from carve_layout import expected_name  # noqa: E402

COPIES = 60
FAMILY = "document"
GENERATORS = ["doc_cfb.py", "doc_chm.py", "doc_pdf.py", "doc_rtf.py", "doc_dxf.py", "doc_font.py", "doc_text.py"]
FORMATS = "cfb chm one pdf rtf txt csv json xml html dwg dxf ttf"
PHOTOREC = ("partition_none,options,mode_ext2,fileopt,everything,disable,doc,enable,chm,enable,one,enable,"
            "pdf,enable,dwg,enable,dxf,enable,ttf,enable,woff,enable,txt,enable,tx?,enable,xml,enable,search")

# (file under doc/, Velmora's module, extension, name carving gives without extension or None)
FILES = [
    ("cfb/title.doc", "cfb", "doc", "Quarterly Figures"),
    ("cfb/title.xls", "cfb", "xls", "Quarterly Figures"),
    ("cfb/title.ppt", "cfb", "ppt", "Quarterly Figures"),
    ("cfb/setup.msi", "cfb", "msi", "Velmora Test Installer"),
    ("cfb/msg.ole", "cfb", "msg", None),
    ("cfb/vsd.ole", "cfb", "vsd", None),
    ("cfb/pub.ole", "cfb", "pub", None),
    ("cfb/docx.ole", "cfb", "docx", None),
    ("cfb/hwp.ole", "cfb", "hwp", None),
    ("cfb/xlr.ole", "cfb", "xlr", None),
    ("cfb/wps.ole", "cfb", "wps", None),
    ("cfb/db.ole", "cfb", "db", "Thumbs"),
    ("cfb/big.ole", "cfb", "doc", None),
    ("chm/en.chm", "chm", "chm", "Velmora Help"),
    ("chm/ru.chm", "chm", "chm", "\u0421\u043f\u0440\u0430\u0432\u043a\u0430 Velmora"),
    ("chm/big.chm", "chm", "chm", "Big Velmora Help"),
    ("pdf/gs_title.pdf", "pdf", "pdf", "Quarterly Report 2026"),
    ("pdf/linear.pdf", "pdf", "pdf", "Quarterly Report 2026"),
    ("pdf/objstm.pdf", "pdf", "pdf", "Quarterly Report 2026"),
    ("pdf/encrypted.pdf", "pdf", "pdf", None),
    ("pdf/encrypted_xmp.pdf", "pdf", "pdf", "Quarterly Report 2026"),
    ("pdf/exif_title.pdf", "pdf", "pdf", "\u00dcbersicht Gr\u00f6\u00dfe \u20ac"),
    ("pdf/illustrator.pdf", "pdf", "ai", "Second Part"),
    ("pdf/united.pdf", "pdf", "pdf", None),
    ("rtf/title.rtf", "rtf", "rtf", "Annual Review 2026"),
    ("rtf/cyrillic.rtf", "rtf", "rtf", "?????"),  # LibreOffice writes the title first as "?" bytes
    ("dxf/r12.dxf", "dxf", "dxf", None),
    ("dxf/r2000.dxf", "dxf", "dxf", None),
    ("dxf/r2018.dxf", "dxf", "dxf", None),
    ("dxf/r12_bin.dxf", "dxf", "dxf", None),
    ("dxf/r2000_bin.dxf", "dxf", "dxf", None),
    ("font/sans.ttf", "ttf", "ttf", "Velmora Sans Regular"),
    ("font/serif.otf", "ttf", "otf", "Velmora Serif Bold"),
    ("font/pair.ttc", "ttf", "ttc", "Velmora Sans Regular"),
    ("font/sans.woff", "ttf", "woff", "Velmora Sans Regular"),
    ("font/sans.woff2", "ttf", "woff2", None),
    ("text/data.json", "json", "json", None),
    ("text/lines.json", "json", "json", None),
    ("text/table.csv", "csv", "csv", None),
    ("text/table.tsv", "csv", "tsv", None),
    ("text/doc.xml", "xml", "xml", None),
    ("text/drawing.svg", "xml", "svg", None),
    ("text/page.html", "html", "html", "Recovery Notes & Caf\u00e9 Menu"),
    ("text/notes.txt", "txt", "txt", None),
    ("text/script.py", "txt", "py", None),
    ("text/utf16le.txt", "txt", "txt", None),
    ("text/utf16be.txt", "txt", "txt", None),
]


def make_fixtures(folder):
    for g in GENERATORS:
        subprocess.run([os.path.join(gen, g), folder], check=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = stamp_of(__file__, [os.path.join(gen, g) for g in GENERATORS])
    if is_made(out, FAMILY, stamp):
        return 0
    fixtures = os.path.join(out, "fixtures")
    make_fixtures(fixtures)
    files = []
    for rel, fmt, ext, stem in FILES:
        data = open(os.path.join(fixtures, "doc", rel), "rb").read()
        for copy in range(COPIES):
            files.append(("%s#%d" % (rel, copy), fmt, data, expected_name(ext, stem)))
    write_family(out, FAMILY, files, random.Random(31), 37, FORMATS, PHOTOREC, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
