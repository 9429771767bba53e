#!/usr/bin/python3
"""Makes the carving benchmark's database family into OUTDIR (once; kept while the stamp fits):
database.img, 1 GiB of seeded random bytes holding about 175 files of the database, mail,
Outlook and KeePass formats (SQLite, DBF, Access, mail messages, mailboxes, PST/OST, KDB/KDBX),
each at a 4 KiB cluster with the slack of its last cluster zero, as a file system leaves it; with
database.manifest (tests/fixtures/gen/carve_layout.py), database.formats and database.photorec.
The files come from the same tools and builders as the test fixtures.
Figures of one run (load average about 24 on 8 cores): cat 3,270 MiB/s; photorec 370 MiB/s, found
76.6 %, exact 48.0 %; Velmora 377 MiB/s, found 99.4 %, exact 97.1 %. Velmora's misses: KDB and KDBX 3
cipher texts whose zero slack holds no whole 512-byte block run on to the next header of a score of
50 or more, and swallow a mail message that lies before it."""
import hashlib
import os
import random
import sqlite3
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
gen = os.path.join(root, "tests", "fixtures", "gen")
sys.path.insert(0, gen)
from carve_layout import CarveImage, Cursor, contiguous, expected_name  # noqa: E402
import db_dbf  # noqa: E402
import db_mdb  # noqa: E402
import db_sqlite  # noqa: E402
import mail_messages  # noqa: E402
import mail_pst  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
PER_FORMAT = 25
FORMATS = "sqlite dbf mdb eml mbox pst kdbx"
PHOTOREC_OPTIONS = ("partition_none,options,mode_ext2,fileopt,everything,disable,dbf,enable,mdb,enable,accdb,enable,"
                    "sqlite,enable,pst,enable,kdb,enable,kdbx,enable,txt,enable,tx?,enable,search")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sqlite_files(work, rng):
    out = []
    for i in range(PER_FORMAT):
        path = os.path.join(work, "s%d.sqlite" % i)
        page = rng.choice([512, 1024, 4096, 4096, 8192, 65536])
        app = rng.choice([0, 0, 0, 0x47504B47, 0x4D504258])
        db_sqlite.make(path, page, rng.randint(50, 4000), 100 + i, application_id=app, wal=i % 5 == 0)
        ext = {0x47504B47: "gpkg", 0x4D504258: "mbtiles"}.get(app, "sqlite")
        out.append(("s%d" % i, "sqlite", read(path), expected_name(ext)))
    return out


def dbf_files(work, rng):
    import dbf
    out = []
    for i in range(PER_FORMAT):
        path = os.path.join(work, "d%d.dbf" % i)
        kind = rng.choice(["db3", "fp", "vfp", "clp"])
        memo = kind != "clp"  # python3-dbf writes FoxPro tables only with a memo field
        rows = [("row %d" % r, r) + (("note %d" % r,) if memo else ()) for r in range(rng.randint(0, 20000))]
        fields = "name C(30); qty N(9,0)" + ("; note M" if memo else "")
        db_dbf.table(dbf, path, fields, kind, rows, rng.choice([0, 7, 13]))
        out.append(("d%d" % i, "dbf", read(path), expected_name("dbf")))
    return out


def mdb_files(rng):
    out = []
    for i in range(PER_FORMAT):
        kind, version = rng.choice([(b"Jet", 0), (b"Jet", 1), (b"ACE", 2), (b"ACE", 3), (b"ACE", 5)])
        data = db_mdb.database(kind, version, rng.randint(8, 1200), 300 + i)
        out.append(("m%d" % i, "mdb", data, expected_name("accdb" if kind == b"ACE" else "mdb")))
    return out


