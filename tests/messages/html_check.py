#!/usr/bin/python3
"""Checks a rendered HTML reply with Python's HTML parser.

    html_check.py FILE [text:EXPECTED]... [count:TAG=N]...

text:EXPECTED  the decoded text of some element equals EXPECTED exactly
count:TAG=N    the page opens TAG exactly N times
"""
import sys
from html.parser import HTMLParser


class Collect(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.texts = []
        self.tags = {}

    def handle_starttag(self, tag, attrs):
        self.tags[tag] = self.tags.get(tag, 0) + 1

    def handle_data(self, data):
        if data.strip():
            self.texts.append(data.strip())


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        page = f.read()
    c = Collect()
    c.feed(page)
    c.close()
    failed = False
    for arg in sys.argv[2:]:
        kind, _, value = arg.partition(":")
        if kind == "text":
            if value not in c.texts:
                print("missing text %r; texts: %r" % (value, c.texts))
                failed = True
        elif kind == "count":
            tag, _, n = value.partition("=")
            if c.tags.get(tag, 0) != int(n):
                print("tag %s opened %d times, expected %s" % (tag, c.tags.get(tag, 0), n))
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
