#!/usr/bin/env python3
"""The bare loop that document indexing is measured against: read every file of a folder (names
in byte order), cut it into passages of 900 characters every 750, ask the embedding stand-in for
the vectors in batches of 16 over one kept-alive connection, and write the same rows (a document
row per file, a passage row per passage with its float32 vector) in one transaction of a fresh
SQLite file. Prints the seconds it took, from the first read to the commit.

Usage: library_index_peer.py DOCS_FOLDER DB_FILE EMBED_URL MODEL
"""
import http.client
import json
import os
import sqlite3
import struct
import sys
import time
import urllib.parse


def main():
    docs, db_file, url, model = sys.argv[1:5]
    u = urllib.parse.urlsplit(url)
    if os.path.exists(db_file):
        os.remove(db_file)
    db = sqlite3.connect(db_file, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, name TEXT NOT NULL, "
               "size INTEGER, mtime INTEGER, hash TEXT, status TEXT, chunks INTEGER)")
    db.execute("CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, doc_id INTEGER NOT NULL, ord INTEGER, "
               "line INTEGER, text TEXT NOT NULL, vec BLOB NOT NULL)")
    conn = http.client.HTTPConnection(u.hostname, u.port)
    started = time.perf_counter()
    passages = []  # (file index, ord, text)
    files = sorted(os.listdir(docs))
    stats = []
    for i, name in enumerate(files):
        path = os.path.join(docs, name)
        st = os.stat(path)
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        stats.append((path, name, st.st_size, int(st.st_mtime * 1000)))
        start, n = 0, 0
        while True:
            passages.append((i, n, text[start:start + 900]))
            n += 1
            if start + 900 >= len(text):
                break
            start += 750
    vectors = []
    for b in range(0, len(passages), 16):
        body = json.dumps({"model": model, "input": [p[2] for p in passages[b:b + 16]]})
        conn.request("POST", u.path, body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        vectors.extend(reply["embeddings"])
    db.execute("BEGIN")
    ids = []
    counts = [0] * len(files)
    for p in passages:
        counts[p[0]] += 1
    for (path, name, size, mtime), n in zip(stats, counts):
        cur = db.execute("INSERT INTO docs(path, name, size, mtime, hash, status, chunks) VALUES (?, ?, ?, ?, '', 'indexed', ?)",
                         (path, name, size, mtime, n))
        ids.append(cur.lastrowid)
    for (i, ord_, text), vec in zip(passages, vectors):
        db.execute("INSERT INTO chunks(doc_id, ord, line, text, vec) VALUES (?, ?, 1, ?, ?)",
                   (ids[i], ord_, text, struct.pack("<%df" % len(vec), *vec)))
    db.execute("COMMIT")
    print(time.perf_counter() - started)


if __name__ == "__main__":
    main()