def mail_files(rng):
    out = []
    words = ["budget", "meeting", "report", "holiday", "invoice", "draft", "minutes", "plan", "review", "notes"]
    messages = []
    for i in range(PER_FORMAT):
        subject = "%s %s %d" % (rng.choice(words).capitalize(), rng.choice(words), i)
        body = "\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(rng.randint(5, 4000))) + "\n"
        date = "Mon, %02d Mar 2021 %02d:%02d:00 +0100" % (1 + i % 28, i % 24, i % 60)
        m = mail_messages.plain(subject, date, body, "bench%d" % i)
        if i % 4 == 0:
            m = mail_messages.multipart()
            del m["Subject"]
            m["Subject"] = subject
        messages.append(m)
        data = mail_messages.as_bytes(m, crlf=i % 3 == 0)
        out.append(("e%d" % i, "eml", data, expected_name("eml", subject)))
    for i in range(PER_FORMAT):
        lines = []
        for k in range(rng.randint(2, 60)):
            m = messages[rng.randrange(len(messages))]
            lines.append(b"From ada@example.org Mon Mar  1 10:00:00 2021\n" + mail_messages.as_bytes(m) + b"\n")
        data = b"".join(lines)
        if i % 3 == 0:
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        out.append(("x%d" % i, "mbox", data, expected_name("mbox")))
    return out


def pst_files(rng):
    out = []
    for i in range(PER_FORMAT):
        version, client = rng.choice([(14, b"M"), (23, b"M"), (36, b"O"), (23, b"O")])
        end = rng.randint(5, 2000) * 4096
        data = mail_pst.build(version, client, end, 500 + i)
        out.append(("t%d" % i, "pst", data, expected_name("ost" if client == b"O" else "pst")))
    return out


def keepass_files(work, rng):
    from pykeepass import create_database
    out = []
    key = os.path.join(work, "key.bin")
    with open(key, "wb") as f:
        f.write(rng.randbytes(64))
    for i in range(PER_FORMAT):
        path = os.path.join(work, "k%d" % i)
        kind = i % 4
        if kind == 0:
            subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "--set-key-file", key, path + ".kdbx"],
                           check=True)
            ext = "kdbx"
        elif kind == 1:
            kp = create_database(path + ".kdbx", password="bench")
            for e in range(rng.randint(1, 400)):
                kp.add_entry(kp.root_group, "Entry %d" % e, "user%d" % e, "pw%08x" % rng.getrandbits(32))
            kp.save()
            ext = "kdbx"
        else:
            ext = "kdb" if kind == 2 else "kdbx"
            subprocess.run(["perl", "-MFile::KeePass", "-e",
                            'my ($p, $n) = @ARGV; my $k = File::KeePass->new; my $g = $k->add_group({title => "G"});'
                            ' $k->add_entry({title => "E$_", password => "p$_", group => $g}) for 1 .. $n;'
                            ' $k->save_db($p, "bench");', path + "." + ext, str(rng.randint(1, 300))], check=True)
        out.append(("k%d" % i, "kdbx", read(path + "." + ext), expected_name(ext)))
    return out


def zero_slack(image_path, placements):
    """Zeroes each file's last cluster after its end, as a file system leaves the slack."""
    with open(image_path, "r+b") as f:
        for p in placements:
            offset, length = p.pieces[-1]
            end = offset + length
            slack = (-end) % CLUSTER
            if slack:
                f.seek(end)
                f.write(bytes(slack))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "database.formats"), "w") as f:
        f.write(FORMATS + "\n")
    with open(os.path.join(out, "database.photorec"), "w") as f:
        f.write(PHOTOREC_OPTIONS + "\n")
    sources = [os.path.abspath(__file__)] + [os.path.join(gen, n) for n in (
        "carve_layout.py", "db_dbf.py", "db_mdb.py", "db_sqlite.py", "mail_messages.py", "mail_pst.py")]
    stamp = hashlib.sha256(b"".join(read(s) for s in sources)).hexdigest()
    stamp_path = os.path.join(out, "database.stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp:
        return 0
    rng = random.Random(31)
    with tempfile.TemporaryDirectory() as work:
        files = (sqlite_files(work, rng) + dbf_files(work, rng) + mdb_files(rng) + mail_files(rng) +
                 pst_files(rng) + keepass_files(work, rng))
    rng.shuffle(files)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=37)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image_path = os.path.join(out, "database.img")
    image.write(image_path, os.path.join(out, "database.manifest"))
    zero_slack(image_path, image.placements)
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
