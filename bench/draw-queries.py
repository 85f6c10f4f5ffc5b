#!/usr/bin/env python3
"""Draws a benchmark query file from a corpus, in the shape of
../shared/bench/queries-public.txt: 200 lines "kind<TAB>words", grouped by
kind in that file's order and counts (word 40, rare 30, and 40, or 25,
phrase 35, prefix 20, near 10), about a third of the many-word queries of
three words, Near always of two.

  python3 bench/draw-queries.py CORPUSDIR [SEED] > queries.txt

Words are runs of the letters a-z (lower-cased) of at least three letters,
HTML read without its tags, scripts and styles. The draw depends only on
the corpus and the seed (default 2):
  word    a word in 5% to 40% of the documents
  rare    a word in 3 documents to 1% of them
  and     2-3 words of one document, each in 1% to 20% of the documents
  or      2-3 words, each in 0.1% to 10% of the documents
  phrase  2-3 words in a row in a document, each in at least 1% of them
  prefix  the first 4-6 letters of a word of 7 letters or more in at least
          1% of the documents
  near    2 words of one document 2 to 10 words apart, each in 0.5% to 20%
          of the documents
"""
import html
import os
import random
import re
import sys

KINDS = [("word", 40), ("rare", 30), ("and", 40), ("or", 25), ("phrase", 35), ("prefix", 20),
         ("near", 10)]
WORD = re.compile(r"[a-z]{3,}")
DROP = re.compile(r"<(script|style)\b.*?</\1\s*>", re.S | re.I)
TAG = re.compile(r"<[^>]*>")


def words_of(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if path.lower().endswith((".html", ".htm")):
        text = html.unescape(TAG.sub(" ", DROP.sub(" ", text)))
    return WORD.findall(text.lower())


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    root, seed = sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 2
    paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
    docs = [words_of(p) for p in paths]
    docs = [d for d in docs if d]
    n = len(docs)
    df = {}
    for d in docs:
        for w in set(d):
            df[w] = df.get(w, 0) + 1

    bands = {}

    def band(lo, hi):
        if (lo, hi) not in bands:
            bands[(lo, hi)] = sorted(w for w, c in df.items() if lo <= c <= hi)
        return bands[(lo, hi)]

    rnd = random.Random(seed)
    out, seen = [], set()

    def add(kind, ws):
        key = (kind, tuple(ws))
        if key in seen or len(set(ws)) != len(ws):
            return False
        seen.add(key)
        out.append(kind + "\t" + " ".join(ws))
        return True

    def many():
        return 3 if rnd.random() < 1 / 3 else 2

    def from_doc(count, ok, gap=None):
        # `count` words of one document passing ok(); with `gap`, two words
        # that many positions apart or less (at least 2).
        for _ in range(1000):
            d = rnd.choice(docs)
            if gap:
                i = rnd.randrange(len(d))
                j = i + rnd.randint(2, gap)
                if j < len(d) and ok(d[i]) and ok(d[j]):
                    return [d[i], d[j]]
                continue
            pool = sorted({w for w in d if ok(w)})
            if len(pool) >= count:
                return rnd.sample(pool, count)
        return None

    for kind, count in KINDS:
        made = 0
        while made < count:
            if kind == "word":
                ws = [rnd.choice(band(0.05 * n, 0.40 * n))]
            elif kind == "rare":
                ws = [rnd.choice(band(3, max(3, 0.01 * n)))]
            elif kind == "and":
                ws = from_doc(many(), lambda w: 0.01 * n <= df[w] <= 0.20 * n)
            elif kind == "or":
                ws = rnd.sample(band(0.001 * n, 0.10 * n), many())
            elif kind == "phrase":
                d, k = rnd.choice(docs), many()
                if len(d) <= k:
                    continue
                i = rnd.randrange(len(d) - k)
                ws = d[i:i + k]
                if any(df[w] < 0.01 * n for w in ws):
                    continue
            elif kind == "prefix":
                w = rnd.choice([w for w in band(0.01 * n, n) if len(w) >= 7])
                ws = [w[:rnd.randint(4, 6)]]
            else:
                ws = from_doc(2, lambda w: 0.005 * n <= df[w] <= 0.20 * n, gap=10)
            if ws and add(kind, ws):
                made += 1
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
