#!/usr/bin/env python3
"""Writes the seeds of fuzz_cache_rescue into fuzz/seeds/cache_rescue: small
first-response caches (512-byte pages) as the program writes them, whole
and with the damages the rescue must live through (a leaf copied over
another among them), one larger cache (4096-byte pages) grown with stray
table leaves whose cells would have a naive reader's work grow far faster
than the file, and one of a megabyte whose tree names one big row's leaf
between every pair of its other leaves; and two files whose SQLite
integrity check does far more work than their size: interior pages each
naming the next three times above one leaf, and a CHECK constraint of
many branches on the table. Pages are found, and the stray and chained
ones written, by hand after the file format. Run from anywhere;
the seeds are inputs, not expected results. The other files there are
inputs the fuzzer found."""
import os
import sqlite3
import struct
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "cache_rescue")

CREATE = ("CREATE TABLE db_upload_data (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, groupId "
          "INTEGER,spectId INTEGER,spectData BLOB,liveTime INTEGER, clockTime INTEGER, fwhmCs137 FLOAT, "
          "latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, doseRate "
          "FLOAT,doseRateUnits INTEGER, uploaded INTEGER, serial TEXT);")
INDEXES = [
    "CREATE INDEX db_upload_data_group_spect ON db_upload_data (groupId, spectId)",
    "CREATE INDEX db_upload_data_pending ON db_upload_data (serial, id) WHERE uploaded = 0",
    "CREATE INDEX db_upload_data_set_aside ON db_upload_data (id) WHERE uploaded = 2",
]


def cache(records, channels, page_size=512, index_pages=None, create=CREATE):
    """A checkpointed cache file's bytes; the first 3 records uploaded. The
    pages of the indexes go to the list `index_pages` when given."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "c.sqlite")
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size = %d" % page_size)
        db.execute("PRAGMA journal_mode = WAL")
        db.execute(create)
        for statement in INDEXES:
            db.execute(statement)
        for i in range(1, records + 1):
            n = channels(i)
            blob = struct.pack(">i", n) + b"".join(struct.pack(">i", c) for c in range(n))
            db.execute("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, clockTime, "
                       "fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate, doseRateUnits, uploaded, "
                       "serial) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       (1712345678 + i, 1, i, blob, i, i + 100, 7.5, 50.087654321, 14.421234567, 312.25, 305.5,
                        95.25, 0, 1 if i <= 3 else 0, "A123"))
        db.commit()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").fetchone()[0]
        index = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'").fetchone()[0]
        if index_pages is not None:
            index_pages += [row[0] for row in
                            db.execute("SELECT pageno FROM dbstat WHERE name LIKE 'db_upload_data\\_%' ESCAPE '\\'")]
        db.close()
        with open(path, "rb") as f:
            return bytearray(f.read()), root, index


class Pages:
    def __init__(self, data):
        self.data = data
        self.size = struct.unpack(">H", data[16:18])[0]

    def header(self, page):
        return (page - 1) * self.size + (100 if page == 1 else 0)

    def kind(self, page):
        return self.data[self.header(page)]

    def cell(self, page, i, interior):
        h = self.header(page)
        at = h + (12 if interior else 8) + 2 * i
        return (page - 1) * self.size + struct.unpack(">H", self.data[at:at + 2])[0]

    def children(self, page):
        """Offsets of the child pointers of an interior page, right-most last."""
        h = self.header(page)
        cells = struct.unpack(">H", self.data[h + 3:h + 5])[0]
        return [self.cell(page, i, True) for i in range(cells)] + [h + 8]

    def child(self, at):
        return struct.unpack(">I", self.data[at:at + 4])[0]

    def leaves(self, page):
        if self.kind(page) == 0x0D:
            return [page]
        return [leaf for at in self.children(page) for leaf in self.leaves(self.child(at))]

    def junk(self, page):
        start = (page - 1) * self.size
        self.data[start:start + self.size] = b"\x5a" * self.size

    def first_overflow(self, leaf):
        """The first overflow page of a row of the leaf, 0 none."""
        h = self.header(leaf)
        cells = struct.unpack(">H", self.data[h + 3:h + 5])[0]
        u = self.size
        for i in range(cells):
            at = self.cell(leaf, i, False)
            size, at = varint(self.data, at)
            _, at = varint(self.data, at)
            if size > u - 35:
                least = (u - 12) * 32 // 255 - 23
                k = least + (size - least) % (u - 4)
                local = k if k <= u - 35 else least
                return struct.unpack(">I", self.data[at + local:at + local + 4])[0]
        return 0


def varint(data, at):
    v = 0
    for i in range(9):
        b = data[at]
        at += 1
        if i == 8:
            return (v << 8) | b, at
        v = (v << 7) | (b & 0x7F)
        if not b & 0x80:
            break
    return v, at


def varint_bytes(v):
    groups = [v & 0x7F]
    v >>= 7
    while v:
        groups.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(groups)


def stray_leaves_sharing_one_chain(data, page_size, pages, first_rowid, pointers=1000):
    """Grows the file to `pages` pages: half of what is added table leaves
    whose `pointers` cell pointers all name one cell (a row id of its own
    per leaf), half one overflow chain that every such cell goes on to."""
    had = len(data) // page_size
    leaves = (pages - had) // 2
    chain = pages - had - leaves
    head = had + leaves + 1
    on_leaf = (page_size - 12) * 32 // 255 - 23
    for i in range(leaves):
        cell = (varint_bytes(on_leaf + chain * (page_size - 4)) + varint_bytes(first_rowid + i)
                + b"\x11" * on_leaf + struct.pack(">I", head))
        at = page_size - len(cell)
        page = bytearray(page_size)
        page[0] = 0x0D
        page[3:7] = struct.pack(">HH", pointers, at)
        page[8:8 + 2 * pointers] = struct.pack(">H", at) * pointers
        page[at:] = cell
        data += page
    for i in range(chain):
        data += struct.pack(">I", head + i + 1 if i + 1 < chain else 0) + b"\x22" * (page_size - 4)
    data[28:32] = struct.pack(">I", pages)


def tree_pages(p, page):
    """The pages of a table's tree, `page` first."""
    if p.kind(page) != 0x05:
        return [page]
    return [page] + [q for at in p.children(page) for q in tree_pages(p, p.child(at))]


