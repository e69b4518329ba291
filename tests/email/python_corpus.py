#!/usr/bin/env python3
"""Reads every message of Python's own e-mail test corpus (Debian's libpython3.11-testsuite) with
Python's parser and records the plain-text body it finds, so that the capture path can be
compared with a parser nobody here wrote, on mail nobody here wrote.

Usage: python_corpus.py CORPUS_DIR OUTPUT_JSON

Writes a list of {"name", "text"}: text is what get_body(preferencelist=("plain",)) gives under
policy default, or null when Python finds no plain-text body or cannot read it.
"""

import json
import os
import sys
from email import policy
from email.parser import BytesParser


def plain_text(data):
    message = BytesParser(policy=policy.default).parsebytes(data)
    try:
        body = message.get_body(preferencelist=("plain",))
        return body.get_content() if body is not None else None
    except (KeyError, LookupError, ValueError):
        return None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    corpus, output = sys.argv[1], sys.argv[2]
    views = []
    for name in sorted(os.listdir(corpus)):
        if not (name.startswith("msg_") and name.endswith(".txt")):
            continue
        with open(os.path.join(corpus, name), "rb") as f:
            views.append({"name": name, "text": plain_text(f.read())})
    with open(output, "w", encoding="utf-8") as f:
        json.dump(views, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