def leaf_cells(page):
    """The cells of a table leaf page (not page 1), each whole."""
    u = len(page)
    cells = []
    for i in range(struct.unpack(">H", page[3:5])[0]):
        start = struct.unpack(">H", page[8 + 2 * i:10 + 2 * i])[0]
        size, at = varint(page, start)
        rowid, at = varint(page, at)
        local = size
        if size > u - 35:
            least = (u - 12) * 32 // 255 - 23
            k = least + (size - least) % (u - 4)
            local = (k if k <= u - 35 else least) + 4
        cells.append((rowid, bytes(page[start:at]), bytes(page[at:at + local])))
    return cells


def leaf_page(page_size, cells):
    page = bytearray(page_size)
    page[0] = 0x0D
    at = page_size
    for i, cell in enumerate(cells):
        at -= len(cell)
        page[at:at + len(cell)] = cell
        page[8 + 2 * i:10 + 2 * i] = struct.pack(">H", at)
    page[3:7] = struct.pack(">HH", len(cells), at)
    return page


def interior_tree(data, page_size, root, spare, children):
    """Table interior pages naming `children` (page, key) in order, the last
    the right-most child; the top one over page `root`, the others over the
    `spare` pages, then at the end of the file."""
    def put(number, page):
        end = number * page_size
        if len(data) < end:
            data.extend(bytes(end - len(data)))
        data[end - page_size:end] = page

    def interior(level):
        page = bytearray(page_size)
        page[0] = 0x05
        at = page_size
        for i, (child, key) in enumerate(level[:-1]):
            cell = struct.pack(">I", child) + varint_bytes(key)
            at -= len(cell)
            page[at:at + len(cell)] = cell
            page[12 + 2 * i:14 + 2 * i] = struct.pack(">H", at)
        page[3:7] = struct.pack(">HH", len(level) - 1, at)
        page[8:12] = struct.pack(">I", level[-1][0])
        return page

    level = children
    while True:
        runs, run, used = [], [], 12
        for child in level:
            cost = 6 + len(varint_bytes(child[1]))
            if run and used + cost > page_size:
                runs.append(run)
                run, used = [], 12
            run.append(child)
            used += cost
        runs.append(run)
        if len(runs) == 1:
            put(root, interior(level))
            break
        above = []
        for run in runs:
            number = spare.pop(0) if spare else len(data) // page_size + 1
            put(number, interior(run))
            above.append((number, run[-1][1]))
        level = above
    data[28:32] = struct.pack(">I", len(data) // page_size)


def big_leaf_between_every_pair(data, root, clear, big_rowid=1):
    """Every row of the table on a leaf of its own, all but the big one
    (`big_rowid`, on an overflow chain) with row ids 2, 4, 6, ..., and a
    tree naming the big row's leaf R between every pair of the others
    ([A1, R, A2, R, ..., An], R keyed one above the leaf before it): a scan
    in key order meets R after each A, at a row id below the one passed.
    The indexes' pages (`clear`) are zeroed: their row ids no longer hold."""
    p = Pages(data)
    size = p.size
    tree = tree_pages(p, root)
    big, rows = None, []
    for page in tree:
        if p.kind(page) == 0x0D:
            for rowid, head, rest in leaf_cells(data[(page - 1) * size:page * size]):
                if rowid == big_rowid:
                    big = head + rest
                else:
                    rows.append((rowid, head, rest))
    for page in tree + clear:
        data[(page - 1) * size:page * size] = bytes(size)
    spare = tree[1:]
    rows.sort()

    def place(page):
        number = spare.pop(0) if spare else len(data) // size + 1
        end = number * size
        if len(data) < end:
            data.extend(bytes(end - len(data)))
        data[end - size:end] = page
        return number

    big_leaf = place(leaf_page(size, [big]))
    children = []
    for i, (_, head, rest) in enumerate(rows):
        rowid = 2 * (i + 1)
        payload_size, _ = varint(head, 0)
        cell = varint_bytes(payload_size) + varint_bytes(rowid) + rest
        children.append((place(leaf_page(size, [cell])), rowid))
        if i + 1 < len(rows):
            children.append((big_leaf, rowid + 1))
    interior_tree(data, size, root, spare, children)


def chain_above_table_leaf(data, page_size, root, pages):
    """Grows the file to `pages` pages: the table's one leaf, its root, moved
    to the end, and the root and new interior pages above it a chain, each
    naming the next twice (keys rising) and again as its right-most child."""
    leaf = bytes(data[(root - 1) * page_size:root * page_size])
    had = len(data) // page_size

    def interior(child, first_key):
        low = struct.pack(">I", child) + varint_bytes(first_key)
        high = struct.pack(">I", child) + varint_bytes(first_key + 1)
        low_at = page_size - len(low)
        high_at = low_at - len(high)
        page = bytearray(page_size)
        page[0] = 0x05
        page[3:12] = struct.pack(">HHBI", 2, high_at, 0, child)
        page[12:16] = struct.pack(">HH", low_at, high_at)
        page[high_at:low_at] = high
        page[low_at:] = low
        return page

    levels = pages - had
    data[(root - 1) * page_size:root * page_size] = interior(had + 1, 1)
    for level in range(1, levels):
        data += interior(had + 1 + level, 1 + 2 * level)
    data += leaf
    data[28:32] = struct.pack(">I", len(data) // page_size)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes(data))


def main():
    os.makedirs(OUT, exist_ok=True)
    # Rows with and without overflow pages.
    base, root, index = cache(40, lambda i: 128 if i % 3 else 8)
    write("whole", base)

    def damaged(name, how):
        data = bytearray(base)
        how(Pages(data))
        write(name, data)

    def last_parent(p):
        page = root
        while p.kind(p.child(p.children(page)[-1])) == 0x05:
            page = p.child(p.children(page)[-1])
        return page

    def looping(p):
        # The pointer before the right-most names the first leaf again; the
        # right-most leaf is lost.
        parent = last_parent(p)
        pointers = p.children(parent)
        last = p.child(pointers[-1])
        p.data[pointers[-2]:pointers[-2] + 4] = struct.pack(">I", p.leaves(root)[0])
        p.junk(last)

    damaged("looping-pointer-last-leaf-lost", looping)
    damaged("last-leaf-lost", lambda p: p.junk(p.leaves(root)[-1]))
    damaged("middle-leaf-lost", lambda p: p.junk(p.leaves(root)[len(p.leaves(root)) // 2]))
    damaged("table-root-lost", lambda p: p.junk(root))
    damaged("index-root-lost", lambda p: p.junk(index))
    damaged("first-page-lost", lambda p: p.junk(1))
    damaged("overflow-page-lost", lambda p: p.junk(p.first_overflow(p.leaves(root)[len(p.leaves(root)) // 2])))
    write("cut-to-60-percent", base[:len(base) * 6 // 10])

    # Enough small rows for a tree of three levels: an interior page lost.
    deep, deep_root, _ = cache(450, lambda i: 4)
    p = Pages(deep)
    interior = p.child(p.children(deep_root)[0])
    assert p.kind(interior) == 0x05, "a tree of three levels"
    p.junk(interior)
    write("interior-page-lost", deep)

    # The index of records lost; stray leaves of 1000 pointers to one cell
    # each, every cell going on to one shared chain: 256 KB.
    big, _, big_index = cache(40, lambda i: 128 if i % 3 else 8, page_size=4096)
    Pages(big).junk(big_index)
    stray_leaves_sharing_one_chain(big, 4096, 64, 1000)
    write("stray-leaves-naming-one-cell-over-a-shared-chain", big)

    # A byte copy of a leaf in the middle written over its neighbour on the
    # right: both name the same overflow pages.
    def copied_over_neighbour(p):
        leaves = p.leaves(root)
        middle = len(leaves) // 2
        start = (leaves[middle] - 1) * p.size
        p.data[(leaves[middle + 1] - 1) * p.size:leaves[middle + 1] * p.size] = p.data[start:start + p.size]

    damaged("leaf-copied-over-its-neighbour", copied_over_neighbour)

    # One big row (its spectrum 512 KB) and 800 small ones inline, one to a
    # leaf; the big row's leaf named between every pair of the others: 1 MB.
    clear = []
    shape, shape_root, _ = cache(801, lambda i: 131072 if i == 1 else 64, index_pages=clear)
    big_leaf_between_every_pair(shape, shape_root, clear)
    write("big-leaf-named-between-every-pair", shape)
    # One record, its table's root a leaf; a chain of interior pages above
    # it: 100 KB.
    one, one_root, _ = cache(1, lambda i: 8, page_size=4096)
    assert Pages(one).kind(one_root) == 0x0D, "the root is the one leaf"
    chain_above_table_leaf(one, 4096, one_root, 25)
    write("interior-pages-naming-the-next-three-times", one)

    # The table with a CHECK of many branches, every one tried on every row
    # (all false): 1.7 MB, half of it the CHECK. The statement is set in
    # the schema after the rows are in, which it would make slow.
    many, _, _ = cache(6000, lambda i: 4, page_size=4096)
    branches = " ".join("WHEN -%d THEN 0" % b for b in range(1, 50000))
    checked = CREATE[:-2] + ", CHECK (CASE id %s ELSE 1 END))" % branches
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "c.sqlite")
        with open(path, "wb") as f:
            f.write(bytes(many))
        db = sqlite3.connect(path)
        version = db.execute("PRAGMA schema_version").fetchone()[0]
        db.execute("PRAGMA writable_schema = ON")
        db.execute("UPDATE sqlite_master SET sql = ? WHERE name = 'db_upload_data'", (checked,))
        db.execute("PRAGMA schema_version = %d" % (version + 1))
        db.commit()
        db.close()
        with open(path, "rb") as f:
            many = f.read()
    write("check-of-many-branches", many)


if __name__ == "__main__":
    main()
